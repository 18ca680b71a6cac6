// ZooKeeper's "jute" binary encoding: big-endian ints and longs, buffers and
// strings with a 32-bit length (-1 for null), vectors with a 32-bit count.
//
// Pure functions over byte spans. The reader checks every length and count
// against the bytes left in the frame before it allocates or indexes, so a
// hostile or broken server can make a reply fail but never the process.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kvex/error/error_report.hpp"

namespace kvex::zk::jute {

using Bytes = std::vector<std::uint8_t>;

// A reply that does not decode as the record it should be.
struct DecodeError {
  std::string what;
  std::string message() const { return "malformed ZooKeeper reply: " + what; }
};

class Writer {
 public:
  void write_bool(bool v) { buf_.push_back(v ? 1 : 0); }
  void write_int(std::int32_t v);
  void write_long(std::int64_t v);
  void write_buffer(std::span<const std::uint8_t> v);
  void write_null_buffer() { write_int(-1); }
  void write_string(std::string_view v);
  void write_strings(std::span<const std::string> v);
  void write_raw(std::span<const std::uint8_t> v) { buf_.insert(buf_.end(), v.begin(), v.end()); }

  std::size_t size() const { return buf_.size(); }
  const Bytes& bytes() const& { return buf_; }
  Bytes take() && { return std::move(buf_); }

 private:
  Bytes buf_;
};

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}

  Result<bool> read_bool();
  Result<std::int32_t> read_int();
  Result<std::int64_t> read_long();
  // Null (-1) reads as an empty optional.
  Result<std::optional<Bytes>> read_buffer();
  Result<std::optional<std::string>> read_string();
  // A null string is an error where the record requires one.
  Result<std::string> read_required_string(std::string_view field);
  // A null vector (-1) reads as empty, as both official clients do.
  Result<std::vector<std::string>> read_strings(std::string_view field);

  std::size_t remaining() const { return data_.size() - pos_; }
  std::size_t position() const { return pos_; }
  std::span<const std::uint8_t> rest() const { return data_.subspan(pos_); }

 private:
  Result<std::span<const std::uint8_t>> take(std::size_t n, std::string_view what);
  // A length prefix: -1 for null, otherwise no more than the bytes left.
  Result<std::optional<std::size_t>> read_length(std::string_view what);

  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

}  // namespace kvex::zk::jute
