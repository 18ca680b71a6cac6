// The dev node's side of the wire, checked against the driver's own side:
// the requests the driver encodes parse back, and the responses the node
// encodes decode with the driver's decoders.
#include "wire.hpp"

#include <gtest/gtest.h>

#include "kvex/error/server_error.hpp"
#include "support/async_run.hpp"
#include "support/devnode_rows.hpp"
#include "support/row_types.hpp"
#include "support/scripted_reader.hpp"

namespace kvex::devnode {
namespace {

using testing::row_type;

// The encoder returns a request as several buffers, while the parser reads one contiguous body, so
// the pieces are copied together in order.
std::vector<std::uint8_t> flatten(const std::vector<boost::asio::const_buffer>& pieces) {
  std::vector<std::uint8_t> out;
  for (const auto& p : pieces) {
    const auto* b = static_cast<const std::uint8_t*>(p.data());
    out.insert(out.end(), b, b + p.size());
  }
  return out;
}

TEST(DevnodeWire, RequestsOfTheDriverParseBack) {
  // The boxes differ in their number of dimensions, so each must carry its own count. 1e300 is
  // beyond the range of a 32-bit float, so a bound narrowed on the way would not compare equal.
  auto boxes = std::make_shared<std::vector<Hrect>>(
      std::vector<Hrect>{Hrect::from_intervals({{0, 1}, {2, 3}}), Hrect{}, Hrect::from_intervals({{-1.5, 1e300}})});
  // The parser is told neither the kind nor the version, so all four combinations must give a body
  // it reads in the same way.
  for (auto kind : {proto::RequestKind::Delete, proto::RequestKind::RangeQuery}) {
    for (auto version : {ProtoVersion::V1_0, ProtoVersion::V1_1}) {
      SCOPED_TRACE(::testing::Message() << "kind " << int(kind) << ", version " << int(version));
      // In UTF-8 the last letter takes two bytes: the name has 5 characters but 6 bytes, and its
      // length field must count bytes.
      proto::Request req{kind, "tablé", boxes, nullptr};
      auto enc = proto::encode_request(req, version);
      ASSERT_TRUE(enc) << enc.error().to_string();
      const auto body = flatten(enc->pieces());
      auto parsed = parse_box_request(body);
      ASSERT_TRUE(parsed) << parsed.error().to_string();
      EXPECT_EQ(parsed->table, "tablé");
      ASSERT_EQ(parsed->boxes.size(), 3u);
      for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(parsed->boxes[k].bounds, (*boxes)[k].bounds);
    }
  }
}

// A valid body is a u32 name length, the name, a u32 box count, then for each box a u32 number of
// dimensions and two f64 bounds per dimension. Each case breaks this layout at one place, going
// from front to back.
TEST(DevnodeWire, MalformedBoxRequestsAreRefusedBeforeAnythingIsAllocated) {
  using testing::Bytes;
  struct Case {
    const char* what;
    std::vector<std::uint8_t> body;
  };
  // A count has to be checked against the bytes that are left. Two boxes need at least 8 bytes for
  // their dimension counts, but only 4 follow. 0x10000000 dimensions of 16 bytes make 2^32, which
  // is 0 in 32-bit arithmetic, so that product needs a wider type. The short bound leaves 11 of
  // the 16 bytes one dimension takes.
  const Case cases[] = {
      {"empty body", {}},
      {"cut inside the name length", Bytes().raw("\x01\x00", 2).vec()},
      {"name longer than the body", Bytes().u32(100).raw("ab", 2).vec()},
      {"no box count", Bytes().text("t").vec()},
      {"box count beyond the body", Bytes().text("t").u32(0xFFFFFFFF).vec()},
      {"box count beyond the body by one", Bytes().text("t").u32(2).u32(0).vec()},
      {"dimensions beyond the body", Bytes().text("t").u32(1).u32(0x10000000).vec()},
      {"a bound cut short", Bytes().text("t").u32(1).u32(1).f64(0).raw("\0\0\0", 3).vec()},
      {"bytes after the last box", Bytes().text("t").u32(1).u32(0).u8(7).vec()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = parse_box_request(c.body);
    ASSERT_FALSE(r);
    // The typed context is looked up instead of the text, so messages may be reworded freely.
    EXPECT_NE(r.error().find<MalformedRequest>(), nullptr) << r.error().to_string();
  }
  // The smallest valid body: an empty name and no box.
  auto ok = parse_box_request(Bytes().u32(0).u32(0).vec());
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->table.empty());
  EXPECT_TRUE(ok->boxes.empty());
}

TEST(DevnodeWire, EveryStorableColumnTypeHasACode) {
  for (const char* t :
       {"i8", "u8",    "i16", "u16",     "i32",      "u32",      "i64",     "u64",        "f32",       "f64",
        "ts", "epoch", "tp",  "i8range", "u64range", "f32range", "tsrange", "epochrange", "i16change", "f64change"}) {
    SCOPED_TRACE(t);
    const auto lt = *parse_type(t);
    const auto code = type_code(lt);
    ASSERT_TRUE(code);
    // Going there and back also catches two types that share a code: the code can lead back to
    // only one of them, and the other fails here.
    EXPECT_EQ(*type_from_code(*code), lt);
  }
  // An array type has no code, and the answer is an empty result, not a substitute code.
  EXPECT_FALSE(type_code(*parse_type("i32[]")));
}

// Runs the driver's decoder over a response body.
Result<proto::RangeOutcome> decode(std::vector<std::uint8_t> body, proto::RangeLayout layout, std::size_t piece) {
  testing::AsyncRunner run;
  testing::ScriptedReader reader(body, piece);
  // The decoder takes the declared body size apart from the reader, as a frame header would give
  // it.
  const auto size = static_cast<std::uint32_t>(body.size());
  return run.run(proto::decode_range_response(reader, size, layout));
}

// Puts a body together as the node sends it: the head, the runs of rows, then the tail. Layout A
// puts a length before each run; in layout B the runs follow one another with nothing between
// them.
std::vector<std::uint8_t> body_of(const RangeFrame& f, const std::vector<std::vector<std::uint8_t>>& runs,
                                  proto::RangeLayout layout) {
  std::vector<std::uint8_t> out(f.head.begin(), f.head.end());
  for (const auto& r : runs) {
    if (layout == proto::RangeLayout::A) {
      // The length counts bytes, not rows.
      const auto n = static_cast<std::uint32_t>(r.size());
      out.insert(out.end(), reinterpret_cast<const std::uint8_t*>(&n), reinterpret_cast<const std::uint8_t*>(&n) + 4);
    }
    out.insert(out.end(), r.begin(), r.end());
  }
  out.insert(out.end(), f.tail.begin(), f.tail.end());
  return out;
}

TEST(DevnodeWire, RangeFramesDecodeWithTheDriversDecoder) {
  const Schema s =
      testing::make_schema(row_type({{"x", "i64"}, {"r", "f32range"}, {"e", "epoch"}}, "pts"), "x", {1.0, 1.0, 0.0});
  const RowType& rt = s.rtype();
  testing::RowBlock rows(rt, 5);
  for (std::size_t k = 0; k < 5; ++k) {
    testing::put<std::int64_t>(rows.row(k), rt, 0, static_cast<std::int64_t>(k) * 1000 - 2);
    testing::put<float>(rows.row(k), rt, 1, 0.5f * static_cast<float>(k), 1);
    testing::put<std::uint32_t>(rows.row(k), rt, 2, 4000000000u + static_cast<std::uint32_t>(k));
  }
  // Three runs of rows: 2, 0 (skipped by the node, but harmless), 3.
  const std::size_t rs = rt.row_size();
  // Rows 0 and 1 make the first run, rows 2 to 4 the second, so chunks is 2 below and layout A
  // gets two length prefixes.
  const std::vector<std::vector<std::uint8_t>> runs = {{rows.bytes.begin(), rows.bytes.begin() + 2 * rs},
                                                       {rows.bytes.begin() + 2 * rs, rows.bytes.end()}};
  for (auto layout : {proto::RangeLayout::A, proto::RangeLayout::B}) {
    // Pieces of one byte split every field wider than a byte. Seven is no multiple of the 4-byte
    // and 8-byte fields, so the cuts fall at shifting places in them. SIZE_MAX leaves the body
    // whole.
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, SIZE_MAX}) {
      SCOPED_TRACE(::testing::Message() << "layout " << (layout == proto::RangeLayout::A ? "A" : "B") << ", pieces of "
                                        << piece);
      RangeAnswer a{layout};
      a.rtype = &rt;
      a.row_type_name = s.name();
      a.query_id = "devnode-0-7";
      a.exec_time = 1234;
      // The frame is encoded from these totals alone and never sees the rows, so they must agree
      // with the runs that body_of puts between head and tail.
      a.rows = 5;
      a.data_bytes = rows.bytes.size();
      a.chunks = runs.size();
      const auto f = encode_range_frame(a);
      ASSERT_TRUE(f);
      const auto body = body_of(*f, runs, layout);
      // The announced size must cover the rows and, in layout A, 4 bytes of length per run,
      // although the frame holds neither.
      EXPECT_EQ(body.size(), f->body_size);
      auto out = decode(body, layout, piece);
      ASSERT_TRUE(out) << out.error().to_string();
      ASSERT_TRUE(std::holds_alternative<Rows>(*out));
      const Rows& got = std::get<Rows>(*out);
      EXPECT_EQ(got.len(), 5u);
      auto bytes = got.to_bytes();
      ASSERT_TRUE(bytes);
      EXPECT_EQ(std::vector<std::uint8_t>(bytes->begin(), bytes->end()), rows.bytes);
      ASSERT_EQ(got.rtype().num_columns(), 3u);
      for (std::size_t c = 0; c < 3; ++c) {
        EXPECT_EQ(got.rtype().column(c).name, rt.column(c).name);
        EXPECT_EQ(got.rtype().column(c).logical_type, rt.column(c).logical_type);
      }
      // The type's name, the query id and the execution time are looked for in layout A only; the
      // columns above are checked in both.
      if (layout == proto::RangeLayout::A) {
        EXPECT_EQ(got.rtype().name(), "pts");
        ASSERT_TRUE(got.metadata());
        const auto* guid = got.metadata()->entries.find("guid");
        const auto* exec = got.metadata()->entries.find("exec_time");
        ASSERT_TRUE(guid && exec);
        EXPECT_EQ(*guid, MetaValue{std::string("devnode-0-7")});
        EXPECT_EQ(*exec, MetaValue{std::uint64_t{1234}});
      }
    }
  }
}

TEST(DevnodeWire, ErrorFramesCarryTheStatusAndMessage) {
  struct Case {
    StatusCode status;
    const char* message;
    const char* printed;
  };
  // Only the unknown-table text takes in the node's message, here "nope". The other two print a
  // fixed text, and "too much" and "long" do not appear.
  const Case cases[] = {
      {StatusCode::ExternalUnknownTable, "nope", "External error: Unknown KVEX table: nope"},
      {StatusCode::RuntimeTempBufferOverflow, "too much", "Runtime error: Temporary buffer overflow"},
      {StatusCode::ClientQueryTooLong, "long", "Client error: Query too long"},
  };
  for (auto layout : {proto::RangeLayout::A, proto::RangeLayout::B}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.printed);
      // No row type is set, so the encoder must manage without one when the status is an error.
      RangeAnswer a{layout};
      a.status = static_cast<std::uint32_t>(c.status);
      a.message = c.message;
      a.query_id = "q";
      const auto f = encode_range_frame(a);
      ASSERT_TRUE(f);
      auto out = decode(body_of(*f, {}, layout), layout, SIZE_MAX);
      // An error status is a decoded outcome, not a failed decode: the Result succeeds and holds a
      // ServerError.
      ASSERT_TRUE(out) << out.error().to_string();
      ASSERT_TRUE(std::holds_alternative<ServerError>(*out));
      EXPECT_EQ(std::get<ServerError>(*out).to_string(), c.printed);
    }
  }
}

TEST(DevnodeWire, AnswersBeyondThe32BitFieldsAreNotEncoded) {
  const RowType rt = row_type({{"x", "i64"}});
  struct Case {
    proto::RangeLayout layout;
    std::uint64_t rows, bytes, chunks;
    bool fits;
  };
  const std::uint64_t max = 0xFFFFFFFFull;
  // A row is 8 bytes. max / 8 + 1 is 536870912 rows, or 2^32 bytes, one more than the field can
  // hold. (max - 20) / 8 rows take 4294967272 bytes, which fit but leave only 23 for the rest of
  // the frame. In the last case the rows leave 7 bytes, while 536870911 chunk lengths of 4 bytes
  // need over 2 GB.
  const Case cases[] = {
      {proto::RangeLayout::B, 1, 8, 1, true},
      {proto::RangeLayout::B, max / 8 + 1, (max / 8 + 1) * 8, 1, false},      // L does not fit
      {proto::RangeLayout::B, (max - 20) / 8, (max - 20) / 8 * 8, 1, false},  // L fits, the frame not
      {proto::RangeLayout::A, (max - 30) / 8, (max - 30) / 8 * 8, 1, false},
      {proto::RangeLayout::A, 1000, 8000, 1000, true},
      {proto::RangeLayout::A, max / 8, max / 8 * 8, max / 8, false},  // chunk lengths push it over
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.rows << " rows, " << c.bytes << " bytes, " << c.chunks << " chunks");
    RangeAnswer a{c.layout};
    a.rtype = &rt;
    a.row_type_name = "t";
    a.rows = c.rows;
    a.data_bytes = c.bytes;
    a.chunks = c.chunks;
    // Only the counts are passed, so answers of 4 GiB are tried without holding any rows.
    EXPECT_EQ(encode_range_frame(a).has_value(), c.fits);
  }
}

TEST(DevnodeWire, CopyRequestNamesParseBackAndNoOtherNameDoes) {
  for (const bool holds : {false, true}) {
    const auto named = parse_copy_request(copy_request_name(7, 6, holds, "points"));
    ASSERT_TRUE(named);
    EXPECT_EQ(named->index, 7);
    EXPECT_EQ(named->shard, 6u);
    EXPECT_EQ(named->holds_rows, holds);
    EXPECT_EQ(named->table, "points");
  }
  struct Case {
    std::string_view name;
    // Empty means that the name must be refused; the fields after it are then not compared.
    std::optional<std::int32_t> index;
    std::uint64_t shard = 0;
    bool holds = false;
    std::string_view table = "";
  };
  // The parts are index, shard, none or kept, and table. The index ends at 2^31 - 1 and the shard
  // at 2^64 - 1; one more is refused. Signs and leading zeros are refused too, so a number has one
  // spelling. The table is all that follows the fourth part's slash: it may hold slashes or be
  // empty, but the slash must be there.
  const Case cases[] = {
      {"/copy/0/0/none/t", 0, 0, false, "t"},
      {"/copy/2147483647/18446744073709551615/kept/a.b", 2147483647, 18446744073709551615u, true, "a.b"},
      {"/copy/3/2/none/", 3, 2, false, ""},  // no such table: the lookup answers for it
      {"/copy/3/2/kept/x/y", 3, 2, true, "x/y"},
      {"points", std::nullopt},
      {"copy/1/0/none/t", std::nullopt},
      {"/copy//0/none/t", std::nullopt},
      {"/copy/1/none/t", std::nullopt},
      {"/copy/1/0/t", std::nullopt},
      {"/copy/1/0/none", std::nullopt},
      {"/copy/1/0/Kept/t", std::nullopt},
      {"/copy/1/-1/none/t", std::nullopt},
      {"/copy/1/18446744073709551616/none/t", std::nullopt},
      {"/copy/-1/0/none/t", std::nullopt},
      {"/copy/+1/0/none/t", std::nullopt},
      {"/copy/1x/0/none/t", std::nullopt},
      {"/copy/01/0/none/t", std::nullopt},
      {"/copy/-0/0/none/t", std::nullopt},
      {"/copy/1/00/none/t", std::nullopt},
      {"/copy/2147483648/0/none/t", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = parse_copy_request(c.name);
    // Once both sides agree, a parsed result implies that c.index has a value, so it can be
    // dereferenced below.
    ASSERT_EQ(r.has_value(), c.index.has_value());
    if (!r) continue;
    EXPECT_EQ(r->index, *c.index);
    EXPECT_EQ(r->shard, c.shard);
    EXPECT_EQ(r->holds_rows, c.holds);
    EXPECT_EQ(r->table, c.table);
  }
}

}  // namespace
}  // namespace kvex::devnode
