/*
 * Maps a status code to its fixed text by direct array index, so an entry's position is its code
 * and removing or inserting one would shift the texts after it.
 */
#include "kvex/error/status.hpp"

#include <array>

namespace kvex {

namespace {

// Indexed by code; the gaps keep the numbers fixed.
constexpr std::array<const char*, 33> kTexts = {
    "",                           // 0  KVEX_OK
    "Invalid argument",           // 1
    "Invalid schema",             // 2
    nullptr,                      // 3
    "Invalid number of columns",  // 4
    "Invalid column type",        // 5
    "Invalid row type",           // 6
    "Invalid cubing function",    // 7
    "Invalid column weights",     // 8
    "Table already exists",       // 9
    "Table doesn't exist",        // 10
    "Insert failed",              // 11
    "Delete failed",              // 12
    "Create failed",              // 13
    "Drop failed",                // 14
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,                                       // 15-19
    "Cluster currently unavailable for requests",  // 20
    "Session failed",                              // 21
    "Session stopped",                             // 22
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,  // 23-27
    nullptr,
    nullptr,                   // 28-29
    "IO error",                // 30
    nullptr,                   // 31
    "Database doesn't exist",  // 32
};

}  // namespace

// The bound is tested before the index: 10 gives "Table doesn't exist", 31 hits a gap and gives
// null, and 33 is past the end and also gives null. A negative code converted to the unsigned
// parameter becomes huge and gives null too.
const char* status_text(std::uint32_t code) noexcept { return code < kTexts.size() ? kTexts[code] : nullptr; }

}  // namespace kvex
