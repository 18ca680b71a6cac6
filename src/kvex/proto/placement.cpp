/*
 * Gives the large row blocks of several nodes adjacent places in one shared allocation. Each node
 * names its length through claim; the last one runs place and wakes those waiting. The shared
 * state is guarded by mu_, and each slice handed out keeps the arena alive.
 */
#include "kvex/proto/placement.hpp"

#include <new>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kvex/proto/gather.hpp"

namespace kvex::proto {

Placement::Placement(std::size_t nodes) : lens_(nodes, 0), named_(nodes, false), unnamed_(nodes), at_(nodes, nullptr) {}

// Must be called with mu_ held. If kMinPlaced were 100, lengths 300, 50 and 200 would give a
// 500-byte arena with blocks at offsets 0 and 300, and null for the second node.
std::vector<Placement::Waiter> Placement::place() {
  // Set even if the allocation fails, so that waiters stop waiting.
  placed_ = true;
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < lens_.size(); ++i)
    if (lens_[i] >= kMinPlaced) total += lens_[i];
  if (total > 0) {
    try {
      arena_ = std::make_shared<RowArena>(static_cast<std::size_t>(total));
    } catch (const std::bad_alloc&) {
      // Every node reads into a buffer of its own, as without a placement.
    }
  }
  if (arena_) {
    std::uint8_t* next = arena_->data();
    for (std::size_t i = 0; i < lens_.size(); ++i) {
      if (lens_[i] < kMinPlaced) continue;
      at_[i] = next;
      next += lens_[i];
    }
  }
  return std::move(waiters_);
}

asio::awaitable<Result<ByteBuf>> Placement::claim(std::size_t index, std::uint64_t len) {
  const auto ex = co_await asio::this_coro::executor;
  std::vector<Waiter> wake;
  Waiter mine;
  {
    std::lock_guard lock(mu_);
    // A repeated claim gets an ordinary buffer and must not lower unnamed_ again.
    if (index >= lens_.size() || named_[index]) co_return ByteBuf{};
    named_[index] = true;
    lens_[index] = len;
    if (--unnamed_ == 0) wake = place();
    // A wait is registered and begun in one step on its executor, so the
    // wake posted there comes after it has begun.
    if (len >= kMinPlaced && !placed_) {
      mine = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
      waiters_.push_back(mine);
    }
  }
  for (auto& w : wake) {
    // Each timer is cancelled on its own executor, as a timer must not be used from two threads at
    // once.
    auto wex = w->get_executor();
    asio::post(wex, [w] { w->cancel(); });
  }
  if (len < kMinPlaced) co_return ByteBuf{};
  if (mine) {
    for (;;) {
      (void)co_await mine->async_wait(asio::as_tuple(asio::use_awaitable));
      {
        std::lock_guard lock(mu_);
        // Tested before cancellation, so a finished placement wins.
        if (placed_) break;
      }
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) co_return fail(Cancelled{});
    }
  }
  std::uint8_t* at = nullptr;
  std::shared_ptr<RowArena> arena;
  {
    std::lock_guard lock(mu_);
    at = at_[index];
    arena = arena_;
  }
  // Null here means the arena could not be allocated.
  if (at == nullptr) co_return ByteBuf{};
  auto slice = std::make_shared<ArenaSlice>();
  slice->arena = std::move(arena);
  slice->at = at;
  slice->bytes = static_cast<std::size_t>(len);
  co_return ByteBuf(DefaultInitAllocator<std::uint8_t>(std::move(slice)));
}

}  // namespace kvex::proto
