// Large buffers ask the kernel for 2 MiB pages. A fresh buffer of 4 KiB
// pages takes one page fault per page on its first write, which caps a copy
// into it far below memory speed; with 2 MiB pages a gigabyte takes 512.
#pragma once

#include <cstddef>

namespace kvex {

inline constexpr std::size_t kHugePageSize = std::size_t{2} << 20;
// Below this the faults cost little and the rounding to whole huge pages
// would waste more than it saves.
inline constexpr std::size_t kHugePageMinBuffer = std::size_t{8} << 20;

// Advises the 2 MiB-aligned pages inside [p, p + n) to be backed by huge
// pages, when the range is at least kHugePageMinBuffer long. Call it before
// the range is first written. Only advice: where the kernel has no huge
// pages to give, nothing changes.
void advise_huge_pages(void* p, std::size_t n) noexcept;

}  // namespace kvex
