#include "kvex/runtime/runtime.hpp"

#include <pthread.h>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>
#include <thread>
#include <vector>

namespace kvex {

namespace {

// Never destroyed: session tasks may still be running while static objects
// are torn down at exit, and joining them there could hang the process. A
// pool left behind by fork() is never touched again either.
std::atomic<asio::thread_pool*> g_pool{nullptr};

// One thread per loop, each running its own io_context, which is told that
// only one thread runs it: work posted from that thread then goes on its
// own queue, without a lock or a wake-up.
struct Loops {
  explicit Loops(std::size_t n) {
    contexts.reserve(n);
    for (std::size_t i = 0; i < n; ++i) contexts.push_back(std::make_unique<asio::io_context>(1));
    for (auto& c : contexts) {
      std::thread([ctx = c.get()] {
        auto guard = asio::make_work_guard(*ctx);
        // Polled a while after the last event before it sleeps: the answer
        // of a small request, or the caller's next one, usually comes within
        // that, and is then taken without the thread being woken.
        const auto budget = poll_budget();
        if (budget.count() == 0) {
          ctx->run();
          return;
        }
        auto last = std::chrono::steady_clock::now();
        for (;;) {
          if (ctx->poll() > 0) {
            last = std::chrono::steady_clock::now();
            continue;
          }
          if (std::chrono::steady_clock::now() - last < budget) {
            cpu_relax();
            continue;
          }
          if (ctx->run_one() == 0) return;  // stopped
          last = std::chrono::steady_clock::now();
        }
      }).detach();
    }
  }
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::atomic<std::size_t> next{0};
};
std::atomic<Loops*> g_loops{nullptr};
std::atomic<std::uint64_t> g_generation{0};
// Placement-made so the child can make it anew: a thread of the parent may
// have held it at the fork.
alignas(std::mutex) unsigned char g_mutex_storage[sizeof(std::mutex)];
std::mutex* g_mutex = new (g_mutex_storage) std::mutex;

void in_child() noexcept {
  g_mutex = new (g_mutex_storage) std::mutex;
  g_pool.store(nullptr, std::memory_order_relaxed);
  g_loops.store(nullptr, std::memory_order_relaxed);
  g_generation.fetch_add(1, std::memory_order_relaxed);
}

void hook_fork() {
  static std::once_flag hooked;
  std::call_once(hooked, [] { ::pthread_atfork(nullptr, nullptr, &in_child); });
}

// Made on first use, like the pool.
Loops& loops() {
  if (auto* l = g_loops.load(std::memory_order_acquire)) return *l;
  std::lock_guard lock(*g_mutex);
  if (auto* l = g_loops.load(std::memory_order_relaxed)) return *l;
  hook_fork();
  auto* l = new Loops(runtime_threads());
  g_loops.store(l, std::memory_order_release);
  return *l;
}

}  // namespace

asio::thread_pool& runtime() {
  if (auto* p = g_pool.load(std::memory_order_acquire)) return *p;
  std::lock_guard lock(*g_mutex);
  if (auto* p = g_pool.load(std::memory_order_relaxed)) return *p;
  hook_fork();
  auto* p = new asio::thread_pool(runtime_threads());
  g_pool.store(p, std::memory_order_release);
  return *p;
}

std::chrono::microseconds poll_micros(const char* setting, unsigned cores) noexcept {
  // On fewer cores a polling thread takes time from the threads that would
  // answer it (nodes on the same machine, the caller's own work).
  const std::chrono::microseconds fallback{cores >= 4 ? kDefaultPollMicros : 0};
  if (!setting) return fallback;
  const std::string_view v(setting);
  if (v.empty() || v.size() > 6) return fallback;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return fallback;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return std::chrono::microseconds(std::min<std::uint64_t>(n, kMaxPollMicros));
}

std::chrono::nanoseconds poll_budget() noexcept {
  static const std::chrono::nanoseconds budget =
      poll_micros(std::getenv("KVEX_POLL_US"), std::thread::hardware_concurrency());
  return budget;
}

std::size_t runtime_threads() noexcept { return std::max(1u, std::thread::hardware_concurrency()); }

asio::strand<asio::thread_pool::executor_type> make_strand() { return asio::make_strand(runtime().get_executor()); }

std::size_t runtime_loops() noexcept { return runtime_threads(); }

std::size_t next_loop() noexcept { return loops().next.fetch_add(1, std::memory_order_relaxed) % runtime_loops(); }

asio::any_io_executor loop_executor(std::size_t loop) {
  auto& l = loops();
  return l.contexts[loop % l.contexts.size()]->get_executor();
}

std::optional<std::size_t> loop_of(const asio::any_io_executor& ex) {
  if (!ex) return std::nullopt;
  const asio::execution_context* ctx = &asio::query(ex, asio::execution::context);
  auto& l = loops();
  for (std::size_t i = 0; i < l.contexts.size(); ++i)
    if (l.contexts[i].get() == ctx) return i;
  return std::nullopt;
}

void run_shared(std::size_t count, const std::function<void(std::size_t)>& work) {
  if (count == 0) return;
  if (count == 1) {
    work(0);
    return;
  }
  struct Shared {
    std::function<void(std::size_t)> work;
    std::size_t count;
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> done{0};
    void take_all() {
      for (std::size_t i; (i = next.fetch_add(1)) < count;) {
        work(i);
        if (done.fetch_add(1) + 1 == count) done.notify_all();
      }
    }
  };
  auto shared = std::make_shared<Shared>();
  shared->work = work;
  shared->count = count;
  const std::size_t helpers = std::min<std::size_t>(runtime_threads() - 1, count - 1);
  for (std::size_t h = 0; h < helpers; ++h) asio::post(runtime(), [shared] { shared->take_all(); });
  shared->take_all();
  for (std::size_t d; (d = shared->done.load()) != count;) shared->done.wait(d);
}

std::uint64_t runtime_generation() noexcept { return g_generation.load(std::memory_order_relaxed); }

}  // namespace kvex
