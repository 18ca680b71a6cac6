// Texts of the C interface's status codes.
#pragma once

#include <cstdint>

namespace kvex {

// The static text of a C status code: "" for 0, null for a code without one.
const char* status_text(std::uint32_t code) noexcept;

}  // namespace kvex
