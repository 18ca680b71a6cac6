// UTF-8 validation with the usual error wording: where the valid prefix ends
// and how long the offending sequence is (absent when the input ended inside a
// sequence that could still have been valid).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kvex {

struct Utf8Error {
  std::size_t valid_up_to = 0;
  std::optional<std::uint8_t> error_len;  // 1 to 3; empty: incomplete at the end
  std::string message() const;
};

// Checks the bytes; returns the first fault or nothing when they are valid UTF-8.
std::optional<Utf8Error> check_utf8(std::span<const std::uint8_t> bytes);
inline std::optional<Utf8Error> check_utf8(std::string_view s) {
  return check_utf8(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

// The text with every invalid sequence replaced by U+FFFD, for messages that
// must be UTF-8 whatever bytes they quote.
std::string utf8_lossy(std::string_view bytes);

// Outside input (a table name, a path, a type string) as a message quotes
// it: unchanged when it is short, valid UTF-8 without control characters, so
// ordinary names read as they are; otherwise with control characters (NUL
// included) escaped as \0 \n \r \t \u{NN}, invalid bytes as U+FFFD, and cut
// after kMaxShownInput bytes of input with "..." and the whole size, so a
// message never carries more than a bounded excerpt of what it was given.
inline constexpr std::size_t kMaxShownInput = 200;
std::string shown(std::string_view input);

}  // namespace kvex
