// Waiting for the first of several sources leaves no wait behind on the
// others, however the wait ends.
#include "kvex/util/first_of.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "support/async_run.hpp"

namespace kvex::util {
namespace {

using Timer = asio::steady_timer;

// A source that wakes when its timer is cancelled, as the session's sources
// do.
WakeStart source(Timer& t) {
  return [&t](asio::cancellation_slot slot, std::function<void()> woken) {
    t.async_wait(
        asio::bind_cancellation_slot(slot, [woken = std::move(woken)](boost::system::error_code) { woken(); }));
  };
}

// Runs `f` on `run` a little later, once the wait has begun.
void soon(testing::AsyncRunner& run, std::function<void()> f) {
  auto t = std::make_shared<Timer>(run.ctx(), std::chrono::milliseconds(20));
  t->async_wait([t, f = std::move(f)](boost::system::error_code) { f(); });
}

// Runs the wait to its end on `run`.
void wait(testing::AsyncRunner& run, std::vector<WakeStart> sources) {
  auto body = [](std::vector<WakeStart> s) -> asio::awaitable<bool> {
    co_await first_of(std::move(s));
    co_return true;
  };
  EXPECT_TRUE(run.run(body(std::move(sources))));
}

TEST(FirstOf, TheFirstWakeEndsTheWaitAndTheOthersAreLetGo) {
  for (std::size_t first = 0; first < 3; ++first) {
    SCOPED_TRACE(first);
    testing::AsyncRunner run;
    std::array<Timer, 3> t{Timer(run.ctx(), Timer::time_point::max()), Timer(run.ctx(), Timer::time_point::max()),
                           Timer(run.ctx(), Timer::time_point::max())};
    soon(run, [&] { t[first].cancel(); });
    wait(run, {source(t[0]), source(t[1]), source(t[2])});
    // Nothing waits on any source any more: a cancel finds no waiter.
    for (auto& timer : t) EXPECT_EQ(timer.cancel(), 0u);
  }
}

TEST(FirstOf, TheCallersCancellationEndsTheWaitAndLetsGoOfEverySource) {
  asio::io_context ctx;
  Timer a(ctx, Timer::time_point::max()), b(ctx, Timer::time_point::max());
  asio::cancellation_signal stop;
  bool ended = false;
  asio::co_spawn(ctx, first_of({source(a), source(b)}),
                 asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr) { ended = true; }));
  ctx.poll();
  EXPECT_FALSE(ended);
  stop.emit(asio::cancellation_type::terminal);
  ctx.run_for(std::chrono::seconds(2));
  EXPECT_TRUE(ended);
  EXPECT_EQ(a.cancel(), 0u);
  EXPECT_EQ(b.cancel(), 0u);
}

// Two sources that wake in the same turn: the wait ends once, and the
// second wake is not lost to anyone (it only said "look again").
TEST(FirstOf, WakesInTheSameTurnEndTheWaitOnce) {
  testing::AsyncRunner run;
  Timer a(run.ctx(), Timer::time_point::max()), b(run.ctx(), Timer::time_point::max());
  soon(run, [&] {
    a.cancel();
    b.cancel();
  });
  wait(run, {source(a), source(b)});
  EXPECT_EQ(a.cancel(), 0u);
  EXPECT_EQ(b.cancel(), 0u);
}

}  // namespace
}  // namespace kvex::util
