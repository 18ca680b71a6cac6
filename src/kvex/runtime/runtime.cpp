#include "kvex/runtime/runtime.hpp"

#include <pthread.h>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

namespace kvex {

namespace {

// Never destroyed: session tasks may still be running while static objects
// are torn down at exit, and joining them there could hang the process. A
// pool left behind by fork() is never touched again either.
std::atomic<asio::thread_pool*> g_pool{nullptr};
std::atomic<std::uint64_t> g_generation{0};
// Placement-made so the child can make it anew: a thread of the parent may
// have held it at the fork.
alignas(std::mutex) unsigned char g_mutex_storage[sizeof(std::mutex)];
std::mutex* g_mutex = new (g_mutex_storage) std::mutex;

void in_child() noexcept {
  g_mutex = new (g_mutex_storage) std::mutex;
  g_pool.store(nullptr, std::memory_order_relaxed);
  g_generation.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

asio::thread_pool& runtime() {
  if (auto* p = g_pool.load(std::memory_order_acquire)) return *p;
  std::lock_guard lock(*g_mutex);
  if (auto* p = g_pool.load(std::memory_order_relaxed)) return *p;
  static std::once_flag hooked;
  std::call_once(hooked, [] { ::pthread_atfork(nullptr, nullptr, &in_child); });
  auto* p = new asio::thread_pool(runtime_threads());
  g_pool.store(p, std::memory_order_release);
  return *p;
}

std::size_t runtime_threads() noexcept { return std::max(1u, std::thread::hardware_concurrency()); }

asio::strand<asio::thread_pool::executor_type> make_strand() { return asio::make_strand(runtime().get_executor()); }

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
