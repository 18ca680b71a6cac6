// Packing columns of values (a NumPy structured array's fields, a frame's
// columns, Arrow arrays) into rows of a table's layout, column by column:
// offsets, padding and null flags as the row type says, values converted
// where no value can change on the way (wider integers, floats that hold the
// integer exactly), and every value that would change refused with the
// column and the first row it is in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "kvex/error/error_report.hpp"
#include "kvex/rows/rows.hpp"
#include "kvex/types/row_type.hpp"

namespace kvex {

// The element type of a source column.
enum class SourceKind : std::uint8_t { Bool, Int, Uint, Float };

// One column of `rows` values: value r starts at `data + r * stride`, each
// value one element of `bytes` bytes (1, 2, 4 or 8; 4 or 8 for floats), or
// for a pair column two elements, the second `second` bytes after the first.
// `valid`, when given, holds one byte per row (at `valid + r * valid_stride`):
// 0 for a null; or, with `valid_bits`, one bit per row, least significant
// first, row r's at bit `valid_bit_offset + r` (Arrow's validity bitmaps).
// Integer times in a unit finer than the second give `per_second`: the
// values are divided by it, and one that is not a whole number of seconds is
// refused.
struct ColumnSource {
  std::size_t column = 0;  // the row type's column it fills
  SourceKind kind = SourceKind::Int;
  std::uint8_t bytes = 8;
  const std::uint8_t* data = nullptr;
  std::ptrdiff_t stride = 0;
  std::ptrdiff_t second = 0;  // pairs only
  const std::uint8_t* valid = nullptr;
  std::ptrdiff_t valid_stride = 1;
  bool valid_bits = false;
  std::size_t valid_bit_offset = 0;
  std::int64_t per_second = 1;
};

// Data that cannot become rows of the table; `row` is the first row at
// fault, when one is.
struct PackError {
  std::string column;
  std::optional<std::size_t> row;
  std::string why;
  std::string message() const;
};

// The rows, packed in `rt`'s layout, one part ready to insert. Every column
// of `rt` needs exactly one source; columns of variable length cannot be
// packed from sources (yet) and are refused.
Result<ByteBuf> pack_columns(const RowType& rt, std::span<const ColumnSource> sources, std::size_t rows);

// The same into `out`, which holds exactly `rows` rows of `rt` and is zeroed;
// `first_row` only numbers the rows in errors (the rows of a batch that
// follows others).
Result<void> pack_columns_into(const RowType& rt, std::span<const ColumnSource> sources, std::size_t rows,
                               std::span<std::uint8_t> out, std::size_t first_row = 0);

}  // namespace kvex
