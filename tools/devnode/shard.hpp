// Where a row lives: its cubing function evaluated over the row, taken
// modulo the cluster size. Node i holds shard i (its own) and shard i-1 (as
// the replica of node i-1).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kvex/schema/cubef.hpp"
#include "kvex/types/row_type.hpp"

namespace kvex::devnode {

// A column's value as the cubing function sees it: integers as they are
// (unsigned ones wrapped into the signed range), floats truncated towards
// zero (NaN as 0, out-of-range values clamped), pairs by their first element.
std::int64_t column_as_i64(const Column& col, const std::uint8_t* row);

// Evaluates a compiled cubing function over one row with wrapping 64-bit
// arithmetic; division or remainder by zero gives 0. The row must hold the
// row type's fixed part.
class CubefEvaluator {
 public:
  CubefEvaluator(const Cubef& cubef, const RowType& rtype);
  std::int64_t operator()(const std::uint8_t* row);

 private:
  const std::vector<CubefOp>* program_;
  const RowType* rtype_;
  std::vector<std::int64_t> stack_;
};

// v modulo n as a non-negative remainder; n must not be 0.
std::uint64_t shard_of(std::int64_t v, std::uint64_t n);

// The shards one node holds under a cluster size.
struct Placement {
  std::uint64_t n = 0;
  std::optional<std::uint64_t> own;   // shard index; absent when the index is not below n
  std::optional<std::uint64_t> prev;  // the shard of node index-1; absent when it is own (n = 1)

  // Shard j is node j's own, so `prev` is also the index of the node before.
  static Placement make(std::uint64_t n, std::int32_t index);
  friend bool operator==(const Placement&, const Placement&) = default;
};

// Which store a row goes to: its own shard, the replicated one, or neither.
enum class Slot : std::uint8_t { Own, Prev, None };

inline Slot slot_of(const Placement& p, std::uint64_t shard) {
  if (p.own && *p.own == shard) return Slot::Own;
  if (p.prev && *p.prev == shard) return Slot::Prev;
  return Slot::None;
}

}  // namespace kvex::devnode
