/*
 * Serves one scan to Arrow consumers, either by direct calls with a time limit or through the C
 * callbacks of an ArrowArrayStream. Both ways first settle the row type and the projected
 * positions once, then export the scan's batches one at a time with those positions. The first
 * failure is stored and ends the scan, and later calls answer from that stored state without
 * asking the scan again. The stream callbacks wait without a limit and turn each outcome into a
 * return code plus a stored text.
 */
#include "kvex/session/scan_arrow.hpp"

#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "kvex/error/utf8.hpp"
#include "kvex/session/failures.hpp"
#include "kvex/util/text.hpp"

namespace kvex {

namespace {

SessionError refused(std::string text) {
  return detail::failure(ErrorKind::InvalidArgument, detail::text_report(std::move(text)));
}

}  // namespace

Reply<std::vector<std::size_t>> project_columns(const RowType& rt, std::span<const std::string> names,
                                                std::string_view table) {
  std::vector<std::size_t> out;
  out.reserve(names.size());
  // With columns a, b, c and the names c, a, the result is 2, 0. Nothing stops the search at a
  // match, so if the row type repeats a name the last position wins.
  for (const auto& name : names) {
    std::optional<std::size_t> at;
    for (std::size_t i = 0; i < rt.num_columns(); ++i)
      if (rt.column(i).name == name) at = i;
    if (!at)
      return std::unexpected(
          refused(fmt::format("table {} has no column {}", quoted(shown(table)), quoted(shown(name)))));
    // Comparing positions is enough to find a repeated name, since equal names resolve to the same
    // position.
    for (std::size_t j : out)
      if (j == *at) return std::unexpected(refused(fmt::format("column {} is named twice", quoted(shown(name)))));
    out.push_back(*at);
  }
  return out;
}

// ---- The scan -------------------------------------------------------------------

ArrowScan::ArrowScan(Scan scan, std::string table, std::optional<std::vector<std::string>> columns)
    : scan_(std::move(scan)), table_(std::move(table)), names_(std::move(columns)) {}

// An empty optional means the row type did not arrive within the wait and nothing was recorded, so
// a later call simply tries again. Otherwise the inner reply is the settled outcome.
std::optional<Reply<void>> ArrowScan::started_for(std::chrono::nanoseconds d) {
  if (failed_) return Reply<void>(std::unexpected(*failed_));
  if (rtype_) return Reply<void>();
  auto started = scan_.row_type_for(d);
  if (!started) return std::nullopt;
  if (!*started) {
    failed_ = started->error();
    ended_ = true;
    return Reply<void>(std::unexpected(*failed_));
  }
  if (names_) {
    // The table's columns may have changed since the caller checked them.
    auto keep = project_columns(**started, *names_, table_);
    if (!keep) {
      failed_ = keep.error();
      ended_ = true;
      // The scan itself started well and could go on delivering, so a refused projection has to
      // stop it here.
      scan_.close();
      return Reply<void>(std::unexpected(*failed_));
    }
    keep_ = std::move(*keep);
  }
  // Set last, because its presence tells later calls that the projection is settled too.
  rtype_ = std::move(**started);
  return Reply<void>();
}

std::optional<Reply<void>> ArrowScan::schema_for(std::chrono::nanoseconds d, ArrowSchema* out) {
  auto started = started_for(d);
  if (!started || !*started) return started;
  // Only the columns kept are described.
  export_arrow_schema(*rtype_, out, keep_ ? std::optional<std::span<const std::size_t>>(*keep_) : std::nullopt);
  return Reply<void>();
}

std::optional<Reply<bool>> ArrowScan::next_for(std::chrono::nanoseconds d, ArrowArray* out) {
  std::memset(out, 0, sizeof *out);  // a released array until a batch is there
  const auto begun = std::chrono::steady_clock::now();
  auto started = started_for(d);
  if (!started) return std::nullopt;
  if (!*started) return Reply<bool>(std::unexpected(started->error()));
  // A stored failure has already been returned above, so this is the clean end.
  if (ended_) return Reply<bool>(false);
  // Starting and fetching share one limit: of 100 ms, a start that took 30 leaves 70, and one that
  // took 130 leaves zero rather than a negative wait. The maximum stands for no limit and is left
  // whole.
  if (d != std::chrono::nanoseconds::max()) d = std::max(d - (std::chrono::steady_clock::now() - begun), {});
  auto next = scan_.next_for(d);
  if (!next) return std::nullopt;
  if (!*next) {
    failed_ = next->error();
    ended_ = true;
    return Reply<bool>(std::unexpected(*failed_));
  }
  if (!**next) {
    ended_ = true;
    return Reply<bool>(false);
  }
  const Rows& batch = ***next;
  // Only the columns kept are made: the others are never read out of the
  // rows, which go with the batch.
  auto made = export_arrow_batch(batch, 0, batch.len(), out,
                                 keep_ ? std::optional<std::span<const std::size_t>>(*keep_) : std::nullopt);
  if (!made) {
    // Rows a node sent that cannot be Arrow data: the scan cannot go on.
    failed_ = detail::failure(ErrorKind::Unavailable, std::move(made).error());
    ended_ = true;
    scan_.close();
    return Reply<bool>(std::unexpected(*failed_));
  }
  return Reply<bool>(true);
}

int scan_error_code(const SessionError& e) {
  switch (e.kind) {
    case ErrorKind::Timeout: return ETIMEDOUT;
    case ErrorKind::InvalidArgument:
    case ErrorKind::UnknownTable: return EINVAL;
    default: return EIO;
  }
}

// ---- The stream ------------------------------------------------------------------

namespace {

struct ScanStream {
  std::shared_ptr<ArrowScan> scan;
  std::mutex mu;  // a consumer may ask from more than one thread
  std::string error;
};

// Callers hold the stream's mutex, as this replaces the stored text.
int fail_with(ScanStream& st, const SessionError& e) {
  st.error = e.to_string();
  return scan_error_code(e);
}

int scan_stream_schema(ArrowArrayStream* s, ArrowSchema* out) {
  auto& st = *static_cast<ScanStream*>(s->private_data);
  std::lock_guard lock(st.mu);
  try {
    auto r = *st.scan->schema_for(std::chrono::nanoseconds::max(), out);
    return r ? 0 : fail_with(st, r.error());
  } catch (const std::bad_alloc&) {
    st.error = "out of memory";
    return ENOMEM;
  }
}

int scan_stream_next(ArrowArrayStream* s, ArrowArray* out) {
  auto& st = *static_cast<ScanStream*>(s->private_data);
  std::lock_guard lock(st.mu);
  try {
    // A batch and the clean end both return 0; the consumer knows the end by the released array
    // left in out.
    auto r = *st.scan->next_for(std::chrono::nanoseconds::max(), out);
    return r ? 0 : fail_with(st, r.error());
  } catch (const std::bad_alloc&) {
    st.error = "out of memory";
    return ENOMEM;
  }
}

const char* scan_stream_error(ArrowArrayStream* s) {
  auto& st = *static_cast<ScanStream*>(s->private_data);
  // The pointer is into the stream's own string, so it holds only until a later call fails or the
  // stream is released.
  return st.error.empty() ? nullptr : st.error.c_str();
}

// Closes the scan even if others still share it. The null release callback marks the stream as
// released under the Arrow C convention.
void scan_stream_release(ArrowArrayStream* s) {
  auto* st = static_cast<ScanStream*>(s->private_data);
  st->scan->close();
  delete st;
  s->release = nullptr;
}

}  // namespace

void export_scan_stream(std::shared_ptr<ArrowScan> scan, ArrowArrayStream* out) {
  // Owned by the stream from here on and freed by its release callback.
  auto* st = new ScanStream{std::move(scan), {}, {}};
  *out = ArrowArrayStream{&scan_stream_schema, &scan_stream_next, &scan_stream_error, &scan_stream_release, st};
}

}  // namespace kvex
