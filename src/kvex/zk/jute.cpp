/*
 * Converts between values and big-endian bytes. Writer appends to one growing buffer, building
 * larger items from write_int and write_raw. Reader walks a borrowed span with a cursor that only
 * take moves, so fields must be read in the order they were written. After an error the cursor may
 * stand in the middle of a value, and reading cannot be resumed from there.
 */
#include "kvex/zk/jute.hpp"

#include <fmt/format.h>

namespace kvex::zk::jute {

void Writer::write_int(std::int32_t v) {
  // The unsigned copy keeps the two's complement bits, and the cast below takes the low byte of
  // each shift: 258 becomes 00 00 01 02, and -1 becomes four FF bytes.
  const auto u = static_cast<std::uint32_t>(v);
  for (int shift = 24; shift >= 0; shift -= 8) buf_.push_back(static_cast<std::uint8_t>(u >> shift));
}

void Writer::write_long(std::int64_t v) {
  const auto u = static_cast<std::uint64_t>(v);
  for (int shift = 56; shift >= 0; shift -= 8) buf_.push_back(static_cast<std::uint8_t>(u >> shift));
}

void Writer::write_buffer(std::span<const std::uint8_t> v) {
  // An empty span writes length 0, which reads back as a present but empty value, unlike the -1 of
  // write_null_buffer.
  write_int(static_cast<std::int32_t>(v.size()));
  write_raw(v);
}

void Writer::write_string(std::string_view v) {
  write_buffer(std::span(reinterpret_cast<const std::uint8_t*>(v.data()), v.size()));
}

void Writer::write_strings(std::span<const std::string> v) {
  write_int(static_cast<std::int32_t>(v.size()));
  for (const auto& s : v) write_string(s);
}

Result<std::span<const std::uint8_t>> Reader::take(std::size_t n, std::string_view what) {
  // Comparing with remaining() avoids the sum pos_ + n, which could wrap for a huge n. A refused
  // take leaves pos_ where it was. The view returned on success lives only as long as the bytes
  // behind the reader.
  if (n > remaining()) return fail(DecodeError{fmt::format("{} needs {} bytes, {} left", what, n, remaining())});
  auto out = data_.subspan(pos_, n);
  pos_ += n;
  return out;
}

Result<bool> Reader::read_bool() {
  auto b = take(1, "boolean");
  if (!b) return forward_error(std::move(b));
  return (*b)[0] != 0;
}

Result<std::int32_t> Reader::read_int() {
  auto b = take(4, "int");
  if (!b) return forward_error(std::move(b));
  std::uint32_t u = 0;
  for (auto x : *b) u = (u << 8) | x;
  return static_cast<std::int32_t>(u);
}

Result<std::int64_t> Reader::read_long() {
  auto b = take(8, "long");
  if (!b) return forward_error(std::move(b));
  std::uint64_t u = 0;
  for (auto x : *b) u = (u << 8) | x;
  return static_cast<std::int64_t>(u);
}

Result<std::optional<std::size_t>> Reader::read_length(std::string_view what) {
  auto n = read_int();
  if (!n) return forward_error(std::move(n));
  // Null has to be picked out before the sign check, which refuses -2 and below. A length of 0
  // passes on as a present, empty value.
  if (*n == -1) return std::optional<std::size_t>{};
  if (*n < 0) return fail(DecodeError{fmt::format("negative {} length {}", what, *n)});
  const auto len = static_cast<std::size_t>(*n);
  if (len > remaining()) return fail(DecodeError{fmt::format("{} of {} bytes with {} left", what, len, remaining())});
  return std::optional<std::size_t>{len};
}

Result<std::optional<Bytes>> Reader::read_buffer() {
  auto len = read_length("buffer");
  if (!len) return forward_error(std::move(len));
  if (!*len) return std::optional<Bytes>{};
  auto b = take(**len, "buffer");
  if (!b) return forward_error(std::move(b));
  return std::optional<Bytes>{Bytes(b->begin(), b->end())};
}

Result<std::optional<std::string>> Reader::read_string() {
  auto len = read_length("string");
  if (!len) return forward_error(std::move(len));
  if (!*len) return std::optional<std::string>{};
  auto b = take(**len, "string");
  if (!b) return forward_error(std::move(b));
  return std::optional<std::string>{std::string(reinterpret_cast<const char*>(b->data()), b->size())};
}

Result<std::string> Reader::read_required_string(std::string_view field) {
  auto s = read_string();
  if (!s) return forward_error(std::move(s));
  if (!*s) return fail(DecodeError{fmt::format("null {}", field)});
  return std::move(**s);
}

Result<std::vector<std::string>> Reader::read_strings(std::string_view field) {
  auto n = read_int();
  if (!n) return forward_error(std::move(n));
  if (*n == -1) return std::vector<std::string>{};
  // Every element takes at least its 4-byte length, which bounds the count
  // by the frame before anything is reserved.
  if (*n < 0 || static_cast<std::size_t>(*n) > remaining() / 4)
    return fail(DecodeError{fmt::format("{} count {} with {} bytes left", field, *n, remaining())});
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(*n));
  for (std::int32_t i = 0; i < *n; ++i) {
    // A null element fails the whole list; only the list itself may be null.
    auto s = read_required_string(field);
    if (!s) return forward_error(std::move(s));
    out.push_back(std::move(*s));
  }
  return out;
}

}  // namespace kvex::zk::jute
