/*
 * Compares three formatters with exact expected text: doubles in two styles, byte arrays as
 * literals, and strings in quotes with an optional length limit. The tests share no state.
 */
#include "kvex/util/text.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace kvex {
namespace {

TEST(FloatText, ShortestRoundTripWithFractionOrExponent) {
  struct Case {
    double v;
    const char* debug;
    const char* json;
  };
  // The styles part ways at one entry, 0.00001, which is 1e-5 in the default style but written out
  // for Json. Between 1e15 and 1e16 both change from plain digits to an exponent. Text is
  // compared, so -0.0 must keep its sign.
  const Case cases[] = {
      {0.0, "0.0", "0.0"},
      {-0.0, "-0.0", "-0.0"},
      {1.0, "1.0", "1.0"},
      {1.5, "1.5", "1.5"},
      {0.1, "0.1", "0.1"},
      {-2.25, "-2.25", "-2.25"},
      {100.0, "100.0", "100.0"},
      {123456.789, "123456.789", "123456.789"},
      {1e15, "1000000000000000.0", "1000000000000000.0"},
      {1e16, "1e16", "1e16"},
      {1.5e17, "1.5e17", "1.5e17"},
      {1e300, "1e300", "1e300"},
      {0.0001, "0.0001", "0.0001"},
      {0.00001, "1e-5", "0.00001"},
      {0.000001, "1e-6", "1e-6"},
      {1.5e-7, "1.5e-7", "1.5e-7"},
      {5e-324, "5e-324", "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308", "1.7976931348623157e308"},
      {std::nan(""), "NaN", "NaN"},
      {std::numeric_limits<double>::infinity(), "inf", "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf", "-inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(float_text(c.v), c.debug);
    EXPECT_EQ(float_text(c.v, FloatStyle::Json), c.json);
  }
}

TEST(ByteStringLiteral, EscapesAsDocumented) {
  // The zero byte sits in the middle, so the length has to come from the array and not from a
  // terminator.
  const std::uint8_t bytes[] = {'a', '\n', '\r', '\t', 0, '\\', '"', 0x7f, 0xff, ' ', '~', 0x01};
  EXPECT_EQ(byte_string_literal(bytes), R"(b"a\n\r\t\0\\\"\x7f\xff ~\x01")");
  EXPECT_EQ(byte_string_literal({}), "b\"\"");
}

TEST(Quoted, EscapesAndCutsWhereAsked) {
  // The explicit length 4 keeps the trailing NUL in the string; without it the constructor would
  // stop there.
  EXPECT_EQ(kvex::quoted(std::string("a\"b\0", 4)), "\"a\\\"b\\0\"");
  EXPECT_EQ(kvex::quoted(std::string(300, 'z')), "\"" + std::string(300, 'z') + "\"");
  EXPECT_EQ(kvex::quoted(std::string(300, 'z'), kMaxQuotedInput), "\"" + std::string(200, 'z') + "\"... (300 bytes)");
  // The cut never splits a character.
  EXPECT_EQ(kvex::quoted("ab\xC3\xA9", 3), "\"ab\"... (4 bytes)");
}

}  // namespace
}  // namespace kvex
