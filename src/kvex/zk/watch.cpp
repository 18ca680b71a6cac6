/*
 * Passes events from the client to the owner of a watch through a queue and a timer used as a
 * wake-up signal. `push` and `end` add to the queue and cancel the timer; the waits park on it,
 * and `try_take` empties the queue. Cancelling reaches only waits that have already begun, so a
 * waiter must check the queue first.
 */
#include "kvex/zk/watch.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kvex/util/text.hpp"

namespace kvex::zk {

std::string WatchedEvent::to_string() const {
  return "WatchedEvent { event_type: " + zk::to_string(event_type) + ", keeper_state: " + zk::to_string(keeper_state) +
         ", path: " + (path ? "Some(" + quoted(*path) + ")" : std::string("None")) + " }";
}

namespace detail {

WatchState::WatchState(asio::any_io_executor ex, std::string p, std::string sp, AddWatchMode m)
    : path(std::move(p)), server_path(std::move(sp)), mode(m), wake(ex, asio::steady_timer::time_point::max()) {}

void WatchState::push(WatchedEvent e) {
  // The end is final: later events are dropped, so the one queued by `end` stays last.
  if (ended) return;
  events.push_back(std::move(e));
  wake.cancel();
}

void WatchState::end(WatchedEvent last, ErrorReport why) {
  if (ended) return;
  events.push_back(std::move(last));
  ended = std::move(why);
  wake.cancel();
}

}  // namespace detail

std::optional<WatchedEvent> Watch::try_take() {
  if (s_->events.empty()) return std::nullopt;
  WatchedEvent e = std::move(s_->events.front());
  s_->events.pop_front();
  return e;
}

asio::awaitable<void> Watch::wait_ready() {
  if (ready()) co_return;
  auto keep = s_;  // the wait must not outlive the state it waits on
  // Cancelling is the normal wake-up here, so the error code comes back as a value and is ignored
  // instead of thrown.
  co_await keep->wake.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Unlike `wait_ready`, this does not check `ready` first; with an event already queued, `woken`
// would wait for the next one. The handler holds the state, so it outlives the `Watch`.
void Watch::on_wake(asio::cancellation_slot slot, std::function<void()> woken) {
  s_->wake.async_wait(asio::bind_cancellation_slot(
      slot, [keep = s_, woken = std::move(woken)](boost::system::error_code) { woken(); }));
}

asio::awaitable<Result<WatchedEvent>> Watch::next() {
  for (;;) {
    if (auto e = try_take()) co_return std::move(*e);
    if (const auto* why = end_reason()) co_return std::unexpected(*why);
    co_await wait_ready();
    // A push and a cancelled wait both end the timer wait in the same way; only the coroutine's
    // own state tells them apart.
    const auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none)
      co_return fail(TextContext{"waiting for a watch event was cancelled"});
  }
}

}  // namespace kvex::zk
