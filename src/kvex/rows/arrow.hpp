// Rows and Arrow data, through the Arrow C Data Interface: results handed to
// Arrow, polars, DuckDB and any other consumer as columns, and columns from
// them packed into a table's rows, without linking an Arrow library. The
// interface's structs are those kvex.h declares, as Arrow defines them.
//
// Column types in Arrow: integers and floats as themselves, "epoch" as a
// timestamp in seconds (UTC), "ts" and "tp" as float64 seconds (an Arrow
// timestamp would round them), pairs (ranges and changes) as fixed-size
// lists of two, "text" as large_utf8, "bool" as boolean, every other
// variable-length type as large_binary; nullable columns with a validity
// bitmap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "kvex/error/error_report.hpp"
#include "kvex/rows/pack.hpp"
#include "kvex/rows/rows.hpp"

// The interfaces' structs, as the C face declares them for its users.
#include "kvex.h"

namespace kvex {

// The columns of `rt` as an Arrow struct type, one field per column; with
// `only`, the columns of those indexes (valid ones), in that order.
void export_arrow_schema(const RowType& rt, ArrowSchema* out,
                         std::optional<std::span<const std::size_t>> only = std::nullopt);

// Rows first .. first + count - 1 of `rows` as one Arrow struct array (a
// record batch of the schema above). Fixed-size columns are transposed from
// the row layout by the calling thread and the runtime's idle ones. Fails
// only for rows whose variable-length values lie outside them, or text that
// is not UTF-8.
// With `only`, just those columns are made (the others are never read).
Result<void> export_arrow_batch(const Rows& rows, std::size_t first, std::size_t count, ArrowArray* out,
                                std::optional<std::span<const std::size_t>> only = std::nullopt);

// The rows as a stream of batches of at most `max_rows` rows each (at least
// one), each made when the consumer asks for it; the stream keeps `rows`
// alive until it is released.
void export_arrow_stream(std::shared_ptr<const Rows> rows, std::size_t max_rows, ArrowArrayStream* out);

// Arrow data read from a producer: its schema and its batches, owned (each
// released when this is destroyed).
class ArrowBatches {
 public:
  ArrowBatches() = default;
  ArrowBatches(const ArrowBatches&) = delete;
  ArrowBatches& operator=(const ArrowBatches&) = delete;
  ArrowBatches(ArrowBatches&&) noexcept;
  ArrowBatches& operator=(ArrowBatches&&) noexcept;
  ~ArrowBatches();

  // Takes over a schema and array the producer handed out (their release
  // callbacks are cleared in `schema` and `array`).
  static ArrowBatches take(ArrowSchema* schema, ArrowArray* array);
  // Reads a whole stream; the stream is released.
  static Result<ArrowBatches> read_stream(ArrowArrayStream* stream);

  const ArrowSchema& schema() const { return *schema_; }
  std::span<const std::unique_ptr<ArrowArray>> batches() const { return batches_; }

 private:
  std::unique_ptr<ArrowSchema> schema_;
  std::vector<std::unique_ptr<ArrowArray>> batches_;
};

// The batches' rows packed into rows of `rt`, columns matched by name, each
// converted as pack_columns converts (and integer times of a finer unit
// taken as whole seconds), held to `rules`. Refusals name the column and
// the first row.
Result<ByteBuf> pack_arrow(const RowType& rt, const ArrowBatches& data, const PackRules& rules = {});

}  // namespace kvex
