// Huge pages for large buffers, on request. A fresh buffer of 4 KiB pages
// takes one page fault per page on its first write; with 2 MiB pages a
// gigabyte takes 512. But a 2 MiB fault zeroes 2 MiB at once, and where the
// host backs memory lazily (virtual machines that hand freed pages back)
// such faults stall the whole process for seconds, long enough for the
// coordination service to give the session up. So the advice is given only
// where the environment asks for it: KVEX_HUGE_PAGES=1.
#pragma once

#include <cstddef>

namespace kvex {

inline constexpr std::size_t kHugePageSize = std::size_t{2} << 20;
// Below this the faults cost little and the rounding to whole huge pages
// would waste more than it saves.
inline constexpr std::size_t kHugePageMinBuffer = std::size_t{8} << 20;

// Whether KVEX_HUGE_PAGES=1 was set when first asked.
bool huge_pages_wanted() noexcept;

// Where huge pages are wanted, advises the 2 MiB-aligned pages inside
// [p, p + n) to be backed by huge pages, when the range is at least
// kHugePageMinBuffer long. Call it before the range is first written. Only
// advice: where the kernel has no huge pages to give, nothing changes.
void advise_huge_pages(void* p, std::size_t n) noexcept;

// Makes the whole pages inside [p, p + n) present and writable at once,
// where the kernel can (Linux 5.14 and later): one call instead of a page
// fault per 4 KiB page on the first write, which on virtual machines costs
// more than the copy of the bytes into the page. Callers give it pieces of
// a few MiB, just before they write them. Only a hint: where it cannot be
// done, the writes fault the pages in as usual.
void prefault(void* p, std::size_t n) noexcept;

}  // namespace kvex
