// The C row writer: a row type built from the input (any column type, any
// nullability, one or more parts), then rows appended with kvex_rows_append
// from arbitrary values — right and wrong kinds, wrong counts, nulls, byte
// values from the input, null pointers with lengths, lengths no row can hold.
// Each append either writes a row that reads back through the C accessors as
// the values given and passes the check every received part must pass, or is
// refused with the status a plain reading of kvex.h predicts and leaves the
// rows unchanged.
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kvex.h"
#include "kvex/capi/objects.hpp"
#include "kvex/rows/column_value.hpp"
#include "kvex/schema/schema.hpp"

namespace {

using namespace kvex;

// Every column type a node can name, and a few only a type string can.
const std::vector<LogicalType>& column_types() {
  static const std::vector<LogicalType> all = [] {
    std::vector<LogicalType> v;
    for (std::uint32_t code = 0; code < 128; ++code)
      if (auto t = type_from_code(code)) v.push_back(*t);
    for (const char* s : {"i32[]", "text[]", "f64multirange", "geometry", "gpolygon", "u16range", "i8change"})
      v.push_back(*parse_type(s));
    return v;
  }();
  return all;
}

class Input {
 public:
  Input(const std::uint8_t* p, std::size_t n) : p_(p), n_(n) {}
  bool empty() const { return n_ == 0; }
  std::uint8_t u8() {
    if (!n_) return 0;
    --n_;
    return *p_++;
  }
  std::uint64_t u64() {
    std::uint64_t v = 0;
    for (int k = 0; k < 8; ++k) v |= std::uint64_t{u8()} << (8 * k);
    return v;
  }
  // Up to `n` bytes, where they lie in the input.
  std::pair<const std::uint8_t*, std::size_t> take(std::size_t n) {
    n = std::min(n, n_);
    const auto* at = p_;
    p_ += n;
    n_ -= n;
    return {at, n};
  }

 private:
  const std::uint8_t* p_;
  std::size_t n_;
};

std::uint64_t sign_extend(std::uint64_t v, unsigned width) {
  if (width == 64) return v;
  const std::uint64_t m = std::uint64_t{1} << (width - 1);
  v &= (std::uint64_t{1} << width) - 1;
  return (v ^ m) - m;
}

std::uint64_t truncate(std::uint64_t v, unsigned width) {
  return width == 64 ? v : v & ((std::uint64_t{1} << width) - 1);
}

// The bits a float column gives back for the double bits written to it.
std::uint64_t float_bits(std::uint64_t bits, unsigned width) {
  if (width == 64) return bits;
  return std::bit_cast<std::uint64_t>(static_cast<double>(static_cast<float>(std::bit_cast<double>(bits))));
}

struct Snapshot {
  std::uint64_t len;
  std::vector<std::vector<std::uint8_t>> data;
  std::vector<std::vector<std::uint32_t>> offs;
};

Snapshot snapshot(const kvex_rows* rs) {
  Snapshot s{kvex_rows_len(rs), {}, {}};
  for (std::uint32_t i = 0; i < kvex_rows_num_parts(rs); ++i) {
    s.data.emplace_back(kvex_rows_part_data_beg(rs, i), kvex_rows_part_data_end(rs, i));
    const auto* ob = kvex_rows_part_offsets_beg(rs, i);
    if (ob) s.offs.emplace_back(ob, kvex_rows_part_offsets_end(rs, i));
  }
  return s;
}

bool same(const Snapshot& a, const Snapshot& b) { return a.len == b.len && a.data == b.data && a.offs == b.offs; }

// The status kvex.h promises for these values.
kvex_status expected_status(const RowType& rt, const std::vector<kvex_col_value>& v) {
  if (v.size() != rt.num_columns()) return KVEX_INVALID_NUM_COLUMNS;
  std::uint64_t total = rt.row_size();
  for (std::size_t i = 0; i < v.size(); ++i) {
    const Column& c = rt.column(i);
    const bool ok =
        v[i].kind == static_cast<std::uint32_t>(ckind_of(c.phys.kind)) || (v[i].kind == KVEX_KIND_NULL && c.nullable);
    if (!ok) return KVEX_INVALID_COLUMN_TYPE;
    if (v[i].kind == KVEX_KIND_BYTES) {
      if (v[i].w0 == 0 && v[i].w1 != 0) return KVEX_INVALID_ARGUMENT;
      total += std::min<std::uint64_t>(v[i].w1, 0x1'0000'0000ull);
    }
  }
  return total > 0xFFFFFFFFull ? KVEX_INVALID_ARGUMENT : KVEX_OK;
}

// The last row reads back as `v` through every accessor.
void check_row(const kvex_row& row, const RowType& rt, const std::vector<kvex_col_value>& v) {
  std::uint64_t var = 0;
  for (std::uint32_t i = 0; i < rt.num_columns(); ++i) {
    const Column& c = rt.column(i);
    const unsigned w = c.phys.width;
    const kvex_col_value got = kvex_row_col(&row, i);
    if (kvex_row_col_is_null(&row, i) != (got.kind == KVEX_KIND_NULL)) std::abort();
    if (v[i].kind == KVEX_KIND_NULL) {
      if (got.kind != KVEX_KIND_NULL) std::abort();
      continue;
    }
    if (got.kind != v[i].kind) std::abort();
    switch (got.kind) {
      case KVEX_KIND_BOOL:
        if (got.w0 != ((v[i].w0 & 0xFF) != 0) || kvex_row_col_bool(&row, i) != (got.w0 != 0)) std::abort();
        break;
      case KVEX_KIND_INT:
        if (got.w0 != sign_extend(v[i].w0, w) || kvex_row_col_int(&row, i) != static_cast<std::int64_t>(got.w0))
          std::abort();
        break;
      case KVEX_KIND_UINT:
        if (got.w0 != truncate(v[i].w0, w) || kvex_row_col_uint(&row, i) != got.w0) std::abort();
        break;
      case KVEX_KIND_FLOAT:
        if (got.w0 != float_bits(v[i].w0, w)) std::abort();
        break;
      case KVEX_KIND_IPAIR: {
        const auto p = kvex_row_col_ipair(&row, i);
        if (got.w0 != sign_extend(v[i].w0, w) || got.w1 != sign_extend(v[i].w1, w)) std::abort();
        if (static_cast<std::uint64_t>(p.first) != got.w0 || static_cast<std::uint64_t>(p.second) != got.w1)
          std::abort();
        break;
      }
      case KVEX_KIND_UPAIR:
        if (got.w0 != truncate(v[i].w0, w) || got.w1 != truncate(v[i].w1, w)) std::abort();
        break;
      case KVEX_KIND_FPAIR:
        if (got.w0 != float_bits(v[i].w0, w) || got.w1 != float_bits(v[i].w1, w)) std::abort();
        break;
      case KVEX_KIND_BYTES: {
        const auto s = kvex_row_col_bslice(&row, i);
        if (got.w1 != v[i].w1 || s.len != v[i].w1) std::abort();
        if (s.len && (s.ptr < row.data + rt.row_size() || s.ptr + s.len > row.data + row.len)) std::abort();
        if (s.len && std::memcmp(s.ptr, reinterpret_cast<const void*>(v[i].w0), s.len) != 0) std::abort();
        var += s.len;
        break;
      }
      default: std::abort();
    }
  }
  if (row.len != rt.row_size() + var) std::abort();
  if (kvex_row_col(&row, static_cast<std::uint32_t>(rt.num_columns())).kind != KVEX_KIND_INVALID) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  const auto& types = column_types();
  // The row type: up to 8 columns, each a type and a nullable bit.
  const std::size_t ncols = in.u8() % 9;
  std::vector<ColumnSpec> specs;
  std::vector<std::string> names, type_texts;
  for (std::size_t i = 0; i < ncols; ++i) {
    const std::uint8_t t = in.u8();
    specs.push_back({"c" + std::to_string(i), types[(t & 0x7f) % types.size()], (t & 0x80) != 0});
    names.push_back(specs.back().name);
    type_texts.push_back(specs.back().type.to_string());
  }
  const std::size_t parts = 1 + in.u8() % 3;
  auto made = RowType::make("t", specs);
  if (!made) return 0;
  const RowType rt = *made;

  // A table's rows come from its schema, through C alone; any other row type
  // through the producer the driver hands results out with.
  kvex_rows* rs = nullptr;
  {
    std::vector<const char*> cn, ct;
    for (std::size_t i = 0; i < ncols; ++i) {
      cn.push_back(names[i].c_str());
      ct.push_back(type_texts[i].c_str());
    }
    kvex_table_schema* schema = nullptr;
    const kvex_status st = kvex_table_schema_new("t", cn.data(), ct.data(), static_cast<std::uint32_t>(ncols), &schema);
    // C names no nullability: its tables have none.
    auto plain_specs = specs;
    bool plain = true;
    for (auto& s : plain_specs) {
      plain = plain && !s.nullable;
      s.nullable = false;
    }
    auto plain_rt = RowType::make("t", plain_specs);
    const bool storable = plain_rt && Schema::from_row_type(*plain_rt).has_value();
    if ((st == KVEX_OK) != storable) std::abort();
    if (st != KVEX_OK && *kvex_last_error() == '\0') std::abort();
    if (st == KVEX_OK && plain) {
      rs = kvex_rows_new(schema);
      if (!(rs->rows.rtype() == rt)) std::abort();
    } else {
      rs = capi::make_rows(Rows::empty(rt));
    }
    kvex_table_schema_destroy(schema);
  }
  for (std::size_t k = 1; k < parts; ++k) rs->rows.mutable_buffers().push_back(rs->rows.buffers().front());

  // The C view of the row type agrees with the row type.
  const kvex_row_type* view = kvex_rows_type(rs);
  if (kvex_row_type_num_cols(view) != ncols || kvex_row_type_row_size(view) != rt.row_size()) std::abort();
  for (std::uint32_t i = 0; i <= ncols; ++i) {
    const auto pt = kvex_row_type_col_phys_type(view, i);
    if (i == ncols) {
      if (pt.kind != KVEX_KIND_INVALID || kvex_row_type_col_name(view, i) != nullptr) std::abort();
      continue;
    }
    if (kvex_row_type_col_size(view, i) != rt.column(i).size) std::abort();
    if (kvex_row_type_col_offset(view, i) != rt.column(i).offset) std::abort();
    if (pt.kind != static_cast<std::uint32_t>(ckind_of(rt.column(i).phys.kind))) std::abort();
  }

  std::uint64_t written = 0;
  for (int round = 0; round < 64 && !in.empty(); ++round) {
    // Mostly one value per column; bit 7 asks for another count.
    const std::uint8_t head = in.u8();
    const std::size_t n = (head & 0x80) ? (head & 0x7f) % (ncols + 3) : ncols;
    std::vector<kvex_col_value> v(n);
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint8_t kb = in.u8();
      const std::uint32_t right = i < ncols ? static_cast<std::uint32_t>(ckind_of(rt.column(i).phys.kind)) : 0;
      switch (kb >> 6) {
        case 0:
        case 1: v[i].kind = right; break;
        case 2: v[i].kind = KVEX_KIND_NULL; break;
        default: v[i].kind = kb & 0x0f; break;
      }
      if (v[i].kind == KVEX_KIND_BYTES) {
        const std::uint8_t len = in.u8();
        switch (kb & 0x30) {
          case 0x00:
          case 0x10: {  // bytes of the input
            const auto [p, got] = in.take(len);
            v[i].w0 = reinterpret_cast<std::uint64_t>(p);
            v[i].w1 = got;
            break;
          }
          case 0x20:  // no pointer, with or without a length
            v[i].w0 = 0;
            v[i].w1 = len & 1 ? in.u64() : 0;
            break;
          default:  // a length no 32-bit slot can describe, refused before anything is read
            v[i].w0 = reinterpret_cast<std::uint64_t>(data);
            v[i].w1 = in.u64() | 0x1'0000'0000ull;
            break;
        }
      } else {
        v[i].w0 = in.u64();
        v[i].w1 = in.u64();
      }
    }
    const kvex_status want = expected_status(rt, v);
    const Snapshot before = snapshot(rs);
    const kvex_status got = kvex_rows_append(rs, v.data(), v.size());
    if (got != want) std::abort();
    if (got != KVEX_OK) {
      if (!same(before, snapshot(rs))) std::abort();
      continue;
    }
    if (rt.num_columns() == 0) {
      // A row of no bytes is no row: nothing changes.
      if (!same(before, snapshot(rs))) std::abort();
      continue;
    }
    ++written;
    if (kvex_rows_len(rs) != written) std::abort();
    // The new row is the last one iteration yields, in the last part.
    kvex_row_iter it = kvex_rows_iter(rs);
    kvex_row row{}, last{};
    std::uint64_t seen = 0;
    while (kvex_row_iter_next(&it, &row)) {
      last = row;
      ++seen;
    }
    if (seen != written || kvex_row_iter_next(&it, &row)) std::abort();
    check_row(last, rt, v);
    // What the writer makes passes the check a received part must pass.
    for (const auto& p : rs->rows.buffers())
      if (check_part(rt, p)) std::abort();
  }
  kvex_rows_destroy(rs);
  return 0;
}
