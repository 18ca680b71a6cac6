/*
 * Flattens a list of boxes into per-column bounds once, so that testing a row reads numbers
 * straight from its bytes without going back to the schema. The constructor drops boxes that can
 * hold no row and stops at the first one that constrains nothing. matches() then tries the
 * remaining boxes in turn until one accepts the row.
 */
#include "box_matcher.hpp"

#include <algorithm>
#include <cmath>

namespace kvex::devnode {

namespace {

// Widths are in bits. 64-bit integers go through double as well, so beyond 2^53 neighbouring
// values may compare as equal.
double number_at(const std::uint8_t* p, PhysKind kind, std::uint8_t width) {
  switch (kind) {
    case PhysKind::Int:
    case PhysKind::IPair:
      switch (width) {
        case 8: return load_le<std::int8_t>(p);
        case 16: return load_le<std::int16_t>(p);
        case 32: return load_le<std::int32_t>(p);
        default: return static_cast<double>(load_le<std::int64_t>(p));
      }
    case PhysKind::Uint:
    case PhysKind::UPair:
      switch (width) {
        case 8: return load_le<std::uint8_t>(p);
        case 16: return load_le<std::uint16_t>(p);
        case 32: return load_le<std::uint32_t>(p);
        default: return static_cast<double>(load_le<std::uint64_t>(p));
      }
    case PhysKind::Float:
    case PhysKind::FPair: return width == 32 ? load_le<float>(p) : load_le<double>(p);
    case PhysKind::Bool: return *p != 0 ? 1.0 : 0.0;
    case PhysKind::Varlen: break;
  }
  return std::nan("");
}

bool is_pair(PhysKind k) { return k == PhysKind::IPair || k == PhysKind::UPair || k == PhysKind::FPair; }

}  // namespace

BoxMatcher::BoxMatcher(const Schema& schema, std::span<const Hrect> boxes) {
  const RowType& rt = schema.rtype();
  std::vector<std::size_t> indexed;
  for (std::size_t c = 0; c < schema.weights().size() && c < rt.num_columns(); ++c)
    if (schema.weights()[c] > 0) indexed.push_back(c);
  for (const Hrect& h : boxes) {
    const std::size_t dims = std::min(h.dims(), indexed.size());
    if (dims == 0) {
      all_ = true;
      bounds_.clear();
      boxes_.clear();
      return;
    }
    // The box owns the bounds from first on: after a box with 2 dimensions, the next one starts at
    // 2. A box found empty has its bounds cut off again, so no gap is left.
    Box box{bounds_.size(), dims};
    bool empty = false;
    for (std::size_t k = 0; k < dims; ++k) {
      const double lo = h.bounds[2 * k], hi = h.bounds[2 * k + 1];
      // NaN bounds or lo > hi hold no value.
      if (!(lo <= hi)) empty = true;
      const Column& col = rt.column(indexed[k]);
      if (col.physical().kind == PhysKind::Varlen) empty = true;
      bounds_.push_back({col.offset, col.physical(), lo, hi});
    }
    if (empty) {
      bounds_.resize(box.first);
      continue;
    }
    boxes_.push_back(box);
  }
}

bool BoxMatcher::matches(const std::uint8_t* row) const {
  if (all_) return true;
  for (const Box& box : boxes_) {
    bool in = true;
    for (std::size_t k = box.first; in && k < box.first + box.count; ++k) {
      const Bound& b = bounds_[k];
      const std::uint8_t* p = row + b.offset;
      const double a = number_at(p, b.phys.kind, b.phys.width);
      if (is_pair(b.phys.kind)) {
        // The second value lies directly behind the first, 4 bytes on for a width of 32. Either
        // may be the larger, hence min and max: the pair (9, 3) meets the bounds 5 to 6, since 3
        // <= 6 and 9 >= 5.
        const double z = number_at(p + b.phys.width / 8, b.phys.kind, b.phys.width);
        if (std::isnan(a) || std::isnan(z)) {
          in = false;
        } else {
          in = std::min(a, z) <= b.hi && std::max(a, z) >= b.lo;
        }
      } else {
        in = b.lo <= a && a <= b.hi;
      }
    }
    if (in) return true;
  }
  return false;
}

}  // namespace kvex::devnode
