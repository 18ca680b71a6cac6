/*
 * Builds, compares, prints and parses the logical types of columns. The factories at the top
 * answer nullopt for a width or element they refuse, and the text parser and the numeric code
 * table both build their types through them. Text is parsed from the outside in: a wrapper is
 * peeled off, the rest is parsed by recursion, and the wrapper's factory then judges the element.
 * Printing walks the same nesting and appends each wrapper as a suffix.
 */
#include "kvex/types/logical_type.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

namespace kvex {

namespace {

bool int_width_ok(unsigned w) { return w == 8 || w == 16 || w == 32 || w == 64; }
bool float_width_ok(unsigned w) { return w == 32 || w == 64; }

}  // namespace

// The width is checked before the cast to eight bits, so a value such as 264 is refused rather
// than wrapped round to 8. The other scalar factories keep the same order.
std::optional<ScalarType> ScalarType::int_(unsigned w) {
  if (!int_width_ok(w)) return std::nullopt;
  return ScalarType(ScalarKind::Int, static_cast<std::uint8_t>(w), false);
}

std::optional<ScalarType> ScalarType::uint(unsigned w) {
  if (!int_width_ok(w)) return std::nullopt;
  return ScalarType(ScalarKind::Uint, static_cast<std::uint8_t>(w), false);
}

std::optional<ScalarType> ScalarType::float_(unsigned w) {
  if (!float_width_ok(w)) return std::nullopt;
  return ScalarType(ScalarKind::Float, static_cast<std::uint8_t>(w), false);
}

// The flag `f` picks which widths are legal: 8 bits is accepted for an integer timestamp but
// refused for a float one, which must be 32 or 64.
std::optional<ScalarType> ScalarType::timestamp(unsigned w, bool f) {
  if (f ? !float_width_ok(w) : !int_width_ok(w)) return std::nullopt;
  return ScalarType(ScalarKind::Timestamp, static_cast<std::uint8_t>(w), f);
}

std::optional<ScalarType> ScalarType::time_period(unsigned w, bool f) {
  if (f ? !float_width_ok(w) : !int_width_ok(w)) return std::nullopt;
  return ScalarType(ScalarKind::TimePeriod, static_cast<std::uint8_t>(w), f);
}

std::optional<LogicalType> LogicalType::change(ScalarType e) {
  if (!e.is_numeric()) return std::nullopt;
  return LogicalType(TypeCategory::Change, e);
}

// Timestamps are accepted here as well as numbers; type_from_code relies on that when it
// dereferences the result for codes 32 and 35.
std::optional<LogicalType> LogicalType::range(ScalarType e) {
  if (!e.is_numeric() && !e.is_timestamp()) return std::nullopt;
  return LogicalType(TypeCategory::Range, e);
}

std::optional<LogicalType> LogicalType::multirange(ScalarType e) {
  if (!e.is_numeric() && !e.is_timestamp()) return std::nullopt;
  return LogicalType(TypeCategory::Multirange, e);
}

// Sets the element that comparison and printing dereference without a null check, so an Array type
// must not be left without one. The element is const and held by shared_ptr, so it can be shared
// without one holder changing it under another.
LogicalType LogicalType::array(LogicalType e) {
  LogicalType t(TypeCategory::Array);
  t.elem_ = std::make_shared<const LogicalType>(std::move(e));
  return t;
}

// Only the field that belongs to the category is compared. Arrays compare their elements by value,
// recursively, so two separately built arrays of i32 are equal. Categories under default carry no
// further detail, so a matching category is enough.
bool operator==(const LogicalType& a, const LogicalType& b) {
  if (a.cat_ != b.cat_) return false;
  switch (a.cat_) {
    case TypeCategory::Scalar:
    case TypeCategory::Change:
    case TypeCategory::Range:
    case TypeCategory::Multirange: return a.scalar_ == b.scalar_;
    case TypeCategory::Array: return *a.elem_ == *b.elem_;
    case TypeCategory::Geom:
    case TypeCategory::Geog: return a.geom_ == b.geom_;
    default: return true;
  }
}

// The names stand in the order of the GeomKind values, and the index is not checked. A new kind
// needs its name here and a higher bound in the loop of named_type.
std::string_view geom_kind_name(GeomKind k) {
  static constexpr std::array<std::string_view, 6> names = {"point", "line", "polygon", "mpoint", "mline", "mpolygon"};
  return names[static_cast<std::size_t>(k)];
}

namespace {

// The width is printed only for Int, Uint and Float. Timestamps show just whether they are float
// or integer, so two that differ only in width print the same text.
std::string scalar_text(const ScalarType& s) {
  switch (s.kind()) {
    case ScalarKind::Bool: return "bool";
    case ScalarKind::Int: return fmt::format("i{}", s.width());
    case ScalarKind::Uint: return fmt::format("u{}", s.width());
    case ScalarKind::Float: return fmt::format("f{}", s.width());
    case ScalarKind::Timestamp: return s.is_float() ? "ts" : "epoch";
    case ScalarKind::TimePeriod: return "tp";
  }
  return "?";
}

}  // namespace

// Wrappers come out as suffixes, innermost first: an array of ranges over i32 prints as
// "i32range[]", which parse_type reads back.
std::string LogicalType::to_string() const {
  switch (cat_) {
    case TypeCategory::Scalar: return scalar_text(scalar_);
    case TypeCategory::Str: return "text";
    case TypeCategory::Bstr: return "blob";
    case TypeCategory::Change: return scalar_text(scalar_) + "change";
    case TypeCategory::Range: return scalar_text(scalar_) + "range";
    case TypeCategory::Multirange: return scalar_text(scalar_) + "multirange";
    case TypeCategory::Array: return elem_->to_string() + "[]";
    case TypeCategory::Geometry: return "geometry";
    case TypeCategory::Geography: return "geography";
    case TypeCategory::Geom: return std::string(geom_kind_name(geom_));
    case TypeCategory::Geog: return "g" + std::string(geom_kind_name(geom_));
  }
  return "?";
}

std::string UnknownTypeId::message() const { return fmt::format("unknown type code: {}", code); }

namespace {

std::optional<LogicalType> named_type(std::string_view s) {
  using S = ScalarType;
  // Dereferences without a check, so every width in the table below must be one its factory
  // accepts.
  auto sc = [](std::optional<ScalarType> t) { return LogicalType::scalar(*t); };
  struct Named {
    std::string_view name;
    char kind;  // i, u, f
    unsigned width;
  };
  static constexpr Named numeric[] = {
      {"i8", 'i', 8},      {"i16", 'i', 16},   {"i32", 'i', 32},   {"i64", 'i', 64},     {"int8", 'i', 8},
      {"int16", 'i', 16},  {"int32", 'i', 32}, {"int64", 'i', 64}, {"u8", 'u', 8},       {"u16", 'u', 16},
      {"u32", 'u', 32},    {"u64", 'u', 64},   {"uint8", 'u', 8},  {"uint16", 'u', 16},  {"uint32", 'u', 32},
      {"uint64", 'u', 64}, {"f32", 'f', 32},   {"f64", 'f', 64},   {"float32", 'f', 32}, {"float64", 'f', 64},
  };
  for (const auto& n : numeric) {
    if (n.name != s) continue;
    if (n.kind == 'i') return sc(S::int_(n.width));
    if (n.kind == 'u') return sc(S::uint(n.width));
    return sc(S::float_(n.width));
  }
  if (s == "bool") return LogicalType::scalar(S::boolean());
  if (s == "ts" || s == "timestamp") return LogicalType::scalar(S::ts());
  if (s == "epoch" || s == "unixepoch") return LogicalType::scalar(S::epoch());
  if (s == "tp" || s == "duration" || s == "timeperiod") return LogicalType::scalar(S::tp());
  if (s == "str" || s == "text" || s == "varchar") return LogicalType::str();
  if (s == "bstr" || s == "blob") return LogicalType::bstr();
  if (s == "geometry") return LogicalType::geometry();
  if (s == "geography") return LogicalType::geography();
  for (int k = 0; k < 6; ++k) {
    const auto g = static_cast<GeomKind>(k);
    const auto name = geom_kind_name(g);
    if (s == name) return LogicalType::geom(g);
    // The size test comes first, so front() is not called on an empty string. For example,
    // "gpoint" has one character more than "point" and matches it after the 'g'.
    if (s.size() == name.size() + 1 && s.front() == 'g' && s.substr(1) == name) return LogicalType::geog(g);
  }
  return std::nullopt;
}

using ParseResult = std::expected<LogicalType, TypeParseError>;

// Wrappers nest by recursion; a bound keeps hostile strings such as a
// megabyte of "[]" from exhausting the stack here or in the type's own
// recursive printing, comparison and destruction.
constexpr int kMaxNesting = 64;

// Declared ahead because wrap_scalar and parse_at call each other. `s` is the piece still to be
// parsed, while `whole` is the caller's full string, used for the error when the nesting is too
// deep.
ParseResult parse_at(std::string_view s, std::string_view whole, int depth);

// The element of a wrapper must be a scalar that `make` accepts; otherwise
// the wrapper's string `s` is refused.
template <class Make>
ParseResult wrap_scalar(std::string_view s, std::string_view inner, std::string_view whole, int depth, Make make) {
  // An error from inside is passed on unchanged, so it names the inner piece: "foorange" reports
  // "foo". When the inner piece parses but cannot be wrapped, as in "textrange", the whole wrapper
  // is reported.
  auto elem = parse_at(inner, whole, depth + 1);
  if (!elem) return elem;
  if (elem->category() == TypeCategory::Scalar) {
    if (auto t = make(elem->scalar_type())) return *t;
  }
  return std::unexpected(TypeParseError{std::string(s)});
}

ParseResult parse_at(std::string_view s, std::string_view whole, int depth) {
  // The outermost piece has depth 0, so "i32" followed by 64 pairs of "[]" is accepted and 65
  // pairs are refused.
  if (depth > kMaxNesting) return std::unexpected(TypeParseError{std::string(whole)});
  const std::size_t n = s.size();
  // Must be tested before "range", which is also a suffix of "multirange": otherwise
  // "i32multirange" would be cut to "i32multi" and refused.
  if (n >= 10 && s.ends_with("multirange"))
    return wrap_scalar(s, s.substr(0, n - 10), whole, depth, LogicalType::multirange);
  if (n >= 5 && s.ends_with("range")) return wrap_scalar(s, s.substr(0, n - 5), whole, depth, LogicalType::range);
  if (n >= 6 && s.ends_with("change")) return wrap_scalar(s, s.substr(0, n - 6), whole, depth, LogicalType::change);
  if (n >= 2 && s.ends_with("[]")) {
    auto elem = parse_at(s.substr(0, n - 2), whole, depth + 1);
    if (!elem) return elem;
    return LogicalType::array(std::move(*elem));
  }
  // The short prefix forms come after the suffixes, so "ri32[]" is an array of ranges. They come
  // before the plain names, so a new name starting with 'r' or 'c' would never reach named_type.
  if (s.starts_with('r')) return wrap_scalar(s, s.substr(1), whole, depth, LogicalType::range);
  if (s.starts_with('c')) return wrap_scalar(s, s.substr(1), whole, depth, LogicalType::change);
  if (auto t = named_type(s)) return std::move(*t);
  return std::unexpected(TypeParseError{std::string(s)});
}

}  // namespace

std::expected<LogicalType, TypeParseError> parse_type(std::string_view s) { return parse_at(s, s, 0); }

// Ranges and changes reuse the numeric order at an offset: code 17 becomes 6, a range of u32, and
// code 50 becomes 9, a change of f32. No code yields an array or a multirange; codes in the gaps,
// such as 11 or 33, come back in the error.
std::expected<LogicalType, UnknownTypeId> type_from_code(std::uint32_t code) {
  using S = ScalarType;
  // Codes 1 to 10, in order.
  auto numeric = [](std::uint32_t i) -> ScalarType {
    switch (i) {
      case 1: return *S::int_(8);
      case 2: return *S::uint(8);
      case 3: return *S::int_(16);
      case 4: return *S::uint(16);
      case 5: return *S::int_(32);
      case 6: return *S::uint(32);
      case 7: return *S::int_(64);
      case 8: return *S::uint(64);
      case 9: return *S::float_(32);
      // Stands for 10, since the callers below pass only 1 to 10.
      default: return *S::float_(64);
    }
  };
  if (code == 0) return LogicalType::scalar(S::boolean());
  if (code >= 1 && code <= 10) return LogicalType::scalar(numeric(code));
  if (code >= 12 && code <= 21) return *LogicalType::range(numeric(code - 11));
  if (code >= 42 && code <= 51) return *LogicalType::change(numeric(code - 41));
  // The cast relies on the order of GeomKind: code 84 gives 3, "mpoint", and code 94 below gives
  // its geography twin, "gmpoint".
  if (code >= 81 && code <= 86) return LogicalType::geom(static_cast<GeomKind>(code - 81));
  if (code >= 91 && code <= 96) return LogicalType::geog(static_cast<GeomKind>(code - 91));
  switch (code) {
    case 30: return LogicalType::scalar(S::ts());
    case 31: return LogicalType::scalar(S::tp());
    case 32: return *LogicalType::range(S::ts());
    case 34: return LogicalType::scalar(S::epoch());
    case 35: return *LogicalType::range(S::epoch());
    case 100: return LogicalType::str();
    case 101: return LogicalType::bstr();
    default: return std::unexpected(UnknownTypeId{code});
  }
}

}  // namespace kvex
