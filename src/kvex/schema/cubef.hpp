// Cubing functions: the integer expression over a table's columns ("x / 100 + y")
// that the storage nodes use to place rows. The driver never evaluates one; it
// checks the text against the table's row type and keeps a postfix program of
// it for validation and printing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kvex/error/error_report.hpp"
#include "kvex/types/row_type.hpp"

namespace kvex {

// One instruction of a postfix program: operands come before their operator,
// the left operand's program before the right one's.
struct CubefOp {
  enum class Kind : std::uint8_t { Neg, Add, Sub, Mul, Div, Mod, IConst, Col };

  Kind kind;
  std::int64_t value = 0;    // IConst only
  std::uint64_t column = 0;  // Col only: the column's index in the row type

  static CubefOp op(Kind k) { return {k, 0, 0}; }
  static CubefOp iconst(std::int64_t v) { return {Kind::IConst, v, 0}; }
  static CubefOp col(std::uint64_t i) { return {Kind::Col, 0, i}; }

  // "Neg", "IConst(7)", "Col(0)".
  std::string to_string() const;
  friend bool operator==(const CubefOp&, const CubefOp&) = default;
};

// Why a cubing-function text was refused; the report's root cause.
struct CubefError {
  struct SyntaxError {
    std::string message;  // "error Tag at: ..." or "error Eof at: ..."
  };
  struct UnknownColumn {
    std::string name;
  };
  struct UnsupportedType {
    std::string type;  // the column's canonical type text
  };
  std::variant<SyntaxError, UnknownColumn, UnsupportedType> value;

  std::string message() const;
};

// A cubing function compiled against a row type. Only parse_cubef makes one,
// so every Cubef names existing numeric columns of the row type it was
// compiled against.
class Cubef {
 public:
  // The text exactly as given, surrounding white space included.
  const std::string& code() const { return code_; }
  const std::vector<CubefOp>& expr() const { return expr_; }

  // "[Col(0), IConst(100), Div]".
  std::string program_text() const;
  // "Cubef { code: \"x / 100\", expr: [Col(0), IConst(100), Div] }".
  std::string to_string() const;

  friend bool operator==(const Cubef&, const Cubef&) = default;

 private:
  friend Result<Cubef> parse_cubef(std::string_view text, const RowType& rtype);
  Cubef(std::string code, std::vector<CubefOp> expr) : code_(std::move(code)), expr_(std::move(expr)) {}

  std::string code_;
  std::vector<CubefOp> expr_;
};

// Parses `text` and resolves its column names against `rtype`. A refusal is a
// report of two frames: SchemaError::InvalidCubef holding the text, over the
// CubefError. Texts of any length and nesting are handled without recursion.
Result<Cubef> parse_cubef(std::string_view text, const RowType& rtype);

}  // namespace kvex
