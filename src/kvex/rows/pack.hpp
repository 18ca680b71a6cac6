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
#include <string_view>
#include <vector>

#include "kvex/error/error_report.hpp"
#include "kvex/rows/rows.hpp"
#include "kvex/types/row_type.hpp"

namespace kvex {

// The element type of a source column.
enum class SourceKind : std::uint8_t { Bool, Int, Uint, Float };

// The kind of one value given by itself, as a sequence of Python objects
// gives its values (see ColumnSource::kinds).
enum class ValueKind : std::uint8_t { Null = 0, Bool = 1, Int = 2, Uint = 3, Float = 4 };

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
  // Values that each carry their own kind, when given: one ValueKind byte
  // per element at `kinds + r * kind_stride` (a pair's second one byte on),
  // and each element 8 bytes of `data` (a bool as 0 or 1, an int64, a
  // uint64 or a double, by its kind); `kind`, `bytes` and `valid` are then
  // not read. Each value is held to the rule on its own, so a float that is
  // a whole number goes into an integer column, and 2.5 is refused.
  const std::uint8_t* kinds = nullptr;
  std::ptrdiff_t kind_stride = 1;
};

// What a packing refuses besides values the columns cannot hold: NaN in
// the columns marked here (one flag per column of the row type; none when
// empty). A table's dimensions are marked, since no box selects a NaN.
struct PackRules {
  std::vector<bool> no_nan;
};

// Data that cannot become rows of the table; `row` is the first row at
// fault, when one is.
struct PackError {
  std::string column;
  std::optional<std::size_t> row;
  std::string why;
  std::string message() const;
};

// Which of the columns given for an insert fills each column of `rt`,
// matched by name: element i is the position in `given` of the column named
// as rt's column i. Every column of the table needs one given column of its
// name and every given column must be one of the table's; a name given
// twice is refused (PackError naming the column, whichever comes first of
// the three, in the order of the names given).
Result<std::vector<std::size_t>> match_columns(const RowType& rt, std::span<const std::string_view> given);

// The rows, packed in `rt`'s layout, one part ready to insert. Every column
// of `rt` needs exactly one source; columns of variable length cannot be
// packed from sources (yet) and are refused.
//
// Large packings are cut into pieces of whole rows shared out over the
// runtime's threads; a refusal is still the one a packing column by column,
// each from its first row, meets first. Values of a column's own kind and
// width go in as the bytes they are, neighbouring columns that lie side by
// side in one source as one copy.
//
// A large packing goes into the buffer a large insert gave back before
// (give_back_rows), when that one is about the size needed.
Result<ByteBuf> pack_columns(const RowType& rt, std::span<const ColumnSource> sources, std::size_t rows,
                             const PackRules& rules = {});

// Takes back the buffer of rows an insert has sent, for the next large
// packing: the pages of a fresh buffer are faulted in and zeroed one by one
// on their first write, which costs more than the packing itself, while this
// one's are present already. One buffer is kept, the last given (the one it
// replaces is freed here), and freed when no packing has taken it within
// about a second. Small buffers, and buffers that belong to an arena of
// query results, are simply freed.
void give_back_rows(ByteBuf&& rows);

// The same into `out`, which holds exactly `rows` rows of `rt` and is zeroed;
// `first_row` only numbers the rows in errors (the rows of a batch that
// follows others).
Result<void> pack_columns_into(const RowType& rt, std::span<const ColumnSource> sources, std::size_t rows,
                               std::span<std::uint8_t> out, std::size_t first_row = 0, const PackRules& rules = {});

// The rows' bytes where the sources already hold them exactly as `rt` lays
// them out (a NumPy structured array whose fields are the table's columns,
// back to back, and whose records are the table's rows), so that they can
// be sent from there, once held to the rules with check_packed; nothing
// when packing would change or add a byte (a row with padding or null
// flags, a value of another kind or width, fields elsewhere), and nothing
// for sources that pack_columns refuses, which says why. `rows` above 0.
std::optional<std::span<const std::uint8_t>> packed_in_place(const RowType& rt, std::span<const ColumnSource> sources,
                                                             std::size_t rows);

// Rows already packed in `rt`'s layout (whole rows, as an insert sends
// them), held to `rules`: the first NaN in a marked column is refused (of
// several, the first in column order, then in row order). Large inputs are
// read in pieces over the runtime's threads.
Result<void> check_packed(const RowType& rt, std::span<const std::uint8_t> rows, const PackRules& rules);

// "2.5 cannot be held by a i8 column unchanged": the refusal of a value, as
// every path says it. `value` is the value as the caller wrote it.
std::string not_held(std::string_view value, const LogicalType& type);

}  // namespace kvex
