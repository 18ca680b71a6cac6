#include "kvex/proto/framing.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <boost/asio/post.hpp>
#include <functional>

#include "kvex/proto/proto_error.hpp"
#include "kvex/rows/rows.hpp"
#include "kvex/types/row_type.hpp"
#include "support/async_run.hpp"
#include "support/log_capture.hpp"
#include "support/scripted_reader.hpp"

namespace kvex::proto {
namespace {

using testing::AsyncRunner;
using testing::Bytes;
using testing::ScriptedReader;

// Collects what a request would put on the wire.
class CapturingWriter final : public ByteWriter {
 public:
  asio::awaitable<Result<void>> write_all(std::span<const asio::const_buffer> pieces) override {
    ++writes;
    for (const auto& p : pieces) {
      const auto* b = static_cast<const std::uint8_t*>(p.data());
      bytes.insert(bytes.end(), b, b + p.size());
    }
    co_return Result<void>{};
  }
  int writes = 0;
  std::vector<std::uint8_t> bytes;
};

TEST(Framing, GuidsCountFromOneWithCarry) {
  AsyncRunner run;
  CapturingWriter w;
  Guid counter;
  ASSERT_TRUE(run.run(write_request(w, counter, 3, {})));
  ASSERT_TRUE(run.run(write_request(w, counter, 3, {})));
  EXPECT_EQ(w.writes, 2);
  ASSERT_EQ(w.bytes.size(), 48u);
  std::vector<std::uint8_t> first(w.bytes.begin(), w.bytes.begin() + 16);
  std::vector<std::uint8_t> second(w.bytes.begin() + 24, w.bytes.begin() + 40);
  std::vector<std::uint8_t> one(16, 0), two(16, 0);
  one[0] = 1;
  two[0] = 2;
  EXPECT_EQ(first, one);
  EXPECT_EQ(second, two);
  // An empty body has size 4: just the opcode.
  EXPECT_EQ(load_le<std::uint32_t>(w.bytes.data() + 16), 4u);
  EXPECT_EQ(load_le<std::uint32_t>(w.bytes.data() + 20), 3u);

  EXPECT_EQ((Guid{~0ull, 0}.next()), (Guid{0, 1}));
  EXPECT_EQ((Guid{~0ull, ~0ull}.next()), (Guid{0, 0}));
  const auto b = Guid{0x0102, 0x0A}.bytes();
  EXPECT_EQ(b[0], 0x02);
  EXPECT_EQ(b[1], 0x01);
  EXPECT_EQ(b[8], 0x0A);
}

TEST(Framing, SizeChecksComeBeforeAnyByte) {
  auto too_big = encode_request_header(Guid{1, 0}, 3, 0xFFFFFFFFull);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().to_string(), "size too big: 4294967299");
  EXPECT_EQ(too_big.error().frames().size(), 1u);
  EXPECT_TRUE(encode_request_header(Guid{1, 0}, 3, 0xFFFFFFFBull));

  auto len = to_u32(0x100000000ull);
  ASSERT_FALSE(len);
  EXPECT_EQ(len.error().to_string(), "size too big: 4294967296 - out of range integral type conversion attempted");
}

TEST(Framing, ResponseHeader) {
  AsyncRunner run;
  const auto header = Bytes().u64(1).u64(0).u32(77);
  ScriptedReader ok(header, 1);
  auto size = run.run(read_response_header(ok, Guid{1, 0}));
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, 77u);

  ScriptedReader cut(header);
  cut.eof_at(12);
  auto eof = run.run(read_response_header(cut, Guid{1, 0}));
  ASSERT_FALSE(eof);
  EXPECT_EQ(eof.error().to_string(), "header read failed - early eof");

  ScriptedReader other(header);
  auto mismatch = run.run(read_response_header(other, Guid{2, 0}));
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().to_string(), "response GUID 1 does not match request GUID 2");
}

TEST(BodyReader, TextsAndAccounting) {
  AsyncRunner run;
  ScriptedReader r(Bytes().text("").text("h\xc3\xa9").u32(2).raw("\xff\xfe", 2), 1);
  BodyReader b(r, 17);
  auto empty = run.run(b.text());
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
  EXPECT_EQ(b.consumed(), 4u);
  auto he = run.run(b.text());
  ASSERT_TRUE(he);
  EXPECT_EQ(*he, "h\xc3\xa9");
  EXPECT_EQ(b.consumed(), 11u);
  auto bad = run.run(b.text());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "invalid UTF8 bytes - invalid utf-8 sequence of 1 bytes from index 0");
}

// Fields that have already arrived are taken without a read; the rest of
// the body is read as it comes. Either way the values, the accounting and
// the checks are the same.
TEST(BodyReader, FieldsAlreadyHereAndFieldsStillToComeReadAlike) {
  const std::vector<std::uint8_t> body =
      Bytes().u32(7).text("h\xc3\xa9llo").u64(0x0102030405060708ull).raw("\x01\x02\x03", 3).text("");
  const std::size_t size = body.size();  // 4 + 10 + 8 + 3 + 4 = 29
  // Nothing here yet, cut inside the first text, cut inside the u64, all here.
  for (const std::size_t here : {std::size_t{0}, std::size_t{9}, std::size_t{20}, size}) {
    SCOPED_TRACE(here);
    AsyncRunner run;
    ScriptedReader r(body, 2);
    r.arrived(here);
    BodyReader b(r, static_cast<std::uint32_t>(size));
    auto a = run.run(b.u32());
    ASSERT_TRUE(a);
    EXPECT_EQ(*a, 7u);
    auto t = run.run(b.text());
    ASSERT_TRUE(t);
    EXPECT_EQ(*t, "h\xc3\xa9llo");
    auto c = run.run(b.u64());
    ASSERT_TRUE(c);
    EXPECT_EQ(*c, 0x0102030405060708ull);
    std::array<std::uint8_t, 3> raw{};
    ASSERT_TRUE(run.run(b.bytes(raw)));
    EXPECT_EQ(raw, (std::array<std::uint8_t, 3>{1, 2, 3}));
    auto e = run.run(b.text());
    ASSERT_TRUE(e);
    EXPECT_EQ(*e, "");
    EXPECT_EQ(b.consumed(), size);
    EXPECT_EQ(r.position(), size);
    // A read is asked for only once the bytes that had arrived are used up.
    EXPECT_EQ(r.requested().empty(), here == size);
  }
  // The checks hold for bytes that are here too: a text longer than the
  // body is refused before its bytes are taken, and bad UTF-8 is refused.
  struct Refused {
    std::vector<std::uint8_t> body;
    std::uint32_t declared;
    std::string error;
    std::size_t taken;  // what the reader has taken when it refuses
  };
  for (const auto& c : {
           Refused{Bytes().u32(20).raw("abcdefghijklmnopqrst", 20), 10,
                   "text of 20 bytes does not fit the 6 bytes left of the response body", 4},
           Refused{Bytes().u32(2).raw("\xff\xfe", 2), 6,
                   "invalid UTF8 bytes - invalid utf-8 sequence of 1 bytes from index 0", 6},
       }) {
    AsyncRunner run;
    ScriptedReader r(c.body);
    r.arrived(c.body.size());
    BodyReader b(r, c.declared);
    auto t = run.run(b.text());
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().to_string(), c.error);
    EXPECT_EQ(r.position(), c.taken);
  }
}

TEST(BodyReader, LengthsBeyondTheDeclaredSizeAreRefusedBeforeAllocating) {
  AsyncRunner run;
  ScriptedReader r(Bytes().u32(0xFFFFFFF0u));
  BodyReader b(r, 100);
  auto t = run.run(b.text());
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().to_string(), "text of 4294967280 bytes does not fit the 96 bytes left of the response body");
  EXPECT_EQ(r.position(), 4u);
}

TEST(BodyReader, ALargeFieldArrivesIntactWithoutKeepingTheExecutor) {
  // Every read answers at once and the field is many grow steps long.
  std::vector<std::uint8_t> payload(64 * 1024);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  AsyncRunner run;
  ScriptedReader r(payload);
  BodyReader b(r, static_cast<std::uint32_t>(payload.size()), 1024);
  kvex::ByteBuf out{1, 2, 3};  // bytes before the field stay where they are
  bool done = false;
  int ticks = 0;
  std::function<void()> tick = [&] {
    ++ticks;
    if (!done) boost::asio::post(run.ctx(), tick);
  };
  boost::asio::post(run.ctx(), tick);
  auto read = [&]() -> boost::asio::awaitable<Result<void>> {
    auto r = co_await b.bytes_into(out, payload.size());
    done = true;
    co_return r;
  };
  ASSERT_TRUE(run.run(read()));
  ASSERT_EQ(out.size(), payload.size() + 3);
  EXPECT_EQ(out[0] + out[1] + out[2], 6);
  EXPECT_TRUE(std::equal(payload.begin(), payload.end(), out.begin() + 3));
  EXPECT_GT(ticks, 10);  // the moves to larger buffers let other work run
}

TEST(BodyReader, ARowBlocksMappingGrowsWithWhatArrived) {
  // Many grow steps long, read in odd pieces; the stream ends part way, or
  // not at all. The mapping is never much more than twice what has arrived,
  // and what arrived is intact.
  constexpr std::size_t kStep = 8192;
  const std::size_t n = 50 * kStep + 123;
  std::vector<std::uint8_t> payload(n);
  for (std::size_t i = 0; i < n; ++i) payload[i] = static_cast<std::uint8_t>(i * 11 + i / 4091);
  for (const std::size_t end : {n, 7 * kStep + 5}) {
    SCOPED_TRACE(end);
    AsyncRunner run;
    ScriptedReader r(payload, 3001);
    r.eof_at(end);
    BodyReader b(r, static_cast<std::uint32_t>(n), kStep);
    MappedBlock block;
    auto got = run.run(b.block_into(block, n));
    EXPECT_LE(block.capacity(), 2 * end + kStep + 4096);
    EXPECT_TRUE(std::equal(block.data(), block.data() + block.size(), payload.begin()));
    if (end < n) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().to_string(), "raw read failed - early eof");
      EXPECT_LE(block.size(), end);
      continue;
    }
    ASSERT_TRUE(got) << got.error().to_string();
    ASSERT_EQ(block.size(), n);
  }
}

TEST(BodyReader, AFieldOfSeveralPiecesArrivesWholeOrNotAtAll) {
  // Over two prefault pieces, after bytes that leave the field off a page
  // boundary; the stream ends in the second piece, or not at all.
  const std::size_t n = 2 * BodyReader::kPrefaultPiece + 4099;
  std::vector<std::uint8_t> payload(n);
  for (std::size_t i = 0; i < n; ++i) payload[i] = static_cast<std::uint8_t>(i * 13 + i / 4093);
  for (const std::size_t end : {n, BodyReader::kPrefaultPiece + 10}) {
    SCOPED_TRACE(end);
    AsyncRunner run;
    ScriptedReader r(payload, 300000);
    r.eof_at(end);
    BodyReader b(r, static_cast<std::uint32_t>(n));
    kvex::ByteBuf out{1, 2, 3};
    auto got = run.run(b.bytes_into(out, n));
    if (end < n) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().to_string(), "raw read failed - early eof");
      EXPECT_EQ(out, (kvex::ByteBuf{1, 2, 3}));
      continue;
    }
    ASSERT_TRUE(got) << got.error().to_string();
    ASSERT_EQ(out.size(), n + 3);
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), out.begin() + 3));
  }
}

TEST(BodyReader, FailuresAreRawReadFailed) {
  AsyncRunner run;
  {
    ScriptedReader r(Bytes().u32(5));
    r.eof_at(2);
    BodyReader b(r, 4);
    auto v = run.run(b.u32());
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().to_string(), "raw read failed - early eof");
  }
  {
    ScriptedReader r(Bytes().u32(5));
    r.fail_at(1);
    BodyReader b(r, 4);
    auto v = run.run(b.u32());
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().to_string(), "raw read failed - connection reset");
  }
}

TEST(Drain, SkipsTrailingBytesInPiecesWithAWarning) {
  AsyncRunner run;
  testing::LogCapture cap;
  struct Case {
    std::size_t declared, used;
    std::vector<std::size_t> pieces;
  };
  const Case cases[] = {{100, 90, {10}}, {2504, 4, {1024, 1024, 452}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.declared);
    cap.clear();
    ScriptedReader r(Bytes().u32(1).zeros(c.declared - 4).u32(0xAB));
    BodyReader b(r, static_cast<std::uint32_t>(c.declared));
    ASSERT_TRUE(run.run(b.u32()));
    // Consume up to `used`, so the drain sees the rest.
    std::vector<std::uint8_t> skip(c.used - 4);
    if (!skip.empty()) {
      ASSERT_TRUE(run.run(b.bytes(skip)));
    }
    ASSERT_TRUE(run.run(b.finish()));
    EXPECT_EQ(r.position(), c.declared);
    const std::vector<std::size_t> asked(r.requested().end() - c.pieces.size(), r.requested().end());
    EXPECT_EQ(asked, c.pieces);
    const auto recs = cap.records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].target, "hexaplex_types::proto::v1");
    EXPECT_EQ(recs[0].message, "Draining unknown trailing message bytes: " + std::to_string(c.declared - c.used));
  }
  // Nothing to drain: no warning.
  cap.clear();
  ScriptedReader r(Bytes().u32(1));
  BodyReader b(r, 4);
  ASSERT_TRUE(run.run(b.u32()));
  ASSERT_TRUE(run.run(b.finish()));
  EXPECT_TRUE(cap.records().empty());
  // A stream that ends while draining.
  ScriptedReader short_r(Bytes().u32(1).zeros(3));
  BodyReader sb(short_r, 20);
  ASSERT_TRUE(run.run(sb.u32()));
  auto d = run.run(sb.finish());
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().to_string(), "raw read failed");
}

}  // namespace
}  // namespace kvex::proto
