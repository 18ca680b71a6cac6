// Physical types and the fixed byte layout of rows.
//
// A row is its fixed part (`row_size` bytes: the columns packed without
// padding, then zero padding, then the null bitmap filling the last bytes
// backwards) followed by its variable part, which holds the bytes that the
// 8-byte slots of variable-length columns point at. The storage nodes use the
// same layout, so every number here is a wire format.
#pragma once

#include <bit>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kvex/error/error_report.hpp"
#include "kvex/types/logical_type.hpp"

namespace kvex {

enum class PhysKind : std::uint8_t { Bool, Varlen, Int, Uint, Float, IPair, UPair, FPair };

struct PhysicalType {
  PhysKind kind;
  std::uint8_t width = 0;  // bits of one element; 0 for Bool and Varlen

  // Bytes the value takes in the fixed part of a row.
  std::uint16_t size() const;
  friend bool operator==(const PhysicalType&, const PhysicalType&) = default;
};

PhysicalType physical_type(const LogicalType& t);

inline constexpr std::size_t MAX_NUM_COLS = 1024;
inline constexpr std::size_t MAX_ROW_SIZE = 65535;

struct Column {
  LogicalType logical_type;
  std::string name;
  std::uint16_t offset = 0;
  std::uint16_t size = 0;
  bool nullable = false;
  PhysicalType phys{PhysKind::Bool};  // derived from logical_type, kept for the readers

  const PhysicalType& physical() const { return phys; }
  friend bool operator==(const Column&, const Column&) = default;
};

// What a caller asks for when building a row type.
struct ColumnSpec {
  std::string name;
  LogicalType type;
  bool nullable = false;
};

// A row type that cannot be built.
struct RowTypeError {
  enum class Kind : std::uint8_t { TooManyColumns, RowTooLarge } kind;
  std::size_t value;  // the number of columns or the row size asked for
  std::string message() const;
};

// A row that does not fit its row type: too short for its fixed part, or a
// slot pointing outside the row.
struct MalformedRow {
  std::string message() const { return "malformed row"; }
};

class RowType {
 public:
  static Result<RowType> make(std::string name, std::vector<ColumnSpec> columns);

  const std::vector<Column>& columns() const { return columns_; }
  const Column& column(std::size_t i) const { return columns_[i]; }
  std::size_t num_columns() const { return columns_.size(); }
  const std::string& name() const { return name_; }
  std::uint16_t row_size() const { return row_size_; }
  std::uint8_t alignment() const { return alignment_; }
  bool any_nullable() const { return any_nullable_; }
  bool any_varlen() const { return any_varlen_; }
  std::uint16_t unaligned_size() const;

  // The same columns under another name.
  RowType renamed(std::string name) const;

  // "name@4(a i32?, b text)".
  std::string to_string() const;

  // Where column i's null flag lives: the byte's offset within the row and the bit mask.
  struct NullBit {
    std::size_t byte;
    std::uint8_t mask;
  };
  NullBit null_bit(std::size_t i) const;

  // Whether column i of `row` is null. The row must hold the fixed part.
  bool is_null(std::span<const std::uint8_t> row, std::size_t i) const;

  // The bytes of column i's value in `row`: the fixed bytes, or for a
  // variable-length column the bytes its slot points at. Nothing when the row
  // is too short or the slot points outside it. Does not look at the null flag.
  std::optional<std::span<const std::uint8_t>> value_bytes(std::span<const std::uint8_t> row, std::size_t i) const;

  // Whether rows of `other` are laid out as rows of this type, byte for
  // byte: the same column types and nullability in the same order, in rows
  // of the same size. Names may differ (an insert's rows need not be named
  // as the table's columns).
  bool same_layout(const RowType& other) const;
  friend bool operator==(const RowType&, const RowType&) = default;

 private:
  RowType() = default;
  std::vector<Column> columns_;
  std::string name_;
  std::uint16_t row_size_ = 0;
  std::uint8_t alignment_ = 4;
  bool any_nullable_ = false;
  bool any_varlen_ = false;
};

// Little-endian loads and stores at any byte.
template <class T>
inline T load_le(const std::uint8_t* p) {
  T v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;  // the row format is little-endian, as is every target we build for
}
template <class T>
inline void store_le(std::uint8_t* p, T v) {
  __builtin_memcpy(p, &v, sizeof v);
}
static_assert(std::endian::native == std::endian::little, "the row format is read in place on little-endian hosts");

}  // namespace kvex
