#include "kvex/error/utf8.hpp"

#include <gtest/gtest.h>

namespace kvex {
namespace {

TEST(Utf8, ReportsWhereAndHowLong) {
  struct Case {
    std::string bytes;
    const char* message;  // null: valid
  };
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

}  // namespace
}  // namespace kvex
