/*
 * Pins down how type strings and numeric type codes become logical types, and which ones are
 * refused. Accepted strings are compared through their canonical text and then parsed again, so
 * parsing and printing have to agree. Refused strings and codes are checked through the error,
 * which must carry the offending input. The code tests reuse the same canonical text, which ties
 * both ways of naming a type together.
 */
#include "kvex/types/logical_type.hpp"

#include <gtest/gtest.h>

namespace kvex {
namespace {

// Folds success and failure into one string so that a table row needs a single comparison. A
// refusal of "foo" comes back as "ERR:foo", which matches no canonical name and shows the rejected
// text in the failure output.
std::string canon(std::string_view s) {
  auto t = parse_type(s);
  return t ? t->to_string() : "ERR:" + t.error().text;
}

TEST(TypeString, ParsesToCanonicalText) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Aliases collapse to one spelling, and a prefix wrapper prints as its suffix form. In "cf32[]"
  // the list is the outer layer and the prefix applies to f32 alone, hence "f32change[]".
  const Case cases[] = {
      {"bool", "bool"},
      {"i8", "i8"},
      {"int8", "i8"},
      {"i16", "i16"},
      {"int16", "i16"},
      {"i32", "i32"},
      {"int32", "i32"},
      {"i64", "i64"},
      {"int64", "i64"},
      {"u8", "u8"},
      {"uint8", "u8"},
      {"u16", "u16"},
      {"uint16", "u16"},
      {"u32", "u32"},
      {"uint32", "u32"},
      {"u64", "u64"},
      {"uint64", "u64"},
      {"f32", "f32"},
      {"float32", "f32"},
      {"f64", "f64"},
      {"float64", "f64"},
      {"ts", "ts"},
      {"timestamp", "ts"},
      {"epoch", "epoch"},
      {"unixepoch", "epoch"},
      {"tp", "tp"},
      {"duration", "tp"},
      {"timeperiod", "tp"},
      {"str", "text"},
      {"text", "text"},
      {"varchar", "text"},
      {"bstr", "blob"},
      {"blob", "blob"},
      {"geometry", "geometry"},
      {"geography", "geography"},
      {"point", "point"},
      {"line", "line"},
      {"polygon", "polygon"},
      {"mpoint", "mpoint"},
      {"mline", "mline"},
      {"mpolygon", "mpolygon"},
      {"gpoint", "gpoint"},
      {"gline", "gline"},
      {"gpolygon", "gpolygon"},
      {"gmpoint", "gmpoint"},
      {"gmline", "gmline"},
      {"gmpolygon", "gmpolygon"},
      // Wrappers, by suffix and by prefix.
      {"i32range", "i32range"},
      {"ri32", "i32range"},
      {"rint32", "i32range"},
      {"u8change", "u8change"},
      {"cu8", "u8change"},
      {"f64change", "f64change"},
      {"tsrange", "tsrange"},
      {"rtimestamp", "tsrange"},
      {"epochrange", "epochrange"},
      {"epochmultirange", "epochmultirange"},
      {"f32multirange", "f32multirange"},
      {"i64multirange", "i64multirange"},
      {"text[]", "text[]"},
      {"text[][]", "text[][]"},
      {"i32range[]", "i32range[]"},
      {"ri32[]", "i32range[]"},
      {"i32range[][]", "i32range[][]"},
      {"gpolygon[]", "gpolygon[]"},
      {"cf32[]", "f32change[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(canon(c.in), c.out);
    // The canonical text parses back to the same type.
    EXPECT_EQ(*parse_type(c.out), *parse_type(c.in));
  }
}

// The error names the string at the level where parsing stopped. "foorange" loses its suffix and
// fails on the unknown "foo", so "foo" is reported. In "i32rangerange" the inner "i32range" is
// valid but may not be wrapped again, so the whole string is reported.
TEST(TypeString, RefusesWithTheInnermostFailingString) {
  struct Case {
    const char* in;
    const char* named;  // the string the error holds
  };
  const Case cases[] = {
      {"", ""},
      {"r", ""},
      {"c", ""},
      {"[]", ""},
      {"range", ""},
      {"change", ""},
      {"multirange", ""},
      {"[][]", ""},
      {"I32", "I32"},
      {" i32", " i32"},
      {"i32 ", "i32 "},
      {"i32?", "i32?"},
      {"i128", "i128"},
      {"f16", "f16"},
      {"u7", "u7"},
      {"int", "int"},
      {"fooange", "fooange"},
      {"foorange", "foo"},  // an unknown name under a wrapper is named alone
      {"rfoo", "foo"},
      {"foo[]", "foo"},
      {"i32[]x", "i32[]x"},
      // Wrappers whose element breaks the rules name the wrapper's string.
      {"tprange", "tprange"},
      {"tpchange", "tpchange"},
      {"tschange", "tschange"},
      {"boolrange", "boolrange"},
      {"strrange", "strrange"},
      {"i32[]range", "i32[]range"},
      {"i32rangerange", "i32rangerange"},
      {"epochchange", "epochchange"},
      {"rtp", "rtp"},
      {"cts", "cts"},
      {"cbool", "cbool"},
      {"textmultirange", "textmultirange"},
      {"pointrange", "pointrange"},
      {"ri32[]range", "ri32[]range"},
      {"boolmultirange", "boolmultirange"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = parse_type(c.in);
    // Must be ASSERT, since the lines below read error(), which only a failed result holds. It
    // also ends the test at the first string that is wrongly accepted.
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().text, c.named);
    EXPECT_EQ(t.error().message(), std::string("Invalid type string: ") + c.named);
  }
}

// Nesting has a bound somewhere between the two depths tried here: 64 list levels parse, 200000 do
// not. Without a bound, a parser that recurses once per wrapper could exhaust the stack on such
// input.
TEST(TypeString, DeepNestingIsRefusedNotOverflowed) {
  std::string deep = "text";
  for (int i = 0; i < 64; ++i) deep += "[]";
  EXPECT_TRUE(parse_type(deep).has_value());
  std::string hostile = "text";
  for (int i = 0; i < 200000; ++i) hostile += "[]";
  auto t = parse_type(hostile);
  ASSERT_FALSE(t.has_value());
  // A refusal for depth reports the complete input, not an inner part of it.
  EXPECT_EQ(t.error().text, hostile);
  // Prefix wrappers are stripped from the other end of the string, so a long run of them is tried
  // as well.
  EXPECT_FALSE(parse_type(std::string(100000, 'r') + "i32").has_value());
}

// The two predicates do not cover all scalars between them: tp is neither numeric nor a timestamp,
// so code that branches on them needs a further case.
TEST(TypeString, ScalarPredicates) {
  EXPECT_TRUE(parse_type("i8")->scalar_type().is_numeric());
  EXPECT_TRUE(parse_type("f32")->scalar_type().is_numeric());
  EXPECT_FALSE(parse_type("bool")->scalar_type().is_numeric());
  EXPECT_TRUE(parse_type("ts")->scalar_type().is_timestamp());
  EXPECT_TRUE(parse_type("epoch")->scalar_type().is_timestamp());
  EXPECT_FALSE(parse_type("tp")->scalar_type().is_timestamp());
  EXPECT_FALSE(parse_type("tp")->scalar_type().is_numeric());
}

TEST(TypeCode, MapsTheWholeTable) {
  struct Case {
    std::uint32_t code;
    const char* type;
  };
  const Case cases[] = {
      {0, "bool"},       {1, "i8"},          {2, "u8"},         {3, "i16"},        {4, "u16"},        {5, "i32"},
      {6, "u32"},        {7, "i64"},         {8, "u64"},        {9, "f32"},        {10, "f64"},       {12, "i8range"},
      {13, "u8range"},   {14, "i16range"},   {15, "u16range"},  {16, "i32range"},  {17, "u32range"},  {18, "i64range"},
      {19, "u64range"},  {20, "f32range"},   {21, "f64range"},  {30, "ts"},        {31, "tp"},        {32, "tsrange"},
      {34, "epoch"},     {35, "epochrange"}, {42, "i8change"},  {43, "u8change"},  {44, "i16change"}, {45, "u16change"},
      {46, "i32change"}, {47, "u32change"},  {48, "i64change"}, {49, "u64change"}, {50, "f32change"}, {51, "f64change"},
      {81, "point"},     {82, "line"},       {83, "polygon"},   {84, "mpoint"},    {85, "mline"},     {86, "mpolygon"},
      {91, "gpoint"},    {92, "gline"},      {93, "gpolygon"},  {94, "gmpoint"},   {95, "gmline"},    {96, "gmpolygon"},
      {100, "text"},     {101, "blob"},
  };
  // Counts table rows that map as expected; the sum below depends on it.
  int known = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    auto t = type_from_code(c.code);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->to_string(), c.type);
    ++known;
  }
  // Every other code below 1000, 11 and 33 among them, is refused.
  int refused = 0;
  // Sweeps the table's codes too, but counts only refusals. The table has 50 codes, so 950 must be
  // refused. One extra accepted code would leave 949 and a sum of 999. This works only while the
  // table's codes are distinct and below 1000.
  for (std::uint32_t code = 0; code < 1000; ++code) {
    auto t = type_from_code(code);
    if (!t) {
      EXPECT_EQ(t.error().code, code);
      ++refused;
    }
  }
  EXPECT_EQ(known + refused, 1000);
  EXPECT_FALSE(type_from_code(11).has_value());
  EXPECT_FALSE(type_from_code(33).has_value());
  // The largest 32-bit code lies far outside the sweep and must be refused like any other unknown
  // code.
  EXPECT_FALSE(type_from_code(0xFFFFFFFFu).has_value());
  // Same types whichever way they are named.
  EXPECT_EQ(*type_from_code(16), *parse_type("ri32"));
  EXPECT_EQ(*type_from_code(43), *parse_type("cu8"));
}

}  // namespace
}  // namespace kvex
