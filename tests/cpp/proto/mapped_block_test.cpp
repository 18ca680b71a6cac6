// Row blocks in mappings of their own: they grow without losing a byte, and
// several of them end up side by side in one arena with their bytes intact.
#include "kvex/proto/mapped_block.hpp"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "kvex/util/huge_pages.hpp"

namespace kvex::proto {
namespace {

constexpr std::size_t kPage = 4096;

std::uint8_t pattern(std::size_t block, std::size_t k) { return static_cast<std::uint8_t>(k * 31 + k / 4093 + block); }

// A block at `offset` holding `n` bytes of block `id`'s pattern, grown in
// steps so that its pages move on the way.
MappedBlock filled(std::size_t id, std::uint64_t offset, std::size_t n) {
  MappedBlock b(offset);
  std::size_t at = 0;
  for (std::size_t cap = 1; at < n; cap *= 3) {
    const std::size_t upto = std::min(n, cap * kPage);
    EXPECT_TRUE(b.reserve(upto));
    for (; at < upto; ++at) b.data()[at] = pattern(id, at);
    b.set_size(at);
  }
  return b;
}

// How many of the process's mappings (/proc/self/maps) the range touches.
int mappings_over(const void* p, std::size_t n) {
  const auto lo = reinterpret_cast<std::uintptr_t>(p), hi = lo + n;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  int count = 0;
  while (std::getline(maps, line)) {
    std::uintptr_t a = 0, b = 0;
    if (std::sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR, &a, &b) == 2 && a < hi && b > lo) ++count;
  }
  return count;
}

bool holds(const std::uint8_t* p, std::size_t id, std::size_t n) {
  for (std::size_t k = 0; k < n; ++k)
    if (p[k] != pattern(id, k)) return false;
  return true;
}

TEST(MappedBlock, GrowsKeepingItsBytesAndBecomesABufferWithoutACopy) {
  const std::size_t n = 37 * kPage + 5;
  MappedBlock b = filled(0, 0, n);
  ASSERT_EQ(b.size(), n);
  EXPECT_TRUE(holds(b.data(), 0, n));
  // However it grew, it is one mapping to the kernel: its pages can move.
  EXPECT_EQ(mappings_over(b.data(), b.capacity()), 1);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b.data()) % kHugePageSize, 0u);
  const std::uint8_t* where = b.data();
  ByteBuf buf = std::move(b).release();
  EXPECT_EQ(buf.data(), where);
  ASSERT_EQ(buf.size(), n);
  EXPECT_TRUE(holds(buf.data(), 0, n));
  EXPECT_EQ(b.size(), 0u);
  // The buffer is an ordinary one to its users: copied, it is a buffer of
  // its own; grown, it moves out of the mapping.
  ByteBuf copy = buf;
  EXPECT_NE(copy.data(), buf.data());
  buf.resize(n + 1, 9);
  EXPECT_TRUE(holds(buf.data(), 0, n));
  EXPECT_EQ(copy, ByteBuf(buf.begin(), buf.end() - 1));
  EXPECT_TRUE(MappedBlock().release().empty());
}

TEST(MappedBlock, BlocksStitchedSideBySideKeepTheirBytes) {
  // Sizes that leave every boundary inside a page, a block inside one page,
  // and one across a huge page.
  const std::vector<std::size_t> sizes = {3 * kPage + 17, 100, 2 * kHugePageSize + 5, kPage - 1, 9000};
  std::vector<MappedBlock> blocks;
  std::uint64_t offset = 0;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    blocks.push_back(filled(i, offset, sizes[i]));
    // Placed where its place in the arena will be, modulo a huge page.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(blocks.back().data()) % kHugePageSize, offset % kHugePageSize);
    offset += sizes[i];
  }
  auto out = stitch(blocks);
  ASSERT_TRUE(out) << out.error().to_string();
  ASSERT_EQ(out->size(), sizes.size());
  const std::uint8_t* base = (*out)[0].data();
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(base) % kHugePageSize, 0u);
  std::uint64_t at = 0;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ((*out)[i].size(), sizes[i]);
    EXPECT_EQ((*out)[i].data(), base + at);
    EXPECT_TRUE(holds((*out)[i].data(), i, sizes[i]));
    EXPECT_EQ(blocks[i].size(), 0u);
    at += sizes[i];
  }
  // The arena lives as long as any of its buffers.
  ByteBuf last = std::move(out->back());
  out->clear();
  EXPECT_TRUE(holds(last.data(), sizes.size() - 1, sizes.back()));
}

TEST(MappedBlock, BlocksOutOfPlaceAreNotStitched) {
  std::vector<MappedBlock> blocks;
  blocks.push_back(filled(0, 0, 5000));
  blocks.push_back(filled(1, 4000, 3000));  // its place is 5000
  const std::uint8_t* first = blocks[0].data();
  auto out = stitch(blocks);
  ASSERT_FALSE(out);
  // Left as they were.
  EXPECT_EQ(blocks[0].data(), first);
  EXPECT_TRUE(holds(blocks[0].data(), 0, 5000));
  EXPECT_TRUE(holds(blocks[1].data(), 1, 3000));
}

}  // namespace
}  // namespace kvex::proto
