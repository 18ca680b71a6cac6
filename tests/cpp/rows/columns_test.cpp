#include "kvex/rows/columns.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kvex/rows/column_value.hpp"
#include "support/row_types.hpp"

namespace kvex {
namespace {

using testing::row_type;

// Rows with padding and every element form the NumPy columns treat apart:
// a boolean (one byte), a pair, "epoch" (kept at 32 bits, not widened as
// for Arrow), a float and an integer narrower than the row's alignment.
const RowType kMixed =
    row_type({{"k", "u32"}, {"flag", "bool"}, {"span", "i32change"}, {"at", "epoch"}, {"x", "f64"}, {"small", "i16"}});

// Row r of the cluster: k = r, flag = r % 3 (any byte but 0 is true),
// span = (-r, r + 1), at = 1e9 + r, x = r + 0.25, small = r - 1000; the
// padding bytes are 0xEE so that a copy of them shows.
ByteBuf mixed_rows(std::size_t first, std::size_t n) {
  const std::size_t rs = kMixed.row_size();
  ByteBuf data(n * rs, 0xEE);
  for (std::size_t k = 0; k < n; ++k) {
    const auto r = static_cast<std::uint32_t>(first + k);
    std::uint8_t* row = data.data() + k * rs;
    auto at = [&](std::size_t column) { return row + kMixed.column(column).offset; };
    store_le(at(0), r);
    *at(1) = static_cast<std::uint8_t>(r % 3);
    store_le(at(2), -static_cast<std::int32_t>(r));
    store_le(at(2) + 4, static_cast<std::int32_t>(r + 1));
    store_le(at(3), std::uint32_t{1000000000} + r);
    store_le(at(4), r + 0.25);
    store_le(at(5), static_cast<std::int16_t>(static_cast<std::int32_t>(r) - 1000));
  }
  return data;
}

Rows mixed(const std::vector<std::size_t>& parts) {
  std::vector<RowsBuffer> bufs;
  std::size_t first = 0;
  for (std::size_t n : parts) {
    bufs.push_back(make_part(kMixed.row_size(), std::nullopt, mixed_rows(first, n)));
    first += n;
  }
  return *Rows::from_parts(kMixed, std::move(bufs));
}

template <class T>
T element(const ByteBuf& col, std::size_t i) {
  return load_le<T>(col.data() + i * sizeof(T));
}

void expect_columns_of_mixed(const std::vector<ByteBuf>& cols, std::size_t count) {
  ASSERT_EQ(cols.size(), 6u);
  EXPECT_EQ(cols[0].size(), count * 4);
  EXPECT_EQ(cols[1].size(), count);
  EXPECT_EQ(cols[2].size(), count * 8);
  EXPECT_EQ(cols[3].size(), count * 4);
  EXPECT_EQ(cols[4].size(), count * 8);
  EXPECT_EQ(cols[5].size(), count * 2);
  for (std::size_t i = 0; i < count; ++i) {
    const auto r = static_cast<std::uint32_t>(i);
    if (element<std::uint32_t>(cols[0], i) != r || cols[1][i] != (r % 3 != 0 ? 1 : 0) ||
        element<std::int32_t>(cols[2], 2 * i) != -static_cast<std::int32_t>(r) ||
        element<std::int32_t>(cols[2], 2 * i + 1) != static_cast<std::int32_t>(r + 1) ||
        element<std::uint32_t>(cols[3], i) != 1000000000u + r || element<double>(cols[4], i) != r + 0.25 ||
        element<std::int16_t>(cols[5], i) != static_cast<std::int16_t>(static_cast<std::int32_t>(r) - 1000)) {
      ADD_FAILURE() << "row " << i << " differs";
      return;
    }
  }
}

// Small results on one thread, large ones shared out in tasks whose shares
// of every column (each of its own element size) must meet without a gap
// or an overlap; parts of odd sizes put part boundaries inside tasks.
TEST(NumPyColumns, EveryColumnOnItsOwnInItsElementForm) {
  struct Case {
    const char* name;
    std::vector<std::size_t> parts;
  };
  const std::size_t per_task_part = (std::size_t{5} << 20) / kMixed.row_size() + 13;
  const Case cases[] = {
      {"one part", {10}},
      {"empty parts between", {0, 3, 0, 4, 0}},
      {"large, across threads", {per_task_part, 1, per_task_part}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rows rows = mixed(c.parts);
    auto cols = export_columns(rows);
    ASSERT_TRUE(cols.has_value());
    expect_columns_of_mixed(*cols, rows.len());
  }
}

TEST(NumPyColumns, EmptyResultsAndRefusals) {
  auto empty = export_columns(Rows::empty(kMixed));
  ASSERT_TRUE(empty.has_value());
  ASSERT_EQ(empty->size(), 6u);
  for (const auto& c : *empty) EXPECT_TRUE(c.empty());

  for (const auto& bad : {row_type({{"a", "i32", true}}), row_type({{"s", "text"}, {"n", "i32"}})}) {
    auto r = export_columns(Rows::empty(bad));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "All column types must be non-nullable and of fixed size");
  }
}

}  // namespace
}  // namespace kvex
