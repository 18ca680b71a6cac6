/*
 * Walks the segment views in order and returns stretches of adjacent matching rows as spans into
 * the segments, copying nothing. view_ and row_ hold the place between calls.
 */
#include "runs.hpp"

#include <algorithm>

namespace kvex::devnode {

// With 24-byte rows and a limit of 100 bytes max_rows_ is 4; a limit of 10 still gives 1, so the
// cursor moves on.
RunCursor::RunCursor(std::span<const SegmentView> views, std::size_t row_size, const BoxMatcher& m,
                     std::size_t max_run_bytes)
    : views_(views),
      row_size_(row_size),
      m_(m),
      max_rows_(row_size ? std::max<std::size_t>(1, max_run_bytes / row_size) : 1) {}

std::optional<std::span<const std::uint8_t>> RunCursor::next() {
  if (row_size_ == 0 || m_.none()) return std::nullopt;
  while (view_ < views_.size()) {
    const auto bytes = views_[view_].bytes;
    const std::size_t rows = bytes.size() / row_size_;
    auto hit = [&](std::size_t k) { return m_.all() || m_.matches(bytes.data() + k * row_size_); };
    while (row_ < rows && !hit(row_)) ++row_;
    if (row_ >= rows) {
      ++view_;
      row_ = 0;
      continue;
    }
    const std::size_t start = row_;
    // A stretch cut here goes on in the next call.
    const std::size_t limit = std::min(rows, start + max_rows_);
    if (m_.all()) {
      row_ = limit;
    } else {
      ++row_;
      while (row_ < limit && hit(row_)) ++row_;
    }
    return bytes.subspan(start * row_size_, (row_ - start) * row_size_);
  }
  return std::nullopt;
}

}  // namespace kvex::devnode
