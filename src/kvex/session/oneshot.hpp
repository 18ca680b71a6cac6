// A one-shot reply: set once by the session task, taken once by the caller,
// who either blocks for it (for as long as it likes) or is called back. The
// task side sets a fallback answer if it is dropped without replying, so no
// caller waits forever. A caller that stops waiting abandons the reply: the
// task then skips the command if it has not started it, and a late answer is
// dropped.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "kvex/runtime/runtime.hpp"

namespace kvex::detail {

template <class T>
class OneShotState {
 public:
  // Returns false if a value was already set.
  bool set(T v) {
    std::function<void(T)> cb;
    {
      std::lock_guard lock(mu_);
      if (done_) return false;
      done_ = true;
      if (abandoned_.load(std::memory_order_relaxed)) return true;  // nobody takes it
      if (callback_) {
        cb = std::move(callback_);
      } else {
        value_.emplace(std::move(v));
        ready_.store(true, std::memory_order_release);
      }
    }
    if (cb) {
      cb(std::move(v));
    } else {
      cv_.notify_all();
    }
    return true;
  }

  // Blocks until the value is there and takes it.
  T wait() {
    poll_briefly(std::chrono::nanoseconds::max());
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return value_.has_value(); });
    return take(lock);
  }

  // Takes the value if it comes within `d`; nothing otherwise (the reply
  // stays pending and can be waited for again).
  std::optional<T> wait_for(std::chrono::nanoseconds d) {
    poll_briefly(d);
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, d, [&] { return value_.has_value(); })) return std::nullopt;
    return take(lock);
  }

  // The value if it is there, without waiting.
  std::optional<T> try_take() {
    std::unique_lock lock(mu_);
    if (!value_) return std::nullopt;
    return take(lock);
  }

  // Calls `cb` with the value: at once if it is there, otherwise on the
  // thread that sets it.
  void on_ready(std::function<void(T)> cb) {
    std::optional<T> ready;
    {
      std::lock_guard lock(mu_);
      if (value_) {
        ready.emplace(std::move(*value_));
        value_.reset();
      } else {
        callback_ = std::move(cb);
        return;
      }
    }
    cb(std::move(*ready));
  }

  // The caller no longer wants the answer; a callback given is dropped.
  void abandon() {
    std::function<void(T)> cb;
    std::optional<T> v;
    {
      std::lock_guard lock(mu_);
      abandoned_.store(true, std::memory_order_relaxed);
      cb = std::move(callback_);
      v = std::move(value_);
      value_.reset();
    }
    // Destroyed here, outside the lock: they may hold anything.
  }
  bool abandoned() const { return abandoned_.load(std::memory_order_relaxed); }

 private:
  // A reply often comes sooner than a sleeping thread is woken: it is
  // looked for a while before the thread sleeps.
  void poll_briefly(std::chrono::nanoseconds most) {
    const auto limit = std::min(most, poll_budget());
    if (limit.count() <= 0) return;
    const auto start = std::chrono::steady_clock::now();
    while (!ready_.load(std::memory_order_acquire)) {
      if (std::chrono::steady_clock::now() - start >= limit) return;
      cpu_relax();
    }
  }
  T take(std::unique_lock<std::mutex>&) {
    T v = std::move(*value_);
    value_.reset();
    return v;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> value_;
  std::function<void(T)> callback_;
  bool done_ = false;
  std::atomic<bool> abandoned_{false};
  std::atomic<bool> ready_{false};
};

// The task's side of a reply. The fallback is made only when it is needed:
// almost every command is answered.
template <class T>
class Replier {
 public:
  Replier(std::shared_ptr<OneShotState<T>> s, T (*fallback)())
      : s_(std::move(s)), fallback_(fallback), issued_(std::chrono::steady_clock::now()) {}
  Replier(Replier&&) noexcept = default;
  Replier& operator=(Replier&&) noexcept = default;
  ~Replier() {
    if (s_) s_->set(fallback_());
  }
  void reply(T v) {
    if (s_) s_->set(std::move(v));
    s_.reset();
  }
  // Whether the caller has stopped waiting for the answer.
  bool abandoned() const { return s_ && s_->abandoned(); }
  // When the call was made.
  std::chrono::steady_clock::time_point issued() const { return issued_; }

 private:
  std::shared_ptr<OneShotState<T>> s_;
  T (*fallback_)();
  std::chrono::steady_clock::time_point issued_;
};

}  // namespace kvex::detail
