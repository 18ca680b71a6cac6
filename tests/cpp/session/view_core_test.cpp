// The session's decisions about its view, driven with events and time
// points alone: no ZooKeeper, no socket, no sleep. What a reconnect on the
// same ZooKeeper session keeps and what it changes, what an expiry and its
// new session do, how attempts back off while the service is away, what a
// change that comes while the view is read does to lanes, when a view is
// kept or replaced, and what an unreadable schema or a value that cannot be
// used costs.
#include "kvex/session/view_core.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "kvex/schema/compat.hpp"
#include "kvex/session/lanes.hpp"
#include "support/log_capture.hpp"
#include "support/row_types.hpp"

namespace kvex::detail {
namespace {

using namespace std::chrono_literals;
using Kind = LoopStatus::Kind;

const Clock::time_point t0 = Clock::time_point() + 1000h;

coord::LiveNodes nodes(std::vector<std::pair<int, std::string>> live) {
  coord::LiveNodes out;
  for (const auto& [i, addr] : live) {
    out.nodes.push_back(coord::Node{i, addr});
    out.paths.push_back("/hexaplex-nodes/node-" + std::to_string(i));
  }
  return out;
}

Schema table(const std::string& name) {
  auto s = Schema::from_row_type(testing::row_type({{"v", "u64"}}, name));
  if (!s) throw std::runtime_error(s.error().to_string());
  return *s;
}

coord::SchemaList tables(std::vector<std::string> names) {
  coord::SchemaList out;
  for (const auto& n : names) out.schemas.push_back(table(n));
  return out;
}

// A size the service holds but that is no cluster size, as the loader
// reports it.
ErrorReport corrupted_size(std::string value) {
  return ErrorReport(TextContext{"the cluster size is 0; a cluster has at least one node"})
      .context(coord::StoredValue{std::move(value)})
      .context(coord::CoordError{coord::CoordErrorKind::PropertyCorrupted, "/node-count"});
}
ErrorReport connection_loss() { return zk::zk_error(zk::ErrorCode::ConnectionLoss); }

zk::WatchedEvent event(zk::EventType type, zk::KeeperState state) {
  zk::WatchedEvent e;
  e.event_type = type;
  e.keeper_state = state;
  return e;
}

LoadedParts view_of(Result<std::uint64_t> size, coord::LiveNodes live, coord::SchemaList schemas = {}) {
  return LoadedParts{std::move(size), std::move(live), std::move(schemas)};
}

// A core serving a view of three nodes, connected.
ViewCore serving_core(Serving mode = Serving::KeepServing) {
  ViewCore core(mode);
  auto next = core.adopt(view_of(std::uint64_t{3}, nodes({{0, "a:1"}, {1, "b:1"}, {2, "c:1"}}), tables({"t"})), false);
  EXPECT_EQ(next.value(), Next::ConnectCluster);
  core.cluster_connect_begins();
  core.cluster_connected();
  return core;
}

TEST(ViewCore, TheFirstViewDecidesTheStatus) {
  ViewCore core(Serving::OneAtATime);
  EXPECT_EQ(core.status(), (LoopStatus{Kind::Disconnected, {}, true}));
  core.connecting("connecting to 127.0.0.1:1: Connection refused");
  EXPECT_EQ(core.status(), (LoopStatus{Kind::Disconnected, "connecting to 127.0.0.1:1: Connection refused", true}));
  // A first view with no usable size has nothing to keep: the session ends.
  auto refused = core.adopt(view_of(std::unexpected(corrupted_size("0")), nodes({})), false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "Coordination property /node-count corrupted - the cluster size is 0; a cluster has at least one node");
  EXPECT_FALSE(core.has_view());
  // A good one: connected, or not and why.
  ASSERT_EQ(core.adopt(view_of(std::uint64_t{1}, nodes({{0, "a:1"}})), false).value(), Next::ConnectCluster);
  core.cluster_connect_begins();
  core.cluster_unreachable(ErrorReport(TextContext{"Not enough live nodes"}));
  EXPECT_EQ(core.status(), (LoopStatus{Kind::Disconnected, "Not enough live nodes"}));
  EXPECT_EQ(core.unavailable_cause().to_string(), "Not enough live nodes");
  core.cluster_connected();
  EXPECT_EQ(core.status(), (LoopStatus{Kind::Connected, {}}));
  core.failed("gone");
  EXPECT_EQ(core.status(), LoopStatus::failed("gone"));
}

TEST(ViewCore, AReconnectOnTheSameSessionKeepsAViewThatDidNotChange) {
  testing::LogCapture logs;
  ViewCore core = serving_core();
  const auto epoch = core.epoch();
  // Lost: said once, however many watches hear it.
  EXPECT_EQ(watch_news(event(zk::EventType::None, zk::KeeperState::Disconnected)), WatchNews::Lost);
  EXPECT_TRUE(core.connection_lost());
  EXPECT_FALSE(core.connection_lost());
  EXPECT_EQ(watch_news(event(zk::EventType::None, zk::KeeperState::SyncConnected)), WatchNews::Back);
  EXPECT_EQ(watch_news(event(zk::EventType::NodeDataChanged, zk::KeeperState::SyncConnected)), WatchNews::Change);
  core.connection_back();
  ASSERT_TRUE(core.reread_due());

  // The same view: kept, with its epoch (the operations on it go on).
  core.reread_begins();
  EXPECT_FALSE(core.reread_due());
  EXPECT_EQ(core.reread(std::uint64_t{3}, nodes({{0, "a:1"}, {1, "b:1"}, {2, "c:1"}})), Next::KeepView);
  EXPECT_EQ(core.epoch(), epoch);
  EXPECT_FALSE(core.changing());
  EXPECT_TRUE(core.connection_lost());  // the next loss is news again

  // Changed meanwhile: a new epoch, and the cluster is connected for it.
  core.connection_back();
  core.reread_begins();
  EXPECT_EQ(core.reread(std::uint64_t{3}, nodes({{0, "a:1"}, {2, "c:1"}})), Next::ConnectCluster);
  EXPECT_GT(core.epoch(), epoch);
  EXPECT_TRUE(core.changing());
  EXPECT_EQ(core.view().nodes.size(), 2u);
  // The service could not be read: connected anew.
  core.reread_begins();
  EXPECT_EQ(core.reread(std::unexpected(connection_loss()), nodes({})), Next::Reconnect);
  EXPECT_EQ(core.reread(std::uint64_t{3}, std::unexpected(connection_loss())), Next::Reconnect);

  std::vector<std::string> said;
  for (const auto& r : logs.records())
    if (r.message.starts_with("The coordination service is back")) said.push_back(r.message);
  EXPECT_EQ(said, (std::vector<std::string>{"The coordination service is back; the cluster is as it was",
                                            "The coordination service is back; the cluster changed meanwhile"}));
}

TEST(ViewCore, AnExpiredSessionIsReplacedAndItsViewKeptWhenUnchanged) {
  for (const auto mode : {Serving::KeepServing, Serving::OneAtATime}) {
    SCOPED_TRACE(mode == Serving::KeepServing ? "keep serving" : "one at a time");
    ViewCore core = serving_core(mode);
    core.connection_back();
    EXPECT_EQ(core.lost_for_good(), mode == Serving::KeepServing ? Recovery::Beside : Recovery::Inline);
    EXPECT_FALSE(core.reread_due());  // a new session reads the whole view
    const auto epoch = core.epoch();
    // The new session finds the cluster as it was: the view and its lanes stay.
    EXPECT_EQ(
        core.adopt(view_of(std::uint64_t{3}, nodes({{0, "a:1"}, {1, "b:1"}, {2, "c:1"}}), tables({"t", "u"})), true)
            .value(),
        Next::KeepView);
    EXPECT_EQ(core.epoch(), epoch);
    EXPECT_TRUE(core.find_schema("u"));  // the tables are read anew all the same
    // A new session that finds another cluster, or one asked not to keep it.
    EXPECT_EQ(core.adopt(view_of(std::uint64_t{4}, nodes({{0, "a:1"}, {1, "b:1"}, {2, "c:1"}})), true).value(),
              Next::ConnectCluster);
    EXPECT_EQ(core.adopt(view_of(std::uint64_t{4}, nodes({{0, "a:1"}, {1, "b:1"}, {2, "c:1"}})), false).value(),
              Next::ConnectCluster);
  }
  // A view is kept only while it serves connected.
  ViewCore core = serving_core();
  core.cluster_unreachable(ErrorReport(TextContext{"TCP connect failed"}));
  EXPECT_EQ(core.adopt(view_of(std::uint64_t{3}, nodes({{0, "a:1"}, {1, "b:1"}, {2, "c:1"}})), true).value(),
            Next::ConnectCluster);
}

TEST(ViewCore, AttemptsBackOffWhileTheServiceIsAway) {
  ViewCore core = serving_core();
  ASSERT_EQ(core.lost_for_good(), Recovery::Beside);
  Clock::time_point now = t0;
  std::vector<std::chrono::milliseconds> waits;
  for (int i = 0; i < 8; ++i) {
    const auto r = core.attempt_failed(connection_loss(), now);
    ASSERT_FALSE(r.end);
    EXPECT_EQ(r.first, i == 0);  // the loss is said once
    waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(r.at - now));
    now = r.at;
  }
  EXPECT_EQ(waits,
            (std::vector<std::chrono::milliseconds>{100ms, 200ms, 400ms, 800ms, 1600ms, 3200ms, 5000ms, 5000ms}));
  EXPECT_TRUE(core.recovering());
  EXPECT_TRUE(core.attempt_succeeded());
  EXPECT_FALSE(core.recovering());
  EXPECT_FALSE(core.attempt_succeeded());
  // The next outage starts from the shortest wait again.
  const auto again = core.attempt_failed(connection_loss(), now);
  EXPECT_TRUE(again.first);
  EXPECT_EQ(again.at - now, 100ms);
  // Credentials refused: trying again cannot help.
  EXPECT_TRUE(core.attempt_failed(zk::zk_error(zk::ErrorCode::AuthFailed), now).end);
}

TEST(ViewCore, AChangeWhileTheViewIsReadLeavesNoLaneOfTheOldView) {
  boost::asio::io_context io;
  auto metrics = std::make_shared<SessionMetrics>();
  auto pool = std::make_shared<LanePool>(io.get_executor(), metrics, 2);
  ViewCore core = serving_core();
  pool->new_epoch(core.epoch());
  pool->add(pool->make({}, {}, core.epoch()));
  auto lent = pool->take_free();
  ASSERT_TRUE(lent);
  // A second lane is being made when a change of the cluster comes.
  ASSERT_TRUE(pool->may_open());
  pool->opening();
  const auto made_for = core.epoch();
  EXPECT_FALSE(pool->may_open());  // two exist: one lent, one being made
  core.change_begins();
  pool->new_epoch(core.epoch());
  EXPECT_TRUE(core.changing());  // nothing starts until the change is read
  // The lane made meanwhile is for the view that went: not lent.
  EXPECT_FALSE(pool->opened(pool->make({}, {}, made_for)));
  EXPECT_EQ(core.size_read(std::uint64_t{4}), Next::ConnectCluster);
  core.cluster_connect_begins();
  pool->new_epoch(core.epoch());
  EXPECT_FALSE(core.changing());
  EXPECT_EQ(core.view().size, 4u);
  // The lane lent before goes when it comes back, in good order or not.
  lent.reset();
  EXPECT_FALSE(pool->take_free());
  pool->add(pool->make({}, {}, core.epoch()));
  EXPECT_TRUE(pool->take_free());
  // A read that failed on the service: connected anew, the view kept.
  core.change_begins();
  EXPECT_EQ(core.nodes_read(std::unexpected(connection_loss())), Next::Reconnect);
  EXPECT_EQ(core.size_read(std::unexpected(connection_loss())), Next::Reconnect);
  EXPECT_EQ(core.view().size, 4u);
  core.lost_for_good();
  EXPECT_FALSE(core.changing());  // the last view serves meanwhile
}

// Where operations are read: alone on the session's own loop; beside others
// on lanes of other loops, since the session's loop runs every operation's
// turns already.
TEST(LanePool, KeepsTheHomeLaneForAnOperationAloneAndSpreadsTheOthers) {
  boost::asio::io_context io;
  auto metrics = std::make_shared<SessionMetrics>();
  auto lane = [](LanePool& pool, bool home) {
    auto l = pool.make({}, {}, 0);
    l->home = home;
    return l;
  };
  auto give_back = [](std::optional<Lease>& lease) {
    lease->healthy();
    lease.reset();
  };
  {
    auto pool = std::make_shared<LanePool>(io.get_executor(), metrics, 3, 4);
    EXPECT_EQ(pool->next_loop_offset(), 0u);  // the first lane: the session's loop
    pool->add(lane(*pool, true));
    pool->add(lane(*pool, false));
    // Alone: the home lane, wherever it lies among the free ones.
    auto first = pool->take_free();
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->lane().home);
    give_back(first);
    // Beside another: the lane elsewhere, not the home one.
    auto a = pool->take_free();
    auto b = pool->take_free();
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(a->lane().home);
    EXPECT_FALSE(b->lane().home);
    give_back(a);
    // Now only the home lane is free, beside one lent: one more lane is made
    // elsewhere rather than lending it.
    EXPECT_EQ(pool->next_loop_offset(), 2u);
    EXPECT_FALSE(pool->take_free());
    pool->opening();
    auto made = pool->opened(lane(*pool, false));
    ASSERT_TRUE(made);
    // At the most lanes there may be, the home lane is lent after all.
    EXPECT_EQ(pool->lanes(), 3u);
    auto last = pool->take_free();
    ASSERT_TRUE(last);
    EXPECT_TRUE(last->lane().home);
  }
  {
    // A lane that cannot be made: the free one serves, until the view changes.
    auto pool = std::make_shared<LanePool>(io.get_executor(), metrics, 3, 4);
    pool->add(lane(*pool, true));
    pool->add(lane(*pool, false));
    auto a = pool->take_free(), b = pool->take_free();
    give_back(a);
    EXPECT_FALSE(pool->take_free());
    pool->opening();
    pool->open_failed();
    auto c = pool->take_free();
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->lane().home);
    give_back(c);
    pool->new_epoch(1);
    pool->add(pool->make({}, {}, 1));
    pool->add(lane(*pool, true));  // of the old view: not kept
    EXPECT_FALSE(pool->take_free());
  }
  {
    // One loop: every lane is on it, so none is ever held back.
    auto pool = std::make_shared<LanePool>(io.get_executor(), metrics, 3, 1);
    pool->add(lane(*pool, true));
    auto a = pool->take_free();
    pool->add(lane(*pool, true));
    EXPECT_TRUE(pool->take_free());
    EXPECT_EQ(pool->next_loop_offset(), 0u);
  }
  {
    // A lane that would wrap round onto the session's loop is no better.
    auto pool = std::make_shared<LanePool>(io.get_executor(), metrics, 8, 2);
    pool->add(lane(*pool, true));
    pool->add(lane(*pool, false));
    auto a = pool->take_free(), b = pool->take_free();
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(a->lane().home);
    give_back(a);
    EXPECT_EQ(pool->next_loop_offset(), 0u);
    auto c = pool->take_free();
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->lane().home);
  }
}

TEST(ViewCore, ASizeThatCannotBeUsedKeepsTheLastGoodOneAndSaysSo) {
  testing::LogCapture logs;
  ViewCore core = serving_core();
  for (const char* value : {"0", "0", "abc"}) {
    core.change_begins();
    EXPECT_EQ(core.size_read(std::unexpected(corrupted_size(value))), Next::ConnectCluster);
    core.cluster_connect_begins();
    core.cluster_connected();
    EXPECT_EQ(core.view().size, 3u);
  }
  const auto st = core.status();
  EXPECT_EQ(st.kind, Kind::Connected);
  EXPECT_EQ(st.text,
            "serving from its last good view of the cluster: Coordination property /node-count corrupted - the "
            "cluster size is 0; a cluster has at least one node");
  core.cluster_unreachable(ErrorReport(TextContext{"Not enough live nodes"}));
  EXPECT_EQ(core.status().text.substr(0, 23), "Not enough live nodes; ");
  // One warning per value stored, not per read.
  int warned = 0;
  for (const auto& r : logs.records())
    warned += r.level == log::Level::Warn && r.message.find("last good view") != std::string::npos;
  EXPECT_EQ(warned, 2);
  // A good value clears the reason.
  core.change_begins();
  EXPECT_EQ(core.size_read(std::uint64_t{5}), Next::ConnectCluster);
  core.cluster_connected();
  EXPECT_EQ(core.status(), (LoopStatus{Kind::Connected, {}}));
  EXPECT_EQ(core.view().size, 5u);
}

TEST(ViewCore, AnUnreadableSchemaCostsItsTableOnly) {
  testing::LogCapture logs;
  ViewCore core = serving_core();
  auto with_bad = [] {
    coord::SchemaList list = tables({"good"});
    list.unreadable.push_back(
        {"bad", ErrorReport(TextContext{"expected value"})
                    .context(coord::CoordError{coord::CoordErrorKind::PropertyCorrupted, "/vorn-schema/hx/bad"})});
    return list;
  };
  core.take_schemas(with_bad());
  core.take_schemas(with_bad());  // read again: not news
  ASSERT_TRUE(core.lookup("good"));
  auto bad = core.lookup("bad");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ErrorKind::TableUnavailable);
  EXPECT_EQ(bad.error().to_string(), "Table bad is unavailable: its schema cannot be read - expected value");
  EXPECT_EQ(core.unreadable("bad")->kind, ErrorKind::TableUnavailable);
  EXPECT_EQ(core.lookup("nosuch").error().kind, ErrorKind::UnknownTable);
  int warned = 0;
  for (const auto& r : logs.records()) warned += r.message.starts_with("Table bad is unavailable");
  EXPECT_EQ(warned, 1);
  // Mended: the table is back.
  core.take_schemas(tables({"good", "bad"}));
  EXPECT_TRUE(core.lookup("bad"));
  EXPECT_FALSE(core.unreadable("bad"));
}

}  // namespace
}  // namespace kvex::detail
