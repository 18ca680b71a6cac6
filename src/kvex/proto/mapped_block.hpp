// A node's row block, received into memory mapped for it as its bytes
// arrive.
//
// A node names the length of its row block before the rows come, and that
// length is believed only as far as the bytes bear it out: the block's
// mapping grows with what has arrived, never to what was announced, so a
// node that announces gigabytes and sends little costs little address space
// as well as little memory. Growing moves no bytes: the mapping grows in
// place where the address space after it is free, and otherwise its pages
// move to a larger mapping (mremap), which costs page-table entries, not a
// copy. When the block is whole it becomes the result's buffer as it lies,
// or its pages move into the arena that puts several nodes' blocks side by
// side (stitch).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kvex/error/error_report.hpp"
#include "kvex/rows/rows.hpp"

namespace kvex::proto {

class MappedBlock {
 public:
  // `offset`: where the block's bytes are to lie in an arena (0 for a block
  // that stays on its own). Its bytes start at an address congruent to it
  // modulo the huge-page size, so that at the end its pages can move into
  // the arena whole, page tables and all, rather than be copied.
  explicit MappedBlock(std::uint64_t offset = 0) noexcept;
  ~MappedBlock();
  MappedBlock(MappedBlock&& o) noexcept;
  MappedBlock& operator=(MappedBlock&& o) noexcept;
  MappedBlock(const MappedBlock&) = delete;
  MappedBlock& operator=(const MappedBlock&) = delete;

  // The bytes; they may move when the block grows.
  std::uint8_t* data() const { return map_ == nullptr ? nullptr : map_ + phase_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return mapped_ > phase_ ? mapped_ - phase_ : 0; }
  std::uint64_t offset() const { return offset_; }

  // Room for `n` bytes in all, what the block holds kept. Fails when the
  // system has no address space to give.
  Result<void> reserve(std::size_t n);
  // The first `n` bytes (at most the capacity) hold the block.
  void set_size(std::size_t n) { size_ = n; }

  // The bytes as a buffer that owns the mapping, without a copy; the block
  // is left empty.
  ByteBuf release() &&;

 private:
  friend Result<std::vector<ByteBuf>> stitch(std::span<MappedBlock> blocks);
  void unmap() noexcept;

  std::uint8_t* map_ = nullptr;  // page-aligned
  std::size_t mapped_ = 0;       // bytes mapped at map_, whole pages
  std::uint64_t offset_ = 0;
  std::size_t phase_ = 0;  // where in its first page the bytes start
  std::size_t size_ = 0;
};

// Moves whole blocks into one new mapping where they lie back to back in
// the order given, each at its offset (the sum of the sizes before it), and
// returns each one's bytes as a slice of that arena, in the same order. The
// pages move; only the bytes of a page two blocks share are copied. The
// blocks are left empty. Fails, leaving them as they were, when the arena
// cannot be mapped or a block does not lie at its offset.
Result<std::vector<ByteBuf>> stitch(std::span<MappedBlock> blocks);

}  // namespace kvex::proto
