/*
 * Checks how logical types are laid out as bytes in a row. Each type maps to a physical kind with
 * a fixed size, and columns are packed in order by those sizes. A null bitmap is added when a
 * column is nullable, and the total is rounded up to four bytes. Variable-length columns keep only
 * a slot in the fixed part, which points at data stored after it. The later tests read null bits
 * and values back from hand-written rows built on that layout.
 */
#include "kvex/types/row_type.hpp"

#include <gtest/gtest.h>

#include "support/row_types.hpp"

namespace kvex {
namespace {

using testing::row_type;

// Width is the bits of one element and size the bytes the column takes in the row. A pair holds
// two elements, so i32range has width 32 but size 8. Bool and the variable-length kinds report
// width 0, so size cannot be computed from width alone; for the latter it is the 8-byte slot.
TEST(PhysicalType, SizesOfTheWritableTypes) {
  struct Case {
    const char* type;
    PhysKind kind;
    unsigned width;
    unsigned size;
  };
  const Case cases[] = {
      {"bool", PhysKind::Bool, 0, 1},        {"i8", PhysKind::Int, 8, 1},
      {"u8", PhysKind::Uint, 8, 1},          {"i16", PhysKind::Int, 16, 2},
      {"u16", PhysKind::Uint, 16, 2},        {"i32", PhysKind::Int, 32, 4},
      {"u32", PhysKind::Uint, 32, 4},        {"f32", PhysKind::Float, 32, 4},
      {"epoch", PhysKind::Uint, 32, 4},      {"i64", PhysKind::Int, 64, 8},
      {"u64", PhysKind::Uint, 64, 8},        {"f64", PhysKind::Float, 64, 8},
      {"ts", PhysKind::Float, 64, 8},        {"tp", PhysKind::Float, 64, 8},
      {"i32range", PhysKind::IPair, 32, 8},  {"u32change", PhysKind::UPair, 32, 8},
      {"f32range", PhysKind::FPair, 32, 8},  {"epochrange", PhysKind::UPair, 32, 8},
      {"i64range", PhysKind::IPair, 64, 16}, {"f64change", PhysKind::FPair, 64, 16},
      {"tsrange", PhysKind::FPair, 64, 16},  {"point", PhysKind::FPair, 64, 16},
      {"gpoint", PhysKind::FPair, 64, 16},   {"text", PhysKind::Varlen, 0, 8},
      {"blob", PhysKind::Varlen, 0, 8},      {"i32multirange", PhysKind::Varlen, 0, 8},
      {"i32[]", PhysKind::Varlen, 0, 8},     {"geometry", PhysKind::Varlen, 0, 8},
      {"geography", PhysKind::Varlen, 0, 8}, {"line", PhysKind::Varlen, 0, 8},
      {"gmpolygon", PhysKind::Varlen, 0, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    const auto p = physical_type(*parse_type(c.type));
    EXPECT_EQ(p.kind, c.kind);
    EXPECT_EQ(p.width, c.width);
    EXPECT_EQ(p.size(), c.size);
  }
  // Time types of other widths, which no string produces, still map by their flag.
  EXPECT_EQ(physical_type(LogicalType::scalar(*ScalarType::time_period(32, false))), (PhysicalType{PhysKind::Int, 32}));
  // With the flag false, a time period maps to a signed integer but a timestamp to an unsigned
  // one, which the range then doubles into a pair.
  EXPECT_EQ(physical_type(*LogicalType::range(*ScalarType::timestamp(64, false))), (PhysicalType{PhysKind::UPair, 64}));
  EXPECT_FALSE(ScalarType::timestamp(16, true).has_value());
  EXPECT_FALSE(ScalarType::int_(128).has_value());
}

// Columns follow each other without padding: bool, i64 and u16 start at 0, 1 and 9 and end at 11.
// The unaligned size stops there, before bitmap and rounding. For bool, i64? and text it is 17;
// one bitmap byte makes 18, which rounds up to 20.
TEST(RowType, LayoutCases) {
  struct Case {
    const char* what;
    RowType rt;
    std::vector<unsigned> offsets;
    unsigned unaligned;
    unsigned row_size;
  };
  const Case cases[] = {
      {"packed, no bitmap", row_type({{"a", "bool"}, {"b", "i64"}, {"c", "u16"}}), {0, 1, 9}, 11, 12},
      {"one nullable: bitmap fits the padding",
       row_type({{"a", "bool"}, {"b", "i64", true}, {"c", "u16"}}),
       {0, 1, 9},
       11,
       12},
      {"text then i32", row_type({{"s", "text"}, {"n", "i32"}}), {0, 8}, 12, 12},
      {"bool, i64?, text", row_type({{"a", "bool"}, {"b", "i64", true}, {"c", "text"}}), {0, 1, 9}, 17, 20},
      {"point alone", row_type({{"p", "point"}}), {0}, 16, 16},
      {"no columns", row_type({}), {}, 0, 0},
      {"rounding up", row_type({{"a", "u8"}}), {0}, 1, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Stops before the loop could ask for a column the row type does not have.
    ASSERT_EQ(c.rt.num_columns(), c.offsets.size());
    for (std::size_t i = 0; i < c.offsets.size(); ++i) EXPECT_EQ(c.rt.column(i).offset, c.offsets[i]);
    EXPECT_EQ(c.rt.unaligned_size(), c.unaligned);
    EXPECT_EQ(c.rt.row_size(), c.row_size);
    // Alignment stays 4 even with 8-byte columns, and an i64 may start at offset 1, so readers
    // cannot rely on natural alignment.
    EXPECT_EQ(c.rt.alignment(), 4);
  }
}

TEST(RowType, Flags) {
  EXPECT_FALSE(row_type({{"a", "i32"}}).any_nullable());
  EXPECT_TRUE(row_type({{"a", "i32", true}}).any_nullable());
  EXPECT_FALSE(row_type({{"a", "i32range"}, {"b", "u8change"}}).any_varlen());
  // A point has a fixed size but is geometry all the same.
  EXPECT_TRUE(row_type({{"p", "point"}}).any_varlen());
  // Points map to the same pair kind as fixed-size ranges, so this flag cannot be derived from the
  // physical kind.
  EXPECT_TRUE(row_type({{"p", "gpoint"}}).any_varlen());
  EXPECT_TRUE(row_type({{"s", "text"}}).any_varlen());
  EXPECT_TRUE(row_type({{"m", "f32multirange"}}).any_varlen());
  EXPECT_FALSE(row_type({}).any_varlen());
}

TEST(RowType, NullBitmapFillsTheLastBytesBackwards) {
  // Nine u8 columns, one nullable: 9 + 2 = 11 bytes, rounded to 12.
  const auto rt = row_type({{"c0", "u8"},
                            {"c1", "u8"},
                            {"c2", "u8"},
                            {"c3", "u8"},
                            {"c4", "u8"},
                            {"c5", "u8"},
                            {"c6", "u8"},
                            {"c7", "u8"},
                            {"c8", "u8", true}});
  // The bitmap has a bit for every column, nullable or not. Column i sits in byte row_size - 1 - i
  // / 8 under mask 1 << (i % 8), so column 8 lands in byte 12 - 1 - 1 = 10 with mask 0x01.
  EXPECT_EQ(rt.row_size(), 12);
  EXPECT_EQ(rt.null_bit(0).byte, 11u);
  EXPECT_EQ(rt.null_bit(7).byte, 11u);
  EXPECT_EQ(rt.null_bit(7).mask, 0x80);
  EXPECT_EQ(rt.null_bit(8).byte, 10u);
  EXPECT_EQ(rt.null_bit(8).mask, 0x01);

  const auto rt2 = row_type({{"a", "bool"}, {"b", "i64", true}, {"c", "u16"}});
  std::vector<std::uint8_t> row(12, 0xAB);
  row[11] = 0x02;  // bit 1 of byte 11: column b is null
  EXPECT_TRUE(rt2.is_null(row, 1));
  row[11] = 0xFD;  // every other bit set, but only nullable columns can be null
  EXPECT_FALSE(rt2.is_null(row, 1));
  // Bit 0 is set here, yet column a is not nullable, so the bit is ignored. Without a nullable
  // column there is no bitmap, and the last byte may be column data, as with a lone point.
  EXPECT_FALSE(rt2.is_null(row, 0));
}

TEST(RowType, ColumnAndSizeLimits) {
  // Returns the result of make unopened, so that callers can check refusals as well as layouts.
  auto many = [](std::size_t n, const char* type, bool nullable) {
    std::vector<ColumnSpec> specs;
    for (std::size_t i = 0; i < n; ++i) specs.push_back({"c" + std::to_string(i), *parse_type(type), nullable});
    return RowType::make("wide", std::move(specs));
  };
  EXPECT_TRUE(many(1024, "u8", false).has_value());
  auto too_many = many(1025, "u8", false);
  ASSERT_FALSE(too_many.has_value());
  EXPECT_EQ(too_many.error().to_string(), "too many columns: 1025 (at most 1024)");
  // The largest row these limits allow with 16-byte columns: 1024 * 16 = 16384 bytes plus 1024 / 8
  // = 128 for the bitmap, already a multiple of four.
  const auto widest = many(1024, "tsrange", true);
  ASSERT_TRUE(widest.has_value());
  EXPECT_EQ(widest->row_size(), 16384 + 128);
  EXPECT_EQ(widest->column(1023).offset, 1023 * 16);
}

// The text is name@alignment(columns), with types in canonical spelling. The question mark comes
// from the column's nullable flag and is not part of the type string.
TEST(RowType, CanonicalText) {
  EXPECT_EQ(row_type({{"a", "int32", true}, {"b", "varchar"}}, "record").to_string(), "record@4(a i32?, b text)");
  EXPECT_EQ(row_type({}, "empty").to_string(), "empty@4()");
  const auto rt = row_type({{"x", "f64"}});
  EXPECT_EQ(rt.renamed("other").to_string(), "other@4(x f64)");
  EXPECT_EQ(rt.renamed("other").row_size(), rt.row_size());
  // The name takes part in equality, so two row types with identical layout still differ after a
  // rename.
  EXPECT_FALSE(rt.renamed("other") == rt);
}

// A slot holds two little-endian 32-bit numbers: the offset from the start of the row, then the
// length. Here 12 and 3 select bytes 12 to 14, right after the fixed part.
TEST(RowType, ValueBytesNeverReadPastTheRow) {
  const auto rt = row_type({{"s", "text"}, {"n", "i32"}});
  // "abc": slot (12, 3).
  std::vector<std::uint8_t> row = {12, 0, 0, 0, 3, 0, 0, 0, 7, 0, 0, 0, 'a', 'b', 'c'};
  auto v = rt.value_bytes(row, 0);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(std::string(v->begin(), v->end()), "abc");
  EXPECT_EQ(rt.value_bytes(row, 1)->size(), 4u);

  struct Case {
    const char* what;
    std::vector<std::uint8_t> row;
  };
  // In the first row 13 + 3 = 16 exceeds the 15 bytes present. In the second, 12 + 0xFFFFFFFF
  // wraps to 11 in 32 bits and would pass a naive end check, so the sum must not be taken in that
  // width.
  const Case bad[] = {
      {"slot past the end", {13, 0, 0, 0, 3, 0, 0, 0, 7, 0, 0, 0, 'a', 'b', 'c'}},
      {"offset+length overflows 32 bits", {12, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 7, 0, 0, 0, 'a', 'b', 'c'}},
      {"shorter than the slot", {12, 0, 0}},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(rt.value_bytes(c.row, 0).has_value());
  }
  // Fixed-size columns are bounds-checked too: n needs bytes 8 to 11, but the row has only 10.
  EXPECT_FALSE(rt.value_bytes(std::vector<std::uint8_t>(10, 0), 1).has_value());
}

}  // namespace
}  // namespace kvex
