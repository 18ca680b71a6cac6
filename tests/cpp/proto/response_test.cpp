// Responses read off a stream as a connection reads them: header, then the
// body of the request's kind; several back to back, cut at every byte.
#include "kvex/proto/response.hpp"

#include <gtest/gtest.h>

#include "support/async_run.hpp"
#include "support/scripted_reader.hpp"

namespace kvex::proto {
namespace {

using testing::AsyncRunner;
using testing::Bytes;
using testing::ScriptedReader;

// Writes the 20 bytes in front of each body: the low half of the GUID, the high half, then the
// body's size. It returns the same Bytes, so the caller can chain the body straight on.
Bytes& header(Bytes& b, Guid g, std::uint32_t size) { return b.u64(g.lo).u64(g.hi).u32(size); }

// A one-block range body of `rows` rows of one u32 column.
Bytes range_b(std::uint32_t rows) {
  // The byte count of the rows comes before their number: three rows give 12, then 3. Row k holds
  // k + 10, so a value read back tells which row it came from.
  Bytes b;
  b.u32(4 * rows).u32(rows);
  for (std::uint32_t k = 0; k < rows; ++k) b.u32(k + 10);
  b.u32(0).text("").u32(1).text("x").u32(6).u8(0);
  return b.text("q").text("t").u64(5);
}

// The chunked range body of an error status.
Bytes range_a_error(std::uint32_t status, std::string_view msg) {
  Bytes b;
  // The status stands first here, where range_b has the byte count of its rows. The closing two
  // texts and u64 are the same in both layouts.
  b.u32(status).text(msg).u32(0).u32(0);
  return b.text("q").text("t").u64(5);
}

struct Step {
  RequestKind kind;
  Bytes body;
};

Bytes stream_of(const std::vector<Step>& steps, Guid first) {
  Bytes out;
  Guid g = first;
  // The GUID moves on by one for each step, so a reader has to advance its own expected GUID in
  // step or the next response is refused.
  for (const auto& s : steps) {
    header(out, g, static_cast<std::uint32_t>(s.body.size())).bytes(s.body.vec());
    g = g.next();
  }
  return out;
}

TEST(ReadResponse, KindsBackToBackAtEveryCut) {
  const Guid first{~0ull - 1, 3};  // the third response carries into the high half
  const std::vector<Step> steps = {
      {RequestKind::Delete, Bytes().i64(-2)},
      {RequestKind::Insert, Bytes().i32(9)},
      {RequestKind::RangeQuery, range_b(3)},
      {RequestKind::Delete, Bytes().i64(40)},
  };
  const Bytes all = stream_of(steps, first);
  // The piece size runs from one byte up to the whole stream. Small pieces split headers and
  // numbers, while large ones offer the next response's bytes together with this one's.
  for (std::size_t piece = 1; piece <= all.size(); ++piece) {
    SCOPED_TRACE(piece);
    AsyncRunner run;
    ScriptedReader r(all.vec(), piece);
    Guid g = first;
    std::size_t at = 0;
    std::vector<Outcome> got;
    for (const auto& s : steps) {
      auto out = run.run(read_response(r, g, s.kind, ProtoVersion::V1_1));
      // A failure ends the test here, because every later read would start at the wrong byte and
      // its error would say nothing new.
      ASSERT_TRUE(out) << out.error().to_string();
      at += kResponseHeaderSize + s.body.size();
      ASSERT_EQ(r.position(), at);  // at the next response, nothing more read
      got.push_back(std::move(*out));
      g = g.next();
    }
    EXPECT_EQ(std::get<DeleteOutcome>(got[0]), (DeleteOutcome{true, -2}));
    EXPECT_EQ(std::get<InsertOutcome>(got[1]), (InsertOutcome{false, 9}));
    const Rows& rows = std::get<Rows>(std::get<RangeOutcome>(got[2]));
    EXPECT_EQ(rows.len(), 3u);
    // Byte 8 is the start of row 2 in rows of 4 bytes, and range_b gave that row 2 + 10 = 12.
    EXPECT_EQ(load_le<std::uint32_t>(rows.buffers()[0].row_data.data() + 8), 12u);
    EXPECT_EQ(std::get<DeleteOutcome>(got[3]), (DeleteOutcome{false, 40}));
  }
}

TEST(ReadResponse, TheVersionPicksTheRangeLayout) {
  const Bytes chunked = range_a_error(2001, "");
  struct Case {
    const char* name;
    ProtoVersion version;
    bool ok;
  };
  // Both cases read the same bytes. As one block, the leading 2001 falls where the byte count of
  // the rows belongs, far more than this short body holds, so the read has to fail.
  const Case cases[] = {{"chunked layout read as chunked", ProtoVersion::V1_0, true},
                        {"chunked layout read as one block", ProtoVersion::V1_1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AsyncRunner run;
    Bytes s;
    header(s, Guid{1, 0}, static_cast<std::uint32_t>(chunked.size())).bytes(chunked.vec());
    ScriptedReader r(s.vec());
    auto out = run.run(read_response(r, Guid{1, 0}, RequestKind::RangeQuery, c.version));
    ASSERT_EQ(out.has_value(), c.ok) << (out ? "" : out.error().to_string());
    if (c.ok) {
      EXPECT_EQ(std::get<ServerError>(std::get<RangeOutcome>(*out)).to_string(),
                "Runtime error: Memory quota exceeded");
    }
  }
}

TEST(ReadResponse, RefusalsBeforeTheBody) {
  struct Case {
    const char* name;
    Bytes stream;
    RequestKind kind;
    const char* error;
    std::size_t read;  // bytes taken from the stream
  };
  Bytes other_guid, delete_size, insert_size, short_header;
  // Each stream departs from the request in one respect. Here the size, 8, is right for a delete
  // and the GUID alone is wrong; in the next two the GUID matches and the size does not.
  header(other_guid, Guid{2, 0}, 8).i64(1);
  header(delete_size, Guid{1, 0}, 4).i32(1);
  header(insert_size, Guid{1, 0}, 8).i64(1);
  // 8 + 8 + 1 = 17 bytes, three short of a header.
  short_header.u64(1).u64(0).u8(8);
  const Case cases[] = {
      {"another request's GUID", other_guid, RequestKind::Delete, "response GUID 2 does not match request GUID 1", 20},
      {"delete of the wrong size", delete_size, RequestKind::Delete, "delete response of 4 bytes (expected 8)", 20},
      {"insert of the wrong size", insert_size, RequestKind::Insert, "insert response of 8 bytes (expected 4)", 20},
      {"header cut short", short_header, RequestKind::Insert, "header read failed - early eof", 17},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AsyncRunner run;
    ScriptedReader r(c.stream.vec());
    auto out = run.run(read_response(r, Guid{1, 0}, c.kind, ProtoVersion::V1_1));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().to_string(), c.error);
    // A position of 20 shows that the header was taken and the body left unread, although its
    // bytes were there. The short header was used up at 17.
    EXPECT_EQ(r.position(), c.read);
  }
}

}  // namespace
}  // namespace kvex::proto
