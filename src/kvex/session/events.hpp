// The cluster's events as a session hears them: the coordination service
// suspended, back on the same ZooKeeper session, expired, replaced by a new
// session; nodes joining and leaving; coverage lost and regained under the
// session's liveness rule; tables created, dropped and changed.
//
// EventCore decides them, with no socket, no timer and no lock: it is told
// the session's successive coordinator states and views of the cluster, each
// with its time, and answers with the events that the change from the last
// one means, each once and in the order they happened. The first state and
// the first view only set where it starts from: an event is a change.
//
// EventHub hands them to subscribers without ever making the session wait:
// each subscription has a bounded queue, and one that is full when an event
// comes loses that event, which is counted; the next event queued to it
// carries the count of those lost just before it (`missed`), and the
// subscription's missed() says how many it lost in all. A subscriber that
// falls behind therefore learns that it did, and by how much.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kvex/coord/coordinator.hpp"
#include "kvex/schema/schema.hpp"

namespace kvex {

enum class EventKind : std::uint8_t {
  CoordinatorSuspended = 0,    // the connection to ZooKeeper is lost; the session waits for it
  CoordinatorReconnected = 1,  // back on the same ZooKeeper session
  CoordinatorExpired = 2,      // the ZooKeeper session expired
  CoordinatorNewSession = 3,   // a new ZooKeeper session replaces the one lost
  NodeJoined = 4,
  NodeLeft = 5,
  CoverageLost = 6,      // the cluster no longer passes the session's liveness rule
  CoverageRegained = 7,  // it passes again
  TableCreated = 8,
  TableDropped = 9,
  SchemaChanged = 10,
};
inline constexpr std::size_t kEventKindCount = static_cast<std::size_t>(EventKind::SchemaChanged) + 1;

// "COORDINATOR_SUSPENDED", "NODE_JOINED", ...
const char* to_string(EventKind k);

struct SessionEvent {
  EventKind kind = EventKind::CoordinatorSuspended;
  std::chrono::system_clock::time_point time{};
  // NODE_JOINED, NODE_LEFT: the node's index and address.
  std::optional<std::int32_t> node_index;
  std::string node_address;
  // TABLE_*, SCHEMA_CHANGED: the table's name.
  std::string table;
  // What else there is to say: the rule that fails for COVERAGE_LOST, the
  // ZooKeeper session for the coordinator's events, what changed in a schema.
  std::string detail;
  // Events this subscriber lost just before this one (its queue was full).
  std::uint64_t missed = 0;

  // "NODE_LEFT node 1 (127.0.0.1:7001)", "TABLE_CREATED t1", ...
  std::string to_string() const;
};

namespace detail {

// The coordination service as the session's task sees it.
enum class CoordState : std::uint8_t {
  Connected,  // a ZooKeeper session is connected (the id tells whether it is the one before)
  Suspended,  // its connection is lost, the session may still come back
  Expired,    // it expired: it never comes back
};

// What of a view the events speak of.
struct ViewFacts {
  std::vector<coord::Node> nodes;  // the registered nodes of the cluster
  // Whether the last connect of the cluster passed the liveness rule
  // (nothing: no outcome is known, the last one stands), and why not.
  std::optional<bool> covered;
  std::string uncovered_why;
  std::vector<Schema> tables;           // readable tables
  std::vector<std::string> unreadable;  // tables whose schema cannot be read
};

class EventCore {
 public:
  using Time = std::chrono::system_clock::time_point;

  // The coordinator's state now, and the ZooKeeper session's id when Connected.
  std::vector<SessionEvent> coordinator(CoordState state, std::int64_t session_id, Time now);
  // The view now.
  std::vector<SessionEvent> view(const ViewFacts& facts, Time now);

 private:
  struct Table {
    std::string name;
    std::optional<Schema> schema;  // nothing: its schema cannot be read
  };

  bool have_coord_ = false;
  CoordState coord_ = CoordState::Connected;
  std::int64_t session_ = 0;
  bool have_view_ = false;
  std::vector<coord::Node> nodes_;  // by index
  bool covered_ = true;
  bool have_coverage_ = false;
  std::vector<Table> tables_;  // by name
};

// A bounded queue of events for one subscriber.
class EventSubscription {
 public:
  explicit EventSubscription(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // The next event, waiting at most `limit` for one; nothing when none came
  // within it or the subscription has ended (closed, or the session ended)
  // and nothing is left to take.
  std::optional<SessionEvent> next(std::chrono::nanoseconds limit);
  std::optional<SessionEvent> try_next();
  // Closed or ended, with nothing left to take.
  bool finished() const;
  // Runs `ready` once, when an event can be taken or the subscription is
  // finished (at once when one already can): on the thread that queues the
  // event, which is the session's, so it must be quick and never block.
  // A later call replaces one that has not run; an empty function clears it.
  void on_ready(std::function<void()> ready);
  // The subscriber is done: nothing more is queued, and a waiter wakes.
  void close();
  // Events lost in all because the queue was full.
  std::uint64_t missed() const;

  // The hub's side.
  void push(const SessionEvent& e);
  void end();
  bool closed() const;

 private:
  std::function<void()> take_ready(std::unique_lock<std::mutex>& lock);

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<SessionEvent> queue_;
  std::uint64_t missed_total_ = 0;
  std::uint64_t missed_run_ = 0;  // lost since the last event queued
  bool closed_ = false;
  bool ended_ = false;
  std::function<void()> ready_;
};

// The subscriptions of one session. The session's task publishes; handles
// subscribe from any thread.
class EventHub {
 public:
  static constexpr std::size_t kDefaultCapacity = 1024;

  std::shared_ptr<EventSubscription> subscribe(std::size_t capacity = kDefaultCapacity);
  // Never blocks beyond the short locks of the queues.
  void publish(const std::vector<SessionEvent>& events);
  // The session has ended: every subscription, and any made later, ends
  // once drained.
  void end();

 private:
  std::mutex mu_;
  std::vector<std::weak_ptr<EventSubscription>> subs_;
  bool ended_ = false;
};

}  // namespace detail

// A callback called with each event on a thread of its own, one per
// listener, never the session's: the callback may call the session, and
// wait for it. Stopping it (or dropping it) unsubscribes; once stop()
// returns the callback runs no more, except that a stop from within the
// callback lets that one call finish.
class EventListener {
 public:
  EventListener() = default;
  EventListener(std::shared_ptr<detail::EventSubscription> sub, std::function<void(const SessionEvent&)> fn);
  EventListener(EventListener&&) noexcept = default;
  EventListener& operator=(EventListener&& o) noexcept;
  ~EventListener() { stop(); }

  void stop();
  std::uint64_t missed() const { return sub_ ? sub_->missed() : 0; }

 private:
  std::shared_ptr<detail::EventSubscription> sub_;
  std::thread thread_;
};

}  // namespace kvex
