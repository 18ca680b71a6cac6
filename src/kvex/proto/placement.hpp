// The row blocks of one range query's nodes, received side by side.
//
// A node's layout-B answer names the length of its row block before the
// rows come. Where every node of a fan-out answers so, the blocks can be
// read straight into slices of one arena, laid out in the order of the
// nodes: the merged result is then one run of memory, and an export of it
// (a NumPy array, for one) can be that memory instead of a copy.
//
// A node with a large block waits, before reading its rows, until every
// node has named its length; small blocks are not worth a wait and are read
// into buffers of their own. A node that fails ends the whole fan-out, which
// cancels the waits. The nodes' exchanges may run on executors of their
// own, on several threads: what they share is locked, and each wait is woken
// on its own executor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "kvex/error/error_report.hpp"
#include "kvex/rows/rows.hpp"

namespace kvex::proto {

namespace asio = boost::asio;

class Placement {
 public:
  // Blocks below this are read into buffers of their own, without a wait.
  static constexpr std::uint64_t kMinPlaced = std::uint64_t{1} << 20;

  explicit Placement(std::size_t nodes);

  // The empty buffer node `index` is to read its block of `len` bytes into:
  // a slice of the arena, taken by the buffer's first allocation of `len`
  // bytes, or a buffer of its own. Fails only when the wait is cancelled.
  asio::awaitable<Result<ByteBuf>> claim(std::size_t index, std::uint64_t len);

 private:
  using Waiter = std::shared_ptr<asio::steady_timer>;

  // Lays the slices out; returns the waits to wake. Called locked.
  std::vector<Waiter> place();

  std::mutex mu_;
  std::vector<std::uint64_t> lens_;
  std::vector<bool> named_;
  std::size_t unnamed_;
  bool placed_ = false;
  std::shared_ptr<RowArena> arena_;
  std::vector<std::uint8_t*> at_;  // each node's slice, or null
  std::vector<Waiter> waiters_;    // each on its exchange's executor
};

// A fan-out's placement and the node an exchange reads for.
struct PlacementSlot {
  std::shared_ptr<Placement> placement;
  std::size_t index = 0;
};

}  // namespace kvex::proto
