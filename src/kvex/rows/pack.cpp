#include "kvex/rows/pack.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/steady_timer.hpp>

#include "kvex/error/utf8.hpp"
#include "kvex/runtime/runtime.hpp"
#include "kvex/util/huge_pages.hpp"
#include "kvex/util/text.hpp"

namespace kvex {

std::string PackError::message() const {
  std::string out = column.empty() ? why : fmt::format("column {}: {}", quoted(shown(column)), why);
  if (row) out += fmt::format(" (row {})", *row);
  return out;
}

namespace {

const char* kind_name(SourceKind k) {
  switch (k) {
    case SourceKind::Bool: return "booleans";
    case SourceKind::Int: return "signed integers";
    case SourceKind::Uint: return "unsigned integers";
    case SourceKind::Float: return "floats";
  }
  return "?";
}

// One element as read from a source: exactly one of the three is meant,
// by the source's kind.
struct Element {
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double f = 0;
};

// Widens the value at p to 64 bits. The size must have been checked before, because an unlisted
// integer size is read as eight bytes.
Element read(SourceKind kind, std::uint8_t bytes, const std::uint8_t* p) {
  Element e;
  switch (kind) {
    case SourceKind::Bool: e.u = *p != 0; break;
    case SourceKind::Int:
      switch (bytes) {
        // The cast keeps the sign, so the byte 0xFF reads as -1 and not 255.
        case 1: e.i = static_cast<std::int8_t>(*p); break;
        case 2: e.i = load_le<std::int16_t>(p); break;
        case 4: e.i = load_le<std::int32_t>(p); break;
        default: e.i = load_le<std::int64_t>(p); break;
      }
      break;
    case SourceKind::Uint:
      switch (bytes) {
        case 1: e.u = *p; break;
        case 2: e.u = load_le<std::uint16_t>(p); break;
        case 4: e.u = load_le<std::uint32_t>(p); break;
        default: e.u = load_le<std::uint64_t>(p); break;
      }
      break;
    case SourceKind::Float: e.f = bytes == 4 ? static_cast<double>(load_le<float>(p)) : load_le<double>(p); break;
  }
  return e;
}

std::string shown_value(SourceKind kind, const Element& e) {
  switch (kind) {
    case SourceKind::Int: return std::to_string(e.i);
    case SourceKind::Float: return fmt::format("{}", e.f);
    default: return std::to_string(e.u);
  }
}

// Writes one element into a slot of `width` bits of kind `target` (Int,
// Uint or Float); false when the value would change on the way.
bool put(PhysKind target, unsigned width, SourceKind kind, const Element& e, std::uint8_t* out) {
  if (target == PhysKind::Float) {
    double d;
    if (kind == SourceKind::Float) {
      d = e.f;
    } else if (kind == SourceKind::Int) {
      // The cast can round: 2^53 + 1 becomes 2^53, which converts back to another integer and is
      // refused. The largest int64 rounds up to 2^63, where converting back would be undefined, so
      // the range is tested before the comparison.
      d = static_cast<double>(e.i);
      // Exact only when it converts back to the same integer.
      if (!(d >= -0x1p63 && d < 0x1p63) || static_cast<std::int64_t>(d) != e.i) return false;
    } else {
      d = static_cast<double>(e.u);
      if (!(d < 0x1p64) || static_cast<std::uint64_t>(d) != e.u) return false;
    }
    if (width == 32) {
      // A 32-bit slot takes 0.5 but refuses the double 0.1, which comes back from float as a
      // different number. NaN never equals itself, so it is let through explicitly.
      const float f = static_cast<float>(d);
      if (!std::isnan(d) && static_cast<double>(f) != d) return false;
      store_le(out, f);
    } else {
      store_le(out, d);
    }
    return true;
  }
  if (kind == SourceKind::Float) return false;  // refused by kind before this
  // Integers, against the slot's range.
  const std::uint64_t umax = width == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << width) - 1;
  // At width 8 umax is 255, so smax is 127 and the lowest signed value, -smax - 1, is -128. Width
  // 64 has its own case for umax because shifting a 64-bit value by 64 is undefined.
  const std::int64_t smax = static_cast<std::int64_t>(umax >> 1);
  std::uint64_t bits;
  if (kind == SourceKind::Int) {
    if (target == PhysKind::Int) {
      if (e.i > smax || e.i < -smax - 1) return false;
    } else if (e.i < 0 || static_cast<std::uint64_t>(e.i) > umax) {
      return false;
    }
    // A negative value keeps its two's complement bits, and the cast to the slot's width keeps the
    // low ones: -2 is stored in 16 bits as 0xFFFE.
    bits = static_cast<std::uint64_t>(e.i);
  } else {
    // Booleans land here as 0 or 1. An unsigned 200 fits an 8-bit Uint slot but not an 8-bit Int
    // slot, whose limit is 127.
    if (e.u > (target == PhysKind::Int ? static_cast<std::uint64_t>(smax) : umax)) return false;
    bits = e.u;
  }
  switch (width) {
    case 8: *out = static_cast<std::uint8_t>(bits); break;
    case 16: store_le(out, static_cast<std::uint16_t>(bits)); break;
    case 32: store_le(out, static_cast<std::uint32_t>(bits)); break;
    default: store_le(out, bits); break;
  }
  return true;
}

// The element kind a column's slots hold.
PhysKind element_kind(PhysKind k) {
  switch (k) {
    case PhysKind::IPair: return PhysKind::Int;
    case PhysKind::UPair: return PhysKind::Uint;
    case PhysKind::FPair: return PhysKind::Float;
    default: return k;
  }
}

bool is_null(const ColumnSource& s, std::size_t r) {
  if (s.valid_bits) {
    // With valid_bit_offset 3, row 7 is bit 10, that is bit 2 of byte 1.
    const std::size_t bit = s.valid_bit_offset + r;
    return (s.valid[bit / 8] >> (bit % 8) & 1) == 0;
  }
  // The row number is made signed before the product so that a negative stride steps backwards.
  return s.valid[static_cast<std::ptrdiff_t>(r) * s.valid_stride] == 0;
}

// Integer times in a finer unit, as whole seconds; false when not whole.
bool in_seconds(const ColumnSource& s, Element& e) {
  // With per_second 1000, 5000 becomes 5 while 5001 and -1500 are refused. A refused element is
  // left undivided, so the error can show the value as given.
  if (s.kind == SourceKind::Int) {
    if (e.i % s.per_second != 0) return false;
    e.i /= s.per_second;
  } else if (s.kind == SourceKind::Uint) {
    if (e.u % static_cast<std::uint64_t>(s.per_second) != 0) return false;
    e.u /= static_cast<std::uint64_t>(s.per_second);
  }
  return true;
}

std::string not_whole_seconds(const ColumnSource& s, const Element& e) {
  return fmt::format("{} at {} a second is not a whole number of seconds",
                     s.kind == SourceKind::Int ? std::to_string(e.i) : std::to_string(e.u), s.per_second);
}

bool is_pair(PhysKind k) { return k == PhysKind::IPair || k == PhysKind::UPair || k == PhysKind::FPair; }

constexpr const char* kNanDimension = "NaN in a dimension of the table, where no box can select it";

const char* value_kind_name(ValueKind k) {
  switch (k) {
    case ValueKind::Null: return "a null";
    case ValueKind::Bool: return "a boolean";
    case ValueKind::Int:
    case ValueKind::Uint: return "an integer";
    case ValueKind::Float: return "a float";
  }
  return "a value of no known kind";
}

// Writes one value of its own kind into a slot; the refusal's reason, or
// nothing when it went in unchanged.
std::string put_value(PhysKind target, unsigned width, const LogicalType& type, ValueKind kind, const std::uint8_t* p,
                      std::uint8_t* out, bool no_nan) {
  Element e;
  SourceKind as = SourceKind::Int;
  switch (kind) {
    case ValueKind::Bool:
      e.u = load_le<std::uint64_t>(p) != 0;
      as = SourceKind::Bool;
      break;
    case ValueKind::Int:
      e.i = load_le<std::int64_t>(p);
      as = SourceKind::Int;
      break;
    case ValueKind::Uint:
      e.u = load_le<std::uint64_t>(p);
      as = SourceKind::Uint;
      break;
    case ValueKind::Float:
      e.f = load_le<double>(p);
      as = SourceKind::Float;
      break;
    default: return fmt::format("{} cannot be packed", value_kind_name(kind));
  }
  if (target == PhysKind::Bool) {
    if (kind != ValueKind::Bool)
      return fmt::format("a {} column takes booleans, not {} ({})", type.to_string(), value_kind_name(kind),
                         shown_value(as, e));
    *out = e.u != 0;
    return {};
  }
  if (kind == ValueKind::Float && target != PhysKind::Float) {
    // A float goes into an integer column only as the whole number it is.
    const double d = e.f;
    if (!(std::trunc(d) == d && d >= -0x1p63 && d < 0x1p64)) return not_held(shown_value(as, e), type);
    if (d < 0) {
      e.i = static_cast<std::int64_t>(d);
      as = SourceKind::Int;
    } else {
      e.u = static_cast<std::uint64_t>(d);
      as = SourceKind::Uint;
    }
    if (!put(target, width, as, e, out)) return not_held(fmt::format("{}", d), type);
    return {};
  }
  if (!put(target, width, as, e, out)) return not_held(shown_value(as, e), type);
  if (no_nan && kind == ValueKind::Float && std::isnan(e.f)) return kNanDimension;
  return {};
}

// ---- Packing in pieces ----------------------------------------------------------

// Pieces of about this many bytes of rows: small enough that a piece's rows
// stay in a core's cache while each of its columns is written and checked,
// large enough that sharing one out costs nothing next to its bytes.
constexpr std::size_t kPieceBytes = std::size_t{1} << 20;
// Below this one thread does everything: waking others would cost more.
constexpr std::size_t kParallelBytes = std::size_t{4} << 20;

// Copies `len` bytes a row for `rows` rows. A copy of a known small size
// compiles to a few moves where a call to memcpy per row would cost more
// than the bytes: sizes between the powers of two are two overlapping
// copies of the power below.
template <std::size_t N>
void copy_fixed(std::uint8_t* dst, std::size_t dst_stride, const std::uint8_t* src, std::ptrdiff_t src_stride,
                std::size_t rows, std::size_t len) {
  for (std::size_t r = 0; r < rows; ++r, dst += dst_stride, src += src_stride) {
    __builtin_memcpy(dst, src, N);
    __builtin_memcpy(dst + len - N, src + len - N, N);
  }
}

void copy_rows(std::uint8_t* dst, std::size_t dst_stride, const std::uint8_t* src, std::ptrdiff_t src_stride,
               std::size_t rows, std::size_t len) {
  if (len == 0) return;
  if (len == 1) return copy_fixed<1>(dst, dst_stride, src, src_stride, rows, len);
  if (len < 4) return copy_fixed<2>(dst, dst_stride, src, src_stride, rows, len);
  if (len < 8) return copy_fixed<4>(dst, dst_stride, src, src_stride, rows, len);
  if (len < 16) return copy_fixed<8>(dst, dst_stride, src, src_stride, rows, len);
  if (len <= 32) return copy_fixed<16>(dst, dst_stride, src, src_stride, rows, len);
  for (std::size_t r = 0; r < rows; ++r, dst += dst_stride, src += src_stride) std::memcpy(dst, src, len);
}

template <std::size_t N>
void zero_fixed(std::uint8_t* dst, std::size_t stride, std::size_t rows, std::size_t len) {
  for (std::size_t r = 0; r < rows; ++r, dst += stride) {
    __builtin_memset(dst, 0, N);
    __builtin_memset(dst + len - N, 0, N);
  }
}

void zero_rows(std::uint8_t* dst, std::size_t stride, std::size_t rows, std::size_t len) {
  if (len == 0) return;
  if (len == 1) return zero_fixed<1>(dst, stride, rows, len);
  if (len < 4) return zero_fixed<2>(dst, stride, rows, len);
  if (len < 8) return zero_fixed<4>(dst, stride, rows, len);
  if (len < 16) return zero_fixed<8>(dst, stride, rows, len);
  if (len <= 32) return zero_fixed<16>(dst, stride, rows, len);
  for (std::size_t r = 0; r < rows; ++r, dst += stride) std::memset(dst, 0, len);
}

// Whether the float of `bytes` bytes at p is a NaN, from its bits: all
// exponent bits set and a fraction that is not zero.
template <class U>
bool nan_bits(const std::uint8_t* p) {
  constexpr U sign = U{1} << (sizeof(U) * 8 - 1);
  constexpr U inf = sizeof(U) == 8 ? static_cast<U>(0x7ff0000000000000) : static_cast<U>(0x7f800000);
  return (load_le<U>(p) & ~sign) > inf;
}

// The first of `rows` rows whose float at `at` (`elements` of `bytes` each)
// is a NaN, skipping rows whose null flag `nb` is set when `nullable`.
// Blocks of rows are tested without a branch per row; a block that holds a
// NaN is then read again row by row.
template <class U>
std::optional<std::size_t> first_nan_of(const std::uint8_t* rows_at, std::size_t row_size, std::size_t rows,
                                        std::size_t at, unsigned elements, bool nullable, RowType::NullBit nb) {
  constexpr std::size_t kBlock = 512;
  const auto row_nan = [&](const std::uint8_t* row) {
    if (nullable && (row[nb.byte] & nb.mask)) return false;
    for (unsigned e = 0; e < elements; ++e)
      if (nan_bits<U>(row + at + e * sizeof(U))) return true;
    return false;
  };
  for (std::size_t first = 0; first < rows; first += kBlock) {
    const std::size_t end = std::min(rows, first + kBlock);
    bool any = false;
    const std::uint8_t* p = rows_at + first * row_size + at;
    for (std::size_t r = first; r < end; ++r, p += row_size) {
      any |= nan_bits<U>(p);
      if (elements == 2) any |= nan_bits<U>(p + sizeof(U));
    }
    if (!any) continue;
    for (std::size_t r = first; r < end; ++r)
      if (row_nan(rows_at + r * row_size)) return r;
  }
  return std::nullopt;
}

std::optional<std::size_t> first_nan(const RowType& rt, std::size_t column, const std::uint8_t* rows_at,
                                     std::size_t rows) {
  const Column& c = rt.column(column);
  const unsigned elements = is_pair(c.phys.kind) ? 2 : 1;
  if (c.phys.width == 32)
    return first_nan_of<std::uint32_t>(rows_at, rt.row_size(), rows, c.offset, elements, c.nullable,
                                       rt.null_bit(column));
  return first_nan_of<std::uint64_t>(rows_at, rt.row_size(), rows, c.offset, elements, c.nullable, rt.null_bit(column));
}

// A column's bytes as a source gives them, for every row: `len` bytes at
// `src + r * stride` go to offset `dst` of row r.
struct Copy {
  const std::uint8_t* src;
  std::ptrdiff_t stride;
  std::size_t dst;
  std::size_t len;
};

// Bytes of a row that no copy writes: `len` bytes at `at`.
struct Hole {
  std::size_t at;
  std::size_t len;
};

// How a packing goes, worked out once for all its rows.
struct Plan {
  std::vector<const ColumnSource*> by_column;
  // Columns whose values go in as the bytes the source holds: elements of
  // the column's own kind and width, without nulls or units, where no value
  // can change; the others are converted value by value.
  std::vector<bool> as_is;
  std::vector<bool> no_nan;  // float columns held to the NaN rule
  std::vector<Copy> copies;  // the as-is columns' bytes, neighbours joined
  std::vector<Hole> holes;   // padding, null flags and the converted columns' bytes
  bool any_converted = false;
};

bool takes_as_is(const Column& c, const ColumnSource& s) {
  if (s.kinds != nullptr || s.valid != nullptr || s.per_second != 1) return false;
  SourceKind want;
  switch (element_kind(c.phys.kind)) {
    case PhysKind::Int: want = SourceKind::Int; break;
    case PhysKind::Uint: want = SourceKind::Uint; break;
    case PhysKind::Float: want = SourceKind::Float; break;
    default: return false;  // booleans are written as 0 or 1, whatever byte the source holds
  }
  return s.kind == want && s.bytes * 8u == c.phys.width;
}

// What pack_columns_into refuses before it reads a value, and the plan.
Result<Plan> plan_packing(const RowType& rt, std::span<const ColumnSource> sources, std::size_t rows,
                          const PackRules& rules) {
  const std::size_t n = rt.num_columns();
  if (!rules.no_nan.empty() && rules.no_nan.size() != n)
    return fail(PackError{"", std::nullopt, fmt::format("{} NaN rules for {} columns", rules.no_nan.size(), n)});
  Plan plan;
  plan.by_column.assign(n, nullptr);
  for (const ColumnSource& s : sources) {
    if (s.column >= n) return fail(PackError{"", std::nullopt, fmt::format("the table has no column {}", s.column)});
    const Column& c = rt.column(s.column);
    if (plan.by_column[s.column]) return fail(PackError{c.name, std::nullopt, "given twice"});
    plan.by_column[s.column] = &s;
    // No row, no value to change: an empty column of any kind (an empty
    // frame's default float columns) fills a table's column with nothing.
    if (rows == 0) continue;
    const PhysKind target = element_kind(c.phys.kind);
    const std::string type = c.logical_type.to_string();
    if (c.phys.kind == PhysKind::Varlen)
      return fail(PackError{c.name, std::nullopt, fmt::format("{} columns cannot be packed from column data", type)});
    if (s.kinds) {
      // Values of their own kinds: 8 bytes each, the pair's second 8 on.
      if (rows > 0 && s.data == nullptr)
        return fail(PackError{c.name, std::nullopt, "no usable data (values without their bytes)"});
      if (is_pair(c.phys.kind) != (s.second != 0))
        return fail(PackError{c.name, std::nullopt, fmt::format("a {} column takes pairs of values", type)});
      continue;
    }
    const bool bytes_ok = s.kind == SourceKind::Bool ? s.bytes == 1
                          : s.kind == SourceKind::Float
                              ? (s.bytes == 4 || s.bytes == 8)
                              : (s.bytes == 1 || s.bytes == 2 || s.bytes == 4 || s.bytes == 8);
    if (!bytes_ok || (rows > 0 && s.data == nullptr))
      return fail(
          PackError{c.name, std::nullopt,
                    fmt::format("no usable data ({} of {} bytes)", kind_name(s.kind), static_cast<unsigned>(s.bytes))});
    if (s.per_second < 1) return fail(PackError{c.name, std::nullopt, "a unit of time finer than none"});
    // Whole kinds that would change every value on the way.
    if (target == PhysKind::Bool && s.kind != SourceKind::Bool)
      return fail(
          PackError{c.name, std::nullopt, fmt::format("a {} column takes booleans, not {}", type, kind_name(s.kind))});
    if ((target == PhysKind::Int || target == PhysKind::Uint) && s.kind == SourceKind::Float)
      return fail(
          PackError{c.name, std::nullopt, fmt::format("a {} column takes integers, not {}", type, kind_name(s.kind))});
    if (is_pair(c.phys.kind) != (s.second != 0))
      return fail(PackError{c.name, std::nullopt,
                            is_pair(c.phys.kind) ? fmt::format("a {} column takes two elements a row", type)
                                                 : fmt::format("a {} column takes one element a row", type)});
  }
  for (std::size_t i = 0; i < n; ++i)
    if (!plan.by_column[i]) return fail(PackError{rt.column(i).name, std::nullopt, "no data given for it"});

  plan.as_is.assign(n, false);
  plan.no_nan.assign(n, false);
  std::vector<bool> written(rt.row_size(), false);
  for (std::size_t i = 0; i < n; ++i) {
    const Column& c = rt.column(i);
    const ColumnSource& s = *plan.by_column[i];
    plan.no_nan[i] = !rules.no_nan.empty() && rules.no_nan[i] && element_kind(c.phys.kind) == PhysKind::Float;
    plan.as_is[i] = rows > 0 && takes_as_is(c, s);
    if (!plan.as_is[i]) {
      plan.any_converted = true;
      continue;
    }
    const std::size_t bytes = s.bytes;
    const unsigned elements = is_pair(c.phys.kind) ? 2 : 1;
    for (unsigned e = 0; e < elements; ++e) {
      const Copy next{s.data + e * s.second, s.stride, c.offset + e * bytes, bytes};
      // Neighbours in the row that lie side by side in one source (the
      // fields of a structured array) are copied as one.
      if (!plan.copies.empty()) {
        Copy& last = plan.copies.back();
        if (last.stride == next.stride && last.dst + last.len == next.dst && last.src + last.len == next.src) {
          last.len += next.len;
          continue;
        }
      }
      plan.copies.push_back(next);
    }
    for (std::size_t b = 0; b < c.size; ++b) written[c.offset + b] = true;
  }
  for (std::size_t b = 0; b < written.size();) {
    if (written[b]) {
      ++b;
      continue;
    }
    std::size_t e = b;
    while (e < written.size() && !written[e]) ++e;
    plan.holes.push_back({b, e - b});
    b = e;
  }
  return plan;
}

// Converts one column's values, rows [from, from + count), into `out` (the
// packing's row 0); the first value refused, numbered from `first_row`.
std::optional<PackError> convert_column(const RowType& rt, std::size_t i, const ColumnSource& s, bool no_nan,
                                        std::size_t from, std::size_t count, std::uint8_t* out, std::size_t first_row) {
  const Column& c = rt.column(i);
  const std::size_t size = rt.row_size();
  const PhysKind target = element_kind(c.phys.kind);
  const unsigned width = target == PhysKind::Bool ? 8 : c.phys.width;
  const bool pair = is_pair(c.phys.kind);
  const auto nb = rt.null_bit(i);
  const std::uint8_t* src = s.data + static_cast<std::ptrdiff_t>(from) * s.stride;
  std::uint8_t* row = out + from * size;
  for (std::size_t r = from; r < from + count; ++r, src += s.stride, row += size) {
    const std::size_t at = first_row + r;
    std::uint8_t* slot = row + c.offset;
    if (s.kinds) {
      const std::uint8_t* k = s.kinds + static_cast<std::ptrdiff_t>(r) * s.kind_stride;
      const bool null_first = k[0] == static_cast<std::uint8_t>(ValueKind::Null);
      const bool null_second = pair && k[1] == static_cast<std::uint8_t>(ValueKind::Null);
      if (null_first && (!pair || null_second)) {
        if (!c.nullable) return PackError{c.name, at, "a null in a column that takes no nulls"};
        row[nb.byte] |= nb.mask;
        continue;
      }
      if (null_first || null_second) return PackError{c.name, at, "a null inside a pair"};
      for (unsigned e = 0; e < (pair ? 2u : 1u); ++e) {
        auto why = put_value(target, width, c.logical_type, static_cast<ValueKind>(k[e]), src + e * s.second,
                             slot + e * (width / 8), no_nan);
        if (!why.empty()) return PackError{c.name, at, std::move(why)};
      }
      continue;
    }
    if (s.valid && is_null(s, r)) {
      if (!c.nullable) return PackError{c.name, at, "a null in a column that takes no nulls"};
      row[nb.byte] |= nb.mask;
      continue;
    }
    if (target == PhysKind::Bool) {
      *slot = *src != 0;
      continue;
    }
    Element first = read(s.kind, s.bytes, src);
    if (s.per_second != 1 && !in_seconds(s, first)) return PackError{c.name, at, not_whole_seconds(s, first)};
    bool ok = put(target, width, s.kind, first, slot);
    Element bad = first;
    if (ok && pair) {
      Element second = read(s.kind, s.bytes, src + s.second);
      if (s.per_second != 1 && !in_seconds(s, second)) return PackError{c.name, at, not_whole_seconds(s, second)};
      ok = put(target, width, s.kind, second, slot + width / 8);
      if (ok && no_nan && std::isnan(second.f)) return PackError{c.name, at, kNanDimension};
      bad = second;
    }
    if (!ok) return PackError{c.name, at, not_held(shown_value(s.kind, bad), c.logical_type)};
    if (no_nan && s.kind == SourceKind::Float && std::isnan(first.f)) return PackError{c.name, at, kNanDimension};
  }
  return std::nullopt;
}

// A refusal and the column it is in: of several, the one a packing column
// by column, each from its first row, would meet first.
struct Fault {
  std::size_t column;
  PackError error;
};

bool before(const Fault& a, const Fault& b) {
  return a.column != b.column ? a.column < b.column : a.error.row.value_or(0) < b.error.row.value_or(0);
}

// Cuts `rows` rows of `row_size` bytes into pieces, runs piece(first, count)
// on each (on the runtime's threads where there are enough bytes), and
// returns the fault met first, as packing column by column would.
template <class Piece>
std::optional<Fault> in_pieces(std::size_t rows, std::size_t row_size, Piece piece) {
  if (rows == 0) return std::nullopt;
  const std::size_t per_piece = std::max<std::size_t>(1, kPieceBytes / std::max<std::size_t>(row_size, 1));
  const std::size_t pieces = (rows + per_piece - 1) / per_piece;
  std::vector<std::optional<Fault>> faults(pieces);
  // The lowest column a fault was met in so far: a piece need not look at
  // columns past it, since any fault there comes after.
  std::atomic<std::size_t> lowest{std::numeric_limits<std::size_t>::max()};
  auto run = [&](std::size_t p) {
    const std::size_t first = p * per_piece;
    faults[p] = piece(first, std::min(per_piece, rows - first), lowest);
    if (!faults[p]) return;
    std::size_t seen = lowest.load(std::memory_order_relaxed);
    while (faults[p]->column < seen && !lowest.compare_exchange_weak(seen, faults[p]->column)) {
    }
  };
  if (rows * row_size < kParallelBytes || pieces < 2) {
    for (std::size_t p = 0; p < pieces; ++p) run(p);
  } else {
    run_shared(pieces, run);
  }
  std::optional<Fault> out;
  for (auto& f : faults)
    if (f && (!out || before(*f, *out))) out = std::move(f);
  return out;
}

// What the memory a packing writes holds before.
enum class Memory {
  Zeroed,  // zeroes, present
  Fresh,   // new pages, not yet present: made present piece by piece, just before they are written
  Reused,  // present, holding what an earlier use left
};

// Packs into `out` (rows of `rt`, all of them). Memory other than Zeroed is
// zeroed where nothing else is written.
Result<void> pack_rows(const RowType& rt, std::span<const ColumnSource> sources, std::size_t rows,
                       std::span<std::uint8_t> out, std::size_t first_row, const PackRules& rules, Memory memory) {
  auto planned = plan_packing(rt, sources, rows, rules);
  if (!planned) return forward_error(std::move(planned));
  const Plan& plan = *planned;
  const std::size_t n = rt.num_columns();
  const std::size_t size = rt.row_size();
  if (out.size() != rows * size)
    return fail(PackError{"", std::nullopt, fmt::format("{} rows do not fill {} bytes", rows, out.size())});
  auto piece = [&](std::size_t from, std::size_t count,
                   const std::atomic<std::size_t>& lowest) -> std::optional<Fault> {
    std::uint8_t* at = out.data() + from * size;
    if (memory != Memory::Zeroed) {
      if (memory == Memory::Fresh) prefault(at, count * size);
      if (plan.any_converted) {
        std::memset(at, 0, count * size);
      } else {
        for (const Hole& h : plan.holes) zero_rows(at + h.at, size, count, h.len);
      }
    }
    for (const Copy& c : plan.copies)
      copy_rows(at + c.dst, size, c.src + static_cast<std::ptrdiff_t>(from) * c.stride, c.stride, count, c.len);
    // Column by column, as the fault met first is that of the lowest column.
    for (std::size_t i = 0; i < n; ++i) {
      if (i > lowest.load(std::memory_order_relaxed)) break;
      if (plan.as_is[i]) {
        if (!plan.no_nan[i]) continue;
        if (auto r = first_nan(rt, i, at, count))
          return Fault{i, PackError{rt.column(i).name, first_row + from + *r, kNanDimension}};
        continue;
      }
      if (auto e = convert_column(rt, i, *plan.by_column[i], plan.no_nan[i], from, count, out.data(), first_row))
        return Fault{i, std::move(*e)};
    }
    return std::nullopt;
  };
  if (auto f = in_pieces(rows, size, piece)) return fail(std::move(f->error));
  return {};
}

// ---- The spare buffer -------------------------------------------------------------

// Below this a buffer comes from the allocator's own free lists, its pages
// mostly present already.
constexpr std::size_t kSpareMinBytes = std::size_t{8} << 20;
constexpr auto kSpareKept = std::chrono::seconds(1);

// The buffer given back last, if no packing has taken it since; swapped
// whole, so that neither side ever waits (nor, after a fork, finds a lock
// held by a thread that is gone). Never destroyed: a timer may still look at
// it at exit.
std::atomic<ByteBuf*> g_spare{nullptr};
// Counts the buffers given back: a timer frees the spare only if none came
// after the one it was started for.
std::atomic<std::uint64_t> g_spare_given{0};

void put_spare(std::unique_ptr<ByteBuf> b) {
  ByteBuf* none = nullptr;
  // Where another was given back meanwhile, that one stays: it is newer.
  if (g_spare.compare_exchange_strong(none, b.get(), std::memory_order_acq_rel)) b.release();
}

// The spare, sized to `bytes`, when it holds them without wasting more than
// as much again; otherwise nothing, and the spare stays.
ByteBuf take_spare(std::size_t bytes) {
  if (bytes < kSpareMinBytes) return {};
  std::unique_ptr<ByteBuf> s(g_spare.exchange(nullptr, std::memory_order_acq_rel));
  if (!s) return {};
  if (s->capacity() < bytes || s->capacity() / 2 > bytes) {
    put_spare(std::move(s));
    return {};
  }
  ByteBuf out = std::move(*s);
  out.resize(bytes);  // within its capacity: nothing moves, nothing is written
  return out;
}

}  // namespace

void give_back_rows(ByteBuf&& rows) {
  if (rows.capacity() < kSpareMinBytes || rows.get_allocator().slice) {
    ByteBuf gone = std::move(rows);
    return;
  }
  auto mine = std::make_unique<ByteBuf>(std::move(rows));
  mine->clear();
  const std::uint64_t given = g_spare_given.fetch_add(1, std::memory_order_acq_rel) + 1;
  delete g_spare.exchange(mine.release(), std::memory_order_acq_rel);
  auto timer = std::make_shared<asio::steady_timer>(runtime(), kSpareKept);
  timer->async_wait([timer, given](const boost::system::error_code&) {
    // Another buffer given back since has a timer of its own. (One given
    // back just after this load is freed early: no harm but a fresh buffer.)
    if (g_spare_given.load(std::memory_order_acquire) != given) return;
    delete g_spare.exchange(nullptr, std::memory_order_acq_rel);
  });
}

Result<void> pack_columns_into(const RowType& rt, std::span<const ColumnSource> sources, std::size_t rows,
                               std::span<std::uint8_t> out, std::size_t first_row, const PackRules& rules) {
  return pack_rows(rt, sources, rows, out, first_row, rules, Memory::Zeroed);
}

std::optional<std::span<const std::uint8_t>> packed_in_place(const RowType& rt, std::span<const ColumnSource> sources,
                                                             std::size_t rows) {
  // Every byte of a row must be a column's: padding and null flags are
  // zero in a row, whatever a caller's records hold there.
  if (rows == 0 || rt.any_nullable() || rt.any_varlen() || rt.unaligned_size() != rt.row_size()) return std::nullopt;
  auto plan = plan_packing(rt, sources, rows, {});
  if (!plan || plan->any_converted || plan->copies.size() != 1) return std::nullopt;
  const Copy& c = plan->copies.front();
  if (c.dst != 0 || c.len != rt.row_size() || c.stride != static_cast<std::ptrdiff_t>(c.len)) return std::nullopt;
  return std::span<const std::uint8_t>(c.src, rows * c.len);
}

Result<void> check_packed(const RowType& rt, std::span<const std::uint8_t> rows, const PackRules& rules) {
  if (rules.no_nan.empty()) return {};
  const std::size_t size = rt.row_size();
  if (size == 0 || rules.no_nan.size() != rt.num_columns()) return {};
  std::vector<std::size_t> checked;
  for (std::size_t i = 0; i < rt.num_columns(); ++i)
    if (rules.no_nan[i] && element_kind(rt.column(i).phys.kind) == PhysKind::Float) checked.push_back(i);
  if (checked.empty()) return {};
  auto piece = [&](std::size_t from, std::size_t count,
                   const std::atomic<std::size_t>& lowest) -> std::optional<Fault> {
    for (std::size_t i : checked) {
      if (i > lowest.load(std::memory_order_relaxed)) break;
      if (auto r = first_nan(rt, i, rows.data() + from * size, count))
        return Fault{i, PackError{rt.column(i).name, from + *r, kNanDimension}};
    }
    return std::nullopt;
  };
  if (auto f = in_pieces(rows.size() / size, size, piece)) return fail(std::move(f->error));
  return {};
}

std::string not_held(std::string_view value, const LogicalType& type) {
  return fmt::format("{} cannot be held by a {} column unchanged", value, type.to_string());
}

Result<std::vector<std::size_t>> match_columns(const RowType& rt, std::span<const std::string_view> given) {
  auto refuse = [](std::string why) { return fail(PackError{{}, std::nullopt, std::move(why)}); };
  std::unordered_map<std::string_view, std::size_t> by_name;
  for (std::size_t j = 0; j < given.size(); ++j)
    if (!by_name.emplace(given[j], j).second)
      return refuse(fmt::format("the data has a column {} more than once", quoted(shown(given[j]))));
  std::vector<std::size_t> out;
  out.reserve(rt.num_columns());
  for (const Column& c : rt.columns()) {
    auto it = by_name.find(c.name);
    if (it == by_name.end())
      return refuse(fmt::format("column {} of the table is missing from the data", quoted(shown(c.name))));
    out.push_back(it->second);
  }
  // Every table column found its own, so with as many names as columns
  // none is left over; otherwise the first given that no column took.
  if (given.size() > out.size()) {
    std::vector<bool> taken(given.size(), false);
    for (std::size_t j : out) taken[j] = true;
    for (std::size_t j = 0; j < given.size(); ++j)
      if (!taken[j])
        return refuse(fmt::format("the data has a column {} that the table does not have", quoted(shown(given[j]))));
  }
  return out;
}

Result<ByteBuf> pack_columns(const RowType& rt, std::span<const ColumnSource> sources, std::size_t rows,
                             const PackRules& rules) {
  const std::size_t size = rt.row_size();
  if (rows > std::numeric_limits<std::size_t>::max() / std::max<std::size_t>(size, 1))
    return fail(PackError{"", std::nullopt, fmt::format("{} rows cannot be held in memory", rows)});
  // Left as the allocator gives it: each piece is made present and zeroed
  // where nothing else is written on the thread that then writes it, which
  // costs one pass over the memory instead of three.
  ByteBuf out = take_spare(rows * size);
  const Memory memory = out.empty() ? Memory::Fresh : Memory::Reused;
  if (memory == Memory::Fresh) {
    out.resize(rows * size);
    advise_huge_pages(out.data(), out.size());
  }
  auto packed = pack_rows(rt, sources, rows, out, 0, rules, memory);
  if (!packed) return forward_error(std::move(packed));
  return out;
}

}  // namespace kvex
