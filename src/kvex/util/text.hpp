// Small text helpers shared by the printed forms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kvex {

// Where a double switches to exponent notation.
enum class FloatStyle : std::uint8_t {
  Debug,  // below 1e-4 or from 1e16 on (the form our reprs use)
  Json,   // below 1e-5 or from 1e16 on (the form our JSON documents use)
};

// The shortest text that reads back as the same double, always with a
// fraction or an exponent: "1.0", "0.1", "1e300", "1.5e-7"; "NaN", "inf",
// "-inf" for the values that have no number.
std::string float_text(double v, FloatStyle style = FloatStyle::Debug);

// b"..." with \n \r \t \0 \\ \" escapes, printable ASCII as is and every
// other byte as \xNN.
std::string byte_string_literal(std::span<const std::uint8_t> bytes);

// "..." with the escapes of a debug print: \" \\ \n \r \t \0, other control
// characters as \u{NN}; other text as is. Text longer than `max_bytes` is
// cut there (at a character boundary) and followed by "... (N bytes)": pass
// kMaxQuotedInput wherever the text comes from outside.
inline constexpr std::size_t kMaxQuotedInput = 200;
std::string quoted(std::string_view s, std::size_t max_bytes = SIZE_MAX);

}  // namespace kvex
