// The process-wide asynchronous runtime, created on first use and kept until
// the process ends:
// - event loops, one thread per core, each loop running on its thread alone.
//   Sessions and their node connections run on them. Work handed within a
//   loop never wakes another thread; only a hand-off from one loop to
//   another (or from a caller's thread) does.
// - a thread pool, one thread per core, for work shared out by the piece
//   (`run_shared`) and for strands that need no loop of their own.
// Blocking callers wait on their own threads.
//
// fork() copies only the calling thread: in the child the pool's and the
// loops' threads are gone. The child therefore gets a pool and loops of its
// own on first use, and the
// runtime's generation goes up by one; whatever was started in the parent
// (its sessions) belongs to the old generation and must not be touched,
// since its locks may have been held by threads that no longer exist.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

namespace kvex {

namespace asio = boost::asio;

asio::thread_pool& runtime();

// How many threads the runtime has (or will have): one per core.
std::size_t runtime_threads() noexcept;

// A new strand on the runtime: everything posted to it runs one at a time.
asio::strand<asio::thread_pool::executor_type> make_strand();

// The event loops: as many as `runtime_threads()`.
std::size_t runtime_loops() noexcept;

// The next loop to put work on, in turn, so that sessions spread over them.
std::size_t next_loop() noexcept;

// The loop that `ex` (a loop's executor, or a strand on one) runs on; none
// for any other executor.
std::optional<std::size_t> loop_of(const asio::any_io_executor& ex);

// Loop `loop`'s own executor (modulo the number of loops). The loop runs on
// one thread, so what is handed to it runs one at a time, as on a strand.
asio::any_io_executor loop_executor(std::size_t loop);

// How long a thread of the driver that has run out of work polls for more
// before it sleeps: a loop after its last event, a blocking caller for its
// answer. Waking a sleeping thread costs tens of microseconds on virtual
// machines, more than a small exchange takes, and polling saves it. From
// KVEX_POLL_US (microseconds, at most kMaxPollMicros; 0: never poll), else
// kDefaultPollMicros on machines of 4 cores or more and 0 on smaller ones.
// Read once.
inline constexpr std::uint64_t kDefaultPollMicros = 200;
inline constexpr std::uint64_t kMaxPollMicros = 10000;
std::chrono::nanoseconds poll_budget() noexcept;
// The budget for a setting (the variable's text, or null when unset) on a
// machine of `cores` cores: a setting that is not a number of microseconds
// leaves the default.
std::chrono::microseconds poll_micros(const char* setting, unsigned cores) noexcept;

// Tells the core that this thread is polling.
inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Runs work(0) .. work(count - 1) on the calling thread and the runtime's
// idle threads, and returns when all have run. Each taker claims the next
// unclaimed item; the caller waits only for items other threads have already
// started, so this finishes even when every runtime thread is busy (or is the
// caller). `work` must not throw.
void run_shared(std::size_t count, const std::function<void(std::size_t)>& work);

// 0 in the process that created the runtime first; one more in each forked
// child (and grandchild) since.
std::uint64_t runtime_generation() noexcept;

}  // namespace kvex
