// Which rows a list of hyper-rectangles selects. Dimension k of a box
// constrains the k-th indexed column (weight above 0); a box with fewer
// dimensions constrains only its first ones, extra dimensions are ignored.
// Bounds are closed and compared as doubles (integers widened). A scalar
// matches when it lies within the bounds; a pair column (range or change)
// when the interval between its two values meets them. A row is selected
// when it lies in any box.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "kvex/proto/messages.hpp"
#include "kvex/schema/schema.hpp"

namespace kvex::devnode {

class BoxMatcher {
 public:
  BoxMatcher(const Schema& schema, std::span<const Hrect> boxes);

  // Every row matches: some box constrains nothing.
  bool all() const { return all_; }
  // No row can match: no box, or every box is empty.
  bool none() const { return !all_ && boxes_.empty(); }
  // The row must hold the row type's fixed part.
  bool matches(const std::uint8_t* row) const;

 private:
  struct Bound {
    std::uint16_t offset;
    PhysicalType phys;
    double lo, hi;
  };
  struct Box {
    std::size_t first, count;  // into bounds_
  };
  std::vector<Bound> bounds_;
  std::vector<Box> boxes_;
  bool all_ = false;
};

}  // namespace kvex::devnode
