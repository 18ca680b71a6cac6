// Which rows the dev node selects for a list of boxes.
#include "box_matcher.hpp"

#include <cmath>
#include <limits>
#include <set>

#include <gtest/gtest.h>

#include "support/devnode_rows.hpp"
#include "support/row_types.hpp"

namespace kvex::devnode {
namespace {

using testing::make_schema;
using testing::put;
using testing::row_type;
using testing::RowBlock;

constexpr double kInf = std::numeric_limits<double>::infinity();

// The k-th interval of a box applies to the k-th indexed column. With b left out, the third
// interval is for d, although d is the fourth column of the row.
TEST(DevnodeBoxMatcher, BoxDimensionsFollowTheIndexedColumns) {
  // Indexed (weight above 0), in order: a, c, d, e. b is not.
  const Schema s = make_schema(row_type({{"a", "i32"}, {"b", "f64"}, {"c", "i64range"}, {"d", "u64"}, {"e", "f32"}}),
                               "1", {1.0, 0.0, 2.0, 0.5, 1.0});
  const RowType& rt = s.rtype();
  RowBlock rows(rt, 3);
  // row 0: a 0, c [10, 20], d 5, e 1
  put<std::int32_t>(rows.row(0), rt, 0, 0);
  put<std::int64_t>(rows.row(0), rt, 2, 10);
  // The last argument picks the second value of the range column; without it the first is written.
  put<std::int64_t>(rows.row(0), rt, 2, 20, 1);
  put<std::uint64_t>(rows.row(0), rt, 3, 5);
  put<float>(rows.row(0), rt, 4, 1.0f);
  // row 1: a 5, c [30, 40], d 2^53 + 1 (not a double), e NaN
  put<std::int32_t>(rows.row(1), rt, 0, 5);
  put<std::int64_t>(rows.row(1), rt, 2, 30);
  put<std::int64_t>(rows.row(1), rt, 2, 40, 1);
  // As a double this rounds to 2^53, so the row falls in the box [2^53, 2^53] although the integer
  // lies above it.
  put<std::uint64_t>(rows.row(1), rt, 3, (std::uint64_t{1} << 53) + 1);
  put<float>(rows.row(1), rt, 4, std::nanf(""));
  // row 2: a -3, c given upside down as (25, 15), d 0, e -1; b is never looked at
  put<std::int32_t>(rows.row(2), rt, 0, -3);
  // A NaN that was looked at would keep row 2 out of boxes, yet cases below select it.
  put<double>(rows.row(2), rt, 1, std::nan(""));
  // The ends are put in order before comparing: (25, 15) acts as [15, 25] and meets [21, 29].
  // Taken as given, 15 would fail to reach 21.
  put<std::int64_t>(rows.row(2), rt, 2, 25);
  put<std::int64_t>(rows.row(2), rt, 2, 15, 1);
  put<float>(rows.row(2), rt, 4, -1.0f);

  struct Case {
    const char* what;
    std::vector<Hrect> boxes;
    std::set<int> want;
  };
  const double big = 9007199254740992.0;  // 2^53
  const Case cases[] = {
      {"no box selects nothing", {}, {}},
      {"a box without dimensions selects everything", {Hrect{}}, {0, 1, 2}},
      {"bounds are closed", {Hrect::from_intervals({{0, 5}})}, {0, 1}},
      {"between the values", {Hrect::from_intervals({{1, 4}})}, {}},
      {"a pair meets the interval at either end", {Hrect::from_intervals({{-10, 10}, {20, 30}})}, {0, 1, 2}},
      {"a pair's interval holds the box", {Hrect::from_intervals({{-10, 10}, {21, 29}})}, {2}},
      {"third dimension is d", {Hrect::from_intervals({{-10, 10}, {0, 100}, {0, 4}})}, {2}},
      {"integers are compared as doubles", {Hrect::from_intervals({{-10, 10}, {0, 100}, {big, big}})}, {1}},
      {"a NaN value lies in no box", {Hrect::from_intervals({{-10, 10}, {0, 100}, {0, kInf}, {-kInf, kInf}})}, {0, 2}},
      {"dimensions past the indexed columns are ignored",
       {Hrect::from_intervals({{-10, 10}, {0, 100}, {0, 4}, {-kInf, kInf}, {7, 7}})},
       {2}},
      {"a box with lower above upper is empty", {Hrect::from_intervals({{5, 0}})}, {}},
      {"a NaN bound is empty", {Hrect::from_intervals({{std::nan(""), 10}})}, {}},
      {"boxes are united",
       {Hrect::from_intervals({{5, 0}}), Hrect::from_intervals({{-3, -3}}), Hrect::from_intervals({{5, 5}})},
       {1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const BoxMatcher m(s, c.boxes);
    std::set<int> got;
    for (int k = 0; k < 3; ++k)
      if (m.matches(rows.row(static_cast<std::size_t>(k)).data())) got.insert(k);
    EXPECT_EQ(got, c.want);
    // all() describes the boxes, not these rows: the box {-10, 10}, {20, 30} selects all three
    // rows and still must report false.
    EXPECT_EQ(m.all(), c.want.size() == 3 && c.boxes.size() == 1 && c.boxes[0].dims() == 0);
    // This holds in one direction only. The box [1, 4] selects none of these rows, but other
    // values could match it, so an empty result does not require none().
    if (m.none()) {
      EXPECT_TRUE(got.empty());
    }
  }
}

// With no indexed column, every interval lies past the last one and is ignored, so [1, 2] acts
// like a box without dimensions. An empty list still selects nothing.
TEST(DevnodeBoxMatcher, TableWithoutIndexedColumnsMatchesEveryRowOfAnyBox) {
  const Schema s = make_schema(row_type({{"a", "i32"}}), "1", {0.0});
  const BoxMatcher some(s, std::vector<Hrect>{Hrect::from_intervals({{1, 2}})});
  EXPECT_TRUE(some.all());
  const BoxMatcher none(s, std::vector<Hrect>{});
  EXPECT_TRUE(none.none());
  EXPECT_FALSE(none.all());
}

}  // namespace
}  // namespace kvex::devnode
