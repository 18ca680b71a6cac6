#include "kvex/runtime/runtime.hpp"

#include <pthread.h>

#include <atomic>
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
  auto* p = new asio::thread_pool(std::max(1u, std::thread::hardware_concurrency()));
  g_pool.store(p, std::memory_order_release);
  return *p;
}

asio::strand<asio::thread_pool::executor_type> make_strand() { return asio::make_strand(runtime().get_executor()); }

std::uint64_t runtime_generation() noexcept { return g_generation.load(std::memory_order_relaxed); }

}  // namespace kvex
