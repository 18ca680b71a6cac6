// Logical column types: what a column's values mean, their type strings
// ("i32", "tsrange", "text[]", "gpolygon") and the numeric codes by which the
// storage nodes name them.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kvex/error/utf8.hpp"

namespace kvex {

enum class ScalarKind : std::uint8_t { Bool, Int, Uint, Float, Timestamp, TimePeriod };

// One number, boolean or time value. Build with the factories, which keep
// the width rules; a ScalarType that exists is always valid.
class ScalarType {
 public:
  static ScalarType boolean() { return ScalarType(ScalarKind::Bool, 0, false); }
  // Width 8, 16, 32 or 64.
  static std::optional<ScalarType> int_(unsigned width);
  static std::optional<ScalarType> uint(unsigned width);
  // Width 32 or 64.
  static std::optional<ScalarType> float_(unsigned width);
  // Stored as a float (width 32 or 64) or as an unsigned integer (8 to 64).
  static std::optional<ScalarType> timestamp(unsigned width, bool is_float);
  // Stored as a float (width 32 or 64) or as a signed integer (8 to 64).
  static std::optional<ScalarType> time_period(unsigned width, bool is_float);

  // "ts", "epoch" and "tp": the three time types that can be written or received.
  static ScalarType ts() { return ScalarType(ScalarKind::Timestamp, 64, true); }
  static ScalarType epoch() { return ScalarType(ScalarKind::Timestamp, 32, false); }
  static ScalarType tp() { return ScalarType(ScalarKind::TimePeriod, 64, true); }

  ScalarKind kind() const { return kind_; }
  std::uint8_t width() const { return width_; }
  bool is_float() const { return is_float_; }

  bool is_numeric() const {
    return kind_ == ScalarKind::Int || kind_ == ScalarKind::Uint || kind_ == ScalarKind::Float;
  }
  bool is_timestamp() const { return kind_ == ScalarKind::Timestamp; }

  friend bool operator==(const ScalarType&, const ScalarType&) = default;

 private:
  ScalarType(ScalarKind k, std::uint8_t w, bool f) : kind_(k), width_(w), is_float_(f) {}
  ScalarKind kind_;
  std::uint8_t width_;
  bool is_float_;
};

enum class GeomKind : std::uint8_t { Point, Line, Polygon, MPoint, MLine, MPolygon };

enum class TypeCategory : std::uint8_t {
  Scalar,
  Str,
  Bstr,
  Change,
  Range,
  Multirange,
  Array,
  Geometry,
  Geography,
  Geom,
  Geog,
};

// A column's logical type. Immutable; an array shares its element.
class LogicalType {
 public:
  static LogicalType scalar(ScalarType s) { return LogicalType(TypeCategory::Scalar, s); }
  static LogicalType str() { return LogicalType(TypeCategory::Str); }
  static LogicalType bstr() { return LogicalType(TypeCategory::Bstr); }
  static LogicalType geometry() { return LogicalType(TypeCategory::Geometry); }
  static LogicalType geography() { return LogicalType(TypeCategory::Geography); }
  static LogicalType geom(GeomKind k) { return LogicalType(TypeCategory::Geom, k); }
  static LogicalType geog(GeomKind k) { return LogicalType(TypeCategory::Geog, k); }
  // A change of a numeric scalar; nothing for any other element.
  static std::optional<LogicalType> change(ScalarType elem);
  // A range or multirange of a numeric or timestamp scalar; nothing otherwise.
  static std::optional<LogicalType> range(ScalarType elem);
  static std::optional<LogicalType> multirange(ScalarType elem);
  static LogicalType array(LogicalType elem);

  TypeCategory category() const { return cat_; }
  // The scalar of a Scalar, Change, Range or Multirange.
  const ScalarType& scalar_type() const { return scalar_; }
  GeomKind geom_kind() const { return geom_; }
  // The element of an Array.
  const LogicalType& element() const { return *elem_; }

  // The canonical text, e.g. "i32", "tsrange", "text[]".
  std::string to_string() const;

  friend bool operator==(const LogicalType& a, const LogicalType& b);

 private:
  explicit LogicalType(TypeCategory c) : cat_(c), scalar_(ScalarType::boolean()) {}
  LogicalType(TypeCategory c, ScalarType s) : cat_(c), scalar_(s) {}
  LogicalType(TypeCategory c, GeomKind g) : cat_(c), scalar_(ScalarType::boolean()), geom_(g) {}

  TypeCategory cat_;
  ScalarType scalar_;
  GeomKind geom_ = GeomKind::Point;
  std::shared_ptr<const LogicalType> elem_;
};

// A type string that could not be parsed.
struct TypeParseError {
  std::string text;
  std::string message() const { return "Invalid type string: " + shown(text); }
};

// A type code that names no type.
struct UnknownTypeId {
  std::uint32_t code;
  std::string message() const;
};

// Parses a type string: case-sensitive, no white space.
std::expected<LogicalType, TypeParseError> parse_type(std::string_view s);

// The type a node names by `code` in a row-type description.
std::expected<LogicalType, UnknownTypeId> type_from_code(std::uint32_t code);

std::string_view geom_kind_name(GeomKind k);

}  // namespace kvex
