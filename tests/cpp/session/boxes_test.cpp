/*
 * Checks which boxes check_boxes accepts for a table schema, and the exact text with which it
 * refuses the others. A box is a flat list of bounds, lower then upper, one pair per dimension,
 * and the dimensions are the columns whose weight is above 0. The two case tables run against the
 * schema that xyz() builds; the last test sets up a schema with no dimension.
 */
#include "kvex/session/boxes.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/row_types.hpp"

namespace kvex {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// x and z are the dimensions; y (weight 0) is not.
Schema xyz() {
  auto s = Schema::from_row_type(testing::row_type({{"x", "f64"}, {"y", "i32"}, {"z", "u8"}}, "pts"));
  if (!s) throw std::runtime_error(s.error().to_string());
  // One weight per column in row order, so x becomes dimension 0 and z dimension 1; the refusals
  // below number them that way, not by column.
  const double w[] = {1.0, 0.0, 2.0};
  if (!s->set_weights(w)) throw std::runtime_error("weights");
  return *s;
}

Hrect box(std::vector<double> bounds) { return Hrect{std::move(bounds)}; }

TEST(Boxes, WhatIsWellDefinedGoesThrough) {
  struct Case {
    const char* name;
    std::vector<Hrect> boxes;
  };
  const Case cases[] = {
      {"no box selects nothing", {}},
      {"a box of no interval selects everything", {box({})}},
      {"fewer intervals leave the rest open", {box({0, 1})}},
      {"one interval per dimension", {box({0, 1, 2, 3})}},
      {"infinite bounds", {box({-kInf, kInf, -kInf, kInf})}},
      {"a lower bound above the upper is an empty interval", {box({5, 1, 0, 1})}},
      {"several boxes of different sizes", {box({0, 1}), box({}), box({0, 1, 2, 3})}},
  };
  const Schema s = xyz();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ok = check_boxes(s, c.boxes);
    // The message after << is evaluated only when the expectation fails, so error() is not called
    // on a success.
    EXPECT_TRUE(ok) << ok.error().to_string();
  }
}

TEST(Boxes, WhatWouldBeIgnoredOrMatchNothingIsRefused) {
  struct Case {
    const char* name;
    std::vector<Hrect> boxes;
    const char* text;
  };
  // Box numbers count from 0. In the first case box 0 has 4 bounds, so 2 intervals, and passes;
  // box 1 has 6 bounds, so 3 intervals for 2 dimensions.
  const Case cases[] = {
      {"an interval past the dimensions",
       {box({0, 1, 0, 1}), box({0, 1, 0, 1, 0, 1})},
       "Invalid box 1 for table pts: it has 3 intervals, and the table has 2 dimensions (\"x\", \"z\")"},
      {"a thousand intervals",
       {box(std::vector<double>(2000, 0.0))},
       "Invalid box 0 for table pts: it has 1000 intervals, and the table has 2 dimensions (\"x\", \"z\")"},
      {"a NaN lower bound",
       {box({0, 1, kNaN, 1})},
       "Invalid box 0 for table pts: the lower bound of dimension 1 (\"z\") is NaN"},
      {"a NaN upper bound",
       {box({}), box({0, kNaN})},
       "Invalid box 1 for table pts: the upper bound of dimension 0 (\"x\") is NaN"},
  };
  const Schema s = xyz();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ok = check_boxes(s, c.boxes);
    ASSERT_FALSE(ok);
    EXPECT_EQ(ok.error().to_string(), c.text);
  }
}

TEST(Boxes, ATableWithoutDimensionsTakesOnlyBoxesOfNoInterval) {
  auto s = Schema::from_row_type(testing::row_type({{"v", "u64"}}, "flat"));
  ASSERT_TRUE(s);
  const double w[] = {0.0};
  ASSERT_TRUE(s->set_weights(w));
  // No interval is not too many even for 0 dimensions.
  EXPECT_TRUE(check_boxes(*s, std::vector<Hrect>{box({})}));
  auto bad = check_boxes(*s, std::vector<Hrect>{box({0, 1})});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(),
            "Invalid box 0 for table flat: it has 1 interval, and the table has no dimension (no column of weight "
            "above 0)");
}

}  // namespace
}  // namespace kvex
