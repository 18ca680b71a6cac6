// Parts made of arbitrary bytes: the check either refuses them or accepts
// rows that can be iterated and read column by column without leaving their
// bytes (AddressSanitizer watches every read).
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "kvex/rows/column_value.hpp"
#include "kvex/rows/rows.hpp"
#include "support/row_types.hpp"

namespace {

const std::vector<kvex::RowType>& row_types() {
  using kvex::testing::row_type;
  static const std::vector<kvex::RowType> all = {
      row_type({{"a", "i32"}, {"b", "u16"}, {"c", "bool"}}),
      row_type({{"s", "text"}, {"n", "i32", true}}),
      row_type({{"a", "text", true}, {"b", "blob"}, {"c", "f64range"}, {"d", "point"}, {"e", "i32[]"}}),
      row_type({}),
      row_type({{"x", "u8", true}}),
  };
  return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const auto& rts = row_types();
  const kvex::RowType& rt = rts[data[0] % rts.size()];
  const bool with_offsets = data[1] & 1;
  const std::size_t n_offs = data[2] % 16;
  data += 3;
  size -= 3;
  std::optional<std::vector<std::uint32_t>> offs;
  if (with_offsets) {
    offs.emplace();
    for (std::size_t i = 0; i < n_offs && size >= 2; ++i) {
      // Small offsets, so that some of them land inside the data.
      offs->push_back(static_cast<std::uint32_t>(data[0] | (data[1] << 8)) % 512);
      data += 2;
      size -= 2;
    }
  }
  kvex::ByteBuf bytes(data, data + size);
  std::vector<kvex::RowsBuffer> parts;
  parts.push_back(kvex::make_part(rt.row_size(), std::move(offs), std::move(bytes)));
  auto rows = kvex::Rows::from_parts(rt, std::move(parts));
  if (!rows) return 0;
  std::size_t seen = 0;
  auto it = rows->iter();
  while (auto row = it.next()) {
    ++seen;
    for (std::size_t c = 0; c <= rt.num_columns(); ++c) {
      const auto v = kvex::read_column(row->bytes, rt, c);
      if (v.kind == kvex::ColumnValue::Kind::Malformed) std::abort();  // a checked row always reads
      for (auto b : v.bytes) (void)b;
    }
  }
  if (seen != rows->len()) std::abort();
  (void)rows->to_string();
  return 0;
}
