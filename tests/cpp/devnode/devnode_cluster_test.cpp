// kvex-devnode processes against a real ZooKeeper server, spoken to through
// the driver's own connection code.
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "kvex/error/server_error.hpp"
#include "kvex/proto/connection.hpp"
#include "kvex/session/session.hpp"
#include "support/async_run.hpp"
#include "support/devnode_cluster.hpp"
#include "support/devnode_rows.hpp"
#include "support/row_types.hpp"
#include "support/scripted_reader.hpp"
#include "support/zookeeper_proxy.hpp"
#include "support/zookeeper_server.hpp"

namespace kvex {
namespace {

using namespace std::chrono_literals;
using proto::NodeConnection;
using proto::Outcome;
using proto::Request;
using proto::RequestKind;
using testing::DevCluster;
using testing::put;
using testing::RowBlock;
using testing::ZooKeeperServer;
using tcp = boost::asio::ip::tcp;

constexpr double kInf = std::numeric_limits<double>::infinity();

// Rows as byte strings, sorted, duplicates kept: a result must hold each
// row exactly once.
class RowSet {
 public:
  RowSet() = default;
  explicit RowSet(const Rows& rows) {
    auto it = rows.iter();
    while (auto r = it.next()) add(r->bytes);
    sort();
  }
  explicit RowSet(const RowBlock& b) {
    const std::size_t rs = b.rt->row_size();
    for (std::size_t at = 0; at < b.bytes.size(); at += rs) add({b.bytes.data() + at, rs});
    sort();
  }
  void add(std::span<const std::uint8_t> row) {
    rows_.emplace_back(reinterpret_cast<const char*>(row.data()), row.size());
  }
  void add(const RowSet& other) { rows_.insert(rows_.end(), other.rows_.begin(), other.rows_.end()); }
  void sort() { std::sort(rows_.begin(), rows_.end()); }
  std::size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }
  const std::vector<std::string>& rows() const { return rows_; }
  friend bool operator==(const RowSet&, const RowSet&) = default;
  // Keeps what a row's first 8 bytes (the key k) allow.
  template <class Pred>
  RowSet where_key(Pred keep) const {
    RowSet out;
    for (const auto& r : rows_)
      if (keep(load_le<std::int64_t>(reinterpret_cast<const std::uint8_t*>(r.data())))) out.rows_.push_back(r);
    return out;
  }

 private:
  std::vector<std::string> rows_;
};

// gtest prints a count rather than every row.
void PrintTo(const RowSet& s, std::ostream* os) { *os << s.size() << " rows"; }

RowSet row_set(const Rows& rows) { return RowSet(rows); }
RowSet row_set(const RowBlock& b) { return RowSet(b); }
RowSet joined(RowSet a, const RowSet& b) {
  a.add(b);
  a.sort();
  return a;
}

// The test's ZooKeeper server frozen (SIGSTOP) from construction until
// resume() or the end of the scope, and in any case after `limit`: what
// happens only after that waited for ZooKeeper to come back.
class FrozenZooKeeper {
 public:
  FrozenZooKeeper(ZooKeeperServer& zk, std::chrono::seconds limit) : zk_(zk) {
    zk_.pause();
    watchdog_ = std::thread([this, limit] {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, limit, [this] { return done_; });
      thawed_ = true;
      zk_.resume();
    });
  }
  ~FrozenZooKeeper() { resume(); }
  FrozenZooKeeper(const FrozenZooKeeper&) = delete;
  FrozenZooKeeper& operator=(const FrozenZooKeeper&) = delete;

  void resume() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    if (watchdog_.joinable()) watchdog_.join();
  }
  // True once the limit has thawed it.
  bool thawed_by_limit() const {
    std::lock_guard lock(mu_);
    return thawed_ && !done_;
  }

 private:
  ZooKeeperServer& zk_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false, thawed_ = false;
  std::thread watchdog_;
};

// Nodes that are killed must be seen gone soon: their registration lasts
// for their session timeout.
const std::vector<std::string> kShortSessions = {"--zk-session-timeout", "4000"};

class DevnodeCluster : public ::testing::Test {
 protected:
  // Granting the nodes the long sessions they ask for by default, as
  // scripts/cluster's server does.
  static void SetUpTestSuite() { zk_ = new ZooKeeperServer(testing::ZooKeeperOptions{.max_session_ms = 60000}); }
  static void TearDownTestSuite() {
    delete zk_;
    zk_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(zk_->ready()) << "ZooKeeper did not start:\n" << zk_->log(); }

  // A cluster below a chroot named after the test.
  std::unique_ptr<DevCluster> cluster(std::size_t n, std::vector<std::string> node_args = {}) {
    const std::string chroot = std::string("/") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    auto c = std::make_unique<DevCluster>(zk_->address(), chroot, n, std::move(node_args));
    EXPECT_TRUE(c->ready()) << c->error();
    return c;
  }

  // Points as the tests insert them: k (the cubing function's input and the
  // first index), v (the second index) and a range r (not indexed).
  static Schema points(const std::string& name = "points") {
    return testing::make_schema(testing::row_type({{"k", "i64"}, {"v", "f64"}, {"r", "f32range"}}, name), "k * 3 + 1",
                                {1.0, 0.5, 0.0});
  }
  static RowBlock point_rows(const Schema& s, std::int64_t first, std::size_t n) {
    RowBlock b(s.rtype(), n);
    for (std::size_t i = 0; i < n; ++i) {
      const auto k = first + static_cast<std::int64_t>(i);
      put<std::int64_t>(b.row(i), s.rtype(), 0, k);
      put<double>(b.row(i), s.rtype(), 1, static_cast<double>(k) * 0.25);
      put<float>(b.row(i), s.rtype(), 2, static_cast<float>(i));
      put<float>(b.row(i), s.rtype(), 2, static_cast<float>(i) + 1.5f, 1);
    }
    return b;
  }

  // Node 1 stopped and launched again on its port (its registration went
  // with it), copying its shards slowly; a connection made to it while it
  // copies, or null.
  std::shared_ptr<NodeConnection> relaunch_copying_slowly(DevCluster& c) {
    const std::string address = c.node(1).address();
    const std::string port = address.substr(address.rfind(':') + 1);
    static constexpr std::string_view kRegistered = "Registered as /hexaplex-nodes/node-1 ";
    const std::size_t registered = c.node(1).times_logged(kRegistered);
    if (c.node(1).stop() != 0 || !c.node(1).launch(c.connect_string(), 1, {"--port", port, "--copy-delay", "1500"})) {
      ADD_FAILURE() << "node 1 did not start again:\n" << c.node(1).log();
      return nullptr;
    }
    std::shared_ptr<NodeConnection> early;
    const bool made = eventually([&] {
      auto cn = run_.run(proto::connect_node(address, proto::ConnectOptions{ProtoVersion::V1_1, 20s}));
      if (cn) early = *cn;
      return cn.has_value();
    });
    if (!made) ADD_FAILURE() << "no connection to node 1 while it copies";
    // It registers once it has read the tables, and copies after that: what
    // comes now meets a node that knows the tables but does not answer yet.
    if (!eventually([&] { return c.node(1).times_logged(kRegistered) > registered; }))
      ADD_FAILURE() << "node 1 did not register again:\n" << c.node(1).log();
    return early;
  }

  std::shared_ptr<NodeConnection> connect(const std::string& addr, ProtoVersion v = ProtoVersion::V1_1) {
    auto c = run_.run(proto::connect_node(addr, proto::ConnectOptions{v, 20s}));
    if (!c) {
      ADD_FAILURE() << "connecting to " << addr << ": " << c.error().to_string();
      return nullptr;
    }
    return *c;
  }

  Result<Outcome> send(NodeConnection& c, Request req) {
    return run_.run([](NodeConnection& c, Request req) -> boost::asio::awaitable<Result<Outcome>> {
      co_return co_await proto::exchange(c, req);
    }(c, std::move(req)));
  }

  // The range query's outcome: rows, or the node's error.
  proto::RangeOutcome query(NodeConnection& c, const std::string& table, std::vector<Hrect> boxes) {
    auto r = send(
        c, Request{RequestKind::RangeQuery, table, std::make_shared<std::vector<Hrect>>(std::move(boxes)), nullptr});
    if (!r) throw std::runtime_error("range query failed: " + r.error().to_string());
    return std::get<proto::RangeOutcome>(std::move(*r));
  }
  RowSet query_rows(NodeConnection& c, const std::string& table, std::vector<Hrect> boxes) {
    auto out = query(c, table, std::move(boxes));
    if (auto* e = std::get_if<ServerError>(&out)) throw std::runtime_error("node answered " + e->to_string());
    return row_set(std::get<Rows>(out));
  }

  proto::InsertOutcome insert(NodeConnection& c, const std::string& table, const RowBlock& b) {
    auto rows = Rows::from_bytes(*b.rt, b.buf());
    if (!rows) throw std::runtime_error("bad test rows");
    auto r = send(c, Request{RequestKind::Insert, table, nullptr, std::make_shared<const Rows>(std::move(*rows))});
    if (!r) throw std::runtime_error("insert failed: " + r.error().to_string());
    return std::get<proto::InsertOutcome>(*r);
  }
  proto::DeleteOutcome remove(NodeConnection& c, const std::string& table, std::vector<Hrect> boxes) {
    auto r =
        send(c, Request{RequestKind::Delete, table, std::make_shared<std::vector<Hrect>>(std::move(boxes)), nullptr});
    if (!r) throw std::runtime_error("delete failed: " + r.error().to_string());
    return std::get<proto::DeleteOutcome>(*r);
  }

  // Connections to every running node of the cluster, in index order.
  std::vector<std::shared_ptr<NodeConnection>> connect_all(DevCluster& c, ProtoVersion v = ProtoVersion::V1_1) {
    std::vector<std::shared_ptr<NodeConnection>> out;
    for (std::size_t i = 0; i < c.size(); ++i)
      if (c.node(i).running()) out.push_back(connect(c.node(i).address(), v));
    return out;
  }
  // What the driver does: the same request to every node, results joined.
  RowSet query_all(const std::vector<std::shared_ptr<NodeConnection>>& conns, const std::string& table,
                   const std::vector<Hrect>& boxes) {
    RowSet all;
    for (const auto& c : conns) all.add(query_rows(*c, table, boxes));
    all.sort();
    return all;
  }
  std::uint64_t insert_all(const std::vector<std::shared_ptr<NodeConnection>>& conns, const std::string& table,
                           const RowBlock& b) {
    std::uint64_t n = 0;
    for (const auto& c : conns) {
      const auto r = insert(*c, table, b);
      EXPECT_FALSE(r.negative);
      n += r.count;
    }
    return n;
  }

  // Whole-table queries on every connection: each must be answered with
  // rows, and all of them together must be `want`, each row once.
  ::testing::AssertionResult every_node_answers(const std::vector<std::shared_ptr<NodeConnection>>& conns,
                                                const std::string& table, const RowSet& want) {
    RowSet all;
    for (std::size_t i = 0; i < conns.size(); ++i) {
      auto r = send(*conns[i], Request{RequestKind::RangeQuery, table,
                                       std::make_shared<std::vector<Hrect>>(std::vector<Hrect>{Hrect{}}), nullptr});
      if (!r) return ::testing::AssertionFailure() << "connection " << i << ": " << r.error().to_string();
      auto& out = std::get<proto::RangeOutcome>(*r);
      if (const auto* e = std::get_if<ServerError>(&out))
        return ::testing::AssertionFailure() << "connection " << i << " answered " << e->to_string();
      all.add(row_set(std::get<Rows>(out)));
    }
    all.sort();
    if (all != want) return ::testing::AssertionFailure() << all.size() << " rows instead of " << want.size();
    return ::testing::AssertionSuccess();
  }

  // Runs `probe` until it returns true; the nodes learn of ZooKeeper changes
  // a moment after they are made.
  template <class F>
  static bool eventually(F probe) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
      if (probe()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return probe();
  }

  static ZooKeeperServer* zk_;
  testing::AsyncRunner run_;
};

ZooKeeperServer* DevnodeCluster::zk_ = nullptr;

TEST_F(DevnodeCluster, RegistersItsAddressAndLeavesOnSigterm) {
  auto c = cluster(2);
  ASSERT_TRUE(c->ready());
  auto got = c->tree({{"get", "/hexaplex-nodes/node-0"}, {"get", "/hexaplex-nodes/node-1"}});
  ASSERT_TRUE(got.ok) << got.error;
  EXPECT_EQ(got.results[0], c->node(0).address());
  EXPECT_EQ(got.results[1], c->node(1).address());
  EXPECT_TRUE(c->node(0).address().starts_with("127.0.0.1:"));
  EXPECT_NE(c->node(0).address(), c->node(1).address());

  // SIGTERM closes the session: the registration goes at once, not after a
  // session timeout.
  EXPECT_EQ(c->node(1).stop(), 0) << c->node(1).log();
  EXPECT_TRUE(c->wait_registered({0}, 3s));
  // A node that is back registers again.
  ASSERT_TRUE(c->restart(1)) << c->node(1).log();
  EXPECT_TRUE(c->wait_registered({0, 1}));
}

TEST_F(DevnodeCluster, BadCommandLinesAreRefused) {
  // The options themselves are checked in-process; here, that the program
  // stops with status 2 rather than run without them.
  const std::vector<std::vector<std::string>> cases = {
      {}, {"--zk", zk_->address(), "--index", "-1"}, {"--zk", zk_->address(), "--index", "0", "--bogus"}};
  for (const auto& args : cases) {
    std::string line;
    for (const auto& a : args) line += a + " ";
    SCOPED_TRACE(line);
    // Everything the child needs is made before the fork: other threads of
    // this process may hold locks the child would wait for.
    std::vector<std::string> all = {testing::devnode_binary()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, 2);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
  }
}

TEST_F(DevnodeCluster, EveryRowComesBackExactlyOnceInBothLayouts) {
  auto c = cluster(3);
  ASSERT_TRUE(c->ready());
  const Schema s = points();
  ASSERT_TRUE(c->create_table(s).ok);
  const RowBlock rows = point_rows(s, -100, 300);
  // Inserted through every node, as the driver does: each keeps the rows of
  // its two shards and counts those of its own.
  auto conns = connect_all(*c);
  EXPECT_EQ(insert_all(conns, "points", rows), 300u);

  for (auto v : {ProtoVersion::V1_0, ProtoVersion::V1_1}) {
    SCOPED_TRACE(v == ProtoVersion::V1_0 ? "layout A" : "layout B");
    auto vc = connect_all(*c, v);
    EXPECT_EQ(query_all(vc, "points", {Hrect{}}), row_set(rows));
    EXPECT_EQ(query_all(vc, "points", {Hrect::from_intervals({{-kInf, kInf}, {-kInf, kInf}})}), row_set(rows));
    // k in [-10, 10] and v in [-1, 1], or k = 150; the unindexed third
    // dimension is ignored.
    RowBlock want(s.rtype());
    for (std::int64_t k = -4; k <= 4; ++k) {
      auto one = point_rows(s, k, 1);
      put<float>(one.row(0), s.rtype(), 2, static_cast<float>(k + 100));
      put<float>(one.row(0), s.rtype(), 2, static_cast<float>(k + 100) + 1.5f, 1);
      want.bytes.insert(want.bytes.end(), one.bytes.begin(), one.bytes.end());
    }
    auto last = point_rows(s, 150, 1);
    put<float>(last.row(0), s.rtype(), 2, 250.0f);
    put<float>(last.row(0), s.rtype(), 2, 251.5f, 1);
    want.bytes.insert(want.bytes.end(), last.bytes.begin(), last.bytes.end());
    const std::vector<Hrect> boxes = {Hrect::from_intervals({{-10, 10}, {-1, 1}, {1e9, 1e9}}),
                                      Hrect::from_intervals({{150, 150}})};
    EXPECT_EQ(query_all(vc, "points", boxes), row_set(want));
    EXPECT_TRUE(query_all(vc, "points", {}).empty());
  }

  // A layout-A result carries the table's name and the query's metadata.
  auto a = connect(c->node(0).address(), ProtoVersion::V1_0);
  auto out = query(*a, "points", {Hrect{}});
  const Rows& got = std::get<Rows>(out);
  EXPECT_EQ(got.rtype().name(), "points");
  ASSERT_TRUE(got.metadata());
  EXPECT_TRUE(got.metadata()->entries.find("guid"));
  EXPECT_TRUE(got.metadata()->entries.find("exec_time"));
}

TEST_F(DevnodeCluster, SuccessorAnswersForAStoppedNode) {
  auto c = cluster(3);
  ASSERT_TRUE(c->ready());
  const Schema s = points();
  ASSERT_TRUE(c->create_table(s).ok);
  const RowBlock rows = point_rows(s, 0, 120);
  EXPECT_EQ(insert_all(connect_all(*c), "points", rows), 120u);

  ASSERT_EQ(c->node(1).stop(), 0);
  ASSERT_TRUE(c->wait_registered({0, 2}));
  // Node 2 holds shard 1 as its replica and now answers for it.
  auto conns = connect_all(*c);
  ASSERT_EQ(conns.size(), 2u);
  EXPECT_TRUE(eventually([&] { return query_all(conns, "points", {Hrect{}}) == row_set(rows); }));

  // Rows inserted meanwhile are counted once too, and found.
  const RowBlock more = point_rows(s, 1000, 30);
  EXPECT_EQ(insert_all(conns, "points", more), 30u);
  RowSet both = row_set(rows);
  both.add(row_set(more));
  both.sort();
  EXPECT_EQ(query_all(conns, "points", {Hrect{}}), both);

  // A delete counts the stopped node's rows once too.
  const std::vector<Hrect> low = {Hrect::from_intervals({{0, 59}})};
  std::uint64_t removed = 0;
  for (const auto& cn : conns) {
    const auto r = remove(*cn, "points", low);
    EXPECT_FALSE(r.negative);
    removed += static_cast<std::uint64_t>(r.value);
  }
  EXPECT_EQ(removed, 60u);
  EXPECT_EQ(query_all(conns, "points", {Hrect{}}), both.where_key([](std::int64_t k) { return k >= 60; }));
}

TEST_F(DevnodeCluster, RestartedNodeCopiesItsShardsFromItsNeighbours) {
  auto c = cluster(3);
  ASSERT_TRUE(c->ready());
  const Schema s = points();
  ASSERT_TRUE(c->create_table(s).ok);
  const RowBlock rows = point_rows(s, 0, 150);
  EXPECT_EQ(insert_all(connect_all(*c), "points", rows), 150u);

  // Node 1 comes back with nothing in memory: before it registers, it takes
  // shard 1 from node 2 and shard 0 from node 0.
  ASSERT_EQ(c->node(1).stop(), 0);
  ASSERT_TRUE(c->wait_registered({0, 2}));
  ASSERT_TRUE(c->restart(1)) << c->node(1).log();
  auto conns = connect_all(*c);
  EXPECT_TRUE(eventually([&] { return query_all(conns, "points", {Hrect{}}) == row_set(rows); })) << c->node(1).log();
  // Its copy of shard 0 is whole: with node 0 gone, it answers for it.
  ASSERT_EQ(c->node(0).stop(), 0);
  ASSERT_TRUE(c->wait_registered({1, 2}));
  auto left = connect_all(*c);
  EXPECT_TRUE(eventually([&] { return query_all(left, "points", {Hrect{}}) == row_set(rows); }));
}

// A session of the driver against a cluster, with the checks the failover
// tests make through it.
class DriverView {
 public:
  explicit DriverView(const std::string& connect) : session_(start_session(SessionConfig(connect))) {}
  const SessionHandle& session() const { return session_; }

  // Waits until the session's live nodes are `want`: from then on it asks
  // exactly those.
  bool sees(const std::set<int>& want) const {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
      if (live() == want) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // The session's live nodes now.
  std::set<int> live() const {
    std::set<int> have;
    if (auto nodes = session_.list_nodes().wait())
      for (const auto& n : *nodes) have.insert(n.index);
    return have;
  }

  // Whole-table queries until three answers are whole; each answer must be
  // an error or hold every row of `want` exactly once, nothing else but rows
  // of `may` (at most once each), and one at least must come.
  ::testing::AssertionResult answers(const std::string& table, const RowSet& want, const RowSet& may = {}) const {
    int whole = 0, errors = 0;
    while (whole < 3 && errors < 200) {
      auto r = session_.range_query(table, {Hrect{}}).wait();
      if (!r) {
        ++errors;
        std::this_thread::sleep_for(20ms);
        continue;
      }
      const RowSet got = row_set(*r);
      std::map<std::string, int> count;
      for (const auto& row : got.rows()) ++count[row];
      std::size_t missing = 0, twice = 0;
      for (const auto& row : want.rows()) {
        const int n = count[row];
        count.erase(row);
        if (n == 0) ++missing;
        if (n > 1) ++twice;
      }
      for (const auto& row : may.rows()) {
        const auto it = count.find(row);
        if (it == count.end()) continue;
        if (it->second > 1) ++twice;
        count.erase(it);
      }
      if (missing || twice || !count.empty())
        return ::testing::AssertionFailure()
               << "an answer of " << r->len() << " rows missed " << missing << " of the " << want.size()
               << " rows, held " << twice << " more than once and " << count.size() << " never inserted";
      ++whole;
    }
    if (whole == 0) return ::testing::AssertionFailure() << "no answer held the rows; " << errors << " errors";
    return ::testing::AssertionSuccess();
  }

  // The rows' insert through the session, once it knows the table.
  Reply<std::uint64_t> insert(const std::string& table, const RowBlock& b) const {
    auto rows = *Rows::from_bytes(*b.rt, b.buf());
    // The session learns of a new table through its watch; until then it
    // refuses the insert without sending it.
    auto r = session_.insert_rows(table, rows).wait();
    for (int k = 0; k < 500 && !r && r.error().kind == ErrorKind::UnknownTable; ++k) {
      std::this_thread::sleep_for(20ms);
      r = session_.insert_rows(table, rows).wait();
    }
    return r;
  }

 private:
  SessionHandle session_;
};

// The driver and a node learn that a registration came or went through
// watches of their own, and the driver may ask the node before the node has
// handled its watch. Node 2, which holds the replica of node 1's shard, is
// started to take in every change of the live nodes a minute late, so it
// loses that race every time; its answers and counts must rest on the
// registrations as they are when the request comes all the same.
TEST_F(DevnodeCluster, ASuccessorWithALateWatchAnswersAsTheRegistrationsAre) {
  auto c = cluster(3, kShortSessions);
  ASSERT_TRUE(c->ready());
  ASSERT_EQ(c->node(2).stop(), 0);
  ASSERT_TRUE(c->restart(2, {"--nodes-watch-delay", "60000"})) << c->node(2).log();
  // Rows in every shard: the key modulo 3.
  const Schema s = testing::make_schema(points().rtype(), "k", {1.0, 0.5, 0.0});
  ASSERT_TRUE(c->create_table(s).ok);
  DriverView driver(c->connect_string());
  ASSERT_TRUE(driver.sees({0, 1, 2}));
  const RowBlock first = point_rows(s, 0, 300);
  auto added = driver.insert("points", first);
  ASSERT_TRUE(added);
  EXPECT_EQ(*added, 300u);
  RowSet all = row_set(first);
  EXPECT_TRUE(driver.answers("points", all));

  // Node 1 dies; node 2 must answer for its shard as soon as the
  // registration is gone, and count the rows it keeps for it.
  c->node(1).kill();
  ASSERT_TRUE(driver.sees({0, 2}));
  EXPECT_TRUE(driver.answers("points", all));
  const RowBlock more = point_rows(s, 1000, 30);
  added = driver.insert("points", more);
  ASSERT_TRUE(added);
  EXPECT_EQ(*added, 30u);
  all = joined(all, row_set(more));
  EXPECT_TRUE(driver.answers("points", all));

  // Node 1 is back with a copy of its shard; node 2 must stop answering
  // for it as soon as the registration is there, and stop counting it.
  ASSERT_TRUE(c->restart(1)) << c->node(1).log();
  ASSERT_TRUE(driver.sees({0, 1, 2}));
  EXPECT_TRUE(driver.answers("points", all));
  // A node refuses writes on connections opened before it began answering
  // (they may predate its copy): this session connected while node 1
  // copied, so the delete goes through one opened since.
  DriverView later(c->connect_string());
  ASSERT_TRUE(later.sees({0, 1, 2}));
  const auto removed = later.session().delete_rows("points", {Hrect::from_intervals({{0, 59}})}).wait();
  ASSERT_TRUE(removed) << removed.error().to_string();
  EXPECT_EQ(*removed, 60u);
  EXPECT_TRUE(driver.answers("points", all.where_key([](std::int64_t k) { return k >= 60; })));
}

// A node that comes back copies the rows of its shards from its neighbours
// before it answers; here the copy is slowed down. Rows inserted meanwhile
// must be neither lost nor doubled: every insert the driver acknowledged is
// found exactly once, and rows of one that failed at most once.
TEST_F(DevnodeCluster, RowsInsertedWhileANodeCopiesItsShardsAreKept) {
  auto c = cluster(3);
  ASSERT_TRUE(c->ready());
  const Schema s = testing::make_schema(points().rtype(), "k", {1.0, 0.5, 0.0});
  ASSERT_TRUE(c->create_table(s).ok);
  DriverView driver(c->connect_string());
  ASSERT_TRUE(driver.sees({0, 1, 2}));
  const RowBlock first = point_rows(s, 0, 300);
  ASSERT_EQ(driver.insert("points", first).value_or(0), 300u);
  RowSet acked = row_set(first), failed;

  ASSERT_EQ(c->node(1).stop(), 0);
  ASSERT_TRUE(driver.sees({0, 2}));
  ASSERT_TRUE(c->node(1).launch(c->connect_string(), 1, {"--copy-delay", "2000"}));
  // Batches of three rows, one in each shard, from before the driver sees
  // node 1 again until well after.
  int after = 0;
  for (std::int64_t key = 10000; after < 30; key += 3) {
    const RowBlock b = point_rows(s, key, 3);
    const auto n = driver.insert("points", b);
    (n && *n == 3 ? acked : failed).add(row_set(b));
    if (driver.live() == std::set<int>{0, 1, 2}) ++after;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(c->node(1).wait_ready()) << c->node(1).log();
  acked.sort();
  failed.sort();
  EXPECT_TRUE(driver.answers("points", acked, failed)) << c->node(1).log();
}

// An insert can reach a node that is copying its shards and be read only
// once the copy is done, while the neighbour it copied from had stored it
// before: taken then, it would be held twice. Writes on a connection opened
// before the node began answering are refused by closing the connection;
// one opened since is served.
TEST_F(DevnodeCluster, WritesOnAConnectionOlderThanTheCopyAreRefused) {
  auto c = cluster(3);
  ASSERT_TRUE(c->ready());
  const Schema s = points();
  ASSERT_TRUE(c->create_table(s).ok);
  auto early = relaunch_copying_slowly(*c);
  ASSERT_TRUE(early);
  ASSERT_TRUE(c->node(1).wait_ready()) << c->node(1).log();
  const RowBlock rows = point_rows(s, 0, 3);
  auto rows_of = [&] { return std::make_shared<const Rows>(*Rows::from_bytes(*rows.rt, rows.buf())); };
  EXPECT_FALSE(send(*early, Request{RequestKind::Insert, "points", nullptr, rows_of()}));
  EXPECT_FALSE(send(*early, Request{RequestKind::Delete, "points",
                                    std::make_shared<const std::vector<Hrect>>(std::vector<Hrect>{Hrect{}}), nullptr}));
  auto fresh = connect_all(*c);
  const auto added = send(*fresh[1], Request{RequestKind::Insert, "points", nullptr, rows_of()});
  ASSERT_TRUE(added) << added.error().to_string();
  EXPECT_TRUE(c->node(1).logged("began answering after this connection was opened")) << c->node(1).log();
}

// An insert whose header came in before the node began answering, and whose
// rows came after: the copy of the shards may already hold them, so it is
// refused where the rows would be stored, not only where the header came.
TEST_F(DevnodeCluster, AnInsertWhoseTermBeganWhileItsRowsCameInIsRefused) {
  auto c = cluster(3);
  ASSERT_TRUE(c->ready());
  const Schema s = points();
  ASSERT_TRUE(c->create_table(s).ok);
  auto early = relaunch_copying_slowly(*c);
  ASSERT_TRUE(early);
  const RowBlock rows = point_rows(s, 0, 3);
  const Request insert{RequestKind::Insert, "points", nullptr,
                       std::make_shared<const Rows>(*Rows::from_bytes(*rows.rt, rows.buf()))};
  auto enc = proto::encode_request(insert, ProtoVersion::V1_1);
  ASSERT_TRUE(enc);
  std::vector<std::uint8_t> body;
  for (const auto& p : enc->pieces()) {
    const auto* b = static_cast<const std::uint8_t*>(p.data());
    body.insert(body.end(), b, b + p.size());
  }
  const proto::Guid guid = proto::Guid{}.next();
  auto header = proto::encode_request_header(guid, enc->opcode(), body.size());
  ASSERT_TRUE(header);
  // The header and the start of the body while the node still copies...
  boost::asio::write(early->socket(), boost::asio::buffer(*header));
  boost::asio::write(early->socket(), boost::asio::buffer(body.data(), body.size() - 1));
  ASSERT_TRUE(c->node(1).wait_ready()) << c->node(1).log();
  // ...the last byte once it answers.
  boost::asio::write(early->socket(), boost::asio::buffer(body.data() + body.size() - 1, 1));
  auto answer = run_.run(proto::read_response(early->reader(), guid, RequestKind::Insert, ProtoVersion::V1_1));
  ASSERT_TRUE(answer) << answer.error().to_string();
  EXPECT_TRUE(std::get<proto::InsertOutcome>(*answer).negative);
  EXPECT_TRUE(c->node(1).logged("Insert into points refused: node 1 began answering after this connection was opened"))
      << c->node(1).log();
  // Stored nowhere on node 1.
  auto fresh = connect_all(*c);
  EXPECT_TRUE(query_rows(*fresh[1], "points", {Hrect{}}).empty());
}

// A node killed and started again on its port finds its old registration,
// which holds the same address, until the old session expires. It must not
// take it for its own: its successor does not answer for its shard while
// that registration is there, and it has not copied the shard yet.
TEST_F(DevnodeCluster, ANodeBackOnItsPortWaitsForItsOldRegistrationToGo) {
  auto c = cluster(3, kShortSessions);
  ASSERT_TRUE(c->ready());
  const Schema s = points();
  ASSERT_TRUE(c->create_table(s).ok);
  // Every point is in shard 1 (k * 3 + 1 modulo 3): node 1's own.
  const RowBlock rows = point_rows(s, 0, 150);
  EXPECT_EQ(insert_all(connect_all(*c), "points", rows), 150u);

  const std::string address = c->node(1).address();
  const std::string port = address.substr(address.rfind(':') + 1);
  c->node(1).kill();
  ASSERT_TRUE(c->node(1).launch(c->connect_string(), 1, c->args_with({"--port", port})));
  // Until the old registration goes, node 1 answers with an error, never
  // with a shard it does not hold yet (once it has registered and copied
  // it, with all of it).
  std::shared_ptr<NodeConnection> back;
  ASSERT_TRUE(eventually([&] {
    auto cn = run_.run(proto::connect_node(address, proto::ConnectOptions{ProtoVersion::V1_1, 20s}));
    if (cn) back = *cn;
    return cn.has_value();
  }));
  auto early = query(*back, "points", {Hrect{}});
  if (const auto* rows_back = std::get_if<Rows>(&early))
    EXPECT_EQ(row_set(*rows_back), row_set(rows));
  else
    EXPECT_EQ(std::get<ServerError>(early).code(), static_cast<std::uint32_t>(StatusCode::ExternalNoDatabase));

  ASSERT_TRUE(c->node(1).wait_ready()) << c->node(1).log();
  EXPECT_EQ(c->node(1).address(), address);
  EXPECT_EQ(query_all(connect_all(*c), "points", {Hrect{}}), row_set(rows)) << c->node(1).log();
}

TEST_F(DevnodeCluster, DeletesReachTheReplicaToo) {
  auto c = cluster(3);
  ASSERT_TRUE(c->ready());
  const Schema s = points();
  ASSERT_TRUE(c->create_table(s).ok);
  const RowBlock rows = point_rows(s, 0, 90);
  auto conns = connect_all(*c);
  EXPECT_EQ(insert_all(conns, "points", rows), 90u);
  const std::vector<Hrect> box = {Hrect::from_intervals({{10, 39}})};
  std::int64_t removed = 0;
  for (const auto& cn : conns) removed += remove(*cn, "points", box).value;
  EXPECT_EQ(removed, 30);
  // A second delete of the same box finds nothing.
  for (const auto& cn : conns) EXPECT_EQ(remove(*cn, "points", box).value, 0);

  // Node 0's rows now come from its replica on node 1: the deleted ones
  // must not come back.
  ASSERT_EQ(c->node(0).stop(), 0);
  ASSERT_TRUE(c->wait_registered({1, 2}));
  const RowSet rest = row_set(rows).where_key([](std::int64_t k) { return k < 10 || k > 39; });
  auto left = connect_all(*c);
  EXPECT_TRUE(eventually([&] { return query_all(left, "points", {Hrect{}}) == rest; }));
}

TEST_F(DevnodeCluster, UnknownTablesAreAnsweredAsSuch) {
  auto c = cluster(1);
  ASSERT_TRUE(c->ready());
  const Schema s = points();
  for (auto v : {ProtoVersion::V1_0, ProtoVersion::V1_1}) {
    auto cn = connect(c->node(0).address(), v);
    auto out = query(*cn, "nope", {Hrect{}});
    ASSERT_TRUE(std::holds_alternative<ServerError>(out));
    EXPECT_EQ(std::get<ServerError>(out).to_string(), "External error: Unknown KVEX table: nope");
    // Names that are no ZooKeeper node name are simply unknown.
    for (const char* name : {"", "a/b", "..", "/vorn-schema/hx"}) {
      SCOPED_TRACE(name);
      auto odd = query(*cn, name, {Hrect{}});
      ASSERT_TRUE(std::holds_alternative<ServerError>(odd));
      EXPECT_EQ(std::get<ServerError>(odd).to_string(), std::string("External error: Unknown KVEX table: ") + name);
    }
    EXPECT_TRUE(insert(*cn, "nope", point_rows(s, 0, 3)).negative);
    EXPECT_TRUE(remove(*cn, "nope", {Hrect{}}).negative);
  }
  auto cn = connect(c->node(0).address());
  // A table made a moment ago is known at once, even before the node's
  // watch tells it.
  ASSERT_TRUE(c->create_table(s).ok);
  const auto added = insert(*cn, "points", point_rows(s, 0, 5));
  EXPECT_FALSE(added.negative);
  EXPECT_EQ(added.count, 5u);
  // Rows of another size than the table's are refused.
  const Schema other = testing::make_schema(testing::row_type({{"k", "i64"}}, "points"), "k", {1.0});
  EXPECT_TRUE(insert(*cn, "points", RowBlock(other.rtype(), 3)).negative);
  // Dropped and made again at once, with the same schema: a new, empty table.
  auto again = c->tree({{"delete", "/vorn-schema/hx/points"}, {"create", "/vorn-schema/hx/points", schema_to_json(s)}});
  ASSERT_TRUE(again.ok) << again.error;
  EXPECT_TRUE(eventually([&] {
    auto out = query(*cn, "points", {Hrect{}});
    return std::holds_alternative<Rows>(out) && std::get<Rows>(out).len() == 0;
  }));
  // A dropped table is unknown again.
  ASSERT_TRUE(c->drop_table("points").ok);
  EXPECT_TRUE(eventually([&] { return std::holds_alternative<ServerError>(query(*cn, "points", {Hrect{}})); }));
}

TEST_F(DevnodeCluster, MalformedRequestClosesOnlyItsConnection) {
  auto c = cluster(1);
  ASSERT_TRUE(c->ready());
  const Schema s = points();
  ASSERT_TRUE(c->create_table(s).ok);
  auto good = connect(c->node(0).address());
  EXPECT_EQ(insert(*good, "points", point_rows(s, 0, 10)).count, 10u);

  using testing::Bytes;
  auto frame = [](std::uint32_t opcode, const std::vector<std::uint8_t>& body) {
    return Bytes().u64(1).u64(0).u32(static_cast<std::uint32_t>(body.size() + 4)).u32(opcode).bytes(body).vec();
  };
  auto cut = frame(9, Bytes().text("points").u32(0).vec());
  cut.resize(cut.size() - 3);
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
  };
  const Case cases[] = {
      {"unknown opcode", frame(77, Bytes().text("points").u32(0).vec())},
      {"size without room for the opcode", Bytes().u64(1).u64(0).u32(2).u32(9).vec()},
      {"name longer than the body", frame(9, Bytes().u32(1000).raw("points", 6).u32(0).vec())},
      {"box count beyond the body", frame(6, Bytes().text("points").u32(1000000).vec())},
      {"bytes after the boxes", frame(3, Bytes().text("points").u32(0).u8(0).vec())},
      {"insert body too short", frame(5, Bytes().u32(0).u32(0).vec())},
      {"insert name longer than the body", frame(5, Bytes().u32(100).u32(0).u32(0).vec())},
      {"frame cut short", cut},
  };
  boost::asio::io_context io;
  const auto colon = c->node(0).address().rfind(':');
  const tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"),
                         static_cast<unsigned short>(std::stoi(c->node(0).address().substr(colon + 1))));
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.what);
    tcp::socket bad(io);
    bad.connect(ep);
    boost::asio::write(bad, boost::asio::buffer(cs.bytes));
    if (std::string_view(cs.what) == "frame cut short") bad.shutdown(tcp::socket::shutdown_send);
    // The node closes the connection without an answer.
    timeval tv{20, 0};
    ::setsockopt(bad.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::array<std::uint8_t, 64> buf;
    boost::system::error_code ec;
    const auto n = bad.read_some(boost::asio::buffer(buf), ec);
    EXPECT_EQ(ec, boost::asio::error::eof) << ec.message();
    EXPECT_EQ(n, 0u);
    // The other connection is served all along.
    EXPECT_EQ(query_rows(*good, "points", {Hrect{}}).size(), 10u);
  }
  EXPECT_TRUE(c->node(0).running());
  auto fresh = connect(c->node(0).address());
  EXPECT_EQ(query_rows(*fresh, "points", {Hrect::from_intervals({{0, 4}})}).size(), 5u);
}

TEST_F(DevnodeCluster, LargeResultsStreamWhole) {
  auto c = cluster(1);
  ASSERT_TRUE(c->ready());
  const Schema s = points();
  ASSERT_TRUE(c->create_table(s).ok);
  auto cn = connect(c->node(0).address());
  // 4 batches of 25,000 rows of 32 bytes: 3.2 MB in several segments.
  RowSet all, odd;
  for (int b = 0; b < 4; ++b) {
    RowBlock rows = point_rows(s, b * 25000, 25000);
    // Every other row gets a negative v, so a query on v >= 0 selects rows
    // one by one: many small runs.
    for (std::size_t i = 1; i < rows.count(); i += 2)
      put<double>(rows.row(i), s.rtype(), 1, -1.0 - static_cast<double>(i));
    EXPECT_EQ(insert(*cn, "points", rows).count, 25000u);
    all.add(row_set(rows));
    for (std::size_t i = 0; i < rows.count(); i += 2) odd.add(rows.row(i));
  }
  all.sort();
  odd.sort();
  for (auto v : {ProtoVersion::V1_0, ProtoVersion::V1_1}) {
    SCOPED_TRACE(v == ProtoVersion::V1_0 ? "layout A" : "layout B");
    auto vc = connect(c->node(0).address(), v);
    EXPECT_EQ(query_rows(*vc, "points", {Hrect{}}), all);
    EXPECT_EQ(query_rows(*vc, "points", {Hrect::from_intervals({{-kInf, kInf}, {0, kInf}})}), odd);
  }
}

TEST_F(DevnodeCluster, NewClusterSizeMovesTheShards) {
  auto c = cluster(2);
  ASSERT_TRUE(c->ready());
  const Schema s = points();
  ASSERT_TRUE(c->create_table(s).ok);
  const RowBlock rows = point_rows(s, 0, 40);
  auto conns = connect_all(*c);
  EXPECT_EQ(insert_all(conns, "points", rows), 40u);
  // With one node in the cluster, node 0 holds everything (it had every row
  // as owner or replica) and node 1, outside the cluster, nothing.
  ASSERT_TRUE(c->set_node_count(1).ok);
  EXPECT_TRUE(eventually([&] { return query_rows(*conns[1], "points", {Hrect{}}).empty(); }));
  EXPECT_EQ(query_rows(*conns[0], "points", {Hrect{}}), row_set(rows));
}

// A session that serves several calls at once and asks reads again: while
// nodes are killed and started again in a loop, every answer it gives is an
// error or holds every row exactly once, never fewer and never more.
TEST_F(DevnodeCluster, ServingSessionsAnswerWholeOrNotAtAllWhileNodesComeAndGo) {
  auto c = cluster(3, kShortSessions);
  ASSERT_TRUE(c->ready());
  const Schema s = testing::make_schema(points().rtype(), "k", {1.0, 0.5, 0.0});
  ASSERT_TRUE(c->create_table(s).ok);
  DriverView driver(c->connect_string());
  ASSERT_TRUE(driver.sees({0, 1, 2}));
  const RowBlock rows = point_rows(s, 0, 600);
  ASSERT_EQ(driver.insert("points", rows).value_or(0), 600u);
  const RowSet want = row_set(rows);

  SessionConfig cfg(c->connect_string());
  cfg.keep_serving();
  auto serving = start_session(cfg);
  std::atomic<bool> done{false};
  std::atomic<int> whole{0}, errors{0}, wrong{0};
  std::mutex mu;
  std::string first_wrong;
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!done) {
        auto r = serving.range_query("points", {Hrect{}}).wait();
        if (!r) {
          ++errors;
          std::this_thread::sleep_for(5ms);
          continue;
        }
        if (row_set(*r) == want) {
          ++whole;
          continue;
        }
        ++wrong;
        std::lock_guard lock(mu);
        if (first_wrong.empty()) first_wrong = std::to_string(r->len()) + " rows instead of 600";
      }
    });
  }
  for (int cycle = 0; cycle < 3; ++cycle) {
    const int victim = cycle % 3;
    c->node(static_cast<std::size_t>(victim)).kill();
    std::set<int> rest = {0, 1, 2};
    rest.erase(victim);
    ASSERT_TRUE(driver.sees(rest));
    ASSERT_TRUE(c->restart(static_cast<std::size_t>(victim))) << c->node(static_cast<std::size_t>(victim)).log();
    ASSERT_TRUE(driver.sees({0, 1, 2}));
    std::this_thread::sleep_for(300ms);
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(wrong.load(), 0) << first_wrong;
  EXPECT_GT(whole.load(), 0);
  std::fprintf(stderr, "answers while nodes came and went: %d whole, %d errors\n", whole.load(), errors.load());
  // The session counted every answer, and every change of the cluster.
  const auto m = serving.metrics();
  const auto& q = m.commands[static_cast<std::size_t>(CommandKind::RangeQuery)];
  EXPECT_EQ(q.ok, static_cast<std::uint64_t>(whole.load()));
  EXPECT_EQ(q.count, static_cast<std::uint64_t>(whole.load() + errors.load()));
  EXPECT_EQ(m.rows_received, 600u * static_cast<std::uint64_t>(whole.load()));
  EXPECT_GE(m.view_reloads, 6u);  // each node went and came back
  EXPECT_GE(m.connection_sets_dropped, 3u);
}

// ZooKeeper out of reach for less than the nodes' session timeout: the
// nodes answer by the registrations they last read, and a session that
// serves from its last view gets whole answers all through.
TEST_F(DevnodeCluster, QueriesAreAnsweredWhileZooKeeperIsAwayBriefly) {
  testing::ZooKeeperProxy proxy(zk_->port());
  DevCluster c(proxy.address(), "/" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()), 3);
  ASSERT_TRUE(c.ready()) << c.error();
  const Schema s = points();
  ASSERT_TRUE(c.create_table(s).ok);
  DriverView driver(c.connect_string());
  ASSERT_TRUE(driver.sees({0, 1, 2}));
  const RowBlock rows = point_rows(s, 0, 300);
  ASSERT_EQ(driver.insert("points", rows).value_or(0), 300u);
  const RowSet want = row_set(rows);

  SessionConfig cfg(c.connect_string());
  cfg.keep_serving();
  auto serving = start_session(cfg);
  ASSERT_TRUE(eventually([&] { return serving.status_now().kind == LoopStatus::Kind::Connected; }));
  ASSERT_TRUE(eventually([&] {
    auto r = serving.range_query("points", {Hrect{}}).wait();
    return r && row_set(*r) == want;
  }));
  proxy.set_mode(testing::ZooKeeperProxy::Mode::Down);
  const auto until = std::chrono::steady_clock::now() + 2500ms;
  int answers = 0;
  while (std::chrono::steady_clock::now() < until) {
    auto r = serving.range_query("points", {Hrect{}}).wait();
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(row_set(*r), want);
    EXPECT_EQ(serving.status_now().kind, LoopStatus::Kind::Connected);
    ++answers;
    std::this_thread::sleep_for(50ms);
  }
  proxy.set_mode(testing::ZooKeeperProxy::Mode::Up);
  // Usually dozens: the nodes' clients see their connections go, and the
  // nodes answer from their last registrations at once.
  EXPECT_GE(answers, 1);
  EXPECT_TRUE(driver.answers("points", want));
}

// ZooKeeper frozen for longer than the nodes' sessions used to last: the
// nodes answer every request from the registrations they read last, at
// once rather than after a read that cannot come back, and count inserts
// by them; once ZooKeeper is back on the same sessions they serve again at
// once, still registered.
TEST_F(DevnodeCluster, NodesAnswerFromTheirLastRegistrationsWhileZooKeeperIsFrozen) {
  auto c = cluster(3);
  ASSERT_TRUE(c->ready());
  // Rows in every shard: the key modulo 3.
  const Schema s = testing::make_schema(points().rtype(), "k", {1.0, 0.5, 0.0});
  ASSERT_TRUE(c->create_table(s).ok);
  auto conns = connect_all(*c);
  const RowBlock first = point_rows(s, 0, 300);
  EXPECT_EQ(insert_all(conns, "points", first), 300u);
  RowSet want = row_set(first);
  ASSERT_TRUE(every_node_answers(conns, "points", want));
  std::vector<std::size_t> registered;
  for (std::size_t i = 0; i < 3; ++i) registered.push_back(c->node(i).times_logged("Registered as "));

  int rounds = 0;
  {
    // Thawed long before the nodes' clients would give their connections
    // up (two thirds of the session timeout): an answer that waits for a
    // read comes only after that.
    FrozenZooKeeper frozen(*zk_, 15s);
    const auto until = std::chrono::steady_clock::now() + 8s;
    for (std::int64_t key = 1000; std::chrono::steady_clock::now() < until; key += 3) {
      ASSERT_TRUE(every_node_answers(conns, "points", want)) << "round " << rounds << "\n" << c->node(0).log();
      const RowBlock more = point_rows(s, key, 3);
      ASSERT_EQ(insert_all(conns, "points", more), 3u) << "round " << rounds;
      want = joined(want, row_set(more));
      ASSERT_FALSE(frozen.thawed_by_limit()) << "round " << rounds << " waited for ZooKeeper to come back";
      ++rounds;
      std::this_thread::sleep_for(100ms);  // a client's pace, not a wait for anything
    }
  }
  EXPECT_GT(rounds, 0);
  EXPECT_TRUE(every_node_answers(conns, "points", want));
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(c->node(i).times_logged("Registered as "), registered[i]) << c->node(i).log();
    EXPECT_FALSE(c->node(i).logged("ZooKeeper session ended")) << c->node(i).log();
  }
}

// ZooKeeper frozen for longer than the nodes' sessions: they end, and node
// 1 is killed meanwhile. Once ZooKeeper is back the nodes register again
// and serve every row exactly once, without giving up on a copy: the two
// that kept their rows keep them (a neighbour that does not answer either
// holds none newer), and node 1, started anew, copies its shards from them
// rather than wait for neighbours that wait for it.
TEST_F(DevnodeCluster, AfterTheirSessionsExpiredNodesServeEveryRowAgain) {
  auto c = cluster(3, {"--zk-session-timeout", "2500"});
  ASSERT_TRUE(c->ready());
  const Schema s = testing::make_schema(points().rtype(), "k", {1.0, 0.5, 0.0});
  ASSERT_TRUE(c->create_table(s).ok);
  const RowBlock first = point_rows(s, 0, 300);
  EXPECT_EQ(insert_all(connect_all(*c), "points", first), 300u);
  RowSet want = row_set(first);
  std::vector<std::size_t> ended;
  for (std::size_t i = 0; i < 3; ++i) ended.push_back(c->node(i).times_logged("ZooKeeper session ended"));
  {
    FrozenZooKeeper frozen(*zk_, 60s);
    ASSERT_TRUE(eventually([&] {
      for (std::size_t i = 0; i < 3; ++i)
        if (c->node(i).times_logged("ZooKeeper session ended") == ended[i]) return false;
      return true;
    })) << c->node(0).log();
    c->node(1).kill();
  }
  ASSERT_TRUE(c->restart(1)) << c->node(1).log();
  EXPECT_TRUE(eventually([&] { return bool(every_node_answers(connect_all(*c), "points", want)); }))
      << every_node_answers(connect_all(*c), "points", want).message() << "\n"
      << c->node(0).log();
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(c->node(i).logged("could not be copied")) << c->node(i).log();
  }
  EXPECT_TRUE(c->node(1).logged("rows of shard 1 copied from node 2")) << c->node(1).log();
  EXPECT_TRUE(c->node(1).logged("rows of shard 0 copied from node 0")) << c->node(1).log();
  // And they store and count again.
  auto conns = connect_all(*c);
  const RowBlock more = point_rows(s, 1000, 30);
  EXPECT_EQ(insert_all(conns, "points", more), 30u);
  EXPECT_TRUE(every_node_answers(conns, "points", joined(want, row_set(more))));
}

// "/node-count" and a table's schema node turned into values the nodes
// cannot use, and back: the nodes keep their shards and rows all through,
// and say what they refused.
TEST_F(DevnodeCluster, CorruptCoordinationValuesCostNoRows) {
  auto c = cluster(3);
  ASSERT_TRUE(c->ready());
  const Schema s = testing::make_schema(points().rtype(), "k", {1.0, 0.5, 0.0});
  ASSERT_TRUE(c->create_table(s).ok);
  auto conns = connect_all(*c);
  const RowBlock rows = point_rows(s, 0, 1000);
  EXPECT_EQ(insert_all(conns, "points", rows), 1000u);
  const RowSet want = row_set(rows);
  ASSERT_TRUE(every_node_answers(conns, "points", want));

  // Waits until every node has logged `text` once more than `before`.
  auto logged_again = [&](const std::string& text, const std::vector<std::size_t>& before) {
    return eventually([&] {
      for (std::size_t i = 0; i < 3; ++i)
        if (c->node(i).times_logged(text) <= before[i]) return false;
      return true;
    });
  };
  auto counts = [&](const std::string& text) {
    std::vector<std::size_t> n;
    for (std::size_t i = 0; i < 3; ++i) n.push_back(c->node(i).times_logged(text));
    return n;
  };
  // After a value is written, a new table: once every node has listed it,
  // it has read the value too (the changes come in order).
  int markers = 0;
  auto taken_in = [&] {
    const std::string name = "marker" + std::to_string(markers++);
    const auto before = counts("Table " + name + " added");
    return c->create_table(testing::make_schema(testing::row_type({{"k", "i64"}}, name), "k", {1.0})).ok &&
           logged_again("Table " + name + " added", before);
  };

  struct Bad {
    const char* what;
    nlohmann::json op;
    std::string logged;
  };
  const Bad bad[] = {
      {"zero", {"set", "/node-count", "0"}, "/node-count holds \"0\", not a cluster size: keeping the cluster size 3"},
      {"letters",
       {"set", "/node-count", "abc"},
       "/node-count holds \"abc\", not a cluster size: keeping the cluster size 3"},
      {"missing", {"delete", "/node-count"}, "/node-count is missing: keeping the cluster size 3"},
      {"a schema that is no JSON",
       {"set", "/vorn-schema/hx/points", "{not json"},
       "/vorn-schema/hx/points holds no schema the node can read"},
      {"an empty schema node",
       {"set", "/vorn-schema/hx/points", ""},
       "/vorn-schema/hx/points holds no schema the node can read"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.what);
    const auto before = counts(b.logged);
    ASSERT_TRUE(c->tree({b.op}).ok);
    ASSERT_TRUE(taken_in()) << c->node(0).log();
    EXPECT_TRUE(every_node_answers(conns, "points", want)) << c->node(0).log();
    EXPECT_TRUE(logged_again(b.logged, before)) << c->node(0).log();
    const bool schema = b.op[1] != "/node-count";
    ASSERT_TRUE(c->tree({schema ? nlohmann::json{"set", "/vorn-schema/hx/points", schema_to_json(s)}
                                : nlohmann::json{"set", "/node-count", "3"}})
                    .ok);
    ASSERT_TRUE(taken_in()) << c->node(0).log();
    EXPECT_TRUE(every_node_answers(conns, "points", want)) << c->node(0).log();
  }
  // A good new size is taken: node 2, outside a cluster of two, holds nothing.
  ASSERT_TRUE(c->set_node_count(2).ok);
  EXPECT_TRUE(eventually([&] { return query_rows(*conns[2], "points", {Hrect{}}).empty(); }));
}

}  // namespace
}  // namespace kvex
