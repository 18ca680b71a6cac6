/*
 * Checks the JSON form of a schema in both directions: the text the writer gives, what the reader
 * takes, and the exact wording of its refusals. A document is parsed into a plain record first and
 * then converted to a Schema, and the tests keep the errors of these two stages apart. Most inputs
 * are one default document with a single piece of text swapped, so an expected line and column
 * depends on that document's exact bytes. The last tests go through files on disk, in a directory
 * made for each test and removed after it.
 */
#include "kvex/schema/compat.hpp"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/row_types.hpp"

namespace kvex {
namespace {

using testing::Col;
using testing::row_type;

// Exact writer output for a schema named t with one f64 column x and untouched options. It has no
// white space and is 315 bytes long, so text added behind it starts at column 316. Changing its
// length or member order shifts the columns expected in the error tests.
constexpr const char* kDefaultDoc =
    R"({"dbs":"hx","name":"t","cols":[{"name":"x","type":"float64","nullable":false}],"options":{"cubef":"1",)"
    R"("weights":[1.0],"bucket_size":65536,"intree_size":1024,"page_height":8,"ix_stripe_sz":131072,)"
    R"("if_stripe_sz":65536,"pgx_stripe_sz":134217728,"pgf_stripe_sz":1048576,"bx_stripe_sz":134217728,)"
    R"("bf_stripe_sz":1048576}})";

// Builds a schema with default options from short type names. A refused column list throws instead
// of returning an error, so callers can use the result directly and a bad test setup ends that
// test.
Schema schema_of(std::initializer_list<Col> cols, std::string name = "t") {
  auto s = Schema::from_row_type(row_type(cols, std::move(name)));
  if (!s) throw std::runtime_error(s.error().to_string());
  return std::move(*s);
}

// The default document with one piece of it replaced.
std::string doc_with(std::string_view from, std::string_view to) {
  std::string d = kDefaultDoc;
  // Only the first match is replaced. "65536," occurs twice in the document, for bucket_size and
  // later for if_stripe_sz, and the cases that swap it rely on hitting bucket_size.
  const auto at = d.find(from);
  // A piece that isn't found throws, since a case would otherwise run on the unchanged document
  // and test nothing.
  if (at == std::string::npos) throw std::invalid_argument(std::string(from));
  d.replace(at, from.size(), to);
  return d;
}

// Compares whole strings, so member order, spacing and number form are all pinned. Weights follow
// the columns: one column gives [1.0] and no columns give [].
TEST(CompatJson, WritesTheDefaultSchema) {
  EXPECT_EQ(schema_to_json(schema_of({{"x", "f64"}})), kDefaultDoc);
  EXPECT_EQ(schema_to_json(schema_of({}, "")),
            R"({"dbs":"hx","name":"","cols":[],"options":{"cubef":"1","weights":[],"bucket_size":65536,)"
            R"("intree_size":1024,"page_height":8,"ix_stripe_sz":131072,"if_stripe_sz":65536,)"
            R"("pgx_stripe_sz":134217728,"pgf_stripe_sz":1048576,"bx_stripe_sz":134217728,"bf_stripe_sz":1048576}})");
}

// The writer uses long words while parse_type reads both forms. A change type gets a c before the
// word and a range type an r, so i32change becomes cint32 and tsrange becomes rtimestamp. Parsing
// the word must give back an equal type, or a written schema would load with other columns.
TEST(CompatJson, TypeWordsReadBackAsTheSameType) {
  const char* cases[][2] = {
      {"i8", "int8"},          {"i16", "int16"},         {"i32", "int32"},          {"i64", "int64"},
      {"u8", "uint8"},         {"u16", "uint16"},        {"u32", "uint32"},         {"u64", "uint64"},
      {"f32", "float32"},      {"f64", "float64"},       {"epoch", "unixepoch"},    {"ts", "timestamp"},
      {"tp", "timeperiod"},    {"i32change", "cint32"},  {"u8change", "cuint8"},    {"f64change", "cfloat64"},
      {"i64range", "rint64"},  {"f32range", "rfloat32"}, {"tsrange", "rtimestamp"}, {"epochrange", "runixepoch"},
      {"u16range", "ruint16"},
  };
  for (const auto& [type, word] : cases) {
    SCOPED_TRACE(type);
    const LogicalType t = *parse_type(type);
    EXPECT_EQ(compat_type_name(t), word);
    auto back = parse_type(word);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, t);
  }
}

TEST(CompatJson, WritesWeightsStringsAndOptionalMembers) {
  Schema s = schema_of({{"a\"b\\c\n\x01", "i32"},
                        {"\xc3\xa9t\xc3\xa9", "u8"},
                        {"c", "f64"},
                        {"d", "i8"},
                        {"e", "u16"},
                        {"f", "u32"},
                        {"g", "i64"},
                        {"h", "u64"}},
                       "n\t/\x7f");
  const double inf = std::numeric_limits<double>::infinity();
  // One weight for each of the eight columns, as another count is refused. JSON has no NaN or
  // infinity, so both come out as null. 0.00001 stays in decimal form while 1.5e-7 takes an
  // exponent, and -0.0 keeps its sign.
  const std::vector<double> w = {1.0, 0.25, 1e300, std::nan(""), inf, 0.00001, 1.5e-7, -0.0};
  ASSERT_TRUE(s.set_weights(w));
  ASSERT_TRUE(s.set_cubef(" c\t*2 "));
  // 4294963200 is 1048575 * 4096, the largest multiple of 4096 that fits in 32 bits. Intree size
  // and page height have no such step: 0 and 4294967295 are taken below.
  ASSERT_TRUE(s.set_bucket_size(4294963200u));
  s.set_intree_size(0);
  s.set_page_height(4294967295u);
  s.set_soft_delete(true);
  const std::string tail = R"("bx_stripe_sz":134217728,"bf_stripe_sz":1048576)";
  const std::string json = schema_to_json(s);
  // Compares the text up to the first stripe member. The end is checked separately through tail,
  // which leaves the stripe sizes between them to the default schema test.
  EXPECT_EQ(json.substr(0, json.find(R"("ix_stripe_sz")")),
            "{\"dbs\":\"hx\",\"name\":\"n\\t/\x7f\",\"cols\":[{\"name\":\"a\\\"b\\\\c\\n\\u0001\",\"type\":\"int32\","
            "\"nullable\":false},{\"name\":\"\xc3\xa9t\xc3\xa9\",\"type\":\"uint8\",\"nullable\":false},"
            "{\"name\":\"c\",\"type\":\"float64\",\"nullable\":false},{\"name\":\"d\",\"type\":\"int8\","
            "\"nullable\":false},{\"name\":\"e\",\"type\":\"uint16\",\"nullable\":false},{\"name\":\"f\","
            "\"type\":\"uint32\",\"nullable\":false},{\"name\":\"g\",\"type\":\"int64\",\"nullable\":false},"
            "{\"name\":\"h\",\"type\":\"uint64\",\"nullable\":false}],\"options\":{\"cubef\":\" c\\t*2 \","
            "\"weights\":[1.0,0.25,1e300,null,null,0.00001,1.5e-7,-0.0],\"bucket_size\":4294963200,"
            "\"intree_size\":0,\"page_height\":4294967295,");
  EXPECT_TRUE(json.ends_with(tail + R"(,"soft_delete":true}})")) << json;

  // Sort indices aren't held against the column count: the largest u64 is stored and written in
  // full although the schema has eight columns. The order is written before soft_delete, whichever
  // was set first.
  s.set_bucket_sort_order({7, 0, 18446744073709551615u});
  // Setting false is not the same as leaving the option unset: the member is still written, with
  // the value false.
  s.set_soft_delete(false);
  EXPECT_TRUE(schema_to_json(s).ends_with(tail + R"(,"bucket_sort_order":[7,0,18446744073709551615],)"
                                                 R"("soft_delete":false}})"));
  Schema only_order = schema_of({{"x", "f64"}});
  // An empty order counts as set and is written as [], while an order that was never set leaves
  // the member out.
  only_order.set_bucket_sort_order({});
  EXPECT_TRUE(schema_to_json(only_order).ends_with(tail + R"(,"bucket_sort_order":[]}})"));
}

TEST(CompatJson, RoundTrip) {
  // Each option with a setter used here gets a value other than its default, so a member lost on
  // the way shows up as a difference. The column types include a change and a range type.
  Schema s = schema_of({{"x", "f64"}, {"y", "i32"}, {"when", "ts"}, {"span", "i64range"}, {"d", "u16change"}}, "tbl");
  ASSERT_TRUE(s.set_cubef(" x / 100 + -y*span "));
  // Values that need exact printing: 0.1 has no exact binary form and 5e-324 is the smallest
  // positive double. One digit too few would break the equality below.
  const std::vector<double> w = {0.1, 0.0, 123456.789, 1e-300, 5e-324};
  ASSERT_TRUE(s.set_weights(w));
  ASSERT_TRUE(s.set_bucket_size(8192));
  s.set_intree_size(77);
  s.set_page_height(3);
  s.set_bucket_sort_order({4, 0, 99});
  s.set_soft_delete(false);

  const std::string json = schema_to_json(s);
  auto back = schema_from_json(json);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, s);
  // Writing the reloaded schema must give the same bytes, which also catches changes that schema
  // equality might not see.
  EXPECT_EQ(schema_to_json(*back), json);
  EXPECT_EQ(back->to_string(), s.to_string());

  const Schema plain = schema_of({{"x", "f64"}});
  auto again = schema_from_json(schema_to_json(plain));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, plain);
  // Members that are absent from the text must come back as unset, not as an empty order or false.
  EXPECT_FALSE(again->bucket_sort_order().has_value());
  EXPECT_FALSE(again->soft_delete().has_value());
}

TEST(CompatJson, ReadsLenientForms) {
  struct Case {
    const char* what;
    std::string doc;
  };
  // Names decide, not order, so options may come first. Unknown members are skipped whole, which
  // is why the repeated "dup" inside comment is no error, and null for an optional member means
  // unset. The stripe values here are far from the defaults on purpose of the check after the
  // loop.
  const std::string reversed_options =
      R"({"options":{"soft_delete":null,"sx_stripe_sz":null,"sf_stripe_sz":5,"bucket_sort_order":null,)"
      R"("bf_stripe_sz":1,"bx_stripe_sz":2,"pgf_stripe_sz":3,"pgx_stripe_sz":4,"if_stripe_sz":5,"ix_stripe_sz":7,)"
      R"("page_height":8,"intree_size":1024,"bucket_size":65536,"weights":[1],"cubef":"1"},)"
      R"("comment":{"nested":[1,{"a":[null,true,"x",-2.5e3]},[]],"dup":1,"dup":2},)"
      R"("cols":[{"nullable":false,"extra":"y","type":"f64","name":"x"}],"name":"t","dbs":"anything"})";
  // These variants must load as the same schema. In the array form position replaces the name, so
  // the options array needs its full 15 elements, with null standing for each of the four optional
  // ones. The negative zero size and the exponent weight change a value that the loop doesn't look
  // at; they are checked after it.
  const Case cases[] = {
      {"reversed options, unknown members, another tag", reversed_options},
      {"white space around and between", " \n\t\r" + doc_with(R"("dbs":"hx",)", " \"dbs\" :\n\"hx\" ,\r\n\t") + " \n "},
      {"records as arrays", R"(["hx","t",[["x","float64",false]],["1",[1],65536,1024,8,131072,65536,134217728,1048576,)"
                            R"(134217728,1048576,null,null,null,null]])"},
      {"a column as an array among objects",
       doc_with(R"([{"name":"x","type":"float64","nullable":false}])", R"([["x","float64",false]])")},
      {"a type string the type parser reads", doc_with("float64", "f64")},
      {"optional members given",
       doc_with(R"("bf_stripe_sz":1048576)", R"("bf_stripe_sz":1048576,"sf_stripe_sz":4294967295,"sx_stripe_sz":0)")},
      {"integer weight", doc_with("[1.0]", "[1]")},
      {"exponent weight", doc_with("[1.0]", "[2.5E-3]")},
      {"negative zero size", doc_with(R"("page_height":8)", R"("page_height":-0)")},
      {"escaped strings", doc_with(R"("name":"t")", R"("name":"\u0074")")},
  };
  const Schema expected = schema_of({{"x", "f64"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = schema_from_json(c.doc);
    ASSERT_TRUE(s) << s.error().to_string();
    EXPECT_EQ(s->name(), "t");
    EXPECT_EQ(s->rtype(), expected.rtype());
    // The stripe members are read but never applied.
    EXPECT_EQ(s->inode_stripes(), Schema::kDefaultInodeStripes);
    EXPECT_EQ(s->bucket_stripes(), Schema::kDefaultBucketStripes);
    EXPECT_EQ(s->pgnode_stripes(), Schema::kDefaultPgnodeStripes);
    EXPECT_FALSE(s->soft_delete().has_value());
    EXPECT_FALSE(s->bucket_sort_order().has_value());
  }
  auto exp = schema_from_json(doc_with("[1.0]", "[2.5E-3]"));
  ASSERT_TRUE(exp);
  // 2.5E-3 is 0.0025, so the capital E and the sign of the exponent are both read.
  EXPECT_EQ(exp->weights(), std::vector<double>{0.0025});
  auto reversed = schema_from_json(reversed_options);
  ASSERT_TRUE(reversed);
  // Writing the schema again gives the default document: the odd stripe sizes and the tag
  // "anything" were dropped, and the writer put in its own.
  EXPECT_EQ(schema_to_json(*reversed), kDefaultDoc);
  auto zero = schema_from_json(doc_with("page_height\":8", "page_height\":-0"));
  ASSERT_TRUE(zero);
  // -0 passes as an unsigned size of 0, unlike -1, which is refused as out of range.
  EXPECT_EQ(zero->page_height(), 0u);
}

TEST(CompatJson, ReadingErrorsNameTheProblemAndWhere) {
  struct Case {
    const char* what;
    std::string doc;
    const char* message;  // after "Unparsable JSON string - "
  };
  // Last member of the options, ending at column 313, so optional members can be added behind it.
  // With ,"bucket_sort_order":[-1] the number fills columns 336 and 337, and the error names 337.
  const std::string opts_end = R"("bf_stripe_sz":1048576)";
  const std::string column = R"({"name":"x","type":"float64","nullable":false})";
  // A wrong value is reported at its last character: bucket_size starts at column 133, so -1 gives
  // 134 and 4294967296 gives 142. A surplus array element is reported where it starts. Duplicate
  // and missing fields and short arrays carry no position. The short options array leaves the rest
  // of the default document behind it, yet its length is reported, as that error comes before
  // trailing text is looked at.
  const Case cases[] = {
      {"empty", "",
       "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal "
       "at line 1 column 0"},
      {"unclosed", "{",
       "syntax error while parsing object key - unexpected end of input; expected string literal "
       "at line 1 column 1"},
      {"bad literal on line 3", doc_with(R"({"dbs":"hx",)", "{\n  \"dbs\": \"hx\",\n  \"x\": tru,"),
       "syntax error while parsing value - invalid literal; last read: '\"x\": tru,' at line 3 column 11"},
      {"not a record", "1", "invalid type: integer `1`, expected struct CompatSchema at line 1 column 1"},
      {"null document", " null", "invalid type: null, expected struct CompatSchema at line 1 column 5"},
      {"byte-order mark", "\xEF\xBB\xBF" + std::string(kDefaultDoc), "expected value at line 1 column 1"},
      {"text after the document", std::string(kDefaultDoc) + " x", "trailing characters at line 1 column 317"},
      {"text after a NUL", std::string(kDefaultDoc) + std::string("\0x", 2),
       "trailing characters at line 1 column 316"},
      {"a NUL at the end", std::string(kDefaultDoc) + std::string("\n\0", 2), "trailing characters at line 2 column 1"},
      {"a second document", std::string(kDefaultDoc) + "{}", "trailing characters at line 1 column 316"},
      {"duplicate", doc_with(R"("cubef":"1")", R"("cubef":"1","cubef":"2")"), "duplicate field `cubef`"},
      {"duplicate null", doc_with(opts_end, opts_end + R"(,"soft_delete":null,"soft_delete":true)"),
       "duplicate field `soft_delete`"},
      {"duplicate record", doc_with(R"("dbs":"hx")", R"("dbs":"hx","dbs":"hx")"), "duplicate field `dbs`"},
      {"missing stripe", doc_with(R"(,"bx_stripe_sz":134217728)", ""), "missing field `bx_stripe_sz`"},
      {"missing name", doc_with(R"("name":"x",)", ""), "missing field `name`"},
      {"missing options", doc_with(R"(,"options":{)", R"(,"x":{)"), "missing field `options`"},
      {"short schema array", R"(["hx","t"])", "invalid length 2, expected struct CompatSchema with 4 elements"},
      {"empty schema array", "[]", "invalid length 0, expected struct CompatSchema with 4 elements"},
      {"short column array", doc_with(column, R"(["x","float64"])"),
       "invalid length 2, expected struct CompatColumn with 3 elements"},
      {"short layout array", doc_with(R"("options":{)", R"("options":["1",[1.0],65536,1024]}})"),
       "invalid length 4, expected struct CompatLayout with 15 elements"},
      {"long column array", doc_with(column, R"(["x","float64",false,{"a":[]}])"),
       "invalid length: more than 3 elements in struct CompatColumn at line 1 column 53"},
      {"bucket size -1", doc_with("65536,", "-1,"), "invalid value: integer `-1`, expected u32 at line 1 column 134"},
      {"bucket size 2^32", doc_with("65536,", "4294967296,"),
       "invalid value: integer `4294967296`, expected u32 at line 1 column 142"},
      {"float size", doc_with("65536,", "65536.0,"),
       "invalid type: floating point `65536.0`, expected u32 at line 1 column 139"},
      {"string size", doc_with("65536,", R"("65536",)"),
       "invalid type: string \"65536\", expected u32 at line 1 column 139"},
      {"null size", doc_with("65536,", "null,"), "invalid type: null, expected u32 at line 1 column 136"},
      {"null weight", doc_with("[1.0]", "[null]"), "invalid type: null, expected f64 at line 1 column 117"},
      {"string weight", doc_with("[1.0]", R"(["1"])"), "invalid type: string \"1\", expected f64 at line 1 column 116"},
      {"huge weight", doc_with("[1.0]", "[1e400]"), "number overflow parsing '1e400' at line 1 column 118"},
      {"weights not a list", doc_with("[1.0]", "1.0"),
       "invalid type: floating point `1.0`, expected a sequence at line 1 column 115"},
      {"nullable as text", doc_with("false", R"("no")"),
       "invalid type: string \"no\", expected a boolean at line 1 column 75"},
      {"negative sort index", doc_with(opts_end, opts_end + R"(,"bucket_sort_order":[-1])"),
       "invalid value: integer `-1`, expected u64 at line 1 column 337"},
      {"sort index beyond u64", doc_with(opts_end, opts_end + R"(,"bucket_sort_order":[18446744073709551616])"),
       "invalid type: floating point `18446744073709551616`, expected u64 at line 1 column 355"},
      {"soft delete as number", doc_with(opts_end, opts_end + R"(,"soft_delete":1)"),
       "invalid type: integer `1`, expected a boolean or null at line 1 column 329"},
      {"optional stripe as boolean", doc_with(opts_end, opts_end + R"(,"sf_stripe_sz":true)"),
       "invalid type: boolean `true`, expected u32 or null at line 1 column 333"},
      {"control character", doc_with(R"("name":"t")", "\"name\":\"a\tb\""),
       "syntax error while parsing value - invalid string: control character U+0009 (HT) must be escaped to "
       "\\u0009 or \\t; last read: '\"a<U+0009>' at line 1 column 22"},
      {"lone surrogate", doc_with(R"("name":"t")", R"("name":"\ud800")"),
       "syntax error while parsing value - invalid string: surrogate U+D800..U+DBFF must be followed by "
       "U+DC00..U+DFFF; last read: '\"\\ud800\"' at line 1 column 27"},
      // The library quotes what it read; the bad byte is shown as U+FFFD.
      {"invalid UTF-8", doc_with(R"("name":"t")", "\"name\":\"\xff\""),
       "syntax error while parsing value - invalid string: ill-formed UTF-8 byte; last read: '\"\xEF\xBF\xBD' "
       "at line 1 column 21"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = schema_from_json(c.doc);
    ASSERT_FALSE(s);
    const ErrorReport& r = s.error();
    // Two frames: the root cause holds the reader's message and the newest says the string was
    // unparsable. The text joins them newest first with " - ", hence the prefix put before each
    // expected message.
    ASSERT_EQ(r.frames().size(), 2u);
    const auto* top = r.newest().get_if<SchemaFileError>();
    ASSERT_NE(top, nullptr);
    EXPECT_TRUE(std::holds_alternative<SchemaFileError::UnparsableJson>(top->value));
    ASSERT_NE(r.root_cause().get_if<CompatJsonError>(), nullptr);
    EXPECT_EQ(r.to_string(), std::string("Unparsable JSON string - ") + c.message);
  }
}

// Looks at the parsed record itself, before conversion, because the stripe sizes can't be seen in
// the finished Schema.
TEST(CompatJson, ReaderKeepsNumbersApart) {
  auto doc = read_compat_schema(doc_with(R"("bf_stripe_sz":1048576)",
                                         R"("bf_stripe_sz":4294967295,"bucket_sort_order":[0,18446744073709551615],)"
                                         R"("sf_stripe_sz":0,"soft_delete":false)"));
  ASSERT_TRUE(doc) << doc.error().to_string();
  EXPECT_EQ(doc->options.bf_stripe_sz, 4294967295u);
  // The largest u64 would become 18446744073709551616 if it went through a double, so indices have
  // to stay integers from text to record.
  EXPECT_EQ(doc->options.bucket_sort_order, (std::vector<std::uint64_t>{0, 18446744073709551615u}));
  // A given 0 is a value, while the absent sx_stripe_sz below stays empty.
  EXPECT_EQ(doc->options.sf_stripe_sz, 0u);
  EXPECT_FALSE(doc->options.sx_stripe_sz.has_value());
  EXPECT_EQ(doc->options.soft_delete, false);

  auto weights = read_compat_schema(doc_with("[1.0]", "[-3,18446744073709551615,0.5e1,-0.0,1E+2]"));
  ASSERT_TRUE(weights) << weights.error().to_string();
  // Weights are the opposite case: integers of either sign are turned into doubles, so the largest
  // u64 is compared in its rounded form.
  EXPECT_EQ(weights->options.weights, (std::vector<double>{-3.0, 18446744073709551615.0, 5.0, -0.0, 100.0}));
  // Needed because -0.0 == 0.0, so the vector comparison above can't see a lost sign.
  EXPECT_TRUE(std::signbit(weights->options.weights[3]));
}

// These documents are well-formed records and fail only when turned into a Schema. Message holds
// the full text here, without a shared prefix.
TEST(CompatJson, ConversionErrors) {
  struct Case {
    const char* what;
    std::string doc;
    const char* message;
  };
  const char* kCol = R"({"name":"x","type":"float64","nullable":false})";
  std::string many = "[";
  // Builds 1025 columns, one over the limit of 1024, with a comma before each but the first.
  for (int i = 0; i < 1025; ++i) many += std::string(i ? "," : "") + R"({"name":"c","type":"int8","nullable":false})";
  many += "]";
  // Several cases fix the order of the checks by holding two errors at once. A text column before
  // an i33 column reports i33, so type strings are parsed before column support is judged. The
  // 1025 columns come with a single weight, yet the column count is reported. An unknown cubef
  // column wins over a missing weight. Unsupported columns are numbered from 1 in the message,
  // weights from 0.
  const Case cases[] = {
      {"unknown type word", doc_with("float64", "int33"), "Inconvertible original schema - Invalid type string: int33"},
      {"first bad type wins",
       doc_with(kCol, R"({"name":"a","type":"text","nullable":false},{"name":"b","type":"i33","nullable":false})"),
       "Inconvertible original schema - Invalid type string: i33"},
      {"variable-length column", doc_with(R"("name":"x","type":"float64")", R"("name":"s","type":"text")"),
       "Unsupported column types for KVEX tables: col 1: s text => reason: variable-length"},
      {"nullable column", doc_with(R"("type":"float64","nullable":false)", R"("type":"int32","nullable":true)"),
       "Unsupported column types for KVEX tables: col 1: x i32 => reason: nullable"},
      {"unknown column in cubef", doc_with(R"("cubef":"1")", R"("cubef":"speed")"),
       "Inconvertible original schema - Unknown column: speed"},
      {"bad cubef", doc_with(R"("cubef":"1")", R"("cubef":"x+")"),
       "Inconvertible original schema - Syntax error: error Tag at: "},
      {"too many weights", doc_with("[1.0]", "[1.0,2.0]"), "Inconvertible original schema - Wrong number of weights"},
      {"negative weight", doc_with("[1.0]", "[-1]"), "Inconvertible original schema - Negative weight for column 0"},
      {"bucket size", doc_with("65536,", "1000,"),
       "Inconvertible original schema - Bucket size not a multiple of 4096: 1000"},
      {"cubef before weights", doc_with(R"("cubef":"1","weights":[1.0])", R"("cubef":"y","weights":[])"),
       "Inconvertible original schema - Unknown column: y"},
      {"too many columns", doc_with(std::string("[") + kCol + "]", many),
       "Inconvertible original schema - too many columns: 1025 (at most 1024)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = schema_from_json(c.doc);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().to_string(), c.message);
  }
  // "int32" and "i32" name the same column.
  auto a = schema_from_json(doc_with("float64", "int32"));
  auto b = schema_from_json(doc_with("float64", "i32"));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->rtype(), b->rtype());
  // The writer uses the long word whichever form was read, so the two texts match.
  EXPECT_EQ(schema_to_json(*b), schema_to_json(*a));
}

// A stripe size must be present and fit its type, but its value goes nowhere: 7 is read, the
// schema keeps 131072, and that is what gets written.
TEST(CompatJson, StripeMembersAreCheckedButNotApplied) {
  auto s = schema_from_json(doc_with(R"("ix_stripe_sz":131072)", R"("ix_stripe_sz":7)"));
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_EQ(s->inode_stripes().used, 131072u);
  EXPECT_EQ(schema_to_json(*s), kDefaultDoc);
}

// Gives each test a directory of its own for schema files. The process id in the name keeps test
// processes that run at the same time apart, and TearDown deletes the directory with its content
// even after a failed assertion.
class SchemaFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("kvex_schema_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& content) {
    const auto p = dir_ / name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement and a
    // following load sees the whole content. Binary mode keeps the bytes as given, which the case
    // with invalid UTF-8 needs.
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }

  std::filesystem::path dir_;
};

TEST_F(SchemaFile, Loads) {
  Schema s = schema_of({{"x", "f64"}, {"y", "i32"}});
  ASSERT_TRUE(s.set_cubef("x+y"));
  // The newline at the end is white space after the document and must not count as trailing
  // characters.
  const std::string path = write("good.json", schema_to_json(s) + "\n");
  auto loaded = load_schema_file(path);
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  EXPECT_EQ(*loaded, s);
}

TEST_F(SchemaFile, Refusals) {
  const std::string missing = (dir_ / "missing.json").string();
  // A lone 0xE9 byte followed by a quote is not UTF-8. Files are checked for this before parsing,
  // so the message differs from the one the JSON reader gives for a bad byte in a string.
  const std::string latin1 = write("latin1.json", doc_with(R"("name":"t")", "\"name\":\"caf\xe9\""));
  const std::string bad = write("bad.json", "{");
  const std::string dup = write("dup.json", doc_with(R"("dbs":"hx")", R"("dbs":"hx","dbs":"hx")"));
  const std::string text_col = write("text.json", doc_with("float64", "text"));
  const std::string int33 = write("int33.json", doc_with("float64", "int33"));
  // The explicit length keeps the NUL and the x after it in the string. Since bad.json exists, a
  // path cut at the NUL would give that file's syntax error instead of the expected one.
  const std::string nul = bad + std::string("\0x", 2);  // must not open bad.json
  struct Case {
    std::string path;
    std::string message;
    std::size_t frames;
  };
  // Read and parse errors have the file frame on top of their cause, which makes two. A conversion
  // error stands as it is: one frame for unsupported columns, and two for int33, where the second
  // is the bad type string and not the file.
  const Case cases[] = {
      {missing, "Invalid schema file: " + missing + " - No such file or directory", 2},
      {dir_.string(), "Invalid schema file: " + dir_.string() + " - Is a directory", 2},
      {latin1, "Invalid schema file: " + latin1 + " - stream did not contain valid UTF-8", 2},
      {bad,
       "Invalid schema file: " + bad +
           " - syntax error while parsing object key - unexpected end of input; expected string literal at line "
           "1 column 1",
       2},
      {dup, "Invalid schema file: " + dup + " - duplicate field `dbs`", 2},
      // Conversion failures come back without the file's frame.
      {text_col, "Unsupported column types for KVEX tables: col 1: x text => reason: variable-length", 1},
      {int33, "Inconvertible original schema - Invalid type string: int33", 2},
      {nul, "Invalid schema file: " + shown(nul) + " - file name contained an unexpected NUL byte", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto s = load_schema_file(c.path);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().to_string(), c.message);
    EXPECT_EQ(s.error().frames().size(), c.frames);
  }
  auto r = load_schema_file(missing);
  // The I/O error lies under the file frame, so it is searched for by type, while the path is read
  // from the newest frame. Callers can thus tell a missing file by its kind without matching text.
  ASSERT_NE(r.error().find<IoError>(), nullptr);
  EXPECT_EQ(r.error().find<IoError>()->kind, IoErrorKind::NotFound);
  const auto* file = r.error().newest().get_if<SchemaFileError>();
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(std::get<SchemaFileError::InvalidFile>(file->value).path, missing);
}

}  // namespace
}  // namespace kvex
