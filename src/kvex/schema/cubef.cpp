#include "kvex/schema/cubef.hpp"

#include "kvex/error/utf8.hpp"

#include <charconv>
#include <utility>

#include <fmt/format.h>

#include "kvex/schema/schema_error.hpp"
#include "kvex/util/overloaded.hpp"
#include "kvex/util/text.hpp"

namespace kvex {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Binding powers: additive 50, multiplicative 60, prefix minus 90. A binary
// operator is taken only when its power exceeds the current minimum, which
// makes every binary operator associate to the left.
constexpr int kAdditive = 50;
constexpr int kMultiplicative = 60;
constexpr int kPrefix = 90;

struct Binary {
  int power = 0;  // 0: not a binary operator
  CubefOp::Kind kind = CubefOp::Kind::Add;
};

Binary binary_at(char c) {
  switch (c) {
    case '+': return {kAdditive, CubefOp::Kind::Add};
    case '-': return {kAdditive, CubefOp::Kind::Sub};
    case '*': return {kMultiplicative, CubefOp::Kind::Mul};
    case '/': return {kMultiplicative, CubefOp::Kind::Div};
    case '%': return {kMultiplicative, CubefOp::Kind::Mod};
    default: return {};
  }
}

// A name as written and the Col instruction waiting for its index.
struct NameRef {
  std::size_t op;
  std::string_view name;
};

struct Parsed {
  std::vector<CubefOp> program;
  std::vector<NameRef> names;  // in program order, which is the order of resolution
};

// What is still to be done once the expression on top of the stack is complete.
struct Frame {
  enum class Kind : std::uint8_t {
    Expr,    // an expression with minimum power `min`, looking for operators
    Neg,     // a prefix minus at `pos`: emit Neg
    Paren,   // a "(" at `pos`: expect ")"
    BinRhs,  // a binary operator's right side: emit `op`
  };
  Kind kind;
  int min = 0;
  std::size_t pos = 0;
  CubefOp::Kind op = CubefOp::Kind::Add;
};

CubefError syntax(std::string message) { return CubefError{CubefError::SyntaxError{std::move(message)}}; }

// A Pratt parser with an explicit stack, so that deep nesting costs heap, not
// call stack. It emits the postfix program as it goes.
//
// Failure positions follow the grammar's alternatives: a failure inside a
// prefix minus makes the minus form not apply, so it is reported at the
// minus; failures inside parentheses and right operands are reported where
// they happened. Hence a failure is reported at the outermost minus still
// being parsed, or where it happened when there is none.
std::expected<Parsed, CubefError> parse_text(std::string_view s) {
  const std::size_t n = s.size();
  std::size_t p = 0;
  const auto skip_space = [&] {
    while (p < n && is_space(s[p])) ++p;
  };
  std::vector<Frame> stack;
  Parsed out;
  const auto tag_error = [&](std::size_t at) {
    for (const auto& f : stack) {
      if (f.kind == Frame::Kind::Neg) {
        at = f.pos;
        break;
      }
    }
    return std::unexpected(syntax(fmt::format("error Tag at: {}", s.substr(at))));
  };

  skip_space();
  stack.push_back({Frame::Kind::Expr, 0});
  for (;;) {
    // An operand at p.
    const char c = p < n ? s[p] : '\0';
    if (p < n && (c == '-' || c == '(')) {
      const bool neg = c == '-';
      stack.push_back({neg ? Frame::Kind::Neg : Frame::Kind::Paren, 0, p});
      ++p;
      skip_space();
      stack.push_back({Frame::Kind::Expr, neg ? kPrefix : 0});
      continue;
    }
    if (p < n && is_digit(c)) {
      std::size_t q = p;
      while (q < n && is_digit(s[q])) ++q;
      std::int64_t v = 0;
      // A run of digits that does not fit is not a literal; no other form
      // starts with a digit, so the operand fails here.
      if (std::from_chars(s.data() + p, s.data() + q, v).ec != std::errc{}) return tag_error(p);
      out.program.push_back(CubefOp::iconst(v));
      p = q;
    } else if (p < n && is_letter(c)) {
      std::size_t q = p + 1;
      while (q < n && (is_letter(s[q]) || is_digit(s[q]))) ++q;
      if (q < n && s[q] == '_') return tag_error(p);
      out.names.push_back({out.program.size(), s.substr(p, q - p)});
      out.program.push_back(CubefOp::col(0));
      p = q;
    } else {
      return tag_error(p);
    }
    skip_space();

    // The operand is complete: take operators and close finished frames until
    // another operand is needed or the text is done.
    for (;;) {
      const Binary b = p < n ? binary_at(s[p]) : Binary{};
      if (b.power > stack.back().min) {
        ++p;
        skip_space();
        stack.push_back({Frame::Kind::BinRhs, 0, 0, b.kind});
        stack.push_back({Frame::Kind::Expr, b.power});
        break;
      }
      stack.pop_back();  // the expression on top is complete
      if (stack.empty()) {
        if (p < n) return std::unexpected(syntax(fmt::format("error Eof at: {}", s.substr(p))));
        return out;
      }
      const Frame f = stack.back();
      if (f.kind == Frame::Kind::Paren) {
        if (p >= n || s[p] != ')') return tag_error(p);
        ++p;
        skip_space();
      } else {
        out.program.push_back(CubefOp::op(f.kind == Frame::Kind::Neg ? CubefOp::Kind::Neg : f.op));
      }
      stack.pop_back();  // the enclosing Expr now has its operand or left side
    }
  }
}

bool numeric_phys(PhysKind k) {
  switch (k) {
    case PhysKind::Int:
    case PhysKind::Uint:
    case PhysKind::Float:
    case PhysKind::IPair:
    case PhysKind::UPair:
    case PhysKind::FPair: return true;
    default: return false;
  }
}

}  // namespace

std::string CubefOp::to_string() const {
  switch (kind) {
    case Kind::Neg: return "Neg";
    case Kind::Add: return "Add";
    case Kind::Sub: return "Sub";
    case Kind::Mul: return "Mul";
    case Kind::Div: return "Div";
    case Kind::Mod: return "Mod";
    case Kind::IConst: return fmt::format("IConst({})", value);
    case Kind::Col: return fmt::format("Col({})", column);
  }
  return "?";
}

std::string CubefError::message() const {
  return std::visit(Overloaded{
                        [](const SyntaxError& e) { return "Syntax error: " + shown(e.message); },
                        [](const UnknownColumn& e) { return "Unknown column: " + shown(e.name); },
                        [](const UnsupportedType& e) { return "Unsupported column type: " + e.type; },
                    },
                    value);
}

std::string Cubef::program_text() const {
  std::string out = "[";
  for (std::size_t i = 0; i < expr_.size(); ++i) {
    if (i) out += ", ";
    out += expr_[i].to_string();
  }
  out += ']';
  return out;
}

std::string Cubef::to_string() const {
  return fmt::format("Cubef {{ code: {}, expr: {} }}", quoted(code_), program_text());
}

Result<Cubef> parse_cubef(std::string_view text, const RowType& rtype) {
  const auto refuse = [&](CubefError e, std::source_location loc = std::source_location::current()) {
    SchemaError invalid{SchemaError::InvalidCubef{std::string(text)}};
    return std::unexpected(ErrorReport(std::move(e), loc).context(std::move(invalid), loc));
  };
  auto parsed = parse_text(text);
  if (!parsed) return refuse(std::move(parsed.error()));

  const auto& cols = rtype.columns();
  for (const auto& ref : parsed->names) {
    std::size_t i = 0;
    while (i < cols.size() && cols[i].name != ref.name) ++i;
    if (i == cols.size()) return refuse(CubefError{CubefError::UnknownColumn{std::string(ref.name)}});
    if (!numeric_phys(cols[i].physical().kind))
      return refuse(CubefError{CubefError::UnsupportedType{cols[i].logical_type.to_string()}});
    parsed->program[ref.op].column = i;
  }
  return Cubef(std::string(text), std::move(parsed->program));
}

}  // namespace kvex
