#include "kvex/rows/rows.hpp"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cstring>
#include <future>
#include <thread>

#include "kvex/rows/column_value.hpp"
#include "kvex/runtime/runtime.hpp"
#include "support/log_capture.hpp"
#include "support/row_types.hpp"

namespace kvex {

// Lets tests shrink the part bound, which is 4 GiB in every real set.
class RowsTestAccess {
 public:
  static void set_max_part_size(Rows& r, std::uint64_t n) { r.max_part_size_ = n; }
};

namespace {

using testing::row_type;

ByteBuf bytes(std::initializer_list<std::uint8_t> b) { return ByteBuf(b); }
ByteBuf zeros(std::size_t n) { return ByteBuf(n, 0); }

std::vector<std::uint32_t> offs(std::initializer_list<std::uint32_t> o) { return o; }

// A variable-length row: fixed part (slot of column 0, then an i32), then the text.
ByteBuf text_row(std::string_view s, std::int32_t n, std::uint32_t slot_off = 12) {
  ByteBuf r(12, 0);
  store_le(r.data(), slot_off);
  store_le(r.data() + 4, static_cast<std::uint32_t>(s.size()));
  store_le(r.data() + 8, n);
  r.insert(r.end(), s.begin(), s.end());
  return r;
}

ByteBuf concat(std::initializer_list<ByteBuf> parts) {
  ByteBuf out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const RowType kFixed = row_type({{"a", "i32"}, {"b", "u16"}, {"c", "bool"}});  // row_size 8
const RowType kVar = row_type({{"s", "text"}, {"n", "i32"}});                  // row_size 12

TEST(RowsCheck, FixedRowTypes) {
  const RowType rt12 = row_type({{"a", "bool"}, {"b", "i64"}, {"c", "u16"}});
  auto ok = Rows::from_parts(rt12, {make_part(12, std::nullopt, zeros(36))});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->len(), 3u);

  struct Case {
    const char* what;
    RowsBuffer part;
    RowsError error;
  };
  const Case cases[] = {
      {"not a multiple of row_size", make_part(12, std::nullopt, zeros(30)), RowsError::UnexpectedSize},
      {"offsets given", make_part(12, offs({0, 12}), zeros(36)), RowsError::UnexpectedOffsets},
      {"part row_size differs", make_part(8, std::nullopt, zeros(24)), RowsError::UnexpectedSize},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = Rows::from_parts(rt12, {c.part});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_EQ(rows_error_text(RowsError::UnexpectedSize), "unexpected size");
  EXPECT_EQ(Rows::from_parts(rt12, {}).error(), RowsError::NoParts);
  // A later bad part fails the whole set.
  EXPECT_EQ(
      Rows::from_parts(rt12, {make_part(12, std::nullopt, zeros(12)), make_part(12, std::nullopt, zeros(5))}).error(),
      RowsError::UnexpectedSize);
}

TEST(RowsCheck, NoColumnsHoldsNoRows) {
  const RowType none = row_type({});
  auto empty = Rows::from_bytes(none, {});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->len(), 0u);
  EXPECT_EQ(Rows::from_bytes(none, zeros(4)).error(), RowsError::UnexpectedSize);
  // A part built by hand with row_size 0 never divides by zero.
  EXPECT_EQ(make_part(0, std::nullopt, zeros(8)).num_rows(), 0u);
}

TEST(RowsCheck, VariableLengthRowTypes) {
  // Offsets [0, 15] over 28 bytes: rows [0, 15) and [15, 28).
  const auto data = concat({text_row("abc", 1), text_row("x", 2)});
  ASSERT_EQ(data.size(), 28u);
  auto ok = Rows::from_parts(kVar, {make_part(12, offs({0, 15}), data)});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->len(), 2u);
  EXPECT_EQ(ok->buffers()[0].row(1).size(), 13u);

  struct Case {
    const char* what;
    RowsBuffer part;
    RowsError error;
  };
  const Case cases[] = {
      {"no offsets", make_part(12, std::nullopt, data), RowsError::MissingOffsets},
      {"row start not below its end", make_part(12, offs({15, 15}), data), RowsError::InvalidOffset},
      {"decreasing offsets", make_part(12, offs({15, 0}), data), RowsError::InvalidOffset},
      {"row shorter than row_size", make_part(12, offs({0, 10}), data), RowsError::InvalidOffset},
      {"offset past the data", make_part(12, offs({0, 40}), data), RowsError::InvalidOffset},
      {"empty data with a row", make_part(12, offs({0}), {}), RowsError::InvalidOffset},
      {"slot inside the fixed part", make_part(12, offs({0}), text_row("abc", 1, 11)), RowsError::InvalidOffset},
      {"slot past the row", make_part(12, offs({0}), text_row("abc", 1, 16)), RowsError::InvalidOffset},
      {"value runs past the row", make_part(12, offs({0}), text_row("abc", 1, 13)), RowsError::InvalidOffLen},
      {"row_size differs", make_part(8, offs({0}), data), RowsError::UnexpectedSize},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = Rows::from_parts(kVar, {c.part});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
  }
  // offset + length wrapping 32 bits.
  auto wrap = text_row("abc", 1);
  store_le(wrap.data() + 4, 0xFFFFFFFFu);
  EXPECT_EQ(Rows::from_parts(kVar, {make_part(12, offs({0}), wrap)}).error(), RowsError::InvalidOffLen);
  // Rows are still good when the value sits exactly at row_size and ends exactly at the row's end,
  // and an empty value may sit at the very end.
  EXPECT_TRUE(Rows::from_parts(kVar, {make_part(12, offs({0}), text_row("", 1))}).has_value());
  EXPECT_TRUE(Rows::from_parts(kVar, {make_part(12, offs({}), {})}).has_value());
}

TEST(Rows, RowsFromTheWriterPassTheCheck) {
  const RowType rt = row_type({{"a", "text", true}, {"b", "blob"}, {"c", "i32"}, {"d", "text", true}});
  Rows rows = Rows::empty(rt);
  const std::string ab = "ab";
  const CValue null{9, 0, 0};
  const CValue vals[][4] = {
      {{8, reinterpret_cast<std::uintptr_t>(ab.data()), 2},
       {8, reinterpret_cast<std::uintptr_t>(ab.data()), 2},
       {1, 5, 0},
       null},
      {null, {8, 0, 0}, {1, 6, 0}, null},
  };
  for (const auto& v : vals) ASSERT_EQ(write_row(rows, v), 0u);
  auto copy = Rows::from_parts(rt, rows.buffers());
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(copy->len(), 2u);
}

// Rows of a row type without columns take no bytes: appending one to a part
// without storage touches no memory and makes no row.
TEST(Rows, AppendingRowsOfNoBytes) {
  Rows rows = Rows::empty(row_type({}));
  EXPECT_TRUE(rows.append_row(0).empty());
  EXPECT_EQ(write_row(rows, {}), 0u);
  EXPECT_EQ(rows.len(), 0u);
  EXPECT_TRUE(rows.buffers()[0].row_data.empty());
}

TEST(Rows, AppendOpensANewPartPastTheBound) {
  Rows rows = Rows::empty(kVar);
  RowsTestAccess::set_max_part_size(rows, 30);
  rows.append_row(15);
  rows.append_row(15);  // exactly at the bound: same part
  ASSERT_EQ(rows.num_parts(), 1u);
  auto r = rows.append_row(13);
  ASSERT_EQ(rows.num_parts(), 2u);
  EXPECT_EQ(rows.buffers()[1].row_offs->at(0), 0u);  // the new row starts its part
  EXPECT_EQ(r.data(), rows.buffers()[1].row_data.data());
  for (auto b : r) EXPECT_EQ(b, 0);
  // A row longer than the bound still goes whole into a new part.
  rows.append_row(100);
  ASSERT_EQ(rows.num_parts(), 3u);
  EXPECT_EQ(rows.buffers()[2].row_data.size(), 100u);
  EXPECT_EQ(rows.len(), 4u);

  // Fixed-size sets get parts without offsets.
  Rows fixed = Rows::empty(kFixed);
  RowsTestAccess::set_max_part_size(fixed, 8);
  fixed.append_row(8);
  fixed.append_row(8);
  EXPECT_EQ(fixed.num_parts(), 2u);
  EXPECT_FALSE(fixed.buffers()[1].row_offs.has_value());
  // Even an empty last part is left behind when the row does not fit.
  Rows fresh = Rows::empty(kFixed);
  RowsTestAccess::set_max_part_size(fresh, 4);
  fresh.append_row(8);
  EXPECT_EQ(fresh.num_parts(), 2u);
  EXPECT_TRUE(fresh.buffers()[0].row_data.empty());
}

TEST(Rows, IterationSkipsEmptyPartsAndCountsDown) {
  auto rows = Rows::from_parts(kFixed, {make_part(8, std::nullopt, {}), make_part(8, std::nullopt, zeros(16)),
                                        make_part(8, std::nullopt, {}), make_part(8, std::nullopt, zeros(8))});
  ASSERT_TRUE(rows.has_value());
  rows->mutable_buffers()[1].row_data[0] = 42;
  auto it = rows->iter();
  EXPECT_EQ(it.remaining(), 3u);
  auto first = it.next();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->bytes[0], 42);  // the first row of the second part
  EXPECT_EQ(first->bytes.size(), 8u);
  EXPECT_EQ(first->rtype, &rows->rtype());
  EXPECT_EQ(it.remaining(), 2u);
  EXPECT_TRUE(it.next());
  EXPECT_TRUE(it.next());
  EXPECT_EQ(it.remaining(), 0u);
  EXPECT_FALSE(it.next());
  EXPECT_FALSE(it.next());
}

TEST(Rows, MergeMovesPartsAndRefusesOtherRowTypes) {
  auto a = *Rows::from_parts(kFixed, {make_part(8, std::nullopt, zeros(16))});
  auto b = *Rows::from_parts(kFixed, {make_part(8, std::nullopt, zeros(8)), make_part(8, std::nullopt, zeros(24))});
  const auto* moved = b.buffers()[1].row_data.data();
  ASSERT_TRUE(a.merge(std::move(b)).has_value());
  EXPECT_EQ(a.num_parts(), 3u);
  EXPECT_EQ(a.len(), 6u);
  EXPECT_EQ(a.buffers()[2].row_data.data(), moved);  // moved, not copied

  auto renamed = *Rows::from_parts(kFixed.renamed("other"), {make_part(8, std::nullopt, zeros(8))});
  EXPECT_EQ(a.merge(std::move(renamed)).error(), RowsError::RowTypeMismatch);
  EXPECT_EQ(a.num_parts(), 3u);
}

TEST(Rows, ExportDropsTheRowPadding) {
  const RowType rt = row_type({{"a", "i32"}, {"b", "u16"}});  // unaligned 6, row_size 8
  ByteBuf data = zeros(16);
  for (std::uint8_t i = 0; i < 16; ++i) data[i] = i;
  auto rows = *Rows::from_bytes(rt, data);
  testing::LogCapture cap;
  auto out = rows.to_bytes();
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, bytes({0, 1, 2, 3, 4, 5, 8, 9, 10, 11, 12, 13}));
  const auto recs = cap.records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].level, log::Level::Warn);
  EXPECT_EQ(recs[0].target, "hexaplex_types::py");
  EXPECT_EQ(recs[0].message, "Realigning rows, which involves a lot of copying!");

  for (const auto& bad : {row_type({{"a", "i32", true}}), row_type({{"s", "text"}})}) {
    auto r = Rows::empty(bad).to_bytes();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "All column types must be non-nullable and of fixed size");
  }
}

TEST(Rows, ExportInPlaceOnlyWhereTheMemoryIsTheExport) {
  const RowType unpadded = row_type({{"a", "i32"}, {"b", "i32"}});  // alignment 4, no padding
  const RowType padded = row_type({{"a", "i32"}, {"b", "u16"}});    // unaligned 6, row_size 8
  auto arena = std::make_shared<RowArena>(64);
  // Two parts side by side in the arena, as a fan-out places them.
  auto placed = [&](std::size_t at, std::size_t n) {
    auto slice = std::make_shared<ArenaSlice>();
    slice->arena = arena;
    slice->at = arena->data() + at;
    slice->bytes = n;
    ByteBuf b{DefaultInitAllocator<std::uint8_t>(slice)};
    b.resize(n);
    EXPECT_EQ(b.data(), arena->data() + at);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(at + i);
    return b;
  };
  std::vector<RowsBuffer> parts;  // moved in: an initializer list would copy them out of the arena
  parts.push_back(make_part(8, std::nullopt, placed(0, 16)));
  parts.push_back(make_part(8, std::nullopt, {}));
  parts.push_back(make_part(8, std::nullopt, placed(16, 24)));
  auto side_by_side = *Rows::from_parts(unpadded, std::move(parts));
  {
    testing::LogCapture cap;
    auto in_place = side_by_side.exported_in_place();
    ASSERT_TRUE(in_place);
    EXPECT_EQ(in_place->data(), arena->data());
    EXPECT_EQ(in_place->size(), 40u);
    const auto copied = side_by_side.to_bytes();
    EXPECT_TRUE(std::equal(in_place->begin(), in_place->end(), copied->begin(), copied->end()));
    // What the copy logs, the lending logs too.
    ASSERT_EQ(cap.records().size(), 2u);
    EXPECT_EQ(cap.records()[0].message, cap.records()[1].message);
  }
  EXPECT_TRUE(Rows::from_bytes(unpadded, zeros(16))->exported_in_place());  // one part
  EXPECT_FALSE(Rows::from_parts(unpadded, {make_part(8, std::nullopt, zeros(8)), make_part(8, std::nullopt, zeros(8))})
                   ->exported_in_place());                                 // apart in memory
  EXPECT_FALSE(Rows::from_bytes(padded, zeros(16))->exported_in_place());  // the export drops padding
  EXPECT_FALSE(Rows::empty(unpadded).exported_in_place());
  EXPECT_FALSE(Rows::empty(row_type({{"a", "i32", true}})).exported_in_place());
}

// The row layout keeps each row whole, padding included: one run of memory
// is lent as it is (padded or not), rows apart in memory are copied in their
// order, and nothing is realigned, so nothing is logged.
TEST(Rows, ExportInTheRowLayoutKeepsThePadding) {
  const RowType padded = row_type({{"a", "i32"}, {"b", "u16"}});  // unaligned 6, row_size 8
  ByteBuf first(16), second(8);
  for (std::uint8_t i = 0; i < 16; ++i) first[i] = static_cast<std::uint8_t>(0x10 + i);
  for (std::uint8_t i = 0; i < 8; ++i) second[i] = static_cast<std::uint8_t>(0x80 + i);

  testing::LogCapture cap;
  auto one = *Rows::from_bytes(padded, first);
  auto lent = one.exported_in_place(ExportLayout::Rows);
  ASSERT_TRUE(lent);
  EXPECT_EQ(lent->data(), one.buffers()[0].row_data.data());
  EXPECT_EQ(lent->size(), 16u);
  EXPECT_FALSE(one.exported_in_place(ExportLayout::Packed));  // packing drops the padding: a copy

  std::vector<RowsBuffer> parts;
  parts.push_back(make_part(8, std::nullopt, first));
  parts.push_back(make_part(8, std::nullopt, {}));
  parts.push_back(make_part(8, std::nullopt, second));
  auto apart = *Rows::from_parts(padded, std::move(parts));
  EXPECT_FALSE(apart.exported_in_place(ExportLayout::Rows));
  ASSERT_EQ(apart.export_size(ExportLayout::Rows), 24u);
  ByteBuf out(24, 0xEE);
  apart.export_into(out, ExportLayout::Rows);
  EXPECT_EQ(out, concat({first, second}));
  EXPECT_TRUE(cap.records().empty());

  EXPECT_FALSE(Rows::empty(padded).exported_in_place(ExportLayout::Rows));
  for (const auto& bad : {row_type({{"a", "i32", true}}), row_type({{"s", "text"}})}) {
    auto size = Rows::empty(bad).export_size(ExportLayout::Rows);
    ASSERT_FALSE(size.has_value());
    EXPECT_EQ(size.error().to_string(), "All column types must be non-nullable and of fixed size");
  }
}

// A packed export moves each row's values in a few fixed-size pieces, the
// last overlapping the one before: for every width of values, each row's
// bytes land whole and in order, no padding byte comes along, and nothing
// past the export is written.
TEST(Rows, PackedExportCopiesEveryWidthOfValues) {
  struct Case {
    const char* name;
    RowType rt;
  };
  const Case cases[] = {
      {"3 of 4", row_type({{"a", "i16"}, {"b", "u8"}})},
      {"5 of 8", row_type({{"a", "i32"}, {"b", "u8"}})},
      {"7 of 8", row_type({{"a", "i32"}, {"b", "u16"}, {"c", "u8"}})},
      {"9 of 16", row_type({{"a", "i64"}, {"b", "u8"}})},
      {"15 of 16", row_type({{"a", "i64"}, {"b", "i32"}, {"c", "u16"}, {"d", "u8"}})},
      {"17 of 24", row_type({{"a", "i64"}, {"b", "i64"}, {"c", "u8"}})},
      {"22 of 24", row_type({{"a", "i32"}, {"b", "u16"}, {"c", "f64"}, {"d", "i64"}})},
      {"33 of 40", row_type({{"a", "i64"}, {"b", "i64"}, {"c", "i64"}, {"d", "i64"}, {"e", "u8"}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t rs = c.rt.row_size(), us = c.rt.unaligned_size();
    ASSERT_LT(us, rs);
    constexpr std::size_t kRows = 37;
    ByteBuf data(kRows * rs);
    for (std::size_t i = 0; i < data.size(); ++i)
      data[i] = i % rs < us ? static_cast<std::uint8_t>(i * 7 + 1) : std::uint8_t{0xEE};  // padding marked
    ByteBuf expected;
    for (std::size_t r = 0; r < kRows; ++r)
      expected.insert(expected.end(), data.begin() + r * rs, data.begin() + r * rs + us);
    // Two parts, so that the second starts mid-destination.
    std::vector<RowsBuffer> parts;
    parts.push_back(make_part(rs, std::nullopt, ByteBuf(data.begin(), data.begin() + 5 * rs)));
    parts.push_back(make_part(rs, std::nullopt, ByteBuf(data.begin() + 5 * rs, data.end())));
    auto rows = *Rows::from_parts(c.rt, std::move(parts));
    ASSERT_EQ(rows.export_size(), kRows * us);
    ByteBuf out(kRows * us + 32, 0x55);
    rows.export_into(std::span(out).first(kRows * us));
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), out.begin()));
    EXPECT_TRUE(std::all_of(out.begin() + kRows * us, out.end(), [](std::uint8_t b) { return b == 0x55; }));
  }
}

// A large buffer's pages are dropped in pieces before it goes: every piece
// stays inside the buffer, whatever its size, so the memory on either side
// keeps its bytes; a large buffer freed from a runtime thread while the
// others are busy goes as well.
TEST(RowArena, ALargeReleaseTouchesNothingOutsideItsBuffer) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  for (const std::size_t n : {kSharedReleaseBytes, kSharedReleaseBytes + 5 * page}) {
    SCOPED_TRACE(n);
    const std::size_t whole = n + 2 * page;
    auto* map =
        static_cast<std::uint8_t*>(::mmap(nullptr, whole, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(map, MAP_FAILED);
    std::memset(map, 0xA5, page);
    std::memset(map + page + n, 0x5A, page);
    std::memset(map + page + n - 64, 0x11, 64);
    { auto arena = RowArena::adopt_mapping(map + page, n); }  // the middle goes, its pages dropped in pieces first
    EXPECT_TRUE(std::all_of(map, map + page, [](std::uint8_t b) { return b == 0xA5; }));
    EXPECT_TRUE(std::all_of(map + page + n, map + whole, [](std::uint8_t b) { return b == 0x5A; }));
    ::munmap(map, page);
    ::munmap(map + page + n, page);
  }

  const std::size_t threads = std::max(1u, std::thread::hardware_concurrency());
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  for (std::size_t t = 1; t < threads; ++t) asio::post(runtime(), [released] { released.wait(); });
  std::promise<void> freed;
  asio::post(runtime(), [&] {
    ByteBuf big(kSharedReleaseBytes);
    big.front() = big.back() = 1;
    big = ByteBuf();
    freed.set_value();
  });
  auto done = freed.get_future();
  const bool finished = done.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  release.set_value();
  EXPECT_TRUE(finished);
}

TEST(RowArena, ASliceIsTakenOnceAndTheArenaLivesWithItsBuffers) {
  ByteBuf kept;
  {
    auto arena = std::make_shared<RowArena>(64);
    auto slice = std::make_shared<ArenaSlice>();
    slice->arena = arena;
    slice->at = arena->data() + 32;
    slice->bytes = 32;
    kept = ByteBuf(DefaultInitAllocator<std::uint8_t>(slice));
    ByteBuf other(kept.get_allocator());  // shares the plan, before it is taken
    kept.resize(32);
    other.resize(32);
    EXPECT_EQ(kept.data(), arena->data() + 32);
    EXPECT_FALSE(arena->holds(other.data()));
    ByteBuf copy(kept);
    EXPECT_FALSE(arena->holds(copy.data()));
  }
  // The arena went with the last buffer in it, not before: writing to the
  // slice is still writing to live memory (the sanitizers watch).
  std::fill(kept.begin(), kept.end(), std::uint8_t{7});
  EXPECT_EQ(kept.back(), 7);
}

// Exports large enough to be shared out among threads: every row lands in
// its place, across part boundaries, whichever thread copies it, and an
// export started on a runtime thread finishes while the others are busy.
TEST(Rows, LargeExportMatchesRowByRowCopy) {
  const RowType rt = row_type({{"a", "i32"}, {"b", "u16"}});  // unaligned 6, row_size 8
  constexpr std::size_t kRowsPerPart = (std::size_t{40} << 20) / 8 + 3;
  std::vector<RowsBuffer> parts;
  std::uint32_t k = 0;
  for (int p = 0; p < 3; ++p) {
    ByteBuf data(kRowsPerPart * 8);
    for (std::size_t r = 0; r < kRowsPerPart; ++r, ++k) {
      std::memcpy(&data[r * 8], &k, 4);
      const std::uint32_t tail = ~k;  // the padding bytes differ from the value bytes
      std::memcpy(&data[r * 8 + 4], &tail, 4);
    }
    parts.push_back(make_part(8, std::nullopt, std::move(data)));
  }
  auto rows = *Rows::from_parts(rt, std::move(parts));
  ByteBuf expected;
  expected.reserve(rows.len() * 6);
  for (const auto& part : rows.buffers())
    for (std::size_t r = 0; r < part.num_rows(); ++r)
      expected.insert(expected.end(), part.row_data.begin() + r * 8, part.row_data.begin() + r * 8 + 6);

  auto out = rows.to_bytes();
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(*out == expected);

  // Every runtime thread but one blocked; the export runs on the last one.
  const std::size_t threads = std::max(1u, std::thread::hardware_concurrency());
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  for (std::size_t t = 1; t < threads; ++t) asio::post(runtime(), [released] { released.wait(); });
  std::promise<bool> same;
  asio::post(runtime(), [&] {
    ByteBuf again(expected.size());
    rows.export_into(again);
    same.set_value(again == expected);
  });
  auto done = same.get_future();
  const bool finished = done.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  release.set_value();
  ASSERT_TRUE(finished);
  EXPECT_TRUE(done.get());
}

TEST(Rows, TextForm) {
  auto rows = *Rows::from_parts(kVar, {make_part(12, offs({0}), text_row("a\"\n", 7))});
  rows.rename("record");
  Metadata md;
  md.entries.set("guid", MetaValue{std::string("0x1")});
  md.entries.set("exec_time", MetaValue{1.5});
  md.entries.set("n", MetaValue{std::int64_t{-3}});
  md.entries.set("u", MetaValue{std::uint64_t{3}});
  MetaMap inner;
  inner.set("k", MetaValue{2.0});
  md.entries.set("o", MetaValue{inner});
  md.entries.set("u", MetaValue{std::uint64_t{4}});  // replaced in place
  rows.set_metadata(md);
  EXPECT_EQ(rows.to_string(),
            "Rows { rtype: record@4(s text, n i32), buffers: [RowsBuffer { row_size: 12, row_data: "
            "b\"\\x0c\\0\\0\\0\\x03\\0\\0\\0\\x07\\0\\0\\0a\\\"\\n\", row_offs: Some([0]) }], "
            "max_part_size: 4294967295, metadata: Some(Metadata({\"guid\": Str(\"0x1\"), \"exec_time\": Float(1.5), "
            "\"n\": Int(-3), \"u\": Uint(4), \"o\": Obj({\"k\": Float(2.0)})})) }");
  auto fixed = *Rows::from_bytes(kFixed, {});
  EXPECT_EQ(fixed.to_string(),
            "Rows { rtype: t@4(a i32, b u16, c bool), buffers: [RowsBuffer { row_size: 8, row_data: b\"\", "
            "row_offs: None }], max_part_size: 4294967295, metadata: None }");
}

}  // namespace
}  // namespace kvex
