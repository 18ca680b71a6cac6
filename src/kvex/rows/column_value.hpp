// Reading one column of one row, and writing a row from C values. The C and
// Python faces both read through `read_column`, so they always agree on what
// a column holds.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "kvex/rows/rows.hpp"
#include "kvex/types/row_type.hpp"

namespace kvex {

// Column kinds as the C interface numbers them; also the kinds of a C value.
enum class CKind : std::uint32_t {
  Invalid = 0,
  Int = 1,
  Uint = 2,
  Float = 3,
  IPair = 4,
  UPair = 5,
  FPair = 6,
  Bool = 7,
  Bytes = 8,
  Null = 9,
};

std::string_view ckind_name(std::uint32_t kind);
CKind ckind_of(PhysKind k);

struct ColumnValue {
  enum class Kind : std::uint8_t {
    Bytes,
    Null,
    Bool,
    Int,
    Uint,
    Float,
    IPair,
    UPair,
    FPair,
    BadIndex,
    // The row does not fit its row type (too short, or a slot pointing
    // outside it); nothing was read.
    Malformed,
  };
  Kind kind;
  union {
    bool b;
    std::int64_t i[2];
    std::uint64_t u[2];
    double f[2];
  };
  std::span<const std::uint8_t> bytes;  // Bytes: borrowed from the row

  ColumnValue() : kind(Kind::BadIndex), u{0, 0} {}
};

ColumnValue read_column(std::span<const std::uint8_t> row, const RowType& rt, std::size_t i);

// A C value: the C column kind and two 64-bit words (see kvex.h).
struct CValue {
  std::uint32_t kind;
  std::uint64_t w0;
  std::uint64_t w1;
};

// Status codes of a row write.
inline constexpr std::uint32_t kWriteOk = 0;
inline constexpr std::uint32_t kWriteInvalidArgument = 1;
inline constexpr std::uint32_t kWriteBadNumColumns = 4;
inline constexpr std::uint32_t kWriteBadColumnType = 5;

// Appends one row written from `values`; returns 0, or 4 (wrong number of
// values) or 5 (a value of the wrong kind) with an error record logged and
// the rows unchanged. A byte value given as a null pointer with a non-zero
// length, or a row whose bytes would not fit 32-bit slots, is refused with 1.
std::uint32_t write_row(Rows& rows, std::span<const CValue> values);

}  // namespace kvex
