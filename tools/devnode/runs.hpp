// The rows a query selects, as runs of adjacent rows within a snapshot's
// segments: each run goes out as one piece (and, in layout A, one chunk).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "box_matcher.hpp"
#include "table.hpp"

namespace kvex::devnode {

class RunCursor {
 public:
  // Runs are cut at `max_run_bytes` (rounded down to whole rows, at least one).
  RunCursor(std::span<const SegmentView> views, std::size_t row_size, const BoxMatcher& m,
            std::size_t max_run_bytes = std::size_t{1} << 30);

  // The next run, or nothing after the last one.
  std::optional<std::span<const std::uint8_t>> next();

 private:
  std::span<const SegmentView> views_;
  std::size_t row_size_;
  const BoxMatcher& m_;
  std::size_t max_rows_;
  std::size_t view_ = 0, row_ = 0;
};

}  // namespace kvex::devnode
