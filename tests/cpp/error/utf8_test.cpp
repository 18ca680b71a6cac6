/*
 * Tests two functions that take raw bytes. `check_utf8` returns nothing for valid UTF-8, or else
 * an error that gives the index and kind of the first fault; `shown` makes outside text fit for a
 * message by escaping control characters, replacing bad bytes with U+FFFD and cutting long input.
 */
#include "kvex/error/utf8.hpp"

#include <gtest/gtest.h>

namespace kvex {
namespace {

TEST(Utf8, ReportsWhereAndHowLong) {
  struct Case {
    std::string bytes;
    const char* message;  // null: valid
  };
  // Input that ends inside a character is "incomplete", while a wrong byte there is "invalid" with
  // the count of good bytes before it: "\xe2\x82" is incomplete, but "\xe2\x82x" is invalid for 2
  // bytes. A surrogate counts 1, because \xa0 already can't follow \xed.
  const Case cases[] = {
      {"", nullptr},
      {"plain ascii text that is longer than eight bytes", nullptr},
      {"\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", nullptr},
      {"ab\xff", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xc0\xaf", "invalid utf-8 sequence of 1 bytes from index 0"},  // overlong lead
      {"a\xc3", "incomplete utf-8 byte sequence from index 1"},
      {"\xe2\x82", "incomplete utf-8 byte sequence from index 0"},
      {"\xe2\x82x", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // surrogate
      {"\xf0\x9f\x98", "incomplete utf-8 byte sequence from index 0"},
      {"\xf0\x9f\x98x", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // above U+10FFFF
      {"12345678\xc3(", "invalid utf-8 sequence of 1 bytes from index 8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    const auto e = check_utf8(c.bytes);
    if (!c.message) {
      EXPECT_FALSE(e.has_value());
    } else {
      ASSERT_TRUE(e.has_value());
      EXPECT_EQ(e->message(), c.message);
    }
  }
}

// Outside input quoted in messages: ordinary names as they are; control
// characters, bad bytes and length made harmless.
TEST(Shown, OrdinaryTextAsItIsOtherTextEscapedAndBounded) {
  const std::string long_name(1'000'000, 'x');
  const struct {
    const char* name;
    // A `std::string` holds the NUL case, whose length is passed explicitly since a plain literal
    // would end at the NUL.
    std::string in;
    // The byte count after a cut is that of the whole input: 199 'y' plus a two-byte character
    // gives 201, one over the limit of 200.
    std::string out;
  } cases[] = {
      {"plain", "points_2024", "points_2024"},
      {"non-ASCII", "t\xC3\xA9", "t\xC3\xA9"},
      {"NUL", std::string("t2\0junk", 7), "t2\\0junk"},
      {"controls", "a\nb\tc\x01", "a\\nb\\tc\\u{1}"},
      {"bad byte",
       "a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"long", long_name, std::string(kMaxShownInput, 'x') + "... (1000000 bytes)"},
      // A character the cut would split is not shown in halves.
      {"cut in a character", std::string(kMaxShownInput - 1, 'y') + "\xC3\xA9",
       std::string(kMaxShownInput - 1, 'y') + "\xEF\xBF\xBD... (201 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shown(c.in), c.out);
  }
}

}  // namespace
}  // namespace kvex
