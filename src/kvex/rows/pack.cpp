#include "kvex/rows/pack.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "kvex/error/utf8.hpp"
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

Element read(SourceKind kind, std::uint8_t bytes, const std::uint8_t* p) {
  Element e;
  switch (kind) {
    case SourceKind::Bool: e.u = *p != 0; break;
    case SourceKind::Int:
      switch (bytes) {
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
      d = static_cast<double>(e.i);
      // Exact only when it converts back to the same integer.
      if (!(d >= -0x1p63 && d < 0x1p63) || static_cast<std::int64_t>(d) != e.i) return false;
    } else {
      d = static_cast<double>(e.u);
      if (!(d < 0x1p64) || static_cast<std::uint64_t>(d) != e.u) return false;
    }
    if (width == 32) {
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
  const std::int64_t smax = static_cast<std::int64_t>(umax >> 1);
  std::uint64_t bits;
  if (kind == SourceKind::Int) {
    if (target == PhysKind::Int) {
      if (e.i > smax || e.i < -smax - 1) return false;
    } else if (e.i < 0 || static_cast<std::uint64_t>(e.i) > umax) {
      return false;
    }
    bits = static_cast<std::uint64_t>(e.i);
  } else {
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
    const std::size_t bit = s.valid_bit_offset + r;
    return (s.valid[bit / 8] >> (bit % 8) & 1) == 0;
  }
  return s.valid[static_cast<std::ptrdiff_t>(r) * s.valid_stride] == 0;
}

// Integer times in a finer unit, as whole seconds; false when not whole.
bool in_seconds(const ColumnSource& s, Element& e) {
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

}  // namespace

Result<void> pack_columns_into(const RowType& rt, std::span<const ColumnSource> sources, std::size_t rows,
                               std::span<std::uint8_t> out, std::size_t first_row, const PackRules& rules) {
  const std::size_t n = rt.num_columns();
  if (!rules.no_nan.empty() && rules.no_nan.size() != n)
    return fail(PackError{"", std::nullopt, fmt::format("{} NaN rules for {} columns", rules.no_nan.size(), n)});
  std::vector<const ColumnSource*> by_column(n, nullptr);
  for (const ColumnSource& s : sources) {
    if (s.column >= n) return fail(PackError{"", std::nullopt, fmt::format("the table has no column {}", s.column)});
    const Column& c = rt.column(s.column);
    if (by_column[s.column]) return fail(PackError{c.name, std::nullopt, "given twice"});
    by_column[s.column] = &s;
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
    if (!by_column[i]) return fail(PackError{rt.column(i).name, std::nullopt, "no data given for it"});

  const std::size_t size = rt.row_size();
  if (out.size() != rows * size)
    return fail(PackError{"", std::nullopt, fmt::format("{} rows do not fill {} bytes", rows, out.size())});
  // Column by column: each source is read in order, once.
  for (std::size_t i = 0; i < n; ++i) {
    const Column& c = rt.column(i);
    const ColumnSource& s = *by_column[i];
    const PhysKind target = element_kind(c.phys.kind);
    const unsigned width = target == PhysKind::Bool ? 8 : c.phys.width;
    const bool pair = is_pair(c.phys.kind);
    const bool no_nan = !rules.no_nan.empty() && rules.no_nan[i] && target == PhysKind::Float;
    const auto nb = rt.null_bit(i);
    const std::uint8_t* src = s.data;
    std::uint8_t* row = out.data();
    for (std::size_t r = 0; r < rows; ++r, src += s.stride, row += size) {
      const std::size_t at = first_row + r;
      std::uint8_t* slot = row + c.offset;
      if (s.kinds) {
        const std::uint8_t* k = s.kinds + static_cast<std::ptrdiff_t>(r) * s.kind_stride;
        const bool null_first = k[0] == static_cast<std::uint8_t>(ValueKind::Null);
        const bool null_second = pair && k[1] == static_cast<std::uint8_t>(ValueKind::Null);
        if (null_first && (!pair || null_second)) {
          if (!c.nullable) return fail(PackError{c.name, at, "a null in a column that takes no nulls"});
          row[nb.byte] |= nb.mask;
          continue;
        }
        if (null_first || null_second) return fail(PackError{c.name, at, "a null inside a pair"});
        for (unsigned e = 0; e < (pair ? 2u : 1u); ++e) {
          auto why = put_value(target, width, c.logical_type, static_cast<ValueKind>(k[e]), src + e * s.second,
                               slot + e * (width / 8), no_nan);
          if (!why.empty()) return fail(PackError{c.name, at, std::move(why)});
        }
        continue;
      }
      if (s.valid && is_null(s, r)) {
        if (!c.nullable) return fail(PackError{c.name, at, "a null in a column that takes no nulls"});
        row[nb.byte] |= nb.mask;
        continue;
      }
      if (target == PhysKind::Bool) {
        *slot = *src != 0;
        continue;
      }
      Element first = read(s.kind, s.bytes, src);
      if (s.per_second != 1 && !in_seconds(s, first)) return fail(PackError{c.name, at, not_whole_seconds(s, first)});
      bool ok = put(target, width, s.kind, first, slot);
      Element bad = first;
      if (ok && pair) {
        Element second = read(s.kind, s.bytes, src + s.second);
        if (s.per_second != 1 && !in_seconds(s, second))
          return fail(PackError{c.name, at, not_whole_seconds(s, second)});
        ok = put(target, width, s.kind, second, slot + width / 8);
        if (ok && no_nan && std::isnan(second.f)) return fail(PackError{c.name, at, kNanDimension});
        bad = second;
      }
      if (!ok) return fail(PackError{c.name, at, not_held(shown_value(s.kind, bad), c.logical_type)});
      if (no_nan && s.kind == SourceKind::Float && std::isnan(first.f))
        return fail(PackError{c.name, at, kNanDimension});
    }
  }
  return {};
}

Result<void> check_packed(const RowType& rt, std::span<const std::uint8_t> rows, const PackRules& rules) {
  if (rules.no_nan.empty()) return {};
  const std::size_t size = rt.row_size();
  if (size == 0 || rules.no_nan.size() != rt.num_columns()) return {};
  for (std::size_t i = 0; i < rt.num_columns(); ++i) {
    const Column& c = rt.column(i);
    if (!rules.no_nan[i] || element_kind(c.phys.kind) != PhysKind::Float) continue;
    const unsigned bytes = c.phys.width / 8;
    const unsigned elements = is_pair(c.phys.kind) ? 2 : 1;
    const auto nb = rt.null_bit(i);
    for (std::size_t r = 0; r + size <= rows.size(); r += size) {
      const std::uint8_t* row = rows.data() + r;
      if (c.nullable && (row[nb.byte] & nb.mask)) continue;
      for (unsigned e = 0; e < elements; ++e) {
        const std::uint8_t* p = row + c.offset + e * bytes;
        const double d = bytes == 4 ? static_cast<double>(load_le<float>(p)) : load_le<double>(p);
        if (std::isnan(d)) return fail(PackError{c.name, r / size, kNanDimension});
      }
    }
  }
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
  ByteBuf out;
  out.resize(rows * size);
  if (!out.empty()) std::memset(out.data(), 0, out.size());
  auto packed = pack_columns_into(rt, sources, rows, out, 0, rules);
  if (!packed) return forward_error(std::move(packed));
  return out;
}

}  // namespace kvex
