/*
 * Turns a list of column specs into the byte layout of a row, and reads null flags and values back
 * out of raw rows by that layout. Each logical type is mapped to a physical kind and width, whose
 * byte size then fixes the offset of the column after it. The readers rely on the offsets and row
 * size computed at construction, so a change to the size or mapping rules changes the wire format.
 * They don't check the column index, which the caller must keep in range.
 */
#include "kvex/types/row_type.hpp"

#include <fmt/format.h>

namespace kvex {

std::uint16_t PhysicalType::size() const {
  switch (kind) {
    case PhysKind::Bool: return 1;
    case PhysKind::Varlen: return 8;
    case PhysKind::Int:
    case PhysKind::Uint:
    case PhysKind::Float: return width / 8;
    case PhysKind::IPair:
    case PhysKind::UPair:
    // The width is that of one element, so a pair of 64-bit values takes 2 * 64 / 8 = 16 bytes.
    case PhysKind::FPair: return 2 * width / 8;
  }
  return 0;
}

namespace {

// The two time types differ when not stored as floats: a timestamp is unsigned, a time period
// signed.
PhysicalType scalar_phys(const ScalarType& s) {
  switch (s.kind()) {
    case ScalarKind::Bool: return {PhysKind::Bool, 0};
    case ScalarKind::Int: return {PhysKind::Int, s.width()};
    case ScalarKind::Uint: return {PhysKind::Uint, s.width()};
    case ScalarKind::Float: return {PhysKind::Float, s.width()};
    case ScalarKind::Timestamp: return {s.is_float() ? PhysKind::Float : PhysKind::Uint, s.width()};
    case ScalarKind::TimePeriod: return {s.is_float() ? PhysKind::Float : PhysKind::Int, s.width()};
  }
  return {PhysKind::Bool, 0};
}

PhysicalType pair_of(PhysicalType p) {
  switch (p.kind) {
    case PhysKind::Int: return {PhysKind::IPair, p.width};
    case PhysKind::Uint: return {PhysKind::UPair, p.width};
    case PhysKind::Float: return {PhysKind::FPair, p.width};
    default: return p;  // elements of pairs are always numeric or timestamps
  }
}

bool fixed_category(TypeCategory c) {
  return c == TypeCategory::Scalar || c == TypeCategory::Change || c == TypeCategory::Range;
}

}  // namespace

PhysicalType physical_type(const LogicalType& t) {
  switch (t.category()) {
    case TypeCategory::Scalar: return scalar_phys(t.scalar_type());
    case TypeCategory::Change:
    case TypeCategory::Range: return pair_of(scalar_phys(t.scalar_type()));
    case TypeCategory::Geom:
    case TypeCategory::Geog:
      // A point is held in the row itself as two 64-bit floats; the other shapes go through an
      // 8-byte slot.
      if (t.geom_kind() == GeomKind::Point) return {PhysKind::FPair, 64};
      return {PhysKind::Varlen, 0};
    default: return {PhysKind::Varlen, 0};
  }
}

std::string RowTypeError::message() const {
  if (kind == Kind::TooManyColumns) return fmt::format("too many columns: {} (at most {})", value, MAX_NUM_COLS);
  return fmt::format("row size too large: {} bytes (at most {})", value, MAX_ROW_SIZE);
}

Result<RowType> RowType::make(std::string name, std::vector<ColumnSpec> specs) {
  if (specs.size() > MAX_NUM_COLS) return fail(RowTypeError{RowTypeError::Kind::TooManyColumns, specs.size()});
  RowType rt;
  rt.name_ = std::move(name);
  rt.columns_.reserve(specs.size());
  std::size_t off = 0;
  for (auto& s : specs) {
    // The physical type and the category must be taken before s.type is moved into the column
    // below.
    const PhysicalType p = physical_type(s.type);
    const bool varlen = !fixed_category(s.type.category());
    Column c{std::move(s.type), std::move(s.name), static_cast<std::uint16_t>(off), p.size(), s.nullable, p};
    off += c.size;
    rt.any_nullable_ |= c.nullable;
    rt.any_varlen_ |= varlen;
    rt.columns_.push_back(std::move(c));
  }
  // With at most 1024 columns of at most 16 bytes, offsets fit 16 bits.
  if (rt.any_nullable_) off += (rt.columns_.size() + 7) / 8;
  const std::size_t size = (off + 3) / 4 * 4;
  if (size > MAX_ROW_SIZE) return fail(RowTypeError{RowTypeError::Kind::RowTooLarge, size});
  rt.row_size_ = static_cast<std::uint16_t>(size);
  rt.alignment_ = 4;
  return rt;
}

// Columns are packed in order, so the last one's end is the total, without padding or bitmap.
std::uint16_t RowType::unaligned_size() const {
  if (columns_.empty()) return 0;
  return static_cast<std::uint16_t>(columns_.back().offset + columns_.back().size);
}

RowType RowType::renamed(std::string name) const {
  RowType r = *this;
  r.name_ = std::move(name);
  return r;
}

std::string RowType::to_string() const {
  std::string out = fmt::format("{}@{}(", name_, alignment_);
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    const auto& c = columns_[i];
    if (i) out += ", ";
    out += c.name;
    out += ' ';
    out += c.logical_type.to_string();
    if (c.nullable) out += '?';
  }
  out += ')';
  return out;
}

// Counts back from the row's last byte: with a row size of 16, column 9 is in byte 16 - 1 - 1 = 14
// under mask 2.
RowType::NullBit RowType::null_bit(std::size_t i) const {
  return {static_cast<std::size_t>(row_size_) - 1 - i / 8, static_cast<std::uint8_t>(1u << (i % 8))};
}

bool RowType::is_null(std::span<const std::uint8_t> row, std::size_t i) const {
  // A column that isn't nullable may have no bitmap behind it, and its bit position could then
  // fall on column data.
  if (!columns_[i].nullable) return false;
  const NullBit b = null_bit(i);
  return b.byte < row.size() && (row[b.byte] & b.mask) != 0;
}

std::optional<std::span<const std::uint8_t>> RowType::value_bytes(std::span<const std::uint8_t> row,
                                                                  std::size_t i) const {
  const Column& c = columns_[i];
  if (static_cast<std::size_t>(c.offset) + c.size > row.size()) return std::nullopt;
  auto fixed = row.subspan(c.offset, c.size);
  if (c.phys.kind != PhysKind::Varlen) return fixed;
  // The slot holds a 32-bit offset from the row's start, then a 32-bit length. Both are widened to
  // 64 bits so that their sum can't wrap past the bounds check.
  const std::uint64_t off = load_le<std::uint32_t>(fixed.data());
  const std::uint64_t len = load_le<std::uint32_t>(fixed.data() + 4);
  if (off + len > row.size()) return std::nullopt;
  return row.subspan(off, len);
}

bool RowType::same_layout(const RowType& other) const {
  if (num_columns() != other.num_columns() || row_size() != other.row_size()) return false;
  // Logical types are compared, not physical ones, so an epoch column and a 32-bit unsigned one
  // don't match although both take four bytes.
  for (std::size_t i = 0; i < num_columns(); ++i)
    if (!(column(i).logical_type == other.column(i).logical_type) || column(i).nullable != other.column(i).nullable)
      return false;
  return true;
}

}  // namespace kvex
