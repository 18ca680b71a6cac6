// The command channel: a receiver that waits is woken by the next command,
// and no command is ever left in the channel while the receiver sleeps,
// however the senders' threads and the receiver's turns interleave. Both
// forms of waiting are tried: the awaitable, and the callback the main
// loop's wait on several sources uses.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "kvex/session/command_queue.hpp"

namespace {

namespace asio = boost::asio;
using kvex::detail::CommandQueue;

// A receiver on its own loop that takes every command, and runs `between`
// each time it has found the channel empty and before it waits: the main
// loop looks at its other sources there.
class Receiver {
 public:
  Receiver(int expected, bool callbacks, std::function<void()> between)
      : q_(std::make_shared<CommandQueue<int>>(ctx_.get_executor())),
        expected_(expected),
        between_(std::move(between)) {
    q_->add_sender();
    if (callbacks) {
      asio::post(ctx_, [this] { look(); });
    } else {
      asio::co_spawn(
          ctx_,
          [this]() -> asio::awaitable<void> {
            for (;;) {
              while (q_->try_pop()) took();
              between_();
              co_await q_->wait_ready();
            }
          },
          asio::detached);
    }
    loop_ = std::thread([this] { ctx_.run_for(std::chrono::seconds(20)); });
  }
  ~Receiver() {
    ctx_.stop();
    loop_.join();
  }
  CommandQueue<int>& queue() { return *q_; }
  // Whether every command expected was taken within a few seconds.
  bool took_all() { return all_.get_future().wait_for(std::chrono::seconds(5)) == std::future_status::ready; }

 private:
  void look() {
    while (q_->try_pop()) took();
    between_();
    q_->on_wake(never_.slot(), [this] { look(); });
  }
  void took() {
    if (++got_ == expected_) all_.set_value();
  }

  asio::io_context ctx_{1};
  std::shared_ptr<CommandQueue<int>> q_;
  int expected_;
  int got_ = 0;  // the loop's
  std::function<void()> between_;
  std::promise<void> all_;
  asio::cancellation_signal never_;  // the slot a race would cancel
  std::thread loop_;
};

TEST(CommandQueue, ACommandSentBetweenLookingAndWaitingWakesTheReceiver) {
  for (const bool callbacks : {false, true}) {
    SCOPED_TRACE(callbacks ? "callback" : "awaitable");
    // Command 0 wakes the receiver; once it has found the channel empty
    // again, and before it waits, command 1 comes from another thread, and
    // nothing after it.
    std::atomic<int> looks{0};
    std::atomic<Receiver*> self{nullptr};
    bool sent = false;  // the loop's
    Receiver r(2, callbacks, [&] {
      ++looks;
      auto* me = self.load();
      if (sent || !me) return;
      sent = true;
      std::thread([me] { me->queue().send(1); }).join();
    });
    while (looks.load() == 0) std::this_thread::yield();
    self = &r;
    std::thread([&] { r.queue().send(0); }).join();
    EXPECT_TRUE(r.took_all());
  }
}

TEST(CommandQueue, EveryCommandOfManySendersIsTaken) {
  struct Case {
    int threads, per_thread;
    bool callbacks;
  };
  for (const Case c : {Case{1, 2000, false}, Case{4, 2000, false}, Case{1, 2000, true}, Case{4, 2000, true}}) {
    SCOPED_TRACE(testing::Message() << c.threads << " senders, " << (c.callbacks ? "callback" : "awaitable"));
    Receiver r(c.threads * c.per_thread, c.callbacks, [] {});
    std::vector<std::thread> senders;
    for (int t = 0; t < c.threads; ++t)
      senders.emplace_back([&, t] {
        // Now and then a pause, so that the receiver goes back to waiting.
        for (int i = 0; i < c.per_thread; ++i) {
          r.queue().send(t * c.per_thread + i);
          if (i % 7 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
      });
    for (auto& s : senders) s.join();
    EXPECT_TRUE(r.took_all());
  }
}

TEST(CommandQueue, ACommandIsTakenAtOnceOnlyWhenNothingSentBeforeItWaits) {
  asio::io_context ctx(1);
  auto q = std::make_shared<CommandQueue<int>>(ctx.get_executor());
  q->add_sender();
  std::vector<int> taken;
  // The receiver takes even commands as they arrive, and leaves odd ones
  // to its main loop.
  q->at_once([&](int& c) {
    if (c % 2 != 0) return false;
    taken.push_back(c);
    return true;
  });
  for (int c : {0, 1, 2, 4}) q->send(c);
  ctx.poll();
  // 2 and 4 came while 1 waited: they wait behind it, in order.
  EXPECT_EQ(taken, std::vector<int>{0});
  std::vector<int> queued;
  while (auto c = q->try_pop()) queued.push_back(*c);
  EXPECT_EQ(queued, (std::vector<int>{1, 2, 4}));
  q->send(6);
  ctx.restart();  // it ran out of work
  ctx.poll();
  EXPECT_EQ(taken, (std::vector<int>{0, 6}));
  // Once the receiver takes nothing more, everything is queued.
  q->at_once({});
  q->send(8);
  ctx.restart();
  ctx.poll();
  EXPECT_EQ(q->try_pop(), std::optional<int>(8));
}

TEST(CommandQueue, TheChannelClosesOnlyOnceTheLastSendersCommandsHaveArrived) {
  asio::io_context ctx(1);
  auto q = std::make_shared<CommandQueue<int>>(ctx.get_executor());
  q->add_sender();
  // The strand is busy while a sender sends a command and goes; what it
  // sees of the channel then must not be closed and empty.
  std::promise<void> gone;
  auto after = gone.get_future();
  bool closed_then = true;
  asio::post(ctx, [&] {
    after.wait();
    closed_then = q->closed();
  });
  std::thread sender([&] {
    q->send(7);
    q->remove_sender();
    gone.set_value();
  });
  ctx.run_one();
  sender.join();
  EXPECT_FALSE(closed_then);
  ctx.poll();
  EXPECT_EQ(q->try_pop(), std::optional<int>(7));
  EXPECT_TRUE(q->closed());
}

TEST(CommandQueue, TheLastSenderGoingWakesTheReceiver) {
  asio::io_context ctx(1);
  auto q = std::make_shared<CommandQueue<int>>(ctx.get_executor());
  q->add_sender();
  bool closed = false;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        while (!q->closed()) co_await q->wait_ready();
        closed = true;
      },
      asio::detached);
  std::thread loop([&] { ctx.run_for(std::chrono::seconds(10)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  q->remove_sender();
  loop.join();
  EXPECT_TRUE(closed);
}

}  // namespace
