// Helpers for tests of coroutine code that talks to ZooKeeper: run a
// coroutine on a strand of the runtime from the test thread, and wait for a
// watch event without ever hanging the test.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "kvex/runtime/runtime.hpp"
#include "kvex/zk/watch.hpp"

// Fatal assertions for coroutine bodies, where gtest's ASSERT_* (which
// `return`) cannot be used. They end the coroutine and take `<<` messages.
#define KVEX_CO_ASSERT_(cond, text)                                                                             \
  GTEST_AMBIGUOUS_ELSE_BLOCKER_                                                                                 \
  if (static_cast<bool>(cond)) {                                                                                \
  } else if (const char* kvex_file_ = __FILE__, *kvex_text_ = text; false) {                                    \
  } else                                                                                                        \
    co_return ::testing::internal::AssertHelper(::testing::TestPartResult::kFatalFailure, kvex_file_, __LINE__, \
                                                kvex_text_) = ::testing::Message()
#define CO_ASSERT_TRUE(cond) KVEX_CO_ASSERT_(cond, "Failed: " #cond)
#define CO_ASSERT_FALSE(cond) KVEX_CO_ASSERT_(!(cond), "Failed: !(" #cond ")")
#define CO_ASSERT_EQ(a, b) KVEX_CO_ASSERT_((a) == (b), "Failed: " #a " == " #b)
#define CO_ASSERT_NE(a, b) KVEX_CO_ASSERT_((a) != (b), "Failed: " #a " != " #b)

namespace kvex::zk {
// Lets gtest print events in failure messages.
inline void PrintTo(const WatchedEvent& e, std::ostream* os) { *os << e.to_string(); }
}  // namespace kvex::zk

namespace kvex::testing {

// Runs the coroutine made by f() on the executor and waits for its result.
// A coroutine that never ends is a hang: the process stops with a message
// (killing its ZooKeeper children) rather than wait for ever.
template <class Executor, class F>
auto run_on(const Executor& ex, F&& f) {
  auto fut = boost::asio::co_spawn(ex, std::forward<F>(f), boost::asio::use_future);
  if (fut.wait_for(std::chrono::minutes(3)) != std::future_status::ready) {
    std::fprintf(stderr, "a test coroutine did not finish: giving up\n");
    std::abort();
  }
  return fut.get();
}

// The next event of a watch, or nothing when none comes within the limit.
// Waits without consuming, so the timer winning the race loses no event.
inline boost::asio::awaitable<std::optional<zk::WatchedEvent>> next_event(
    zk::Watch& w, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (auto e = w.try_take()) co_return e;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  co_await (w.wait_ready() || timer.async_wait(boost::asio::use_awaitable));
  co_return w.try_take();
}

// Events until one matches (session events in between are skipped), or
// nothing when none does within the limit.
template <class Pred>
boost::asio::awaitable<std::optional<zk::WatchedEvent>> next_event_where(
    zk::Watch& w, Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) co_return std::nullopt;
    auto e = co_await next_event(w, left);
    if (!e || pred(*e)) co_return e;
  }
}

inline boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(boost::asio::use_awaitable);
}

}  // namespace kvex::testing
