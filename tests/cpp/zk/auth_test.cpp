// Credentials sent to ZooKeeper and ACLs written as text: the frames and
// replies byte by byte, then against a real server, where a digest grants
// what an ACL protects, a wrong password grants nothing, an unknown scheme
// is refused, and the credentials come back after every reconnect. No log
// record at any level ever holds a password.
#include "kvex/zk/auth.hpp"

#include <gtest/gtest.h>

#include "kvex/zk/client.hpp"
#include "support/log_capture.hpp"
#include "support/zk_frames.hpp"
#include "support/zookeeper_async.hpp"
#include "support/zookeeper_proxy.hpp"
#include "support/zookeeper_server.hpp"

namespace kvex::zk {
namespace {

using namespace std::chrono_literals;
using kvex::testing::LogCapture;
using kvex::testing::next_event;
using kvex::testing::ZooKeeperProxy;
using kvex::testing::ZooKeeperServer;

// Goes into the credentials and is then searched for in the captured log records, so both sides
// must use this one constant.
constexpr std::string_view kPassword = "s3cret-Pa55";

AuthInfo digest(std::string_view user_password) { return AuthInfo{"digest", SecretBytes(user_password)}; }

// The tests vary the xid and the error code; the zxid between them stays 0.
Bytes reply_header(std::int32_t xid, std::int32_t err) { return kvex::testing::zk_reply(xid, 0, err); }

// Searches for the bare password rather than the "user:password" pair, so a record that holds the
// password without its user is found too.
void expect_no_password(const LogCapture& logs) {
  for (const auto& r : logs.records())
    EXPECT_EQ(r.message.find(kPassword), std::string::npos) << "[" << r.target << "] " << r.message;
}

TEST(ZkAuth, TheAuthFrameIsTheAuthPacket) {
  const auto f = encode_auth_frame(digest("al:pw"));
  jute::Writer w;
  // The length counts what follows it, not its own four bytes: xid, packet type and auth type at 4
  // each, then two strings, each a 4-byte length and its text ("digest" 6, "al:pw" 5), 31 in all.
  w.write_int(4 + 4 + 4 + 4 + 6 + 4 + 5);
  // ZooKeeper reserves xid -4 for auth packets, and the reply carries it back, which is how
  // AuthReplies below tells it from other traffic.
  w.write_int(-4);
  w.write_int(100);
  w.write_int(0);
  w.write_string("digest");
  w.write_string("al:pw");
  const auto want = std::move(w).take();
  EXPECT_EQ(Bytes(f.bytes().begin(), f.bytes().end()), want);
}

// check_auth_reply has three outcomes: true when the credentials were accepted, false when the
// frame answers something else and the caller should read on, and an error when the connection
// cannot be used.
TEST(ZkAuth, AuthReplies) {
  const auto a = digest(std::string("alice:") + std::string(kPassword));
  EXPECT_EQ(check_auth_reply(reply_header(-4, 0), a, "zk1:2181"), true);
  EXPECT_EQ(check_auth_reply(reply_header(-2, 0), a, "zk1:2181"), false);  // a ping's answer

  // -115 is ZooKeeper's own code for failed authentication. The message names the server, scheme
  // and user, but not the password that was passed in.
  auto refused = check_auth_reply(reply_header(-4, -115), a, "zk1:2181");
  ASSERT_FALSE(refused);
  EXPECT_EQ(error_code(refused.error()), ErrorCode::AuthFailed);
  EXPECT_EQ(refused.error().to_string(),
            "ZooKeeper authentication failed: zk1:2181 refused the credentials (scheme \"digest\", user \"alice\"): "
            "authentication failed");

  // A positive xid belongs to an ordinary request. Getting one here means the stream is out of
  // step, so it counts as a lost connection and not as refused credentials.
  auto stray = check_auth_reply(reply_header(3, 0), a, "zk1:2181");
  ASSERT_FALSE(stray);
  EXPECT_EQ(error_code(stray.error()), ErrorCode::ConnectionLoss);
  EXPECT_FALSE(check_auth_reply(Bytes{0, 0}, a, "zk1:2181"));  // too short for a header

  // Only a digest's user is ever shown; other schemes show nothing of theirs.
  EXPECT_EQ(AuthInfo({"ip", SecretBytes(kPassword)}).describe(), "scheme \"ip\"");
  EXPECT_EQ(digest(kPassword).describe(), "scheme \"digest\", user \"" + std::string(kPassword) + "\"");
}

TEST(ZkAuth, SecretBytesCopyCompareAndMove) {
  SecretBytes a(std::string_view("abc")), b(a), empty;
  EXPECT_EQ(a, b);
  // One value differs in its last byte and the next is a mere prefix, so equality must look at
  // both the whole content and the length.
  EXPECT_FALSE(a == SecretBytes(std::string_view("abd")));
  EXPECT_FALSE(a == SecretBytes(std::string_view("ab")));
  SecretBytes c(std::move(b));
  // Reading b after the move is deliberate: SecretBytes has to leave its source empty, which a
  // move in general does not promise.
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(c, a);
  c = empty;
  EXPECT_TRUE(c.empty());
  EXPECT_EQ(c, empty);
}

// Parses good entries and writes them back, then checks the exact message for each kind of bad
// entry.
TEST(ZkAuth, AclText) {
  struct Case {
    std::string_view text;
    std::vector<Acl> want;
  };
  const std::vector<Case> good = {
      {"world:anyone:cdrwa", {{perms::kAll, "world", "anyone"}}},
      {"auth::cdrwa,world:anyone:r", {{perms::kAll, "auth", ""}, {perms::kRead, "world", "anyone"}}},
      // The id runs to the last colon: digests hold one themselves.
      {"digest:alice:4Z2xZyo8ZBG3Lxu1Dv3zCbC3c+M=:rw",
       {{perms::kRead | perms::kWrite, "digest", "alice:4Z2xZyo8ZBG3Lxu1Dv3zCbC3c+M="}}},
      {"ip:10.0.0.0/8:ra", {{perms::kRead | perms::kAdmin, "ip", "10.0.0.0/8"}}},
  };
  for (const auto& c : good) {
    auto r = parse_acl(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().to_string();
    EXPECT_EQ(*r, c.want) << c.text;
    // The round trip compares parsed entries and not text, so to_string is free to order the
    // permission letters its own way.
    EXPECT_EQ(parse_acl(to_string(*r)).value_or(std::vector<Acl>{}), c.want) << c.text;
  }
  // Messages quote the entry at fault and not the whole list: in "world:anyone:r," the first entry
  // is fine, and the error shows the empty one after the comma.
  const std::vector<std::pair<std::string_view, std::string>> bad = {
      {"", "invalid ACL entry \"\": expected scheme:id:perms"},
      {"world:anyone", "invalid ACL entry \"world:anyone\": expected scheme:id:perms"},
      {":anyone:r", "invalid ACL entry \":anyone:r\": expected scheme:id:perms"},
      {"world:anyone:",
       "invalid ACL entry \"world:anyone:\": no permissions (scheme:id:perms, perms from c, d, r, w, a)"},
      {"world:anyone:rx", "invalid ACL entry \"world:anyone:rx\": permission \"x\" is none of c, d, r, w, a"},
      {"world:anyone:r,", "invalid ACL entry \"\": expected scheme:id:perms"},
  };
  for (const auto& [text, message] : bad) {
    auto r = parse_acl(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(error_code(r.error()), ErrorCode::InvalidAcl);
    EXPECT_EQ(r.error().to_string(), message);
  }
}

// Runs against one real server that is started once for the suite, as starting it is slow work to
// repeat. Nodes therefore outlive a test: each test uses a path of its own and removes it at the
// end.
class ZkDigest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new ZooKeeperServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // Checked here rather than in SetUpTestSuite so that a server that failed to start fails each
  // test with its log, before the body runs.
  void SetUp() override { ASSERT_TRUE(server_->ready()) << "ZooKeeper did not start:\n" << server_->log(); }

  template <class F>
  auto run(F&& f) {
    // The test bodies capture locals by reference and their results are used right after, so this
    // has to return only when the coroutine has finished.
    return kvex::testing::run_on(strand_, std::forward<F>(f));
  }

  // With nullopt the auth list stays empty, which gives a session without credentials.
  static ClientOptions as(std::optional<AuthInfo> who) {
    ClientOptions o;
    o.connect_timeout = 5s;
    if (who) o.auth.push_back(std::move(*who));
    return o;
  }
  static AuthInfo alice() { return digest("alice:" + std::string(kPassword)); }

  static inline ZooKeeperServer* server_ = nullptr;
  asio::strand<asio::thread_pool::executor_type> strand_ = make_strand();
};

TEST_F(ZkDigest, ADigestGrantsWhatItsAclProtectsAndAWrongPasswordGrantsNothing) {
  LogCapture logs;
  run([&]() -> asio::awaitable<void> {
    auto owner = co_await Client::connect(strand_, server_->address(), as(alice()));
    CO_ASSERT_TRUE(owner) << owner.error().to_string();
    // "auth" names the creator's own authenticated ids.
    const auto acl = parse_acl("auth::cdrwa").value();
    const Bytes data{'k'};
    auto made = co_await owner->create("/guarded", data, acl);
    CO_ASSERT_TRUE(made) << made.error().to_string();
    auto mine = co_await owner->get_data("/guarded");
    EXPECT_EQ(mine.value_or(Bytes()), data);

    // No credentials, the right user with a wrong password, and another user with the right
    // password. A digest id is made from user and password together, so none of them matches the
    // id stored in the ACL.
    const std::vector<std::optional<AuthInfo>> strangers = {std::nullopt, digest("alice:wrong"),
                                                            digest("bob:" + std::string(kPassword))};
    for (const auto& who : strangers) {
      auto c = co_await Client::connect(strand_, server_->address(), as(who));
      CO_ASSERT_TRUE(c) << c.error().to_string();  // digest never fails the handshake
      auto r = co_await c->get_data("/guarded");
      CO_ASSERT_FALSE(r);
      EXPECT_EQ(error_code(r.error()), ErrorCode::NoAuth);
      EXPECT_EQ(r.error().to_string(), "ZooKeeper getData of /guarded failed - not authorized");
      EXPECT_TRUE(co_await c->close());
    }
    // A second session with the same credentials can read the node, so access follows the digest
    // and not the session that created it.
    auto again = co_await Client::connect(strand_, server_->address(), as(alice()));
    CO_ASSERT_TRUE(again);
    auto read = co_await again->get_data("/guarded");
    EXPECT_EQ(read.value_or(Bytes()), data);
    auto removed = co_await again->remove("/guarded");
    EXPECT_TRUE(removed);
    EXPECT_TRUE(co_await again->close());
    EXPECT_TRUE(co_await owner->close());
  });
  // Checked after run, so the records written while connecting, being refused and closing are all
  // covered.
  expect_no_password(logs);
}

TEST_F(ZkDigest, AnUnknownSchemeIsRefusedAtConnect) {
  LogCapture logs;
  run([&]() -> asio::awaitable<void> {
    // The password is the whole credential here. The expected message names the scheme alone,
    // since for a scheme other than digest no part of the credential may be shown.
    const auto options = as(AuthInfo{"nosuch", SecretBytes(kPassword)});
    auto c = co_await Client::connect(strand_, server_->address(), options);
    CO_ASSERT_FALSE(c);
    EXPECT_EQ(error_code(c.error()), ErrorCode::AuthFailed);
    EXPECT_EQ(c.error().to_string(), "ZooKeeper authentication failed: " + server_->address() +
                                         " refused the credentials (scheme \"nosuch\"): authentication failed");
  });
  expect_no_password(logs);
}

TEST_F(ZkDigest, CredentialsComeBackAfterAReconnect) {
  LogCapture logs;
  ZooKeeperProxy proxy(server_->port());
  run([&]() -> asio::awaitable<void> {
    auto c = co_await Client::connect(strand_, proxy.address(), as(alice()));
    CO_ASSERT_TRUE(c) << c.error().to_string();
    const auto acl = parse_acl("auth::cdrwa").value();
    const Bytes data{'r'};
    auto made = co_await c->create("/again", data, acl);
    CO_ASSERT_TRUE(made) << made.error().to_string();
    // Kept to show at the end that the reconnect resumed this session instead of opening a new
    // one.
    const auto id = c->session_id();
    // The watch serves as the signal for the connection's state: the session events awaited below
    // arrive through it.
    auto w = co_await c->add_watch("/again", AddWatchMode::Persistent);
    CO_ASSERT_TRUE(w);
    proxy.set_mode(ZooKeeperProxy::Mode::Down);
    // The proxy may come up again only after the client has noticed the loss. Otherwise the old
    // connection might still be in use, and the read below would prove nothing about credentials
    // being sent again.
    auto gone = co_await next_event(*w);
    CO_ASSERT_TRUE(gone);
    EXPECT_EQ(gone->keeper_state, KeeperState::Disconnected);
    proxy.set_mode(ZooKeeperProxy::Mode::Up);
    auto back = co_await next_event(*w);
    CO_ASSERT_TRUE(back);
    EXPECT_EQ(back->keeper_state, KeeperState::SyncConnected);
    // The server knows a connection's ids only from its own auth packets:
    // without them sent again this fails with "not authorized".
    auto r = co_await c->get_data("/again");
    CO_ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(*r, data);
    EXPECT_EQ(c->session_id(), id);
    auto removed = co_await c->remove("/again");
    EXPECT_TRUE(removed);
    EXPECT_TRUE(co_await c->close());
  });
  expect_no_password(logs);
}

}  // namespace
}  // namespace kvex::zk
