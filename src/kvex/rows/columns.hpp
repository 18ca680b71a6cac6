// Results turned from rows into columns: each column's values on their own,
// back to back, as Arrow arrays, NumPy arrays and pandas columns hold them.
// The transposition is shared by the Arrow export and the NumPy columns:
// one pass over the rows, shared out among the calling thread and the
// runtime's idle ones, each making its share of the columns present in
// large pieces before it writes there.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "kvex/error/error_report.hpp"
#include "kvex/rows/rows.hpp"

namespace kvex {

// Who the columns are for, which decides two element forms: Arrow widens
// "epoch" seconds to 64 bits (its timestamps have no narrower form) and
// keeps booleans as bits; NumPy keeps every element as the row holds it and
// a boolean as one byte, 0 or 1.
enum class ColumnsFor : std::uint8_t { Arrow, NumPy };

// How one column goes out.
struct ColumnPlan {
  // Fixed: elements of `in_bytes` copied (or widened to `out_bytes`);
  // Bits: booleans as bits; Bytes: booleans as bytes 0 or 1; Varlen: values
  // of variable length, which the transposition leaves to its caller.
  enum class Kind : std::uint8_t { Fixed, Bits, Bytes, Varlen } kind = Kind::Fixed;
  std::size_t index = 0;
  std::size_t offset = 0;  // of the value in the row
  unsigned in_bytes = 0;   // one element in the row
  unsigned out_bytes = 0;  // one element out: the same, or 8 for widened times
  unsigned elements = 1;   // 2 for pairs
  bool nullable = false;
  bool utf8 = false;
  RowType::NullBit null_bit{};
};

ColumnPlan plan_column(const RowType& rt, std::size_t i, ColumnsFor target);

// A run of a batch's rows within one part.
struct Segment {
  const RowsBuffer* part;
  std::size_t first;  // in the part
  std::size_t count;
  std::size_t out;  // the batch's row index of the first
};

// The parts' runs of rows first .. first + count - 1 (both within the rows).
std::vector<Segment> segments_of(const Rows& rows, std::size_t first, std::size_t count);

// One column's buffers while columns are made.
struct ColumnOut {
  ColumnPlan plan;
  ByteBuf validity;  // one bit a row, set for a value; sized by the caller for nullable columns
  ByteBuf values;    // fixed elements, bits or bytes (sized by the caller); variable-length bytes
  ByteBuf offsets;   // variable-length columns: count + 1 int64 offsets
  std::atomic<std::int64_t> nulls{0};
};

// The rows of `segs` (a batch of `count` rows of `row_size` bytes' fixed
// part) into the validity and values of every column but the variable-length
// ones. A column's values are written uninitialised memory's way: each
// element once, bits into a zeroed buffer.
void transpose_fixed(const std::vector<Segment>& segs, std::size_t count, std::size_t row_size,
                     std::vector<std::unique_ptr<ColumnOut>>& cols);

// A buffer of at least `n` bytes (8 at the least, so that it has an address)
// left uninitialised, for a transposition to fill.
ByteBuf uninitialised_buffer(std::size_t n);

// Every column of `rows` on its own, for NumPy: one buffer a column, in
// column order, holding its elements back to back as the NumPy conversion
// types them (pairs as two elements side by side, booleans as bytes 0 or 1,
// any nonzero byte of the row read as 1). Only for row types without
// nullable and variable-length columns: the export's error otherwise.
Result<std::vector<ByteBuf>> export_columns(const Rows& rows);

}  // namespace kvex
