// The runtime's event loops: each runs on a thread of its own, always the
// same one, and executors are traced back to their loop.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <initializer_list>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "kvex/runtime/runtime.hpp"

namespace kvex {
namespace {

std::thread::id thread_of(const asio::any_io_executor& ex) {
  std::promise<std::thread::id> p;
  asio::post(ex, [&] { p.set_value(std::this_thread::get_id()); });
  return p.get_future().get();
}

TEST(RuntimeLoops, EachLoopHasAThreadOfItsOwn) {
  const std::size_t n = runtime_loops();
  ASSERT_EQ(n, runtime_threads());
  std::set<std::thread::id> threads;
  for (std::size_t i = 0; i < n; ++i) {
    const auto t = thread_of(loop_executor(i));
    EXPECT_EQ(thread_of(loop_executor(i)), t);      // the same thread every time
    EXPECT_EQ(thread_of(loop_executor(i + n)), t);  // taken modulo the count
    EXPECT_NE(t, std::this_thread::get_id());
    threads.insert(t);
  }
  EXPECT_EQ(threads.size(), n);
}

TEST(RuntimeLoops, NextLoopGoesRoundThemAll) {
  const std::size_t n = runtime_loops();
  std::set<std::size_t> seen;
  for (std::size_t i = 0; i < n; ++i) seen.insert(next_loop());
  EXPECT_EQ(seen.size(), n);
  for (std::size_t l : seen) EXPECT_LT(l, n);
}

TEST(RuntimeLoops, ExecutorsAreTracedToTheirLoop) {
  for (std::size_t i = 0; i < runtime_loops(); ++i) {
    EXPECT_EQ(loop_of(loop_executor(i)), i);
    EXPECT_EQ(loop_of(asio::any_io_executor(asio::make_strand(loop_executor(i)))), i);
  }
  asio::io_context other;
  EXPECT_EQ(loop_of(other.get_executor()), std::nullopt);
  EXPECT_EQ(loop_of(asio::any_io_executor(make_strand())), std::nullopt);
  EXPECT_EQ(loop_of(asio::any_io_executor()), std::nullopt);
}

TEST(RuntimeLoops, ThePollBudgetIsANumberOfMicrosecondsOrTheDefault) {
  using us = std::chrono::microseconds;
  const us def{kDefaultPollMicros};
  struct Case {
    const char* setting;
    unsigned cores;
    us want;
  };
  for (const auto& c : std::initializer_list<Case>{
           {nullptr, 8, def},
           {nullptr, 4, def},
           {nullptr, 2, us{0}},  // a small machine polls only when told
           {"0", 8, us{0}},
           {"50", 2, us{50}},
           {"20000", 8, us{kMaxPollMicros}},
           {"1000000", 8, def},  // too long to be meant
           {"", 8, def},
           {"-5", 8, def},
           {"12us", 8, def},
           {" 5", 8, def},
       }) {
    SCOPED_TRACE(c.setting ? c.setting : "(unset)");
    EXPECT_EQ(poll_micros(c.setting, c.cores), c.want);
  }
}

// Whether a loop polls or sleeps, work handed to it from other threads and
// its timers run, in order, however long it has been idle.
TEST(RuntimeLoops, AnIdleLoopTakesWorkAndTimers) {
  const auto ex = loop_executor(0);
  for (const auto idle : {std::chrono::milliseconds(0), std::chrono::milliseconds(30)}) {
    std::this_thread::sleep_for(idle);
    std::promise<std::vector<int>> done;
    auto seen = std::make_shared<std::vector<int>>();
    for (int i = 0; i < 100; ++i) asio::post(ex, [seen, i] { seen->push_back(i); });
    auto timer = std::make_shared<asio::steady_timer>(ex, std::chrono::milliseconds(5));
    timer->async_wait([seen, timer, &done](boost::system::error_code) { done.set_value(*seen); });
    auto got = done.get_future().get();
    ASSERT_EQ(got.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i)], i);
  }
}

}  // namespace
}  // namespace kvex
