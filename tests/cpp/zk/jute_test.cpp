/*
 * Pins the ZooKeeper wire format from both ends. Requests are encoded, framed and compared byte
 * for byte with frames written out in hex, while replies and events go the other way, from
 * hand-written payloads through the decoders to fields or to an exact error text. Request frames
 * include the 4-byte length prefix; decoder input starts after it. The tests share no state beyond
 * two small byte builders, so each can be read and run alone. The last one checks how events
 * print.
 */
#include "kvex/zk/jute.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "kvex/zk/records.hpp"
#include "kvex/zk/watch.hpp"

namespace kvex::zk {
namespace {

// "00 00 00 2d | ff" -> bytes; blanks and bars are for the eye.
Bytes hex(std::string_view text) {
  Bytes out;
  // Digits are gathered before pairing, so a separator may stand anywhere, even inside a byte.
  std::string digits;
  for (char c : text)
    if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
  // Pairs only: an odd digit at the end is dropped without an error, so "00 0" gives one byte. A
  // typing slip in a golden string shows up as a length mismatch.
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

// Joins the parts in order. Used where a payload is a short hex head followed by a block that is
// tedious to write out, such as a stat or a password.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(JuteGolden, RequestFrames) {
  // Only the timeout is set. The expected frame therefore also pins the defaults: zero zxid, zero
  // session id, a password of 16 zero bytes and a false read-only flag, 4+8+4+8+4+16+1 = 45 bytes,
  // or 0x2d.
  ConnectRequest connect;
  connect.timeout_ms = 30000;
  SetWatches2 rewatch;
  rewatch.relative_zxid = 0x1f;
  // The other watch lists stay empty but are still written, each as a zero count, so four zero
  // counts stand before this list in the expected frame.
  rewatch.persistent_recursive = {"/x"};
  const std::vector<Acl> open = open_acl_unsafe();
  const Bytes hi = {'h', 'i'};

  struct Case {
    const char* name;
    // Filled in while the table is built, so the encoders have all run before the loop below
    // compares anything.
    Bytes got;
    Bytes want;
  };
  // Integers are big-endian two's complement, and the prefix counts what follows it, not itself. A
  // ping is xid -2 (ff ff ff fe) and opcode 11, hence a length of 8.
  const Case cases[] = {
      {"new session, 30 s", frame(encode_connect_request(connect)),
       hex("00 00 00 2d | 00 00 00 00 | 00 00 00 00 00 00 00 00 | 00 00 75 30 | 00 00 00 00 00 00 00 00 |"
           "00 00 00 10 | 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 | 00")},
      {"ping", frame(encode_request(kPingXid, OpCode::Ping)), hex("00 00 00 08 ff ff ff fe 00 00 00 0b")},
      {"closeSession", frame(encode_request(10, OpCode::CloseSession)), hex("00 00 00 08 00 00 00 0a ff ff ff f5")},
      {"getData with watch", frame(encode_request(8, OpCode::GetData, encode_path_request("/x", true))),
       hex("00 00 00 0f 00 00 00 08 00 00 00 04 00 00 00 02 2f 78 01")},
      {"addWatch recursive",
       frame(encode_request(7, OpCode::AddWatch, encode_add_watch_request("/x", AddWatchMode::PersistentRecursive))),
       hex("00 00 00 12 00 00 00 07 00 00 00 6a 00 00 00 02 2f 78 00 00 00 01")},
      {"create",
       frame(
           encode_request(9, OpCode::Create, encode_create_request("/x/e", hi, open, CreateMode::EphemeralSequential))),
       hex("00 00 00 35 00 00 00 09 00 00 00 01 00 00 00 04 2f 78 2f 65 00 00 00 02 68 69"
           "00 00 00 01 00 00 00 1f 00 00 00 05 77 6f 72 6c 64 00 00 00 06 61 6e 79 6f 6e 65 00 00 00 03")},
      {"delete any version", frame(encode_request(3, OpCode::Delete, encode_delete_request("/a", -1))),
       hex("00 00 00 12 00 00 00 03 00 00 00 02 00 00 00 02 2f 61 ff ff ff ff")},
      {"setWatches2", frame(encode_request(kSetWatchesXid, OpCode::SetWatches2, encode_set_watches2(rewatch))),
       hex("00 00 00 2a ff ff ff f8 00 00 00 69 00 00 00 00 00 00 00 1f 00 00 00 00 00 00 00 00"
           "00 00 00 00 00 00 00 00 00 00 00 01 00 00 00 02 2f 78")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(JuteGolden, NotificationAndHeaders) {
  // A NodeCreated event for /x/y as a 3.8 server sends it (length prefix removed).
  const Bytes payload =
      hex("ff ff ff ff | ff ff ff ff ff ff ff ff | 00 00 00 00 | 00 00 00 01 | 00 00 00 03 |"
          "00 00 00 04 2f 78 2f 79");
  // One reader serves both decoders. The header takes 4+8+4 = 16 bytes and leaves the reader at
  // the first byte of the event, so the order of the two calls matters.
  jute::Reader in(payload);
  auto h = decode_reply_header(in);
  ASSERT_TRUE(h) << h.error().to_string();
  EXPECT_EQ(h->xid, kNotificationXid);
  EXPECT_EQ(h->zxid, -1);
  EXPECT_EQ(h->err, 0);
  auto ev = decode_watcher_event(in);
  ASSERT_TRUE(ev) << ev.error().to_string();
  EXPECT_EQ(ev->type, EventType::NodeCreated);
  EXPECT_EQ(ev->state, KeeperState::SyncConnected);
  EXPECT_EQ(ev->path, "/x/y");
  // Nothing may be left over: a decoder that skipped a field could still return plausible values
  // above.
  EXPECT_EQ(in.remaining(), 0u);

  // A reply header carrying an error and a large zxid.
  const Bytes err = hex("00 00 00 05 | 00 00 01 00 00 00 00 2a | ff ff ff 9b");
  // The zxid needs more than 32 bits, so a decoder that cut it short would return 0x2a. The error
  // ff ff ff 9b must come back with its sign, as -101.
  jute::Reader in2(err);
  auto h2 = decode_reply_header(in2);
  ASSERT_TRUE(h2);
  EXPECT_EQ(h2->xid, 5);
  EXPECT_EQ(h2->zxid, 0x1000000002a);
  EXPECT_EQ(h2->err, -101);
}

TEST(JuteGolden, ConnectResponseWithAndWithoutReadOnlyFlag) {
  const Bytes password = hex("01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10");
  // 4+4+8+4+16 = 36 bytes, everything up to the optional flag.
  const Bytes base = cat({hex("00 00 00 00 | 00 00 0f a0 | 01 23 45 67 89 ab cd ef | 00 00 00 10"), password});
  for (bool with_flag : {true, false}) {
    SCOPED_TRACE(with_flag ? "37 bytes" : "36 bytes");
    // The trailing flag may be absent. Both lengths must decode, and a missing flag reads as
    // false.
    const Bytes payload = with_flag ? cat({base, hex("01")}) : base;
    auto r = decode_connect_response(payload);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->timeout_ms, 4000);
    EXPECT_EQ(r->session_id, 0x0123456789abcdefll);
    EXPECT_EQ(r->password, password);
    EXPECT_EQ(r->read_only, with_flag);
  }
}

TEST(JuteGolden, RepliesDecode) {
  // A stat has a fixed size of 68 bytes, six longs and five ints, and follows the data in a
  // getData reply.
  const Bytes stat(68, 0);
  auto data = decode_get_data_response(cat({hex("00 00 00 01 33"), stat}));
  ASSERT_TRUE(data);
  EXPECT_EQ(data->data, Bytes{'3'});
  // A node created with null data reads as empty.
  auto null_data = decode_get_data_response(cat({hex("ff ff ff ff"), stat}));
  // A length of -1 is how jute writes null. The decoder maps it to empty, so callers cannot tell
  // null data from zero-length data.
  ASSERT_TRUE(null_data);
  EXPECT_TRUE(null_data->data.empty());

  auto children = decode_get_children_response(hex("00 00 00 02 | 00 00 00 01 61 | 00 00 00 02 62 63"));
  ASSERT_TRUE(children);
  EXPECT_EQ(*children, (std::vector<std::string>{"a", "bc"}));
  // The same -1 as a count means a null list and reads as no children.
  auto no_children = decode_get_children_response(hex("ff ff ff ff"));
  ASSERT_TRUE(no_children);
  EXPECT_TRUE(no_children->empty());

  auto created = decode_create_response(hex("00 00 00 03 2f 61 62"));
  ASSERT_TRUE(created);
  EXPECT_EQ(*created, "/ab");
}

TEST(JuteDecode, RefusesWhatDoesNotFitTheFrame) {
  const Bytes stat(68, 0);
  struct Case {
    const char* name;
    Result<void> got;
    const char* text;
  };
  // Reduces a Result of any type to success or error, so that rows from decoders with different
  // return types fit one table.
  auto drop = [](auto r) -> Result<void> {
    if (r) return {};
    return std::unexpected(std::move(r).error());
  };
  // The texts also pin where decoding stops. A 67-byte stat has 60 bytes used up before its last
  // long, which then finds 7. Only -1 means null: -2 as a length and -16 as a count are errors.
  // The huge count is refused as a count, before a name is read.
  const Case cases[] = {
      {"short header", drop([] {
         // The xid takes four of the six bytes, leaving two for the zxid.
         const Bytes b = hex("00 00 00 01 00 00");
         jute::Reader in(b);
         return decode_reply_header(in);
       }()),
       "malformed ZooKeeper reply: long needs 8 bytes, 2 left"},
      {"buffer longer than the frame", drop(decode_get_data_response(hex("00 00 00 05 61 62"))),
       "malformed ZooKeeper reply: buffer of 5 bytes with 2 left"},
      {"length below -1", drop(decode_get_data_response(cat({hex("ff ff ff fe"), stat}))),
       "malformed ZooKeeper reply: negative buffer length -2"},
      {"huge child count", drop(decode_get_children_response(hex("7f ff ff ff 00 00 00 00"))),
       "malformed ZooKeeper reply: child name count 2147483647 with 4 bytes left"},
      {"negative child count", drop(decode_get_children_response(hex("ff ff ff f0"))),
       "malformed ZooKeeper reply: child name count -16 with 0 bytes left"},
      {"null child name", drop(decode_get_children_response(hex("00 00 00 01 ff ff ff ff"))),
       "malformed ZooKeeper reply: null child name"},
      {"string past the end", drop(decode_create_response(hex("00 00 00 09 2f"))),
       "malformed ZooKeeper reply: string of 9 bytes with 1 left"},
      {"stat cut short", drop(decode_get_data_response(cat({hex("00 00 00 00"), Bytes(67, 0)}))),
       "malformed ZooKeeper reply: long needs 8 bytes, 7 left"},
      {"short connect response", drop(decode_connect_response(hex("00 00 00 00 00 00 0f a0 00 00"))),
       "malformed ZooKeeper reply: long needs 8 bytes, 2 left"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A row that decodes after all has no error to read, so the test stops here.
    ASSERT_FALSE(c.got);
    EXPECT_EQ(c.got.error().to_string(), c.text);
  }
}

TEST(WatchedEventText, DebugForm) {
  const WatchedEvent change{EventType::NodeDataChanged, KeeperState::SyncConnected, "/node-count"};
  // Session events carry no path, which prints as None; a present path prints quoted inside Some.
  const WatchedEvent lost{EventType::None, KeeperState::Disconnected, std::nullopt};
  EXPECT_EQ(change.to_string(),
            "WatchedEvent { event_type: NodeDataChanged, keeper_state: SyncConnected, path: Some(\"/node-count\") }");
  EXPECT_EQ(lost.to_string(), "WatchedEvent { event_type: None, keeper_state: Disconnected, path: None }");
  // A value without an enumerator prints its number.
  EXPECT_EQ(to_string(static_cast<EventType>(42)), "EventType(42)");
}

}  // namespace
}  // namespace kvex::zk
