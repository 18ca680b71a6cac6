// The row blocks of one range query's nodes, received side by side.
//
// A node's layout-B answer names the length of its row block before the
// rows come. Where every node of a fan-out answers so, the blocks can end
// up in one arena, laid out in the order of the nodes: the merged result is
// then one run of memory, and an export of it (a NumPy array, for one) can
// be that memory instead of a copy.
//
// The lengths are only announced, so nothing is reserved from them. Each
// large block is read into a mapping of its own that grows as its bytes
// arrive (MappedBlock), starting at the address its place in the arena will
// have modulo a huge page. When every such block has arrived whole, the
// last node in moves their pages into one new mapping, each at its place
// (stitch): page tables move, the bytes do not, and only the bytes of the
// pages two neighbours share are copied. The arena is thus made when all it
// holds has arrived, never before.
//
// A node with a large block waits, before reading its rows, until every
// node has named its length (its place decides where its bytes start), and
// when it has read them, until every large block has arrived; small blocks
// are not worth a wait and are read into buffers of their own. A node that
// fails ends the whole fan-out, which cancels the waits; one whose answer
// carries an error status withdraws, so the others do not wait for it. The
// nodes' exchanges may run on executors of their own, on several threads:
// what they share is locked, and each wait is woken on its own executor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "kvex/error/error_report.hpp"
#include "kvex/proto/mapped_block.hpp"
#include "kvex/rows/rows.hpp"

namespace kvex::proto {

namespace asio = boost::asio;

class Placement {
 public:
  // Blocks below this are read into buffers of their own, without a wait.
  static constexpr std::uint64_t kMinPlaced = std::uint64_t{1} << 20;

  explicit Placement(std::size_t nodes);

  // Node `index` names the length of its block and learns where its bytes
  // go: into memory of its own (nothing), or, once every node has named its
  // length, into a MappedBlock made for the returned offset of the arena.
  // Fails only when the wait is cancelled.
  asio::awaitable<Result<std::optional<std::uint64_t>>> claim(std::size_t index, std::uint64_t len);
  // The same for a block below kMinPlaced, which is never placed: its
  // length is named, with no wait.
  void name_small(std::size_t index, std::uint64_t len);

  // Node `index` hands in the block it was placed for, whole, and waits
  // until every placed block is in or its node has withdrawn; then returns
  // its bytes: a slice of the arena the blocks moved into, or the block's
  // own memory where they could not all go there. Fails only when the wait
  // is cancelled.
  asio::awaitable<Result<ByteBuf>> settle(std::size_t index, MappedBlock block);

  // Node `index` will not hand in a block (its answer failed, or carried an
  // error status): the others stop waiting for it. Nothing for a node that
  // was not placed or has handed its block in already.
  void withdraw(std::size_t index);

 private:
  using Waiter = std::shared_ptr<asio::steady_timer>;
  enum class Hand : std::uint8_t { Pending, In, Withdrawn };

  // Lays the places out; returns the waits to wake. Called locked.
  std::vector<Waiter> place();
  // Run by the node that was waited for last, unlocked: the blocks handed
  // in go into the arena where they all came, and the waits are woken.
  void finish();

  std::mutex mu_;
  std::vector<std::uint64_t> lens_;
  std::vector<bool> named_;
  std::size_t unnamed_;
  bool placed_ = false;
  std::vector<std::optional<std::uint64_t>> at_;  // each placed node's offset
  std::vector<Waiter> waiters_;                   // for the places, each on its exchange's executor

  std::vector<Hand> hand_;
  std::vector<MappedBlock> blocks_;          // handed in, until finished (or taken back)
  std::vector<std::optional<ByteBuf>> out_;  // each block's slice of the arena
  std::size_t outstanding_ = 0;              // placed blocks neither in nor withdrawn
  bool withdrawn_ = false;                   // some node withdrew
  bool finished_ = false;
  std::vector<Waiter> settle_waiters_;
};

// A fan-out's placement and the node an exchange reads for.
struct PlacementSlot {
  std::shared_ptr<Placement> placement;
  std::size_t index = 0;
};

}  // namespace kvex::proto
