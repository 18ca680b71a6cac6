/*
 * Checks the conversion between rows and Arrow's C structures in both directions. Apart from the
 * last test, rows are built with numbered or byte by byte through append_row, exported, and then
 * either read in their Arrow buffers or packed back into rows. Released holds the exported schema
 * and batch for the length of a test. The two must be exported for the same row type and the same
 * choice of columns, because their children correspond by position. The last test builds its Arrow
 * structures by hand on the stack.
 */
#include "kvex/rows/arrow.hpp"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kvex/rows/column_value.hpp"
#include "support/row_types.hpp"

namespace kvex {
namespace {

using testing::row_type;

// A result of `parts` parts whose row r holds r in every element, as the
// row type's element kinds hold it; rows are numbered across parts.
Rows numbered(const RowType& rt, std::vector<std::size_t> parts) {
  // Element e of row r gets 2r + e, so row 3 of an integer pair holds 6 and 7, and a float pair
  // 6.5 and 7.5. r runs on across the parts while k starts again in each, so a row's value does
  // not depend on how the rows are split.
  std::vector<RowsBuffer> bufs;
  std::size_t r = 0;
  for (std::size_t n : parts) {
    ByteBuf data(n * rt.row_size());
    // The loop below writes only the columns' own bytes, so padding and null flags must start as
    // zero. An empty part skips the call, because memset may not be given a null pointer even for
    // length 0.
    if (!data.empty()) std::memset(data.data(), 0, data.size());
    for (std::size_t k = 0; k < n; ++k, ++r) {
      std::uint8_t* row = data.data() + k * rt.row_size();
      for (const Column& c : rt.columns()) {
        // The width is in bits and size() in bytes, so the inner loop runs once for an i32 and
        // twice for an i32range.
        const unsigned w = c.phys.width / 8;
        for (unsigned e = 0; e < (c.phys.size() / w); ++e) {
          std::uint8_t* p = row + c.offset + e * w;
          const std::uint64_t v = r * 2 + e;
          switch (c.phys.kind) {
            case PhysKind::Float:
            case PhysKind::FPair:
              if (w == 4)
                store_le(p, static_cast<float>(v) + 0.5f);
              else
                store_le(p, static_cast<double>(v) + 0.5);
              break;
            // Copies the low w bytes of v, which on a little-endian machine is v modulo 2 to the
            // power 8w: row 200 of a u8 column holds 400 - 256 = 144.
            default: std::memcpy(p, &v, w);
          }
        }
      }
    }
    bufs.push_back(make_part(rt.row_size(), std::nullopt, std::move(data)));
  }
  auto rows = Rows::from_parts(rt, std::move(bufs));
  // Throws because a helper that returns a value cannot use gtest's ASSERT macros.
  if (!rows) throw std::runtime_error("bad rows");
  return std::move(*rows);
}

// Releases on destruction whatever is still held, also when an ASSERT leaves the test early. Both
// structures start zeroed, and a null release pointer means there is nothing to release, so one
// that was never filled or was already consumed is passed over.
struct Released {
  ArrowArray a{};
  ArrowSchema s{};
  ~Released() {
    if (a.release) a.release(&a);
    if (s.release) s.release(&s);
  }
};

// What goes out comes back in unchanged: every fixed-size type of a table,
// batches that start and end inside parts, and a batch across three parts.
TEST(Arrow, BatchesOfEveryFixedSizeTypeGoBackIntoTheSameRows) {
  const RowType rt = row_type({{"a", "i8"},
                               {"b", "u16"},
                               {"c", "i32"},
                               {"d", "u64"},
                               {"e", "f32"},
                               {"f", "f64"},
                               {"g", "ts"},
                               {"h", "epoch"},
                               {"i", "tp"},
                               {"j", "i32range"},
                               {"k", "f64change"},
                               {"l", "epochrange"},
                               {"m", "u8range"}});
  const Rows rows = numbered(rt, {5, 1, 70, 0, 4});
  const ByteBuf whole = *rows.to_bytes();
  // The parts start at rows 0, 5, 6, 76 and 76. Rows 3 to 6 therefore touch the first three parts,
  // 6 + 70 is exactly the third, 79 is the last row, and an empty batch may start at the end, 80.
  for (auto [first, count] : {std::pair<std::size_t, std::size_t>{0, 80}, {3, 4}, {6, 70}, {79, 1}, {80, 0}}) {
    Released x;
    export_arrow_schema(rt, &x.s);
    ASSERT_TRUE(export_arrow_batch(rows, first, count, &x.a));
    ASSERT_EQ(x.a.length, static_cast<std::int64_t>(count));
    EXPECT_STREQ(x.s.children[7]->format, "tss:UTC");
    EXPECT_STREQ(x.s.children[9]->format, "+w:2");
    EXPECT_STREQ(x.s.children[11]->children[0]->format, "tss:UTC");
    auto packed = pack_arrow(rt, ArrowBatches::take(&x.s, &x.a));
    ASSERT_TRUE(packed) << packed.error().to_string();
    auto back = Rows::from_bytes(rt, std::move(*packed));
    ASSERT_TRUE(back);
    const ByteBuf got = *back->to_bytes();
    const std::size_t us = rt.unaligned_size();
    ASSERT_EQ(got.size(), count * us);
    // to_bytes gives unaligned_size bytes a row, so row `first` begins at first * us in the whole.
    // Neighbouring rows differ, which makes a batch that starts at the wrong row fail here too.
    EXPECT_TRUE(count == 0 || std::memcmp(got.data(), whole.data() + first * us, got.size()) == 0)
        << first << "+" << count;
  }
}

TEST(Arrow, LargeResultsAreTransposedAcrossThreadsAlike) {
  const RowType rt = row_type({{"x", "f64"}, {"y", "u8"}, {"z", "i64range"}});
  const Rows rows = numbered(rt, {300000, 7, 500000});
  Released x;
  export_arrow_schema(rt, &x.s);
  ASSERT_TRUE(export_arrow_batch(rows, 0, rows.len(), &x.a));
  const auto* ys = static_cast<const std::uint8_t*>(x.a.children[1]->buffers[1]);
  // A pair column keeps its elements in its child, flat: row r lies at 2r and 2r + 1.
  const auto* zs = static_cast<const std::int64_t*>(x.a.children[2]->children[0]->buffers[1]);
  // The first row, the last of the first part, one inside the 7-row part (300000 to 300006) and
  // the last of all. A u8 keeps the low byte: row 299999 gives 599998, stored as 190.
  for (std::size_t r : {std::size_t{0}, std::size_t{299999}, std::size_t{300003}, std::size_t{800006}}) {
    EXPECT_EQ(ys[r], static_cast<std::uint8_t>(r * 2));
    EXPECT_EQ(zs[2 * r + 1], static_cast<std::int64_t>(r * 2 + 1));
  }
}

// Columns a table cannot hold still go out: nulls as validity bits,
// booleans as bits, text and bytes as large variable-length values.
TEST(Arrow, NullsBooleansAndVariableLengthValuesGoOut) {
  const RowType rt = row_type({{"n", "i32", true}, {"b", "bool"}, {"s", "text", true}, {"y", "blob"}});
  Rows rows = Rows::empty(rt);
  const char* texts[] = {"héllo", "", nullptr};
  // By row, n is 0, null, 20; b is false, false, true; s is six bytes, empty, null; y is 0, 1 and
  // 2 bytes long.
  for (int r = 0; r < 3; ++r) {
    const std::string s = texts[r] ? texts[r] : "";
    const std::string y(static_cast<std::size_t>(r), 'x');
    const std::size_t fixed = rt.row_size();
    auto row = rows.append_row(fixed + s.size() + y.size());
    if (r != 1)
      store_le<std::int32_t>(row.data() + rt.column(0).offset, r * 10);
    else
      row[rt.null_bit(0).byte] |= rt.null_bit(0).mask;
    row[rt.column(1).offset] = r == 2;
    if (!texts[r]) row[rt.null_bit(2).byte] |= rt.null_bit(2).mask;
    // Slots: offset from the row's start in the low 32 bits, length in the high.
    const std::uint64_t s_slot = fixed | (std::uint64_t{s.size()} << 32);
    // The blob starts where the text ends: at fixed + 6 with length 0 in row 0, and at fixed with
    // length 2 in row 2, whose null text takes no bytes.
    const std::uint64_t y_slot = (fixed + s.size()) | (std::uint64_t{y.size()} << 32);
    store_le(row.data() + rt.column(2).offset, s_slot);
    store_le(row.data() + rt.column(3).offset, y_slot);
    std::memcpy(row.data() + fixed, s.data(), s.size());
    std::memcpy(row.data() + fixed + s.size(), y.data(), y.size());
  }
  // The hand-built row is read back before the export, so that a mistake in the slots is not taken
  // for one in the export. The é is two bytes in UTF-8, hence 6.
  ASSERT_EQ(read_column(rows.buffers()[0].row(0), rt, 2).bytes.size(), 6u) << "the slot layout above is wrong";
  Released x;
  export_arrow_schema(rt, &x.s);
  ASSERT_TRUE(export_arrow_batch(rows, 0, 3, &x.a));
  EXPECT_STREQ(x.s.children[2]->format, "U");
  EXPECT_EQ(x.s.children[2]->flags & ARROW_FLAG_NULLABLE, ARROW_FLAG_NULLABLE);
  EXPECT_STREQ(x.s.children[3]->format, "Z");
  const ArrowArray& n = *x.a.children[0];
  EXPECT_EQ(n.null_count, 1);
  // Arrow numbers bits from the lowest, and a set validity bit means a value is present: rows 0
  // and 2 give 0b101.
  EXPECT_EQ(*static_cast<const std::uint8_t*>(n.buffers[0]), 0b101);
  EXPECT_EQ(static_cast<const std::int32_t*>(n.buffers[1])[2], 20);
  EXPECT_EQ(*static_cast<const std::uint8_t*>(x.a.children[1]->buffers[1]), 0b100);
  const ArrowArray& s = *x.a.children[2];
  const auto* offs = static_cast<const std::int64_t*>(s.buffers[1]);
  // Three rows have four offsets. The empty text and the null both add nothing, so only the
  // validity bits tell them apart.
  EXPECT_EQ(std::vector<std::int64_t>(offs, offs + 4), (std::vector<std::int64_t>{0, 6, 6, 6}));
  EXPECT_EQ(std::string(static_cast<const char*>(s.buffers[2]), 6), "héllo");
  EXPECT_EQ(x.a.children[2]->null_count, 1);
  EXPECT_EQ(static_cast<const std::int64_t*>(x.a.children[3]->buffers[1])[3], 3);
}

// A projection makes only the columns asked for, in the order asked: each
// the same as the whole export's, nulls and variable-length values too.
TEST(Arrow, OnlyTheColumnsAskedForAreMadeInTheirOrder) {
  const RowType rt = row_type({{"n", "i32", true}, {"x", "f64"}, {"s", "text", true}, {"p", "i64range"}});
  Rows rows = Rows::empty(rt);
  for (int r = 0; r < 5; ++r) {
    const std::string s(static_cast<std::size_t>(r), 'a');
    auto row = rows.append_row(rt.row_size() + s.size());
    store_le<std::int32_t>(row.data() + rt.column(0).offset, r);
    if (r == 3) row[rt.null_bit(0).byte] |= rt.null_bit(0).mask;
    store_le<double>(row.data() + rt.column(1).offset, r + 0.25);
    store_le(row.data() + rt.column(2).offset, rt.row_size() | (std::uint64_t{s.size()} << 32));
    store_le<std::int64_t>(row.data() + rt.column(3).offset, -r);
    store_le<std::int64_t>(row.data() + rt.column(3).offset + 8, r);
    std::memcpy(row.data() + rt.row_size(), s.data(), s.size());
  }
  Released whole, some;
  export_arrow_schema(rt, &whole.s);
  ASSERT_TRUE(export_arrow_batch(rows, 0, 5, &whole.a));
  // Child 0 is s, child 1 is n and child 2 is p; x is left out. The schema and the batch must be
  // given the same list.
  const std::vector<std::size_t> only = {2, 0, 3};
  export_arrow_schema(rt, &some.s, only);
  ASSERT_TRUE(export_arrow_batch(rows, 0, 5, &some.a, only));
  ASSERT_EQ(some.s.n_children, 3);
  ASSERT_EQ(some.a.n_children, 3);
  EXPECT_EQ(some.a.length, 5);
  for (std::size_t k = 0; k < only.size(); ++k) {
    SCOPED_TRACE(k);
    const ArrowSchema& ws = *whole.s.children[only[k]];
    const ArrowSchema& ss = *some.s.children[k];
    EXPECT_STREQ(ss.name, ws.name);
    EXPECT_STREQ(ss.format, ws.format);
    EXPECT_EQ(ss.flags, ws.flags);
    const ArrowArray& wa = *whole.a.children[only[k]];
    const ArrowArray& sa = *some.a.children[k];
    EXPECT_EQ(sa.null_count, wa.null_count);
    ASSERT_EQ(sa.n_buffers, wa.n_buffers);
    ASSERT_EQ(sa.n_children, wa.n_children);
  }
  // Values: the text column's offsets and bytes, the ints, the pairs.
  const auto* offs = static_cast<const std::int64_t*>(some.a.children[0]->buffers[1]);
  EXPECT_EQ(std::vector<std::int64_t>(offs, offs + 6), (std::vector<std::int64_t>{0, 0, 1, 3, 6, 10}));
  EXPECT_EQ(static_cast<const std::int32_t*>(some.a.children[1]->buffers[1])[4], 4);
  EXPECT_EQ(some.a.children[1]->null_count, 1);
  const auto* pairs = static_cast<const std::int64_t*>(some.a.children[2]->children[0]->buffers[1]);
  EXPECT_EQ(pairs[8], -4);
  EXPECT_EQ(pairs[9], 4);
  // Nothing asked for: a batch of no columns, of the rows' length.
  Released none;
  // An empty list differs from no list: with the argument left out, as for `whole` above, all
  // columns are exported.
  export_arrow_schema(rt, &none.s, std::span<const std::size_t>{});
  ASSERT_TRUE(export_arrow_batch(rows, 0, 5, &none.a, std::span<const std::size_t>{}));
  EXPECT_EQ(none.a.n_children, 0);
  EXPECT_EQ(none.a.length, 5);
}

TEST(Arrow, AStreamGivesBatchesOfAtMostItsSizeThenTheEnd) {
  const RowType rt = row_type({{"x", "u32"}});
  ArrowArrayStream st;
  export_arrow_stream(std::make_shared<const Rows>(numbered(rt, {3, 4})), 3, &st);
  ArrowSchema s;
  ASSERT_EQ(st.get_schema(&st, &s), 0);
  s.release(&s);
  std::vector<std::int64_t> lengths;
  for (;;) {
    ArrowArray a;
    ASSERT_EQ(st.get_next(&st, &a), 0);
    // The end is not an error: get_next returns 0 and gives an array whose release is null. That
    // array is uninitialised before the call, so the loop depends on get_next setting the field.
    if (a.release == nullptr) break;
    lengths.push_back(a.length);
    a.release(&a);
  }
  st.release(&st);
  EXPECT_EQ(lengths, (std::vector<std::int64_t>{3, 3, 1}));
}

// Arrow data that does not fit the table: refused with the column and row.
TEST(Arrow, RefusalsNameTheColumnAndTheRow) {
  const RowType rt = row_type({{"x", "i64"}, {"t", "epoch"}});
  // Gives the error text, or "packed" on success, in which the searches below find nothing and so
  // fail.
  const auto packed_error = [&](const RowType& source_rt, const Rows& rows) {
    Released x;
    export_arrow_schema(source_rt, &x.s);
    EXPECT_TRUE(export_arrow_batch(rows, 0, rows.len(), &x.a));
    auto r = pack_arrow(rt, ArrowBatches::take(&x.s, &x.a));
    return r ? std::string("packed") : r.error().to_string();
  };
  const RowType wide = row_type({{"x", "u64"}, {"t", "epoch"}});
  Rows big = numbered(wide, {2});
  // Row 1 starts row_size bytes in, with x at its start. The value 2^63 is one more than the
  // largest i64, so it is the smallest that must be refused.
  store_le<std::uint64_t>(big.mutable_buffers()[0].row_data.data() + wide.row_size(), std::uint64_t{1} << 63);
  EXPECT_NE(packed_error(wide, big).find("column \"x\": 9223372036854775808 cannot be held by a i64 column "
                                         "unchanged (row 1)"),
            std::string::npos);
  EXPECT_NE(packed_error(row_type({{"x", "i64"}}), numbered(row_type({{"x", "i64"}}), {1}))
                .find("column \"t\" of the table is missing from the data"),
            std::string::npos);
  EXPECT_NE(packed_error(row_type({{"x", "i64"}, {"t", "epoch"}, {"z", "u8"}}),
                         numbered(row_type({{"x", "i64"}, {"t", "epoch"}, {"z", "u8"}}), {1}))
                .find("the data has a column \"z\" that the table does not have"),
            std::string::npos);
  EXPECT_NE(packed_error(row_type({{"x", "epoch"}, {"t", "epoch"}}),
                         numbered(row_type({{"x", "epoch"}, {"t", "epoch"}}), {1}))
                .find("column \"x\": a i64 column takes no timestamps"),
            std::string::npos);
  // The source allows nulls in x and the table does not. The message names row 2, the one row with
  // its null flag set.
  EXPECT_NE(packed_error(row_type({{"x", "i64", true}, {"t", "epoch"}}),
                         [] {
                           const RowType n = row_type({{"x", "i64", true}, {"t", "epoch"}});
                           Rows r = numbered(n, {3});
                           r.mutable_buffers()[0].row_data[2 * n.row_size() + n.null_bit(0).byte] |= n.null_bit(0).mask;
                           return r;
                         }())
                .find("column \"x\": a null in a column that takes no nulls (row 2)"),
            std::string::npos);
}

// Timestamps of a finer unit (polars keeps milliseconds) go into whole seconds.
TEST(Arrow, FinerTimestampsMustBeWholeSeconds) {
  const RowType rt = row_type({{"t", "epoch"}});
  std::vector<std::int64_t> ms = {0, 1700000000000, 1500};
  const void* buffers[2] = {nullptr, ms.data()};
  // The callback frees nothing, since the memory belongs to the test; it clears the release
  // pointer, which is how Arrow marks a structure as released. The null first buffer means no
  // validity bits, allowed with a null count of 0.
  ArrowArray col{3, 0, 0, 2, 0, buffers, nullptr, nullptr, [](ArrowArray* a) { a->release = nullptr; }, nullptr};
  ArrowArray* cols[1] = {&col};
  const void* none[1] = {nullptr};
  ArrowArray top{3, 0, 0, 1, 1, none, cols, nullptr, [](ArrowArray* a) { a->release = nullptr; }, nullptr};
  ArrowSchema field{"tsm:UTC", "t", nullptr, 0, 0, nullptr, nullptr, [](ArrowSchema* s) { s->release = nullptr; },
                    nullptr};
  ArrowSchema* fields[1] = {&field};
  ArrowSchema schema{"+s", "", nullptr, 0, 1, fields, nullptr, [](ArrowSchema* s) { s->release = nullptr; }, nullptr};
  auto r = pack_arrow(rt, ArrowBatches::take(&schema, &top));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find("column \"t\": 1500 at 1000 a second is not a whole number of seconds (row 2)"),
            std::string::npos)
      << r.error().to_string();
  ms[2] = 3000;
  // The first call consumed the structures, and a null release would mark them as already
  // released, so the callbacks are set again before the second. The changed value needs no such
  // step, as the buffer points into ms.
  schema.release = field.release = [](ArrowSchema* s) { s->release = nullptr; };
  top.release = [](ArrowArray* a) { a->release = nullptr; };
  auto ok = pack_arrow(rt, ArrowBatches::take(&schema, &top));
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(load_le<std::uint32_t>(ok->data() + rt.row_size()), 1700000000u);
  EXPECT_EQ(load_le<std::uint32_t>(ok->data() + 2 * rt.row_size()), 3u);
}

}  // namespace
}  // namespace kvex
