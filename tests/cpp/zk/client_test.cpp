// The client against a real ZooKeeper 3.8 server, with kazoo (a client that
// is not ours) arranging and reading the tree.
#include "kvex/zk/client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "support/zookeeper_async.hpp"
#include "support/zookeeper_proxy.hpp"
#include "support/zookeeper_server.hpp"
#include "support/zookeeper_tree.hpp"

namespace kvex::zk {
namespace {

using namespace std::chrono_literals;
using kvex::testing::next_event;
using kvex::testing::next_event_where;
using kvex::testing::ZooKeeperProxy;
using kvex::testing::ZooKeeperServer;
using nlohmann::json;
using tcp = boost::asio::ip::tcp;

// Copies only the characters, with no terminating zero, so the result can be compared directly
// with node data read through the client.
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A node event as the tests expect it: the state is SyncConnected, and the path is the one the
// client reports, so under a chroot it is given without the root.
WatchedEvent node_event(EventType t, std::string path) {
  return WatchedEvent{t, KeeperState::SyncConnected, std::move(path)};
}
// A change of the session itself has type None and no path, which sets it apart from any node
// event in the same watch.
WatchedEvent session_event(KeeperState s) { return WatchedEvent{EventType::None, s, std::nullopt}; }

// Tests alternate between two sides: run() drives the client's coroutines on strand_, and tree()
// lets kazoo change or read the same server in between. The server is shared by a whole suite,
// while the strand and base_ belong to one test.
class ZkClient : public ::testing::Test {
 protected:
  // gtest calls this once for the ZkClient tests and again for the ZkSession tests, which inherit
  // it. Both suites use the same static pointer, so the teardown has to clear it before the next
  // suite fills it.
  static void SetUpTestSuite() { server_ = new ZooKeeperServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so a server that did not start is
    // reported once, with its log, and not as a string of connection errors.
    ASSERT_TRUE(server_->ready()) << "ZooKeeper did not start:\n" << server_->log();
    // Every test works below its own node.
    base_ = std::string("/") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // The delete clears whatever already stands under the test's name, and the create gives an
    // empty node. On a fresh server there is nothing to delete, and that has to count as success,
    // because tree_ops() fails the test on any error.
    tree({{"delete", base_}, {"create", base_, ""}});
  }

  template <class F>
  auto run(F&& f) {
    // Returns the coroutine's own result, so the coroutine is over by then. That is what lets the
    // test lambdas capture locals by reference: the lambda and its captures outlive the coroutine
    // that uses them.
    return kvex::testing::run_on(strand_, std::forward<F>(f));
  }

  // Runs kazoo operations; fails the test when they fail.
  json tree_ops(const json& ops) {
    // EXPECT and not ASSERT, since a function that returns a value cannot use ASSERT. The results
    // come back one per operation, in the order given, so seen[1] belongs to the second operation.
    auto r = kvex::testing::zk_tree(server_->address(), ops);
    EXPECT_TRUE(r.ok) << r.error;
    return r.results;
  }
  // The list is always an array of operations, even of one two-item operation
  // (which a braced json would take for an object).
  json tree(std::initializer_list<json> ops) {
    json list = json::array();
    for (const auto& op : ops) list.push_back(op);
    return tree_ops(list);
  }

  // Opens a session on strand_, the same strand that run() uses. A failure is recorded with its
  // full text inside the coroutine and handed out as an empty optional.
  Client connect(const std::string& cs, ClientOptions opts = {}) {
    auto c = run([&]() -> asio::awaitable<std::optional<Client>> {
      auto r = co_await Client::connect(strand_, cs, opts);
      if (!r) {
        ADD_FAILURE() << r.error().to_string();
        co_return std::nullopt;
      }
      co_return std::move(*r);
    });
    // There is no Client to return and ASSERT cannot be used here, so the exception ends the test;
    // gtest reports it as a failure.
    if (!c) throw std::runtime_error("no ZooKeeper session");
    return std::move(*c);
  }

  static ZooKeeperServer* server_;
  // gtest builds a new fixture object for each test, so each one gets a strand of its own. It is
  // passed to Client::connect as well as to run_on, which keeps the test's coroutines and the
  // client on one strand.
  asio::strand<asio::thread_pool::executor_type> strand_ = make_strand();
  std::string base_;
};

ZooKeeperServer* ZkClient::server_ = nullptr;

// Checks both directions: what kazoo wrote is read through the client, then what the client
// created and removed is read back through kazoo. A mistake made alike in the client's reading and
// writing would not cancel out.
TEST_F(ZkClient, OperationsAgainstAnotherClientsTree) {
  // The parent "/k" is not created separately; it comes with its first child. The hex form carries
  // bytes that are not valid text, and the null creates a node without data.
  tree({{"create", base_ + "/k/a", "alpha"},
        {"create", base_ + "/k/b", json{{"hex", "00ff80"}}},
        {"create", base_ + "/k/empty", nullptr}});
  Client c = connect(server_->address());
  run([&]() -> asio::awaitable<void> {
    auto a = co_await c.get_data(base_ + "/k/a");
    // With value_or a failed read turns into empty bytes and shows up as a mismatch, with no
    // access to a missing value.
    EXPECT_EQ(a.value_or(Bytes{}), bytes("alpha"));
    auto b = co_await c.get_data(base_ + "/k/b");
    EXPECT_EQ(b.value_or(Bytes{}), (Bytes{0x00, 0xff, 0x80}));
    auto e = co_await c.get_data(base_ + "/k/empty");
    // Checked on its own, because here an empty fallback would look just like the expected empty
    // data. CO_ASSERT leaves by co_return; the plain ASSERT macros use return, which a coroutine
    // does not allow.
    CO_ASSERT_TRUE(e);
    EXPECT_TRUE(e->empty());
    auto kids = co_await c.get_children(base_ + "/k");
    CO_ASSERT_TRUE(kids);
    // ZooKeeper lists children in no particular order, so they are sorted before the comparison.
    std::sort(kids->begin(), kids->end());
    EXPECT_EQ(*kids, (std::vector<std::string>{"a", "b", "empty"}));

    // Many reads at once come back in the order asked, failures in place.
    // (Built outside the co_await: GCC 12 cannot keep an initializer list
    // alive across a suspension.)
    std::vector<std::string> paths = {base_ + "/k/b", base_ + "/k/missing", base_ + "/k/a", "bad"};
    // The four paths mix two good reads, one missing node and one path without a leading slash.
    // Neither failure may shift or spoil its neighbours: "/k/a" has to stay at index 2 although
    // index 1 failed.
    auto many = co_await c.get_data_many(std::move(paths));
    CO_ASSERT_EQ(many.size(), 4u);
    EXPECT_EQ(many[0].value_or(Bytes{}), (Bytes{0x00, 0xff, 0x80}));
    CO_ASSERT_FALSE(many[1]);
    EXPECT_EQ(error_code(many[1].error()), ErrorCode::NoNode);
    EXPECT_EQ(many[2].value_or(Bytes{}), bytes("alpha"));
    EXPECT_FALSE(many[3]);

    auto made = co_await c.create(base_ + "/mine", bytes("{\"x\":1}"), open_acl_unsafe());
    EXPECT_EQ(made.value_or(""), base_ + "/mine");
    auto removed = co_await c.remove(base_ + "/k/a");
    EXPECT_TRUE(removed) << removed.error().to_string();
    EXPECT_TRUE(co_await c.close());
  });
  auto seen = tree({{"get", base_ + "/mine"}, {"acl", base_ + "/mine"}, {"exists", base_ + "/k/a"}});
  EXPECT_EQ(seen[0], "{\"x\":1}");
  // 31 is the sum of ZooKeeper's five permission bits, 1 + 2 + 4 + 8 + 16, so the open ACL grants
  // everything to everyone.
  EXPECT_EQ(seen[1], json::parse(R"([["world", "anyone", 31]])"));
  EXPECT_EQ(seen[2], false);
}

// Runs every failing call first and collects the outcomes, then checks them in one loop that never
// suspends, which is why SCOPED_TRACE can be used there.
TEST_F(ZkClient, ServerErrorsKeepTheirCode) {
  tree({{"create", base_ + "/full/child", ""}});
  Client c = connect(server_->address());
  run([&]() -> asio::awaitable<void> {
    struct Case {
      const char* name;
      Result<void> got;
      ErrorCode code;
      const char* root_text;
    };
    // Brings results of different value types to Result<void>, so they fit into one table. Only
    // the value is dropped; the error is moved along whole. remove() needs no such step, as its
    // result is passed to add() directly.
    auto drop = [](auto r) -> Result<void> {
      if (r) return {};
      return std::unexpected(std::move(r).error());
    };
    // One co_await per statement: GCC 12 mishandles co_await inside an
    // aggregate initializer.
    std::vector<Case> cases;
    auto add = [&](const char* name, Result<void> got, ErrorCode code, const char* text) {
      cases.push_back(Case{name, std::move(got), code, text});
    };
    add("read a missing node", drop(co_await c.get_data(base_ + "/nope")), ErrorCode::NoNode, "node not exists");
    add("list a missing node", drop(co_await c.get_children(base_ + "/nope")), ErrorCode::NoNode, "node not exists");
    add("create twice", drop(co_await c.create(base_ + "/full", {}, open_acl_unsafe())), ErrorCode::NodeExists,
        "node already exists");
    // The missing node is the parent "/a", not "/a/b" itself, so a create can fail with NoNode
    // too.
    add("create without parent", drop(co_await c.create(base_ + "/a/b", {}, open_acl_unsafe())), ErrorCode::NoNode,
        "node not exists");
    add("delete a missing node", co_await c.remove(base_ + "/nope"), ErrorCode::NoNode, "node not exists");
    add("delete a parent", co_await c.remove(base_ + "/full"), ErrorCode::NotEmpty, "node has children");
    // The child has not been written since its creation, so its version is still 0 and 7 cannot
    // match.
    add("delete a wrong version", co_await c.remove(base_ + "/full/child", 7), ErrorCode::BadVersion,
        "version mismatch");
    add("empty ACL", drop(co_await c.create(base_ + "/x", {}, {})), ErrorCode::InvalidAcl, "empty ACL list");
    add("oversized data", drop(co_await c.create(base_ + "/x", Bytes(kMaxRequestSize, 'x'), open_acl_unsafe())),
        ErrorCode::BadArguments, "bytes exceeds ZooKeeper's limit of 1048575");
    for (const auto& k : cases) {
      SCOPED_TRACE(k.name);
      // Must come before the error is read: a call that succeeded by mistake has no error() to
      // look at.
      CO_ASSERT_FALSE(k.got);
      EXPECT_EQ(error_code(k.got.error()), k.code);
      // Only the end of the innermost message is compared, so it may open with details such as a
      // size.
      EXPECT_TRUE(k.got.error().root_cause().message().ends_with(k.root_text)) << k.got.error().to_string();
    }
    auto missing = co_await c.get_data(base_ + "/nope");
    // The outer text names the operation and the path, and the root cause follows after the dash.
    EXPECT_EQ(missing.error().to_string(), "ZooKeeper getData of " + base_ + "/nope failed - node not exists");
    // The session is still fine after all that.
    EXPECT_TRUE(co_await c.get_data(base_ + "/full"));
    EXPECT_TRUE(co_await c.close());
  });
}

// A bad path has to be refused by the client itself, for reads, creates, removes and watches
// alike.
TEST_F(ZkClient, PathsAreCheckedBeforeSending) {
  Client c = connect(server_->address());
  run([&]() -> asio::awaitable<void> {
    // (No SCOPED_TRACE across a co_await: the coroutine may resume on
    // another thread, and gtest keeps traces per thread.)
    const std::vector<std::string> bad_paths = {"", "relative", "/trailing/", "//x", "/a/../b", "/\x01"};
    for (const auto& bad : bad_paths) {
      auto r = co_await c.get_data(bad);
      CO_ASSERT_FALSE(r) << bad;
      // The two checks belong together: a PathError in the chain and no ZooKeeper code show that
      // the refusal came from the path check and not from a server's reply.
      EXPECT_NE(r.error().find<PathError>(), nullptr) << bad;
      EXPECT_FALSE(error_code(r.error())) << bad;
      EXPECT_FALSE(co_await c.create(bad, {}, open_acl_unsafe())) << bad;
      EXPECT_FALSE(co_await c.remove(bad)) << bad;
      EXPECT_FALSE(co_await c.add_watch(bad, AddWatchMode::Persistent)) << bad;
    }
    EXPECT_TRUE(co_await c.close());
  });
}

TEST_F(ZkClient, RecursiveWatchSeesChangesBelowItOnly) {
  Client c = connect(server_->address());
  Watch w;
  run([&]() -> asio::awaitable<void> {
    // The watched node does not exist yet.
    auto r = co_await c.add_watch(base_ + "/r", AddWatchMode::PersistentRecursive);
    CO_ASSERT_TRUE(r) << r.error().to_string();
    // Moved out of the coroutine, so the watch stays open across the tree changes and can be read
    // in the next run().
    w = std::move(*r);
  });
  const std::string r = base_ + "/r";
  // The sibling "/rr" begins with the same letters as "/r", so matching by bare text prefix would
  // wrongly let it through. Of the eight operations the two on "/rr" give no event, five give one
  // each, and the delete of "/a" gives two: seven in all.
  tree({{"create", base_ + "/rr", "sibling"},
        {"create", r, ""},
        {"create", r + "/a", "1"},
        {"set", r + "/a", "2"},
        {"create", r + "/a/b", ""},
        {"set", base_ + "/rr", "sibling again"},
        {"delete", r + "/a"},
        {"set", r, "top"}});
  run([&]() -> asio::awaitable<void> {
    // No NodeChildrenChanged for a recursive watch, nothing for the sibling;
    // a recursive delete removes the child first.
    const WatchedEvent want[] = {
        node_event(EventType::NodeCreated, r),
        node_event(EventType::NodeCreated, r + "/a"),
        node_event(EventType::NodeDataChanged, r + "/a"),
        node_event(EventType::NodeCreated, r + "/a/b"),
        node_event(EventType::NodeDeleted, r + "/a/b"),
        node_event(EventType::NodeDeleted, r + "/a"),
        node_event(EventType::NodeDataChanged, r),
    };
    for (const auto& e : want) {
      auto got = co_await next_event(w);
      CO_ASSERT_TRUE(got) << "missing " << e.to_string();
      EXPECT_EQ(*got, e);
    }
    // An extra event between the expected ones would already have broken the order above; this
    // catches one left over after the last.
    EXPECT_FALSE(w.ready());
    EXPECT_TRUE(co_await c.close());
    // Closing ends the watch with a last event, then its end.
    {
      const auto want = session_event(KeeperState::Closed);
      EXPECT_EQ(co_await next_event(w), want);
    }
    // The reason is a pointer that is dereferenced next, so it is asserted to be set. After the
    // end, next() has to return empty at once; that call has no time limit of its own.
    CO_ASSERT_NE(w.end_reason(), nullptr);
    EXPECT_EQ(error_code(*w.end_reason()), ErrorCode::Closing);
    auto after = co_await w.next();
    EXPECT_FALSE(after);
  });
}

// Unlike a recursive watch, this one reports a child's coming and going as a change of the
// parent's child list, and says nothing of the child's data or of grandchildren.
TEST_F(ZkClient, PersistentWatchSeesTheNodeAndItsChildList) {
  Client c = connect(server_->address());
  Watch w;
  const std::string p = base_ + "/p";
  run([&]() -> asio::awaitable<void> {
    auto r = co_await c.add_watch(p, AddWatchMode::Persistent);
    CO_ASSERT_TRUE(r);
    w = std::move(*r);
  });
  tree({{"create", p, "a"},
        {"set", p, "b"},
        {"create", p + "/c", ""},
        {"set", p + "/c", "not seen"},
        {"create", p + "/c/g", "not seen"},
        {"delete", p}});
  run([&]() -> asio::awaitable<void> {
    // Six operations give five events. Writing to "/c" and creating "/c/g" are silent, while the
    // final delete gives two: the child list changes when "/c" goes, then the node itself is
    // deleted.
    const WatchedEvent want[] = {
        node_event(EventType::NodeCreated, p),         node_event(EventType::NodeDataChanged, p),
        node_event(EventType::NodeChildrenChanged, p),  // c created
        node_event(EventType::NodeChildrenChanged, p),  // c deleted
        node_event(EventType::NodeDeleted, p),
    };
    for (const auto& e : want) {
      auto got = co_await next_event(w);
      CO_ASSERT_TRUE(got) << "missing " << e.to_string();
      EXPECT_EQ(*got, e);
    }
    EXPECT_TRUE(co_await c.close());
  });
}

// The client is rooted at "/app" and works with short paths, while kazoo uses the full ones.
// Requests, created names, child lists and watch events are each checked for the translation.
TEST_F(ZkClient, ChrootIsAddedToRequestsAndTakenFromReplies) {
  const std::string root = base_ + "/app";
  tree({{"create", root + "/existing", "inside"}, {"create", base_ + "/outside", "no"}});
  Client c = connect(server_->address() + root);
  Watch w;
  run([&]() -> asio::awaitable<void> {
    EXPECT_EQ(c.connect_string().chroot.root(), root);
    auto r = co_await c.add_watch("/", AddWatchMode::PersistentRecursive);
    CO_ASSERT_TRUE(r);
    w = std::move(*r);
    EXPECT_EQ((co_await c.get_data("/existing")).value_or(Bytes{}), bytes("inside"));
    auto kids = co_await c.get_children("/");
    EXPECT_EQ(kids.value_or(std::vector<std::string>{}), std::vector<std::string>{"existing"});
    auto made = co_await c.create("/made", bytes("by us"), open_acl_unsafe());
    EXPECT_EQ(made.value_or(""), "/made");
    auto e = co_await next_event(w);
    EXPECT_EQ(e, node_event(EventType::NodeCreated, "/made"));
    // The request goes out for "/app/outside", which does not exist. The node next to "/app" that
    // kazoo created cannot be reached by this name.
    EXPECT_EQ(error_code((co_await c.get_data("/outside")).error()), ErrorCode::NoNode);
  });
  EXPECT_EQ(tree({{"get", root + "/made"}})[0], "by us");
  tree({{"set", root + "/existing", "changed"}, {"set", base_ + "/outside", "changed"}});
  run([&]() -> asio::awaitable<void> {
    {
      const auto want = node_event(EventType::NodeDataChanged, "/existing");
      EXPECT_EQ(co_await next_event(w), want);
    }
    // That no event comes for the outside node can only be seen by waiting a while; an immediate
    // check could pass before a wrong event had arrived.
    EXPECT_FALSE(co_await next_event(w, 300ms));
    EXPECT_TRUE(co_await c.close());
  });
}

// Waits that lose a race against each other must not lose events.
TEST_F(ZkClient, RacingWaitsLoseNoEvent) {
  Client c = connect(server_->address());
  Watch a, b;
  run([&]() -> asio::awaitable<void> {
    a = (co_await c.add_watch(base_ + "/a", AddWatchMode::PersistentRecursive)).value();
    b = (co_await c.add_watch(base_ + "/b", AddWatchMode::PersistentRecursive)).value();
  });
  json ops = json::array();
  constexpr int kEach = 25;
  for (int i = 0; i < kEach; ++i) {
    // Creating under "/a" and "/b" by turns brings events for both watches close together, so
    // their waits really compete.
    ops.push_back({"create", base_ + "/a/n" + std::to_string(i), ""});
    ops.push_back({"create", base_ + "/b/n" + std::to_string(i), ""});
  }
  tree_ops(ops);
  run([&]() -> asio::awaitable<void> {
    using namespace boost::asio::experimental::awaitable_operators;
    // Each watch owes 26 events: 25 children and the parent. An event is counted only when
    // try_take() hands it over.
    int from_a = 0, from_b = 0;
    // Also race against a short timer, so waits get cancelled from outside too.
    asio::steady_timer tick(strand_);
    while (from_a < kEach + 1 || from_b < kEach + 1) {
      if (auto e = a.try_take()) {
        ++from_a;
        continue;
      }
      if (auto e = b.try_take()) {
        ++from_b;
        continue;
      }
      tick.expires_after(1ms);
      auto idle = std::chrono::steady_clock::now();
      // The first wait to finish cancels the other two. wait_ready() only tells that something may
      // be there and takes nothing, so a cancelled wait has no event to lose; the loop then looks
      // at both watches again.
      co_await (a.wait_ready() || b.wait_ready() || tick.async_wait(asio::use_awaitable));
      if (std::chrono::steady_clock::now() - idle > 20s) break;
    }
    // Parents "a" and "b" are created with their first child.
    EXPECT_EQ(from_a, kEach + 1);
    EXPECT_EQ(from_b, kEach + 1);
    EXPECT_TRUE(co_await c.close());
  });
}

TEST_F(ZkClient, ConnectFailures) {
  // Nothing is expected to listen on this port, so a connection to it is refused at once and needs
  // no timeout.
  const std::string dead = "127.0.0.1:" + std::to_string(kvex::testing::free_port());
  ClientOptions quick;
  quick.connect_timeout = 300ms;
  struct Case {
    std::string cs;
    std::string text;  // the one-line print
  };
  // The first three strings are rejected for their form; only the last one gets as far as the
  // network.
  const Case cases[] = {
      {"", "empty connect string"},
      {"127.0.0.1:0", "invalid address"},
      {server_->address() + "/bad/", "invalid chroot - invalid path \"/bad/\": must not end with /"},
      {dead, "connecting to " + dead + ": Connection refused"},
  };
  run([&]() -> asio::awaitable<void> {
    for (const auto& k : cases) {
      auto r = co_await Client::connect(strand_, k.cs, quick);
      CO_ASSERT_FALSE(r) << k.cs;
      EXPECT_EQ(r.error().to_string(), k.text) << k.cs;
    }
    // The next server of the list is tried when the first cannot be reached.
    auto ok = co_await Client::connect(strand_, dead + "," + server_->address(), quick);
    CO_ASSERT_TRUE(ok) << ok.error().to_string();
    // The index counts from 0 in the order of the connect string, so 1 is the live server after
    // the dead one.
    EXPECT_EQ(ok->connected_server(), 1u);
    EXPECT_TRUE(co_await ok->close());
  });
}

// When no server answers, the failure gives each one's last reason, not
// only the last server's; and whoever waits hears them as they come.
TEST_F(ZkClient, ConnectFailuresNameEveryServer) {
  const std::string dead = "127.0.0.1:" + std::to_string(kvex::testing::free_port());
  const std::string dead2 = "127.0.0.1:" + std::to_string(kvex::testing::free_port());
  // A server that accepts and never speaks.
  boost::asio::io_context io;
  // Port 0 lets the system choose, and the next line reads the choice back. The system completes
  // connections to a listening socket even though accept is never called, so the client connects
  // and then waits for a reply until its timeout.
  tcp::acceptor silent(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  const std::string mute = "127.0.0.1:" + std::to_string(silent.local_endpoint().port());
  ClientOptions quick;
  quick.connect_timeout = 300ms;
  run([&]() -> asio::awaitable<void> {
    auto both = co_await Client::connect(strand_, dead + "," + dead2, quick);
    CO_ASSERT_FALSE(both);
    EXPECT_EQ(both.error().to_string(),
              "connecting to " + dead + ": Connection refused; connecting to " + dead2 + ": Connection refused");
    // The joined failure still carries a single code, so callers can test for ConnectionLoss
    // however many servers were tried.
    EXPECT_EQ(error_code(both.error()), ErrorCode::ConnectionLoss);
    auto stuck = co_await Client::connect(strand_, dead + "," + mute, quick);
    CO_ASSERT_FALSE(stuck);
    // Reasons stand in the order of the list. The refusal by the first server has to survive while
    // the second one runs into the timeout.
    EXPECT_EQ(stuck.error().to_string(),
              "connecting to " + dead + ": Connection refused; connecting to " + mute + " timed out");
  });

  // Told before the first attempt and after each failed one; not once connected.
  std::vector<std::string> heard;
  ClientOptions told = quick;
  // Far longer than the 300ms above, since this attempt is meant to succeed even on a slow
  // machine.
  told.connect_timeout = 10s;
  // The callback writes to a local by reference. It is read only after run() has returned and the
  // session is closed.
  told.on_connect_progress = [&](const ConnectReasons& r) { heard.push_back(r.to_string()); };
  run([&]() -> asio::awaitable<void> {
    auto ok = co_await Client::connect(strand_, dead + "," + server_->address(), told);
    CO_ASSERT_TRUE(ok) << ok.error().to_string();
    EXPECT_TRUE(co_await ok->close());
  });
  EXPECT_EQ(heard, (std::vector<std::string>{
                       dead + ": no answer yet; " + server_->address() + ": no answer yet",
                       "connecting to " + dead + ": Connection refused; " + server_->address() + ": no answer yet",
                   }));
}

// Closing is final but harmless to repeat: later reads fail with Closing, and a new watch is
// refused as well.
TEST_F(ZkClient, ClosedSessionRefusesRequests) {
  Client c = connect(server_->address());
  run([&]() -> asio::awaitable<void> {
    EXPECT_EQ(c.state(), SessionState::Connected);
    EXPECT_GT(c.negotiated_timeout().count(), 0);
    EXPECT_TRUE(co_await c.close());
    EXPECT_EQ(c.state(), SessionState::Closed);
    EXPECT_TRUE(co_await c.close());  // twice is fine
    auto r = co_await c.get_data(base_);
    CO_ASSERT_FALSE(r);
    EXPECT_EQ(error_code(r.error()), ErrorCode::Closing);
    auto w = co_await c.add_watch(base_, AddWatchMode::Persistent);
    EXPECT_FALSE(w);
  });
}

// Sessions that go through a proxy, so the network can fail under them.
class ZkSession : public ZkClient {
 protected:
  void SetUp() override {
    // The server has to be up first, as the proxy forwards to its port. Each test gets a new
    // proxy, so a mode set by one test does not carry over to the next.
    ZkClient::SetUp();
    proxy_.emplace(server_->port());
  }
  void TearDown() override { proxy_.reset(); }

  // A short session, so that timeouts and expiry come quickly.
  ClientOptions short_session(bool local_expiry = true) {
    ClientOptions o;
    o.session_timeout = 1200ms;
    // Decides who ends a session when no server is heard. If true, the client gives up by itself
    // after 4/3 of the timeout, here 1600ms; if false, it keeps reconnecting until a server tells
    // it that the session is gone.
    o.local_expiry = local_expiry;
    return o;
  }

  std::optional<ZooKeeperProxy> proxy_;
};

TEST_F(ZkSession, ReconnectKeepsSessionAndWatches) {
  // Long enough that the session outlives the outage below.
  ClientOptions o;
  o.session_timeout = 4000ms;
  Client c = connect(proxy_->address(), o);
  Watch w;
  std::int64_t id = 0;
  run([&]() -> asio::awaitable<void> {
    id = c.session_id();
    w = (co_await c.add_watch(base_, AddWatchMode::PersistentRecursive)).value();
  });
  proxy_->set_mode(ZooKeeperProxy::Mode::Down);
  run([&]() -> asio::awaitable<void> {
    {
      // Waiting for this event first makes sure that the client has noticed the outage before the
      // tree is changed.
      const auto want = session_event(KeeperState::Disconnected);
      EXPECT_EQ(co_await next_event(w), want);
    }
    EXPECT_EQ(c.state(), SessionState::Connecting);
  });
  // Changed while we cannot hear: persistent watches report nothing of this.
  tree({{"create", base_ + "/missed", ""}});
  proxy_->set_mode(ZooKeeperProxy::Mode::Up);
  run([&]() -> asio::awaitable<void> {
    // A request made while reconnecting waits for the connection.
    auto data = co_await c.get_data(base_ + "/missed");
    EXPECT_TRUE(data) << data.error().to_string();
    {
      // This is the very next event after Disconnected, so it also shows that the creation of
      // "/missed" was not reported, although the node can be read.
      const auto want = session_event(KeeperState::SyncConnected);
      EXPECT_EQ(co_await next_event(w), want);
    }
    // The same id means that the old session was resumed and not replaced by a new one.
    EXPECT_EQ(c.session_id(), id);
    EXPECT_EQ(c.state(), SessionState::Connected);
  });
  tree({{"create", base_ + "/after", ""}});
  run([&]() -> asio::awaitable<void> {
    {
      // The watch was not added again after the outage, so this event shows that it is still in
      // force on the new connection.
      const auto want = node_event(EventType::NodeCreated, base_ + "/after");
      EXPECT_EQ(co_await next_event(w), want);
    }
    EXPECT_TRUE(co_await c.close());
  });
}

TEST_F(ZkSession, SilentServerFailsRequestsThenTheSessionExpires) {
  Client c = connect(proxy_->address(), short_session());
  Watch w;
  run([&]() -> asio::awaitable<void> { w = (co_await c.add_watch(base_, AddWatchMode::Persistent)).value(); });
  // Stalled, unlike Down, does not cut the connection: the client gets no error from the network
  // and has to notice the silence by its own timeout.
  proxy_->set_mode(ZooKeeperProxy::Mode::Stalled);
  run([&]() -> asio::awaitable<void> {
    // In flight when the server fell silent: the read timeout ends it.
    auto r = co_await c.get_data(base_);
    CO_ASSERT_FALSE(r);
    EXPECT_EQ(error_code(r.error()), ErrorCode::ConnectionLoss);
    {
      const auto want = session_event(KeeperState::Disconnected);
      EXPECT_EQ(co_await next_event(w), want);
    }
    // Made while no server answers: ends within the session timeout.
    auto r2 = co_await c.get_children(base_);
    CO_ASSERT_FALSE(r2);
    const auto code = error_code(r2.error());
    // Either code is right, depending on whether the wait for a connection or the whole session
    // runs out first.
    EXPECT_TRUE(code == ErrorCode::ConnectionLoss || code == ErrorCode::SessionExpired);
    // Nothing heard for 4/3 of the timeout: the session is given up.
    {
      // (A slow machine may add a drop and a reconnection before this.)
      const auto want = session_event(KeeperState::Expired);
      auto got = co_await next_event_where(w, [](const WatchedEvent& e) {
        return e.keeper_state != KeeperState::Disconnected && e.keeper_state != KeeperState::SyncConnected;
      });
      EXPECT_EQ(got, want);
    }
    EXPECT_EQ(c.state(), SessionState::Expired);
    auto r3 = co_await c.get_data(base_);
    CO_ASSERT_FALSE(r3);
    // The code is not the only thing that changes: the message now names the expired session as
    // the cause.
    EXPECT_EQ(r3.error().to_string(), "ZooKeeper getData of " + base_ + " failed - ZooKeeper session expired");
  });
}

TEST_F(ZkSession, ServerSideExpiryEndsTheSession) {
  // Local expiry is off, so an Expired state can only come from the server's answer.
  Client c = connect(proxy_->address(), short_session(false));
  Watch w;
  run([&]() -> asio::awaitable<void> { w = (co_await c.add_watch(base_, AddWatchMode::Persistent)).value(); });
  proxy_->set_mode(ZooKeeperProxy::Mode::Down);
  // Long past the session timeout, the server has expired the session; the
  // client, not expiring it on its own, keeps trying.
  run([&]() -> asio::awaitable<void> {
    {
      const auto want = session_event(KeeperState::Disconnected);
      EXPECT_EQ(co_await next_event(w), want);
    }
    // More than three times the 1200ms timeout, enough for the server to drop the session. The
    // client must still be Connecting, since it has no way to learn this while the proxy is down.
    co_await kvex::testing::sleep_for(4s);
    EXPECT_EQ(c.state(), SessionState::Connecting);
  });
  // Only now can the client reach the server with its old session and be told that it has expired.
  proxy_->set_mode(ZooKeeperProxy::Mode::Up);
  run([&]() -> asio::awaitable<void> {
    {
      // (A slow machine may add a drop and a reconnection before this.)
      const auto want = session_event(KeeperState::Expired);
      auto got = co_await next_event_where(w, [](const WatchedEvent& e) {
        return e.keeper_state != KeeperState::Disconnected && e.keeper_state != KeeperState::SyncConnected;
      });
      EXPECT_EQ(got, want);
    }
    EXPECT_EQ(c.state(), SessionState::Expired);
    auto r = co_await c.get_data(base_);
    CO_ASSERT_FALSE(r);
    EXPECT_EQ(error_code(r.error()), ErrorCode::SessionExpired);
  });
}

}  // namespace
}  // namespace kvex::zk
