/*
 * Writes rows from tagged C values with write_row and reads single columns back with read_column,
 * checking values, exact bytes and refusals. The small builders make one tagged value each;
 * write_row takes one per column in column order and appends a row to a Rows, and read_column
 * decodes a column into a kind and a value. Reading reports trouble through the kind (Null,
 * Malformed, BadIndex), while writing returns a status, 0 for success, and logs a record when it
 * refuses. Texts are borrowed in both directions, so their storage has to outlive the use.
 */
#include "kvex/rows/column_value.hpp"

#include <bit>
#include <cstring>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/row_types.hpp"

namespace kvex {
namespace {

using K = ColumnValue::Kind;
using testing::row_type;

// The first member is the tag that says how the other two are read. A signed number travels as its
// 64-bit pattern, so -1 is all ones and tag 1 is what makes it -1 again.
CValue cint(std::int64_t v) { return {1, static_cast<std::uint64_t>(v), 0}; }
CValue cuint(std::uint64_t v) { return {2, v, 0}; }
// The bits of the double are carried over, not its value: a plain conversion would turn 1.5 into
// 1.
CValue cfloat(double v) { return {3, std::bit_cast<std::uint64_t>(v), 0}; }
CValue cipair(std::int64_t a, std::int64_t b) {
  return {4, static_cast<std::uint64_t>(a), static_cast<std::uint64_t>(b)};
}
CValue cupair(std::uint64_t a, std::uint64_t b) { return {5, a, b}; }
CValue cfpair(double a, double b) { return {6, std::bit_cast<std::uint64_t>(a), std::bit_cast<std::uint64_t>(b)}; }
CValue cbool(bool b) { return {7, b ? 0x100u | 1u : 0x100u, 0}; }  // only the low byte counts
// Carries the address and the length, not the characters, so the string must still exist when the
// row is written.
CValue cbytes(std::string_view s) { return {8, reinterpret_cast<std::uintptr_t>(s.data()), s.size()}; }
CValue cnull() { return {9, 0, 0}; }

// The row written last. There must be at least one, since num_rows() - 1 would wrap at zero, and
// the span points into the part, so it is to be used before more rows are added.
std::span<const std::uint8_t> only_row(const Rows& r) {
  return r.buffers().back().row(r.buffers().back().num_rows() - 1);
}

TEST(ColumnValue, ReadsEveryPhysicalKind) {
  const RowType rt = row_type({{"i8", "i8"},
                               {"u8", "u8"},
                               {"i16", "i16"},
                               {"u32", "u32"},
                               {"i64", "i64"},
                               {"f32", "f32"},
                               {"f64", "f64"},
                               {"b", "bool"},
                               {"f32r", "f32range"},
                               {"i32c", "i32change"},
                               {"epr", "epochrange"},
                               {"pt", "point"},
                               {"s", "text"},
                               {"ep", "epoch"}});
  Rows rows = Rows::empty(rt);
  const std::string text = "hello";
  const CValue vals[] = {cint(-1),
                         cuint(255),
                         cint(-300),
                         cuint(4000000000u),
                         cint(-5),
                         cfloat(1.5),
                         cfloat(-2.25),
                         cbool(true),
                         cfpair(0.5, 1.5),
                         cipair(-7, 7),
                         cupair(1, 4294967295u),
                         cfpair(3.0, 4.0),
                         cbytes(text),
                         cuint(1700000000)};
  // Fourteen values for fourteen columns, in the same order. The indexes below are positions in
  // that list.
  ASSERT_EQ(write_row(rows, vals), 0u);
  const auto row = only_row(rows);
  auto at = [&](std::size_t i) { return read_column(row, rt, i); };

  EXPECT_EQ(at(0).kind, K::Int);
  EXPECT_EQ(at(0).i[0], -1);
  EXPECT_EQ(at(1).kind, K::Uint);
  EXPECT_EQ(at(1).u[0], 255u);
  EXPECT_EQ(at(2).i[0], -300);
  EXPECT_EQ(at(3).u[0], 4000000000u);
  EXPECT_EQ(at(4).i[0], -5);
  EXPECT_EQ(at(5).kind, K::Float);
  EXPECT_EQ(at(5).f[0], 1.5);
  EXPECT_EQ(at(6).f[0], -2.25);
  EXPECT_EQ(at(7).kind, K::Bool);
  EXPECT_TRUE(at(7).b);
  EXPECT_EQ(at(8).kind, K::FPair);
  EXPECT_EQ(at(8).f[0], 0.5);
  EXPECT_EQ(at(8).f[1], 1.5);
  EXPECT_EQ(at(9).kind, K::IPair);
  EXPECT_EQ(at(9).i[0], -7);
  EXPECT_EQ(at(9).i[1], 7);
  EXPECT_EQ(at(10).kind, K::UPair);
  // The largest u32 comes back as 4294967295, so the 32-bit halves of this range are widened
  // without a sign.
  EXPECT_EQ(at(10).u[1], 4294967295u);
  EXPECT_EQ(at(11).kind, K::FPair);
  EXPECT_EQ(at(11).f[1], 4.0);
  ASSERT_EQ(at(12).kind, K::Bytes);
  EXPECT_EQ(std::string(at(12).bytes.begin(), at(12).bytes.end()), "hello");
  EXPECT_GE(at(12).bytes.data(), row.data());  // borrowed from the row
  EXPECT_EQ(at(13).kind, K::Uint);
  EXPECT_EQ(at(13).u[0], 1700000000u);
  // Index 14 is one past the last column and gives a kind of its own instead of a read outside the
  // row.
  EXPECT_EQ(at(14).kind, K::BadIndex);
}

TEST(ColumnValue, SameByteSignedAndUnsigned) {
  const RowType rt = row_type({{"a", "i8"}, {"b", "u8"}});
  // One row of four bytes: the two columns and two bytes of padding. The same 0xFF is then -1 or
  // 255 by the column's type alone.
  const auto rows = *Rows::from_bytes(rt, ByteBuf{0xFF, 0xFF, 0, 0});
  const auto row = rows.buffers()[0].row(0);
  EXPECT_EQ(read_column(row, rt, 0).i[0], -1);
  EXPECT_EQ(read_column(row, rt, 1).u[0], 255u);
}

TEST(ColumnValue, NullBitDecidesWhateverTheBytes) {
  const RowType rt = row_type({{"a", "bool"}, {"b", "i64", true}, {"c", "u16"}});
  // The columns are packed without gaps: bool at 0, i64 at 1 to 8, u16 at 9 and 10, and the null
  // flags in byte 11.
  ByteBuf data(12, 0);
  store_le<std::int64_t>(data.data() + 1, 99);
  // Bit 1 belongs to column 1. Flags are numbered by column and not by nullable column, or b would
  // have bit 0.
  data[11] = 0x02;
  auto rows = *Rows::from_bytes(rt, data);
  EXPECT_EQ(read_column(rows.buffers()[0].row(0), rt, 1).kind, K::Null);
  // With the flag cleared, the 99 that was there throughout becomes readable; the null had hidden
  // it without changing it.
  rows.mutable_buffers()[0].row_data[11] = 0;
  const auto v = read_column(rows.buffers()[0].row(0), rt, 1);
  EXPECT_EQ(v.kind, K::Int);
  EXPECT_EQ(v.i[0], 99);
}

TEST(ColumnValue, MalformedRowsAreNotRead) {
  const RowType rt = row_type({{"s", "text"}, {"n", "i32", true}});
  // Four bytes cannot hold even the 8-byte slot of s, so neither column can be read.
  const std::vector<std::uint8_t> short_row = {12, 0, 0, 0};
  EXPECT_EQ(read_column(short_row, rt, 0).kind, K::Malformed);
  EXPECT_EQ(read_column(short_row, rt, 1).kind, K::Malformed);  // its null bit lies past the end
  std::vector<std::uint8_t> bad_slot(16, 0);
  // This row has its full fixed size and the slot is what is wrong. Byte 0 starts the offset and
  // byte 4 the length, and their sum has to stay within the row.
  bad_slot[0] = 14;
  bad_slot[4] = 5;  // 14 + 5 > 16
  EXPECT_EQ(read_column(bad_slot, rt, 0).kind, K::Malformed);
}

TEST(RowWriter, LayoutOfAVariableLengthRow) {
  const RowType rt = row_type({{"s", "text"}, {"n", "i32"}});
  Rows rows = Rows::empty(rt);
  const CValue vals[] = {cbytes("ab"), cint(7)};
  ASSERT_EQ(write_row(rows, vals), 0u);
  const auto& part = rows.buffers()[0];
  // The fixed part is 8 bytes of slot and 4 of i32, so the text starts at 12 and the slot reads
  // (12, 2). With no nullable column there is no flag byte.
  const ByteBuf expect = {12, 0, 0, 0, 2, 0, 0, 0, 7, 0, 0, 0, 'a', 'b'};
  EXPECT_EQ(part.row_data, expect);
  EXPECT_EQ(*part.row_offs, std::vector<std::uint32_t>{0});
  // The next row starts right after, unpadded.
  ASSERT_EQ(write_row(rows, vals), 0u);
  EXPECT_EQ(part.row_offs->at(1), 14u);
}

TEST(RowWriter, TruncatesAndNarrows) {
  const RowType rt = row_type({{"a", "i8"}, {"b", "f32"}, {"c", "u16range"}});
  Rows rows = Rows::empty(rt);
  // write_row cuts integers to the column's width without refusing: 300 is 0x12C and leaves 0x2C,
  // and 65541 leaves 5 in 16 bits. The double 0.1 becomes the nearest float.
  const CValue vals[] = {cint(300), cfloat(0.1), cupair(65536 + 5, 7)};
  ASSERT_EQ(write_row(rows, vals), 0u);
  const auto& d = rows.buffers()[0].row_data;
  EXPECT_EQ(d[0], 0x2C);
  EXPECT_EQ(load_le<float>(d.data() + 1), 0.1f);
  EXPECT_EQ(load_le<std::uint16_t>(d.data() + 5), 5);
  EXPECT_EQ(load_le<std::uint16_t>(d.data() + 7), 7);
}

TEST(RowWriter, NullsSetTheirBitAndEmptySlots) {
  const RowType rt = row_type({{"s", "text", true}, {"n", "i32", true}, {"t", "text"}});
  Rows rows = Rows::empty(rt);
  const CValue vals[] = {cnull(), cnull(), cbytes("xyz")};
  ASSERT_EQ(write_row(rows, vals), 0u);
  const auto row = only_row(rows);
  EXPECT_EQ(read_column(row, rt, 0).kind, K::Null);
  EXPECT_EQ(read_column(row, rt, 1).kind, K::Null);
  // The flags are in the last byte of the fixed part: bit 0 for s and bit 1 for n make 3. The bit
  // of t stays clear.
  EXPECT_EQ(row[rt.row_size() - 1], 0x03);
  EXPECT_EQ(load_le<std::uint32_t>(row.data()), rt.row_size());  // null slot: (running offset, 0)
  EXPECT_EQ(load_le<std::uint32_t>(row.data() + 4), 0u);
  const auto t = read_column(row, rt, 2);
  EXPECT_EQ(std::string(t.bytes.begin(), t.bytes.end()), "xyz");
  const auto empty_text = read_column(row, rt, 0);
  EXPECT_EQ(empty_text.kind, K::Null);
}

TEST(RowWriter, RefusesBadInputWithStatusAndRecord) {
  const RowType rt = row_type({{"a", "i64"}, {"b", "text"}, {"c", "bool"}});
  testing::LogCapture cap;
  struct Case {
    const char* what;
    std::vector<CValue> values;
    std::uint32_t status;
    const char* record;
  };
  // The type must match exactly: an unsigned 1 is refused for an i64 although it would fit. Status
  // 4 stands for a wrong number of values, 5 for a wrong type and 1 for bytes that cannot be
  // stored. A null record leaves the message unchecked.
  const Case cases[] = {
      {"too few", {cint(1), cbytes("x")}, 4, "Invalid number of columns (expected 3, got 2)"},
      {"float for i64", {cfloat(1), cbytes("x"), cbool(true)}, 5, "Invalid type Float for column (a: i64)"},
      {"uint for i64", {cuint(1), cbytes("x"), cbool(true)}, 5, "Invalid type Uint for column (a: i64)"},
      {"null for a non-nullable column", {cint(1), cnull(), cbool(true)}, 5, "Invalid type Null for column (b: text)"},
      {"unknown kind", {cint(1), cbytes("x"), {77, 0, 0}}, 5, "Invalid type Invalid for column (c: bool)"},
      {"null pointer with a length",
       {cint(1), {8, 0, 3}, cbool(true)},
       1,
       "Invalid bytes for column (b: text): null pointer with length 3"},
      {"value too long for a slot", {cint(1), {8, 1, 0x100000000ull}, cbool(true)}, 1, nullptr},
  };
  // The same Rows serves every case, so anything a refused row left behind would show in the
  // checks that follow.
  Rows rows = Rows::empty(rt);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    cap.clear();
    EXPECT_EQ(write_row(rows, c.values), c.status);
    // Several cases fail at the second or third value, so the values have to be checked before the
    // row is begun. The last case gives address 1 with a length of 2^32, one more than a 32-bit
    // length holds, and must be refused before that address is read.
    EXPECT_EQ(rows.len(), 0u);  // nothing written
    EXPECT_TRUE(rows.buffers()[0].row_data.empty());
    const auto recs = cap.records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].level, log::Level::Error);
    EXPECT_EQ(recs[0].target, "kvex_core::cffi");
    if (c.record) {
      EXPECT_EQ(recs[0].message, c.record);
    }
  }
  // After the refusals a good row still goes in. Its empty text reads back as Bytes of length 0,
  // not as Null, and its false, carried as 0x100, reads back as false.
  const CValue ok[] = {cint(1), cbytes(""), cbool(false)};
  EXPECT_EQ(write_row(rows, ok), 0u);
  const auto row = only_row(rows);
  EXPECT_EQ(read_column(row, rt, 1).kind, K::Bytes);
  EXPECT_EQ(read_column(row, rt, 1).bytes.size(), 0u);
  EXPECT_FALSE(read_column(row, rt, 2).b);
}

}  // namespace
}  // namespace kvex
