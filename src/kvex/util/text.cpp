/*
 * Builds printable text from doubles, raw bytes and strings. float_text takes the shortest digits
 * from std::to_chars and places the decimal point itself, while the two quoting functions escape
 * one byte at a time.
 */
#include "kvex/util/text.hpp"

#include <charconv>
#include <cmath>
#include <system_error>

#include <fmt/format.h>

namespace kvex {

std::string float_text(double v, FloatStyle style) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // Shortest round-trip digits in scientific form: "d[.ddd]e[+-]XX".
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exp = 0;
  std::string_view es = sci.substr(e + 1);
  // std::from_chars accepts a minus sign but no plus sign.
  if (es.front() == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp);

  const bool zero = v == 0.0;
  // The lowest exponent still written in plain decimals: 1e-5 gives "1e-5" in Debug and "0.00001"
  // in Json.
  const int low = style == FloatStyle::Debug ? -4 : -5;
  if (!zero && (exp < low || exp >= 16)) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += fmt::format("e{}", exp);
    return out;
  }
  const int n = static_cast<int>(digits.size());
  // Negative zero got its sign above and comes out as "-0.0".
  if (zero) {
    out += "0.0";
  } else if (exp < 0) {
    out += "0.";
    // The digits start at decimal place -exp: 0.00012 has digits "12" and exp -4, so three zeros
    // go in between.
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
  } else if (exp + 1 >= n) {
    // No digit falls after the point: 1500 has digits "15" and exp 3, so two zeros are added
    // before ".0".
    out += digits;
    out.append(static_cast<std::size_t>(exp + 1 - n), '0');
    out += ".0";
  } else {
    // The point falls inside the digits: 1234.5 has "12345" and exp 3, so four digits go before
    // it.
    out += digits.substr(0, static_cast<std::size_t>(exp + 1));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(exp + 1));
  }
  return out;
}

std::string byte_string_literal(std::span<const std::uint8_t> bytes) {
  std::string out = "b\"";
  out.reserve(bytes.size() + 3);
  for (std::uint8_t b : bytes) {
    switch (b) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        if (b >= 0x20 && b < 0x7f) {
          out += static_cast<char>(b);
        } else {
          out += fmt::format("\\x{:02x}", b);
        }
    }
  }
  out += '"';
  return out;
}

std::string quoted(std::string_view whole, std::size_t max_bytes) {
  std::string_view s = whole;
  if (s.size() > max_bytes) {
    // Steps back over UTF-8 continuation bytes (10xxxxxx), so a character that straddles the limit
    // is dropped whole.
    std::size_t cut = max_bytes;
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;  // not inside a character
    s = s.substr(0, cut);
  }
  std::string out = "\"";
  for (char ch : s) {
    const auto b = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (b < 0x20 || b == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", b);
        } else {
          // Bytes from 0x80 up also come here, which keeps multi-byte characters intact.
          out += ch;
        }
    }
  }
  out += '"';
  // Counts the bytes of the input before the cut and before escaping.
  if (s.size() < whole.size()) out += fmt::format("... ({} bytes)", whole.size());
  return out;
}

}  // namespace kvex
