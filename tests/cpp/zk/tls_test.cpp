// The client over TLS against ZooKeeper servers that listen for it (Netty,
// PEM stores), with certificates made for the run: what it does over TLS,
// and every certificate it must refuse.
#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "kvex/zk/client.hpp"
#include "support/tls_certs.hpp"
#include "support/zookeeper_async.hpp"
#include "support/zookeeper_server.hpp"

namespace kvex::zk {
namespace {

using namespace std::chrono_literals;
using kvex::testing::next_event;
using kvex::testing::TestCertificates;
using kvex::testing::ZooKeeperOptions;
using kvex::testing::ZooKeeperServer;

// The tests compare whole events, so type, state and path must all match. The state is fixed at
// SyncConnected because the events awaited here arrive over a live session.
WatchedEvent node_event(EventType t, std::string path) {
  return WatchedEvent{t, KeeperState::SyncConnected, std::move(path)};
}

// The certificates and both servers are made once and shared by the suite, while strand_ is new
// for each test, since gtest builds a fixture object per test. A test that changes a shared server
// must undo it, as the first one does by removing "/tls".
class ZkTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs_ = new TestCertificates();
    // On this return both server pointers stay null, which is why SetUp checks certs_ first: its
    // ASSERT returns before server_ is dereferenced.
    if (!certs_->ok()) return;
    ZooKeeperOptions o;
    o.tls_dir = certs_->dir();
    server_ = new ZooKeeperServer(o);
    o.tls_client_auth = "need";
    asking_ = new ZooKeeperServer(o);
  }
  static void TearDownTestSuite() {
    // The servers go first because they were started on the directory that certs_ stands for.
    // Deleting null does nothing, which covers a setup that stopped early.
    delete asking_;
    delete server_;
    delete certs_;
    // Should the suite be set up again in the same process and fail at the certificates, stale
    // pointers here would be dereferenced or deleted twice.
    asking_ = server_ = nullptr;
    certs_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(certs_->ok()) << "the test certificates could not be made:\n" << certs_->log();
    ASSERT_TRUE(server_->ready()) << "ZooKeeper did not start:\n" << server_->log();
    ASSERT_TRUE(asking_->ready()) << "ZooKeeper did not start:\n" << asking_->log();
  }

  // Only the CA is set, so the client offers no certificate of its own unless the caller adds
  // cert_file and key_file. Tests that expect a refusal shorten the two-second timeout.
  static ClientOptions trusting(std::string ca) {
    ClientOptions o;
    o.connect_timeout = 2s;
    o.tls.ca_file = std::move(ca);
    return o;
  }

  // Runs the coroutine on the same strand the tests hand to Client::connect. The lambdas capture
  // test locals by reference, so those must outlive the run.
  template <class F>
  auto run(F&& f) {
    return kvex::testing::run_on(strand_, std::forward<F>(f));
  }

  static inline TestCertificates* certs_ = nullptr;
  static inline ZooKeeperServer* server_ = nullptr;
  static inline ZooKeeperServer* asking_ = nullptr;  // wants a client certificate
  asio::strand<asio::thread_pool::executor_type> strand_ = make_strand();
};

TEST_F(ZkTls, ASessionOverTlsWritesReadsAndWatches) {
  run([&]() -> asio::awaitable<void> {
    auto c = co_await Client::connect(strand_, server_->tls_address(), trusting(certs_->file("ca.pem")));
    CO_ASSERT_TRUE(c) << c.error().to_string();
    // The watch is set before the node exists, so the creation itself is reported. A persistent
    // watch survives its first event, so this one also sees the deletion.
    auto w = co_await c->add_watch("/tls", AddWatchMode::PersistentRecursive);
    CO_ASSERT_TRUE(w) << w.error().to_string();
    const Bytes ok{'o', 'k'};  // not braced inside co_await: GCC 12 destroys such temporaries twice
    auto made = co_await c->create("/tls", ok, open_acl_unsafe());
    CO_ASSERT_TRUE(made) << made.error().to_string();
    auto read = co_await c->get_data("/tls");
    // A failed read becomes empty bytes, which differ from "ok", so it fails the comparison
    // instead of dereferencing an error.
    EXPECT_EQ(read.value_or(Bytes{}), ok);
    auto children = co_await c->get_children("/");
    CO_ASSERT_TRUE(children);
    const std::string name = "tls";
    // Children are named relative to their parent, hence "tls" without the slash. The name is
    // searched for because the root also holds ZooKeeper's own node.
    EXPECT_NE(std::find(children->begin(), children->end(), name), children->end());
    EXPECT_TRUE(co_await c->remove("/tls"));
    const auto created = node_event(EventType::NodeCreated, "/tls");
    const auto deleted = node_event(EventType::NodeDeleted, "/tls");
    // Both changes are already done by now; the events must still come out in the order in which
    // the changes were made.
    EXPECT_EQ(co_await next_event(*w), created);
    EXPECT_EQ(co_await next_event(*w), deleted);
    EXPECT_TRUE(co_await c->close());
  });
}

TEST_F(ZkTls, CertificatesThatDoNotCheckOutAreRefused) {
  const std::string port = std::to_string(server_->secure_port());
  struct Case {
    std::string cs;
    std::string ca;    // "": the system's trust store
    std::string text;  // what the refusal says (its end)
  };
  const Case cases[] = {
      // Signed by a CA the client does not trust.
      {server_->tls_address(), certs_->file("other-ca.pem"),
       "TLS handshake with localhost:" + port +
           " failed: the server's certificate was refused: unable to get local issuer certificate"},
      {server_->tls_address(), "",
       "TLS handshake with localhost:" + port +
           " failed: the server's certificate was refused: unable to get local issuer certificate"},
      // For "localhost" only: not for the address the client asked for.
      {server_->tls_address("127.0.0.1"), certs_->file("ca.pem"),
       "TLS handshake with 127.0.0.1:" + port + " failed: the server's certificate was refused: IP address mismatch"},
      // A port that does not speak TLS: never taken for plain TCP.
      {"tcp+tls://" + server_->address(), certs_->file("ca.pem"),
       "TLS handshake with " + server_->address() + " failed"},
  };
  run([&]() -> asio::awaitable<void> {
    for (const auto& k : cases) {
      auto opts = trusting(k.ca);
      // Bounds how long a port that never answers the handshake can hold up the loop.
      opts.connect_timeout = 500ms;
      auto r = co_await Client::connect(strand_, k.cs, opts);
      CO_ASSERT_FALSE(r) << k.cs;
      const std::string text = r.error().to_string();
      // A substring search lets the report carry other text around the expected part. The last
      // case stops at "failed", leaving the reason open.
      EXPECT_NE(text.find(k.text), std::string::npos) << k.cs << " with CA " << k.ca << ": " << text;
    }
  });
  // Trust settings that cannot be read fail before anything is sent.
  run([&]() -> asio::awaitable<void> {
    auto r = co_await Client::connect(strand_, server_->tls_address(), trusting("/nonexistent/ca.pem"));
    CO_ASSERT_FALSE(r);
    // rfind with position 0 is a prefix test. The reason after the colon is left unchecked.
    EXPECT_EQ(r.error().to_string().rfind("TLS setting: cannot use the CA file \"/nonexistent/ca.pem\": ", 0), 0u)
        << r.error().to_string();
    // The CA file is a good one here, so the missing key is the only fault in the settings.
    auto half = trusting(certs_->file("ca.pem"));
    half.tls.cert_file = certs_->file("client.crt");
    r = co_await Client::connect(strand_, server_->tls_address(), half);
    CO_ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "TLS setting: a client certificate and its key go together; only one is given");
  });
}

TEST_F(ZkTls, AServerThatAsksForAClientCertificateGetsOne) {
  run([&]() -> asio::awaitable<void> {
    auto without = trusting(certs_->file("ca.pem"));
    without.connect_timeout = 500ms;
    auto refused = co_await Client::connect(strand_, asking_->tls_address(), without);
    // Only the failure is checked, not its text. Under TLS 1.3 a client can finish its side of the
    // handshake before the server rejects the missing certificate, so the error may surface at a
    // later step.
    CO_ASSERT_FALSE(refused);
    auto with = trusting(certs_->file("ca.pem"));
    with.tls.cert_file = certs_->file("client.crt");
    with.tls.key_file = certs_->file("client.key");
    auto c = co_await Client::connect(strand_, asking_->tls_address(), with);
    CO_ASSERT_TRUE(c) << c.error().to_string();
    // A request after connecting shows that the session is usable, not merely that the handshake
    // passed.
    EXPECT_TRUE(co_await c->get_children("/"));
    EXPECT_TRUE(co_await c->close());
  });
}

}  // namespace
}  // namespace kvex::zk
