// Where the dev node puts a row: the cubing function evaluated over the row,
// modulo the cluster size, and which shards a node holds.
#include "shard.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "support/devnode_rows.hpp"
#include "support/row_types.hpp"

namespace kvex::devnode {
namespace {

using testing::put;
using testing::row_type;
using testing::RowBlock;

// Checks how a row becomes a shard number and how a node decides whether it holds that shard. eval
// turns the text of a cubing function and the bytes of a row into a signed 64-bit value; shard_of
// reduces such a value modulo the cluster size; Placement::make gives the shards of a node, and
// slot_of says which of them a shard is. The tests take these steps one at a time. The two limits
// here are where integer results wrap and float results clamp.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// The column names are the variables of the expressions below, and a column's position is the
// number given to put, so a new column belongs at the end.
RowType all_kinds() {
  return row_type({{"a", "i64"},
                   {"b", "u64"},
                   {"c", "f64"},
                   {"d", "i32range"},
                   {"e", "f32"},
                   {"f", "u8"},
                   {"g", "i8"},
                   {"h", "epoch"},
                   {"i", "tsrange"},
                   {"j", "u16change"}});
}

// Throws when the text does not parse, so a bad expression fails the test with its message instead
// of reading an empty result.
std::int64_t eval(const std::string& text, const RowType& rt, std::span<const std::uint8_t> row) {
  auto f = parse_cubef(text, rt);
  if (!f) throw std::invalid_argument(f.error().to_string());
  CubefEvaluator e(*f, rt);
  return e(row.data());
}

TEST(DevnodeShard, CubingFunctionUsesWrappingIntegerArithmetic) {
  const RowType rt = all_kinds();
  RowBlock rows(rt, 1);
  auto r = rows.row(0);
  put<std::int64_t>(r, rt, 0, -7);
  put<std::uint64_t>(r, rt, 1, ~std::uint64_t{0});
  put<double>(r, rt, 2, -2.9);
  put<std::int32_t>(r, rt, 3, 5);
  put<std::int32_t>(r, rt, 3, 100, 1);
  put<float>(r, rt, 4, 1e30f);
  put<std::uint8_t>(r, rt, 5, 200);
  put<std::int8_t>(r, rt, 6, -100);
  put<std::uint32_t>(r, rt, 7, 4000000000u);
  put<double>(r, rt, 8, 1.5e9);
  put<double>(r, rt, 8, 2e9, 1);
  put<std::uint16_t>(r, rt, 9, 65535);
  put<std::uint16_t>(r, rt, 9, 1, 1);
  struct Case {
    const char* text;
    std::int64_t want;
  };
  // Division truncates towards zero, so -7 / 2 is -3 with remainder -1, and a zero divisor gives
  // 0. The smallest value is written as -9223372036854775807 - 1; divided by -1 it would be 2^63,
  // which wraps back to kMin.
  const Case cases[] = {
      {"a", -7},
      {"b", -1},    // unsigned values wrap into the signed range
      {"c", -2},    // floats are truncated towards zero
      {"d", 5},     // a pair by its first element
      {"e", kMax},  // out of range: clamped
      {"f", 200},
      {"g", -100},
      {"h", 4000000000},
      {"i", 1500000000},
      {"j", 65535},
      {"a / 2", -3},
      {"a % 3", -1},
      {"a / 0", 0},
      {"a % 0", 0},
      {"a / (f - 200)", 0},
      {"9223372036854775807 + 1", kMin},
      {"-9223372036854775807 - 2", kMax},
      {"9223372036854775807 * 2", -2},
      {"(-9223372036854775807 - 1) / -1", kMin},
      {"(-9223372036854775807 - 1) % -1", 0},
      {"-(-9223372036854775807 - 1)", kMin},
      {"b * b", 1},
      {"a * 3 + g - -f", -21 - 100 + 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(eval(c.text, rt, r), c.want);
  }
}

TEST(DevnodeShard, FloatsOutsideTheIntegerRangeClampAndNanIsZero) {
  const RowType rt = row_type({{"x", "f64"}});
  struct Case {
    double v;
    std::int64_t want;
  };
  // 9223372036854775808.0 is 2^63, one above kMax, so it clamps; -2^63 is exactly kMin and fits.
  const Case cases[] = {
      {std::nan(""), 0},
      {std::numeric_limits<double>::infinity(), kMax},
      {-std::numeric_limits<double>::infinity(), kMin},
      {9223372036854775808.0, kMax},
      {-9223372036854775808.0, kMin},
      {-0.5, 0},
      {1e300, kMax},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v);
    RowBlock rows(rt, 1);
    put<double>(rows.row(0), rt, 0, c.v);
    EXPECT_EQ(eval("x", rt, rows.row(0)), c.want);
  }
}

TEST(DevnodeShard, ShardIsTheNonNegativeRemainder) {
  struct Case {
    std::int64_t v;
    std::uint64_t n, want;
  };
  const std::uint64_t umax = std::numeric_limits<std::uint64_t>::max();
  // The % of C++ keeps the sign of the dividend: -1 % 3 is -1, where the shard must be 2. Sizes
  // from 2^63 up do not fit a signed integer, yet -1 mod umax has to come out as umax - 1.
  const Case cases[] = {
      {7, 3, 1},
      {-1, 3, 2},
      {-3, 3, 0},
      {kMin, 3, 1},  // -2^63 = -(3 * 3074457345618258602 + 2)
      {kMin, 9223372036854775808ull, 0},
      {-1, umax, umax - 1},
      {kMax, umax, static_cast<std::uint64_t>(kMax)},
      {5, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.v << " mod " << c.n);
    EXPECT_EQ(shard_of(c.v, c.n), c.want);
  }
}

TEST(DevnodeShard, NodeHoldsItsShardAndTheOneBelow) {
  struct Case {
    std::uint64_t n;
    std::int32_t index;
    std::optional<std::uint64_t> own, prev;
  };
  // The shard below wraps round: node 0 of 3 also holds shard 2. In a cluster of two, both nodes
  // hold both shards.
  const Case cases[] = {
      {0, 0, {}, {}},  // no cluster: nothing held
      {1, 0, 0, {}},   // the shard below is the node's own
      {2, 0, 0, 1},    {2, 1, 1, 0},   {3, 0, 0, 2},
      {3, 2, 2, 1},    {3, 3, {}, {}},  // an index outside the cluster holds nothing
      {3, -1, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "n " << c.n << ", index " << c.index);
    const auto p = Placement::make(c.n, c.index);
    EXPECT_EQ(p.own, c.own);
    EXPECT_EQ(p.prev, c.prev);
  }
  const auto p = Placement::make(3, 0);
  EXPECT_EQ(slot_of(p, 0), Slot::Own);
  EXPECT_EQ(slot_of(p, 2), Slot::Prev);
  EXPECT_EQ(slot_of(p, 1), Slot::None);
}

}  // namespace
}  // namespace kvex::devnode
