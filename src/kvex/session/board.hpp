// The status a session's task publishes, read by its handles at once from
// any thread, and the first decision handed to whoever waits for it.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "kvex/session/oneshot.hpp"
#include "kvex/session/session.hpp"

namespace kvex::detail {

struct Board {
  mutable std::mutex mu;
  std::condition_variable changed;
  LoopStatus status{LoopStatus::Kind::Disconnected, {}, true};
  // A handle asked the session to stop: from then on the status read is
  // Stopped, whatever the task still finishes before it takes the request.
  bool stopping = false;
  // The first decision, once made, and who waits for it.
  bool decided = false;
  std::vector<std::shared_ptr<OneShotState<LoopStatus>>> deciding;

  // Publishes `s` (unless stopping, when Stopped stands) under the lock
  // held by `lock`, which it releases, and hands the first decision to
  // whoever waits for it.
  void publish(std::unique_lock<std::mutex>& lock, LoopStatus s) {
    if (!stopping) status = std::move(s);
    std::vector<std::shared_ptr<OneShotState<LoopStatus>>> waiting;
    if (!decided && (stopping || !status.connecting)) {
      decided = true;
      waiting.swap(deciding);
    }
    const LoopStatus now = status;
    lock.unlock();
    changed.notify_all();
    for (auto& w : waiting) w->set(now);
  }
};

}  // namespace kvex::detail
