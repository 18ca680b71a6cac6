// The frame reader and the handshake answer over scripted bytes: every cut of
// the reads gives the same result, and a stream that ends or fails anywhere
// gives an error value.
#include "kvex/zk/frame_reader.hpp"

#include <gtest/gtest.h>

#include "kvex/zk/error.hpp"
#include "support/async_run.hpp"
#include "support/scripted_stream.hpp"

namespace kvex::zk {
namespace {

using kvex::testing::AsyncRunner;
using kvex::testing::ScriptedStream;

// The id in each granted answer below; the row written out as raw bytes spells it too, as its 0x42
// byte.
constexpr std::int64_t kSession = 0x42;

// Builds the payload only; callers pass it to frame() for the length. With a 16-byte password it
// takes 4 + 4 + 8 + 4 + 16 = 36 bytes, and the flag makes it 37. A missing password is still
// written, as a null buffer, while a missing flag writes nothing and the payload just ends sooner.
Bytes connect_response(std::int32_t timeout, std::int64_t session, std::optional<Bytes> password,
                       std::optional<bool> read_only) {
  jute::Writer w;
  w.write_int(0);
  w.write_int(timeout);
  w.write_long(session);
  if (password) {
    w.write_buffer(*password);
  } else {
    w.write_null_buffer();
  }
  if (read_only) w.write_bool(*read_only);
  return std::move(w).take();
}

// Big-endian length, high byte first: 1025 gives 0, 0, 4, 1. It is unsigned so that negative
// lengths can be written as bit patterns, such as 0xfffffff0 for -16.
Bytes head(std::uint32_t len) {
  return {static_cast<std::uint8_t>(len >> 24), static_cast<std::uint8_t>(len >> 16),
          static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
}

TEST(FrameReader, PayloadSizeFromTheHead) {
  struct Case {
    const char* name;
    std::uint32_t len;
    std::size_t limit;
    bool ok;
  };
  // The limit is inclusive. The last row needs a sign check of its own: read as unsigned,
  // 0xffffffff would pass under a limit of SIZE_MAX.
  const Case cases[] = {
      {"empty payload", 0, 16, true},
      {"at the limit", 16, 16, true},
      {"one past the limit", 17, 16, false},
      {"negative", 0xfffffffb, 16, false},
      {"minus one", 0xffffffff, SIZE_MAX, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes h = head(c.len);
    auto n = frame_payload_size(std::span<const std::uint8_t, 4>(h.data(), 4), c.limit);
    ASSERT_EQ(n.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*n, c.len);
    }
  }
}

TEST(FrameReader, HandshakeAnswers) {
  const Bytes password(16, 7);
  struct Case {
    const char* name;
    Bytes stream;
    std::int64_t asked;             // 0: a new session
    std::optional<ErrorCode> code;  // nothing: granted
    const char* error;
  };
  const Bytes granted = frame(connect_response(4000, kSession, password, false));
  const Bytes short_form = frame(connect_response(4000, kSession, password, std::nullopt));
  // The whole 1025-byte payload is present, so the limit alone can refuse this frame, not an early
  // end of the stream.
  Bytes oversized = head(kMaxHandshakeFrame + 1);
  oversized.resize(4 + kMaxHandshakeFrame + 1);
  // A timeout of zero or less means no session; what was asked for then picks the error,
  // ConnectionLoss for a new session and SessionExpired for an old one. In the raw row the length
  // 20 covers the fields up to the password's length, which claims one byte when none are left.
  const Case cases[] = {
      {"new session", granted, 0, std::nullopt, ""},
      {"36-byte form without the read-only flag", short_form, 0, std::nullopt, ""},
      {"same session back", granted, kSession, std::nullopt, ""},
      {"null password", frame(connect_response(4000, kSession, std::nullopt, true)), 0, std::nullopt, ""},
      {"new session refused", frame(connect_response(0, 0, Bytes(16, 0), false)), 0, ErrorCode::ConnectionLoss,
       "zk:1 refused a new session"},
      {"negative timeout", frame(connect_response(-5, kSession, password, false)), 0, ErrorCode::ConnectionLoss,
       "zk:1 refused a new session"},
      {"old session gone", frame(connect_response(0, 0, Bytes(16, 0), false)), kSession, ErrorCode::SessionExpired,
       "ZooKeeper session expired"},
      {"another session in its place", granted, kSession + 1, ErrorCode::SessionExpired, "ZooKeeper session expired"},
      {"frame beyond the handshake limit", oversized, 0, std::nullopt,
       "malformed ZooKeeper reply: frame length 1025 out of range (limit 1024)"},
      {"negative frame length", head(0xfffffff0), 0, std::nullopt,
       "malformed ZooKeeper reply: frame length -16 out of range (limit 1024)"},
      {"password longer than the frame",
       Bytes{0, 0, 0, 20, 0, 0, 0, 0, 0, 0, 0x0f, 0xa0, 0, 0, 0, 0, 0, 0, 0, 0x42, 0, 0, 0, 1}, 0, std::nullopt,
       "malformed ZooKeeper reply: buffer of 1 bytes with 0 left"},
      {"closed before the head",
       {},
       0,
       ErrorCode::ConnectionLoss,
       "handshake with zk:1: connection closed by the server"},
      {"closed inside the payload", Bytes(granted.begin(), granted.end() - 3), 0, ErrorCode::ConnectionLoss,
       "handshake with zk:1: connection closed by the server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The error text decides, not the code: malformed replies carry no ZooKeeper code, so their
    // code is empty just as for a granted session.
    const bool expect_ok = c.error[0] == '\0';
    // Single bytes, pieces that do not divide the 4-byte head evenly, and the stream uncut must
    // all give the same answer.
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, SIZE_MAX}) {
      SCOPED_TRACE(piece);
      AsyncRunner run;
      ScriptedStream s(run.executor(), c.stream, piece);
      auto r = run.run(read_handshake_reply(s, c.asked, "zk:1"));
      ASSERT_EQ(r.has_value(), expect_ok) << (r ? "" : r.error().to_string());
      if (expect_ok) {
        EXPECT_EQ(r->session_id, kSession);
        EXPECT_EQ(r->timeout_ms, 4000);
        // Nothing may stay unread, the optional flag included, since a leftover byte would be
        // taken for the start of the next frame's head. That is 41 bytes for the full form and 40
        // for the short one.
        EXPECT_EQ(s.position(), c.stream.size());
        continue;
      }
      EXPECT_EQ(error_code(r.error()), c.code);
      EXPECT_EQ(r.error().to_string(), c.error);
    }
  }
}

// A refused head is refused before its payload is read or allocated.
TEST(FrameReader, RefusedHeadReadsNoFurther) {
  AsyncRunner run;
  // The largest positive 32-bit length, so it is the 4 MiB limit that refuses it and not the sign.
  // The 60 bytes behind the head are there so that reading on would show in the position.
  Bytes bytes = head(0x7fffffff);
  bytes.resize(64, 0xaa);
  ScriptedStream s(run.executor(), bytes, 1);
  auto r = run.run(read_frame(s, 4u << 20, "reading from zk:1"));
  ASSERT_FALSE(r);
  EXPECT_EQ(s.position(), 4u);
}

// The stream failing at any byte of a frame fails the read with ConnectionLoss.
TEST(FrameReader, StreamFailingAtEveryByte) {
  const Bytes f = frame(connect_response(4000, kSession, Bytes(16, 7), false));
  // Offsets 0 to 3 break the head and the rest break the payload. The loop stops short of
  // f.size(), where the frame would already be complete.
  for (std::size_t at = 0; at < f.size(); ++at) {
    SCOPED_TRACE(at);
    AsyncRunner run;
    ScriptedStream s(run.executor(), f, 2);
    s.fail_at(at);
    auto r = run.run(read_frame(s, 1024, "reading from zk:1"));
    ASSERT_FALSE(r);
    EXPECT_EQ(error_code(r.error()), ErrorCode::ConnectionLoss);
    // Only the caller's label is compared; the text after it is left open.
    EXPECT_TRUE(r.error().to_string().starts_with("reading from zk:1: ")) << r.error().to_string();
  }
}

}  // namespace
}  // namespace kvex::zk
