// Large buffers ask for huge pages only where the environment says so.
#include "kvex/util/huge_pages.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "kvex/rows/rows.hpp"

namespace kvex {
namespace {

// Whether the mapping that holds `p` carries the huge-page advice ("hg"
// among its VmFlags in /proc/self/smaps).
bool advised(const void* p) {
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    std::uintptr_t lo = 0, hi = 0;
    char dash = 0;
    std::istringstream head(line);
    if (head >> std::hex >> lo >> dash >> hi && dash == '-') {
      inside = lo <= at && at < hi;
      continue;
    }
    if (inside && line.rfind("VmFlags:", 0) == 0) return (line + " ").find(" hg ") != std::string::npos;
  }
  return false;
}

TEST(HugePages, AskedForOnlyOnRequest) {
  ASSERT_EQ(std::getenv("KVEX_HUGE_PAGES"), nullptr) << "run without KVEX_HUGE_PAGES";
  // The check sees the advice where it is given.
  void* region = ::mmap(nullptr, 4 * kHugePageSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(region, MAP_FAILED);
  ASSERT_EQ(::madvise(region, 4 * kHugePageSize, MADV_HUGEPAGE), 0);
  EXPECT_TRUE(advised(region));
  ::munmap(region, 4 * kHugePageSize);
  // A large result buffer, by default: aligned, not advised.
  EXPECT_FALSE(huge_pages_wanted());
  ByteBuf big;
  big.resize(4 * kHugePageMinBuffer);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(big.data()) % kHugePageSize, 0u);
  EXPECT_FALSE(advised(big.data() + kHugePageSize));
}

}  // namespace
}  // namespace kvex
