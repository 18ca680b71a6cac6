// Cubing functions: parsing never fails other than with its two-frame report,
// a compiled program is well-formed postfix over numeric columns, and short
// texts get the same answer as a plain recursive reading of the grammar.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kvex/error/utf8.hpp"
#include "kvex/schema/cubef.hpp"
#include "kvex/schema/schema_error.hpp"

namespace {

using kvex::CubefOp;

// Built once and shared by all inputs. The columns mix plain numbers, a timestamp, pairs, and the
// bool and text kinds that a compiled program may not use. "x" occurs twice, at index 0 and index
// 6, to exercise lookup of a repeated name.
const kvex::RowType& row_type() {
  static const kvex::RowType rt = [] {
    std::vector<kvex::ColumnSpec> cols;
    const char* spec[][2] = {{"x", "f64"},  {"y", "i32"},      {"t", "ts"}, {"s", "text"},
                             {"b", "bool"}, {"r", "i64range"}, {"x", "u8"}, {"a1", "u16change"}};
    for (const auto& [name, type] : spec) cols.push_back({name, *kvex::parse_type(type), false});
    return *kvex::RowType::make("t", std::move(cols));
  }();
  return rt;
}

// The grammar read recursively, as written: binding powers 50, 60 and 90;
// a failure under a prefix minus reports the minus.
struct Reference {
  std::string_view s;
  // Postfix, in the spelling of the operations' to_string, except that a column stays "name:x"
  // until the final comparison resolves it.
  std::vector<std::string> prog;
  // Byte position of the failure, meaningful only after expr or operand returned nullopt. The
  // expected message quotes the text from here to its end.
  std::size_t fail = 0;

  static bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  std::size_t skip(std::size_t p) const {
    while (p < s.size() && space(s[p])) ++p;
    return p;
  }
  // Zero marks a character that is no operator. It never exceeds a minimum of 0 or more, so it
  // ends the loop in expr.
  static int power(char c) {
    if (c == '+' || c == '-') return 50;
    if (c == '*' || c == '/' || c == '%') return 60;
    return 0;
  }
  static const char* op_name(char c) {
    switch (c) {
      case '+': return "Add";
      case '-': return "Sub";
      case '*': return "Mul";
      case '/': return "Div";
      default: return "Mod";
    }
  }

  // Expects p to be past any whitespace. Success appends the operand's program and returns the
  // position after trailing whitespace; failure sets fail and may leave partial entries in prog.
  std::optional<std::size_t> operand(std::size_t p) {
    // Past the end this yields a NUL, which starts no operand, so "x+" fails at 2, the text's
    // length, where substr is still valid.
    const auto at = [&](std::size_t i) { return i < s.size() ? s[i] : '\0'; };
    if (at(p) == '-') {
      // No operator binds tighter than 90, so the minus takes just one operand: "-x*2" becomes x,
      // Neg, 2, Mul.
      if (auto q = expr(skip(p + 1), 90)) {
        prog.push_back("Neg");
        return q;
      }
      // Each enclosing minus overwrites the position, so the outermost of a run wins: "--" fails
      // at 2, then 1, and ends up reported at 0.
      fail = p;  // the other forms fail at the minus
      return std::nullopt;
    }
    if (at(p) >= '0' && at(p) <= '9') {
      std::size_t q = p;
      while (at(q) >= '0' && at(q) <= '9') ++q;
      const std::string digits(s.substr(p, q - p));
      errno = 0;
      char* end = nullptr;
      const long long v = std::strtoll(digits.c_str(), &end, 10);
      // The sign is not part of the digits, so 9223372036854775808 is out of range even behind a
      // minus.
      if (errno == ERANGE) {
        fail = p;
        return std::nullopt;
      }
      prog.push_back("IConst(" + std::to_string(v) + ")");
      return skip(q);
    }
    const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (letter(at(p))) {
      std::size_t q = p + 1;
      while (letter(at(q)) || (at(q) >= '0' && at(q) <= '9')) ++q;
      // An underscore right after a name refuses the whole name at its start: "a_1" fails at 0,
      // rather than leaving "_1" as unread text.
      if (at(q) == '_') {
        fail = p;
        return std::nullopt;
      }
      prog.push_back("name:" + std::string(s.substr(p, q - p)));
      return skip(q);
    }
    if (at(p) == '(') {
      auto q = expr(skip(p + 1), 0);
      if (!q) return std::nullopt;
      // "(x y" fails at 3, the first character after the inner expression and its whitespace.
      if (at(*q) != ')') {
        fail = *q;
        return std::nullopt;
      }
      return skip(*q + 1);
    }
    fail = p;
    return std::nullopt;
  }

  std::optional<std::size_t> expr(std::size_t p, int min) {
    auto q = operand(p);
    if (!q) return std::nullopt;
    // The strict comparison makes equal powers group to the left: in "1-2-3" the right side of the
    // first minus stops at the second, giving 1, 2, Sub, 3, Sub.
    while (*q < s.size() && power(s[*q]) > min) {
      const char c = s[*q];
      auto r = expr(skip(*q + 1), power(c));
      // Once an operator is read, a missing right side fails everything; the expression does not
      // fall back to ending before the operator.
      if (!r) return std::nullopt;
      prog.push_back(op_name(c));
      q = r;
    }
    return q;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto& rt = row_type();
  auto f = kvex::parse_cubef(text, rt);

  if (f) {
    if (f->code() != text) std::abort();
    // Stack height while the program runs: a constant or column adds one, Neg keeps it, a binary
    // operation turns two into one. "x*2" goes 1, 2, 1.
    std::size_t depth = 0;
    for (const auto& op : f->expr()) {
      switch (op.kind) {
        case CubefOp::Kind::IConst: ++depth; break;
        case CubefOp::Kind::Col: {
          if (op.column >= rt.num_columns()) std::abort();
          const auto k = rt.column(op.column).physical().kind;
          if (k == kvex::PhysKind::Bool || k == kvex::PhysKind::Varlen) std::abort();
          ++depth;
          break;
        }
        case CubefOp::Kind::Neg:
          if (depth < 1) std::abort();
          break;
        default:
          if (depth < 2) std::abort();
          --depth;
      }
    }
    if (depth != 1) std::abort();
    (void)f->to_string();
  } else {
    const auto& r = f.error();
    if (r.frames().size() != 2) std::abort();
    const auto* top = r.newest().get_if<kvex::SchemaError>();
    if (!top || !std::holds_alternative<kvex::SchemaError::InvalidCubef>(top->value)) std::abort();
    if (!r.root_cause().get_if<kvex::CubefError>()) std::abort();
  }

  // Nesting in the reference is bounded by the length.
  if (size > 512) return 0;
  Reference ref{text};
  auto end = ref.expr(ref.skip(0), 0);
  std::string expected;
  if (!end) {
    expected = "Syntax error: " + kvex::shown("error Tag at: " + std::string(text.substr(ref.fail)));
  } else if (*end < text.size()) {
    // A complete expression with text left over: "1 2" stops at position 2 and reports "2".
    expected = "Syntax error: " + kvex::shown("error Eof at: " + std::string(text.substr(*end)));
  }
  if (!expected.empty()) {
    // Testing f first keeps error() from being called on a success. The message must match
    // exactly.
    if (f || f.error().root_cause().message() != expected) std::abort();
    return 0;
  }
  // Parsed: compare the program, with names resolved as the parser does.
  if (!f) {
    // The reference does not look up columns, so text it accepts may still be refused over a name,
    // such as "z", which no column has.
    const auto msg = f.error().root_cause().message();
    if (!msg.starts_with("Unknown column: ") && !msg.starts_with("Unsupported column type: ")) std::abort();
    return 0;
  }
  if (f->expr().size() != ref.prog.size()) std::abort();
  for (std::size_t i = 0; i < ref.prog.size(); ++i) {
    std::string want = ref.prog[i];
    if (want.starts_with("name:")) {
      const auto name = want.substr(5);
      // The first column of that name wins, so "x" is Col(0). An unknown name would give Col(8),
      // which no checked program contains.
      std::size_t c = 0;
      while (c < rt.num_columns() && rt.column(c).name != name) ++c;
      want = "Col(" + std::to_string(c) + ")";
    }
    if (f->expr()[i].to_string() != want) std::abort();
  }
  return 0;
}
