/*
 * Checks how column data, given as a pointer, a stride and an element kind, is packed into a
 * table's rows. A test lays out its own arrays or records, describes them with a ColumnSource for
 * each column, packs them, and reads the rows back or compares the error text. The sources own
 * nothing, so the arrays behind them must stay alive and unmoved until packing is done. Further
 * tests cover the NaN rule on rows already packed, the reuse of a returned buffer, data usable
 * where it lies, and the matching of column names.
 */
#include "kvex/rows/pack.hpp"

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "kvex/rows/column_value.hpp"
#include "support/row_types.hpp"

namespace kvex {
namespace {

using K = ColumnValue::Kind;
using testing::row_type;

// Elements of one type back to back, as a plain array column.
template <class T>
ColumnSource plain(std::size_t column, const std::vector<T>& v, SourceKind kind) {
  // The source points into v and copies nothing, so v must outlive it and must not grow meanwhile.
  // Row r lies at r * sizeof(T), because the stride equals the element size.
  return ColumnSource{column, kind, sizeof(T), reinterpret_cast<const std::uint8_t*>(v.data()), sizeof(T)};
}

// Cuts out one row by row_size, padding included, and reads the column from it. The caller must
// keep row below the number of packed rows, as nothing here checks it.
ColumnValue value(const ByteBuf& packed, const RowType& rt, std::size_t row, std::size_t col) {
  return read_column({packed.data() + row * rt.row_size(), rt.row_size()}, rt, col);
}

// A success turns into the word "packed", so a refusal that fails to come shows up as a plain
// difference between two strings.
std::string error_of(const Result<ByteBuf>& r) { return r ? std::string("packed") : r.error().to_string(); }

// A NumPy structured array in its natural layout: f64, u8, i32 back to back
// (13 bytes a record); the table's rows are padded and carry null flags.
TEST(PackColumns, RecordsInTheirNaturalLayoutBecomeRowsOfTheTable) {
  const RowType rt = row_type({{"x", "f64"}, {"y", "u8"}, {"z", "i32", true}});
  constexpr std::size_t rec = 13;
  std::vector<std::uint8_t> data(3 * rec);
  const double xs[] = {0.5, -2.0, 1e300};
  const std::uint8_t ys[] = {0, 7, 255};
  const std::int32_t zs[] = {-1, 0, 2147483647};
  for (std::size_t r = 0; r < 3; ++r) {
    // Copied with memcpy because the fields are not aligned: the i32 of row 0 starts at byte 9,
    // that of row 2 at 2 * 13 + 9 = 35.
    std::memcpy(&data[r * rec], &xs[r], 8);
    data[r * rec + 8] = ys[r];
    std::memcpy(&data[r * rec + 9], &zs[r], 4);
  }
  const std::uint8_t valid[] = {1, 0, 1};
  // The sources come in another order than the table's columns, since each names its column by
  // index. After the stride come the distance to a pair's second element, 0 where there is none,
  // and then the validity bytes with their own stride. The stride of 13 steps over the other
  // fields of a record.
  const ColumnSource cols[] = {
      {2, SourceKind::Int, 4, data.data() + 9, rec, 0, valid, 1},
      {0, SourceKind::Float, 8, data.data(), rec},
      {1, SourceKind::Uint, 1, data.data() + 8, rec},
  };
  auto packed = pack_columns(rt, cols, 3);
  ASSERT_TRUE(packed) << packed.error().to_string();
  ASSERT_EQ(packed->size(), 3 * rt.row_size());
  ASSERT_TRUE(Rows::from_bytes(rt, *packed));
  for (std::size_t r = 0; r < 3; ++r) {
    EXPECT_EQ(value(*packed, rt, r, 0).f[0], xs[r]);
    EXPECT_EQ(value(*packed, rt, r, 1).u[0], ys[r]);
    const auto z = value(*packed, rt, r, 2);
    // Row 1 has validity byte 0 and reads as null. Its source value happens to be 0 as well, so
    // the kind is what tells the two apart.
    if (r == 1) {
      EXPECT_EQ(z.kind, K::Null);
    } else {
      ASSERT_EQ(z.kind, K::Int);
      EXPECT_EQ(z.i[0], zs[r]);
    }
  }
  // With no rows the same sources give an empty buffer and no error.
  EXPECT_EQ(pack_columns(rt, cols, 0).value().size(), 0u);
}

TEST(PackColumns, PairsAndBooleans) {
  const RowType rt = row_type({{"r", "i32range"}, {"f", "f64change"}, {"b", "bool"}});
  const std::vector<std::int64_t> r = {1, 2, -3, 4};  // two i64 a row, into i32 slots
  const std::vector<float> f = {0.5f, 1.5f, -1.0f, 2.0f};
  const std::vector<std::uint8_t> b = {0, 3};
  // The last number is the byte distance from a pair's first element to its second, and the stride
  // covers the whole pair. For r, row 1 starts at byte 16 and its second element is at 16 + 8 =
  // 24, which gives -3 and 4.
  const ColumnSource cols[] = {
      {0, SourceKind::Int, 8, reinterpret_cast<const std::uint8_t*>(r.data()), 16, 8},
      {1, SourceKind::Float, 4, reinterpret_cast<const std::uint8_t*>(f.data()), 8, 4},
      plain(2, b, SourceKind::Bool),
  };
  auto packed = pack_columns(rt, cols, 2);
  ASSERT_TRUE(packed) << packed.error().to_string();
  const auto r1 = value(*packed, rt, 1, 0);
  EXPECT_EQ(r1.kind, K::IPair);
  EXPECT_EQ(r1.i[0], -3);
  EXPECT_EQ(r1.i[1], 4);
  EXPECT_EQ(value(*packed, rt, 0, 1).f[1], 1.5);
  EXPECT_FALSE(value(*packed, rt, 0, 2).b);
  EXPECT_TRUE(value(*packed, rt, 1, 2).b);
  EXPECT_EQ((*packed)[rt.row_size() + rt.column(2).offset], 1);  // stored as 1
}

// Values that would change on the way are refused with the column and the
// first row they are in; values that fit go in, whatever the source width.
TEST(PackColumns, ValuesThatWouldChangeAreRefused) {
  // Both ends of the i16 range must go in, while 32768, one past the upper end, is refused at row
  // 2 after two values that fit.
  const std::vector<std::int64_t> fits_i16 = {-32768, 32767};
  const std::vector<std::int64_t> past_i16 = {0, 5, 32768};
  const std::vector<std::uint64_t> huge = {std::numeric_limits<std::uint64_t>::max()};
  const std::vector<std::int32_t> negative = {1, -1};
  // NaN and negative zero count as values an f32 can hold; 0.1 below does not, because the nearest
  // float is a different number.
  const std::vector<double> exact_f32 = {1.5, NAN, -0.0};
  const std::vector<double> inexact_f32 = {0.5, 0.1};
  // 2^53 + 1 is the first whole number a double cannot hold: it would become 9007199254740992. For
  // a float the same happens at 2^24 + 1 = 16777217.
  const std::vector<std::int64_t> past_f64 = {1, (std::int64_t{1} << 53) + 1};
  const std::vector<std::int32_t> past_f32 = {16777217};
  const std::vector<std::uint8_t> flags = {1};
  // Each case packs a single column "a" of the given type. Two kinds of refusal appear: by type,
  // as for floats into an i32, where the message names no row, and by value, where it names the
  // first bad row. With 0 rows a mismatch of type or of pair shape is let through.
  struct Case {
    const char* type;
    ColumnSource src;
    std::size_t rows;
    const char* error;  // empty: packed
  } cases[] = {
      {"i16", plain(0, fits_i16, SourceKind::Int), 2, ""},
      {"i16", plain(0, past_i16, SourceKind::Int), 3,
       "column \"a\": 32768 cannot be held by a i16 column unchanged (row 2)"},
      {"i64", plain(0, huge, SourceKind::Uint), 1,
       "column \"a\": 18446744073709551615 cannot be held by a i64 column unchanged (row 0)"},
      {"u32", plain(0, negative, SourceKind::Int), 2,
       "column \"a\": -1 cannot be held by a u32 column unchanged (row 1)"},
      {"f32", plain(0, exact_f32, SourceKind::Float), 3, ""},
      {"f32", plain(0, inexact_f32, SourceKind::Float), 2,
       "column \"a\": 0.1 cannot be held by a f32 column unchanged (row 1)"},
      {"f64", plain(0, past_f64, SourceKind::Int), 2,
       "column \"a\": 9007199254740993 cannot be held by a f64 column unchanged (row 1)"},
      {"f32", plain(0, past_f32, SourceKind::Int), 1,
       "column \"a\": 16777217 cannot be held by a f32 column unchanged (row 0)"},
      {"i64", plain(0, flags, SourceKind::Bool), 1, ""},
      {"i32", plain(0, exact_f32, SourceKind::Float), 1, "column \"a\": a i32 column takes integers, not floats"},
      {"i32", plain(0, exact_f32, SourceKind::Float), 0, ""},  // no value to change
      {"i32range", plain(0, negative, SourceKind::Int), 0, ""},
      {"bool", plain(0, fits_i16, SourceKind::Int), 1,
       "column \"a\": a bool column takes booleans, not signed integers"},
      {"i32range", plain(0, negative, SourceKind::Int), 1, "column \"a\": a i32range column takes two elements a row"},
      {"text", plain(0, flags, SourceKind::Uint), 1, "column \"a\": text columns cannot be packed from column data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    const RowType rt = row_type({{"a", c.type}});
    auto packed = pack_columns(rt, std::span(&c.src, 1), c.rows);
    if (*c.error == '\0') {
      EXPECT_TRUE(packed) << packed.error().to_string();
    } else {
      EXPECT_EQ(error_of(packed), c.error);
    }
  }
}

// Values that each carry their own kind, as a sequence of Python objects
// gives them: one element a value, 8 bytes each.
struct Values {
  // kinds has one byte for each value and bytes has eight, so value i lies at 8 * i. Both must
  // grow together, which is why values are added through add alone.
  std::vector<std::uint8_t> kinds;
  std::vector<std::uint8_t> bytes;
  bool pair = false;

  // Appends one value and returns the object itself, so calls can be chained. A chain that starts
  // from a temporary has to be copied into a variable, as the tests do, because the reference ends
  // with the temporary.
  Values& add(ValueKind k, std::uint64_t bits) {
    kinds.push_back(static_cast<std::uint8_t>(k));
    bytes.resize(bytes.size() + 8);
    std::memcpy(bytes.data() + bytes.size() - 8, &bits, 8);
    return *this;
  }
  // The cast keeps the two's complement bits, so -5 is stored as it would be in a signed 64-bit
  // integer.
  Values& i(std::int64_t v) { return add(ValueKind::Int, static_cast<std::uint64_t>(v)); }
  Values& u(std::uint64_t v) { return add(ValueKind::Uint, v); }
  Values& f(double v) {
    // The bits of the double are copied as they are; a cast to an integer would turn 2.7 into 2.
    std::uint64_t bits;
    std::memcpy(&bits, &v, 8);
    return add(ValueKind::Float, bits);
  }
  Values& b(bool v) { return add(ValueKind::Bool, v); }
  // A null still takes eight bytes, or the values after it would no longer line up with their
  // kinds.
  Values& null() { return add(ValueKind::Null, 0); }
  // In pair form two values make a row, so six values are three rows. An odd count would drop the
  // last value.
  std::size_t rows() const { return kinds.size() / (pair ? 2 : 1); }
  // The pointers lead into this object's vectors, so the source is good only while the object
  // lives and nothing more is added, since growing may move the memory. In pair form a row is 16
  // bytes of values and two kinds, with the second element 8 bytes after the first.
  ColumnSource source(std::size_t column = 0) const {
    ColumnSource s;
    s.column = column;
    s.data = bytes.data();
    s.stride = pair ? 16 : 8;
    s.second = pair ? 8 : 0;
    s.kinds = kinds.data();
    s.kind_stride = pair ? 2 : 1;
    return s;
  }
};

TEST(PackColumns, ValuesOfTheirOwnKindsAreHeldToTheRuleOneByOne) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Here each value is judged on its own. A whole float such as 2.0 may go into an integer column,
  // while a source declared as floats is refused for an i32 outright. Going the other way, 2^53 +
  // 1 is refused for an f64. 128.0 is whole but one past the i8 range, and an integer is not taken
  // as a boolean even when it is 1.
  struct Case {
    const char* name;
    const char* type;
    Values values;
    const char* error;  // empty: packed
  } cases[] = {
      {"integers of either sign", "i64", Values().i(-5).u(7).i(0), ""},
      {"a whole float into an integer", "i8", Values().f(2.0).f(-128.0).f(-0.0), ""},
      {"a fraction into an integer", "i8", Values().i(1).f(2.7),
       "column \"a\": 2.7 cannot be held by a i8 column unchanged (row 1)"},
      {"a whole float past the range", "i8", Values().f(128.0),
       "column \"a\": 128 cannot be held by a i8 column unchanged (row 0)"},
      {"a fraction into an epoch", "epoch", Values().f(1.5),
       "column \"a\": 1.5 cannot be held by a epoch column unchanged (row 0)"},
      {"NaN into an integer", "u16", Values().f(nan),
       "column \"a\": nan cannot be held by a u16 column unchanged (row 0)"},
      {"an integer a float cannot hold", "f64", Values().f(0.5).i((std::int64_t{1} << 53) + 1),
       "column \"a\": 9007199254740993 cannot be held by a f64 column unchanged (row 1)"},
      {"NaN is a float value", "f64", Values().f(nan).f(1.0), ""},
      {"a boolean into an integer", "u8", Values().b(true), ""},
      {"a negative into an unsigned", "u16", Values().i(-1),
       "column \"a\": -1 cannot be held by a u16 column unchanged (row 0)"},
      {"an integer into a bool", "bool", Values().b(false).i(1),
       "column \"a\": a bool column takes booleans, not an integer (1) (row 1)"},
      {"a null where none is taken", "f64", Values().f(1).null(),
       "column \"a\": a null in a column that takes no nulls (row 1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RowType rt = row_type({{"a", c.type}});
    // The source points into the case's own values, which live as long as the array of cases.
    const ColumnSource src = c.values.source();
    auto packed = pack_columns(rt, std::span(&src, 1), c.values.rows());
    if (*c.error == '\0') {
      EXPECT_TRUE(packed) << packed.error().to_string();
    } else {
      EXPECT_EQ(error_of(packed), c.error);
    }
  }

  // What went in is what was given.
  const RowType rt = row_type({{"a", "i64", true}, {"r", "f64range"}});
  Values a = Values().f(3.0).null().u(9);
  Values r{.pair = true};
  // The six values make the rows (0.5, 2), (-1, NaN) and (4, 4.5). Integers and floats are mixed
  // within a pair, and both end up as doubles.
  r.f(0.5).i(2).f(-1).f(nan).i(4).f(4.5);
  const ColumnSource cols[] = {a.source(0), r.source(1)};
  auto packed = pack_columns(rt, cols, 3);
  ASSERT_TRUE(packed) << packed.error().to_string();
  EXPECT_EQ(value(*packed, rt, 0, 0).i[0], 3);
  EXPECT_EQ(value(*packed, rt, 1, 0).kind, K::Null);
  EXPECT_EQ(value(*packed, rt, 2, 0).i[0], 9);
  EXPECT_EQ(value(*packed, rt, 0, 1).f[1], 2.0);
  EXPECT_TRUE(std::isnan(value(*packed, rt, 1, 1).f[1]));
  EXPECT_EQ(value(*packed, rt, 2, 1).f[0], 4.0);

  // A pair holds two values or is null as a whole.
  Values half{.pair = true};
  // The rows are (1, 2) and (3, null), so the fault is in row 1. Column a is passed along because
  // each column of the table needs data; it holds three rows, of which the first two are used.
  half.f(1).f(2).f(3).null();
  const ColumnSource h = half.source(1);
  const ColumnSource both[] = {a.source(0), h};
  EXPECT_EQ(error_of(pack_columns(rt, both, 2)), "column \"r\": a null inside a pair (row 1)");
}

TEST(PackColumns, NaNIsRefusedInTheColumnsMarked) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const RowType rt = row_type({{"x", "f64"}, {"f", "f32"}, {"r", "f64range"}});
  const std::vector<double> xs = {1.0, 2.0, nan};
  const std::vector<float> fs = {0.5f, std::numeric_limits<float>::quiet_NaN(), 1.0f};
  // As pairs these are (0, 1), (2, NaN) and (4, 5), so the NaN is in row 1 although it is element
  // 3.
  const std::vector<double> rs = {0, 1, 2, nan, 4, 5};
  const ColumnSource cols[] = {plain(0, xs, SourceKind::Float),
                               plain(1, fs, SourceKind::Float),
                               {2, SourceKind::Float, 8, reinterpret_cast<const std::uint8_t*>(rs.data()), 16, 8}};
  EXPECT_TRUE(pack_columns(rt, cols, 3));  // no rule: NaN is a value
  struct Case {
    // One flag for each column of the table, in the table's order. All three columns contain a
    // NaN, so the message shows that the unmarked ones are left alone.
    std::vector<bool> marked;
    const char* error;
  } cases[] = {
      {{true, false, false}, "column \"x\": NaN in a dimension of the table, where no box can select it (row 2)"},
      {{false, true, false}, "column \"f\": NaN in a dimension of the table, where no box can select it (row 1)"},
      {{false, false, true}, "column \"r\": NaN in a dimension of the table, where no box can select it (row 1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    const PackRules rules{c.marked};
    auto packed = pack_columns(rt, cols, 3, rules);
    EXPECT_EQ(error_of(packed), c.error);
    // Rows packed before are held to the same rule.
    auto unruled = pack_columns(rt, cols, 3);
    ASSERT_TRUE(unruled);
    // These rows were packed with no rule, NaN included. Checking them afterwards must give the
    // very text that packing under the rule gives.
    auto checked = check_packed(rt, *unruled, rules);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().to_string(), c.error);
  }
  // Values of their own kinds too, and nulls are not NaN.
  const RowType nullable = row_type({{"x", "f64", true}});
  // Row 1 is null and row 2 is NaN. Three rows are refused at row 2, while the first two pass both
  // the packing and the later check, so a null in a marked column is no fault.
  Values v = Values().f(1).null().f(nan);
  const ColumnSource src = v.source();
  EXPECT_EQ(error_of(pack_columns(nullable, std::span(&src, 1), 3, PackRules{{true}})),
            "column \"x\": NaN in a dimension of the table, where no box can select it (row 2)");
  auto two = pack_columns(nullable, std::span(&src, 1), 2, PackRules{{true}});
  ASSERT_TRUE(two) << two.error().to_string();
  EXPECT_TRUE(check_packed(nullable, *two, PackRules{{true}}));
}

TEST(PackColumns, EveryColumnOnceAndNullsOnlyWhereAllowed) {
  const RowType rt = row_type({{"a", "i32"}, {"b", "i32", true}});
  const std::vector<std::int32_t> v = {1, 2};
  const std::uint8_t valid[] = {1, 0};
  const ColumnSource a = plain(0, v, SourceKind::Int), b = plain(1, v, SourceKind::Int);
  // A copy of a that differs in its validity bytes alone. Row 1 is marked as null there, and
  // column a takes no nulls.
  ColumnSource a_null = a;
  a_null.valid = valid;
  const ColumnSource stray{5, SourceKind::Int, 4, a.data, 4};
  // Each list has one fault. The one with the stray source and the one with a repeated also hold a
  // and b, so that a missing column cannot be what is reported.
  const std::vector<ColumnSource> missing = {a}, twice = {a, b, a}, null_in_a = {a_null, b}, unknown = {a, b, stray};
  EXPECT_EQ(error_of(pack_columns(rt, missing, 2)), "column \"b\": no data given for it");
  EXPECT_EQ(error_of(pack_columns(rt, twice, 2)), "column \"a\": given twice");
  EXPECT_EQ(error_of(pack_columns(rt, null_in_a, 2)), "column \"a\": a null in a column that takes no nulls (row 1)");
  EXPECT_EQ(error_of(pack_columns(rt, unknown, 2)), "the table has no column 5");
}

// Records of three fields: f64, i64, f64 (24 bytes); the table takes the
// i64 as an i16 (converted value by value) and the floats as they are.
struct Records {
  static constexpr std::size_t kSize = 24;
  std::vector<std::uint8_t> bytes;
  // Record r holds r, r % 1000 and -r. The remainder keeps the middle field within the i16 it is
  // converted to, so untouched records pack without a refusal.
  explicit Records(std::size_t rows) : bytes(rows * kSize) {
    for (std::size_t r = 0; r < rows; ++r)
      set(r, static_cast<double>(r), static_cast<std::int64_t>(r % 1000), -static_cast<double>(r));
  }
  // Overwrites all three fields of a record, so a caller that wants one bad value must supply the
  // other two as well.
  void set(std::size_t r, double x, std::int64_t n, double y) {
    std::memcpy(&bytes[r * kSize], &x, 8);
    std::memcpy(&bytes[r * kSize + 8], &n, 8);
    std::memcpy(&bytes[r * kSize + 16], &y, 8);
  }
  std::vector<ColumnSource> sources() const {
    return {{0, SourceKind::Float, 8, bytes.data(), kSize},
            {1, SourceKind::Int, 8, bytes.data() + 8, kSize},
            {2, SourceKind::Float, 8, bytes.data() + 16, kSize}};
  }
};

// Packings large enough to be shared out over threads in pieces refuse what
// a packing column by column, each from its first row, meets first: the
// lowest column at fault, at its first bad row, wherever the pieces lie.
TEST(PackColumns, InPiecesTheRefusalIsTheFirstByColumnThenRow) {
  const RowType rt = row_type({{"x", "f64"}, {"n", "i16"}, {"y", "f64"}});  // 18 bytes, rows of 20
  constexpr std::size_t rows = 600'000;                                     // 12 MB of rows: many pieces
  // Stops the test if the rows become too small to be worth splitting: 600,000 rows of 20 bytes
  // are 12,000,000 bytes, against 8,388,608 here.
  ASSERT_GT(rows * rt.row_size(), std::size_t{8} << 20);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Marks x and y, the two columns copied as they are. n cannot hold a NaN and fails by range
  // instead.
  const PackRules dims{{true, false, true}};
  struct Bad {
    std::size_t row;
    int field;  // 0 x NaN, 1 n out of range, 2 y NaN
  };
  // The faults are listed with the later row or column first, so the order they are given in
  // cannot explain the result. Column decides before row: x at row 599999 is reported ahead of n
  // at row 10. Within one column the lower row wins, as with n at rows 20 and 400000.
  struct Case {
    const char* name;
    std::vector<Bad> bad;
    const char* error;  // empty: packed
  } cases[] = {
      {"none", {}, ""},
      {"a converted column before a late copied one",
       {{590'000, 2}, {550'000, 1}},
       "column \"n\": 40000 cannot be held by a i16 column unchanged (row 550000)"},
      {"a copied column before an early converted one",
       {{10, 1}, {599'999, 0}},
       "column \"x\": NaN in a dimension of the table, where no box can select it (row 599999)"},
      {"one column, the earlier of two pieces",
       {{400'000, 1}, {20, 1}},
       "column \"n\": 40000 cannot be held by a i16 column unchanged (row 20)"},
      {"NaN at both ends",
       {{599'998, 2}, {5, 2}},
       "column \"y\": NaN in a dimension of the table, where no box can select it (row 5)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Records recs(rows);
    for (const Bad& b : c.bad) {
      const double r = static_cast<double>(b.row);
      // The value 40000 is past the i16 limit of 32767. A record changed here gets 0 in n unless n
      // is the fault; the values are compared only in the case that has no bad records.
      recs.set(b.row, b.field == 0 ? nan : r, b.field == 1 ? 40000 : 0, b.field == 2 ? nan : -r);
    }
    const auto cols = recs.sources();
    auto packed = pack_columns(rt, cols, rows, dims);
    if (*c.error != '\0') {
      EXPECT_EQ(error_of(packed), c.error);
      continue;
    }
    ASSERT_TRUE(packed) << packed.error().to_string();
    for (std::size_t r : {std::size_t{0}, std::size_t{1}, rows / 2, rows - 1}) {
      EXPECT_EQ(value(*packed, rt, r, 0).f[0], static_cast<double>(r));
      EXPECT_EQ(value(*packed, rt, r, 1).i[0], static_cast<std::int64_t>(r % 1000));
      EXPECT_EQ(value(*packed, rt, r, 2).f[0], -static_cast<double>(r));
      EXPECT_EQ((*packed)[r * rt.row_size() + 18], 0);  // padding
      EXPECT_EQ((*packed)[r * rt.row_size() + 19], 0);
    }
    // Into a buffer given zeroed, rows numbered after others', the same.
    ByteBuf out(rows * rt.row_size(), 0);
    // pack_columns_into writes into memory of the caller's, which must be of the full size and
    // already zero. The comparison covers padding as well as values.
    ASSERT_TRUE(pack_columns_into(rt, cols, rows, out, 0, dims));
    EXPECT_EQ(out, *packed);
  }
  // Rows packed before are held to the rule in pieces as well: the lowest
  // column first, whichever piece holds it.
  Records recs(rows);
  // y is NaN in row 7 and x in row 599997. x is the lower column, so its far later row is the one
  // to be reported.
  recs.set(7, 7.0, 7, nan);
  recs.set(rows - 3, nan, 1, 0.0);
  const auto cols = recs.sources();
  auto unruled = pack_columns(rt, cols, rows);
  ASSERT_TRUE(unruled);
  auto checked = check_packed(rt, *unruled, dims);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().to_string(),
            "column \"x\": NaN in a dimension of the table, where no box can select it (row 599997)");
  EXPECT_TRUE(check_packed(rt, *unruled, PackRules{{false, false, false}}));
}

// Values of the column's own kind and width go in as the bytes they are: a
// float's NaN keeps its bits (a signalling one is not made quiet on the way
// through a double), and padding and null flags are zero whatever the
// memory held before.
TEST(PackColumns, ValuesOfTheColumnsOwnKindGoInAsTheirBytes) {
  const RowType rt = row_type({{"f", "f32"}, {"d", "f64"}, {"u", "u16"}, {"n", "i32", true}});
  constexpr std::uint32_t signalling = 0x7fa00001;  // a NaN with a payload, quiet bit clear
  constexpr std::uint64_t payload = 0xfff0000000000123;
  constexpr std::size_t rows = 4000;
  // The floats are kept as integers holding their bits, so that the test itself never passes the
  // signalling NaN through floating-point code that might change it.
  std::vector<std::uint32_t> f(rows, signalling);
  std::vector<std::uint64_t> d(rows, payload);
  std::vector<std::uint16_t> u(rows, 0xbeef);
  std::vector<std::int64_t> n(rows, -5);  // converted: i64 into i32
  const ColumnSource cols[] = {
      {0, SourceKind::Float, 4, reinterpret_cast<const std::uint8_t*>(f.data()), 4},
      {1, SourceKind::Float, 8, reinterpret_cast<const std::uint8_t*>(d.data()), 8},
      plain(2, u, SourceKind::Uint),
      plain(3, n, SourceKind::Int),
  };
  // The same columns with n taken from 4-byte integers, which match the table's i32. No column
  // needs converting then, whereas the first list has an i64 that does. The bytes of f serve as
  // those integers, as n is not looked at afterwards.
  const ColumnSource copied_only[] = {
      cols[0], cols[1], cols[2], {3, SourceKind::Int, 4, reinterpret_cast<const std::uint8_t*>(f.data()), 4}};
  for (const auto& sources : {std::span<const ColumnSource>(cols), std::span<const ColumnSource>(copied_only)}) {
    for (int round = 0; round < 3; ++round) {
      {
        // Memory the allocator may hand out again, dirty.
        ByteBuf dirty(rows * rt.row_size());
        // The block ends before packing starts, so this memory, full of 0xff, is free for the
        // allocator to hand out again. Stale bytes would then show in the padding. Three rounds
        // give more chances of that.
        std::memset(dirty.data(), 0xff, dirty.size());
      }
      auto packed = pack_columns(rt, sources, rows);
      ASSERT_TRUE(packed) << packed.error().to_string();
      for (std::size_t r = 0; r < rows; r += 997) {
        const std::uint8_t* row = packed->data() + r * rt.row_size();
        // The offsets 0, 4 and 12 follow from the widths of f32 and f64. The comparison is made on
        // integers because a NaN never equals itself as a float.
        EXPECT_EQ(load_le<std::uint32_t>(row), signalling);
        EXPECT_EQ(load_le<std::uint64_t>(row + 4), payload);
        EXPECT_EQ(load_le<std::uint16_t>(row + 12), 0xbeef);
        // The bytes from unaligned_size up to row_size are padding, which belongs to no column.
        for (std::size_t b = rt.unaligned_size(); b < rt.row_size(); ++b) EXPECT_EQ(row[b], 0) << "byte " << b;
      }
    }
  }
}

// A large packing goes into the buffer an insert gave back when it is about
// the size needed, and comes out as from fresh memory: whatever the buffer
// held is gone from the padding and the null flags, whether every column is
// copied as its bytes or some are converted value by value.
TEST(PackColumns, ABufferGivenBackIsPackedIntoAsNew) {
  const RowType rt = row_type({{"x", "f64"}, {"n", "i16", true}, {"b", "u8"}});  // 11 bytes and a null byte
  constexpr std::size_t rows = 700'000;
  const std::size_t bytes = rows * rt.row_size();
  // Just enough: 700,000 rows of 12 bytes are 8,400,000 bytes against 8,388,608. Fewer than
  // 699,051 rows would fail here.
  ASSERT_GT(bytes, std::size_t{8} << 20);
  std::vector<double> x(rows);
  std::vector<std::int16_t> n(rows);
  std::vector<std::int64_t> wide(rows);
  std::vector<std::uint8_t> b(rows), valid(rows, 1);
  for (std::size_t r = 0; r < rows; ++r) {
    x[r] = static_cast<double>(r);
    n[r] = static_cast<std::int16_t>(r % 30000);
    // The same numbers as n in 64 bits, so this source must be converted while n itself can be
    // copied.
    wide[r] = n[r];
    b[r] = static_cast<std::uint8_t>(r);
  }
  // Rows 3, 1003, 2003 and so on are null, which puts null flags throughout the buffer.
  for (std::size_t r = 3; r < rows; r += 1000) valid[r] = 0;
  ColumnSource with_nulls = plain(1, wide, SourceKind::Int);
  with_nulls.valid = valid.data();
  const std::vector<ColumnSource> copied{plain(0, x, SourceKind::Float), plain(1, n, SourceKind::Int),
                                         plain(2, b, SourceKind::Uint)};
  const std::vector<ColumnSource> converted{copied[0], with_nulls, copied[2]};
  auto dirty = [](std::size_t size) {
    ByteBuf buf(size);
    std::memset(buf.data(), 0xa5, buf.size());
    return buf;
  };
  // A buffer is taken when it holds at least the bytes needed and is not more than about twice
  // that size. One byte too few rules it out, and so does one row more than double, while one and
  // a half times is accepted.
  struct Case {
    const char* name;
    const std::vector<ColumnSource>& sources;
    std::size_t given;  // the size of the buffer given back
    bool taken;
  } cases[] = {
      {"columns copied as their bytes", copied, bytes, true},
      {"columns converted, nulls among them", converted, bytes, true},
      {"a buffer somewhat larger", copied, bytes + bytes / 2, true},
      {"a buffer too small", copied, bytes - 1, false},
      {"a buffer more than twice as large", copied, 2 * bytes + rt.row_size(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ByteBuf want(bytes, 0);
    // The expected rows are made in a zeroed buffer of the test's own, so they cannot depend on
    // what was given back.
    ASSERT_TRUE(pack_columns_into(rt, c.sources, rows, want));
    ByteBuf given = dirty(c.given);
    // The address is noted before the buffer is moved away, and is later used for comparison
    // alone. Equal addresses show that the packing took this very memory.
    const std::uint8_t* at = given.data();
    give_back_rows(std::move(given));
    auto packed = pack_columns(rt, c.sources, rows);
    ASSERT_TRUE(packed) << packed.error().to_string();
    EXPECT_EQ(packed->data() == at, c.taken);
    ASSERT_EQ(packed->size(), bytes);
    EXPECT_TRUE(*packed == want);
    // Given back in turn, it is the one the next packing takes.
    const std::uint8_t* again = packed->data();
    // This buffer came from pack_columns itself. It must be the one taken next, also in the cases
    // where the first buffer offered was passed over.
    give_back_rows(std::move(*packed));
    auto next = pack_columns(rt, c.sources, rows);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->data(), again);
    EXPECT_TRUE(*next == want);
  }
}

// Sources that already hold the rows as the table lays them out are sent
// from where they lie; any byte that packing would change or add rules
// that out.
TEST(PackedInPlace, OnlyWhereEveryByteIsTheRowsAlready) {
  // i64, f64, i32, u32: 24 bytes, no padding.
  const RowType flat = row_type({{"a", "i64"}, {"b", "f64"}, {"c", "i32"}, {"d", "u32"}});
  // Room for ten records at the widest stride used, 32 bytes. The contents stay zero, as the
  // record cases differ in how the bytes are described and not in what they hold.
  std::vector<std::uint8_t> recs(10 * 32);
  const std::uint8_t* p = recs.data();
  // Describes four fields over the same bytes. `at` gives the byte offset of each table column's
  // field within a record, so {8, 0, 16, 20} swaps a and b. The kind and width of a can be changed
  // to make that one column differ from the table.
  auto fields = [&](std::ptrdiff_t stride, std::array<std::ptrdiff_t, 4> at, SourceKind a_kind = SourceKind::Int,
                    std::uint8_t a_bytes = 8) {
    return std::vector<ColumnSource>{{0, a_kind, a_bytes, p + at[0], stride},
                                     {1, SourceKind::Float, 8, p + at[1], stride},
                                     {2, SourceKind::Int, 4, p + at[2], stride},
                                     {3, SourceKind::Uint, 4, p + at[3], stride}};
  };
  const std::vector<double> column(10, 1.0);
  const std::vector<std::int32_t> pairs(20, 3);
  struct Case {
    const char* name;
    RowType rt;
    std::vector<ColumnSource> sources;
    std::size_t rows;
    const std::uint8_t* at;  // nullptr: packed instead
  };
  // The fifth source repeats the first exactly, so each one still points at the right place. The
  // repetition alone has to rule it out.
  auto given_twice = fields(24, {0, 8, 16, 20});
  given_twice.push_back(given_twice[0]);
  // A match needs the table's order, kinds, widths and row size, and no padding or null flags in
  // the table's rows. An f64 column qualifies on its own, as do pairs whose second element
  // directly follows the first; with a distance of -4 the elements are swapped. No rows gives no
  // result even when the layout fits.
  const Case cases[] = {
      {"records that are the rows", flat, fields(24, {0, 8, 16, 20}), 10, p},
      {"no rows", flat, fields(24, {0, 8, 16, 20}), 0, nullptr},
      {"fields in another order", flat, fields(24, {8, 0, 16, 20}), 10, nullptr},
      {"records with room between them", flat, fields(32, {0, 8, 16, 20}), 10, nullptr},
      {"a narrower integer", flat, fields(24, {0, 8, 16, 20}, SourceKind::Int, 4), 10, nullptr},
      {"unsigned into signed", flat, fields(24, {0, 8, 16, 20}, SourceKind::Uint), 10, nullptr},
      {"a column given twice", flat, given_twice, 10, nullptr},
      {"rows with padding", row_type({{"a", "i64"}, {"b", "f64"}, {"c", "i32"}, {"d", "u16"}}),
       fields(24, {0, 8, 16, 20}), 10, nullptr},
      {"rows with null flags", row_type({{"a", "i64", true}, {"b", "f64"}, {"c", "i32"}, {"d", "u32"}}),
       fields(24, {0, 8, 16, 20}), 10, nullptr},
      {"one plain column",
       row_type({{"x", "f64"}}),
       {plain(0, column, SourceKind::Float)},
       10,
       reinterpret_cast<const std::uint8_t*>(column.data())},
      {"pairs side by side",
       row_type({{"r", "i32range"}}),
       {{0, SourceKind::Int, 4, reinterpret_cast<const std::uint8_t*>(pairs.data()), 8, 4}},
       10,
       reinterpret_cast<const std::uint8_t*>(pairs.data())},
      {"pairs the other way round",
       row_type({{"r", "i32range"}}),
       {{0, SourceKind::Int, 4, reinterpret_cast<const std::uint8_t*>(pairs.data()) + 4, 8, -4}},
       10,
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = packed_in_place(c.rt, c.sources, c.rows);
    if (c.at == nullptr) {
      EXPECT_FALSE(got);
      continue;
    }
    ASSERT_TRUE(got);
    // The result points at the source's own memory, so it is good only as long as that memory is.
    // Its size is whole rows, 10 * 24 = 240 bytes for the records.
    EXPECT_EQ(got->data(), c.at);
    EXPECT_EQ(got->size(), c.rows * c.rt.row_size());
  }
}

// Columns given for an insert are matched to the table's by name, in any
// order; what cannot be matched is named, in the order the names came.
TEST(MatchColumns, ByNameEachOnce) {
  const RowType rt = row_type({{"x", "f64"}, {"y", "u8"}, {"z", "i32"}});
  // want[i] is the place among the given names of the table's column i. For z, x, y that is {1, 2,
  // 0}: x was given second, y third and z first.
  struct Case {
    const char* name;
    std::vector<std::string_view> given;
    std::vector<std::size_t> want;  // empty: refused with `error`
    std::string error;
  };
  const std::string long_name(300, 'w');
  // The refusals have an order. A name given twice is reported first, even one the table does not
  // know, then a missing column, then an extra one, of which the first given is named. The long
  // name is cut to 200 of its 300 bytes, and the newline comes out as two backslashes and an n.
  const Case cases[] = {
      {"in order", {"x", "y", "z"}, {0, 1, 2}, ""},
      {"reordered", {"z", "x", "y"}, {1, 2, 0}, ""},
      {"missing", {"x", "z"}, {}, "column \"y\" of the table is missing from the data"},
      {"missing and extra", {"x", "q", "z"}, {}, "column \"y\" of the table is missing from the data"},
      {"extra", {"x", "y", "z", "q", "r"}, {}, "the data has a column \"q\" that the table does not have"},
      {"twice", {"x", "y", "x", "z"}, {}, "the data has a column \"x\" more than once"},
      {"twice, an unknown one", {"q", "x", "y", "z", "q"}, {}, "the data has a column \"q\" more than once"},
      {"none", {}, {}, "column \"x\" of the table is missing from the data"},
      {"case matters", {"X", "y", "z"}, {}, "column \"x\" of the table is missing from the data"},
      {"control characters",
       {"x", "y", "z", "a\nb"},
       {},
       "the data has a column \"a\\\\nb\" that the table does not have"},
      {"a long name is cut",
       {"x", "y", "z", long_name},
       {},
       "the data has a column \"" + std::string(200, 'w') + "... (300 bytes)\" that the table does not have"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = match_columns(rt, c.given);
    // An empty want stands for a refusal, so a table without columns, whose correct answer is
    // empty too, cannot be one of the cases and is checked separately below.
    if (c.want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().to_string(), c.error);
    } else {
      ASSERT_TRUE(got) << got.error().to_string();
      EXPECT_EQ(*got, c.want);
    }
  }
  // A table of no columns takes no columns.
  const RowType none = row_type({});
  auto empty = match_columns(none, {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace kvex
