// The cluster's events, decided from hand-made sequences of coordinator
// states and views alone (no ZooKeeper, no socket, no timer), and the
// queues that hand them to subscribers: each event once and in order, a
// full queue that says what it lost, listeners on threads of their own.
#include "kvex/session/events.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "support/row_types.hpp"

namespace kvex::detail {
namespace {

using namespace std::chrono_literals;
using K = EventKind;
using S = CoordState;

// A fixed base instead of the clock; at 1000 hours past the epoch it differs from a
// default-constructed Time.
const EventCore::Time t0 = EventCore::Time() + 1000h;

std::vector<K> kinds(const std::vector<SessionEvent>& events) {
  std::vector<K> out;
  for (const auto& e : events) out.push_back(e.kind);
  return out;
}

// Joins the kinds with single spaces, so that a failed comparison prints readable names; no kinds
// give an empty string.
std::string names(const std::vector<K>& ks) {
  std::string out;
  for (auto k : ks) out += std::string(out.empty() ? "" : " ") + to_string(k);
  return out;
}

// A schema of one column v. Another type under the same name gives a changed schema of the same
// table, which the SchemaChanged cases need.
Schema table(const std::string& name, const char* type = "u64") {
  auto s = Schema::from_row_type(testing::row_type({{"v", type}}, name));
  if (!s) throw std::runtime_error(s.error().to_string());
  return *s;
}

// An event comes only from a change against what the core has kept of the session. In "suspended,
// expired, replaced" session 1 is suspended, then expires, and Connected with id 2 gives
// CoordinatorNewSession. An expired id is finished: a later Suspended or Connected with id 1 gives
// nothing, and id 2 is the next news.
TEST(EventCore, CoordinatorStatesTurnIntoEachEventOnce) {
  struct Step {
    S state;
    std::int64_t id;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<K> expected;
  };
  const std::vector<Case> cases = {
      {"the first connect only starts", {{S::Connected, 1}}, {}},
      {"states before any connect are not news", {{S::Suspended, 0}, {S::Expired, 0}, {S::Connected, 1}}, {}},
      {"suspended and back on the same session",
       {{S::Connected, 1}, {S::Suspended, 1}, {S::Connected, 1}},
       {K::CoordinatorSuspended, K::CoordinatorReconnected}},
      {"every watch's loss and return count once",
       {{S::Connected, 1}, {S::Suspended, 1}, {S::Suspended, 1}, {S::Connected, 1}, {S::Connected, 1}},
       {K::CoordinatorSuspended, K::CoordinatorReconnected}},
      {"suspended, expired, replaced",
       {{S::Connected, 1}, {S::Suspended, 1}, {S::Expired, 1}, {S::Connected, 2}},
       {K::CoordinatorSuspended, K::CoordinatorExpired, K::CoordinatorNewSession}},
      {"an expired session is neither suspended nor back",
       {{S::Connected, 1}, {S::Expired, 1}, {S::Suspended, 1}, {S::Expired, 1}, {S::Connected, 1}, {S::Connected, 2}},
       {K::CoordinatorExpired, K::CoordinatorNewSession}},
      {"a session given up without expiring is replaced",
       {{S::Connected, 1}, {S::Suspended, 1}, {S::Connected, 2}},
       {K::CoordinatorSuspended, K::CoordinatorNewSession}},
      {"a new session, then its own suspension",
       {{S::Connected, 1}, {S::Connected, 2}, {S::Suspended, 2}, {S::Connected, 2}},
       {K::CoordinatorNewSession, K::CoordinatorSuspended, K::CoordinatorReconnected}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EventCore core;
    std::vector<K> got;
    auto t = t0;
    for (const auto& s : c.steps) {
      // Each step has its own time, so an event stamped with an earlier step's time would be
      // caught.
      t += 1s;
      for (const auto& e : core.coordinator(s.state, s.id, t)) {
        EXPECT_EQ(e.time, t);
        got.push_back(e.kind);
      }
    }
    EXPECT_EQ(names(got), names(c.expected));
  }
}

TEST(EventCore, NewSessionNamesTheNewZooKeeperSession) {
  EventCore core;
  EXPECT_TRUE(core.coordinator(S::Connected, 0x11, t0).empty());
  // The expiry names the session that ended, the event after it the one that took over, both ids
  // in hexadecimal.
  auto ev = core.coordinator(S::Expired, 0x11, t0);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].to_string(), "COORDINATOR_EXPIRED: ZooKeeper session 0x11");
  ev = core.coordinator(S::Connected, 0x2f, t0);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].to_string(), "COORDINATOR_NEW_SESSION: ZooKeeper session 0x2f");
}

// Builds one view by hand. The coverage has three states, true, false and unknown (nullopt), and a
// reason is filled in only for a known false. A name in unreadable stands for a table that exists
// without a readable schema.
ViewFacts facts(std::vector<coord::Node> nodes, std::optional<bool> covered, std::vector<Schema> tables = {},
                std::vector<std::string> unreadable = {}) {
  ViewFacts f;
  f.nodes = std::move(nodes);
  f.covered = covered;
  if (covered && !*covered) f.uncovered_why = "Primary and replica both down for shard 1";
  f.tables = std::move(tables);
  f.unreadable = std::move(unreadable);
  return f;
}

const coord::Node n0{0, "127.0.0.1:7000"}, n1{1, "127.0.0.1:7001"}, n2{2, "127.0.0.1:7002"};

// Each view is compared with what the core kept from those before it. Nodes are matched by index
// and address together, tables by name, and the order of either list does not matter. Unknown
// coverage leaves the last known value: true, unknown, false gives one CoverageLost, at the false.
// In the tables case, {a, b} to {b, c} drops a and creates c; then b going from u64 to f64 is
// SchemaChanged.
TEST(EventCore, ViewsTurnIntoNodeCoverageAndTableEventsInOrder) {
  struct Case {
    const char* name;
    std::vector<ViewFacts> views;
    std::vector<K> expected;
  };
  // An unreadable table still counts as present: a moving from tables to unreadable is
  // SchemaChanged, not TableDropped, while x, first seen unreadable, is TableCreated.
  const std::vector<Case> cases = {
      {"the first view only starts, whatever it holds", {facts({n0, n1}, false, {table("a")}, {"b"})}, {}},
      {"the same view again is nothing", {facts({n0, n1, n2}, true), facts({n2, n1, n0}, true)}, {}},
      {"a node leaves and takes the coverage with it; it comes back",
       {facts({n0, n1, n2}, true), facts({n0, n2}, false), facts({n0, n1, n2}, true)},
       {K::NodeLeft, K::CoverageLost, K::NodeJoined, K::CoverageRegained}},
      {"a node that left is not missed twice",
       {facts({n0, n1}, true), facts({n0}, true), facts({n0}, true)},
       {K::NodeLeft}},
      {"a node registered twice is one node", {facts({n0, n1}, true), facts({n0, n1, n1}, true)}, {}},
      {"a new address is a node that left and one that joined",
       {facts({n0, n1}, true), facts({n0, coord::Node{1, "127.0.0.1:7999"}}, true)},
       {K::NodeLeft, K::NodeJoined}},
      {"an unknown coverage keeps the last one",
       {facts({n0, n1}, true), facts({n0}, std::nullopt), facts({n0}, false), facts({n0}, std::nullopt),
        facts({n0, n1}, true)},
       {K::NodeLeft, K::CoverageLost, K::NodeJoined, K::CoverageRegained}},
      {"coverage first known after the first view is no change",
       {facts({n0}, std::nullopt), facts({n0}, false), facts({n0}, true)},
       {K::CoverageRegained}},
      {"tables created, dropped, changed, and nothing for the same schema",
       {facts({n0}, true, {table("a"), table("b")}), facts({n0}, true, {table("b"), table("c")}),
        facts({n0}, true, {table("b", "f64"), table("c")}), facts({n0}, true, {table("c"), table("b", "f64")})},
       {K::TableDropped, K::TableCreated, K::SchemaChanged}},
      {"a schema that cannot be read any more, and again",
       {facts({n0}, true, {table("a")}), facts({n0}, true, {}, {"a"}), facts({n0}, true, {table("a")})},
       {K::SchemaChanged, K::SchemaChanged}},
      {"an unreadable table comes and goes",
       {facts({n0}, true), facts({n0}, true, {}, {"x"}), facts({n0}, true)},
       {K::TableCreated, K::TableDropped}},
      {"nodes, then coverage, then tables in one change",
       {facts({n0, n1}, true, {table("a")}), facts({n1, n2}, false, {table("b")})},
       {K::NodeLeft, K::NodeJoined, K::CoverageLost, K::TableDropped, K::TableCreated}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EventCore core;
    std::vector<K> got;
    for (const auto& v : c.views)
      for (auto k : kinds(core.view(v, t0))) got.push_back(k);
    EXPECT_EQ(names(got), names(c.expected));
  }
}

TEST(EventCore, EventsSayWhatChanged) {
  EventCore core;
  EXPECT_TRUE(core.view(facts({n0, n1}, true, {table("a")}), t0).empty());
  // One view with three changes: the events come in the order node, coverage, table, and share the
  // time passed to view().
  auto ev = core.view(facts({n0}, false, {table("a", "f64")}), t0 + 5s);
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0].to_string(), "NODE_LEFT node 1 (127.0.0.1:7001)");
  EXPECT_EQ(ev[0].node_index, 1);
  EXPECT_EQ(ev[0].node_address, "127.0.0.1:7001");
  EXPECT_EQ(ev[1].to_string(), "COVERAGE_LOST: Primary and replica both down for shard 1");
  EXPECT_EQ(ev[2].to_string(), "SCHEMA_CHANGED a");
  EXPECT_EQ(ev[2].table, "a");
  for (const auto& e : ev) EXPECT_EQ(e.time, t0 + 5s);
}

SessionEvent event(K kind, std::string table = {}) {
  SessionEvent e;
  e.kind = kind;
  e.table = std::move(table);
  return e;
}

// A full queue keeps what it holds and refuses newcomers: with room for 2, a and b stay, c and d
// are lost. The next event that gets in carries the 2 in its own missed field, so a subscriber
// reading in order learns where the gap is; the event after it starts again from 0. The other
// subscriber has a queue of its own and loses nothing.
TEST(EventQueue, AFullQueueCountsWhatItLostAndMarksTheNextEvent) {
  EventHub hub;
  auto slow = hub.subscribe(2);
  auto fast = hub.subscribe(16);
  hub.publish({event(K::TableCreated, "a"), event(K::TableCreated, "b"), event(K::TableCreated, "c"),
               event(K::TableCreated, "d")});
  EXPECT_EQ(slow->missed(), 2u);
  EXPECT_EQ(fast->missed(), 0u);
  EXPECT_EQ(slow->try_next()->table, "a");
  EXPECT_EQ(slow->try_next()->table, "b");
  EXPECT_FALSE(slow->try_next());
  hub.publish({event(K::TableDropped, "a")});
  auto next = slow->try_next();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->table, "a");
  EXPECT_EQ(next->kind, K::TableDropped);
  EXPECT_EQ(next->missed, 2u);  // c and d, lost just before it
  hub.publish({event(K::TableDropped, "b")});
  EXPECT_EQ(slow->try_next()->missed, 0u);
  for (const char* t : {"a", "b", "c", "d", "a", "b"}) EXPECT_EQ(fast->try_next()->table, t);
}

TEST(EventQueue, WaitersWakeForAnEventTheEndAndAClose) {
  EventHub hub;
  auto sub = hub.subscribe();
  EXPECT_FALSE(sub->next(1ms));  // nothing came
  // The longest duration serves as no time limit; simply added to a clock reading, it could
  // overflow. Either the wait or the publish may come first, as the event stays queued.
  auto waiting = std::async(std::launch::async, [&] { return sub->next(std::chrono::nanoseconds::max()); });
  hub.publish({event(K::NodeJoined)});
  auto got = waiting.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->kind, K::NodeJoined);

  // on_ready runs once, when there is something to take.
  std::atomic<int> woken{0};
  sub->on_ready([&] { ++woken; });
  EXPECT_EQ(woken, 0);
  // Two events in one publish run the callback once, and before publish() returns, as the count is
  // read right after it. Both stay queued for the steps below.
  hub.publish({event(K::NodeLeft), event(K::NodeLeft)});
  EXPECT_EQ(woken, 1);
  sub->on_ready([&] { ++woken; });  // something is there already: at once
  EXPECT_EQ(woken, 2);

  // The session's end wakes a waiter once the queue is drained, and ends
  // subscriptions made after it at once.
  hub.end();
  EXPECT_FALSE(sub->finished());
  // The two NodeLeft events are still handed out after end(); the third call comes back empty
  // instead of waiting for more.
  EXPECT_TRUE(sub->next(1h));
  EXPECT_TRUE(sub->next(1h));
  EXPECT_FALSE(sub->next(1h));
  EXPECT_TRUE(sub->finished());
  EXPECT_TRUE(hub.subscribe()->finished());

  EventHub other;
  auto closed = other.subscribe();
  auto blocked = std::async(std::launch::async, [&] { return closed->next(std::chrono::nanoseconds::max()); });
  // The other thread may not have started its wait yet, so close() has to end a wait under way as
  // well as one that begins later.
  closed->close();
  EXPECT_FALSE(blocked.get());
  other.publish({event(K::NodeJoined)});
  EXPECT_FALSE(closed->try_next());
}

TEST(EventListener, CallsOnItsOwnThreadAndMayStopFromWithin) {
  EventHub hub;
  std::promise<std::thread::id> where;
  std::atomic<int> calls{0};
  // Declared before it is built because the callback has to reach it. The callback does so only on
  // TableDropped, which is published after emplace() has returned.
  std::optional<EventListener> listener;
  std::promise<void> stopped;
  listener.emplace(hub.subscribe(), [&](const SessionEvent& e) {
    if (calls++ == 0) where.set_value(std::this_thread::get_id());
    if (e.kind == K::TableDropped) {
      listener->stop();  // from within: must not wait for itself
      stopped.set_value();
    }
  });
  hub.publish({event(K::TableCreated)});
  EXPECT_NE(where.get_future().get(), std::this_thread::get_id());
  // The TableCreated behind TableDropped must not be delivered, since stop() runs before its turn:
  // calls ends at 2.
  hub.publish({event(K::TableDropped), event(K::TableCreated)});
  stopped.get_future().wait();
  hub.publish({event(K::TableCreated)});
  listener.reset();
  EXPECT_EQ(calls, 2);
}

TEST(EventListener, ACallbackThatThrowsLosesItsEventNotTheListener) {
  EventHub hub;
  std::promise<void> second;
  std::atomic<int> calls{0};
  EventListener listener(hub.subscribe(), [&](const SessionEvent&) {
    // The exception costs the first event, but the listener must go on to the second, whose call
    // releases the wait below. A promise can be set only once, so exactly two events are
    // published.
    if (calls++ == 0) throw std::runtime_error("the callback failed");
    second.set_value();
  });
  hub.publish({event(K::NodeLeft), event(K::NodeJoined)});
  second.get_future().wait();
  listener.stop();
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace kvex::detail
