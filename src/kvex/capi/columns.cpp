/*
 * Reads single columns of a row for C callers. Each accessor decodes the column anew through
 * read() and stores nothing, so calls may come in any order. kvex_row_col reports the kind with
 * two 64-bit words; the typed accessors answer zero, false or an empty slice when the kind is not
 * theirs.
 */
#include <bit>

#include "kvex.h"
#include "kvex/capi/objects.hpp"
#include "kvex/rows/column_value.hpp"

namespace {

using Kind = kvex::ColumnValue::Kind;

// No record for a bad index here: reading past the last column is how a C
// loop over an unknown row type ends.
kvex::ColumnValue read(const kvex_row* row, uint32_t c) {
  // Both row and row->rtype are dereferenced here, so neither may be null.
  return kvex::read_column(std::span<const uint8_t>(row->data, static_cast<std::size_t>(row->len)), row->rtype->rt, c);
}

}  // namespace

extern "C" {

KVEX_API kvex_col_value kvex_row_col(const kvex_row* row, uint32_t c) {
  const auto v = read(row, c);
  switch (v.kind) {
    // The first word is the address of the bytes and the second their count.
    case Kind::Bytes: return {KVEX_KIND_BYTES, reinterpret_cast<uint64_t>(v.bytes.data()), v.bytes.size()};
    case Kind::Null: return {KVEX_KIND_NULL, 0, 0};
    case Kind::Bool: return {KVEX_KIND_BOOL, v.b ? 1u : 0u, 0};
    // The cast keeps the two's complement bits: -1 travels as 0xFFFFFFFFFFFFFFFF, and casting back
    // to int64_t restores it.
    case Kind::Int: return {KVEX_KIND_INT, static_cast<uint64_t>(v.i[0]), 0};
    case Kind::Uint: return {KVEX_KIND_UINT, v.u[0], 0};
    // Carries the bits, not the number: 1.0 becomes 0x3FF0000000000000, where a numeric cast would
    // give 1 and lose fractions.
    case Kind::Float: return {KVEX_KIND_FLOAT, std::bit_cast<uint64_t>(v.f[0]), 0};
    case Kind::IPair: return {KVEX_KIND_IPAIR, static_cast<uint64_t>(v.i[0]), static_cast<uint64_t>(v.i[1])};
    case Kind::UPair: return {KVEX_KIND_UPAIR, v.u[0], v.u[1]};
    case Kind::FPair: return {KVEX_KIND_FPAIR, std::bit_cast<uint64_t>(v.f[0]), std::bit_cast<uint64_t>(v.f[1])};
    case Kind::BadIndex:
    case Kind::Malformed: break;
  }
  return {KVEX_KIND_INVALID, 0, 0};
}

// False also covers a bad index or malformed data, so it does not promise a readable value.
KVEX_API bool kvex_row_col_is_null(const kvex_row* row, uint32_t c) { return read(row, c).kind == Kind::Null; }

KVEX_API bool kvex_row_col_bool(const kvex_row* row, uint32_t c) {
  const auto v = read(row, c);
  return v.kind == Kind::Bool && v.b;
}

KVEX_API int64_t kvex_row_col_int(const kvex_row* row, uint32_t c) {
  const auto v = read(row, c);
  // No conversion between kinds: a Uint column holding 5 answers 0 here.
  return v.kind == Kind::Int ? v.i[0] : 0;
}

KVEX_API uint64_t kvex_row_col_uint(const kvex_row* row, uint32_t c) {
  const auto v = read(row, c);
  return v.kind == Kind::Uint ? v.u[0] : 0;
}

KVEX_API double kvex_row_col_float(const kvex_row* row, uint32_t c) {
  const auto v = read(row, c);
  return v.kind == Kind::Float ? v.f[0] : 0.0;
}

KVEX_API kvex_ipair kvex_row_col_ipair(const kvex_row* row, uint32_t c) {
  const auto v = read(row, c);
  return v.kind == Kind::IPair ? kvex_ipair{v.i[0], v.i[1]} : kvex_ipair{0, 0};
}

KVEX_API kvex_upair kvex_row_col_upair(const kvex_row* row, uint32_t c) {
  const auto v = read(row, c);
  return v.kind == Kind::UPair ? kvex_upair{v.u[0], v.u[1]} : kvex_upair{0, 0};
}

KVEX_API kvex_fpair kvex_row_col_fpair(const kvex_row* row, uint32_t c) {
  const auto v = read(row, c);
  return v.kind == Kind::FPair ? kvex_fpair{v.f[0], v.f[1]} : kvex_fpair{0.0, 0.0};
}

KVEX_API kvex_bslice kvex_row_col_bslice(const kvex_row* row, uint32_t c) {
  const auto v = read(row, c);
  if (v.kind != Kind::Bytes) return {nullptr, 0};
  return {v.bytes.data(), v.bytes.size()};
}

}  // extern "C"
