// Waits for the first of several wake-ups, without a coroutine per source.
//
// Each source is started with a cancellation slot and a callback: it calls
// the callback once, when it wakes or when the slot is emitted. The first
// call ends the wait; the waits still pending are then cancelled through
// their slots, so none is left behind on a source that rarely wakes. The
// caller's own cancellation ends the wait as well.
//
// Meant for waits that take nothing (they only say "look again"): a source
// that wakes after another has won is simply looked at on the next round.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kvex::util {

namespace asio = boost::asio;

using WakeStart = std::function<void(asio::cancellation_slot, std::function<void()>)>;

inline asio::awaitable<void> first_of(std::vector<WakeStart> sources) {
  struct State {
    State(asio::any_io_executor ex, std::size_t n)
        : woken(std::move(ex), asio::steady_timer::time_point::max()), cancels(n), ended(n, false) {}
    asio::steady_timer woken;
    std::vector<asio::cancellation_signal> cancels;
    std::vector<bool> ended;
    bool fired = false;
  };
  auto st = std::make_shared<State>(co_await asio::this_coro::executor, sources.size());
  for (std::size_t i = 0; i < sources.size(); ++i) {
    sources[i](st->cancels[i].slot(), [st, i] {
      st->ended[i] = true;
      if (st->fired) return;
      st->fired = true;
      st->woken.cancel();
    });
  }
  if (!st->fired) (void)co_await st->woken.async_wait(asio::as_tuple(asio::use_awaitable));
  st->fired = true;
  for (std::size_t i = 0; i < sources.size(); ++i)
    if (!st->ended[i]) st->cancels[i].emit(asio::cancellation_type::terminal);
}

}  // namespace kvex::util
