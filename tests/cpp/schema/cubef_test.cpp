/*
 * Checks how the text of a cubing function, an arithmetic expression over a row's columns, turns
 * into a postfix program or a refusal. Tables of texts go through parse_cubef together with a
 * RowType, whose column order decides the index in each Col. An accepted text is compared by its
 * kept source and its printed program, a refused one by the error's frames and root cause. The
 * last test repeats both outcomes on texts 200,000 levels deep.
 */
#include "kvex/schema/cubef.hpp"

#include <string>

#include <gtest/gtest.h>

#include "kvex/schema/schema_error.hpp"
#include "support/row_types.hpp"

namespace kvex {
namespace {

using testing::row_type;

// The order matters: x is column 0 and y column 1, which is what Col(0) and Col(1) mean in the
// tables that use this row.
RowType xy() { return row_type({{"x", "f64"}, {"y", "i32"}}); }

// Operands come before their operator, so the order of the program alone carries precedence and
// grouping. Prefix minus binds tighter than `*`: "-x*y" negates x before y is pushed. Operators of
// equal rank group from the left: "x-y-1" subtracts y first, while "x-(y-1)" pushes all three
// operands and then has two Subs. A literal carries no sign, so "-9223372036854775807" is the
// constant followed by Neg.
TEST(Cubef, CompilesToPostfix) {
  struct Case {
    const char* text;
    const char* program;
  };
  const Case cases[] = {
      {"1", "[IConst(1)]"},
      {" x / 100 + y ", "[Col(0), IConst(100), Div, Col(1), Add]"},
      {"-(x-3)", "[Col(0), IConst(3), Sub, Neg]"},
      {"2*-x", "[IConst(2), Col(0), Neg, Mul]"},
      {"-x*y", "[Col(0), Neg, Col(1), Mul]"},
      {"x-y-1", "[Col(0), Col(1), Sub, IConst(1), Sub]"},
      {"x/y%3*2", "[Col(0), Col(1), Div, IConst(3), Mod, IConst(2), Mul]"},
      {"x+y*2-1", "[Col(0), Col(1), IConst(2), Mul, Add, IConst(1), Sub]"},
      {"x-(y-1)", "[Col(0), Col(1), IConst(1), Sub, Sub]"},
      {"- - x", "[Col(0), Neg, Neg]"},
      {"--x", "[Col(0), Neg, Neg]"},
      {"x--y", "[Col(0), Col(1), Neg, Sub]"},
      {"( x )*2", "[Col(0), IConst(2), Mul]"},
      {"((((y))))", "[Col(1)]"},
      {"\t\r\n x\n*\t2 \r\n", "[Col(0), IConst(2), Mul]"},
      {"007", "[IConst(7)]"},
      {"9223372036854775807", "[IConst(9223372036854775807)]"},
      {"-9223372036854775807", "[IConst(9223372036854775807), Neg]"},
      {"0", "[IConst(0)]"},
  };
  const RowType rt = xy();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto f = parse_cubef(c.text, rt);
    // The ASSERT leaves the whole test at the first refused text, since the checks below read
    // through f and need a value.
    ASSERT_TRUE(f.has_value()) << f.error().to_string();
    EXPECT_EQ(f->code(), c.text);  // kept exactly, white space included
    EXPECT_EQ(f->program_text(), c.program);
  }
}

// The table tells two syntax failures apart. Tag means that an operand or a closing parenthesis
// was wanted and not found; Eof means that a complete expression was read and text is left over.
// What follows "at: " is the rest of the text from that point, leading white space skipped: "x * *
// y" fails at "* y", and "x + " at nothing. A literal above 9223372036854775807 counts as a
// missing operand and is reported from its first digit.
TEST(Cubef, RefusalsNameTheCauseAfterTheText) {
  struct Case {
    const char* text;
    const char* cause;
  };
  const Case cases[] = {
      {"", "Syntax error: error Tag at: "},
      {"  \t\n ", "Syntax error: error Tag at: "},
      {"x+", "Syntax error: error Tag at: "},
      {"x + ", "Syntax error: error Tag at: "},
      {"(x", "Syntax error: error Tag at: "},
      {"(x y", "Syntax error: error Tag at: y"},
      {"()", "Syntax error: error Tag at: )"},
      {")", "Syntax error: error Tag at: )"},
      {"x)", "Syntax error: error Eof at: )"},
      {"a b", "Syntax error: error Eof at: b"},
      {"x y", "Syntax error: error Eof at: y"},
      {"2x", "Syntax error: error Eof at: x"},
      {"x 2", "Syntax error: error Eof at: 2"},
      {"x_1", "Syntax error: error Tag at: x_1"},
      {"x+a_b", "Syntax error: error Tag at: a_b"},
      {"_x", "Syntax error: error Tag at: _x"},
      {"x * * y", "Syntax error: error Tag at: * y"},
      {"x ^ 2", "Syntax error: error Eof at: ^ 2"},
      {"1.5", "Syntax error: error Eof at: .5"},
      {"\xc3\xa9", "Syntax error: error Tag at: \xc3\xa9"},
      {"x\v", "Syntax error: error Eof at: \v"},  // only space, tab, CR and LF are white space
      // A failure under a prefix minus is reported from the outermost minus.
      {"-", "Syntax error: error Tag at: -"},
      {"x+-", "Syntax error: error Tag at: -"},
      {"-(", "Syntax error: error Tag at: -("},
      {"-(x*", "Syntax error: error Tag at: -(x*"},
      {"--(", "Syntax error: error Tag at: --("},
      {"x*(-(", "Syntax error: error Tag at: -("},
      {"-x+", "Syntax error: error Tag at: "},
      {"(-)", "Syntax error: error Tag at: -)"},
      {"9223372036854775808", "Syntax error: error Tag at: 9223372036854775808"},
      {"-9223372036854775808", "Syntax error: error Tag at: -9223372036854775808"},
      {"x+99999999999999999999 y", "Syntax error: error Tag at: 99999999999999999999 y"},
      // Syntax first: no column is looked up in a text that does not parse.
      {"speed speed", "Syntax error: error Eof at: speed"},
      {"speed", "Unknown column: speed"},
      {"X", "Unknown column: X"},
      {"x + q + r", "Unknown column: q"},
      {"y + z", "Unknown column: z"},
  };
  const RowType rt = xy();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto f = parse_cubef(c.text, rt);
    ASSERT_FALSE(f.has_value());
    const ErrorReport& r = f.error();
    // Two frames: the newest holds the refused text, the root cause holds the CubefError that
    // tells why.
    ASSERT_EQ(r.frames().size(), 2u);
    const auto* top = r.newest().get_if<SchemaError>();
    ASSERT_NE(top, nullptr);
    const auto* invalid = std::get_if<SchemaError::InvalidCubef>(&top->value);
    ASSERT_NE(invalid, nullptr);
    EXPECT_EQ(invalid->text, c.text);
    ASSERT_NE(r.root_cause().get_if<CubefError>(), nullptr);
    // Both the text and the parser's excerpt of it are quoted as outside input.
    EXPECT_EQ(r.to_string(), std::string("Invalid cubing function: ") + shown(c.text) + " - " + shown(c.cause));
  }
}

// Lookup takes the whole name and minds case, so "k" does not reach k1 and "B" does not reach b.
// Nullable, range and change columns are accepted here. With several bad columns the first in the
// text is reported: "b + s + a" names the type of s, not of a.
TEST(Cubef, ColumnsResolveByFirstExactNameAndNeedANumericPhysicalType) {
  const RowType rt = row_type({{"a", "bool"},
                               {"b", "i64"},
                               {"b", "f32"},
                               {"t", "ts"},
                               {"e", "epoch"},
                               {"r", "i64range"},
                               {"c", "u16change"},
                               {"p", "point"},
                               {"s", "text"},
                               {"n", "i32", true},
                               {"k1", "u8"}});
  struct Case {
    const char* text;
    const char* result;  // the program, or the refusal's cause
  };
  const Case cases[] = {
      {"b", "[Col(1)]"},  // the first of two columns named b
      {"t + 1", "[Col(3), IConst(1), Add]"},
      {"e*r-c", "[Col(4), Col(5), Mul, Col(6), Sub]"},
      {"n % k1", "[Col(9), Col(10), Mod]"},
      {"p", "[Col(7)]"},  // a point is stored as a pair of floats
      {"a", "Unsupported column type: bool"},
      {"s", "Unsupported column type: text"},
      {"b + s + a", "Unsupported column type: text"},
      {"B", "Unknown column: B"},
      {"k", "Unknown column: k"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto f = parse_cubef(c.text, rt);
    // Both outcomes are folded into one string, so a text accepted by mistake fails with its
    // program shown instead of reading an error that is not there.
    EXPECT_EQ(f ? f->program_text() : f.error().root_cause().message(), c.result);
  }
}

TEST(Cubef, PrintsTextQuotedAndProgram) {
  auto g = parse_cubef(" x\t/\n2 ", row_type({{"x", "u64"}}));
  ASSERT_TRUE(g);
  // The code is printed with its tab and new line escaped, as a backslash and a letter each; the
  // spaces stay as they are.
  EXPECT_EQ(g->to_string(), "Cubef { code: \" x\\t/\\n2 \", expr: [Col(0), IConst(2), Div] }");
  EXPECT_EQ(g->expr(), (std::vector<CubefOp>{CubefOp::col(0), CubefOp::iconst(2), CubefOp::op(CubefOp::Kind::Div)}));
  const Cubef copy = *g;
  EXPECT_EQ(copy, *g);
}

// Nesting is bounded only by memory: hostile texts neither overflow the
// stack nor lose their failure position.
TEST(Cubef, DeepNestingNeedsNoCallStack) {
  const RowType rt = xy();
  // A parser that called itself once per level would need this many frames at once.
  constexpr std::size_t n = 200000;
  const std::string parens = std::string(n, '(') + "x" + std::string(n, ')');
  auto f = parse_cubef(parens, rt);
  ASSERT_TRUE(f) << f.error().to_string();
  // Parentheses only group and add no operation, however many there are.
  EXPECT_EQ(f->program_text(), "[Col(0)]");

  auto negs = parse_cubef(std::string(n, '-') + "y", rt);
  ASSERT_TRUE(negs);
  // One Col and then a Neg for each minus: 200,001 operations.
  EXPECT_EQ(negs->expr().size(), n + 1);

  const std::string unclosed = "x*" + std::string(n, '(') + "y";
  auto g = parse_cubef(unclosed, rt);
  ASSERT_FALSE(g);
  // The excerpt is empty because the first `)` is missed at the very end of the text, after y.
  // Open parentheses do not move the position back, as a prefix minus does.
  EXPECT_EQ(g.error().root_cause().message(), "Syntax error: error Tag at: ");

  std::string chain = "x";
  for (std::size_t i = 0; i < n; ++i) chain += "-y";
  auto h = parse_cubef(chain, rt);
  ASSERT_TRUE(h);
  // The first x is one operation and each "-y" adds a Col and a Sub: 2 * 200,000 + 1 = 400,001.
  EXPECT_EQ(h->expr().size(), 2 * n + 1);
}

}  // namespace
}  // namespace kvex
