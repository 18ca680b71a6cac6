// A scan as Arrow data: its schema and its batches through the Arrow C Data
// Interface, and the whole scan as an Arrow C stream, so that any consumer
// of that interface reads it while the nodes' answers arrive. Both faces
// (the Python package and the C functions) build on this one adapter.
//
// A projection keeps only the named columns: the batches are exported whole
// and the other columns' arrays released at once, so what the consumer
// holds is the named columns alone.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kvex/rows/arrow.hpp"
#include "kvex/session/scan.hpp"
#include "kvex/types/row_type.hpp"

namespace kvex {

// The positions in `rt` of the columns named, in the order given; a name
// the row type does not have, or a name given twice, is an InvalidArgument
// failure naming it and the table.
Reply<std::vector<std::size_t>> project_columns(const RowType& rt, std::span<const std::string> names,
                                                std::string_view table);

class ArrowScan {
 public:
  // `columns`: the names to keep (none: every column), checked against the
  // row type the scan starts with.
  ArrowScan(Scan scan, std::string table, std::optional<std::vector<std::string>> columns);

  // The batches' schema once the scan has started (or its failure); nothing
  // within `d`.
  std::optional<Reply<void>> schema_for(std::chrono::nanoseconds d, ArrowSchema* out);
  // The next batch into `out` (true), the clean end (false, `out` left a
  // released array), or the failure at the point reached; nothing within
  // `d`. A failure repeats on every later call.
  std::optional<Reply<bool>> next_for(std::chrono::nanoseconds d, ArrowArray* out);
  // Ends the scan: the exchanges stop, the batches queued go.
  void close() { scan_.close(); }
  // `ready` once next_for(0) may answer, or the scan starts (see
  // ScanChannel::when_ready).
  void when_ready(std::function<void()> ready) { scan_.when_ready(std::move(ready)); }
  ScanProgress progress() const { return scan_.progress(); }
  std::uint64_t rows_delivered() const { return scan_.rows_delivered(); }
  // Whether the scan has come to its end (clean, failed or closed), as
  // next_for has told it.
  bool ended() const { return ended_; }

 private:
  // The row type and, where projected, the positions kept; once.
  std::optional<Reply<void>> started_for(std::chrono::nanoseconds d);

  Scan scan_;
  std::string table_;
  std::optional<std::vector<std::string>> names_;
  std::optional<RowType> rtype_;
  std::optional<std::vector<std::size_t>> keep_;
  std::optional<SessionError> failed_;
  bool ended_ = false;
};

// The scan as an Arrow C stream: get_next blocks for the next batch; a
// failure is an errno-style code (ETIMEDOUT for a time limit, EINVAL for
// a refusal of the arguments, EIO for the rest) and get_last_error its
// text, which says how many rows were delivered. Releasing the stream
// closes the scan.
void export_scan_stream(std::shared_ptr<ArrowScan> scan, ArrowArrayStream* out);

// The errno-style code of a scan's failure, as the stream answers it.
int scan_error_code(const SessionError& e);

}  // namespace kvex
