// Sessions against a real ZooKeeper server (the tree arranged by kazoo) and
// scripted storage nodes on loopback. Every test works below its own chroot.
#include "kvex/session/session.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <future>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "kvex/schema/compat.hpp"
#include "kvex/session/failures.hpp"
#include "kvex/session/scan.hpp"
#include "support/fake_node.hpp"
#include "support/log_capture.hpp"
#include "support/node_answers.hpp"
#include "support/row_types.hpp"
#include "support/zookeeper_proxy.hpp"
#include "support/zookeeper_server.hpp"
#include "support/zookeeper_tree.hpp"

namespace kvex {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeNode;
using testing::FakeRequest;
using testing::ZooKeeperServer;
using tcp = boost::asio::ip::tcp;
using Kind = LoopStatus::Kind;

Schema table(const std::string& name) {
  auto s = Schema::from_row_type(testing::row_type({{"v", "u64"}}, name));
  if (!s) throw std::runtime_error(s.error().to_string());
  return *s;
}

std::vector<Hrect> one_box() { return {Hrect::from_intervals({{0, 100}})}; }

// The codes the compatibility faces report for a failed command; nothing
// for a success or a failure without one.
template <class T>
std::optional<SchemaCommandError> schema_code(const Reply<T>& r) {
  if (r) return std::nullopt;
  const auto* c = r.error().report.template find<SchemaCommandFailure>();
  return c ? std::optional(c->code) : std::nullopt;
}
template <class T>
std::optional<DataCommandError> data_code(const Reply<T>& r) {
  if (r) return std::nullopt;
  const auto* c = r.error().report.template find<DataCommandFailure>();
  return c ? std::optional(c->code) : std::nullopt;
}
// A failed range query as the faces show it: its server error.
std::string server_text(const Reply<Rows>& r) {
  if (r) return "(rows)";
  const auto* e = r.error().server();
  return e ? e->to_string() : "(no server error: " + r.error().to_string() + ")";
}
template <class T>
std::optional<ErrorKind> kind_of(const Reply<T>& r) {
  return r ? std::nullopt : std::optional(r.error().kind);
}

// A node that answers every range query with `rows` rows and counts requests.
struct CountingNode {
  explicit CountingNode(std::uint32_t rows = 1)
      : node([this, rows](tcp::socket& s) {
          while (auto req = FakeNode::read_request(s)) {
            ++requests;
            if (req->opcode == 5) {
              FakeNode::respond(s, *req, testing::count_answer_i32(static_cast<std::int32_t>(rows)));
            } else if (req->opcode == 3) {
              FakeNode::respond(s, *req, testing::count_answer_i64(rows));
            } else {
              FakeNode::respond(s, *req, testing::block_answer(rows));
            }
          }
        }) {}
  std::atomic<int> requests{0};
  FakeNode node;
};

class Session : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new ZooKeeperServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(server_->ready()) << "ZooKeeper did not start:\n" << server_->log();
    root_ = std::string("/") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    auto r = testing::zk_tree(server_->address(),
                              json::array({json::array({"delete", root_}), json::array({"create", root_, ""})}));
    ASSERT_TRUE(r.ok) << r.error;
  }

  std::string hosts() const { return server_->address() + root_; }

  void tree(std::initializer_list<json> ops) {
    json list = json::array();
    for (const auto& op : ops) list.push_back(op);
    auto r = testing::zk_tree(hosts(), list);
    ASSERT_TRUE(r.ok) << r.error;
  }

  // The usual tree: N, the parents, and the given live nodes.
  void cluster(std::uint64_t n, std::vector<std::pair<int, std::string>> live) {
    json list =
        json::array({json::array({"set", "/node-count", std::to_string(n)}),
                     json::array({"create", "/hexaplex-nodes", ""}), json::array({"create", "/vorn-schema/hx", ""})});
    for (const auto& [i, addr] : live)
      list.push_back(json::array({"create", "/hexaplex-nodes/node-" + std::to_string(i), addr}));
    auto r = testing::zk_tree(hosts(), list);
    ASSERT_TRUE(r.ok) << r.error;
  }

  // Waits until the session publishes status `k` (the task connects in the
  // background); the limit only ends a test that would otherwise hang.
  static LoopStatus wait_status(const SessionHandle& h, Kind k) { return h.wait_status(k, 30s); }

  static inline ZooKeeperServer* server_ = nullptr;
  std::string root_;
};

TEST_F(Session, MissingClusterSizeFailsAtStartAndDrains) {
  testing::LogCapture cap;
  tree({json::array({"create", "/hexaplex-nodes", ""}), json::array({"create", "/vorn-schema/hx", ""})});
  auto h = start_session(SessionConfig(hosts()));
  const auto st = wait_status(h, Kind::Failed);
  ASSERT_EQ(st.kind, Kind::Failed);
  EXPECT_EQ(st.text, "Coordination property /node-count missing - node not exists");
  bool logged = false;
  for (const auto& r : cap.records())
    logged |=
        r.target == "kvex_driver::v1" &&
        r.message == "Failed to connect to coordinator: Coordination property /node-count missing - node not exists";
  EXPECT_TRUE(logged);
  // The drained session answers from its final state.
  EXPECT_EQ(schema_code(h.list_tables().wait()), SchemaCommandError::ConnectionClosed);
  EXPECT_EQ(data_code(h.insert_rows("t", Rows::empty(table("t").rtype())).wait()), DataCommandError::SessionEnded);
  EXPECT_EQ(server_text(h.range_query("t", one_box()).wait()), "Client error: Session ended (gracefully or not)");
  EXPECT_EQ(h.status().wait().kind, Kind::Failed);
}

TEST_F(Session, BadConnectStringFails) {
  auto h = start_session(SessionConfig(""));
  const auto st = wait_status(h, Kind::Failed);
  ASSERT_EQ(st.kind, Kind::Failed);
  EXPECT_NE(st.text.find("empty connect string"), std::string::npos) << st.text;
}

TEST_F(Session, StopAndTheDrainAnswers) {
  CountingNode n0;
  cluster(1, {{0, n0.node.addr()}});
  auto h = start_session(SessionConfig(hosts()));
  ASSERT_EQ(wait_status(h, Kind::Connected).kind, Kind::Connected);
  h.stop();
  EXPECT_EQ(h.status().wait().kind, Kind::Stopped);
  // An ended session never gets to another status: waiting for one ends at once.
  const auto waited_from = std::chrono::steady_clock::now();
  EXPECT_EQ(h.wait_status(Kind::Connected, 60s).kind, Kind::Stopped);
  EXPECT_LT(std::chrono::steady_clock::now() - waited_from, 30s);
  EXPECT_EQ(schema_code(h.list_tables().wait()), SchemaCommandError::ConnectionClosed);
  EXPECT_EQ(schema_code(h.list_nodes().wait()), SchemaCommandError::ConnectionClosed);
  EXPECT_EQ(schema_code(h.create_table(table("t")).wait()), SchemaCommandError::ConnectionClosed);
  EXPECT_EQ(schema_code(h.drop_table("t").wait()), SchemaCommandError::ConnectionClosed);
  EXPECT_EQ(data_code(h.insert_rows("t", Rows::empty(table("t").rtype())).wait()), DataCommandError::SessionEnded);
  EXPECT_EQ(data_code(h.delete_rows("t", one_box()).wait()), DataCommandError::SessionEnded);
  EXPECT_EQ(server_text(h.range_query("t", one_box()).wait()), "Client error: Session ended (gracefully or not)");
  h.stop();
  EXPECT_EQ(h.status().wait().kind, Kind::Stopped);
}

TEST_F(Session, DroppingEveryHandleEndsTheTask) {
  std::promise<bool> closed;
  FakeNode node([&](tcp::socket& s) { closed.set_value(FakeNode::wait_for_close(s)); });
  cluster(1, {{0, node.addr()}});
  {
    auto h = start_session(SessionConfig(hosts()));
    auto copy = h;
    ASSERT_EQ(wait_status(copy, Kind::Connected).kind, Kind::Connected);
  }
  // The task ends and closes its node connections.
  auto f = closed.get_future();
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(f.get());
}

// A session with credentials writes its tables under the ACL it is given;
// every other session still reads them, and may not rewrite them.
// Refused credentials end a session with a status that names the scheme.
// No log record holds the password.
TEST_F(Session, CredentialsAndTheSchemaAcl) {
  testing::LogCapture cap;
  const std::string_view password = "pw-51ab7";
  CountingNode n0;
  cluster(1, {{0, n0.node.addr()}});
  SessionConfig owner_cfg(hosts());
  owner_cfg.zk_auth.push_back(zk::AuthInfo{"digest", zk::SecretBytes("alice:" + std::string(password))});
  owner_cfg.schema_acl = zk::parse_acl("auth::cdrwa,world:anyone:r").value();
  auto owner = start_session(owner_cfg);
  auto stranger = start_session(SessionConfig(hosts()));
  ASSERT_EQ(wait_status(owner, Kind::Connected).kind, Kind::Connected);
  ASSERT_EQ(wait_status(stranger, Kind::Connected).kind, Kind::Connected);
  EXPECT_EQ(owner.create_table(table("guarded")).wait(), true);
  std::vector<Schema> seen;
  for (int i = 0; i < 200 && seen.empty(); ++i) {
    seen = stranger.list_tables().wait().value();
    if (seen.empty()) std::this_thread::sleep_for(25ms);
  }
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], table("guarded"));
  // The ACL holds: others may read the schema, not rewrite it. (Dropping
  // follows the ACL of the schemas' parent, as every delete does.)
  auto rewrite = testing::zk_tree(hosts(), json::array({json::array({"set", "/vorn-schema/hx/guarded", "{}"})}));
  EXPECT_FALSE(rewrite.ok);
  EXPECT_NE(rewrite.error.find("NoAuth"), std::string::npos) << rewrite.error;
  EXPECT_EQ(owner.drop_table("guarded").wait(), true);

  // A schema others cannot read takes only its own table from them: a
  // session starting now still connects, and sees the other tables.
  owner_cfg.schema_acl = zk::parse_acl("auth::cdrwa").value();
  auto owner2 = start_session(owner_cfg);
  ASSERT_EQ(wait_status(owner2, Kind::Connected).kind, Kind::Connected);
  EXPECT_EQ(owner2.create_table(table("hidden")).wait(), true);
  EXPECT_EQ(owner.create_table(table("open")).wait(), true);
  auto late = start_session(SessionConfig(hosts()));
  ASSERT_EQ(wait_status(late, Kind::Connected).kind, Kind::Connected);
  auto hidden = late.table_schema("hidden").wait();
  for (int i = 0; i < 200 && kind_of(hidden) != ErrorKind::TableUnavailable; ++i) {
    std::this_thread::sleep_for(25ms);
    hidden = late.table_schema("hidden").wait();
  }
  ASSERT_EQ(kind_of(hidden), ErrorKind::TableUnavailable);
  EXPECT_NE(hidden.error().to_string().find("not authorized"), std::string::npos) << hidden.error().to_string();
  EXPECT_EQ(late.table_schema("open").wait().value_or(table("x")), table("open"));
  EXPECT_EQ(owner2.drop_table("hidden").wait(), true);
  EXPECT_EQ(owner.drop_table("open").wait(), true);

  SessionConfig refused_cfg(hosts());
  refused_cfg.keep_serving();  // even a session that reconnects gives up
  refused_cfg.zk_auth.push_back(zk::AuthInfo{"nosuch", zk::SecretBytes(password)});
  auto refused = start_session(refused_cfg);
  const auto st = wait_status(refused, Kind::Failed);
  ASSERT_EQ(st.kind, Kind::Failed);
  EXPECT_EQ(st.text, "Coordinator service unreachable - ZooKeeper authentication failed: " + server_->address() +
                         " refused the credentials (scheme \"nosuch\"): authentication failed");
  for (const auto& r : cap.records()) EXPECT_EQ(r.message.find(password), std::string::npos) << r.message;
}

TEST_F(Session, TablesCreateDropAndList) {
  CountingNode n0;
  cluster(1, {{0, n0.node.addr()}});
  auto h = start_session(SessionConfig(hosts()));
  ASSERT_EQ(wait_status(h, Kind::Connected).kind, Kind::Connected);
  EXPECT_EQ(h.create_table(table("t1")).wait(), true);
  EXPECT_EQ(h.create_table(table("t1")).wait(), false);
  EXPECT_EQ(h.drop_table("nope").wait(), false);
  // The schema list follows through the schema watch.
  std::vector<Schema> tables;
  for (int i = 0; i < 200 && tables.empty(); ++i) {
    tables = h.list_tables().wait().value();
    if (tables.empty()) std::this_thread::sleep_for(25ms);
  }
  ASSERT_EQ(tables.size(), 1u);
  EXPECT_EQ(tables[0], table("t1"));
  EXPECT_EQ(h.drop_table("t1").wait(), true);
  for (int i = 0; i < 200 && !tables.empty(); ++i) {
    tables = h.list_tables().wait().value();
    if (!tables.empty()) std::this_thread::sleep_for(25ms);
  }
  EXPECT_TRUE(tables.empty());
  // A name that would leave the schema node fails the command.
  EXPECT_EQ(schema_code(h.drop_table("../node-count").wait()), SchemaCommandError::DropTableFailed);
}

// Schemas that every other session would refuse to read are never written;
// each refusal names the problem, and nothing reaches the tree.
TEST_F(Session, CreateTableRefusesWhatReadersRefuse) {
  CountingNode n0;
  cluster(1, {{0, n0.node.addr()}});
  auto h = start_session(SessionConfig(hosts()));
  ASSERT_EQ(wait_status(h, Kind::Connected).kind, Kind::Connected);
  auto with_weights = [](std::vector<double> w) {
    auto s = Schema::from_row_type(testing::row_type({{"a", "f64"}, {"b", "u8"}}, "weights"));
    EXPECT_TRUE(s->set_weights(w));
    return *s;
  };
  auto of_columns = [](std::vector<std::string> names) {
    std::vector<ColumnSpec> specs;
    for (auto& n : names) specs.push_back({n, *parse_type("i32"), false});
    return *Schema::from_row_type(*RowType::make("cols", std::move(specs)));
  };
  auto no_buckets = table("buckets");
  ASSERT_TRUE(no_buckets.set_bucket_size(0));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    const char* name;
    Schema schema;
    std::string text;
  } cases[] = {
      {"NaN weight", with_weights({nan, 1}),
       "Schema of table weights cannot be created - the weight of column 0 (a) is not a finite number: NaN"},
      {"infinite weight", with_weights({1, inf}),
       "Schema of table weights cannot be created - the weight of column 1 (b) is not a finite number: inf"},
      {"no columns", of_columns({}), "Schema of table cols cannot be created - a table needs at least one column"},
      {"empty name", of_columns({"a", ""}), "Schema of table cols cannot be created - column 1 has an empty name"},
      {"same name twice", of_columns({"a", "b", "a"}),
       "Schema of table cols cannot be created - columns 0 and 2 are both named a"},
      {"NUL in a name", of_columns({std::string("a\0b", 3)}),
       "Schema of table cols cannot be created - the name of column 0 holds a NUL character: a\\0b"},
      {"bucket size 0", no_buckets,
       "Schema of table buckets cannot be created - the bucket size is 0; a bucket holds at least 4096 bytes"},
      {"table name with /", table("a/b"), "Invalid table name \"a/b\": a node name cannot hold /"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = h.create_table(c.schema).wait();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidSchema);
    EXPECT_EQ(r.error().to_string(), c.text);
  }
  // Nothing was written: a table made afterwards is the only one listed.
  ASSERT_EQ(h.create_table(table("fine")).wait(), true);
  std::vector<Schema> tables;
  for (int i = 0; i < 200 && tables.empty(); ++i) {
    tables = h.list_tables().wait().value();
    if (tables.empty()) std::this_thread::sleep_for(25ms);
  }
  ASSERT_EQ(tables.size(), 1u);
  EXPECT_EQ(tables[0].name(), "fine");
}

// A schema node that cannot be read makes that table unavailable, not the
// session: the others stay usable, the fault is logged once, and operations
// on the table say why they cannot run.
TEST_F(Session, AnUnreadableSchemaCostsOnlyItsTable) {
  testing::LogCapture cap;
  CountingNode n0(2);
  cluster(1, {{0, n0.node.addr()}});
  std::string null_weight = schema_to_json(table("nullw"));
  null_weight.replace(null_weight.find("\"weights\":[1.0]"), 15, "\"weights\":[null]");
  tree({json::array({"create", "/vorn-schema/hx/good", schema_to_json(table("good"))}),
        json::array({"create", "/vorn-schema/hx/garbage", "{\"name\": "}),
        json::array({"create", "/vorn-schema/hx/nullw", null_weight})});
  auto h = start_session(SessionConfig(hosts()));
  ASSERT_EQ(wait_status(h, Kind::Connected).kind, Kind::Connected);
  auto listed = h.list_tables().wait();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].name(), "good");
  EXPECT_EQ(server_text(h.range_query("good", one_box()).wait()), "(rows)");

  auto q = h.range_query("nullw", one_box()).wait();
  EXPECT_EQ(kind_of(q), ErrorKind::TableUnavailable);
  EXPECT_TRUE(q.error().to_string().starts_with("Table nullw is unavailable: its schema cannot be read - "))
      << q.error().to_string();
  EXPECT_EQ(kind_of(h.insert_bytes("garbage", ByteBuf(8, 0)).wait()), ErrorKind::TableUnavailable);
  EXPECT_EQ(kind_of(h.delete_rows("garbage", one_box()).wait()), ErrorKind::TableUnavailable);
  EXPECT_EQ(kind_of(h.table_schema("garbage").wait()), ErrorKind::TableUnavailable);
  EXPECT_EQ(kind_of(h.table_schema("nothing").wait()), ErrorKind::UnknownTable);
  EXPECT_EQ(n0.requests, 1);  // only the good table's query

  // Another change reloads the list: the faults are not logged again, and a
  // node broken later is taken out the same way.
  tree({json::array({"create", "/vorn-schema/hx/good2", schema_to_json(table("good2"))}),
        json::array({"set", "/vorn-schema/hx/good", ""})});
  for (int i = 0; i < 200; ++i) {
    auto t = h.list_tables().wait();
    if (t && t->size() == 1 && (*t)[0].name() == "good2") break;
    std::this_thread::sleep_for(25ms);
  }
  auto now = h.list_tables().wait();
  ASSERT_TRUE(now && now->size() == 1u);
  EXPECT_EQ((*now)[0].name(), "good2");
  EXPECT_EQ(h.status().wait().kind, Kind::Connected);
  std::map<std::string, int> warned;
  for (const auto& r : cap.records())
    if (r.level == log::Level::Warn && r.target == "kvex_driver::v1::coordinator")
      for (const char* t : {"garbage", "nullw", "good"})
        if (r.message.starts_with(std::string("Table ") + t + " is unavailable")) ++warned[t];
  EXPECT_EQ(warned, (std::map<std::string, int>{{"garbage", 1}, {"good", 1}, {"nullw", 1}}));
}

TEST_F(Session, LivenessDecidesWhetherNodesAreAsked) {
  // N = 3 with node 1 down.
  CountingNode n0, n2;
  cluster(3, {{0, n0.node.addr()}, {2, n2.node.addr()}});
  tree({json::array({"create", "/vorn-schema/hx/tbl", schema_to_json(table("tbl"))})});
  {
    auto h = start_session(SessionConfig(hosts()).liveness_all_nodes_live());
    EXPECT_EQ(h.status().wait().kind, Kind::Disconnected);  // answered once the view is read
    // A status that does not come: the wait ends at its limit.
    EXPECT_EQ(h.wait_status(Kind::Connected, 50ms).kind, Kind::Disconnected);
    EXPECT_EQ(server_text(h.range_query("tbl", one_box()).wait()), "External error: KVEX server connection failed");
    EXPECT_EQ(data_code(h.delete_rows("tbl", one_box()).wait()), DataCommandError::CurrentlyUnavailable);
    EXPECT_EQ(n0.requests + n2.requests, 0);
    auto nodes = h.list_nodes().wait().value();
    ASSERT_EQ(nodes.size(), 2u);
    EXPECT_EQ(nodes[1], (Node{2, n2.node.addr()}));
    // The size comes from the same view as the nodes, whatever the rule says of them.
    auto cluster = h.cluster_nodes().wait().value();
    EXPECT_EQ(cluster.size, 3u);
    EXPECT_EQ(cluster.nodes, nodes);
  }
  auto h = start_session(SessionConfig(hosts()));
  EXPECT_EQ(wait_status(h, Kind::Connected).kind, Kind::Connected);
  auto rows = h.range_query("tbl", one_box()).wait();
  ASSERT_TRUE(rows) << rows.error().to_string();
  EXPECT_EQ(rows->len(), 2u);  // one row from each live node, joined
  EXPECT_EQ(rows->num_parts(), 2u);
  EXPECT_EQ(n0.requests, 1);
  EXPECT_EQ(n2.requests, 1);
  EXPECT_EQ(h.delete_rows("tbl", one_box()).wait(), 2u);
}

TEST_F(Session, InsertsCheckTheTableFirst) {
  CountingNode n0(10), n1(5);
  cluster(2, {{0, n0.node.addr()}, {1, n1.node.addr()}});
  tree({json::array({"create", "/vorn-schema/hx/known", schema_to_json(table("known"))})});
  auto h = start_session(SessionConfig(hosts()));
  ASSERT_EQ(wait_status(h, Kind::Connected).kind, Kind::Connected);
  ASSERT_EQ(h.list_tables().wait().value().size(), 1u);
  auto rows = *Rows::from_bytes(table("known").rtype(), ByteBuf(16, 0));
  auto unknown = h.insert_rows("unknown", rows).wait();
  EXPECT_EQ(kind_of(unknown), ErrorKind::UnknownTable);
  EXPECT_EQ(unknown.error().to_string(), "Unknown table: unknown");
  // Bytes that are not whole rows of the table.
  auto ragged = h.insert_bytes("known", ByteBuf(12, 0)).wait();
  EXPECT_EQ(kind_of(ragged), ErrorKind::InvalidRows);
  EXPECT_EQ(ragged.error().to_string(),
            "12 bytes are not whole rows of table \"known\" (8 bytes each) - unexpected size");
  EXPECT_EQ(n0.requests + n1.requests, 0);  // nothing was sent
  EXPECT_EQ(h.insert_rows("known", rows).wait(), 15u);
  // Rows of another layout are refused before anything is sent.
  auto other = *Rows::from_bytes(testing::row_type({{"a", "i32"}}, "known"), ByteBuf(8, 0));
  auto refused = h.insert_rows("known", other).wait();
  EXPECT_EQ(kind_of(refused), ErrorKind::InvalidRows);
  EXPECT_EQ(refused.error().to_string(),
            "Invalid row type known@4(a i32) for table \"known\" (expected known@4(v u64))");
  EXPECT_EQ(h.insert_bytes("known", ByteBuf(16, 0)).wait(), 15u);
  EXPECT_EQ(n0.requests + n1.requests, 4);
}

TEST_F(Session, QueriesAndDeletesCheckTheTableAndTheBoxesFirst) {
  CountingNode n0(10), n1(5);
  cluster(2, {{0, n0.node.addr()}, {1, n1.node.addr()}});
  auto two = Schema::from_row_type(testing::row_type({{"x", "f64"}, {"y", "f64"}, {"v", "u8"}}, "two"));
  ASSERT_TRUE(two);
  const double w[] = {1.0, 1.0, 0.0};
  ASSERT_TRUE(two->set_weights(w));
  tree({json::array({"create", "/vorn-schema/hx/two", schema_to_json(*two)})});
  auto h = start_session(SessionConfig(hosts()));
  ASSERT_EQ(wait_status(h, Kind::Connected).kind, Kind::Connected);
  ASSERT_EQ(h.list_tables().wait().value().size(), 1u);

  // A delete from a table nobody knows names it, as an insert does.
  auto unknown = h.delete_rows("nosuch", one_box()).wait();
  EXPECT_EQ(kind_of(unknown), ErrorKind::UnknownTable);
  EXPECT_EQ(unknown.error().to_string(), "Unknown table: nosuch");

  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Hrect> three = {Hrect::from_intervals({{0, 1}, {0, 1}, {0, 1}})};
  const std::vector<Hrect> not_a_number = {Hrect::from_intervals({{0, 1}}), Hrect::from_intervals({{0, 1}, {nan, 1}})};
  for (const auto& [boxes, text] : {
           std::pair{three,
                     "Invalid box 0 for table two: it has 3 intervals, and the table has 2 dimensions "
                     "(\"x\", \"y\")"},
           std::pair{not_a_number, "Invalid box 1 for table two: the lower bound of dimension 1 (\"y\") is NaN"},
       }) {
    SCOPED_TRACE(text);
    auto q = h.range_query("two", boxes).wait();
    EXPECT_EQ(kind_of(q), ErrorKind::InvalidArgument);
    EXPECT_EQ(q.error().to_string(), text);
    auto d = h.delete_rows("two", boxes).wait();
    EXPECT_EQ(kind_of(d), ErrorKind::InvalidArgument);
    EXPECT_EQ(d.error().to_string(), text);
  }
  EXPECT_EQ(n0.requests + n1.requests, 0);  // nothing was sent

  // What is well defined goes to the nodes unchanged: fewer intervals, an
  // empty interval, infinite bounds.
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<Hrect> fine = {Hrect::from_intervals({{5, 1}}), Hrect::from_intervals({{-inf, inf}, {0, 1}})};
  EXPECT_EQ(h.range_query("two", fine).wait().value().len(), 15u);
  EXPECT_EQ(h.delete_rows("two", fine).wait(), 15u);
  EXPECT_EQ(n0.requests + n1.requests, 4);
  EXPECT_EQ(h.status().wait().kind, Kind::Connected);
}

TEST_F(Session, TheFirstDecisionIsHandedToWhoeverWaitsForIt) {
  CountingNode n0;
  cluster(2, {{0, n0.node.addr()}});
  {
    // Connected: blocking, with a limit, and by callback, before and after.
    auto h = start_session(SessionConfig(hosts()));
    auto early = h.decided();
    std::promise<LoopStatus> called;
    h.decided().on_ready([&](LoopStatus s) { called.set_value(std::move(s)); });
    EXPECT_EQ(early.wait().kind, Kind::Connected);
    EXPECT_EQ(called.get_future().get().kind, Kind::Connected);
    auto late = h.decided().try_take();
    ASSERT_TRUE(late);
    EXPECT_EQ(late->kind, Kind::Connected);
    EXPECT_FALSE(late->connecting);
  }
  {
    // Not connected, and why.
    auto h = start_session(SessionConfig(hosts()).liveness_all_nodes_live());
    auto d = h.decided().wait_for(30s);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->kind, Kind::Disconnected);
    EXPECT_EQ(d->text, "Not enough live nodes");
  }
  {
    // Failed: no view to serve from.
    auto h = start_session(SessionConfig(hosts() + "/nothing-here"));
    auto d = h.decided().wait_for(30s);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->kind, Kind::Failed);
    EXPECT_NE(d->text.find("Coordination property /node-count missing"), std::string::npos) << d->text;
  }
  {
    // Stopped before anything was decided: nobody waits on.
    boost::asio::io_context io;
    tcp::acceptor silent(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    auto h = start_session(SessionConfig("127.0.0.1:" + std::to_string(silent.local_endpoint().port())));
    auto d = h.decided();
    EXPECT_FALSE(d.wait_for(50ms));
    h.stop();
    EXPECT_EQ(d.wait().kind, Kind::Stopped);
  }
}

TEST_F(Session, AfterStopTheStatusReadsStopped) {
  CountingNode n0;
  cluster(1, {{0, n0.node.addr()}});
  for (int round = 0; round < 20; ++round) {
    auto h = start_session(SessionConfig(hosts()));
    ASSERT_EQ(wait_status(h, Kind::Connected).kind, Kind::Connected);
    h.stop();
    EXPECT_EQ(h.status_now().kind, Kind::Stopped) << "round " << round;
    EXPECT_EQ(h.wait_status(Kind::Connected, 0s).kind, Kind::Stopped);
    EXPECT_EQ(h.status().wait().kind, Kind::Stopped);
  }
  // Stopped while it connects: it never reads as connected afterwards.
  auto h = start_session(SessionConfig(hosts()));
  h.stop();
  EXPECT_EQ(h.status_now().kind, Kind::Stopped);
  EXPECT_EQ(h.wait_status(Kind::Connected, 200ms).kind, Kind::Stopped);
  EXPECT_EQ(h.status_now().kind, Kind::Stopped);
}

TEST_F(Session, NegativeCountsAndServerErrors) {
  FakeNode neg([](tcp::socket& s) {
    while (auto req = FakeNode::read_request(s)) {
      if (req->opcode == 5) FakeNode::respond(s, *req, testing::count_answer_i32(-1));
      if (req->opcode == 3) FakeNode::respond(s, *req, testing::count_answer_i64(-1));
      if (req->opcode == 9) FakeNode::respond(s, *req, testing::block_error(2103, "tbl"));
    }
  });
  CountingNode ok(3);
  FakeNode err2([](tcp::socket& s) {
    while (auto req = FakeNode::read_request(s)) {
      if (req->opcode == 5) FakeNode::respond(s, *req, testing::count_answer_i32(2));
      if (req->opcode == 3) FakeNode::respond(s, *req, testing::count_answer_i64(2));
      if (req->opcode == 9) FakeNode::respond(s, *req, testing::block_error(2001, ""));
    }
  });
  cluster(3, {{0, ok.node.addr()}, {1, neg.addr()}, {2, err2.addr()}});
  tree({json::array({"create", "/vorn-schema/hx/tbl", schema_to_json(table("tbl"))})});
  auto h = start_session(SessionConfig(hosts()));
  ASSERT_EQ(wait_status(h, Kind::Connected).kind, Kind::Connected);
  // The first server error in node order wins.
  EXPECT_EQ(server_text(h.range_query("tbl", one_box()).wait()), "External error: Unknown KVEX table: tbl");
  EXPECT_EQ(data_code(h.delete_rows("tbl", one_box()).wait()), DataCommandError::DeleteFailed);
  EXPECT_EQ(data_code(h.insert_rows("tbl", *Rows::from_bytes(table("tbl").rtype(), ByteBuf(8, 0))).wait()),
            DataCommandError::InsertFailed);
  EXPECT_EQ(h.status().wait().kind, Kind::Connected);  // outcomes, not failures
}

TEST_F(Session, ANodeDyingMidQueryFailsItAndTheNextQueryReconnects) {
  testing::LogCapture cap;
  std::atomic<int> conns{0};
  FakeNode flaky([&](tcp::socket& s) {
    const int mine = ++conns;
    while (auto req = FakeNode::read_request(s)) {
      if (mine == 1) return;  // hang up without answering
      FakeNode::respond(s, *req, testing::block_answer(4));
    }
  });
  cluster(1, {{0, flaky.addr()}});
  auto h = start_session(SessionConfig(hosts()));
  ASSERT_EQ(wait_status(h, Kind::Connected).kind, Kind::Connected);
  EXPECT_EQ(server_text(h.range_query("tbl", one_box()).wait()), "External error: KVEX server connection failed");
  bool logged = false;
  for (const auto& r : cap.records())
    logged |= r.level == log::Level::Error && r.message == "Range query failed: header read failed - early eof";
  EXPECT_TRUE(logged);
  EXPECT_EQ(h.status().wait().kind, Kind::Connected);  // the status stays
  auto again = h.range_query("tbl", one_box()).wait();
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(again->len(), 4u);
  EXPECT_EQ(conns, 2);
  // The metrics name the node that failed, and the failure's kind.
  const auto m = h.metrics();
  ASSERT_EQ(m.nodes.size(), 1u);
  EXPECT_EQ(m.nodes[0].address, flaky.addr());
  EXPECT_EQ(m.nodes[0].requests, 2u);
  EXPECT_EQ(m.nodes[0].failed, 1u);
  EXPECT_EQ(m.nodes[0].latency.count, 1u);  // the one it answered
  const auto& q = m.commands[static_cast<std::size_t>(CommandKind::RangeQuery)];
  EXPECT_EQ(q.ok, 1u);
  EXPECT_EQ(q.errors[static_cast<std::size_t>(ErrorKind::Unavailable)], 1u);
  EXPECT_EQ(m.rows_received, 4u);
  EXPECT_EQ(m.connection_sets_dropped, 1u);  // the set of the failed exchange
  EXPECT_EQ(m.connection_sets_opened, 2u);
}

// A node's answer cut at every byte, the first included (a node that hangs
// up without answering): each cut call fails as the node's failure, never
// with part of an answer, and the next call reconnects and gets the whole.
TEST_F(Session, ANodeAnswerCutAtEveryByte) {
  constexpr int kWhole = -1;
  std::atomic<int> cut_at{kWhole};
  FakeNode node([&](tcp::socket& s) {
    while (true) {
      auto req = FakeNode::read_request(s);
      if (!req) return;
      const int cut = cut_at.load();
      const auto answer = req->opcode == 3 ? testing::count_answer_i64(7) : testing::block_answer(3, 5);
      const auto frame = FakeNode::frame(*req, answer);
      if (cut == kWhole) {
        FakeNode::respond(s, *req, answer);
        continue;
      }
      boost::system::error_code ec;
      boost::asio::write(s, boost::asio::buffer(frame.data(), static_cast<std::size_t>(cut)), ec);
      return;
    }
  });
  cluster(1, {{0, node.addr()}});
  tree({json::array({"create", "/vorn-schema/hx/tbl", schema_to_json(table("tbl"))})});
  auto h = start_session(SessionConfig(hosts()));
  ASSERT_EQ(wait_status(h, Kind::Connected).kind, Kind::Connected);
  struct Call {
    const char* name;
    std::size_t frame_size;
    std::function<std::optional<SessionError>()> run;  // the error, or checks the whole answer
  };
  const std::vector<Call> calls = {
      {"range query", 20 + testing::block_answer(3, 5).size(),
       [&]() -> std::optional<SessionError> {
         auto r = h.range_query("tbl", one_box()).wait();
         if (!r) return r.error();
         EXPECT_EQ(r->len(), 3u);
         EXPECT_EQ(r->buffers().at(0).row_data, ByteBuf(24, 5));
         return std::nullopt;
       }},
      {"delete", 20 + 8,
       [&]() -> std::optional<SessionError> {
         auto r = h.delete_rows("tbl", one_box()).wait();
         if (!r) return r.error();
         EXPECT_EQ(*r, 7u);
         return std::nullopt;
       }},
  };
  std::uint64_t cuts = 0;
  for (const auto& call : calls) {
    for (int cut = 0; cut < static_cast<int>(call.frame_size); ++cut) {
      cut_at = cut;
      const auto failed = call.run();
      EXPECT_TRUE(failed && failed->kind == ErrorKind::Unavailable)
          << call.name << " cut at " << cut << ": " << (failed ? failed->to_string() : "answered");
      ++cuts;
      cut_at = kWhole;
      const auto whole = call.run();
      EXPECT_FALSE(whole) << call.name << " after the cut at " << cut << ": " << whole->to_string();
    }
  }
  const auto m = h.metrics();
  ASSERT_EQ(m.nodes.size(), 1u);
  EXPECT_EQ(m.nodes[0].failed, cuts);
  EXPECT_EQ(m.connection_sets_dropped, cuts);
  EXPECT_EQ(h.status().wait().kind, Kind::Connected);
}

TEST_F(Session, AClusterChangeInterruptsAQuery) {
  std::mutex mu;
  std::condition_variable cv;
  bool asked = false;
  FakeNode slow([&](tcp::socket& s) {
    while (auto req = FakeNode::read_request(s)) {
      {
        std::lock_guard lock(mu);
        asked = true;
      }
      cv.notify_all();
      // Answers only long after the change; by then nobody listens.
      FakeNode::wait_for_close(s);
      return;
    }
  });
  cluster(1, {{0, slow.addr()}});
  auto h = start_session(SessionConfig(hosts()));
  ASSERT_EQ(wait_status(h, Kind::Connected).kind, Kind::Connected);
  auto changer = std::thread([&] {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return asked; });
    lock.unlock();
    tree({json::array({"set", "/node-count", "2"})});
  });
  auto r = h.range_query("tbl", one_box()).wait();
  changer.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(server_text(r), "External error: No KVEX database present");
  EXPECT_EQ(r.error().kind, ErrorKind::Interrupted);
  // The session reloaded N and connected again: node 0 alone covers both shards of two.
  EXPECT_EQ(wait_status(h, Kind::Connected).kind, Kind::Connected);
}

TEST_F(Session, ChangesDuringACoordinatorOutageAreNotMissed) {
  testing::LogCapture cap;
  CountingNode n0;
  cluster(1, {{0, n0.node.addr()}});
  testing::ZooKeeperProxy proxy(server_->port());
  auto h = start_session(SessionConfig(proxy.address() + root_));
  ASSERT_EQ(wait_status(h, Kind::Connected).kind, Kind::Connected);
  ASSERT_EQ(h.list_nodes().wait().value().size(), 1u);
  // While the session cannot hear the service, the node goes away; the
  // client comes back on the same ZooKeeper session and the session reloads.
  proxy.set_mode(testing::ZooKeeperProxy::Mode::Down);
  tree({json::array({"delete", "/hexaplex-nodes/node-0"})});
  std::this_thread::sleep_for(1500ms);
  proxy.set_mode(testing::ZooKeeperProxy::Mode::Up);
  std::vector<Node> nodes = {Node{}};
  for (int i = 0; i < 400 && !nodes.empty(); ++i) {
    nodes = h.list_nodes().wait().value_or(std::vector<Node>{Node{}});
    if (!nodes.empty()) std::this_thread::sleep_for(25ms);
  }
  EXPECT_TRUE(nodes.empty());
  EXPECT_EQ(h.status().wait().kind, Kind::Disconnected);  // 1 node of 1, none live
}

// ---- Sessions that keep serving ------------------------------------------------

// The configuration of the kvex package and the C face: several calls at
// once, reads asked again on a fresh view, the coordinator connected anew.
SessionConfig serving(const std::string& hosts) {
  SessionConfig cfg(hosts);
  cfg.keep_serving();
  return cfg;
}

// The table name of a range-query request body.
std::string table_of(const FakeRequest& r) {
  std::uint32_t n = 0;
  std::memcpy(&n, r.body.data(), 4);
  return std::string(reinterpret_cast<const char*>(r.body.data()) + 4, n);
}

// A node that answers "fast" at once and holds "slow" until released.
struct GatedNode {
  GatedNode()
      : node(
            [this](tcp::socket& s) {
              while (auto req = FakeNode::read_request(s)) {
                if (table_of(*req) == "slow") {
                  ++slow_asked;
                  std::unique_lock lock(mu);
                  cv.wait(lock, [&] { return open; });
                }
                FakeNode::respond(s, *req, testing::block_answer(1));
              }
            },
            true) {}
  ~GatedNode() { release(); }
  void release() {
    {
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
  }
  void close() {
    std::lock_guard lock(mu);
    open = false;
  }
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> slow_asked{0};
  FakeNode node;
};

TEST_F(Session, CallsRunAtOnceAndTheStatusAnswersAtOnce) {
  GatedNode n0;
  cluster(1, {{0, n0.node.addr()}});
  for (const bool concurrent : {false, true}) {
    SCOPED_TRACE(concurrent ? "serving" : "one at a time");
    n0.open = false;
    auto h = start_session(concurrent ? serving(hosts()) : SessionConfig(hosts()));
    ASSERT_EQ(wait_status(h, Kind::Connected).kind, Kind::Connected);
    auto slow = h.range_query("slow", one_box());
    std::this_thread::sleep_for(100ms);  // the slow one is with the node
    EXPECT_EQ(h.status_now().kind, Kind::Connected);
    auto fast = h.range_query("fast", one_box()).wait_for(2s);
    // One at a time, the fast query waits behind the slow one.
    EXPECT_EQ(fast.has_value(), concurrent);
    n0.release();
    auto r = slow.wait();
    EXPECT_TRUE(r) << r.error().to_string();
  }
}

// Operations at once each take a connection set of their own, made on
// other threads than the session's: their answers, their deadlines and a
// change of the cluster reach each of them there.
TEST_F(Session, OperationsAtOnceAnswerTimeOutAndAreInterruptedOnEveryConnectionSet) {
  GatedNode n0;
  cluster(1, {{0, n0.node.addr()}});
  auto h = start_session(serving(hosts()));
  ASSERT_EQ(wait_status(h, Kind::Connected).kind, Kind::Connected);
  constexpr int kAtOnce = 5;
  auto held = [&](int n, std::optional<CallOptions> opts = std::nullopt) {
    std::vector<Pending<Reply<Rows>>> out;
    for (int i = 0; i < n; ++i)
      out.push_back(opts ? h.range_query("slow", one_box(), *opts) : h.range_query("slow", one_box()));
    return out;
  };
  auto wait_asked = [&](int n) {
    for (int i = 0; i < 500 && n0.slow_asked < n; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_GE(n0.slow_asked, n);
  };

  // Answered, each with its own rows.
  auto first = held(kAtOnce);
  wait_asked(kAtOnce);
  EXPECT_GE(h.metrics().connection_sets_opened, std::uint64_t{kAtOnce});
  n0.release();
  for (auto& p : first) {
    auto r = p.wait();
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->len(), 1u);
  }

  // Past their time while the node holds them: each fails alone, and the
  // session goes on.
  n0.close();
  n0.slow_asked = 0;
  auto late = held(kAtOnce, CallOptions{300ms});
  for (auto& p : late) EXPECT_EQ(kind_of(p.wait()), ErrorKind::Timeout);
  n0.release();
  auto fast = h.range_query("fast", one_box()).wait();
  ASSERT_TRUE(fast) << fast.error().to_string();

  // A change of the cluster under all of them.
  n0.close();
  n0.slow_asked = 0;
  auto changed = held(kAtOnce);
  wait_asked(kAtOnce);
  tree({json::array({"set", "/node-count", "2"})});
  n0.release();
  for (auto& p : changed) {
    auto r = p.wait();
    // Interrupted, or asked again on the new view and answered there.
    if (r)
      EXPECT_EQ(r->len(), 1u);
    else
      EXPECT_EQ(r.error().kind, ErrorKind::Interrupted) << r.error().to_string();
  }
  EXPECT_EQ(wait_status(h, Kind::Connected).kind, Kind::Connected);
  auto after = h.range_query("fast", one_box()).wait();
  ASSERT_TRUE(after) << after.error().to_string();
}

// ---- Scans ------------------------------------------------------------------

// A node whose answers to the table "big" are `rows` rows of one u64 column,
// row i holding first + i: one block (the newer protocol) or chunks of at
// most 1,000 rows (the older), written 64 KiB at a time and counted as they
// go. What it does after `cut` bytes of the answer is the test's choice.
struct ScanNode {
  enum class End : std::uint8_t { Whole, HangUp, Forged };
  ScanNode(std::uint64_t first, std::uint32_t big, End end = End::Whole, std::size_t cut = 0)
      : node(
            [=, this](tcp::socket& s) {
              while (auto req = FakeNode::read_request(s)) {
                if (table_of(*req) == "big") ++requests;
                // Any other table has one row.
                const std::uint32_t rows = table_of(*req) == "big" ? big : 1;
                const bool block = req->opcode == 9;
                testing::Bytes b;
                if (block) {
                  b.u32(rows * 8).u32(end == End::Forged && rows == big ? rows + 1 : rows);
                  for (std::uint32_t i = 0; i < rows; ++i) b.u64(first + i);
                  b.u32(0).text("").u32(1).text("v").u32(8).u8(0);
                } else {
                  b.u32(0).text("").u32(1).text("v").u32(8).u8(0);
                  const std::uint32_t chunks = (rows + 999) / 1000;
                  b.u32(chunks);
                  for (std::uint32_t c = 0; c < chunks; ++c) {
                    const std::uint32_t n = std::min<std::uint32_t>(1000, rows - c * 1000);
                    b.u32(n * 8);
                    for (std::uint32_t i = 0; i < n; ++i) b.u64(first + c * 1000 + i);
                  }
                }
                std::vector<std::uint8_t> body = b.text("q" + std::to_string(first)).text("big").u64(7);
                const auto bytes = FakeNode::frame(*req, body);
                // Only the big table's answer is cut short.
                const bool cut_short = end == End::HangUp && rows == big;
                const std::size_t upto = cut_short ? std::min(cut, bytes.size()) : bytes.size();
                boost::system::error_code ec;
                for (std::size_t at = 0; at < upto && !ec;) {
                  const std::size_t n = std::min<std::size_t>(64 << 10, upto - at);
                  boost::asio::write(s, boost::asio::buffer(bytes.data() + at, n), ec);
                  at += n;
                  sent = at;
                }
                if (cut_short) return;
              }
            },
            true) {}
  std::atomic<std::size_t> sent{0};
  std::atomic<int> requests{0};  // of the big table
  FakeNode node;
};

// Reads a scan to its end; the batches' values, node by node in the order
// each node's came, and the largest batch.
struct Scanned {
  std::vector<std::uint64_t> values;
  std::size_t batches = 0, largest = 0;
  std::optional<SessionError> failure;
};
// `woken`: as a consumer on a loop of its own reads it, never blocking in
// the scan: it takes what is there and waits to be told of more.
Reply<std::optional<Rows>> next_woken(const Scan& scan) {
  for (;;) {
    if (auto now = scan.next_for(std::chrono::nanoseconds::zero())) return std::move(*now);
    std::mutex mu;
    std::condition_variable cv;
    auto told = std::make_shared<std::atomic<bool>>(false);
    scan.when_ready([&, told] {
      std::lock_guard lock(mu);
      told->store(true);
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    // A wake-up that is never given would hang the test: bounded, and said.
    if (!cv.wait_for(lock, 20s, [&] { return told->load(); })) {
      ADD_FAILURE() << "the scan never said it was ready";
      return std::unexpected(detail::failure(ErrorKind::Interrupted, detail::text_report("never woken")));
    }
  }
}
Scanned read_scan(const Scan& scan, bool woken = false) {
  Scanned out;
  for (;;) {
    auto next = woken ? next_woken(scan) : scan.next();
    if (!next) {
      out.failure = next.error();
      return out;
    }
    if (!*next) return out;
    const Rows& rows = **next;
    ++out.batches;
    out.largest = std::max(out.largest, rows.len());
    for (const auto& part : rows.buffers())
      for (std::size_t i = 0; i + 8 <= part.row_data.size(); i += 8)
        out.values.push_back(load_le<std::uint64_t>(part.row_data.data() + i));
  }
}

TEST_F(Session, AScanDeliversEveryRowInBatchesInBothProtocols) {
  ScanNode n0(0, 25'000), n1(1'000'000, 40'000);
  cluster(2, {{0, n0.node.addr()}, {1, n1.node.addr()}});
  tree({json::array({"create", "/vorn-schema/hx/big", schema_to_json(table("big"))})});
  for (const auto version : {ProtoVersion::V1_1, ProtoVersion::V1_0}) {
    SCOPED_TRACE(version == ProtoVersion::V1_1 ? "blocks" : "chunks");
    SessionConfig cfg(hosts());
    cfg.proto_version = version;
    auto h = start_session(cfg);
    ASSERT_EQ(wait_status(h, Kind::Connected).kind, Kind::Connected);
    for (int i = 0; i < 100 && !h.table_schema("big").wait(); ++i) std::this_thread::sleep_for(25ms);
    auto scan = h.scan("big", one_box(), ScanOptions{.batch_rows = 3000});
    auto rt = scan.row_type();
    ASSERT_TRUE(rt) << rt.error().to_string();
    EXPECT_EQ(rt->column(0).name, "v");
    // One protocol read blocking, the other woken when batches come.
    auto got = read_scan(scan, version == ProtoVersion::V1_0);
    ASSERT_FALSE(got.failure) << got.failure->to_string();
    EXPECT_LE(got.largest, 3000u);
    // Each node's rows in its own order, whatever the interleaving.
    std::vector<std::uint64_t> first, second;
    for (auto v : got.values) (v >= 1'000'000 ? second : first).push_back(v);
    ASSERT_EQ(first.size(), 25'000u);
    ASSERT_EQ(second.size(), 40'000u);
    for (std::size_t i = 0; i < first.size(); ++i) ASSERT_EQ(first[i], i);
    for (std::size_t i = 0; i < second.size(); ++i) ASSERT_EQ(second[i], 1'000'000 + i);
    // The totals are what arrived; each node's answer is checked and told.
    const auto p = scan.progress();
    EXPECT_TRUE(p.done);
    EXPECT_EQ(p.rows_done, 65'000u);
    EXPECT_EQ(scan.rows_delivered(), 65'000u);
    ASSERT_EQ(p.nodes.size(), 2u);
    for (const auto& n : p.nodes) {
      SCOPED_TRACE(n.address);
      EXPECT_TRUE(n.done);
      EXPECT_EQ(n.query_id, n.index == 0 ? "q0" : "q1000000");
      EXPECT_EQ(n.exec_time, 7u);
      EXPECT_EQ(n.rows_total, n.rows);
      EXPECT_EQ(n.bytes_total, n.bytes);
      ASSERT_TRUE(n.first_byte && n.last_byte);
      EXPECT_LE(*n.first_byte, *n.last_byte);
    }
    EXPECT_EQ(p.rows_total, 65'000u);
    EXPECT_EQ(p.bytes_total, p.bytes_done);
    // The session goes on.
    auto after = h.range_query("big", one_box()).wait();
    ASSERT_TRUE(after) << after.error().to_string();
    EXPECT_EQ(after->len(), 65'000u);
  }
}

// A scan in parts asks each node once a part, one part after another, and
// counts every part: its rows follow each other, the totals are the parts'
// sums once each has announced its answer, and a part that selects nothing
// is not sent. A part whose boxes are refused refuses the scan before any
// part is sent.
TEST_F(Session, AScanInPartsAsksEachPartInTurnAndCountsThemAll) {
  ScanNode n0(0, 2'000), n1(1'000'000, 3'000);
  cluster(2, {{0, n0.node.addr()}, {1, n1.node.addr()}});
  tree({json::array({"create", "/vorn-schema/hx/big", schema_to_json(table("big"))})});
  for (const auto version : {ProtoVersion::V1_1, ProtoVersion::V1_0}) {
    SCOPED_TRACE(version == ProtoVersion::V1_1 ? "blocks" : "chunks");
    SessionConfig cfg(hosts());
    cfg.proto_version = version;
    auto h = start_session(cfg);
    ASSERT_EQ(wait_status(h, Kind::Connected).kind, Kind::Connected);
    for (int i = 0; i < 100 && !h.table_schema("big").wait(); ++i) std::this_thread::sleep_for(25ms);
    const int asked = n0.requests.load();
    ScanOptions opts{.batch_rows = 700};
    opts.then = {{}, one_box(), one_box()};  // the empty part is not sent
    auto scan = h.scan("big", one_box(), opts);
    auto got = read_scan(scan, version == ProtoVersion::V1_0);
    ASSERT_FALSE(got.failure) << got.failure->to_string();
    ASSERT_EQ(got.values.size(), 3 * 5'000u);
    // Each node's answers in turn: 0..1999 three times over, in order.
    std::vector<std::uint64_t> first;
    for (auto v : got.values)
      if (v < 1'000'000) first.push_back(v);
    ASSERT_EQ(first.size(), 6'000u);
    for (std::size_t i = 0; i < first.size(); ++i) ASSERT_EQ(first[i], i % 2'000);
    EXPECT_EQ(n0.requests.load() - asked, 3);
    const auto p = scan.progress();
    EXPECT_TRUE(p.done);
    EXPECT_EQ(p.rows_done, 15'000u);
    EXPECT_EQ(p.rows_total, 15'000u);
    EXPECT_EQ(p.bytes_total, p.bytes_done);
    for (const auto& n : p.nodes) {
      EXPECT_TRUE(n.done);
      EXPECT_EQ(n.rows_total, n.rows);
      EXPECT_EQ(n.exec_time, 3 * 7u);  // the server's time of every part
    }
    EXPECT_EQ(scan.rows_delivered(), 15'000u);
  }
  auto h = start_session(SessionConfig(hosts()));
  ASSERT_EQ(wait_status(h, Kind::Connected).kind, Kind::Connected);
  const int asked = n0.requests.load();
  ScanOptions refused;
  refused.then = {{Hrect::from_intervals({{std::nan(""), 1.0}})}};
  auto scan = h.scan("big", one_box(), refused);
  auto next = scan.next();
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().kind, ErrorKind::InvalidArgument) << next.error().to_string();
  EXPECT_EQ(n0.requests.load(), asked);
}

TEST_F(Session, AScanThatCannotStartSaysWhy) {
  ScanNode n0(0, 10);
  cluster(1, {{0, n0.node.addr()}});
  auto h = start_session(SessionConfig(hosts()));
  ASSERT_EQ(wait_status(h, Kind::Connected).kind, Kind::Connected);
  auto scan = h.scan("nosuch", one_box(), ScanOptions{});
  auto rt = scan.row_type();
  ASSERT_FALSE(rt);
  EXPECT_EQ(rt.error().kind, ErrorKind::UnknownTable);
  auto next = scan.next();
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().kind, ErrorKind::UnknownTable);
}

// A consumer that falls behind holds the node back: what the driver holds
// is the batches it may queue, not what the node would send.
TEST_F(Session, AScanWhoseConsumerIsSlowHoldsTheNodeBackWithinItsBatches) {
  constexpr std::uint32_t kRows = 8u << 20;  // 64 MiB of rows
  ScanNode n0(0, kRows);
  cluster(1, {{0, n0.node.addr()}});
  tree({json::array({"create", "/vorn-schema/hx/big", schema_to_json(table("big"))})});
  auto h = start_session(SessionConfig(hosts()));
  ASSERT_EQ(wait_status(h, Kind::Connected).kind, Kind::Connected);
  for (int i = 0; i < 100 && !h.table_schema("big").wait(); ++i) std::this_thread::sleep_for(25ms);
  constexpr std::uint64_t kBatch = 4096;
  auto scan = h.scan("big", one_box(), ScanOptions{.batch_rows = kBatch, .queued_batches = 2});
  auto first = scan.next();
  ASSERT_TRUE(first && *first);
  // Wait until the node can send no more: its socket buffers are full.
  std::size_t last = 0;
  for (int still = 0; still < 5;) {
    std::this_thread::sleep_for(50ms);
    const std::size_t now = n0.sent;
    still = now == last ? still + 1 : 0;
    last = now;
  }
  EXPECT_LT(n0.sent, std::size_t{kRows} * 8 / 2);
  const auto p = scan.progress();
  // Queued, and the one being filled by the reader.
  EXPECT_LE(p.rows_done - scan.rows_delivered(), 3 * kBatch);
  auto rest = read_scan(scan);
  ASSERT_FALSE(rest.failure) << rest.failure->to_string();
  EXPECT_EQ(rest.values.size() + (*first)->len(), kRows);
}

TEST_F(Session, AScanWhoseNodeFailsOrLiesNeverEndsAsIfWhole) {
  struct Case {
    const char* name;
    ScanNode::End end;
    std::size_t cut;
    const char* says;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"hangs up", ScanNode::End::HangUp, 300'000, "scan failed after"},
           {"announces more rows than it sends", ScanNode::End::Forged, 0, "announced 100001 rows"},
       }) {
    SCOPED_TRACE(c.name);
    ScanNode n0(0, 100'000, c.end, c.cut);
    if (c.end == ScanNode::End::HangUp) {
      cluster(1, {{0, n0.node.addr()}});
      tree({json::array({"create", "/vorn-schema/hx/big", schema_to_json(table("big"))})});
    } else {
      tree({json::array({"set", "/hexaplex-nodes/node-0", n0.node.addr()})});
    }
    auto h = start_session(SessionConfig(hosts()));
    ASSERT_EQ(wait_status(h, Kind::Connected).kind, Kind::Connected);
    for (int i = 0; i < 100 && !h.table_schema("big").wait(); ++i) std::this_thread::sleep_for(25ms);
    auto scan = h.scan("big", one_box(), ScanOptions{.batch_rows = 1000});
    auto got = read_scan(scan);
    ASSERT_TRUE(got.failure);
    EXPECT_NE(got.failure->to_string().find(c.says), std::string::npos) << got.failure->to_string();
    EXPECT_LT(got.values.size(), 100'000u);
    // The session goes on.
    auto r = h.range_query("tbl", one_box()).wait();
    ASSERT_TRUE(r) << r.error().to_string();
  }
}

TEST_F(Session, AScanClosedEarlyEndsItsExchangesAndTheSessionGoesOn) {
  ScanNode n0(0, 4u << 20);  // 32 MiB: far more than one batch
  cluster(1, {{0, n0.node.addr()}});
  tree({json::array({"create", "/vorn-schema/hx/big", schema_to_json(table("big"))}),
        json::array({"create", "/vorn-schema/hx/tbl", schema_to_json(table("tbl"))})});
  auto h = start_session(serving(hosts()));
  ASSERT_EQ(wait_status(h, Kind::Connected).kind, Kind::Connected);
  for (int i = 0; i < 100 && !h.table_schema("big").wait(); ++i) std::this_thread::sleep_for(25ms);
  const auto before = h.metrics();
  for (int round = 0; round < 3; ++round) {
    {
      auto scan = h.scan("big", one_box(), ScanOptions{.batch_rows = 1000});
      auto first = scan.next();
      ASSERT_TRUE(first && *first) << (first ? "ended" : first.error().to_string());
      if (round == 1) scan.close();
      // Round 0 and 2: closed by being dropped.
    }
    for (int i = 0; i < 20; ++i) {
      auto r = h.range_query("tbl", one_box(), CallOptions{10s}).wait();
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(r->len(), 1u);
    }
  }
  // Every closed scan's connections went; the rest are one set.
  const auto after = h.metrics();
  EXPECT_GE(after.connection_sets_dropped - before.connection_sets_dropped, 3u);
  EXPECT_LE(after.connection_sets_opened - after.connection_sets_dropped, 2u);
}

TEST_F(Session, ACallPastItsTimeFailsAndTheSessionGoesOn) {
  FakeNode n0(
      [](tcp::socket& s) {
        while (auto req = FakeNode::read_request(s)) {
          const auto t = table_of(*req);
          if (t == "silent") return (void)FakeNode::wait_for_close(s);
          if (t == "trickle") return FakeNode::trickle(s, FakeNode::frame(*req, testing::block_answer(1)), 100ms);
          FakeNode::respond(s, *req, testing::block_answer(1));
        }
      },
      true);
  cluster(1, {{0, n0.addr()}});
  auto cfg = serving(hosts());
  cfg.resp_timeout = Duration{1, 0};  // a trickle never lets it run out
  cfg.call_timeout = Duration{5, 0};
  auto h = start_session(cfg);
  ASSERT_EQ(wait_status(h, Kind::Connected).kind, Kind::Connected);
  for (const char* table : {"silent", "trickle"}) {
    SCOPED_TRACE(table);
    const auto start = std::chrono::steady_clock::now();
    auto r = h.range_query(table, one_box(), CallOptions{400ms}).wait();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Timeout);
    EXPECT_EQ(server_text(r), "External error: KVEX server connection failed");  // what the module shows
    EXPECT_EQ(h.status_now().kind, Kind::Connected);
    // The connection of the abandoned exchange is not used again: a late
    // answer can never be read as the next request's.
    const int before = n0.accepted();
    auto next = h.range_query("fast", one_box()).wait();
    ASSERT_TRUE(next) << next.error().to_string();
    EXPECT_EQ(next->len(), 1u);
    EXPECT_GE(n0.accepted(), before);
  }
  // The session's own bound, when the call asks for none.
  cfg.call_timeout = Duration{0, 500'000'000};
  auto bounded = start_session(cfg);
  ASSERT_EQ(wait_status(bounded, Kind::Connected).kind, Kind::Connected);
  EXPECT_EQ(kind_of(bounded.range_query("trickle", one_box()).wait()), ErrorKind::Timeout);
}

// A stop while operations run beside the main loop: each of them answers,
// with its result or with the session's end, and a read that waits for a
// node answers at once rather than when the node's time is up. Callers
// that wait for a lane or for a new view are among them.
TEST_F(Session, AStopAnswersEveryOperationUnderWay) {
  FakeNode n0(
      [](tcp::socket& s) {
        while (auto req = FakeNode::read_request(s)) {
          if (table_of(*req) == "silent") return (void)FakeNode::wait_for_close(s);
          FakeNode::respond(s, *req, testing::block_answer(1));
        }
      },
      true);
  cluster(1, {{0, n0.addr()}});
  auto cfg = serving(hosts());
  cfg.resp_timeout = Duration{120, 0};
  cfg.max_in_flight = 2;  // callers beyond two wait for a lane
  auto h = start_session(cfg);
  ASSERT_EQ(wait_status(h, Kind::Connected).kind, Kind::Connected);
  auto silent = h.range_query("silent", one_box());
  std::atomic<bool> stop{false};
  std::atomic<int> ended{0}, answered{0}, other{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        auto r = h.range_query("fast", one_box()).wait();
        if (r) {
          ++answered;
        } else {
          ++(r.error().kind == ErrorKind::SessionEnded ? ended : other);
          return;
        }
      }
    });
  }
  while (answered.load() < 50) std::this_thread::sleep_for(1ms);
  const auto stopped_at = std::chrono::steady_clock::now();
  h.stop();
  auto late = silent.wait();
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 30s);
  EXPECT_EQ(kind_of(late), ErrorKind::SessionEnded) << late.error().to_string();
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(ended.load(), 6);  // each caller's next call met the end
}

TEST_F(Session, ServesThroughACoordinatorOutage) {
  CountingNode n0;
  cluster(1, {{0, n0.node.addr()}});
  testing::ZooKeeperProxy proxy(server_->port());
  auto cfg = serving(proxy.address() + root_);
  cfg.zk_session_timeout = Duration{8, 0};
  auto h = start_session(cfg);
  ASSERT_EQ(wait_status(h, Kind::Connected).kind, Kind::Connected);
  // Frozen first (nothing comes back), then gone (connections refused).
  proxy.set_mode(testing::ZooKeeperProxy::Mode::Stalled);
  for (int i = 0; i < 5; ++i) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(h.status_now().kind, Kind::Connected);
    auto r = h.range_query("tbl", one_box()).wait();
    EXPECT_TRUE(r) << r.error().to_string();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    std::this_thread::sleep_for(200ms);
  }
  proxy.set_mode(testing::ZooKeeperProxy::Mode::Down);
  // While ZooKeeper is away (and the session not expired), the last view
  // serves: queries go to the nodes, and every call answers at once.
  for (int i = 0; i < 10; ++i) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(h.status_now().kind, Kind::Connected);
    auto r = h.range_query("tbl", one_box()).wait();
    EXPECT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(h.list_nodes().wait().value().size(), 1u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    std::this_thread::sleep_for(200ms);
  }
  // A change made meanwhile is seen once it is back.
  tree({json::array({"delete", "/hexaplex-nodes/node-0"})});
  proxy.set_mode(testing::ZooKeeperProxy::Mode::Up);
  std::vector<Node> nodes = {Node{}};
  for (int i = 0; i < 400 && !nodes.empty(); ++i) {
    nodes = h.list_nodes().wait().value_or(std::vector<Node>{Node{}});
    if (!nodes.empty()) std::this_thread::sleep_for(25ms);
  }
  EXPECT_TRUE(nodes.empty());
}

TEST_F(Session, AReconnectThatChangesNothingInterruptsNothing) {
  GatedNode n0;
  cluster(1, {{0, n0.node.addr()}});
  testing::ZooKeeperProxy proxy(server_->port());
  for (const bool concurrent : {false, true}) {
    SCOPED_TRACE(concurrent ? "serving" : "one at a time");
    testing::LogCapture cap;
    n0.close();
    n0.slow_asked = 0;
    auto h = start_session(concurrent ? serving(proxy.address() + root_) : SessionConfig(proxy.address() + root_));
    ASSERT_EQ(wait_status(h, Kind::Connected).kind, Kind::Connected);
    auto slow = h.range_query("slow", one_box());
    for (int i = 0; i < 200 && n0.slow_asked == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(n0.slow_asked, 1);
    // The connection to ZooKeeper drops and comes back on the same
    // ZooKeeper session; nothing changed meanwhile.
    proxy.set_mode(testing::ZooKeeperProxy::Mode::Down);
    std::this_thread::sleep_for(300ms);
    proxy.set_mode(testing::ZooKeeperProxy::Mode::Up);
    auto reconnected = [&] {
      for (const auto& r : cap.records())
        if (r.message.find("reconnected to") != std::string::npos) return true;
      return false;
    };
    for (int i = 0; i < 400 && !reconnected(); ++i) std::this_thread::sleep_for(25ms);
    ASSERT_TRUE(reconnected());
    if (concurrent) {
      // The view is read again beside the query under way.
      for (int i = 0; i < 1000 && h.metrics().view_reloads == 0; ++i) std::this_thread::sleep_for(10ms);
    } else {
      std::this_thread::sleep_for(500ms);  // time enough to interrupt it, were that done
    }
    n0.release();
    auto r = slow.wait();
    EXPECT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(n0.slow_asked, 1);  // answered by the exchange under way, not asked again
    EXPECT_EQ(h.status_now().kind, Kind::Connected);
    const auto m = h.metrics();
    EXPECT_EQ(m.coordinator_disconnects, 1u);
    EXPECT_EQ(m.coordinator_reconnects, 1u);
    EXPECT_EQ(m.coordinator_expiries, 0u);
    // Read again beside the query; one at a time, only once it is answered.
    if (concurrent) {
      EXPECT_EQ(m.view_reloads, 1u);
    }
  }
}

TEST_F(Session, AnExpiredCoordinatorSessionIsReplaced) {
  GatedNode n0;
  n0.release();
  cluster(1, {{0, n0.node.addr()}});
  testing::ZooKeeperProxy proxy(server_->port());
  for (const bool recover : {false, true}) {
    SCOPED_TRACE(recover ? "serving" : "the module's sessions");
    auto cfg = recover ? serving(proxy.address() + root_) : SessionConfig(proxy.address() + root_);
    cfg.zk_session_timeout = Duration{1, 0};
    auto h = start_session(cfg);
    ASSERT_EQ(wait_status(h, Kind::Connected).kind, Kind::Connected);
    proxy.set_mode(testing::ZooKeeperProxy::Mode::Down);
    std::this_thread::sleep_for(3s);  // well past the session's timeout: it expires
    if (!recover) {
      // Once lost for good, the coordination service ends the session.
      EXPECT_EQ(wait_status(h, Kind::Failed).kind, Kind::Failed);
      proxy.set_mode(testing::ZooKeeperProxy::Mode::Up);
      continue;
    }
    // A new ZooKeeper session is being made meanwhile (each try lasts up to
    // the connect limit); calls do not wait for it.
    for (int i = 0; i < 5; ++i) {
      const auto start = std::chrono::steady_clock::now();
      EXPECT_EQ(h.status_now().kind, Kind::Connected);
      auto during = h.range_query("tbl", one_box()).wait();
      EXPECT_TRUE(during) << during.error().to_string();
      EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    }
    // A read begun while the service is away, on the view that is still
    // the cluster's, is not interrupted when a new ZooKeeper session reads
    // that same view.
    n0.close();
    auto slow = h.range_query("slow", one_box());
    for (int i = 0; i < 500 && n0.slow_asked == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(n0.slow_asked, 1);
    proxy.set_mode(testing::ZooKeeperProxy::Mode::Up);
    for (int i = 0; i < 3000 && h.metrics().view_reloads == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(h.metrics().view_reloads, 1u);
    n0.release();
    auto r = slow.wait();
    EXPECT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(n0.slow_asked, 1);
    // The new session's watches: a change is seen again.
    tree({json::array({"delete", "/hexaplex-nodes/node-0"})});
    EXPECT_EQ(wait_status(h, Kind::Disconnected).kind, Kind::Disconnected);  // 1 node of 1, none live
    EXPECT_TRUE(h.list_nodes().wait().value().empty());
    const auto m = h.metrics();
    EXPECT_EQ(m.coordinator_expiries, 1u);
    EXPECT_GE(m.coordinator_disconnects, 1u);
    EXPECT_EQ(m.view_reloads, 2u);  // the new ZooKeeper session's, then the change's
  }
}

TEST_F(Session, ReadsAreAskedAgainOnAFreshViewWritesAreNot) {
  // The first connection holds every request until it is closed; later ones answer.
  std::atomic<int> conns{0};
  std::mutex mu;
  std::condition_variable cv;
  int asked = 0;
  FakeNode node(
      [&](tcp::socket& s) {
        const int mine = ++conns;
        while (auto req = FakeNode::read_request(s)) {
          if (mine == 1) {
            {
              std::lock_guard lock(mu);
              ++asked;
            }
            cv.notify_all();
            FakeNode::wait_for_close(s);
            return;
          }
          if (req->opcode == 5) {
            FakeNode::respond(s, *req, testing::count_answer_i32(1));
          } else {
            FakeNode::respond(s, *req, testing::block_answer(2));
          }
        }
      },
      true);
  cluster(1, {{0, node.addr()}});
  tree({json::array({"create", "/vorn-schema/hx/tbl", schema_to_json(table("tbl"))})});
  SessionConfig cfg(hosts());  // one at a time: every call uses the first connection until it goes
  auto h = start_session(cfg);
  ASSERT_EQ(wait_status(h, Kind::Connected).kind, Kind::Connected);
  // A change of the cluster (its size written again: a new view, the same
  // nodes) interrupts whatever the node holds.
  auto change = [&] {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return asked > 0; });
    asked = 0;
    lock.unlock();
    tree({json::array({"set", "/node-count", "1"})});
  };
  auto changer = std::thread(change);
  auto read = h.range_query("tbl", one_box()).wait();
  changer.join();
  // One at a time, nothing is asked again: this configuration keeps the
  // module's order, so the read fails as it did.
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, ErrorKind::Interrupted);
  // With several at once, the read is asked again on the new view.
  cfg.keep_serving();
  cfg.max_in_flight = 2;
  conns = 0;
  auto h2 = start_session(cfg);
  ASSERT_EQ(wait_status(h2, Kind::Connected).kind, Kind::Connected);
  changer = std::thread(change);
  read = h2.range_query("tbl", one_box()).wait();
  changer.join();
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(read->len(), 2u);
  // An insert is never sent again, and says so.
  conns = 0;
  auto h3 = start_session(cfg);
  ASSERT_EQ(wait_status(h3, Kind::Connected).kind, Kind::Connected);
  changer = std::thread(change);
  auto write = h3.insert_bytes("tbl", ByteBuf(8, 0)).wait();
  changer.join();
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().kind, ErrorKind::Interrupted);
  EXPECT_NE(write.error().to_string().find("not retried"), std::string::npos) << write.error().to_string();
}

TEST_F(Session, ManyThreadsShareOneHandle) {
  CountingNode n0(2), n1(3);
  cluster(2, {{0, n0.node.addr()}, {1, n1.node.addr()}});
  auto h = start_session(SessionConfig(hosts()));
  ASSERT_EQ(wait_status(h, Kind::Connected).kind, Kind::Connected);
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        if (t % 2) {
          auto r = h.range_query("tbl", one_box()).wait();
          if (r && r->len() == 5) ++good;
        } else {
          std::promise<LoopStatus> p;
          h.status().on_ready([&](LoopStatus s) { p.set_value(std::move(s)); });
          if (p.get_future().get().kind == Kind::Connected) ++good;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good, 160);
  EXPECT_EQ(n0.requests, 80);
  const auto m = h.metrics();
  EXPECT_EQ(m.commands[static_cast<std::size_t>(CommandKind::RangeQuery)].ok, 80u);
  EXPECT_EQ(m.rows_received, 400u);
  ASSERT_EQ(m.nodes.size(), 2u);
  EXPECT_EQ(m.nodes[0].requests + m.nodes[1].requests, 160u);
}

TEST_F(Session, MetricsCountAScriptedWorkload) {
  CountingNode n0(2), n1(3);
  cluster(2, {{0, n0.node.addr()}, {1, n1.node.addr()}});
  auto h = start_session(serving(hosts()));
  ASSERT_EQ(wait_status(h, Kind::Connected).kind, Kind::Connected);
  ASSERT_EQ(h.create_table(table("t")).wait(), true);
  ASSERT_EQ(h.create_table(table("t")).wait(), false);  // an answer, not a failure
  for (int i = 0; i < 2000 && h.list_tables().wait().value().empty(); ++i) std::this_thread::sleep_for(10ms);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(h.range_query("t", one_box()).wait().value().len(), 5u);
  EXPECT_EQ(kind_of(h.table_schema("nope").wait()), ErrorKind::UnknownTable);
  EXPECT_EQ(h.insert_bytes("t", ByteBuf(8 * 4, 0)).wait(), 5u);  // 4 rows; each node counts its own
  EXPECT_EQ(kind_of(h.insert_bytes("t", ByteBuf(12, 0)).wait()), ErrorKind::InvalidRows);  // nothing sent
  EXPECT_EQ(h.delete_rows("t", one_box()).wait(), 5u);
  EXPECT_EQ(h.drop_table("t").wait(), true);

  const auto m = h.metrics();
  auto cmd = [&](CommandKind k) { return m.commands[static_cast<std::size_t>(k)]; };
  EXPECT_EQ(cmd(CommandKind::CreateTable).ok, 2u);
  EXPECT_EQ(cmd(CommandKind::RangeQuery).count, 3u);
  EXPECT_EQ(cmd(CommandKind::RangeQuery).latency.count, 3u);
  EXPECT_GT(cmd(CommandKind::RangeQuery).latency.quantile(0.5), 0.0);
  EXPECT_EQ(cmd(CommandKind::TableSchema).errors[static_cast<std::size_t>(ErrorKind::UnknownTable)], 1u);
  EXPECT_EQ(cmd(CommandKind::Insert).ok, 1u);
  EXPECT_EQ(cmd(CommandKind::Insert).errors[static_cast<std::size_t>(ErrorKind::InvalidRows)], 1u);
  EXPECT_EQ(cmd(CommandKind::Delete).ok, 1u);
  EXPECT_EQ(cmd(CommandKind::DropTable).ok, 1u);
  EXPECT_GE(cmd(CommandKind::ListTables).ok, 1u);
  EXPECT_EQ(cmd(CommandKind::ListNodes).count, 0u);
  EXPECT_EQ(m.rows_received, 15u);
  EXPECT_EQ(m.rows_sent, 4u);
  ASSERT_EQ(m.nodes.size(), 2u);
  EXPECT_EQ(m.nodes[0].address, n0.node.addr());
  EXPECT_EQ(m.nodes[1].index, 1);
  std::uint64_t sent = 0, received = 0;
  for (const auto& n : m.nodes) {
    EXPECT_EQ(n.requests, 5u);  // three queries, the insert, the delete
    EXPECT_EQ(n.failed + n.cancelled, 0u);
    EXPECT_EQ(n.latency.count, 5u);
    EXPECT_GT(n.bytes_sent, 4u * 8);  // the rows went to every node, with the frames
    sent += n.bytes_sent;
    received += n.bytes_received;
  }
  EXPECT_EQ(m.bytes_sent, sent);
  EXPECT_EQ(m.bytes_received, received);
  EXPECT_GT(received, 15u * 8);
  EXPECT_EQ(m.connection_sets_dropped, 0u);
  EXPECT_GE(m.connection_sets_opened, 1u);
  EXPECT_EQ(m.view_reloads, 0u);
  EXPECT_EQ(m.coordinator_disconnects, 0u);
  EXPECT_EQ(kStatusNames[m.status], std::string("Connected"));
  EXPECT_GT(m.seconds_in_status[1], 0.0);
}

// ---- Coordination data that cannot be trusted ------------------------------------

// Polls until `ok` holds: the session follows the tree a little after it is
// written. The limit only ends a test that would otherwise hang.
template <class F>
bool eventually(F ok) {
  for (int i = 0; i < 3000 && !ok(); ++i) std::this_thread::sleep_for(10ms);
  return ok();
}

std::string dead_address() { return "127.0.0.1:" + std::to_string(testing::free_port()); }

int records_starting(const testing::LogCapture& cap, log::Level level, const std::string& start) {
  int n = 0;
  for (const auto& r : cap.records()) n += r.level == level && r.message.starts_with(start);
  return n;
}

// A size that is not a positive number describes no cluster: a new session
// refuses it as it refuses one that is no number at all.
TEST_F(Session, ANewSessionRefusesASizeThatIsNoPositiveNumber) {
  const struct {
    const char* value;
    const char* why;
  } cases[] = {
      {"0", "the cluster size is 0; a cluster has at least one node"},
      {"+0", "the cluster size is 0; a cluster has at least one node"},
      {"abc", "invalid digit found in string"},
      {"-1", "invalid digit found in string"},
  };
  json ops = json::array();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string dir = "/c" + std::to_string(i);
    ops.push_back({"create", dir + "/node-count", cases[i].value});
    ops.push_back({"create", dir + "/hexaplex-nodes", ""});
    ops.push_back({"create", dir + "/vorn-schema/hx", ""});
  }
  auto arranged = testing::zk_tree(hosts(), ops);
  ASSERT_TRUE(arranged.ok) << arranged.error;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    for (const bool keeps_serving : {false, true}) {
      SCOPED_TRACE(std::string(cases[i].value) + (keeps_serving ? ", serving" : ", the module's sessions"));
      const std::string at = hosts() + "/c" + std::to_string(i);
      auto h = start_session(keeps_serving ? serving(at) : SessionConfig(at));
      const auto st = wait_status(h, Kind::Failed);
      EXPECT_EQ(st.kind, Kind::Failed);
      EXPECT_EQ(st.text, std::string("Coordination property /node-count corrupted - ") + cases[i].why);
    }
  }
}

// A serving session whose size turns unusable keeps its last good view: it
// neither ends nor reconnects, it says why in its status and, once per bad
// value, in the log, and it follows the live nodes meanwhile.
TEST_F(Session, ACorruptedSizeKeepsTheLastGoodView) {
  CountingNode n0, n1, n2;
  cluster(3, {{0, n0.node.addr()}, {1, n1.node.addr()}, {2, n2.node.addr()}});
  const std::string kept = "serving from its last good view of the cluster: ";
  const std::string corrupted = "Coordination property /node-count corrupted - ";
  const std::string letters = corrupted + "invalid digit found in string";
  const std::string zero = corrupted + "the cluster size is 0; a cluster has at least one node";
  for (const bool keeps_serving : {false, true}) {
    SCOPED_TRACE(keeps_serving ? "serving" : "the module's sessions");
    testing::LogCapture cap;
    tree({json::array({"set", "/node-count", "3"})});
    auto h = start_session(keeps_serving ? serving(hosts()) : SessionConfig(hosts()));
    ASSERT_EQ(wait_status(h, Kind::Connected).kind, Kind::Connected);
    auto text_is = [&](const std::string& t) { return eventually([&] { return h.status_now().text == t; }); };

    tree({json::array({"set", "/node-count", "abc"})});
    ASSERT_TRUE(text_is(kept + letters)) << h.status_now().text;
    EXPECT_EQ(h.status_now().kind, Kind::Connected);
    // Served from the view it had: three nodes, each asked.
    auto rows = h.range_query("tbl", one_box()).wait();
    ASSERT_TRUE(rows) << rows.error().to_string();
    EXPECT_EQ(rows->len(), 3u);

    // The same bad value again, then another: one warning for each value.
    tree({json::array({"set", "/node-count", "abc"})});
    tree({json::array({"set", "/node-count", "0"})});
    ASSERT_TRUE(text_is(kept + zero)) << h.status_now().text;
    EXPECT_EQ(records_starting(cap, log::Level::Warn, letters + " (stored value \"abc\")"), 1);
    EXPECT_EQ(records_starting(cap, log::Level::Warn, zero + " (stored value \"0\")"), 1);

    // Nodes going away are still seen, against the size kept.
    tree({json::array({"delete", "/hexaplex-nodes/node-1"}), json::array({"delete", "/hexaplex-nodes/node-2"})});
    ASSERT_TRUE(text_is("Not enough live nodes; " + kept + zero)) << h.status_now().text;
    EXPECT_EQ(h.status_now().kind, Kind::Disconnected);

    // A good value again: read, and the reason goes.
    tree({json::array({"create", "/hexaplex-nodes/node-1", n1.node.addr()}),
          json::array({"create", "/hexaplex-nodes/node-2", n2.node.addr()}), json::array({"set", "/node-count", "3"})});
    ASSERT_TRUE(eventually([&] {
      return h.status_now() == LoopStatus{Kind::Connected, {}};
    })) << h.status_now().to_string()
        << ": " << h.status_now().text;
    EXPECT_EQ(h.range_query("tbl", one_box()).wait().value().len(), 3u);
    EXPECT_EQ(records_starting(cap, log::Level::Error, "Failed to connect to coordinator"), 0);
    EXPECT_EQ(h.metrics().coordinator_reconnects, 0u);
  }
}

// Registrations that are no node of this cluster (an index outside 0..N-1,
// or none) are ignored, each named once in the log: they never cost the
// cluster, at start or while it serves.
TEST_F(Session, StrayRegistrationsAreIgnored) {
  testing::LogCapture cap;
  CountingNode n0, n1, n2;
  cluster(3, {{0, n0.node.addr()}, {1, n1.node.addr()}, {2, n2.node.addr()}});
  const std::string closed = dead_address();
  tree({json::array({"create", "/hexaplex-nodes/node-9", closed}),
        json::array({"create", "/hexaplex-nodes/node-7", "garbage-address"}),
        json::array({"create", "/hexaplex-nodes/node--1", "127.0.0.1:1"}),
        json::array({"create", "/hexaplex-nodes/node-8", json{{"hex", "c3"}}}),
        json::array({"create", "/hexaplex-nodes/worker-1", "b:1"}),
        json::array({"create", "/hexaplex-nodes/node-", "x"})});
  const std::vector<std::string> named = {
      "Registration /hexaplex-nodes/node-9 (\"" + closed +
          "\") is ignored: index 9 is not one of the 3 nodes of the cluster",
      "Registration /hexaplex-nodes/node-7 (\"garbage-address\") is ignored: index 7 is not one of the 3 nodes of the "
      "cluster",
      "Registration /hexaplex-nodes/node--1 (\"127.0.0.1:1\") is ignored: index -1 is not one of the 3 nodes of the "
      "cluster",
      "Registration /hexaplex-nodes/node-8 (\"\xEF\xBF\xBD\") is ignored: index 8 is not one of the 3 nodes of the "
      "cluster",
      "Registration /hexaplex-nodes/worker-1 (\"b:1\") is ignored: Coordination property /hexaplex-nodes/worker-1 "
      "corrupted - no \"/node-\" in the path",
      "Registration /hexaplex-nodes/node- (\"x\") is ignored: Coordination property /hexaplex-nodes/node- corrupted - "
      "cannot parse integer from empty string",
  };
  // Under either rule; the nodes serve one connection at a time, so one
  // session after the other.
  for (const bool all : {true, false}) {
    SCOPED_TRACE(all ? "all nodes live" : "every shard covered");
    auto h = start_session(all ? SessionConfig(hosts()).liveness_all_nodes_live() : SessionConfig(hosts()));
    ASSERT_EQ(wait_status(h, Kind::Connected).text, "");
    auto nodes = h.list_nodes().wait().value();
    ASSERT_EQ(nodes.size(), 3u);
    EXPECT_EQ(nodes[2], (Node{2, n2.node.addr()}));
    EXPECT_EQ(h.range_query("tbl", one_box()).wait().value().len(), 3u);
  }
  for (const auto& text : named) EXPECT_EQ(records_starting(cap, log::Level::Warn, text), 2) << text;  // once each

  auto h = start_session(serving(hosts()));
  ASSERT_EQ(wait_status(h, Kind::Connected).kind, Kind::Connected);
  // One more while serving: named, and ignored as the others.
  tree({json::array({"create", "/hexaplex-nodes/node-5", closed})});
  const std::string late = "Registration /hexaplex-nodes/node-5 (\"" + closed +
                           "\") is ignored: index 5 is not one of the 3 nodes of the cluster";
  ASSERT_TRUE(eventually([&] { return records_starting(cap, log::Level::Warn, late) == 1; }));
  EXPECT_EQ(h.status_now(), (LoopStatus{Kind::Connected, {}}));
  EXPECT_EQ(h.range_query("tbl", one_box()).wait().value().len(), 3u);
  for (const auto& text : named) EXPECT_EQ(records_starting(cap, log::Level::Warn, text), 3) << text;
}

// A node registered inside 0..N-1 that cannot be reached is not live. Its
// replica leaves its shard to it, so nobody answers for that shard: the
// cluster is unusable, and the status and every call name the node and why.
TEST_F(Session, ARegisteredNodeOutOfReachIsNamed) {
  CountingNode n0, n2;
  const std::string closed = dead_address();
  const struct {
    const char* name;
    json data;          // node 1's registration
    std::string named;  // what is said of it
  } cases[] = {
      {"refused", closed, "Node(1, \"" + closed + "\") cannot be reached: TCP connect failed - Connection refused"},
      {"not an address", "garbage-address",
       "Node(1, \"garbage-address\") cannot be reached: TCP connect failed - invalid node address: garbage-address"},
      {"not text", json{{"hex", "c3"}},
       "Coordination property /hexaplex-nodes/node-1 corrupted - incomplete utf-8 byte sequence from index 0"},
  };
  json ops = json::array();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string dir = "/c" + std::to_string(i);
    ops.push_back({"create", dir + "/node-count", "3"});
    ops.push_back({"create", dir + "/hexaplex-nodes/node-0", n0.node.addr()});
    ops.push_back({"create", dir + "/hexaplex-nodes/node-1", cases[i].data});
    ops.push_back({"create", dir + "/hexaplex-nodes/node-2", n2.node.addr()});
    ops.push_back({"create", dir + "/vorn-schema/hx", ""});
    ops.push_back({"create", dir + "/vorn-schema/hx/tbl", schema_to_json(table("tbl"))});
  }
  auto arranged = testing::zk_tree(hosts(), ops);
  ASSERT_TRUE(arranged.ok) << arranged.error;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string& node = cases[i].named;
    for (const bool all : {false, true}) {
      SCOPED_TRACE(std::string(cases[i].name) + (all ? ", all nodes live" : ", every shard covered"));
      SessionConfig cfg = serving(hosts() + "/c" + std::to_string(i));
      if (all) cfg.liveness_all_nodes_live();
      auto h = start_session(cfg);
      const auto st = h.status().wait();  // answered once the view is read
      EXPECT_EQ(st.kind, Kind::Disconnected);
      EXPECT_EQ(st.text, std::string(all ? "Not enough live nodes" : "Primary and replica both down for shard 1") +
                             " - " + node);
      auto q = h.range_query("tbl", one_box()).wait();
      EXPECT_EQ(server_text(q), "External error: KVEX server connection failed");
      EXPECT_NE(q.error().to_string().find(node), std::string::npos) << q.error().to_string();
      auto d = h.delete_rows("tbl", one_box()).wait();
      EXPECT_EQ(data_code(d), DataCommandError::CurrentlyUnavailable);
      EXPECT_NE(d.error().to_string().find(node), std::string::npos) << d.error().to_string();
      // Nothing is asked that would answer without shard 1.
      EXPECT_EQ(n0.requests + n2.requests, 0);
    }
  }
}

// A schema node whose JSON names another table, or holds what table
// creation refuses, is unreadable: its table is unavailable, and no name is
// listed twice.
TEST_F(Session, ASchemaOfAnotherNameIsUnreadable) {
  testing::LogCapture cap;
  CountingNode n0;
  cluster(1, {{0, n0.node.addr()}});
  auto no_buckets = table("nob");
  ASSERT_TRUE(no_buckets.set_bucket_size(0));
  tree({json::array({"create", "/vorn-schema/hx/good1", schema_to_json(table("good1"))}),
        json::array({"create", "/vorn-schema/hx/good2", schema_to_json(table("good1"))}),
        json::array({"create", "/vorn-schema/hx/nob", schema_to_json(no_buckets)})});
  auto h = start_session(SessionConfig(hosts()));
  ASSERT_EQ(wait_status(h, Kind::Connected).kind, Kind::Connected);
  auto listed = h.list_tables().wait().value();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0], table("good1"));
  const struct {
    const char* table;
    std::string why;
  } cases[] = {
      {"good2", "the schema names table \"good1\", not \"good2\""},
      {"nob", "the bucket size is 0; a bucket holds at least 4096 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    const std::string table = c.table;
    auto s = h.table_schema(table).wait();
    EXPECT_EQ(kind_of(s), ErrorKind::TableUnavailable);
    auto q = h.range_query(table, one_box()).wait();
    EXPECT_EQ(kind_of(q), ErrorKind::TableUnavailable);
    EXPECT_EQ(q.error().to_string(), "Table " + table + " is unavailable: its schema cannot be read - " + c.why);
    EXPECT_EQ(records_starting(cap, log::Level::Warn,
                               "Table " + table +
                                   " is unavailable, its schema cannot be read: Coordination property "
                                   "/vorn-schema/hx/" +
                                   table + " corrupted - " + c.why),
              1);
  }
  EXPECT_EQ(n0.requests, 0);
}

// While no ZooKeeper server answers, the status says why for each server of
// the connect string; the session's failure in the end names them all.
TEST_F(Session, ConnectingSaysWhyTheServersDoNotAnswer) {
  const std::string dead = dead_address(), dead2 = dead_address();
  auto h = start_session(SessionConfig(dead + "," + dead2 + root_));
  const std::string why =
      "connecting to " + dead + ": Connection refused; connecting to " + dead2 + ": Connection refused";
  ASSERT_TRUE(eventually([&] { return h.status_now().text == why; })) << h.status_now().text;
  const auto st = h.status_now();
  EXPECT_EQ(st.kind, Kind::Disconnected);
  EXPECT_TRUE(st.connecting);
  EXPECT_EQ(wait_status(h, Kind::Failed).text, "Coordinator service unreachable - " + why);
}

}  // namespace
}  // namespace kvex
