// Rows and schemas of fixed-size tables, for the devnode tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "kvex/rows/rows.hpp"
#include "kvex/schema/schema.hpp"

namespace kvex::testing {

// A schema with the given cubing function and weights; throws when refused.
inline Schema make_schema(RowType rt, const std::string& cubef, std::vector<double> weights) {
  auto s = Schema::from_row_type(std::move(rt));
  if (!s) throw std::invalid_argument(s.error().to_string());
  if (auto r = s->set_cubef(cubef); !r) throw std::invalid_argument(r.error().to_string());
  if (auto r = s->set_weights(weights); !r) throw std::invalid_argument(r.error().to_string());
  return std::move(*s);
}

// Writes `v` as element `elem` (0, or 1 for a pair's second) of column `col`.
template <class T>
void put(std::span<std::uint8_t> row, const RowType& rt, std::size_t col, T v, std::size_t elem = 0) {
  const std::size_t at = rt.column(col).offset + elem * sizeof(T);
  if (at + sizeof(T) > row.size()) throw std::out_of_range("value outside the row");
  std::memcpy(row.data() + at, &v, sizeof(T));
}

// Rows back to back, all bytes zero until written.
struct RowBlock {
  explicit RowBlock(const RowType& t, std::size_t n = 0) : rt(&t), bytes(n * t.row_size(), 0) {}
  std::span<std::uint8_t> row(std::size_t k) { return {bytes.data() + k * rt->row_size(), rt->row_size()}; }
  std::span<std::uint8_t> add() {
    bytes.resize(bytes.size() + rt->row_size(), 0);
    return row(count() - 1);
  }
  std::size_t count() const { return rt->row_size() ? bytes.size() / rt->row_size() : 0; }
  ByteBuf buf() const { return ByteBuf(bytes.begin(), bytes.end()); }

  const RowType* rt;
  std::vector<std::uint8_t> bytes;
};

}  // namespace kvex::testing
