/*
 * Checks bytes for valid UTF-8 and makes outside text printable. The checker reports the first
 * fault as an offset plus the length of the bad part, or no length when the input ends inside a
 * sequence. Both printers build on it: one only replaces bad parts, the other also escapes control
 * characters and caps the length.
 */
#include "kvex/error/utf8.hpp"

#include <fmt/format.h>

namespace kvex {

std::string Utf8Error::message() const {
  if (error_len) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error_len, valid_up_to);
  return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to);
}

namespace {

// Width of the sequence a lead byte announces; 0 for bytes that cannot lead.
int lead_width(std::uint8_t b) {
  if (b < 0x80) return 1;
  // 0x80 to 0xBF only continue a sequence, and 0xC0 and 0xC1 could only start overlong forms of
  // ASCII.
  if (b < 0xC2) return 0;
  if (b < 0xE0) return 2;
  if (b < 0xF0) return 3;
  if (b < 0xF5) return 4;
  return 0;
}

bool is_cont(std::uint8_t b) { return (b & 0xC0) == 0x80; }

}  // namespace

std::optional<Utf8Error> check_utf8(std::span<const std::uint8_t> v) {
  const std::size_t n = v.size();
  std::size_t i = 0;
  while (i < n) {
    // Fast path over ASCII, eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t w;
      __builtin_memcpy(&w, v.data() + i, 8);
      // The mask picks the top bit of each of the eight bytes; one set bit means non-ASCII, and
      // the code below finds it byte by byte.
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    const std::size_t start = i;
    const std::uint8_t first = v[i];
    if (first < 0x80) {
      ++i;
      continue;
    }
    // The length counts the bytes before the one that broke the sequence. For E2 82 41 it is 2, so
    // a caller that skips it resumes at 41 and keeps the "A".
    auto invalid = [&](std::uint8_t len) { return Utf8Error{start, len}; };
    auto incomplete = [&] { return Utf8Error{start, std::nullopt}; };
    switch (lead_width(first)) {
      case 2:
        if (++i >= n) return incomplete();
        if (!is_cont(v[i])) return invalid(1);
        break;
      case 3: {
        if (++i >= n) return incomplete();
        const std::uint8_t b = v[i];
        // The second byte is narrowed after E0 to refuse overlong forms, and after ED to refuse
        // the surrogates U+D800 to U+DFFF.
        const bool ok = (first == 0xE0 && b >= 0xA0 && b <= 0xBF) || (first >= 0xE1 && first <= 0xEC && is_cont(b)) ||
                        (first == 0xED && b >= 0x80 && b <= 0x9F) || (first >= 0xEE && is_cont(b));
        if (!ok) return invalid(1);
        if (++i >= n) return incomplete();
        if (!is_cont(v[i])) return invalid(2);
        break;
      }
      case 4: {
        if (++i >= n) return incomplete();
        const std::uint8_t b = v[i];
        // Likewise F0 needs 90 or more to avoid overlong forms, and F4 at most 8F to stay within
        // U+10FFFF.
        const bool ok = (first == 0xF0 && b >= 0x90 && b <= 0xBF) || (first >= 0xF1 && first <= 0xF3 && is_cont(b)) ||
                        (first == 0xF4 && b >= 0x80 && b <= 0x8F);
        if (!ok) return invalid(1);
        if (++i >= n) return incomplete();
        if (!is_cont(v[i])) return invalid(2);
        if (++i >= n) return incomplete();
        if (!is_cont(v[i])) return invalid(3);
        break;
      }
      default: return invalid(1);
    }
    ++i;
  }
  return std::nullopt;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    const auto bad = check_utf8(s);
    if (!bad) {
      out += s;
      break;
    }
    out += s.substr(0, bad->valid_up_to);
    out += "\xEF\xBF\xBD";
    // Without a length the fault runs to the end, so the rest goes: "a" E2 82 drops 1 + 2 bytes
    // and leaves "a" and one U+FFFD.
    s.remove_prefix(bad->valid_up_to + bad->error_len.value_or(s.size() - bad->valid_up_to));
  }
  return out;
}

std::string shown(std::string_view in) {
  auto plain = [](std::string_view s) {
    for (char ch : s) {
      const auto b = static_cast<unsigned char>(ch);
      if (b < 0x20 || b == 0x7f) return false;
    }
    return !check_utf8(s);
  };
  if (in.size() <= kMaxShownInput && plain(in)) return std::string(in);
  // The cut counts input bytes before escaping, so the result can be longer than the limit.
  const std::string_view head = in.substr(0, kMaxShownInput);
  std::string out;
  out.reserve(head.size() + 32);
  std::size_t i = 0;
  while (i < head.size()) {
    const auto b = static_cast<unsigned char>(head[i]);
    if (b < 0x80) {
      switch (b) {
        case '\0': out += "\\0"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (b < 0x20 || b == 0x7f) {
            out += fmt::format("\\u{{{:x}}}", b);
          } else {
            out += static_cast<char>(b);
          }
      }
      ++i;
      continue;
    }
    // A whole valid sequence is kept; a bad byte (or a sequence the cut
    // split) becomes U+FFFD, as in every message that quotes input.
    const std::size_t w = static_cast<std::size_t>(lead_width(b));
    // The size test comes first, so a sequence split by the cut is never accepted. Its bytes are
    // then replaced singly: E2 82 at the end gives two U+FFFD, where utf8_lossy gives one.
    if (w > 1 && i + w <= head.size() && !check_utf8(head.substr(i, w))) {
      out.append(head.substr(i, w));
      i += w;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  if (head.size() < in.size()) out += fmt::format("... ({} bytes)", in.size());
  return out;
}

}  // namespace kvex
