// Persistent watches and the events they deliver.
//
// Events queue up in the watch until the owner takes them. Waiting never
// consumes one: `wait_ready` only returns when an event (or the end) is
// there, and the owner then takes it with `try_take`. So a loop that waits on
// several sources at once and cancels the waits that lost loses nothing.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kvex/error/error_report.hpp"
#include "kvex/zk/records.hpp"

namespace kvex::zk {

namespace asio = boost::asio;

// What a watch reports: a change of a node (path set, state SyncConnected) or
// a change of the session (type None, no path): Disconnected, SyncConnected
// after a reconnect, and, as the last event of a watch, Expired or Closed.
struct WatchedEvent {
  EventType event_type = EventType::None;
  KeeperState keeper_state = KeeperState::SyncConnected;
  std::optional<std::string> path;  // relative to the chroot

  // WatchedEvent { event_type: NodeCreated, keeper_state: SyncConnected, path: Some("/a") }
  std::string to_string() const;
  friend bool operator==(const WatchedEvent&, const WatchedEvent&) = default;
};

namespace detail {

// Shared by a Watch and its client; touched only on the client's executor.
struct WatchState {
  WatchState(asio::any_io_executor ex, std::string path, std::string server_path, AddWatchMode mode);

  void push(WatchedEvent e);
  // Queues the session's last event and marks the end.
  void end(WatchedEvent last, ErrorReport why);

  std::string path;
  std::string server_path;
  AddWatchMode mode;
  std::deque<WatchedEvent> events;
  std::optional<ErrorReport> ended;  // why no more events will come
  asio::steady_timer wake;           // parked at time_point::max(); cancelled to wake waiters
};

}  // namespace detail

class Watch {
 public:
  Watch() = default;
  explicit Watch(std::shared_ptr<detail::WatchState> s) : s_(std::move(s)) {}

  bool valid() const { return s_ != nullptr; }
  const std::string& path() const { return s_->path; }
  AddWatchMode mode() const { return s_->mode; }

  // An event is queued, or the watch has ended.
  bool ready() const { return !s_->events.empty() || s_->ended.has_value(); }
  // The oldest queued event, if any.
  std::optional<WatchedEvent> try_take();
  // The oldest queued event, left queued; null when none is.
  const WatchedEvent* peek() const { return s_->events.empty() ? nullptr : &s_->events.front(); }
  // Why the watch delivers nothing more, once its last event has been taken.
  const ErrorReport* end_reason() const { return s_->events.empty() && s_->ended ? &*s_->ended : nullptr; }

  // Returns when the watch is ready, or early when the wait is cancelled;
  // consumes nothing, so it is safe to lose a race.
  asio::awaitable<void> wait_ready();
  // The same as a callback: `woken` is called once, when an event may have
  // come (or the watch ended), or when `slot` is emitted. On the client's
  // executor only.
  void on_wake(asio::cancellation_slot slot, std::function<void()> woken);
  // Waits for and takes the next event; after the last one, the end reason.
  // Not for racing against other waits (a cancelled `next` may have taken an
  // event): use `wait_ready` and `try_take` there.
  asio::awaitable<Result<WatchedEvent>> next();

 private:
  std::shared_ptr<detail::WatchState> s_;
};

}  // namespace kvex::zk
