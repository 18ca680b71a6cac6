#include "kvex/proto/mapped_block.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "kvex/util/huge_pages.hpp"

namespace kvex::proto {

namespace {

std::size_t page_size() noexcept {
  static const std::size_t page = [] {
    const long p = ::sysconf(_SC_PAGESIZE);
    return p > 0 ? static_cast<std::size_t>(p) : std::size_t{4096};
  }();
  return page;
}

std::size_t round_up(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

// The whole mapping is advised alike: a mapping whose parts carry different
// advice is several to the kernel, and mremap moves only one at a time.
void advise(std::uint8_t* map, std::size_t bytes) noexcept {
#ifdef MADV_HUGEPAGE
  if (bytes >= kHugePageMinBuffer && huge_pages_wanted()) ::madvise(map, bytes, MADV_HUGEPAGE);
#else
  (void)map;
  (void)bytes;
#endif
}

// `bytes` (whole pages) of fresh memory at an address congruent to `at`
// modulo the huge-page size (`at` page-aligned), or null. The slack mapped
// to find such an address is given back at once.
std::uint8_t* map_at(std::size_t bytes, std::size_t at) noexcept {
  const std::size_t slack = kHugePageSize;
  void* raw = ::mmap(nullptr, bytes + slack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  auto* base = static_cast<std::uint8_t*>(raw);
  const auto addr = reinterpret_cast<std::uintptr_t>(base);
  const std::size_t skip = (at + kHugePageSize - addr % kHugePageSize) % kHugePageSize;
  if (skip > 0) ::munmap(base, skip);
  if (slack - skip > 0) ::munmap(base + skip + bytes, slack - skip);
  advise(base + skip, bytes);
  return base + skip;
}

Result<void> no_room(std::size_t bytes, int err) {
  return fail(TextContext{fmt::format("cannot map {} bytes for a row block: {}", bytes, std::strerror(err))});
}

}  // namespace

MappedBlock::MappedBlock(std::uint64_t offset) noexcept
    : offset_(offset), phase_(static_cast<std::size_t>(offset % page_size())) {}

MappedBlock::~MappedBlock() { unmap(); }

MappedBlock::MappedBlock(MappedBlock&& o) noexcept
    : map_(std::exchange(o.map_, nullptr)),
      mapped_(std::exchange(o.mapped_, 0)),
      offset_(o.offset_),
      phase_(o.phase_),
      size_(std::exchange(o.size_, 0)) {}

MappedBlock& MappedBlock::operator=(MappedBlock&& o) noexcept {
  if (this != &o) {
    unmap();
    map_ = std::exchange(o.map_, nullptr);
    mapped_ = std::exchange(o.mapped_, 0);
    offset_ = o.offset_;
    phase_ = o.phase_;
    size_ = std::exchange(o.size_, 0);
  }
  return *this;
}

void MappedBlock::unmap() noexcept {
  if (map_ != nullptr) ::munmap(map_, mapped_);
  map_ = nullptr;
  mapped_ = 0;
  size_ = 0;
}

Result<void> MappedBlock::reserve(std::size_t n) {
  const std::size_t want = round_up(phase_ + n, page_size());
  if (want <= mapped_) return {};
  // Where the first byte sits modulo a huge page, less its phase.
  const std::size_t at = static_cast<std::size_t>(offset_ % kHugePageSize) - phase_;
  if (map_ == nullptr) {
    map_ = map_at(want, at);
    if (map_ == nullptr) return no_room(want, errno);
    mapped_ = want;
    return {};
  }
  // In place, where the address space after the mapping is free.
  if (::mremap(map_, mapped_, want, 0) != MAP_FAILED) {
    mapped_ = want;
    advise(map_, mapped_);
    return {};
  }
  // Otherwise the pages move to a larger mapping of the same alignment, in
  // one call that moves and extends them, so that the block stays one
  // mapping to the kernel (mremap moves nothing that spans several):
  // page-table entries move, whole page tables where they can, and the
  // bytes do not.
  std::uint8_t* fresh = map_at(want, at);
  if (fresh == nullptr) return no_room(want, errno);
  if (::mremap(map_, mapped_, want, MREMAP_MAYMOVE | MREMAP_FIXED, fresh) != MAP_FAILED) {
    map_ = fresh;
    mapped_ = want;
    advise(map_, mapped_);
    return {};
  }
  // It never fails for a block the kernel keeps whole; should it, the bytes
  // are copied to memory of their own. What was mapped for the move is
  // left alone: the failed call may have given its range back already, and
  // that range may be another's by now.
  std::uint8_t* copy = map_at(want, at);
  if (copy == nullptr) return no_room(want, errno);
  if (size_ > 0) std::memcpy(copy + phase_, map_ + phase_, size_);
  ::munmap(map_, mapped_);
  map_ = copy;
  mapped_ = want;
  return {};
}

ByteBuf MappedBlock::release() && {
  if (map_ == nullptr || size_ == 0) {
    unmap();
    return ByteBuf{};
  }
  // What is mapped past the bytes goes back at once.
  const std::size_t keep = round_up(phase_ + size_, page_size());
  if (keep < mapped_) ::munmap(map_ + keep, mapped_ - keep);
  auto slice = std::make_shared<ArenaSlice>();
  slice->arena = RowArena::adopt_mapping(map_, keep);
  slice->at = map_ + phase_;
  slice->bytes = size_;
  const std::size_t n = size_;
  map_ = nullptr;
  mapped_ = 0;
  size_ = 0;
  ByteBuf out{DefaultInitAllocator<std::uint8_t>(std::move(slice))};
  out.reserve(n);  // takes the slice: the allocation of exactly its size
  out.resize(n);
  return out;
}

Result<std::vector<ByteBuf>> stitch(std::span<MappedBlock> blocks) {
  const std::size_t page = page_size();
  std::uint64_t total = 0;
  for (const auto& b : blocks) {
    if (b.offset_ != total || (b.size_ > 0 && b.map_ == nullptr)) return fail(TextContext{"blocks out of place"});
    total += b.size_;
  }
  const std::size_t bytes = round_up(static_cast<std::size_t>(std::max<std::uint64_t>(total, 1)), page);
  std::uint8_t* arena_map = map_at(bytes, 0);
  if (arena_map == nullptr) return std::unexpected(no_room(bytes, errno).error());
  auto arena = RowArena::adopt_mapping(arena_map, bytes);
  std::vector<ByteBuf> out;
  out.reserve(blocks.size());
  for (auto& b : blocks) {
    std::uint8_t* dst = arena_map + b.offset_;
    const std::size_t n = b.size_;
    if (n > 0) {
      // The page this block shares with the one before it came with that
      // one: its own bytes of it are copied in.
      std::size_t first = 0;
      if (b.phase_ > 0) {
        first = page;
        std::memcpy(dst, b.data(), std::min(n, page - b.phase_));
      }
      const std::size_t span = round_up(b.phase_ + n, page);
      if (span > first) {
        std::uint8_t* from = b.map_ + first;
        std::uint8_t* to = dst - b.phase_ + first;
        if (::mremap(from, span - first, span - first, MREMAP_MAYMOVE | MREMAP_FIXED, to) == MAP_FAILED) {
          // The kernel refuses a move before it gives the arena's range
          // up, but for failing to allocate on the way, which it does not
          // for allocations this small (and a block is one mapping, so its
          // pages are never refused for spanning several). The range is
          // taken again should it have been given up, and the bytes are
          // copied.
          void* again = ::mmap(to, span - first, PROT_READ | PROT_WRITE,
                               MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
          if (again != MAP_FAILED && again != to) ::munmap(again, span - first);  // taken for a hint
          std::memcpy(to, from, span - first);
          ::munmap(from, span - first);
        }
      }
      // Only what did not move is still the block's to give back.
      if (first > 0) ::munmap(b.map_, first);
      if (b.mapped_ > span) ::munmap(b.map_ + span, b.mapped_ - span);
      b.map_ = nullptr;
      b.mapped_ = 0;
      b.size_ = 0;
    } else {
      b.unmap();
    }
    auto slice = std::make_shared<ArenaSlice>();
    slice->arena = arena;
    slice->at = dst;
    slice->bytes = n;
    ByteBuf buf{DefaultInitAllocator<std::uint8_t>(std::move(slice))};
    if (n > 0) {
      buf.reserve(n);
      buf.resize(n);
    }
    out.push_back(std::move(buf));
  }
  return out;
}

}  // namespace kvex::proto
