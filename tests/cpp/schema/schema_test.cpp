/*
 * Checks what a table schema accepts, what it refuses and how it prints. A schema is built from a
 * row type, which can fail on unsupported columns, and is then changed through setters, some of
 * which can refuse their input. The tests compare the full printed form, the error text and, after
 * a refusal, the whole object with a copy taken before. Weights tie the parts together: there is
 * one per column, and they decide which columns are indexed.
 */
#include "kvex/schema/schema.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/row_types.hpp"

namespace kvex {
namespace {

using testing::Col;
using testing::row_type;

// Builds a schema from columns that are expected to be supported. A refusal is thrown with its
// message, so the calling test fails there and never reads a missing schema.
Schema schema_of(std::initializer_list<Col> cols, std::string name = "t") {
  auto s = Schema::from_row_type(row_type(cols, std::move(name)));
  if (!s) throw std::runtime_error(s.error().to_string());
  return std::move(*s);
}

// The whole string is compared, so a change to any default, field name or field order shows up
// here. Without any setter call the cubing function is the constant 1, and x has weight 1.0, which
// makes it an indexed column.
TEST(Schema, DefaultsAndPrintedForm) {
  const Schema s = schema_of({{"x", "f64"}});
  EXPECT_EQ(s.to_string(),
            "Schema { rtype: t@4(x f64), cubef: Cubef { code: \"1\", expr: [IConst(1)] }, weights: [1.0], "
            "bucket_size: 65536, intree_size: 1024, page_height: 8, "
            "bucket_stripes: StripeSizes { used: 134217728, free: 1048576 }, "
            "inode_stripes: StripeSizes { used: 131072, free: 65536 }, "
            "pgnode_stripes: StripeSizes { used: 134217728, free: 1048576 }, bucket_sort_order: None, "
            "soft_delete: None }");
  EXPECT_EQ(s.name(), "t");
  EXPECT_EQ(s.indexed_columns(), std::vector<std::string>{"x"});
}

// Five columns are needed because set_weights wants exactly one weight per column, and five values
// are tried: a plain fraction, NaN, infinity, a large exponent and negative zero.
TEST(Schema, PrintedFormOfSetFields) {
  Schema s = schema_of({{"a", "i32"}, {"b", "u8"}, {"c", "f32"}, {"d", "ts"}, {"e", "tsrange"}}, "tab");
  ASSERT_TRUE(s.set_cubef("a\t+b\n"));
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<double> w = {0.5, std::nan(""), inf, 1e300, -0.0};
  ASSERT_TRUE(s.set_weights(w));
  // Zero is a multiple of 4096 and so is accepted.
  ASSERT_TRUE(s.set_bucket_size(0));
  s.set_intree_size(4294967295u);
  s.set_page_height(0);
  s.set_bucket_sort_order({4, 0, 18446744073709551615u});
  s.set_soft_delete(false);
  EXPECT_EQ(s.to_string(),
            "Schema { rtype: tab@4(a i32, b u8, c f32, d ts, e tsrange), "
            "cubef: Cubef { code: \"a\\t+b\\n\", expr: [Col(0), Col(1), Add] }, weights: [0.5, NaN, inf, 1e300, -0.0], "
            "bucket_size: 0, intree_size: 4294967295, page_height: 0, "
            "bucket_stripes: StripeSizes { used: 134217728, free: 1048576 }, "
            "inode_stripes: StripeSizes { used: 131072, free: 65536 }, "
            "pgnode_stripes: StripeSizes { used: 134217728, free: 1048576 }, "
            "bucket_sort_order: Some([4, 0, 18446744073709551615]), soft_delete: Some(false) }");
  // The optional fields have more than two states: never set prints None, while false and an empty
  // list print as Some(false) and Some([]).
  s.set_soft_delete(true);
  s.set_bucket_sort_order({});
  EXPECT_NE(s.to_string().find("bucket_sort_order: Some([]), soft_delete: Some(true) }"), std::string::npos);
}

// One reason is given per column, and the table fixes which one wins: variable-length before
// nullable, nullable before boolean. So a nullable text column is "variable-length" and a nullable
// bool is "nullable". A point is refused here, although parse_cubef accepts a point column in an
// expression.
TEST(Schema, ColumnSupport) {
  struct Case {
    const char* type;
    bool nullable;
    const char* reason;  // null: supported
  };
  const Case cases[] = {
      {"i64", false, nullptr},
      {"u8", false, nullptr},
      {"f32", false, nullptr},
      {"ts", false, nullptr},
      {"epoch", false, nullptr},
      {"tp", false, nullptr},
      {"f64range", false, nullptr},
      {"epochrange", false, nullptr},
      {"i16change", false, nullptr},
      {"i32", true, "nullable"},
      {"f64range", true, "nullable"},
      {"bool", false, "boolean"},
      {"bool", true, "nullable"},
      {"text", false, "variable-length"},
      {"text", true, "variable-length"},
      {"blob", false, "variable-length"},
      {"point", false, "variable-length"},
      {"gpoint", true, "variable-length"},
      {"i32[]", false, "variable-length"},
      {"f64multirange", true, "variable-length"},
      {"geometry", false, "variable-length"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + (c.nullable ? "?" : ""));
    auto s = Schema::from_row_type(row_type({{"c", c.type, c.nullable}}));
    if (!c.reason) {
      EXPECT_TRUE(s.has_value());
      // A supported type has no error to look at.
      continue;
    }
    ASSERT_FALSE(s.has_value());
    // The type is printed without its nullability, which shows up only in the reason.
    EXPECT_EQ(s.error().to_string(), std::string("Unsupported column types for KVEX tables: col 1: c ") +
                                         parse_type(c.type)->to_string() + " => reason: " + c.reason);
  }
}

// All bad columns are gathered before the error is made, so one attempt reports the lot. In the
// second row type the supported q and r are passed over without shifting the numbers of the
// others.
TEST(Schema, EveryUnsupportedColumnIsNamedInOneFrame) {
  auto a = Schema::from_row_type(row_type({{"a", "i32", true}, {"b", "text"}}));
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().to_string(),
            "Unsupported column types for KVEX tables: col 1: a i32 => reason: nullable, "
            "col 2: b text => reason: variable-length");

  auto b = Schema::from_row_type(row_type({{"p", "bool"}, {"q", "i8"}, {"r", "u64"}, {"s", "blob", true}}));
  ASSERT_FALSE(b);
  ASSERT_EQ(b.error().frames().size(), 1u);
  const auto* e = b.error().newest().get_if<SchemaFileError>();
  ASSERT_NE(e, nullptr);
  const auto& cols = std::get<SchemaFileError::UnsupportedColumns>(e->value).columns;
  ASSERT_EQ(cols.size(), 2u);
  EXPECT_EQ(cols[0].index, 0u);
  EXPECT_EQ(cols[0].reason, UnsupportedReason::Boolean);
  // The stored index counts from 0 and the message from 1: index 3 is printed as "col 4".
  EXPECT_EQ(cols[1].index, 3u);
  EXPECT_EQ(cols[1].name, "s");
  EXPECT_EQ(b.error().to_string(),
            "Unsupported column types for KVEX tables: col 1: p bool => reason: boolean, "
            "col 4: s blob => reason: variable-length");
}

// With no columns the right number of weights is zero, so an empty list is accepted and a single
// weight is refused. The default cubing function still holds, as a constant looks up no column.
TEST(Schema, NoColumns) {
  Schema s = schema_of({}, "");
  EXPECT_TRUE(s.weights().empty());
  EXPECT_TRUE(s.indexed_columns().empty());
  EXPECT_EQ(s.cubef().code(), "1");
  EXPECT_TRUE(s.set_weights({}));
  const double one[] = {1.0};
  EXPECT_EQ(s.set_weights(one).error().to_string(), "Wrong number of weights");
  EXPECT_EQ(s.set_cubef("x").error().to_string(), "Invalid cubing function: x - Unknown column: x");
}

// The number of weights is checked before their signs: {-1.0} on three columns is a wrong number,
// not a negative weight. Of several negative weights the first is named, counting from 0. NaN and
// -0.0 pass, as neither compares below zero, but they leave their column out of the index, which
// takes only weights above zero; even 5e-324 is enough.
TEST(Schema, Weights) {
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::vector<double> weights;
    const char* error;  // null: accepted
    std::vector<std::string> indexed;
  };
  const Case cases[] = {
      {{1.0, -0.5, -2.0}, "Negative weight for column 1", {}},
      {{-1.0}, "Wrong number of weights", {}},
      {{1.0, 1.0, 1.0, 1.0}, "Wrong number of weights", {}},
      {{1.0, 1.0, -inf}, "Negative weight for column 2", {}},
      {{-1e-300, 1.0, 1.0}, "Negative weight for column 0", {}},
      {{0.0, nan, -0.0}, nullptr, {}},
      {{2.0, 0.0, 0.5}, nullptr, {"a", "c"}},
      {{inf, 5e-324, -0.0}, nullptr, {"a", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.weights));
    Schema s = schema_of({{"a", "i32"}, {"b", "f64"}, {"c", "u16"}});
    const Schema before = s;
    auto r = s.set_weights(c.weights);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), c.error);
      // A refused list must change nothing, including the weights that come before the bad one.
      // The comparison works because the default weights hold no NaN, which would not equal
      // itself.
      EXPECT_EQ(s, before);
      continue;
    }
    ASSERT_TRUE(r);
    ASSERT_EQ(s.weights().size(), c.weights.size());
    for (std::size_t i = 0; i < c.weights.size(); ++i) {
      // Plain equality would not do for these values: -0.0 equals 0.0, and NaN does not equal NaN.
      EXPECT_EQ(std::signbit(s.weights()[i]), std::signbit(c.weights[i]));  // -0.0 is kept as given
      EXPECT_EQ(std::isnan(s.weights()[i]), std::isnan(c.weights[i]));
    }
    EXPECT_EQ(s.indexed_columns(), c.indexed);
  }
}

// 4294963200 is 1,048,575 * 4096, the largest multiple that fits in 32 bits. 2048 divides 4096 but
// is not a multiple of it, so it is refused. After a refusal the size is still the default.
TEST(Schema, BucketSize) {
  struct Case {
    std::uint32_t size;
    bool ok;
  };
  const Case cases[] = {{4096, true},  {0, true},    {4294963200u, true},  {8192, true},
                        {4097, false}, {100, false}, {4294967295u, false}, {2048, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    Schema s = schema_of({{"x", "f64"}});
    auto r = s.set_bucket_size(c.size);
    EXPECT_EQ(r.has_value(), c.ok);
    EXPECT_EQ(s.bucket_size(), c.ok ? c.size : Schema::kDefaultBucketSize);
    if (!c.ok) {
      EXPECT_EQ(r.error().to_string(), "Bucket size not a multiple of 4096: " + std::to_string(c.size));
    }
  }
}

TEST(Schema, RefusedCubefKeepsTextAndProgram) {
  Schema s = schema_of({{"x", "f64"}, {"y", "i32"}});
  // Starting from a function other than the default also exposes a refusal that falls back to "1".
  // All refused texts go to this same schema in turn, so each one also meets the state left by the
  // one before.
  ASSERT_TRUE(s.set_cubef(" x*2 "));
  const Schema before = s;
  const char* refused[][2] = {
      {"speed*2", "Invalid cubing function: speed*2 - Unknown column: speed"},
      {"x*", "Invalid cubing function: x* - Syntax error: error Tag at: "},
      {"", "Invalid cubing function:  - Syntax error: error Tag at: "},
  };
  for (const auto& [text, message] : refused) {
    SCOPED_TRACE(text);
    auto r = s.set_cubef(text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), message);
    EXPECT_EQ(s, before);
    EXPECT_EQ(s.cubef().code(), " x*2 ");
    EXPECT_EQ(s.cubef().program_text(), "[Col(0), IConst(2), Mul]");
  }
}

// Each field is changed on the copy only, and the original must still show its own function,
// weights and sort order.
TEST(Schema, CopiesAreIndependent) {
  Schema a = schema_of({{"x", "f64"}, {"y", "i32"}});
  a.set_bucket_sort_order({1});
  Schema b = a;
  EXPECT_EQ(a, b);
  ASSERT_TRUE(b.set_cubef("x+y"));
  const double w[] = {0.0, 3.0};
  ASSERT_TRUE(b.set_weights(w));
  b.set_bucket_sort_order({0, 1});
  EXPECT_EQ(a.cubef().code(), "1");
  EXPECT_EQ(a.weights(), (std::vector<double>{1.0, 1.0}));
  EXPECT_EQ(a.bucket_sort_order(), (std::vector<std::uint64_t>{1}));
  EXPECT_NE(a, b);
}

// Sort-order indexes are kept as given, also those that name no column; the
// schema never reaches a column through them.
TEST(Schema, BucketSortOrderBeyondTheColumnsIsKept) {
  Schema s = schema_of({{"x", "f64"}});
  s.set_bucket_sort_order({0, 1, 18446744073709551615u});
  EXPECT_EQ(s.bucket_sort_order(), (std::vector<std::uint64_t>{0, 1, 18446744073709551615u}));
  EXPECT_NE(s.to_string().find("bucket_sort_order: Some([0, 1, 18446744073709551615])"), std::string::npos);
  // Indexed columns follow from the weights alone; the sort order has no say in them.
  EXPECT_EQ(s.indexed_columns(), std::vector<std::string>{"x"});
}

}  // namespace
}  // namespace kvex
