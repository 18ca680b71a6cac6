// The client against a scripted fake server, for what a real server does
// not do on demand: replies out of order, broken frames, a session refused
// at the handshake, a server that never answers.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <functional>
#include <thread>

#include "kvex/zk/client.hpp"
#include "support/log_capture.hpp"
#include "support/zk_frames.hpp"
#include "support/zookeeper_async.hpp"

namespace kvex::zk {
namespace {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;
using kvex::testing::next_event;

// Operations return their error code in a tuple instead of throwing, so a script sees the client
// hanging up as an ordinary value.
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
// Not zero, since zero is what a client sends when it asks for a new session. The same goes for
// the password, which must differ from 16 zero bytes.
constexpr std::int64_t kSession = 0x42;
const Bytes kPassword(16, 7);

// What the client claimed in one handshake. Comparing these across connections shows whether it
// came back with its old session.
struct SeenConnect {
  std::int64_t last_zxid = 0;
  std::int32_t timeout = 0;
  std::int64_t session_id = 0;
  Bytes password;
};

// One accepted connection, driven by a test's script.
struct FakeConn {
  tcp::socket sock;
  // 0 for the first connection accepted, then counting up. Scripts branch on it to behave
  // differently after a reconnect.
  int index;

  asio::awaitable<Bytes> read_frame() {
    // Reads the 4-byte length, then that many bytes, and returns the payload without the prefix. A
    // failed read gives an empty payload, which request() turns into an end mark.
    std::array<std::uint8_t, 4> head{};
    auto [ec, n] = co_await asio::async_read(sock, asio::buffer(head), nothrow);
    if (ec) co_return Bytes{};
    jute::Reader in(head);
    Bytes payload(static_cast<std::size_t>(*in.read_int()));
    auto [ec2, m] = co_await asio::async_read(sock, asio::buffer(payload), nothrow);
    if (ec2) co_return Bytes{};
    co_return payload;
  }
  asio::awaitable<void> send(const Bytes& payload) {
    // A named local, because asio::buffer only points at the bytes and the coroutine frame must
    // keep them until the write completes.
    Bytes f = frame(payload);
    co_await asio::async_write(sock, asio::buffer(f), nothrow);
  }
  // Adds no length prefix, so a test can send a prefix that is itself wrong.
  asio::awaitable<void> send_raw(const Bytes& bytes) { co_await asio::async_write(sock, asio::buffer(bytes), nothrow); }

  // Reads the ConnectRequest and grants (or refuses, timeout 0) the session.
  asio::awaitable<SeenConnect> handshake(std::int32_t timeout = 3000) {
    Bytes req = co_await read_frame();
    jute::Reader in(req);
    SeenConnect seen;
    (void)in.read_int();
    // Fields must be read in wire order, after the protocol version skipped above. A missing field
    // becomes -1, which the tests' comparisons catch, instead of a bad dereference.
    seen.last_zxid = in.read_long().value_or(-1);
    seen.timeout = in.read_int().value_or(-1);
    seen.session_id = in.read_long().value_or(-1);
    // Two fallbacks: the outer one for a buffer that cannot be read, the inner one for a null
    // buffer.
    seen.password = in.read_buffer().value_or(std::nullopt).value_or(Bytes{});
    jute::Writer w;
    w.write_int(0);
    w.write_int(timeout);
    // A refusal carries session id 0 and a zero password along with the zero timeout.
    w.write_long(timeout > 0 ? kSession : 0);
    w.write_buffer(timeout > 0 ? kPassword : Bytes(16, 0));
    w.write_bool(false);
    co_await send(std::move(w).take());
    co_return seen;
  }

  // Reads one request: its xid, opcode and body.
  struct Request {
    std::int32_t xid = 0;
    std::int32_t op = 0;
    Bytes body;
  };
  asio::awaitable<Request> request() {
    // Pings may come in between; they are answered here.
    for (;;) {
      Bytes f = co_await read_frame();
      // A closed connection arrives here as an empty frame. The Request returned has opcode 0,
      // which idle() takes as the client having gone.
      if (f.size() < 8) co_return Request{};
      jute::Reader in(f);
      // Braces evaluate left to right, so the first read is the xid and the second the opcode;
      // parentheses would not promise that. The body starts after those 8 bytes.
      Request r{*in.read_int(), *in.read_int(), Bytes(f.begin() + 8, f.end())};
      if (r.xid == kPingXid) {
        co_await reply(kPingXid, 0, 0);
        continue;
      }
      co_return r;
    }
  }
  asio::awaitable<void> reply(std::int32_t xid, std::int64_t zxid, std::int32_t err, const Bytes& body = {}) {
    // The xid is sent as given, with no check that it answers anything, which is what lets a
    // script reply out of order.
    co_await send(testing::zk_reply(xid, zxid, err, body));
  }
  asio::awaitable<void> notify(EventType t, const std::string& path) { co_await send(testing::zk_event(t, path)); }
  // Holds the connection open until the client goes.
  asio::awaitable<void> idle() {
    for (;;) {
      // Reading through request() keeps pings answered, so the client does not drop an idle
      // connection for silence. A closeSession gets its reply; other requests are swallowed
      // unanswered.
      auto r = co_await request();
      if (r.op == 0) co_return;
      if (r.op == static_cast<std::int32_t>(OpCode::CloseSession)) {
        co_await reply(r.xid, 0, 0);
        co_return;
      }
    }
  }
};

Bytes get_data_body(std::string_view data) {
  jute::Writer w;
  w.write_buffer(Bytes(data.begin(), data.end()));
  // The decoder refuses a getData reply without a full stat, so 68 zero bytes follow the data.
  w.write_raw(Bytes(68, 0));
  return std::move(w).take();
}

// Serves each accepted connection with the script, on its own thread.
class FakeZooKeeper {
 public:
  using Script = std::function<asio::awaitable<void>(FakeConn&)>;

  explicit FakeZooKeeper(Script script)
      : script_(std::move(script)), acceptor_(ioc_, {asio::ip::make_address("127.0.0.1"), 0}) {
    // Spawned before the thread starts, so that run() finds work and does not return at once. The
    // acceptor is already listening on a port the system picked (port 0), so a client may connect
    // as soon as the constructor is done.
    asio::co_spawn(ioc_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~FakeZooKeeper() {
    // Stops without waiting for scripts to finish, then joins, so the thread is gone before the
    // members it uses are destroyed.
    ioc_.stop();
    thread_.join();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  int connections() const { return accepted_; }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(nothrow);
      if (ec) co_return;
      // The shared pointer keeps the connection alive for as long as its script runs. When the
      // script returns, the last reference goes and the socket closes, which is how a script hangs
      // up on the client.
      auto conn = std::make_shared<FakeConn>(FakeConn{std::move(sock), accepted_++});
      // Each script gets its own coroutine, so a script still idling on an old connection does not
      // hold up the next accept.
      asio::co_spawn(
          ioc_, [this, conn]() -> asio::awaitable<void> { co_await script_(*conn); }, asio::detached);
    }
  }

  Script script_;
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  // Atomic because the accept loop counts on the server's thread while tests read it from another.
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

class ZkProtocol : public ::testing::Test {
 protected:
  template <class F>
  auto run(F&& f) {
    // Tests look at what the scripts recorded right after this call, so it has to block until the
    // coroutine is done.
    return kvex::testing::run_on(strand_, std::forward<F>(f));
  }
  // The client is given the same strand as the test's coroutine, so their handlers do not run at
  // the same time.
  asio::strand<asio::thread_pool::executor_type> strand_ = make_strand();
};

WatchedEvent session_event(KeeperState s) { return WatchedEvent{EventType::None, s, std::nullopt}; }

// A reply that does not answer the oldest request breaks the connection; the
// client comes back with the same session, the last zxid it saw, and its
// watches.
TEST_F(ZkProtocol, ReplyOutOfOrderDropsTheConnection) {
  // Scripts write to these by reference from the server's thread. They are declared before the
  // server so that its destructor joins the thread while they still exist.
  std::vector<SeenConnect> seen;
  Bytes rewatch;
  FakeZooKeeper server([&](FakeConn& c) -> asio::awaitable<void> {
    seen.push_back(co_await c.handshake());
    if (c.index == 0) {
      auto watch = co_await c.request();  // addWatch
      jute::Writer ok;
      // The body of an addWatch reply is a single int, zero for success.
      ok.write_int(0);
      co_await c.reply(watch.xid, 0x70, 0, std::move(ok).take());
      auto first = co_await c.request();
      co_await c.reply(first.xid, 0x77, 0, get_data_body("one"));
      auto second = co_await c.request();
      // The client has one request waiting, for /b, and this xid is five past it.
      co_await c.reply(second.xid + 5, 0x78, 0, get_data_body("wrong"));
      co_await c.idle();
    } else {
      auto set_watches = co_await c.request();
      rewatch = set_watches.body;
      co_await c.reply(kSetWatchesXid, 0, 0);
      auto third = co_await c.request();
      co_await c.notify(EventType::NodeCreated, "/w/x");
      // The event goes out before this reply, so it is already with the watch when the read of /c
      // returns.
      co_await c.reply(third.xid, 0x79, 0, get_data_body("two"));
      co_await c.idle();
    }
  });
  run([&]() -> asio::awaitable<void> {
    auto c = co_await Client::connect(strand_, server.address());
    CO_ASSERT_TRUE(c) << c.error().to_string();
    auto w = co_await c->add_watch("/w", AddWatchMode::PersistentRecursive);
    CO_ASSERT_TRUE(w);
    const Bytes one = {'o', 'n', 'e'}, two = {'t', 'w', 'o'};
    auto first = co_await c->get_data("/a");
    EXPECT_EQ(first.value_or(Bytes{}), one);
    // The broken request fails to its caller and is not resent on the next connection.
    auto lost = co_await c->get_data("/b");
    CO_ASSERT_FALSE(lost);
    EXPECT_EQ(error_code(lost.error()), ErrorCode::ConnectionLoss);
    auto third = co_await c->get_data("/c");
    EXPECT_EQ(third.value_or(Bytes{}), two);
    const auto disconnected = session_event(KeeperState::Disconnected);
    const auto reconnected = session_event(KeeperState::SyncConnected);
    const auto created = WatchedEvent{EventType::NodeCreated, KeeperState::SyncConnected, "/w/x"};
    // The watch survives the reconnect and hears about the gap: first the loss, then the return,
    // then the change that came afterwards.
    EXPECT_EQ(co_await next_event(*w), disconnected);
    EXPECT_EQ(co_await next_event(*w), reconnected);
    EXPECT_EQ(co_await next_event(*w), created);
    EXPECT_TRUE(co_await c->close());
  });
  ASSERT_EQ(seen.size(), 2u);
  // A first handshake claims nothing: no session, no zxid, an all-zero password.
  EXPECT_EQ(seen[0].session_id, 0);
  EXPECT_EQ(seen[0].last_zxid, 0);
  EXPECT_EQ(seen[0].password, Bytes(16, 0));
  EXPECT_EQ(seen[1].session_id, kSession);
  EXPECT_EQ(seen[1].password, kPassword);
  // The zxid of the reply out of order is not taken as seen.
  EXPECT_EQ(seen[1].last_zxid, 0x77);
  SetWatches2 want;
  // Must match the zxid sent in the handshake. The server compares it with the nodes' changes, and
  // a later value would hide changes the client never saw.
  want.relative_zxid = 0x77;
  want.persistent_recursive = {"/w"};
  EXPECT_EQ(rewatch, encode_set_watches2(want));
}

// Frames that cannot be right drop the connection, never the process; the
// session goes on over the next connection.
TEST_F(ZkProtocol, BrokenFramesDropTheConnection) {
  struct Bad {
    const char* name;
    Bytes bytes;  // sent as they are, length prefix included
  };
  // Gives a payload a correct prefix, so that only its content is wrong.
  auto framed = [](std::initializer_list<std::uint8_t> payload) { return frame(Bytes(payload)); };
  // The first two rows are bare prefixes, 2147483647 and -5. The cut notification has its 16-byte
  // header and an event type but no state; the last row announces a 9-byte path and holds one
  // byte.
  const std::vector<Bad> bad = {
      {"length beyond the limit", {0x7f, 0xff, 0xff, 0xff}},
      {"negative length", {0xff, 0xff, 0xff, 0xfb}},
      {"header cut short", framed({0, 0, 0, 1, 0, 0})},
      {"notification cut short",
       framed({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0, 1})},
      {"reply to nothing", framed({0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0})},
      {"string longer than the frame",
       framed({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0, 0,  0,
               0,    0,    0,    0,    1,    0,    0,    0,    3,    0,    0,    0,    9, '/'})},
  };
  std::vector<std::int64_t> sessions;
  FakeZooKeeper server([&](FakeConn& c) -> asio::awaitable<void> {
    sessions.push_back((co_await c.handshake()).session_id);
    // Connections 0 to 5 each send one bad frame straight after the handshake, and connection 6
    // answers properly. The script then idles, so it is the client that must hang up.
    if (static_cast<std::size_t>(c.index) < bad.size()) {
      co_await c.send_raw(bad[static_cast<std::size_t>(c.index)].bytes);
    } else {
      auto r = co_await c.request();
      co_await c.reply(r.xid, 5, 0, get_data_body("fine"));
    }
    co_await c.idle();
  });
  // In place before the client starts, so that the first drop is captured too.
  kvex::testing::LogCapture logs;
  run([&]() -> asio::awaitable<void> {
    auto c = co_await Client::connect(strand_, server.address());
    CO_ASSERT_TRUE(c) << c.error().to_string();
    // Requests caught by a broken connection fail; the good one answers.
    Result<Bytes> r = std::unexpected(zk_error(ErrorCode::ConnectionLoss));
    // Seven tries are an upper bound. A bad frame may arrive while no request is in flight, in
    // which case the next request waits for a later connection and fewer tries are needed.
    for (std::size_t i = 0; i <= bad.size() && !r; ++i) {
      r = co_await c->get_data("/x");
      if (!r) {
        EXPECT_EQ(error_code(r.error()), ErrorCode::ConnectionLoss);
      }
    }
    const Bytes fine = {'f', 'i', 'n', 'e'};
    EXPECT_EQ(r.value_or(Bytes{}), fine) << (r ? "" : r.error().to_string());
    EXPECT_EQ(c->session_id(), kSession);
    EXPECT_TRUE(co_await c->close());
  });
  // One handshake for each of the six bad frames plus the good one. The first asks for a new
  // session, so the comparison starts at the second.
  ASSERT_EQ(sessions.size(), bad.size() + 1);
  for (std::size_t i = 1; i < sessions.size(); ++i) EXPECT_EQ(sessions[i], kSession);
  // One log record per broken connection. The records are counted after close(), so this also
  // shows that a wanted close is not logged as a drop.
  std::size_t drops = 0;
  for (const auto& rec : logs.records())
    if (rec.message.find("ZooKeeper connection to") != std::string::npos) ++drops;
  EXPECT_EQ(drops, bad.size());
}

TEST_F(ZkProtocol, SessionRefusedAtReconnectIsExpired) {
  FakeZooKeeper server([&](FakeConn& c) -> asio::awaitable<void> {
    if (c.index == 0) {
      co_await c.handshake();
      co_return;  // closes the connection
    }
    co_await c.handshake(0);  // the session is gone
  });
  run([&]() -> asio::awaitable<void> {
    auto c = co_await Client::connect(strand_, server.address());
    CO_ASSERT_TRUE(c) << c.error().to_string();
    // The script reads no request on the first connection, so this cannot be answered. Its error
    // code is left unchecked here.
    auto w = co_await c->add_watch("/", AddWatchMode::PersistentRecursive);
    // The server went away before answering.
    CO_ASSERT_FALSE(w);
    // Whether this request is waiting when the refusal comes or is made after it, the outcome is
    // the same code.
    auto r = co_await c->get_data("/x");
    CO_ASSERT_FALSE(r);
    EXPECT_EQ(error_code(r.error()), ErrorCode::SessionExpired);
    EXPECT_EQ(c->state(), SessionState::Expired);
  });
}

TEST_F(ZkProtocol, WatchesEndWhenTheSessionExpires) {
  FakeZooKeeper server([&](FakeConn& c) -> asio::awaitable<void> {
    if (c.index > 0) {
      co_await c.handshake(0);
      co_return;
    }
    co_await c.handshake();
    auto watch = co_await c.request();
    jute::Writer ok;
    ok.write_int(0);
    // The script ends right after this reply, which closes the connection with the watch
    // registered.
    co_await c.reply(watch.xid, 1, 0, std::move(ok).take());
  });
  run([&]() -> asio::awaitable<void> {
    auto c = co_await Client::connect(strand_, server.address());
    CO_ASSERT_TRUE(c);
    auto w = co_await c->add_watch("/", AddWatchMode::PersistentRecursive);
    CO_ASSERT_TRUE(w);
    const auto disconnected = session_event(KeeperState::Disconnected);
    const auto expired = session_event(KeeperState::Expired);
    EXPECT_EQ(co_await next_event(*w), disconnected);
    EXPECT_EQ(co_await next_event(*w), expired);
    // Once the final event is delivered, next() reports why the session ended instead of waiting
    // for events that cannot come.
    auto after = co_await w->next();
    CO_ASSERT_FALSE(after);
    EXPECT_EQ(after.error().to_string(), "ZooKeeper session expired");
  });
}

// Credentials go first on every connection, before the watches come back;
// a server that refuses them at a reconnect ends the session for good.
TEST_F(ZkProtocol, CredentialsGoFirstAndARefusalEndsTheSession) {
  std::vector<FakeConn::Request> first_requests;
  FakeZooKeeper server([&](FakeConn& c) -> asio::awaitable<void> {
    co_await c.handshake();
    auto auth = co_await c.request();
    first_requests.push_back(auth);
    // The first connection accepts the credentials and the reconnect refuses them, so the client
    // has a live watch when the session ends.
    if (c.index > 0) {
      co_await c.reply(kAuthXid, 0, static_cast<std::int32_t>(ErrorCode::AuthFailed));
      co_return;  // and closes, as a server does
    }
    co_await c.reply(kAuthXid, 0, 0);
    auto watch = co_await c.request();
    jute::Writer ok;
    ok.write_int(0);
    co_await c.reply(watch.xid, 1, 0, std::move(ok).take());
  });
  kvex::testing::LogCapture logs;
  run([&]() -> asio::awaitable<void> {
    ClientOptions o;
    // A digest credential is user and password joined by a colon. The log checks below want the
    // user "al" to appear and the password never to.
    o.auth.push_back(AuthInfo{"digest", SecretBytes(std::string_view("al:pw-9f3"))});
    auto c = co_await Client::connect(strand_, server.address(), o);
    CO_ASSERT_TRUE(c) << c.error().to_string();
    auto w = co_await c->add_watch("/", AddWatchMode::PersistentRecursive);
    CO_ASSERT_TRUE(w);
    const auto disconnected = session_event(KeeperState::Disconnected);
    const auto refused = session_event(KeeperState::AuthFailed);
    EXPECT_EQ(co_await next_event(*w), disconnected);
    EXPECT_EQ(co_await next_event(*w), refused);
    auto after = co_await w->next();
    CO_ASSERT_FALSE(after);
    EXPECT_EQ(error_code(after.error()), ErrorCode::AuthFailed);
    EXPECT_EQ(c->state(), SessionState::AuthFailed);
    // Still answers after the end, with a text naming the operation, the path and the reason.
    auto r = co_await c->get_data("/x");
    CO_ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "ZooKeeper getData of /x failed - authentication failed");
  });
  // Nothing more was tried once refused.
  EXPECT_EQ(server.connections(), 2);
  ASSERT_EQ(first_requests.size(), 2u);
  for (const auto& req : first_requests) {
    EXPECT_EQ(req.xid, kAuthXid);
    EXPECT_EQ(req.op, static_cast<std::int32_t>(OpCode::Auth));
    const auto f = encode_auth_frame(AuthInfo{"digest", SecretBytes(std::string_view("al:pw-9f3"))});
    // The encoded frame starts with prefix, xid and opcode, 12 bytes in all, while the recorded
    // body already lacks them.
    EXPECT_EQ(req.body, Bytes(f.bytes().begin() + 12, f.bytes().end()));
  }
  bool told = false;
  for (const auto& rec : logs.records()) {
    EXPECT_EQ(rec.message.find("pw-9f3"), std::string::npos) << rec.message;
    // One matching record is enough, whereas the password check above applies to each record.
    told = told || rec.message.find("refused the credentials (scheme \"digest\", user \"al\")") != std::string::npos;
  }
  EXPECT_TRUE(told) << "the refusal is logged";
}

TEST_F(ZkProtocol, SilentServerTimesOutTheHandshake) {
  FakeZooKeeper server([&](FakeConn& c) -> asio::awaitable<void> {
    // Takes the ConnectRequest off the wire and gives no reply. The connection stays open
    // afterwards, so the client meets silence and not a hang-up.
    co_await c.read_frame();
    co_await c.idle();  // never answers
  });
  run([&]() -> asio::awaitable<void> {
    ClientOptions o;
    o.connect_timeout = 500ms;
    auto c = co_await Client::connect(strand_, server.address(), o);
    CO_ASSERT_FALSE(c);
    EXPECT_EQ(c.error().to_string(), "connecting to " + server.address() + " timed out");
  });
}

}  // namespace
}  // namespace kvex::zk
