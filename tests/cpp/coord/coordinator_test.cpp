// The coordinator against a real ZooKeeper server, the tree written and read
// back by kazoo. Every test works below its own chroot.
#include "kvex/coord/coordinator.hpp"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "kvex/schema/compat.hpp"
#include "support/log_capture.hpp"
#include "support/row_types.hpp"
#include "support/zookeeper_async.hpp"
#include "support/zookeeper_server.hpp"
#include "support/zookeeper_tree.hpp"

namespace kvex::coord {
namespace {

using namespace std::chrono_literals;
using kvex::testing::ZooKeeperServer;
using nlohmann::json;

// Checks the parsing of cluster sizes and node indexes on plain text first, then loading, table
// creation and removal, and watches against a live ZooKeeper server. The Coord fixture shares one
// server among its tests and gives each a fresh chroot named after the test. A test arranges nodes
// with tree() or zk_tree(), runs the code under test as a coroutine through run(), and compares
// results, error texts and captured log records. Paths in errors and events are relative to the
// client's chroot, so the expected texts do not contain it. The schemas stored in the tree mostly
// come from this helper, which throws if its fixed columns are refused.
Schema table(const std::string& name) {
  auto s = Schema::from_row_type(kvex::testing::row_type({{"x", "f64"}, {"y", "i32"}}, name));
  if (!s) throw std::runtime_error(s.error().to_string());
  return *s;
}

// Used in failure messages, which are also built when a value is present but wrong; that is why
// the case without an error has a text of its own.
std::string error_text(const auto& r) { return r ? std::string("(no error)") : r.error().to_string(); }

// "true", "false" or the error's text.
std::string outcome(const Result<bool>& r) { return r ? (*r ? "true" : "false") : r.error().to_string(); }

// Holds what the server tests share: one server for the suite, and for each test its own chroot,
// strand and log capture. SetUp must have created the chroot before hosts(), tree() or client() is
// used.
class Coord : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new ZooKeeperServer(); }
  static void TearDownTestSuite() {
    delete server_;
    // Cleared so that a repeated run of the suite in the same process does not start from a
    // dangling pointer.
    server_ = nullptr;
  }
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so the tests can rely on a server
    // that answers.
    ASSERT_TRUE(server_->ready()) << "ZooKeeper did not start:\n" << server_->log();
    // For the test ClusterSize this gives "/ClusterSize".
    root_ = std::string("/") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Works on the bare server address, since the chroot itself is being replaced. The delete
    // comes first so that nodes left there by an earlier run cannot leak into this one.
    auto r = kvex::testing::zk_tree(server_->address(),
                                    json::array({json::array({"delete", root_}), json::array({"create", root_, ""})}));
    ASSERT_TRUE(r.ok) << r.error;
  }

  // The test's chroot, or a chroot below it.
  std::string hosts(const std::string& below = "") const { return server_->address() + root_ + below; }

  // kazoo operations on paths relative to the test's chroot.
  json tree(std::initializer_list<json> ops) {
    // Filled one by one on purpose: given a braced list of two-element arrays that begin with a
    // string, such as {"exists", path}, nlohmann::json would build an object and not an array.
    json list = json::array();
    for (const auto& op : ops) list.push_back(op);
    auto r = kvex::testing::zk_tree(hosts(), list);
    // EXPECT and not ASSERT, because the fatal form returns without a value and does not compile
    // in a function that has a result.
    EXPECT_TRUE(r.ok) << r.error;
    return r.results;
  }

  // Runs a coroutine on the test's strand and hands back its result. The lambdas passed in capture
  // locals by reference, which holds because the result is there only once the coroutine has
  // finished.
  template <class F>
  auto run(F&& f) {
    return kvex::testing::run_on(strand_, std::forward<F>(f));
  }

  // A client whose chroot is `below` the test's chroot.
  asio::awaitable<zk::Client> client(std::string below = "") {
    // The parameter is taken by value, so the coroutine keeps its own copy even when the caller
    // passes a temporary string.
    auto c = co_await zk::Client::connect(strand_, hosts(below));
    // A failed connection is thrown and not returned, so the tests can use the client without
    // checking it.
    if (!c) throw std::runtime_error(c.error().to_string());
    co_return std::move(*c);
  }

  static ZooKeeperServer* server_;
  // Coordinator watches and clients of one test all run on this strand, also across several run()
  // calls.
  asio::strand<asio::thread_pool::executor_type> strand_ = make_strand();
  std::string root_;
  kvex::testing::LogCapture logs_;
};

ZooKeeperServer* Coord::server_ = nullptr;

// Level, target and full text must all match, so a message logged for another module or with a
// different cause does not count.
bool logged(const kvex::testing::LogCapture& logs, log::Level level, const std::string& message) {
  for (const auto& r : logs.records())
    if (r.level == level && r.target == kLogTarget && r.message == message) return true;
  return false;
}

TEST(CoordValues, ClusterSizeText) {
  // A case holds either a value or an error text; an empty value selects the error branch below.
  struct Case {
    const char* text;
    std::optional<std::uint64_t> value;
    const char* error;
  };
  // The upper limit is 2^64 - 1: 18446744073709551615 passes and one more is too large. A single
  // leading plus is taken, but spaces and line breaks are not trimmed. Zero is judged after
  // parsing, so "+0" and "000" are refused like "0".
  const Case cases[] = {
      {"3", 3, nullptr},
      {"+3", 3, nullptr},
      {"1", 1, nullptr},
      {"18446744073709551615", 18446744073709551615ull, nullptr},
      // A cluster of no nodes holds no shard: every query would answer nothing.
      {"0", std::nullopt, "the cluster size is 0; a cluster has at least one node"},
      {"+0", std::nullopt, "the cluster size is 0; a cluster has at least one node"},
      {"000", std::nullopt, "the cluster size is 0; a cluster has at least one node"},
      {"18446744073709551616", std::nullopt, "number too large to fit in target type"},
      {" 3", std::nullopt, "invalid digit found in string"},
      {"3\n", std::nullopt, "invalid digit found in string"},
      {"-3", std::nullopt, "invalid digit found in string"},
      {"+", std::nullopt, "invalid digit found in string"},
      {"++3", std::nullopt, "invalid digit found in string"},
      {"three", std::nullopt, "invalid digit found in string"},
      {"", std::nullopt, "cannot parse integer from empty string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_cluster_size(c.text);
    if (c.value) {
      // 999 is not an expected value in the table, so an error cannot pass for a match.
      EXPECT_EQ(r.value_or(999), *c.value) << error_text(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), c.error);
    }
  }
}

TEST(CoordValues, NodeIndexFromPath) {
  struct Case {
    const char* path;
    std::optional<std::int32_t> index;
    const char* error;
  };
  // The index is what follows "/node-": "node--1" leaves "-1", which is -1, while "node--" leaves
  // a lone "-", which is no number. The range is that of a signed 32-bit integer, tested at both
  // ends and one step beyond. The lowest value is written as -2147483647 - 1 because 2147483648
  // does not fit an int.
  const Case cases[] = {
      {"/hexaplex-nodes/node-2", 2, nullptr},
      {"/hexaplex-nodes/node--1", -1, nullptr},
      {"/hexaplex-nodes/node-+7", 7, nullptr},
      {"/hexaplex-nodes/node-2147483647", 2147483647, nullptr},
      {"/hexaplex-nodes/node--2147483648", -2147483647 - 1, nullptr},
      {"/hexaplex-nodes/node-2147483648", std::nullopt, "number too large to fit in target type"},
      {"/hexaplex-nodes/node--2147483649", std::nullopt, "number too small to fit in target type"},
      {"/hexaplex-nodes/node-", std::nullopt, "cannot parse integer from empty string"},
      {"/hexaplex-nodes/node--", std::nullopt, "invalid digit found in string"},
      {"/hexaplex-nodes/node-1a", std::nullopt, "invalid digit found in string"},
      {"/hexaplex-nodes/worker-1", std::nullopt, "no \"/node-\" in the path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = parse_node_index(c.path);
    if (c.index) {
      EXPECT_EQ(r.value_or(999), *c.index) << error_text(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), c.error);
    }
  }
}

TEST(CoordValues, Texts) {
  EXPECT_EQ((Node{3, "10.0.0.3:7000"}).to_string(), "Node(3, \"10.0.0.3:7000\")");
  // The address is printed as a quoted string, so a quote inside it has to be escaped.
  EXPECT_EQ((Node{-1, "a\"b"}).to_string(), "Node(-1, \"a\\\"b\")");
  EXPECT_EQ((CoordError{CoordErrorKind::CoordinatorUnreachable, {}}).message(), "Coordinator service unreachable");
  EXPECT_EQ((CoordError{CoordErrorKind::PropertyCorrupted, "/x"}).message(), "Coordination property /x corrupted");
  EXPECT_EQ((CoordError{CoordErrorKind::PropertyMissing, "/x"}).message(), "Coordination property /x missing");
}

TEST_F(Coord, ClusterSize) {
  struct Case {
    json data;  // null: no node at all
    std::optional<std::uint64_t> value;
    std::string error;
  };
  // The prefix shared by the corrupted cases; what follows it is the text of the parser or of the
  // UTF-8 check.
  const std::string corrupted = "Coordination property /node-count corrupted - ";
  // The hex form stores raw bytes: 33ff is the character 3 and then a byte that cannot occur in
  // UTF-8, hence the error at index 1.
  const Case cases[] = {
      {"3", 3, ""},
      {"+3", 3, ""},
      {" 3", std::nullopt, corrupted + "invalid digit found in string"},
      {"3\n", std::nullopt, corrupted + "invalid digit found in string"},
      {"-3", std::nullopt, corrupted + "invalid digit found in string"},
      {"abc", std::nullopt, corrupted + "invalid digit found in string"},
      {"0", std::nullopt, corrupted + "the cluster size is 0; a cluster has at least one node"},
      {"", std::nullopt, corrupted + "cannot parse integer from empty string"},
      {json{{"hex", "33ff"}}, std::nullopt, corrupted + "invalid utf-8 sequence of 1 bytes from index 1"},
      {nullptr, std::nullopt, "Coordination property /node-count missing - node not exists"},
  };
  // One chroot per case, all written in one go.
  json ops = json::array();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string dir = "/c" + std::to_string(i);
    // A missing value still needs its chroot, or the test would not show how an absent /node-count
    // is told from a bad one. In the other branch the create makes the parent directory too.
    if (cases[i].data.is_null())
      ops.push_back({"create", dir, ""});
    else
      ops.push_back({"create", dir + "/node-count", cases[i].data});
  }
  auto arranged = kvex::testing::zk_tree(hosts(), ops);
  ASSERT_TRUE(arranged.ok) << arranged.error;

  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].data.dump());
    // Cleared for each case, so that a message logged by an earlier one cannot satisfy the check
    // below.
    logs_.clear();
    auto r = run([&]() -> asio::awaitable<Result<std::uint64_t>> {
      auto c = co_await client("/c" + std::to_string(i));
      auto n = co_await load_cluster_size(c);
      // The client is closed before the result is returned, so no session is left over for the
      // next case.
      EXPECT_TRUE(co_await c.close());
      co_return n;
    });
    if (cases[i].value) {
      EXPECT_EQ(r.value_or(999), *cases[i].value) << error_text(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), cases[i].error);
      EXPECT_TRUE(logged(logs_, log::Level::Error, "Cluster size loading failed: " + cases[i].error));
      // A corrupted value travels with its report, so that one bad value
      // can be told from another.
      const auto* value = r.error().find<StoredValue>();
      if (r.error().newest().get_if<CoordError>()->kind == CoordErrorKind::PropertyCorrupted) {
        ASSERT_NE(value, nullptr);
        // The case with raw bytes is an object in the table and not a string, so for it only the
        // presence of the value is checked.
        if (cases[i].data.is_string()) {
          EXPECT_EQ(value->data, cases[i].data.get<std::string>());
        }
      } else {
        // A missing node has no data, so nothing may be attached.
        EXPECT_EQ(value, nullptr);
      }
    }
  }
}

TEST_F(Coord, LiveNodes) {
  // A stray child as "name [index] why".
  using Stray = std::string;
  // The fields mirror the parts of the result: usable nodes, children set apart, and an error for
  // the whole load. Only a case with an error text expects the load to fail.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, json>> children;  // below /hexaplex-nodes
    bool parent = true;
    std::vector<Node> nodes;
    std::vector<Stray> stray;
    std::string error;
  };
  const std::string corrupted = "Coordination property /hexaplex-nodes/";
  // Registrations are written by others: a child that names no usable node
  // is set apart for the session to judge, and never fails the load.
  const Case cases[] = {
      {"ordered byte-wise",
       {{"node-2", "10.0.0.2:7000"}, {"node-10", "h10:7000"}, {"node--1", "minus:1"}, {"node-+5", "plus:5"}},
       true,
       {{5, "plus:5"}, {-1, "minus:1"}, {10, "h10:7000"}, {2, "10.0.0.2:7000"}},
       {},
       ""},
      {"empty", {}, true, {}, {}, ""},
      {"missing parent", {}, false, {}, {}, "Coordination property /hexaplex-nodes missing - node not exists"},
      {"worker",
       {{"node-1", "a:1"}, {"worker-1", "b:1"}},
       true,
       {{1, "a:1"}},
       {"worker-1 [-] " + corrupted + "worker-1 corrupted - no \"/node-\" in the path"},
       ""},
      {"no index",
       {{"node-", "a:1"}},
       true,
       {},
       {"node- [-] " + corrupted + "node- corrupted - cannot parse integer from empty string"},
       ""},
      {"several strays in order",
       {{"node-1", "a:1"}, {"node-x", "b:1"}, {"worker", "c:1"}},
       true,
       {{1, "a:1"}},
       {"node-x [-] " + corrupted + "node-x corrupted - invalid digit found in string",
        "worker [-] " + corrupted + "worker corrupted - no \"/node-\" in the path"},
       ""},
      {"too large",
       {{"node-2147483648", "a:1"}},
       true,
       {},
       {"node-2147483648 [-] " + corrupted + "node-2147483648 corrupted - number too large to fit in target type"},
       ""},
      {"address not UTF-8",
       {{"node-1", json{{"hex", "c3"}}}, {"node-2", "b:2"}},
       true,
       {{2, "b:2"}},
       {"node-1 [1] " + corrupted + "node-1 corrupted - incomplete utf-8 byte sequence from index 0"},
       ""},
  };
  json ops = json::array();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string dir = "/c" + std::to_string(i);
    ops.push_back({"create", dir, ""});
    // Leaving the parent out makes the "missing parent" case, which differs from a parent without
    // children: that one loads as an empty list.
    if (cases[i].parent) ops.push_back({"create", dir + "/hexaplex-nodes", ""});
    for (const auto& [name, data] : cases[i].children) ops.push_back({"create", dir + "/hexaplex-nodes/" + name, data});
  }
  auto arranged = kvex::testing::zk_tree(hosts(), ops);
  ASSERT_TRUE(arranged.ok) << arranged.error;

  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    logs_.clear();
    auto r = run([&]() -> asio::awaitable<Result<LiveNodes>> {
      auto c = co_await client("/c" + std::to_string(i));
      auto nodes = co_await load_live_nodes(c);
      EXPECT_TRUE(co_await c.close());
      co_return nodes;
    });
    if (cases[i].error.empty()) {
      ASSERT_TRUE(r) << r.error().to_string();
      // The order is that of the child names as bytes and not of the indexes. In the first case
      // "+" sorts before "-", and "-" before the digits, so the indexes come out as 5, -1, 10, 2.
      EXPECT_EQ(r->nodes, cases[i].nodes);
      // paths runs parallel to nodes: entry k of one belongs to entry k of the other, which the
      // loop checks by parsing the index out of the path again.
      ASSERT_EQ(r->paths.size(), r->nodes.size());
      for (std::size_t k = 0; k < r->nodes.size(); ++k)
        EXPECT_EQ(parse_node_index(r->paths[k]).value_or(999), r->nodes[k].index) << r->paths[k];
      std::vector<Stray> stray;
      for (const auto& s : r->stray) {
        // Rebuilds the path from its last part, which shows that the child sits directly below
        // /hexaplex-nodes.
        EXPECT_EQ(s.path, "/hexaplex-nodes/" + s.path.substr(s.path.rfind('/') + 1));
        // The index is there when the name could be parsed and only the address was bad, as in
        // "node-1 [1]"; otherwise a dash stands in its place.
        stray.push_back(s.path.substr(s.path.rfind('/') + 1) + " [" + (s.index ? std::to_string(*s.index) : "-") +
                        "] " + s.why.to_string());
      }
      EXPECT_EQ(stray, cases[i].stray);
      for (const auto& s : r->stray) {
        // Its data as stored, for whoever names it.
        for (const auto& [name, data] : cases[i].children)
          if (s.path.ends_with("/" + name) && data.is_string()) {
            // Compares only data given as a string; the address written as raw bytes has no such
            // form to compare with.
            EXPECT_EQ(s.data, data.get<std::string>());
          }
      }
      // Stray children are reported in the result and left to the caller, so the load must log
      // nothing at Warn or at a level ordered before it.
      for (const auto& rec : logs_.records()) EXPECT_GT(rec.level, log::Level::Warn) << rec.message;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), cases[i].error);
      EXPECT_TRUE(logged(logs_, log::Level::Error, "Cluster node loading failed: " + cases[i].error));
    }
  }
}

TEST_F(Coord, Schemas) {
  const std::string t1 = schema_to_json(table("t1"));
  const std::string t2 = schema_to_json(table("t2"));
  Schema no_buckets = table("nobuckets");
  // The schema type itself takes a bucket size of 0; it is the load that refuses it, as the last
  // check on "/bad" shows.
  ASSERT_TRUE(no_buckets.set_bucket_size(0));
  // Five chroots in one go, one for each situation: readable schemas, a parent without tables, no
  // parent, a mix of good and bad nodes, and data that is not text.
  tree({{"create", "/ok/vorn-schema/hx/t1", t1},
        {"create", "/ok/vorn-schema/hx/t2", t2},
        {"create", "/empty/vorn-schema/hx", ""},
        {"create", "/missing", ""},
        {"create", "/bad/vorn-schema/hx/t1", t1},
        {"create", "/bad/vorn-schema/hx/zz", "{\"name\": "},
        // Another table's schema: read as it is, "t1" would be listed twice.
        {"create", "/bad/vorn-schema/hx/t2", t1},
        // What table creation refuses, written by another program.
        {"create", "/bad/vorn-schema/hx/nobuckets", schema_to_json(no_buckets)},
        {"create", "/binary/vorn-schema/hx/t1", json{{"hex", "7bff"}}}});
  run([&]() -> asio::awaitable<void> {
    auto ok = co_await client("/ok");
    auto loaded = co_await load_schemas(ok);
    // Asked from the server over the same client, since the order in which it lists children is
    // not something the test can assume.
    auto order = co_await ok.get_children(std::string(kSchemasPath));
    EXPECT_TRUE(co_await ok.close());
    // The fatal checks of GoogleTest use a plain return, which a coroutine does not allow, so the
    // CO_ variants are used inside these lambdas.
    CO_ASSERT_TRUE(loaded) << loaded.error().to_string();
    CO_ASSERT_TRUE(order);
    CO_ASSERT_EQ(loaded->schemas.size(), 2u);
    EXPECT_TRUE(loaded->unreadable.empty());
    // In the order the service lists them.
    EXPECT_EQ(loaded->schemas[0].name(), (*order)[0]);
    EXPECT_EQ(loaded->schemas[1].name(), (*order)[1]);
    EXPECT_EQ(loaded->schemas[0], table((*order)[0]));

    auto empty = co_await client("/empty");
    auto none = co_await load_schemas(empty);
    EXPECT_TRUE(co_await empty.close());
    // A parent without tables is a success with two empty lists, unlike the missing parent below.
    EXPECT_TRUE(none && none->schemas.empty() && none->unreadable.empty()) << error_text(none);

    logs_.clear();
    auto missing = co_await client("/missing");
    auto gone = co_await load_schemas(missing);
    EXPECT_TRUE(co_await missing.close());
    CO_ASSERT_FALSE(gone);
    const std::string missing_text = "Coordination property /vorn-schema/hx missing - node not exists";
    EXPECT_EQ(gone.error().to_string(), missing_text);
    EXPECT_TRUE(logged(logs_, log::Level::Error, "Schema loading failed: " + missing_text));

    // A node that holds no schema of its own costs its own table only.
    auto bad = co_await client("/bad");
    auto broken = co_await load_schemas(bad);
    EXPECT_TRUE(co_await bad.close());
    CO_ASSERT_TRUE(broken) << broken.error().to_string();
    // Of the four nodes below "/bad" one is read and three are set apart, so the two lists
    // together account for each of them.
    CO_ASSERT_EQ(broken->schemas.size(), 1u);
    EXPECT_EQ(broken->schemas[0].name(), "t1");
    // Keyed by name, so the checks do not depend on the order in which the nodes were listed.
    std::map<std::string, std::string> unreadable;
    for (const auto& t : broken->unreadable) {
      unreadable[t.name] = t.why.to_string();
      const auto* frame = t.why.find<CoordError>();
      CO_ASSERT_TRUE(frame);
      EXPECT_EQ(frame->kind, CoordErrorKind::PropertyCorrupted);
    }
    CO_ASSERT_EQ(unreadable.size(), 3u);
    // Only the beginning is compared, because the rest describes the JSON syntax error in the
    // parser's own words.
    EXPECT_TRUE(unreadable["zz"].starts_with("Coordination property /vorn-schema/hx/zz corrupted - "))
        << unreadable["zz"];
    EXPECT_EQ(unreadable["t2"],
              "Coordination property /vorn-schema/hx/t2 corrupted - the schema names table \"t1\", not \"t2\"");
    EXPECT_EQ(
        unreadable["nobuckets"],
        "Coordination property /vorn-schema/hx/nobuckets corrupted - the bucket size is 0; a bucket holds at least "
        "4096 bytes");

    auto binary = co_await client("/binary");
    auto not_text = co_await load_schemas(binary);
    EXPECT_TRUE(co_await binary.close());
    CO_ASSERT_TRUE(not_text);
    CO_ASSERT_EQ(not_text->unreadable.size(), 1u);
    // 7bff is an opening brace and then a byte that is not UTF-8, so the data is refused before it
    // is taken as JSON.
    EXPECT_EQ(not_text->unreadable[0].why.to_string(),
              "Coordination property /vorn-schema/hx/t1 corrupted - invalid utf-8 sequence of 1 bytes from index 1");
  });
}

TEST_F(Coord, CreateAndDropTables) {
  tree({{"create", "/vorn-schema/hx", ""}, {"create", "/node-count", "3"}, {"create", "/nohx", ""}});
  const Schema t1 = table("t1");
  run([&]() -> asio::awaitable<void> {
    auto c = co_await client();
    auto r1 = co_await create_schema_node(c, t1);
    // The result has three outcomes: "true" if the node was made, "false" if the table was already
    // there, and an error for the rest.
    EXPECT_EQ(outcome(r1), "true");
    auto r2 = co_await create_schema_node(c, t1);
    EXPECT_EQ(outcome(r2), "false");
    EXPECT_TRUE(co_await c.close());
  });
  auto seen = tree({{"get", "/vorn-schema/hx/t1"}, {"acl", "/vorn-schema/hx/t1"}});
  EXPECT_EQ(seen[0], schema_to_json(t1));
  // 31 is the sum of ZooKeeper's permission bits 1, 2, 4, 8 and 16, so anyone may read, write,
  // create, delete and administer the node.
  EXPECT_EQ(seen[1], json::parse(R"([["world", "anyone", 31]])"));
  // Gives "parent" a child, because ZooKeeper does not delete a node that has children.
  tree({{"create", "/vorn-schema/hx/parent/child", ""}});

  run([&]() -> asio::awaitable<void> {
    auto c = co_await client();
    auto loaded = co_await load_schemas(c);
    // "parent" holds no schema: that table is unreadable until the drop below.
    CO_ASSERT_TRUE(loaded);
    CO_ASSERT_EQ(loaded->unreadable.size(), 1u);
    EXPECT_EQ(loaded->unreadable[0].name, "parent");
    auto not_empty = co_await delete_schema_node(c, "parent");
    CO_ASSERT_FALSE(not_empty);
    EXPECT_EQ(not_empty.error().to_string(),
              "Coordination property /vorn-schema/hx/parent corrupted - node has children");
    auto r3 = co_await delete_schema_node(c, "t1");
    EXPECT_EQ(outcome(r3), "true");
    auto r4 = co_await delete_schema_node(c, "t1");
    // Dropping a table that is already gone, or that never existed, is "false" and not an error.
    EXPECT_EQ(outcome(r4), "false");
    auto r5 = co_await delete_schema_node(c, "never");
    EXPECT_EQ(outcome(r5), "false");
    EXPECT_TRUE(co_await c.close());

    auto nohx = co_await client("/nohx");
    // The chroot exists but /vorn-schema/hx does not. Creation must not make the parent itself,
    // and the error names the parent, not the table.
    auto no_parent = co_await create_schema_node(nohx, t1);
    EXPECT_TRUE(co_await nohx.close());
    CO_ASSERT_FALSE(no_parent);
    EXPECT_EQ(no_parent.error().to_string(), "Coordination property /vorn-schema/hx missing - node not exists");
  });
  EXPECT_EQ(tree({{"exists", "/vorn-schema/hx/t1"}})[0], false);
}

// A table name is one node name: it can never reach another part of the tree.
TEST_F(Coord, TableNamesCannotLeaveTheSchemaNode) {
  // /node-count is the target to protect: appended to /vorn-schema/hx, the name "../../node-count"
  // would resolve to it.
  tree({{"create", "/vorn-schema/hx", ""}, {"create", "/node-count", "3"}});
  run([&]() -> asio::awaitable<void> {
    auto c = co_await client();
    const std::vector<std::string> names = {"../../node-count", "a/b", "..", ".", "", "x\n"};
    for (const auto& name : names) {
      auto dropped = co_await delete_schema_node(c, name);
      CO_ASSERT_FALSE(dropped) << name;
      // Looks for the type of the error, so a refusal by the server for some other reason would
      // not pass.
      EXPECT_NE(dropped.error().find<InvalidTableName>(), nullptr) << name;
    }
    auto r = co_await delete_schema_node(c, "../../node-count");
    EXPECT_EQ(r.error().to_string(), "Invalid table name \"../../node-count\": a node name cannot hold /");
    // A schema whose name is a path is refused too.
    auto sneaky = Schema::from_row_type(kvex::testing::row_type({{"x", "f64"}}, "../../node-count"));
    // The schema type may refuse such a name by itself, in which case there is nothing to pass on.
    if (sneaky) {
      auto made = co_await create_schema_node(c, *sneaky);
      CO_ASSERT_FALSE(made);
      EXPECT_NE(made.error().find<InvalidTableName>(), nullptr);
    }
    EXPECT_TRUE(co_await c.close());
  });
  auto seen = tree({{"get", "/node-count"}, {"children", "/vorn-schema/hx"}});
  // The value is unchanged and no table node appeared, so the refused calls left no trace in the
  // tree.
  EXPECT_EQ(seen[0], "3");
  EXPECT_EQ(seen[1], json::array());
}

TEST_F(Coord, WatchesReportChanges) {
  tree({{"create", "/hexaplex-nodes", ""}});
  // Kept outside the coroutines because the watches have to stay alive between the run() calls,
  // while the tree is changed from outside.
  std::optional<Coordinator> coord;
  run([&]() -> asio::awaitable<void> {
    // The watched paths need not exist.
    auto c = co_await connect_coordinator(strand_, hosts());
    CO_ASSERT_TRUE(c) << c.error().to_string();
    coord.emplace(std::move(*c));
  });
  // The fatal check inside the coroutine ends only that coroutine, so the test has to stop here
  // itself if there is no coordinator.
  ASSERT_TRUE(coord);
  // One change for the size watch, three for the node watch (created, data set, deleted) and one
  // for the schema watch, all made before anything waits. They must be queued and not lost or
  // merged.
  tree({{"set", "/node-count", "3"},
        {"create", "/hexaplex-nodes/node-1", "a:1"},
        {"set", "/hexaplex-nodes/node-1", "a:2"},
        {"delete", "/hexaplex-nodes/node-1"},
        {"create", "/vorn-schema/hx", ""}});
  run([&]() -> asio::awaitable<void> {
    logs_.clear();
    // One size change, then three node changes, whatever the alternation.
    std::vector<ClusterChange> got;
    for (int i = 0; i < 4; ++i) {
      auto ch = co_await wait_cluster_change(*coord);
      CO_ASSERT_TRUE(ch) << ch.error().to_string();
      got.push_back(*ch);
    }
    EXPECT_EQ(std::count(got.begin(), got.end(), ClusterChange::SizeChange), 1);
    EXPECT_EQ(std::count(got.begin(), got.end(), ClusterChange::NodeUpDown), 3);
    // All four changes were taken and the schema change is waiting elsewhere, so nothing may be
    // ready here.
    EXPECT_FALSE(coord->cluster_change_ready());
    // The set on a node that did not exist created it, so the event is NodeCreated, and its path
    // comes without the chroot.
    EXPECT_TRUE(logged(logs_, log::Level::Info,
                       "Cluster size changed: WatchedEvent { event_type: NodeCreated, keeper_state: SyncConnected, "
                       "path: Some(\"/node-count\") }"));
    EXPECT_TRUE(logged(logs_, log::Level::Info,
                       "Node up/down status changed: WatchedEvent { event_type: NodeDataChanged, keeper_state: "
                       "SyncConnected, path: Some(\"/hexaplex-nodes/node-1\") }"));
    auto schema = co_await wait_schema_change(*coord);
    CO_ASSERT_TRUE(schema);
    EXPECT_EQ(schema->event_type, zk::EventType::NodeCreated);
    EXPECT_EQ(schema->path, "/vorn-schema/hx");
  });
  const Schema t = table("t");
  run([&]() -> asio::awaitable<void> {
    // Uses the coordinator's own client, so a session is also told about the changes it makes
    // itself.
    auto r6 = co_await create_schema_node(coord->client(), t);
    EXPECT_EQ(outcome(r6), "true");
    auto schema = co_await wait_schema_change(*coord);
    CO_ASSERT_TRUE(schema);
    EXPECT_EQ(schema->path, "/vorn-schema/hx/t");
  });

  // Two changes waiting on each watch: they are taken in turn.
  tree({{"set", "/node-count", "4"},
        {"set", "/node-count", "5"},
        {"create", "/hexaplex-nodes/node-2", "b:1"},
        {"create", "/hexaplex-nodes/node-3", "c:1"}});
  run([&]() -> asio::awaitable<void> {
    // The server sends the events before the answer to a later read.
    auto read = co_await coord->client().get_data(std::string(kNodeCountPath));
    EXPECT_TRUE(read);
    std::vector<ClusterChange> got;
    for (int i = 0; i < 4; ++i) got.push_back((co_await wait_cluster_change(*coord)).value());
    // With two size and two node changes waiting, neighbours must differ: either watch may come
    // first, but it cannot be served twice in a row while the other has something ready.
    EXPECT_NE(got[0], got[1]);
    EXPECT_NE(got[1], got[2]);
    EXPECT_NE(got[2], got[3]);
    EXPECT_TRUE(co_await coord->client().close());
    // A closed session ends the watches: their last event, then an error.
    EXPECT_TRUE(co_await wait_cluster_change(*coord));
    EXPECT_TRUE(co_await wait_cluster_change(*coord));
    auto after = co_await wait_cluster_change(*coord);
    EXPECT_FALSE(after);
  });
}

TEST_F(Coord, UnreachableCoordinator) {
  const std::string dead = "127.0.0.1:" + std::to_string(kvex::testing::free_port());
  zk::ClientOptions quick;
  // Keeps the attempts below short, since nothing is expected to answer.
  quick.connect_timeout = 300ms;
  run([&]() -> asio::awaitable<void> {
    auto empty = co_await connect_coordinator(strand_, "", quick);
    CO_ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().to_string(), "Coordinator service unreachable - empty connect string");
    // The kind is checked besides the text, because callers can tell an unreachable service from a
    // bad property by it.
    EXPECT_EQ(empty.error().newest().get_if<CoordError>()->kind, CoordErrorKind::CoordinatorUnreachable);
    // Nothing listens on the free port, so the attempt is refused, and the report names the
    // address that was tried.
    auto refused = co_await connect_coordinator(strand_, dead, quick);
    CO_ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(),
              "Coordinator service unreachable - connecting to " + dead + ": Connection refused");
  });
}

}  // namespace
}  // namespace kvex::coord
