#include "kvex/proto/placement.hpp"

#include <new>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kvex/proto/gather.hpp"

namespace kvex::proto {

Placement::Placement(asio::any_io_executor ex, std::size_t nodes)
    : lens_(nodes, 0),
      named_(nodes, false),
      unnamed_(nodes),
      at_(nodes, nullptr),
      all_named_(std::move(ex), asio::steady_timer::time_point::max()) {}

void Placement::place() {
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
  all_named_.cancel();
}

asio::awaitable<Result<ByteBuf>> Placement::claim(std::size_t index, std::uint64_t len) {
  if (index >= lens_.size() || named_[index]) co_return ByteBuf{};
  named_[index] = true;
  lens_[index] = len;
  if (--unnamed_ == 0) place();
  if (len < kMinPlaced) co_return ByteBuf{};
  while (!placed_) {
    (void)co_await all_named_.async_wait(asio::as_tuple(asio::use_awaitable));
    if (placed_) break;
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return fail(Cancelled{});
  }
  if (at_[index] == nullptr) co_return ByteBuf{};
  auto slice = std::make_shared<ArenaSlice>();
  slice->arena = arena_;
  slice->at = at_[index];
  slice->bytes = static_cast<std::size_t>(len);
  co_return ByteBuf(DefaultInitAllocator<std::uint8_t>(std::move(slice)));
}

}  // namespace kvex::proto
