// The session's command channel: any number of senders on any threads, one
// receiver (the session task, on its strand), commands taken in arrival
// order. It bounds nothing itself: each command has a caller waiting for its
// reply, and the session bounds how many run at once. The receiver never
// cancels anything here: it checks `try_pop` and, when there is nothing,
// waits on a timer parked at "never" that an arriving command cancels to
// wake it, so losing a race costs no command.
//
// A command arrives on the strand: the receiver may take it there at once
// (`at_once`), without a turn of its main loop, when nothing sent before it
// still waits in the channel; otherwise it is queued.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kvex::detail {

template <class Cmd>
class CommandQueue : public std::enable_shared_from_this<CommandQueue<Cmd>> {
 public:
  explicit CommandQueue(boost::asio::any_io_executor strand)
      : strand_(strand), wake_(strand, boost::asio::steady_timer::time_point::max()) {}

  // Sends a command, behind those sent before it.
  void send(Cmd c) {
    boost::asio::post(strand_,
                      [self = this->shared_from_this(), c = std::move(c)]() mutable { self->arrive(std::move(c)); });
  }

  // What the receiver takes as a command arrives: true when it took the
  // command (moved from it), false to have it queued. On the strand only;
  // an empty function takes nothing.
  void at_once(std::function<bool(Cmd&)> take) { at_once_ = std::move(take); }

  // A sender handle came or went; with none left the channel is closed.
  // Going is counted on the strand, behind the commands the sender sent:
  // the channel never closes before they have arrived.
  void add_sender() {
    std::lock_guard lock(mu_);
    ++senders_;
  }
  void remove_sender() {
    boost::asio::post(strand_, [self = this->shared_from_this()] {
      {
        std::lock_guard lock(self->mu_);
        --self->senders_;
      }
      self->wake_.cancel();
    });
  }

  // Receiver side, on the strand only.
  std::optional<Cmd> try_pop() {
    std::lock_guard lock(mu_);
    if (queue_.empty()) return std::nullopt;
    Cmd c = std::move(queue_.front());
    queue_.pop_front();
    return c;
  }
  bool ready() {
    std::lock_guard lock(mu_);
    return !queue_.empty() || senders_ == 0;
  }
  // No sender is left and nothing is queued.
  bool closed() {
    std::lock_guard lock(mu_);
    return queue_.empty() && senders_ == 0;
  }
  // Returns when `ready()` may have changed, or when cancelled.
  boost::asio::awaitable<void> wait_ready();
  // The same as a callback: `woken` is called once, when `ready()` may have
  // changed or when `slot` is emitted. On the strand only.
  void on_wake(boost::asio::cancellation_slot slot, std::function<void()> woken) {
    const bool ready_now = arm();
    wake_.async_wait(boost::asio::bind_cancellation_slot(
        slot, [self = this->shared_from_this(), woken = std::move(woken)](boost::system::error_code) { woken(); }));
    if (ready_now) wake_.cancel();
  }

 private:
  // On the strand: taken at once, or queued, and the receiver woken when
  // it waits (one that is busy takes the command when it looks).
  void arrive(Cmd c) {
    if (at_once_) {
      bool first = false;
      {
        std::lock_guard lock(mu_);
        first = queue_.empty();
      }
      if (first && at_once_(c)) return;
    }
    bool waiting = false;
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(c));
      waiting = std::exchange(waiting_, false);
    }
    if (waiting) wake_.cancel();
  }
  // The receiver is about to wait: whether it need not (a command is
  // queued, or the last sender went). Otherwise the next command to arrive
  // wakes it.
  bool arm() {
    std::lock_guard lock(mu_);
    if (!queue_.empty() || senders_ == 0) return true;
    waiting_ = true;
    return false;
  }
  std::mutex mu_;
  std::deque<Cmd> queue_;
  std::size_t senders_ = 0;
  bool waiting_ = false;               // the receiver waits for a wake-up
  std::function<bool(Cmd&)> at_once_;  // the strand's
  boost::asio::any_io_executor strand_;
  boost::asio::steady_timer wake_;
};

template <class Cmd>
boost::asio::awaitable<void> CommandQueue<Cmd>::wait_ready() {
  if (arm()) co_return;
  boost::system::error_code ec;
  co_await wake_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
}

}  // namespace kvex::detail
