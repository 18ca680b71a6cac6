/*
 * Passes page hints for large buffers to the kernel through madvise, whose result is ignored
 * because the buffer works either way. Only the huge page advice depends on the environment
 * switch.
 */
#include "kvex/util/huge_pages.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace kvex {

bool huge_pages_wanted() noexcept {
  // Read once, on the first call; later changes to the environment have no effect.
  static const bool wanted = [] {
    const char* v = std::getenv("KVEX_HUGE_PAGES");
    return v != nullptr && std::strcmp(v, "1") == 0;
  }();
  return wanted;
}

void advise_huge_pages(void* p, std::size_t n) noexcept {
#ifdef MADV_HUGEPAGE
  if (p == nullptr || n < kHugePageMinBuffer || !huge_pages_wanted()) return;
  const auto start = reinterpret_cast<std::uintptr_t>(p);
  // Rounds inwards so that no neighbouring memory is advised: 8 MiB starting at 3 MiB gives 4 to
  // 10 MiB.
  const std::uintptr_t first = (start + kHugePageSize - 1) & ~(kHugePageSize - 1);
  const std::uintptr_t last = (start + n) & ~(kHugePageSize - 1);
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)p;
  (void)n;
#endif
}

void prefault(void* p, std::size_t n) noexcept {
#ifdef MADV_POPULATE_WRITE
  constexpr std::uintptr_t kPage = 4096;
  const auto start = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t first = (start + kPage - 1) & ~(kPage - 1);
  const std::uintptr_t last = (start + n) & ~(kPage - 1);
  if (p != nullptr && last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
#else
  (void)p;
  (void)n;
#endif
}

}  // namespace kvex
