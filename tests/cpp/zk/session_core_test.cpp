// The session's protocol state driven with bytes and time points alone: no
// socket, no timer, no sleep. What goes out after a handshake, how replies
// find their requests, which watch hears what, when pings and silence and
// expiry fall due, and what a lost connection or a session's end does to the
// requests and watches it leaves.
#include "kvex/zk/session_core.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "support/zk_frames.hpp"

namespace kvex::zk::detail {
namespace {

using namespace std::chrono_literals;

// Deadlines below follow from this: a ping is due after 1000 ms without a write, and silence
// counts as a failure after 2000 ms.
constexpr auto kTimeout = 3000ms;
// An arbitrary fixed point. Tests pass offsets from it as the current time, so results do not
// depend on the real clock or on how fast the test runs.
const Clock::time_point t0 = Clock::time_point() + 1000h;

// A server's answer to the handshake. The id and the password of nines are values a later
// connect_request() can be checked for.
ConnectResponse grant(std::int64_t id = 0x77, std::int32_t timeout_ms = 3000) {
  return ConnectResponse{0, timeout_ms, id, Bytes(16, 9), false};
}

using testing::zk_event;
using testing::zk_reply;

// The frames of `out`, each split into xid, opcode and body.
struct Sent {
  std::int32_t xid;
  std::int32_t op;
  Bytes body;
  // Compares xid, opcode and body together, so whole lists of frames can be checked with one
  // EXPECT_EQ.
  friend bool operator==(const Sent&, const Sent&) = default;
};
std::vector<Sent> frames_of(const Bytes& out) {
  std::vector<Sent> v;
  std::size_t at = 0;
  const std::span<const std::uint8_t> all(out);
  // Each turn reads a 4-byte length, splits that payload and moves on by 4 + length. A ping is 12
  // bytes: length 8, then xid and opcode with an empty body.
  while (at + 4 <= out.size()) {
    jute::Reader head(all.subspan(at, 4));
    const auto len = static_cast<std::size_t>(*head.read_int());
    jute::Reader in(all.subspan(at + 4, len));
    Sent s{*in.read_int(), *in.read_int(), {}};
    auto rest = in.rest();
    s.body.assign(rest.begin(), rest.end());
    v.push_back(std::move(s));
    at += 4 + len;
  }
  // Stray bytes too few for a prefix end the loop early and are caught here.
  EXPECT_EQ(at, out.size());
  return v;
}

class Core : public ::testing::Test {
 protected:
  std::shared_ptr<WatchState> watch(const std::string& path, AddWatchMode mode) {
    // A watch keeps two paths: "/t" as the caller wrote it and "/app/t" as the server knows it.
    // Making one registers nothing; it has to go along with an addWatch request.
    return std::make_shared<WatchState>(ioc_.get_executor(), path, core_.chroot().to_server(path), mode);
  }
  std::shared_ptr<Request> submit(OpCode op, Bytes body = {}, std::shared_ptr<WatchState> w = {},
                                  Clock::time_point now = t0, bool closing = false) {
    // The body is already encoded, with server-side paths, since the core does not add the chroot
    // to it. The executor only belongs to the request's waiting side.
    return core_.submit(ioc_.get_executor(), op, std::move(body), std::move(w), now, closing);
  }
  // Copies the queue without consuming it, so it can be inspected more than once.
  static std::vector<WatchedEvent> events(WatchState& w) { return {w.events.begin(), w.events.end()}; }

  // Supplies executors but is never run: tests read results and events straight from the objects.
  // Declared before the core so that it outlives it.
  boost::asio::io_context ioc_;
  // With the last argument true the core has an expiry deadline; with false the deadline is the
  // maximum time point, as the ping test shows.
  SessionCore core_{Chroot("/app"), kTimeout, true};
};

TEST_F(Core, TheHandshakeAsksForANewSessionThenForOurs) {
  auto first = core_.connect_request();
  EXPECT_EQ(first.session_id, 0);
  EXPECT_EQ(first.password, Bytes(16, 0));
  EXPECT_EQ(first.timeout_ms, 3000);
  EXPECT_EQ(core_.state(), SessionState::Connecting);
  EXPECT_TRUE(core_.take_output(t0).empty());  // nothing before a session
  // The server grants 1200 ms where 3000 were asked. The granted value governs this session, the
  // wanted one goes into the next handshake.
  core_.granted(grant(0x77, 1200), t0);
  EXPECT_EQ(core_.state(), SessionState::Connected);
  EXPECT_EQ(core_.timeout(), 1200ms);
  auto r = submit(OpCode::GetData, encode_path_request("/app/a", false));
  core_.take_output(t0);
  // The reply's zxid becomes the last one seen, even though the request only read data.
  ASSERT_TRUE(core_.received(zk_reply(1, 0x42, 0), t0));
  auto again = core_.connect_request();
  EXPECT_EQ(again.session_id, 0x77);
  EXPECT_EQ(again.password, Bytes(16, 9));
  EXPECT_EQ(again.last_zxid_seen, 0x42);
  EXPECT_EQ(again.timeout_ms, 3000);  // what we want, not what we were given
}

TEST_F(Core, RepliesFindTheirRequestsInOrder) {
  core_.granted(grant(), t0);
  auto a = submit(OpCode::GetData, encode_path_request("/app/a", false));
  auto b = submit(OpCode::Delete, encode_delete_request("/app/b", -1));
  // Xids count up from 1 in the order the requests go out.
  const auto sent = frames_of(core_.take_output(t0));
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].xid, 1);
  EXPECT_EQ(sent[0].op, static_cast<std::int32_t>(OpCode::GetData));
  EXPECT_EQ(sent[1].xid, 2);
  // Output is handed over once; a second call must not send the same frames again.
  EXPECT_TRUE(core_.take_output(t0).empty());
  ASSERT_TRUE(core_.received(zk_reply(1, 5, 0, Bytes{1, 2}), t0));
  ASSERT_TRUE(a->result);
  // Two steps: the first asks whether there is an answer yet, the second whether it is a success.
  // The bytes are the reply's body without its header.
  EXPECT_EQ(**a->result, (Bytes{1, 2}));
  EXPECT_FALSE(b->result);
  // An error from the server fails the request it answers but leaves the connection usable, so
  // received() itself still succeeds.
  ASSERT_TRUE(core_.received(zk_reply(2, 6, static_cast<std::int32_t>(ErrorCode::NoNode)), t0));
  ASSERT_TRUE(b->result);
  EXPECT_EQ(error_code(b->result->error()), ErrorCode::NoNode);
  // A reply nobody waits for breaks the connection.
  auto c = submit(OpCode::GetData, encode_path_request("/app/c", false));
  core_.take_output(t0);
  auto broken = core_.received(zk_reply(9, 7, 0), t0);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().to_string(), "reply out of order: xid 9 where 3 was expected");
  // Two bytes cannot hold a reply header, so the frame is refused before any request is looked up.
  auto junk = core_.received(Bytes{0, 1}, t0);
  EXPECT_FALSE(junk);
}

TEST_F(Core, EventsReachTheWatchesThatCover) {
  core_.granted(grant(), t0);
  // Two watches on one node that differ only in mode, so any difference in what they hear comes
  // from the mode.
  auto exact = watch("/t", AddWatchMode::Persistent);
  auto tree = watch("/t", AddWatchMode::PersistentRecursive);
  auto a = submit(OpCode::AddWatch, {}, exact);
  auto b = submit(OpCode::AddWatch, {}, tree);
  core_.take_output(t0);
  // The watches are registered by these replies, so they must come before the events.
  ASSERT_TRUE(core_.received(zk_reply(1, 1, 0), t0));
  ASSERT_TRUE(core_.received(zk_reply(2, 2, 0), t0));
  for (const auto& [type, path] : std::vector<std::pair<EventType, std::string>>{
           {EventType::NodeDataChanged, "/app/t"},
           {EventType::NodeCreated, "/app/t/x"},
           {EventType::NodeChildrenChanged, "/app/t"},
           {EventType::NodeCreated, "/app/tt"},  // not below /t
       })
    ASSERT_TRUE(core_.received(zk_event(type, path), t0));
  const auto changed = WatchedEvent{EventType::NodeDataChanged, KeeperState::SyncConnected, "/t"};
  const auto created = WatchedEvent{EventType::NodeCreated, KeeperState::SyncConnected, "/t/x"};
  const auto children = WatchedEvent{EventType::NodeChildrenChanged, KeeperState::SyncConnected, "/t"};
  // The plain watch hears of its own node, including changes to its list of children. The
  // recursive one hears of nodes below too but gets no NodeChildrenChanged. Paths arrive with
  // "/app" stripped, and "/app/tt" reaches neither.
  EXPECT_EQ(events(*exact), (std::vector<WatchedEvent>{changed, children}));
  EXPECT_EQ(events(*tree), (std::vector<WatchedEvent>{changed, created}));
}

TEST_F(Core, PingsAndSilenceFallDueOnTime) {
  core_.granted(grant(), t0);
  // Used in the text of the error when the silence runs out.
  const auto server = "zk1:2181";
  auto t = core_.tick(t0, server);
  EXPECT_FALSE(t.drop);
  EXPECT_EQ(t.wake_at, t0 + 1000ms);  // a third of the timeout after the last write
  EXPECT_FALSE(core_.has_output());
  // Something written meanwhile puts the ping off.
  submit(OpCode::GetData, encode_path_request("/app/a", false), {}, t0 + 600ms);
  // This write at 600 ms moves the ping from 1000 to 600 + 1000 = 1600 ms, so the tick at 1000 ms
  // sends nothing.
  core_.take_output(t0 + 600ms);
  t = core_.tick(t0 + 1000ms, server);
  EXPECT_FALSE(core_.has_output());
  EXPECT_EQ(t.wake_at, t0 + 1600ms);
  t = core_.tick(t0 + 1600ms, server);
  ASSERT_TRUE(core_.has_output());
  EXPECT_EQ(frames_of(core_.take_output(t0 + 1600ms)), (std::vector<Sent>{{kPingXid, 11, {}}}));
  // The next ping would be due at 2600 ms, but nothing has been heard since the handshake at 0, so
  // the silence limit comes first and sets the wake-up.
  EXPECT_EQ(t.wake_at, t0 + 2000ms);  // two thirds after the last frame heard
  t = core_.tick(t0 + 2000ms, server);
  ASSERT_TRUE(t.drop);
  EXPECT_EQ(t.drop->to_string(), "no answer from zk1:2181 within 2000 ms");
  // Hearing anything (a ping's answer) puts the silence off.
  ASSERT_TRUE(core_.received(zk_reply(kPingXid, 0, 0), t0 + 1900ms));
  // Heard at 1900 ms, the server now has until 3900 ms.
  EXPECT_FALSE(core_.tick(t0 + 2000ms, server).drop);
  // Expiry also counts from the last frame heard, but runs for 4000 ms, longer than the session
  // timeout itself.
  EXPECT_EQ(core_.expiry_deadline(), t0 + 1900ms + 4000ms);
  SessionCore never(Chroot(), kTimeout, false);
  EXPECT_EQ(never.expiry_deadline(), Clock::time_point::max());
}

TEST_F(Core, ALostConnectionFailsWhatItCarriedAndTheNextOneBringsTheWatchesBack) {
  core_.granted(grant(), t0);
  auto w = watch("/t", AddWatchMode::PersistentRecursive);
  auto add = submit(OpCode::AddWatch, {}, w);
  core_.take_output(t0);
  ASSERT_TRUE(core_.received(zk_reply(1, 0x50, 0), t0));
  auto in_flight = submit(OpCode::GetData, encode_path_request("/app/a", false));
  core_.take_output(t0);
  // A request already sent may or may not have been carried out by the server, so it fails instead
  // of being sent again.
  core_.lost();
  EXPECT_EQ(core_.state(), SessionState::Connecting);
  ASSERT_TRUE(in_flight->result);
  EXPECT_EQ(error_code(in_flight->result->error()), ErrorCode::ConnectionLoss);
  // Made while disconnected: waits for the next connection, or its deadline.
  auto waiting = submit(OpCode::GetData, encode_path_request("/app/b", false), {}, t0 + 100ms);
  auto late = submit(OpCode::GetData, encode_path_request("/app/c", false), {}, t0 + 200ms);
  EXPECT_TRUE(core_.take_output(t0 + 100ms).empty());
  // Called at 3100 ms, exactly when the first request's 3000 ms are up, so that one fails. The
  // return value is the next deadline, 200 + 3000 = 3200 ms, for the one that stays.
  EXPECT_EQ(core_.expire_unsent(t0 + 100ms + kTimeout), t0 + 200ms + kTimeout);
  ASSERT_TRUE(waiting->result);
  EXPECT_EQ(waiting->result->error().to_string(), "no connection to ZooKeeper within the session timeout");
  EXPECT_FALSE(late->result);
  core_.granted(grant(), t0 + 3200ms);
  // Coming back takes both calls, granted() first and then back(), before the output is taken.
  core_.back();
  const auto sent = frames_of(core_.take_output(t0 + 3200ms));
  ASSERT_EQ(sent.size(), 2u);
  SetWatches2 again;
  again.relative_zxid = 0x50;
  // Watches are restored under their server-side path, chroot included.
  again.persistent_recursive = {"/app/t"};
  EXPECT_EQ(sent[0], (Sent{kSetWatchesXid, 105, encode_set_watches2(again)}));  // before any request
  // Xids are given out on sending, not on submitting. The addWatch used 1 and the lost read 2; the
  // request that ran out of time never went out and used none, so this one gets 3.
  EXPECT_EQ(sent[1].xid, 3);
  const auto gone = WatchedEvent{EventType::None, KeeperState::Disconnected, std::nullopt};
  const auto back = WatchedEvent{EventType::None, KeeperState::SyncConnected, std::nullopt};
  EXPECT_EQ(events(*w), (std::vector<WatchedEvent>{gone, back}));
}

TEST_F(Core, ManyWatchesComeBackInBatches) {
  core_.granted(grant(), t0);
  std::vector<std::shared_ptr<WatchState>> watches;
  // Long names reach the batch limit with only 300 watches: each path takes about 1010 bytes with
  // its prefix.
  const std::string long_name(1000, 'n');
  for (int i = 0; i < 300; ++i) {
    watches.push_back(watch("/" + long_name + std::to_string(i), AddWatchMode::Persistent));
    submit(OpCode::AddWatch, {}, watches.back());
  }
  core_.take_output(t0);
  // A watch has to be confirmed before it is restored, so all 300 get a reply, in sending order.
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(core_.received(zk_reply(i + 1, i + 1, 0), t0));
  const auto frames = core_.set_watches_frames();
  ASSERT_EQ(frames.size(), 3u);  // 300 KB of paths, 128 KB to a batch
  for (const auto& f : frames) EXPECT_LT(f.size(), kMaxRequestSize);
  // These were the test's references to the other 290 watches. The core must not keep them alive
  // itself, or they would be restored for nobody.
  watches.resize(10);  // a dropped watch is not registered again
  std::size_t bytes = 0;
  for (const auto& f : core_.set_watches_frames()) bytes += f.size();
  // Ten paths of about 1010 bytes fit under this bound; all 300 would need some 300 KB.
  EXPECT_LT(bytes, 11u * 1010u + 64u);
}

TEST_F(Core, AnEndedSessionFailsEverythingWithItsReason) {
  struct Case {
    SessionState end;
    ErrorCode code;
    KeeperState last;
  };
  for (const auto& c : std::vector<Case>{{SessionState::Expired, ErrorCode::SessionExpired, KeeperState::Expired},
                                         {SessionState::Closed, ErrorCode::Closing, KeeperState::Closed},
                                         {SessionState::AuthFailed, ErrorCode::AuthFailed, KeeperState::AuthFailed}}) {
    // A fresh core for each case, because an ended one accepts no further work.
    SessionCore core(Chroot(), kTimeout, true);
    core.granted(grant(), t0);
    auto w = std::make_shared<WatchState>(ioc_.get_executor(), "/", "/", AddWatchMode::PersistentRecursive);
    core.submit(ioc_.get_executor(), OpCode::AddWatch, {}, w, t0, false);
    core.take_output(t0);
    ASSERT_TRUE(core.received(zk_reply(1, 1, 0), t0));
    auto sent = core.submit(ioc_.get_executor(), OpCode::GetData, {}, {}, t0, false);
    core.take_output(t0);
    // Left in the queue on purpose: one request is on the wire and one is still unsent when the
    // session ends, and both must fail with the same code.
    auto unsent = core.submit(ioc_.get_executor(), OpCode::GetData, {}, {}, t0, false);
    core.finish(c.end);
    EXPECT_TRUE(core.terminal());
    for (const auto& r : {sent, unsent}) {
      ASSERT_TRUE(r->result);
      EXPECT_EQ(error_code(r->result->error()), c.code);
    }
    // A request made after the end gets its failure at once, without waiting for a deadline.
    auto after = core.submit(ioc_.get_executor(), OpCode::GetData, {}, {}, t0, false);
    ASSERT_TRUE(after->result);
    EXPECT_EQ(error_code(after->result->error()), c.code);
    // The watch gets a single event naming the way the session ended, with no Disconnected before
    // it, and is then marked as ended.
    ASSERT_EQ(w->events.size(), 1u);
    EXPECT_EQ(w->events.front().keeper_state, c.last);
    ASSERT_TRUE(w->ended);
    // The unsent request's frame must leave the queue along with the request.
    EXPECT_TRUE(core.take_output(t0).empty());
  }
  // Closing: only closeSession still goes out.
  core_.granted(grant(), t0);
  auto refused = submit(OpCode::GetData, {}, {}, t0, true);
  ASSERT_TRUE(refused->result);
  EXPECT_EQ(error_code(refused->result->error()), ErrorCode::Closing);
  auto bye = submit(OpCode::CloseSession, {}, {}, t0, true);
  // No result yet: closeSession is queued and waits for its reply like any other request.
  EXPECT_FALSE(bye->result);
  EXPECT_EQ(frames_of(core_.take_output(t0)).at(0).op, static_cast<std::int32_t>(OpCode::CloseSession));
  // The body alone fills the size limit, so with its header the request is over it. It is refused
  // on submission, before it could go out.
  auto huge = submit(OpCode::Create, Bytes(kMaxRequestSize, 0));
  ASSERT_TRUE(huge->result);
  EXPECT_EQ(error_code(huge->result->error()), ErrorCode::BadArguments);
}

}  // namespace
}  // namespace kvex::zk::detail
