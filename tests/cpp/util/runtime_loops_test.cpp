// The runtime's event loops: each runs on a thread of its own, always the
// same one, and executors are traced back to their loop.
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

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

}  // namespace
}  // namespace kvex
