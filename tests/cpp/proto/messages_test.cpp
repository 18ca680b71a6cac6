#include "kvex/proto/messages.hpp"
#include "kvex/proto/response.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "kvex/proto/framing.hpp"
#include "kvex/proto/proto_error.hpp"
#include "support/async_run.hpp"
#include "support/log_capture.hpp"
#include "support/process_memory.hpp"
#include "support/row_types.hpp"
#include "support/scripted_reader.hpp"

namespace kvex::proto {
namespace {

using testing::AsyncRunner;
using testing::Bytes;
using testing::row_type;
using testing::ScriptedReader;

// Joins the pieces in the order they would be sent. The result is a copy, so it can be compared
// without caring how the encoder split the body or whose memory a piece points into.
std::vector<std::uint8_t> flatten(const EncodedRequest& e) {
  std::vector<std::uint8_t> out;
  for (const auto& p : e.pieces()) {
    const auto* b = static_cast<const std::uint8_t*>(p.data());
    out.insert(out.end(), b, b + p.size());
  }
  return out;
}

// A Request holds its boxes through a shared pointer to a const vector, so the list is moved into
// one here.
std::shared_ptr<const std::vector<Hrect>> boxes(std::vector<Hrect> v) {
  return std::make_shared<const std::vector<Hrect>>(std::move(v));
}

TEST(Encode, DeleteBodyGoldenBytes) {
  Request req{RequestKind::Delete, "t", boxes({Hrect::from_intervals({{0, 1}, {2, 3}})}), nullptr};
  auto e = encode_request(req, ProtoVersion::V1_1);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->opcode(), OP_DELETE);
  const std::vector<std::uint8_t> want = Bytes().u32(1).raw("t", 1).u32(1).u32(2).f64(0).f64(1).f64(2).f64(3);
  EXPECT_EQ(flatten(*e), want);
  // The body is 4 + 1 + 4 + 4 + 32 = 45 bytes: name length, name, box count, dimension count and
  // four doubles. The opcode is not part of the pieces but does count in the frame size, which
  // gives 49.
  EXPECT_EQ(4 + want.size(), 49u);  // the frame's size field
}

TEST(Encode, InsertBodyGoldenBytesSentFromWhereTheRowsLie) {
  const RowType rt = row_type({{"a", "i64"}, {"b", "u32"}});  // 12 bytes
  ByteBuf data(36);
  // Each byte holds its own index, so a misplaced or reordered byte shows up in the comparison.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
  auto rows = std::make_shared<const Rows>(*Rows::from_bytes(rt, data));
  Request req{RequestKind::Insert, "ab", nullptr, rows};
  auto e = encode_request(req, ProtoVersion::V1_0);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->opcode(), OP_INSERT);
  // After the table name come the row count and the row size: 36 bytes at 12 bytes a row make 3
  // rows. The body is 4 + 2 + 4 + 4 + 36 = 50 bytes, or 54 with the opcode.
  const std::vector<std::uint8_t> want = Bytes().u32(2).raw("ab", 2).u32(3).u32(12).raw(data.data(), 36);
  EXPECT_EQ(flatten(*e), want);
  EXPECT_EQ(4 + want.size(), 54u);
  // Comparing addresses proves that the row bytes were not copied. It also means that the rows
  // must stay alive and unchanged for as long as the pieces are in use.
  EXPECT_EQ(e->pieces().back().data(), rows->buffers()[0].row_data.data());

  // Borrowed bytes make the same body, sent from the caller's memory.
  Request lent{RequestKind::Insert, "ab", nullptr, nullptr, BorrowedRows{data, 12, nullptr}};
  auto b = encode_request(lent, ProtoVersion::V1_0);
  ASSERT_TRUE(b);
  EXPECT_EQ(flatten(*b), want);
  // The last piece is the caller's own buffer, so that buffer has to outlive the encoded request.
  EXPECT_EQ(b->pieces().back().data(), data.data());
  // No bytes with a row size of 0 is a valid insert of nothing. The encoder has to accept it and
  // write 0 for both count and row size, although a row count cannot be had by dividing by that
  // size.
  Request none{RequestKind::Insert, "ab", nullptr, nullptr, BorrowedRows{{}, 0, nullptr}};
  EXPECT_EQ(flatten(*encode_request(none, ProtoVersion::V1_0)),
            std::vector<std::uint8_t>(Bytes().text("ab").u32(0).u32(0)));
  // 13 bytes are one row of 12 and one byte over, so no whole row count describes them and
  // encoding fails.
  Request torn{RequestKind::Insert, "ab", nullptr, nullptr, BorrowedRows{std::span(data).first(13), 12, nullptr}};
  auto bad = encode_request(torn, ProtoVersion::V1_0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "borrowed insert bytes are not whole rows");
}

TEST(Encode, RangeQueryOpcodeFollowsTheVersionAndBoxesMayDiffer) {
  // The boxes have 1, 3 and 0 dimensions. Each one is written with its own dimension count, so
  // they need not agree, and the empty box is just a count of 0 with no doubles after it.
  Request req{RequestKind::RangeQuery, "tbl",
              boxes({Hrect::from_intervals({{-1, 1}}), Hrect::from_intervals({{0, 1}, {2, 3}, {4, 5}}), Hrect{}}),
              nullptr};
  // The same request is encoded under both versions, so the differing opcode can come only from
  // the version argument.
  EXPECT_EQ(encode_request(req, ProtoVersion::V1_0)->opcode(), OP_RANGE_QUERY_V1_0);
  auto e = encode_request(req, ProtoVersion::V1_1);
  EXPECT_EQ(e->opcode(), OP_RANGE_QUERY_V1_1);
  const std::vector<std::uint8_t> want =
      Bytes().text("tbl").u32(3).u32(1).f64(-1).f64(1).u32(3).f64(0).f64(1).f64(2).f64(3).f64(4).f64(5).u32(0);
  EXPECT_EQ(flatten(*e), want);
  // No boxes at all: a count of 0.
  Request none{RequestKind::RangeQuery, "tbl", boxes({}), nullptr};
  EXPECT_EQ(flatten(*encode_request(none, ProtoVersion::V1_1)), std::vector<std::uint8_t>(Bytes().text("tbl").u32(0)));
}

TEST(Encode, InsertsThatCannotBeSentAreRefused) {
  struct Case {
    const char* what;
    std::shared_ptr<const Rows> rows;
    const char* error;
  };
  const RowType fixed = row_type({{"a", "i32"}});
  // The second part holds no bytes, yet the insert is still refused: what matters is the number of
  // parts, not whether the extra one has rows in it.
  auto two_parts = *Rows::from_parts(fixed, {make_part(4, std::nullopt, ByteBuf(4)), make_part(4, std::nullopt, {})});
  const Case cases[] = {
      {"variable-length columns", std::make_shared<const Rows>(Rows::empty(row_type({{"s", "text"}}))),
       "cannot insert rows of a row type with variable-length columns"},
      {"two parts", std::make_shared<const Rows>(std::move(two_parts)),
       "cannot insert rows held in more than one part"},
      {"no rows", nullptr, "insert without rows"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto e = encode_request(Request{RequestKind::Insert, "t", nullptr, c.rows}, ProtoVersion::V1_1);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().to_string(), c.error);
  }
}

// ---- Decoding -------------------------------------------------------------

Bytes& columns(Bytes& b, std::initializer_list<std::tuple<const char*, std::uint32_t, std::uint8_t>> cols) {
  // The column count comes first, then for each column its name, a u32 type code and one byte that
  // says whether it is nullable.
  b.u32(static_cast<std::uint32_t>(cols.size()));
  for (const auto& [name, code, nullable] : cols) b.text(name).u32(code).u8(nullable);
  return b;
}

// Ends both layouts: query guid, table name and a u64 that the decoder reports as exec_time under
// layout A. The defaults are the values the metadata checks expect.
Bytes trailer(Bytes b, std::string_view guid = "q-17", std::string_view name = "tbl", std::uint64_t t = 42) {
  return b.text(guid).text(name).u64(t);
}

// A layout-A body: status, message, columns, chunks, trailer.
Bytes layout_a(std::uint32_t status, std::string_view msg,
               std::initializer_list<std::tuple<const char*, std::uint32_t, std::uint8_t>> cols,
               std::vector<std::vector<std::uint8_t>> chunks) {
  Bytes b;
  b.u32(status).text(msg);
  columns(b, cols);
  b.u32(static_cast<std::uint32_t>(chunks.size()));
  // Each chunk has its own length prefix. That is what lets variable-length rows be told apart, at
  // one row per chunk.
  for (const auto& c : chunks) b.u32(static_cast<std::uint32_t>(c.size())).bytes(c);
  return trailer(b);
}

// A layout-B body puts the rows first: byte size, row count and data come before the status,
// message and columns. A decoder therefore has to take in the row bytes before it knows their type
// or whether the request failed.
Bytes layout_b(std::vector<std::uint8_t> data, std::uint32_t count, std::uint32_t status, std::string_view msg,
               std::initializer_list<std::tuple<const char*, std::uint32_t, std::uint8_t>> cols) {
  Bytes b;
  b.u32(static_cast<std::uint32_t>(data.size())).u32(count).bytes(data).u32(status).text(msg);
  columns(b, cols);
  return trailer(b);
}

// A layout-A body whose chunk count, the u32 after the `cols` columns of an
// empty message, says `count`.
Bytes set_chunk_count(Bytes body, std::size_t cols, std::uint32_t count) {
  std::vector<std::uint8_t> b = body;
  // status, empty message, column count, then per column its name, code and flag
  std::size_t at = 4 + 4 + 4;
  for (std::size_t i = 0; i < cols; ++i) at += 4 + load_le<std::uint32_t>(b.data() + at) + 4 + 1;
  store_le(b.data() + at, count);
  return Bytes().bytes(b);
}

// What a decode gave, as a line that tells outcomes apart.
std::string outcome_text(const Result<RangeOutcome>& out) {
  if (!out) return "error: " + out.error().to_string();
  if (const auto* e = std::get_if<ServerError>(&*out)) return "server: " + e->to_string();
  const Rows& rows = std::get<Rows>(*out);
  std::string bytes;
  for (const auto& p : rows.buffers()) bytes.append(p.row_data.begin(), p.row_data.end());
  return "rows: " + rows.to_string() + " " + std::to_string(bytes.size()) + " " +
         std::to_string(std::hash<std::string>{}(bytes));
}

// Decodes with every read cut to `piece` bytes; the whole body must be
// consumed. Each body is decoded twice: arriving as it is read, and all
// there before the decode begins (where the end of an answer is read in
// place); both must give the same.
Result<RangeOutcome> decode(AsyncRunner& run, const Bytes& body, RangeLayout layout, std::size_t piece = SIZE_MAX,
                            std::uint32_t extra = 0) {
  ScriptedReader r(Bytes(body).zeros(extra), piece);
  auto out = run.run(decode_range_response(r, static_cast<std::uint32_t>(body.size() + extra), layout));
  if (out) {
    EXPECT_EQ(r.position(), body.size() + extra);
  }
  ScriptedReader here(Bytes(body).zeros(extra), piece);
  here.arrived(SIZE_MAX).remembering();
  auto at_once = run.run(decode_range_response(here, static_cast<std::uint32_t>(body.size() + extra), layout));
  EXPECT_EQ(outcome_text(at_once), outcome_text(out)) << "decoded in place";
  if (at_once) {
    EXPECT_EQ(here.position(), body.size() + extra);
  }
  // An answer of a small block that has arrived whole is read with no
  // coroutine at all (where decode_here takes it).
  const std::vector<std::uint8_t> whole = Bytes(body).zeros(extra);
  RowTypeMemo memo;
  const auto version = layout == RangeLayout::A ? ProtoVersion::V1_0 : ProtoVersion::V1_1;
  if (auto sync = decode_here(whole, RequestKind::RangeQuery, version, nullptr, {}, &memo)) {
    Result<RangeOutcome> as_range = *sync ? Result<RangeOutcome>(std::get<RangeOutcome>(std::move(**sync)))
                                          : Result<RangeOutcome>(std::unexpected(std::move(*sync).error()));
    EXPECT_EQ(outcome_text(as_range), outcome_text(out)) << "decoded with no coroutine";
  }
  return out;
}

// Builds one row of a text column followed by an i32. The fixed part is 12 bytes: the text's
// offset from the row start, its length and the number. The text follows it, hence the offset of
// 12; "abc" gives a row of 15 bytes.
std::vector<std::uint8_t> text_row(std::string_view s, std::int32_t n) {
  Bytes b;
  b.u32(12).u32(static_cast<std::uint32_t>(s.size())).i32(n).raw(s.data(), s.size());
  return b;
}

TEST(DecodeRange, LayoutAEmptyResultCarriesNameAndMetadata) {
  AsyncRunner run;
  const auto body = layout_a(0, "", {{"a", 5, 0}, {"b", 100, 1}}, {});
  // Reads of 1 and 7 bytes split the multi-byte fields at different places, and the result must
  // not depend on where.
  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, SIZE_MAX}) {
    SCOPED_TRACE(piece);
    auto out = decode(run, body, RangeLayout::A, piece);
    ASSERT_TRUE(out) << out.error().to_string();
    const Rows& rows = std::get<Rows>(*out);
    EXPECT_EQ(rows.len(), 0u);
    // The row type takes its name from the trailer, which arrives after the columns, so the name
    // can be filled in only once the whole body has been read.
    EXPECT_EQ(rows.rtype().to_string(), "tbl@4(a i32, b text?)");
    ASSERT_TRUE(rows.metadata());
    EXPECT_EQ(rows.metadata()->to_string(), "Metadata({\"guid\": Str(\"q-17\"), \"exec_time\": Uint(42)})");
  }
}

TEST(DecodeRange, LayoutAChunks) {
  AsyncRunner run;
  // A fixed-size row type: chunks extend one part.
  auto fixed =
      decode(run, layout_a(0, "", {{"x", 8, 0}}, {std::vector<std::uint8_t>(8, 1), std::vector<std::uint8_t>(16, 2)}),
             RangeLayout::A, 3);
  ASSERT_TRUE(fixed) << fixed.error().to_string();
  const Rows& f = std::get<Rows>(*fixed);
  // The chunks of 8 and 16 bytes join into one part of 24 bytes, which is 3 rows of 8. Chunk
  // borders do not mark rows here.
  EXPECT_EQ(f.num_parts(), 1u);
  EXPECT_EQ(f.buffers()[0].row_data.size(), 24u);
  EXPECT_EQ(f.len(), 3u);
  // Variable-length columns: one row per chunk.
  const auto r1 = text_row("abc", 1), r2 = text_row("", 2);
  auto var = decode(run, layout_a(0, "", {{"s", 100, 0}, {"n", 5, 0}}, {r1, r2}), RangeLayout::A);
  ASSERT_TRUE(var) << var.error().to_string();
  const Rows& v = std::get<Rows>(*var);
  EXPECT_EQ(v.len(), 2u);
  // The second row starts at 15, right after the 12 fixed bytes and 3 text bytes of the first.
  EXPECT_EQ(*v.buffers()[0].row_offs, (std::vector<std::uint32_t>{0, 15}));
}

TEST(DecodeRange, LayoutAErrorStatus) {
  AsyncRunner run;
  testing::LogCapture cap;
  auto out = decode(run, layout_a(1001, "ignored", {{"a", 5, 0}}, {}), RangeLayout::A, 1);
  // A server-side error is a successful decode that yields a ServerError; a failed Result is kept
  // for broken streams and protocol violations. The text comes from the status code, and the
  // message sent along does not appear in it.
  ASSERT_TRUE(out);
  EXPECT_EQ(std::get<ServerError>(*out).to_string(), "Compilation error: Unknown user");
  EXPECT_TRUE(cap.records().empty());  // the trailer was consumed, nothing drained
}

TEST(DecodeRange, LayoutB) {
  AsyncRunner run;
  std::vector<std::uint8_t> data(24);
  // With 8-byte rows, byte 8 is the first byte of the second row, so the check below shows that
  // the block kept its order.
  data[8] = 7;
  auto out = decode(run, layout_b(data, 3, 0, "", {{"x", 7, 0}}), RangeLayout::B, 5);
  ASSERT_TRUE(out) << out.error().to_string();
  const Rows& rows = std::get<Rows>(*out);
  EXPECT_EQ(rows.len(), 3u);
  EXPECT_EQ(rows.num_parts(), 1u);
  EXPECT_EQ(rows.rtype().name(), "record");  // this layout keeps the name
  EXPECT_FALSE(rows.metadata());
  EXPECT_EQ(rows.buffers()[0].row_data[8], 7);

  // An error response with no rows and no columns is valid in this layout.
  auto err = decode(run, layout_b({}, 0, 2102, "", {}), RangeLayout::B);
  ASSERT_TRUE(err);
  EXPECT_EQ(std::get<ServerError>(*err).to_string(), "External error: No KVEX database present");
}

TEST(DecodeRange, ARowTypeDescribedAgainIsTakenFromMemory) {
  AsyncRunner run;
  std::vector<std::uint8_t> data(16, 2);
  Bytes first = layout_b(data, 2, 0, "", {{"x", 7, 0}});
  Bytes other = layout_b(std::vector<std::uint8_t>(8, 3), 1, 0, "", {{"y", 5, 1}});
  Bytes script = Bytes(first).bytes(first).bytes(other).bytes(first);
  ScriptedReader r(script);
  r.arrived(SIZE_MAX).remembering();
  std::vector<std::string> names;
  for (const Bytes* b : {&first, &first, &other, &first}) {
    auto out = run.run(decode_range_response(r, static_cast<std::uint32_t>(b->size()), RangeLayout::B));
    ASSERT_TRUE(out) << out.error().to_string();
    const Rows& rows = std::get<Rows>(*out);
    names.push_back(rows.rtype().to_string());
    ASSERT_TRUE(r.row_types()->rtype);
    EXPECT_EQ(*r.row_types()->rtype, rows.rtype());
  }
  EXPECT_EQ(names[0], names[1]);
  EXPECT_NE(names[2], names[0]);
  EXPECT_EQ(names[3], names[0]);
  EXPECT_NE(names[2].find("y i32?"), std::string::npos) << names[2];
  EXPECT_EQ(r.position(), script.size());
}

TEST(DecodeRange, TrailingBytesAreDrained) {
  AsyncRunner run;
  testing::LogCapture cap;
  auto out = decode(run, layout_a(0, "", {{"a", 5, 0}}, {}), RangeLayout::A, 2, 10);
  ASSERT_TRUE(out);
  // One warning for each of the two decodes (as read, and in place).
  const auto recs = cap.records();
  ASSERT_EQ(recs.size(), 2u);
  for (const auto& rec : recs) EXPECT_EQ(rec.message, "Draining unknown trailing message bytes: 10");
}

TEST(DecodeRange, ProtocolViolationsFailTheRequest) {
  AsyncRunner run;
  std::vector<std::uint8_t> bad_slot = text_row("abc", 1);
  bad_slot[0] = 14;  // 14 + 3 > 15
  struct Case {
    const char* what;
    Bytes body;
    RangeLayout layout;
    const char* error;
  };
  const Case cases[] = {
      {"type code 11", layout_a(0, "", {{"a", 11, 0}}, {}), RangeLayout::A, "unknown type code: 11"},
      {"type code 33", layout_b({}, 0, 0, "", {{"a", 33, 0}}), RangeLayout::B, "unknown type code: 33"},
      {"error status with chunks", layout_a(1001, "", {{"a", 5, 0}}, {std::vector<std::uint8_t>(4)}), RangeLayout::A,
       "error status 1001 with 1 row chunks"},
      {"error status with rows", layout_b(std::vector<std::uint8_t>(4), 1, 3000, "m", {{"a", 5, 0}}), RangeLayout::B,
       "error status 3000 with 1 rows"},
      {"chunk not whole rows", layout_a(0, "", {{"a", 7, 0}}, {std::vector<std::uint8_t>(12)}), RangeLayout::A,
       "invalid rows in response: unexpected size"},
      {"slot outside its row", layout_a(0, "", {{"s", 100, 0}, {"n", 5, 0}}, {bad_slot}), RangeLayout::A,
       "invalid rows in response: invalid off+len"},
      {"empty chunk of a varlen type", layout_a(0, "", {{"s", 100, 0}}, {{}}), RangeLayout::A,
       "invalid rows in response: invalid offset"},
      {"block not whole rows", layout_b(std::vector<std::uint8_t>(10), 1, 0, "", {{"a", 7, 0}}), RangeLayout::B,
       "invalid rows in response: unexpected size - the node announced 1 row and sent 10 bytes, not whole rows of 8 "
       "bytes"},
      {"block of a varlen type", layout_b({}, 0, 0, "", {{"s", 100, 0}}), RangeLayout::B,
       "row block of a row type with variable-length columns"},
      {"bad utf-8 in a column name", layout_a(0, "", {{"\xff", 5, 0}}, {}), RangeLayout::A,
       "invalid UTF8 bytes - invalid utf-8 sequence of 1 bytes from index 0"},
      {"bad utf-8 in a block's column name", layout_b({}, 0, 0, "", {{"a", 5, 0}, {"\xff", 5, 0}}), RangeLayout::B,
       "invalid UTF8 bytes - invalid utf-8 sequence of 1 bytes from index 0"},
      {"bad utf-8 in a block's message", layout_b({}, 0, 2102, "\xfe", {}), RangeLayout::B,
       "invalid UTF8 bytes - invalid utf-8 sequence of 1 bytes from index 0"},
      {"a block's trailer cut short",
       [] {
         std::vector<std::uint8_t> b = layout_b({}, 0, 0, "", {});
         b.resize(b.size() - 3);
         return Bytes().bytes(b);
       }(),
       RangeLayout::B, "field of 8 bytes does not fit the 5 bytes left of the response body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto out = decode(run, c.body, c.layout);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().to_string(), c.error);
  }
  // Lengths the declared size cannot hold are refused before they are allocated.
  const auto huge = Bytes().u32(0).text("").u32(0).u32(1).u32(0xFFFFFFF0u);
  ScriptedReader r(huge);
  auto out = run.run(decode_range_response(r, 64, RangeLayout::A));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().to_string(),
            "row chunk of 4294967280 bytes does not fit the 44 bytes left of the response body");
  ScriptedReader rb(Bytes().u32(0xFFFFFFF0u).u32(0));
  out = run.run(decode_range_response(rb, 64, RangeLayout::B));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().to_string(),
            "row data of 4294967280 bytes does not fit the 56 bytes left of the response body");
  // More columns than a row type may have.
  ScriptedReader many(Bytes().u32(0).text("").u32(1025));
  out = run.run(decode_range_response(many, 1000, RangeLayout::A));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().to_string(), "row type of 1025 columns (at most 1024)");
}

// A size the node declares is believed only as its bytes arrive: a body
// that announces gigabytes and sends little takes little memory and little
// address space while the decoder waits for the rest.
TEST(DecodeRange, DeclaredSizesCostNothingUntilTheBytesArrive) {
  AsyncRunner run;
  constexpr std::uint32_t kHuge = 0xFFFFFFFFu;
  constexpr long kBoundKib = 32 * 1024;  // a few pieces; what was declared is 4 GiB
  const std::vector<std::uint8_t> arrived(64 * 1024, 1);
  // Fields a node sizes, each sent 64 KiB of before the node goes quiet.
  Bytes fixed_type, text_type;
  columns(fixed_type, {{"x", 7, 0}});
  columns(text_type, {{"s", 100, 0}});
  const struct {
    const char* name;
    Bytes body;
    RangeLayout layout;
  } cases[] = {
      {"row block", Bytes().u32(kHuge - 16).u32(1).bytes(arrived), RangeLayout::B},
      {"chunk of fixed-size rows", Bytes().u32(0).text("").bytes(fixed_type).u32(1).u32(kHuge - 64).bytes(arrived),
       RangeLayout::A},
      {"chunk of one text row", Bytes().u32(0).text("").bytes(text_type).u32(1).u32(kHuge - 64).bytes(arrived),
       RangeLayout::A},
      {"message text", Bytes().u32(0).u32(kHuge - 16).bytes(arrived), RangeLayout::A},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const long before = testing::vm_size_kib();
    long waiting = 0;  // the virtual size while the decoder waits for more
    ScriptedReader r(c.body, 4096);
    r.when_starved([&] { waiting = std::max(waiting, testing::vm_size_kib()); });
    auto out = run.run(decode_range_response(r, kHuge, c.layout));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().to_string(), "raw read failed - early eof");
    ASSERT_GT(waiting, 0);
    EXPECT_LT(waiting - before, kBoundKib);
  }
  // Where bytes keep coming, the buffer grows in steps, never to the size
  // declared.
  {
    ScriptedReader small(std::vector<std::uint8_t>(100, 1));
    proto::BodyReader steps(small, kHuge, 16);
    ByteBuf grown;
    ASSERT_FALSE(run.run(steps.bytes_into(grown, kHuge - 8)));
    EXPECT_LE(grown.capacity(), 4 * 100u);  // three times what arrived, at most
  }
  // Across a step, the bytes come out whole and in order.
  {
    std::vector<std::uint8_t> data(1000);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
    ScriptedReader r(data, 64);
    proto::BodyReader b(r, static_cast<std::uint32_t>(data.size()), 16);
    std::string text = "x";
    auto got = run.run(b.bytes_into(text, data.size()));
    ASSERT_TRUE(got) << got.error().to_string();
    ASSERT_EQ(text.size(), data.size() + 1);
    EXPECT_EQ(0, std::memcmp(text.data() + 1, data.data(), data.size()));
  }
}

// A node's answer announces its rows before it sends them; the rows it
// sends are held to that count. A node that sends more or fewer rows than it
// announced, or bytes that are not whole rows, fails the exchange with a
// report that names it and says what was announced against what came. In
// the chunked layout the count frames the chunks: chunks the body has no
// room for fail the same way, and bytes after the announced chunks are the
// trailer, never rows.
TEST(DecodeRange, RowsAreHeldToTheCountAnnounced) {
  const std::string node = "Node(1, \"127.0.0.1:4000\")";
  const std::vector<std::uint8_t> two_rows(16, 5), hundred_rows(800, 6), ragged(10, 7);
  const std::vector<std::uint8_t> letters(8, 'A');  // valid UTF-8: read as the trailer's first text
  struct Case {
    const char* what;
    Bytes body;
    RangeLayout layout;
    std::size_t rows;   // when it decodes
    std::string error;  // when it does not
  };
  const std::vector<Case> cases = {
      {"block: as many as sent", layout_b(two_rows, 2, 0, "", {{"x", 7, 0}}), RangeLayout::B, 2, ""},
      {"block: none announced, none sent", layout_b({}, 0, 0, "", {{"x", 7, 0}}), RangeLayout::B, 0, ""},
      {"block: all rows announced, 2 sent", layout_b(two_rows, 0xFFFFFFFFu, 0, "", {{"x", 7, 0}}), RangeLayout::B, 0,
       node + " announced 4294967295 rows and sent 2"},
      {"block: one more announced", layout_b(two_rows, 3, 0, "", {{"x", 7, 0}}), RangeLayout::B, 0,
       node + " announced 3 rows and sent 2"},
      {"block: 1 announced, 100 sent", layout_b(hundred_rows, 1, 0, "", {{"x", 7, 0}}), RangeLayout::B, 0,
       node + " announced 1 row and sent 100"},
      {"block: none announced, 2 sent", layout_b(two_rows, 0, 0, "", {{"x", 7, 0}}), RangeLayout::B, 0,
       node + " announced 0 rows and sent 2"},
      {"block: not whole rows", layout_b(ragged, 1, 0, "", {{"x", 7, 0}}), RangeLayout::B, 0,
       "invalid rows in response: unexpected size - " + node +
           " announced 1 row and sent 10 bytes, not whole rows of 8 bytes"},
      {"chunks: as many as sent", layout_a(0, "", {{"x", 7, 0}}, {two_rows, std::vector<std::uint8_t>(8, 1)}),
       RangeLayout::A, 3, ""},
      {"chunks: all announced, 2 sent",
       set_chunk_count(layout_a(0, "", {{"x", 7, 0}}, {two_rows, two_rows}), 1, 0xFFFFFFFFu), RangeLayout::A, 0,
       node + " announced 4294967295 row chunks, more than the 63 bytes left of its body can hold"},
      {"chunks: one more announced", set_chunk_count(layout_a(0, "", {{"x", 7, 0}}, {two_rows, two_rows}), 1, 3),
       RangeLayout::A, 0, node + " announced 3 row chunks and sent 2"},
      {"chunks: 1 announced, 2 sent", set_chunk_count(layout_a(0, "", {{"x", 7, 0}}, {two_rows, letters}), 1, 1),
       RangeLayout::A, 2, ""},
  };
  AsyncRunner run;
  testing::LogCapture cap;  // the last case drains what follows its trailer
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto size = static_cast<std::uint32_t>(c.body.size());
    // Whole, and with every read cut short.
    for (std::size_t piece : {SIZE_MAX, std::size_t{1}, std::size_t{3}, std::size_t{7}}) {
      SCOPED_TRACE(piece);
      ScriptedReader r(c.body, piece);
      auto out = run.run(decode_range_response(r, size, c.layout, nullptr, node));
      if (!c.error.empty()) {
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().to_string(), c.error);
        EXPECT_TRUE(out.error().find<CountMismatch>());
        continue;
      }
      ASSERT_TRUE(out) << out.error().to_string();
      EXPECT_EQ(std::get<Rows>(*out).len(), c.rows);
      EXPECT_EQ(r.position(), c.body.size());
    }
    // A stream that ends anywhere fails, as the end of the stream (inside
    // the drained rest, the drain's) or as what the bytes before it showed.
    for (std::size_t cut = 0; cut < c.body.size(); ++cut) {
      SCOPED_TRACE(cut);
      ScriptedReader r(c.body);
      r.eof_at(cut);
      auto out = run.run(decode_range_response(r, size, c.layout, nullptr, node));
      ASSERT_FALSE(out);
      const std::string text = out.error().to_string();
      EXPECT_TRUE(text == "raw read failed - early eof" || text == "raw read failed" || text == c.error) << text;
    }
  }
  // Where the reader is not told the node, the report still says which one
  // it is about as far as it can.
  const Bytes unnamed = layout_b(two_rows, 3, 0, "", {{"x", 7, 0}});
  ScriptedReader r(unnamed);
  auto out = run.run(decode_range_response(r, static_cast<std::uint32_t>(unnamed.size()), RangeLayout::B));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().to_string(), "the node announced 3 rows and sent 2");
}

TEST(DecodeRange, AStreamCutAnywhereFailsCleanly) {
  AsyncRunner run;
  const auto a = layout_a(0, "m", {{"s", 100, 1}, {"n", 5, 0}}, {text_row("abc", 1), text_row("de", 2)});
  const auto b = layout_b(std::vector<std::uint8_t>(16, 3), 2, 0, "", {{"x", 7, 0}, {"y", 10, 0}});
  for (const auto& [body, layout] : {std::pair{a, RangeLayout::A}, std::pair{b, RangeLayout::B}}) {
    // The loop stops one byte short of the whole body, so at least one declared byte is missing at
    // each cut. An end between two fields has to fail just like one inside a field.
    for (std::size_t cut = 0; cut < body.size(); ++cut) {
      SCOPED_TRACE(cut);
      ScriptedReader r(body);
      r.eof_at(cut);
      auto out = run.run(decode_range_response(r, static_cast<std::uint32_t>(body.size()), layout));
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().to_string(), "raw read failed - early eof");
    }
  }
}

TEST(DecodeCounts, DeleteAndInsert) {
  AsyncRunner run;
  ScriptedReader d(Bytes().i64(-3));
  // A negative delete count sets the flag and is kept as it came.
  EXPECT_EQ(run.run(decode_delete_response(d, 8)).value(), (DeleteOutcome{true, -3}));
  ScriptedReader d2(Bytes().i64(12));
  EXPECT_EQ(run.run(decode_delete_response(d2, 8)).value(), (DeleteOutcome{false, 12}));
  ScriptedReader i(Bytes().i32(-1));
  // A negative insert count sets the flag too, but the number is replaced by 0.
  EXPECT_EQ(run.run(decode_insert_response(i, 4)).value(), (InsertOutcome{true, 0}));
  ScriptedReader i2(Bytes().i32(5));
  EXPECT_EQ(run.run(decode_insert_response(i2, 4)).value(), (InsertOutcome{false, 5}));

  ScriptedReader bad(Bytes().i64(1).u32(0));
  // The declared size alone decides: the first 8 bytes are a valid count, yet a 12-byte body is
  // refused.
  auto e = run.run(decode_delete_response(bad, 12));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().to_string(), "delete response of 12 bytes (expected 8)");
  ScriptedReader bad2(Bytes().i64(1));
  auto e2 = run.run(decode_insert_response(bad2, 8));
  ASSERT_FALSE(e2);
  EXPECT_EQ(e2.error().to_string(), "insert response of 8 bytes (expected 4)");
  ScriptedReader cut(Bytes().i32(1));
  // Here the declared size is right but only 3 of the 4 bytes arrive, so the error comes from the
  // read and not from the size check.
  cut.eof_at(3);
  auto e3 = run.run(decode_insert_response(cut, 4));
  ASSERT_FALSE(e3);
  EXPECT_EQ(e3.error().to_string(), "raw read failed - early eof");
}

}  // namespace
}  // namespace kvex::proto
