/*
 * Brings the nodes of a fan-out together twice: once when each has named its block's length, and
 * again when the placed blocks are all in or withdrawn. At both points the last node to arrive
 * does the shared work, and the others sleep on timers that never expire and are cancelled to wake
 * them. The shared state is guarded by mu_, which is released before any wait or wake. A node
 * names its length once, through claim or name_small, and a placed one then calls settle or
 * withdraw.
 */
#include "kvex/proto/placement.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kvex/proto/gather.hpp"

namespace kvex::proto {

namespace {

// The cancel runs on each timer's own executor, since a timer must not be touched from two threads
// at once. The lambda's copy of the pointer keeps the timer alive after the list is cleared.
void wake(std::vector<std::shared_ptr<asio::steady_timer>>& waits) {
  for (auto& w : waits) {
    auto wex = w->get_executor();
    asio::post(wex, [w] { w->cancel(); });
  }
  waits.clear();
}

}  // namespace

Placement::Placement(std::size_t nodes)
    : lens_(nodes, 0),
      named_(nodes, false),
      unnamed_(nodes),
      at_(nodes),
      hand_(nodes, Hand::Pending),
      blocks_(nodes),
      out_(nodes) {}

// Places are running sums over the large blocks in node order: lengths of 3 MiB, 10 bytes and 2
// MiB give offsets 0, none and 3 MiB, with two blocks outstanding.
std::vector<Placement::Waiter> Placement::place() {
  placed_ = true;
  std::size_t large = 0;
  for (auto len : lens_) large += len >= kMinPlaced ? 1 : 0;
  // One large block alone is one run of memory already.
  if (large >= 2) {
    std::uint64_t next = 0;
    for (std::size_t i = 0; i < lens_.size(); ++i) {
      if (lens_[i] < kMinPlaced) continue;
      at_[i] = next;
      next += lens_[i];
      if (hand_[i] == Hand::Pending) ++outstanding_;
    }
  }
  return std::move(waiters_);
}

void Placement::name_small(std::size_t index, std::uint64_t len) {
  std::vector<Waiter> woken;
  {
    std::lock_guard lock(mu_);
    // A repeated name is ignored, so unnamed_ drops once per node and cannot pass zero.
    if (index >= lens_.size() || named_[index]) return;
    named_[index] = true;
    lens_[index] = len;
    if (--unnamed_ == 0) woken = place();
  }
  wake(woken);
}

asio::awaitable<Result<std::optional<std::uint64_t>>> Placement::claim(std::size_t index, std::uint64_t len) {
  const auto ex = co_await asio::this_coro::executor;
  std::vector<Waiter> woken;
  Waiter mine;
  {
    std::lock_guard lock(mu_);
    if (index >= lens_.size() || named_[index]) co_return std::nullopt;
    named_[index] = true;
    lens_[index] = len;
    if (--unnamed_ == 0) woken = place();
    // A wait is registered and begun in one step on its executor, so the
    // wake posted there comes after it has begun.
    if (len >= kMinPlaced && !placed_) {
      mine = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
      waiters_.push_back(mine);
    }
  }
  wake(woken);
  if (len < kMinPlaced) co_return std::nullopt;
  if (mine) {
    // A wake and a cancelled exchange both end the wait with an error, so the error is dropped and
    // placed_ decides. Anything else waits again.
    for (;;) {
      (void)co_await mine->async_wait(asio::as_tuple(asio::use_awaitable));
      {
        std::lock_guard lock(mu_);
        if (placed_) break;
      }
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) co_return fail(Cancelled{});
    }
  }
  std::lock_guard lock(mu_);
  // Still empty where fewer than two blocks were large.
  co_return at_[index];
}

asio::awaitable<Result<ByteBuf>> Placement::settle(std::size_t index, MappedBlock block) {
  const auto ex = co_await asio::this_coro::executor;
  Waiter mine;
  bool last = false;
  {
    std::lock_guard lock(mu_);
    if (index >= at_.size() || !at_[index] || hand_[index] != Hand::Pending) co_return std::move(block).release();
    hand_[index] = Hand::In;
    blocks_[index] = std::move(block);
    if (--outstanding_ == 0) {
      last = true;
    } else {
      mine = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
      settle_waiters_.push_back(mine);
    }
  }
  // Called after the lock is released, because finish takes mu_ itself.
  if (last) finish();
  if (mine) {
    for (;;) {
      (void)co_await mine->async_wait(asio::as_tuple(asio::use_awaitable));
      {
        std::lock_guard lock(mu_);
        if (finished_) break;
      }
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) co_return fail(Cancelled{});
    }
  }
  MappedBlock own;
  {
    std::lock_guard lock(mu_);
    if (out_[index]) co_return std::move(*out_[index]);
    own = std::move(blocks_[index]);
  }
  co_return std::move(own).release();
}

void Placement::withdraw(std::size_t index) {
  {
    std::lock_guard lock(mu_);
    if (index >= at_.size() || !at_[index] || hand_[index] != Hand::Pending) return;
    hand_[index] = Hand::Withdrawn;
    withdrawn_ = true;
    if (--outstanding_ > 0) return;
  }
  finish();
}

// The blocks are moved out so that stitching runs without the lock. `in` maps them back to nodes:
// with nodes 0 and 2 handed in, slice 1 goes to out_[2].
void Placement::finish() {
  std::vector<std::size_t> in;
  std::vector<MappedBlock> blocks;
  bool whole = false;
  {
    std::lock_guard lock(mu_);
    for (std::size_t i = 0; i < hand_.size(); ++i) {
      if (hand_[i] != Hand::In) continue;
      in.push_back(i);
      blocks.push_back(std::move(blocks_[i]));
    }
    whole = !withdrawn_;
  }
  // Where a node withdrew, its answer is an error and no result is made of
  // the others': they stay in memory of their own.
  std::optional<std::vector<ByteBuf>> slices;
  if (whole) {
    if (auto s = stitch(blocks)) slices = std::move(*s);
  }
  std::vector<Waiter> woken;
  {
    std::lock_guard lock(mu_);
    for (std::size_t k = 0; k < in.size(); ++k) {
      if (slices) {
        out_[in[k]] = std::move((*slices)[k]);
      } else {
        blocks_[in[k]] = std::move(blocks[k]);
      }
    }
    // Set under the lock that empties the waiter list, so a woken node finds its result ready.
    finished_ = true;
    woken = std::move(settle_waiters_);
  }
  wake(woken);
}

}  // namespace kvex::proto
