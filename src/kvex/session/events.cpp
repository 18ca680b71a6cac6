/*
 * Turns successive readings of the coordinator and the cluster into events and delivers them to
 * subscribers. EventCore remembers the last state it was given and returns only the differences,
 * so its first usable reading is a silent baseline; it takes no lock, so calls to it must not
 * overlap. EventHub passes a batch of events to the live subscriptions, which it holds weakly. An
 * EventSubscription is a bounded queue under its own mutex, drained by polling, by waiting or
 * after a one-shot ready callback. EventListener runs a thread that drains one subscription into a
 * function.
 */
#include "kvex/session/events.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "kvex/error/utf8.hpp"
#include "kvex/log/logger.hpp"
#include "kvex/log/targets.hpp"

namespace kvex {

const char* to_string(EventKind k) {
  switch (k) {
    case EventKind::CoordinatorSuspended: return "COORDINATOR_SUSPENDED";
    case EventKind::CoordinatorReconnected: return "COORDINATOR_RECONNECTED";
    case EventKind::CoordinatorExpired: return "COORDINATOR_EXPIRED";
    case EventKind::CoordinatorNewSession: return "COORDINATOR_NEW_SESSION";
    case EventKind::NodeJoined: return "NODE_JOINED";
    case EventKind::NodeLeft: return "NODE_LEFT";
    case EventKind::CoverageLost: return "COVERAGE_LOST";
    case EventKind::CoverageRegained: return "COVERAGE_REGAINED";
    case EventKind::TableCreated: return "TABLE_CREATED";
    case EventKind::TableDropped: return "TABLE_DROPPED";
    case EventKind::SchemaChanged: return "SCHEMA_CHANGED";
  }
  return "?";
}

// The parts depend on which fields are set, for example "COORDINATOR_SUSPENDED: ZooKeeper session
// 0x10"; the time and the missed count are left out. The call for the kind is qualified because
// this member hides the free function of the same name.
std::string SessionEvent::to_string() const {
  std::string out = kvex::to_string(kind);
  if (node_index) out += fmt::format(" node {} ({})", *node_index, shown(node_address));
  if (!table.empty()) out += " " + shown(table);
  if (!detail.empty()) out += ": " + detail;
  return out;
}

namespace detail {

namespace {

std::string session_text(std::int64_t id) { return fmt::format("ZooKeeper session 0x{:x}", id); }

SessionEvent make(EventKind kind, EventCore::Time now) {
  SessionEvent e;
  e.kind = kind;
  e.time = now;
  return e;
}

SessionEvent node_event(EventKind kind, const coord::Node& n, EventCore::Time now) {
  auto e = make(kind, now);
  e.node_index = n.index;
  e.node_address = n.address;
  return e;
}

SessionEvent table_event(EventKind kind, std::string name, std::string detail, EventCore::Time now) {
  auto e = make(kind, now);
  e.table = std::move(name);
  e.detail = std::move(detail);
  return e;
}

}  // namespace

// ---- The coordinator -------------------------------------------------------------

std::vector<SessionEvent> EventCore::coordinator(CoordState state, std::int64_t session_id, Time now) {
  // For example, Connected(0x10) is the silent start, Suspended gives COORDINATOR_SUSPENDED, and
  // Connected(0x10) gives COORDINATOR_RECONNECTED. After Expired, a late Connected(0x10) is
  // ignored, and Connected(0x11) gives COORDINATOR_NEW_SESSION.
  std::vector<SessionEvent> out;
  if (!have_coord_) {
    // Where the session starts from; only a connected service is a start.
    if (state != CoordState::Connected) return out;
    have_coord_ = true;
    coord_ = state;
    session_ = session_id;
    return out;
  }
  switch (state) {
    case CoordState::Suspended:
      // Every watch hears of the same loss; and an expired session is not
      // suspended again until it is replaced.
      if (coord_ != CoordState::Connected) return out;
      out.push_back(make(EventKind::CoordinatorSuspended, now));
      // Names the remembered session, the one that was lost, rather than the id passed with this
      // report.
      out.back().detail = session_text(session_);
      break;
    case CoordState::Expired:
      if (coord_ == CoordState::Expired) return out;
      out.push_back(make(EventKind::CoordinatorExpired, now));
      out.back().detail = session_text(session_);
      break;
    case CoordState::Connected:
      if (session_id != session_) {
        // A session given up for another without having been seen to
        // expire (a read that failed, a watch that ended) is replaced all
        // the same: only the new one is news.
        out.push_back(make(EventKind::CoordinatorNewSession, now));
        out.back().detail = session_text(session_id);
        session_ = session_id;
      } else if (coord_ == CoordState::Suspended) {
        out.push_back(make(EventKind::CoordinatorReconnected, now));
        out.back().detail = session_text(session_id);
      } else if (coord_ == CoordState::Expired) {
        return out;  // an expired session does not come back
      }
      break;
  }
  coord_ = state;
  return out;
}

// ---- The view --------------------------------------------------------------------

std::vector<SessionEvent> EventCore::view(const ViewFacts& facts, Time now) {
  std::vector<SessionEvent> out;
  std::vector<coord::Node> nodes = facts.nodes;
  // The binary searches below need this order, and nodes_ keeps it for the next call.
  std::sort(nodes.begin(), nodes.end(), [](const auto& a, const auto& b) {
    return a.index != b.index ? a.index < b.index : a.address < b.address;
  });
  // A node registered twice under one index is one node to its callers.
  nodes.erase(std::unique(nodes.begin(), nodes.end(), [](const auto& a, const auto& b) { return a == b; }),
              nodes.end());
  std::vector<Table> tables;
  tables.reserve(facts.tables.size() + facts.unreadable.size());
  for (const auto& s : facts.tables) tables.push_back({s.name(), s});
  for (const auto& n : facts.unreadable) tables.push_back({n, std::nullopt});
  // Stable, so a name that is both readable and unreadable keeps its readable entry first, and the
  // unique below then drops the unreadable one.
  std::stable_sort(tables.begin(), tables.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  tables.erase(std::unique(tables.begin(), tables.end(), [](const auto& a, const auto& b) { return a.name == b.name; }),
               tables.end());

  if (!have_view_) {
    have_view_ = true;
    nodes_ = std::move(nodes);
    tables_ = std::move(tables);
    if (facts.covered) {
      have_coverage_ = true;
      covered_ = *facts.covered;
    }
    return out;
  }

  // Nodes: those gone first, then those come, each by index; a node whose
  // address changed left and joined.
  auto has = [](const std::vector<coord::Node>& in, const coord::Node& n) {
    // Must compare exactly as the sort above does; index and address together identify a node, so
    // a new address under an old index is not found.
    return std::binary_search(in.begin(), in.end(), n, [](const auto& a, const auto& b) {
      return a.index != b.index ? a.index < b.index : a.address < b.address;
    });
  };
  for (const auto& n : nodes_)
    if (!has(nodes, n)) out.push_back(node_event(EventKind::NodeLeft, n, now));
  for (const auto& n : nodes)
    if (!has(nodes_, n)) out.push_back(node_event(EventKind::NodeJoined, n, now));
  // Replaced only now, since both loops above compare against the previous nodes.
  nodes_ = std::move(nodes);

  // Coverage, after the nodes whose coming or going changed it.
  if (facts.covered) {
    // The first coverage answer may come later than the first view, and it is recorded without an
    // event. A view with no answer never gets here, so covered, unknown, covered reports nothing.
    if (!have_coverage_) {
      have_coverage_ = true;
      covered_ = *facts.covered;
    } else if (covered_ != *facts.covered) {
      covered_ = *facts.covered;
      auto e = make(covered_ ? EventKind::CoverageRegained : EventKind::CoverageLost, now);
      if (!covered_) e.detail = facts.uncovered_why;
      out.push_back(std::move(e));
    }
  }

  // Tables, by name: dropped, created, changed.
  auto find = [](const std::vector<Table>& in, const std::string& name) -> const Table* {
    auto it =
        std::lower_bound(in.begin(), in.end(), name, [](const Table& t, const std::string& n) { return t.name < n; });
    // The pointer refers into the vector searched, so it is good only until that vector is changed
    // or moved from.
    return it != in.end() && it->name == name ? &*it : nullptr;
  };
  for (const auto& t : tables_)
    if (!find(tables, t.name)) out.push_back(table_event(EventKind::TableDropped, t.name, {}, now));
  // Creations and changes come out in one pass, mixed in name order. A table that was unreadable
  // and still is gives no event.
  for (const auto& t : tables) {
    const Table* old = find(tables_, t.name);
    if (!old) {
      out.push_back(
          table_event(EventKind::TableCreated, t.name, t.schema ? std::string() : "its schema cannot be read", now));
    } else if (old->schema.has_value() != t.schema.has_value() || (t.schema && !(*old->schema == *t.schema))) {
      // The reason stays empty when both schemas were read and differ.
      std::string why = !t.schema ? "its schema cannot be read" : !old->schema ? "its schema can be read again" : "";
      out.push_back(table_event(EventKind::SchemaChanged, t.name, std::move(why), now));
    }
  }
  tables_ = std::move(tables);
  return out;
}

// ---- Subscriptions ---------------------------------------------------------------

std::function<void()> EventSubscription::take_ready(std::unique_lock<std::mutex>& lock) {
  std::function<void()> f;
  // Swapping empties ready_, so a callback fires once and must be set again through on_ready. The
  // lock is released before the caller runs it, because a callback that called back into this
  // subscription would otherwise deadlock on mu_.
  if (ready_ && (!queue_.empty() || closed_ || ended_)) f.swap(ready_);
  lock.unlock();
  return f;
}

// A full queue drops the new event, not the oldest. With capacity 2, pushing A, B, C, D queues A
// and B and drops two; once A is taken, E is queued with missed = 2 and the run restarts at 0,
// while missed_total_ stays at 2.
void EventSubscription::push(const SessionEvent& e) {
  std::unique_lock lock(mu_);
  if (closed_ || ended_) return;
  if (queue_.size() >= capacity_) {
    ++missed_total_;
    ++missed_run_;
    return;
  }
  queue_.push_back(e);
  queue_.back().missed = missed_run_;
  missed_run_ = 0;
  auto ready = take_ready(lock);
  cv_.notify_all();
  if (ready) ready();
}

// What is already queued can still be read; only later pushes are refused.
void EventSubscription::end() {
  std::unique_lock lock(mu_);
  ended_ = true;
  auto ready = take_ready(lock);
  cv_.notify_all();
  if (ready) ready();
}

// Unlike end(), this discards the unread events, so a waiting reader wakes to an empty queue.
void EventSubscription::close() {
  std::unique_lock lock(mu_);
  closed_ = true;
  queue_.clear();
  auto ready = take_ready(lock);
  cv_.notify_all();
  if (ready) ready();
}

bool EventSubscription::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

// An ended subscription is not finished until its last event has been taken.
bool EventSubscription::finished() const {
  std::lock_guard lock(mu_);
  return queue_.empty() && (closed_ || ended_);
}

std::uint64_t EventSubscription::missed() const {
  std::lock_guard lock(mu_);
  return missed_total_;
}

std::optional<SessionEvent> EventSubscription::try_next() {
  std::lock_guard lock(mu_);
  if (queue_.empty()) return std::nullopt;
  SessionEvent e = std::move(queue_.front());
  queue_.pop_front();
  return e;
}

// An empty result means either that the limit passed or that the subscription is over; finished()
// tells the two apart. Queued events are handed out first, even after end().
std::optional<SessionEvent> EventSubscription::next(std::chrono::nanoseconds limit) {
  std::unique_lock lock(mu_);
  auto ready = [&] { return !queue_.empty() || closed_ || ended_; };
  // A limit too long for the clock is no limit.
  if (limit >= std::chrono::hours(24 * 365 * 100))
    cv_.wait(lock, ready);
  else
    cv_.wait_for(lock, limit, ready);
  if (queue_.empty()) return std::nullopt;
  SessionEvent e = std::move(queue_.front());
  queue_.pop_front();
  return e;
}

// If there is already something to read, or the subscription is over, the callback runs at once on
// the calling thread, so an event pushed before this call is not overlooked.
void EventSubscription::on_ready(std::function<void()> ready) {
  std::unique_lock lock(mu_);
  ready_ = std::move(ready);
  auto now = take_ready(lock);
  if (now) now();
}

std::shared_ptr<EventSubscription> EventHub::subscribe(std::size_t capacity) {
  auto sub = std::make_shared<EventSubscription>(capacity);
  std::lock_guard lock(mu_);
  if (ended_) {
    // A late subscriber finds its subscription over at once instead of waiting for events that
    // will not come.
    sub->end();
    return sub;
  }
  // Dropped subscriptions are swept out here, which keeps the list from growing with every past
  // subscriber.
  std::erase_if(subs_, [](const auto& w) { return w.expired(); });
  subs_.push_back(sub);
  return sub;
}

void EventHub::publish(const std::vector<SessionEvent>& events) {
  if (events.empty()) return;
  // Strong references are collected under the lock and used after it is released: push may run a
  // ready callback, which could itself call subscribe and need mu_.
  std::vector<std::shared_ptr<EventSubscription>> subs;
  {
    std::lock_guard lock(mu_);
    subs.reserve(subs_.size());
    for (const auto& w : subs_)
      if (auto s = w.lock()) subs.push_back(std::move(s));
  }
  for (const auto& s : subs)
    for (const auto& e : events) s->push(e);
}

void EventHub::end() {
  std::vector<std::shared_ptr<EventSubscription>> subs;
  {
    std::lock_guard lock(mu_);
    // Set under the same lock that subscribe takes, so a new subscription is either in the list
    // ended below or sees the flag.
    ended_ = true;
    for (const auto& w : subs_)
      if (auto s = w.lock()) subs.push_back(std::move(s));
    subs_.clear();
  }
  for (const auto& s : subs) s->end();
}

}  // namespace detail

// ---- Listeners -------------------------------------------------------------------

EventListener::EventListener(std::shared_ptr<detail::EventSubscription> sub,
                             std::function<void(const SessionEvent&)> fn)
    : sub_(std::move(sub)) {
  // The thread owns copies of the subscription and the function and does not capture this, so the
  // listener can be moved while it runs.
  thread_ = std::thread([sub = sub_, fn = std::move(fn)] {
    for (;;) {
      auto e = sub->next(std::chrono::nanoseconds::max());
      if (!e) {
        if (sub->finished()) return;
        continue;
      }
      // The subscription may be closed between taking the event and this check; the event is then
      // dropped rather than delivered.
      if (sub->closed()) return;
      // A callback that throws loses its event, not the listener.
      try {
        fn(*e);
      } catch (const std::exception& x) {
        log::error(log::targets::kSession, "An event callback failed on {}: {}", to_string(e->kind), x.what());
      } catch (...) {
        log::error(log::targets::kSession, "An event callback failed on {}", to_string(e->kind));
      }
    }
  });
}

// The current thread has to be stopped first, because assigning over a joinable std::thread
// terminates the program.
EventListener& EventListener::operator=(EventListener&& o) noexcept {
  if (this != &o) {
    stop();
    sub_ = std::move(o.sub_);
    thread_ = std::move(o.thread_);
  }
  return *this;
}

// Closing comes before joining, since the thread waits without a limit and only the close wakes
// it. On a listener already stopped or moved from, this does nothing.
void EventListener::stop() {
  if (sub_) sub_->close();
  if (thread_.joinable()) {
    // Stopped from within its own callback: that call ends on its own.
    if (thread_.get_id() == std::this_thread::get_id())
      thread_.detach();
    else
      thread_.join();
  }
  sub_.reset();
}

}  // namespace kvex
