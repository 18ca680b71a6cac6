// Failover in a three-server ensemble: the server the client is connected
// to stops, and the session carries on through another one.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kvex/zk/client.hpp"
#include "support/tls_certs.hpp"
#include "support/zookeeper_async.hpp"
#include "support/zookeeper_server.hpp"
#include "support/zookeeper_tree.hpp"

namespace kvex::zk {
namespace {

using namespace std::chrono_literals;
using kvex::testing::next_event;
using kvex::testing::ZooKeeperEnsemble;
using nlohmann::json;

// Expected events are built outside any co_await expression: GCC 12
// destroys braced temporaries there twice.
WatchedEvent node_event(EventType t, std::string path) {
  return WatchedEvent{t, KeeperState::SyncConnected, std::move(path)};
}
WatchedEvent session_event(KeeperState s) { return WatchedEvent{EventType::None, s, std::nullopt}; }

// The same over TCP and over TLS: the session goes on through another server,
// its certificate checked as the first one's was.
void failover_keeps_session_and_watches(bool tls) {
  kvex::testing::TestCertificates certs;
  ASSERT_TRUE(certs.ok()) << certs.log();
  // Ticks long enough that an election fits in a session.
  kvex::testing::ZooKeeperOptions options{.tick_ms = 500};
  if (tls) options.tls_dir = certs.dir();
  ZooKeeperEnsemble zk(options);
  ASSERT_TRUE(zk.ready()) << zk.log(0) << zk.log(1) << zk.log(2);
  auto strand = make_strand();
  auto tree = [&](const std::string& hosts, const json& ops) {
    auto r = kvex::testing::zk_tree(hosts, ops);
    EXPECT_TRUE(r.ok) << r.error;
  };

  std::optional<Client> client;
  Watch w;
  std::int64_t id = 0;
  std::size_t first = 0;
  kvex::testing::run_on(strand, [&]() -> asio::awaitable<void> {
    ClientOptions o;
    o.session_timeout = 10s;
    o.tls.ca_file = certs.file("ca.pem");
    // Not chosen inside the awaited expression: GCC 12 destroys a temporary
    // made there by ?: twice.
    const std::string hosts = tls ? zk.tls_connect_string() : zk.connect_string();
    auto c = co_await Client::connect(strand, hosts, o);
    CO_ASSERT_TRUE(c) << c.error().to_string();
    client.emplace(std::move(*c));
    id = client->session_id();
    first = client->connected_server().value();
    auto r = co_await client->add_watch("/fail", AddWatchMode::PersistentRecursive);
    CO_ASSERT_TRUE(r);
    w = std::move(*r);
  });
  ASSERT_TRUE(client);
  tree(zk.connect_string(), json::array({json::array({"create", "/fail/before", ""})}));
  kvex::testing::run_on(strand, [&]() -> asio::awaitable<void> {
    const auto created = node_event(EventType::NodeCreated, "/fail");
    const auto created_child = node_event(EventType::NodeCreated, "/fail/before");
    EXPECT_EQ(co_await next_event(w), created);
    EXPECT_EQ(co_await next_event(w), created_child);
  });

  zk.stop(first);
  std::string others;
  for (std::size_t i = 0; i < ZooKeeperEnsemble::kSize; ++i)
    if (i != first) others += (others.empty() ? "127.0.0.1:" : ",127.0.0.1:") + std::to_string(zk.port(i));

  kvex::testing::run_on(strand, [&]() -> asio::awaitable<void> {
    // The owner hears of the outage and of the reconnection, and must reload.
    const auto lost = session_event(KeeperState::Disconnected);
    const auto back = session_event(KeeperState::SyncConnected);
    EXPECT_EQ(co_await next_event(w, 30s), lost);
    EXPECT_EQ(co_await next_event(w, 30s), back);
    EXPECT_EQ(client->session_id(), id);
    EXPECT_NE(client->connected_server(), first);
  });
  tree(others, json::array({json::array({"set", "/fail/before", "changed"})}));
  kvex::testing::run_on(strand, [&]() -> asio::awaitable<void> {
    const auto changed = node_event(EventType::NodeDataChanged, "/fail/before");
    EXPECT_EQ(co_await next_event(w), changed);
    auto d = co_await client->get_data("/fail/before");
    EXPECT_EQ(d.value_or(Bytes{}), (Bytes{'c', 'h', 'a', 'n', 'g', 'e', 'd'}));
    EXPECT_TRUE(co_await client->close());
  });
}

TEST(ZkEnsemble, FailoverKeepsSessionAndWatches) { failover_keeps_session_and_watches(false); }

TEST(ZkEnsemble, FailoverOverTlsKeepsSessionAndWatches) { failover_keeps_session_and_watches(true); }

}  // namespace
}  // namespace kvex::zk
