/*
 * Converts single column values between packed rows and tagged values. Reading picks a decoder
 * from the column's physical kind and width and reports null or malformed data through the
 * result's kind. Writing takes one tagged pair of 64-bit words per column, checks them all while
 * adding up the row's size, and only then appends the row and fills it. Both directions rely on
 * the row type for offsets, widths and null bits, so they must be given the type the row was built
 * with.
 */
#include "kvex/rows/column_value.hpp"
#include "kvex/log/targets.hpp"

#include <array>
#include <bit>
#include <cstring>

#include "kvex/log/logger.hpp"

namespace kvex {

// Takes the raw number, not the enum, because callers may pass any value: 10 and above read as
// "Invalid" instead of indexing past the table. The table's order must follow the numbering of
// CKind.
std::string_view ckind_name(std::uint32_t kind) {
  static constexpr std::array<std::string_view, 10> names = {"Invalid", "Int",   "Uint", "Float", "IPair",
                                                             "UPair",   "FPair", "Bool", "Bytes", "Null"};
  return kind < names.size() ? names[kind] : std::string_view("Invalid");
}

CKind ckind_of(PhysKind k) {
  switch (k) {
    case PhysKind::Bool: return CKind::Bool;
    case PhysKind::Varlen: return CKind::Bytes;
    case PhysKind::Int: return CKind::Int;
    case PhysKind::Uint: return CKind::Uint;
    case PhysKind::Float: return CKind::Float;
    case PhysKind::IPair: return CKind::IPair;
    case PhysKind::UPair: return CKind::UPair;
    case PhysKind::FPair: return CKind::FPair;
  }
  return CKind::Invalid;
}

namespace {

// Widths are in bits. The narrow cases go through signed types so the sign survives widening: byte
// 0xFF gives -1, not 255.
std::int64_t read_int(const std::uint8_t* p, unsigned width) {
  switch (width) {
    case 8: return static_cast<std::int8_t>(*p);
    case 16: return load_le<std::int16_t>(p);
    case 32: return load_le<std::int32_t>(p);
    default: return load_le<std::int64_t>(p);
  }
}

std::uint64_t read_uint(const std::uint8_t* p, unsigned width) {
  switch (width) {
    case 8: return *p;
    case 16: return load_le<std::uint16_t>(p);
    case 32: return load_le<std::uint32_t>(p);
    default: return load_le<std::uint64_t>(p);
  }
}

double read_float(const std::uint8_t* p, unsigned width) {
  if (width == 32) return load_le<float>(p);
  return load_le<double>(p);
}

// Serves signed and unsigned columns alike, since keeping the low bits of a two's complement word
// gives the right narrow value: -1 arrives as all ones and is stored as 0xFF at width 8. Higher
// bits are dropped, so 300 at width 8 becomes 44.
void write_int(std::uint8_t* p, unsigned width, std::uint64_t v) {
  switch (width) {
    case 8: *p = static_cast<std::uint8_t>(v); break;
    case 16: store_le(p, static_cast<std::uint16_t>(v)); break;
    case 32: store_le(p, static_cast<std::uint32_t>(v)); break;
    default: store_le(p, v); break;
  }
}

// The word holds the bits of a double whatever the column's width, so a 32-bit column needs a
// numeric conversion, not a copy of half the bits.
void write_float(std::uint8_t* p, unsigned width, std::uint64_t bits) {
  const double d = std::bit_cast<double>(bits);
  if (width == 32) {
    store_le(p, static_cast<float>(d));
  } else {
    store_le(p, d);
  }
}

}  // namespace

ColumnValue read_column(std::span<const std::uint8_t> row, const RowType& rt, std::size_t i) {
  ColumnValue v;
  if (i >= rt.num_columns()) return v;
  const Column& c = rt.column(i);
  if (c.nullable) {
    // The length is checked before the null bit is looked up, so a truncated row is reported as
    // malformed, not as null or present.
    if (row.size() < rt.row_size()) {
      v.kind = ColumnValue::Kind::Malformed;
      return v;
    }
    if (rt.is_null(row, i)) {
      v.kind = ColumnValue::Kind::Null;
      return v;
    }
  }
  const auto bytes = rt.value_bytes(row, i);
  if (!bytes) {
    v.kind = ColumnValue::Kind::Malformed;
    return v;
  }
  const std::uint8_t* p = bytes->data();
  const unsigned w = c.phys.width;
  // Width describes one element of a pair, so this is the byte distance to the second: 4 for a
  // pair of 32-bit values.
  const unsigned half = w / 8;
  using K = ColumnValue::Kind;
  switch (c.phys.kind) {
    case PhysKind::Bool:
      v.kind = K::Bool;
      v.b = *p != 0;
      break;
    case PhysKind::Int:
      v.kind = K::Int;
      v.i[0] = read_int(p, w);
      break;
    case PhysKind::Uint:
      v.kind = K::Uint;
      v.u[0] = read_uint(p, w);
      break;
    case PhysKind::Float:
      v.kind = K::Float;
      v.f[0] = read_float(p, w);
      break;
    case PhysKind::IPair:
      v.kind = K::IPair;
      v.i[0] = read_int(p, w);
      v.i[1] = read_int(p + half, w);
      break;
    case PhysKind::UPair:
      v.kind = K::UPair;
      v.u[0] = read_uint(p, w);
      v.u[1] = read_uint(p + half, w);
      break;
    case PhysKind::FPair:
      v.kind = K::FPair;
      v.f[0] = read_float(p, w);
      v.f[1] = read_float(p + half, w);
      break;
    case PhysKind::Varlen:
      v.kind = K::Bytes;
      v.bytes = *bytes;
      break;
  }
  return v;
}

// Runs in two passes, so a refused row leaves `rows` untouched. The first pass also guarantees the
// second that each kind matches its column.
std::uint32_t write_row(Rows& rows, std::span<const CValue> values) {
  const RowType& rt = rows.rtype();
  constexpr std::string_view target = log::targets::kCApi;
  if (values.size() != rt.num_columns()) {
    log::error(target, "Invalid number of columns (expected {}, got {})", rt.num_columns(), values.size());
    return kWriteBadNumColumns;
  }
  std::size_t total = rt.row_size();
  for (std::size_t i = 0; i < values.size(); ++i) {
    const Column& c = rt.column(i);
    const std::uint32_t kind = values[i].kind;
    // Kinds must match exactly, with no conversion: an Int is refused for a Uint column.
    const bool ok = kind == static_cast<std::uint32_t>(ckind_of(c.phys.kind)) ||
                    (kind == static_cast<std::uint32_t>(CKind::Null) && c.nullable);
    if (!ok) {
      log::error(target, "Invalid type {} for column ({}: {})", ckind_name(kind), c.name, c.logical_type.to_string());
      return kWriteBadColumnType;
    }
    if (kind == static_cast<std::uint32_t>(CKind::Bytes)) {
      // For bytes, w0 is the address and w1 the length. A null address with length 0 is accepted
      // as an empty value.
      if (values[i].w0 == 0 && values[i].w1 != 0) {
        log::error(target, "Invalid bytes for column ({}: {}): null pointer with length {}", c.name,
                   c.logical_type.to_string(), values[i].w1);
        return kWriteInvalidArgument;
      }
      // Saturate rather than wrap; the size check below refuses it.
      total = values[i].w1 > 0xFFFFFFFFull ? 0x1'0000'0000ull + total : total + values[i].w1;
    }
  }
  // A slot records 32-bit offsets and lengths; a row that cannot be described
  // by them cannot be written.
  if (total > 0xFFFFFFFFull) {
    log::error(target, "Row too large ({} bytes, at most 4294967295)", total);
    return kWriteInvalidArgument;
  }
  auto row = rows.append_row(total);
  std::uint8_t* base = row.data();
  // Offset from the row's start where the next variable-length value goes. With a fixed part of 16
  // bytes and values of 5 and 3 bytes, the slots hold (16, 5) and (21, 3), and the total is 24.
  std::size_t var = rt.row_size();
  for (std::size_t i = 0; i < values.size(); ++i) {
    const Column& c = rt.column(i);
    const CValue& v = values[i];
    std::uint8_t* p = base + c.offset;
    const unsigned w = c.phys.width;
    switch (static_cast<CKind>(v.kind)) {
      case CKind::Null: {
        const auto nb = rt.null_bit(i);
        base[nb.byte] |= nb.mask;
        // A null still gets a slot with an offset inside the row's bounds and length 0; `var` does
        // not move, so it takes no space.
        if (c.phys.kind == PhysKind::Varlen) {
          store_le(p, static_cast<std::uint32_t>(var));
          store_le(p + 4, std::uint32_t{0});
        }
        break;
      }
      // Only the low byte counts, and it is stored as exactly 0 or 1.
      case CKind::Bool: *p = (v.w0 & 0xFF) ? 1 : 0; break;
      case CKind::Int:
      case CKind::Uint: write_int(p, w, v.w0); break;
      case CKind::Float: write_float(p, w, v.w0); break;
      case CKind::IPair:
      case CKind::UPair:
        write_int(p, w, v.w0);
        write_int(p + w / 8, w, v.w1);
        break;
      case CKind::FPair:
        write_float(p, w, v.w0);
        write_float(p + w / 8, w, v.w1);
        break;
      case CKind::Bytes: {
        const std::size_t len = v.w1;
        store_le(p, static_cast<std::uint32_t>(var));
        store_le(p + 4, static_cast<std::uint32_t>(len));
        // The address may be null when the length is 0, and memcpy must not be given a null
        // pointer even then.
        if (len) std::memcpy(base + var, reinterpret_cast<const void*>(static_cast<std::uintptr_t>(v.w0)), len);
        var += len;
        break;
      }
      case CKind::Invalid: break;  // refused above
    }
  }
  return kWriteOk;
}

}  // namespace kvex
