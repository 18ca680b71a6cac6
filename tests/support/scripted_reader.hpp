// A ByteReader over a script of bytes: reads can be cut into pieces of any
// size, and the stream can end or fail at any byte.
#pragma once

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <vector>

#include "kvex/proto/reader.hpp"

namespace kvex::testing {

class ScriptedReader final : public proto::ByteReader {
 public:
  explicit ScriptedReader(std::vector<std::uint8_t> bytes, std::size_t piece = SIZE_MAX)
      : bytes_(std::move(bytes)), piece_(piece) {}

  // The stream ends (read returns 0) at `pos`.
  ScriptedReader& eof_at(std::size_t pos) {
    end_ = pos;
    return *this;
  }
  // Reads fail with an I/O error once `pos` bytes have been delivered.
  ScriptedReader& fail_at(std::size_t pos) {
    fail_ = pos;
    return *this;
  }

  // The first `n` bytes have already arrived: `try_take` hands them out
  // without a read. None have by default.
  ScriptedReader& arrived(std::size_t n) {
    arrived_ = n;
    return *this;
  }

  bool try_take(std::span<std::uint8_t> dst) override {
    const std::size_t here = arrived_end();
    if (dst.empty() || pos_ > here || here - pos_ < dst.size()) return false;
    std::memcpy(dst.data(), bytes_.data() + pos_, dst.size());
    pos_ += dst.size();
    return true;
  }
  // What has arrived is also there to be read in place.
  std::span<const std::uint8_t> peek() const override {
    const std::size_t here = arrived_end();
    if (pos_ >= here) return {};
    return {bytes_.data() + pos_, here - pos_};
  }
  void skip(std::size_t n) override { pos_ += std::min(n, peek().size()); }
  // Keeps the row types it was last given, as a node connection's reader does.
  ScriptedReader& remembering() {
    memo_.emplace();
    return *this;
  }
  proto::RowTypeMemo* row_types() override { return memo_ ? &*memo_ : nullptr; }

  // `f` runs whenever a read finds the script used up, before the read
  // returns: the moment a decoder waits for bytes that have not come, as it
  // would for a node gone silent.
  ScriptedReader& when_starved(std::function<void()> f) {
    starved_ = std::move(f);
    return *this;
  }

  boost::asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> dst) override {
    reads_.push_back(dst.size());
    const std::size_t limit = std::min(end_, bytes_.size());
    if (starved_ && pos_ >= limit) starved_();
    if (fail_ && pos_ >= *fail_)
      co_return std::unexpected(ErrorReport::from_io(IoError{IoErrorKind::Other, "connection reset", {}}));
    std::size_t n = std::min({dst.size(), piece_, limit - std::min(limit, pos_)});
    if (fail_) n = std::min(n, *fail_ - pos_);
    if (n) std::memcpy(dst.data(), bytes_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }

  std::size_t position() const { return pos_; }
  // The sizes callers asked for, in order.
  const std::vector<std::size_t>& requested() const { return reads_; }

 private:
  std::size_t arrived_end() const { return std::min({arrived_, end_, bytes_.size(), fail_.value_or(SIZE_MAX)}); }

  std::vector<std::uint8_t> bytes_;
  std::optional<proto::RowTypeMemo> memo_;
  std::size_t piece_;
  std::size_t pos_ = 0;
  std::size_t end_ = SIZE_MAX;
  std::size_t arrived_ = 0;
  std::optional<std::size_t> fail_;
  std::vector<std::size_t> reads_;
  std::function<void()> starved_;
};

// Little-endian byte builder for response scripts.
class Bytes {
 public:
  Bytes& u8(std::uint8_t v) {
    b_.push_back(v);
    return *this;
  }
  Bytes& u32(std::uint32_t v) { return raw(&v, 4); }
  Bytes& i32(std::int32_t v) { return raw(&v, 4); }
  Bytes& u64(std::uint64_t v) { return raw(&v, 8); }
  Bytes& i64(std::int64_t v) { return raw(&v, 8); }
  Bytes& f64(double v) { return raw(&v, 8); }
  Bytes& text(std::string_view s) {
    u32(static_cast<std::uint32_t>(s.size()));
    return raw(s.data(), s.size());
  }
  Bytes& raw(const void* p, std::size_t n) {
    const auto* c = static_cast<const std::uint8_t*>(p);
    b_.insert(b_.end(), c, c + n);
    return *this;
  }
  Bytes& bytes(const std::vector<std::uint8_t>& v) { return raw(v.data(), v.size()); }
  Bytes& zeros(std::size_t n) {
    b_.insert(b_.end(), n, 0);
    return *this;
  }
  std::size_t size() const { return b_.size(); }
  const std::vector<std::uint8_t>& vec() const { return b_; }
  operator std::vector<std::uint8_t>() const { return b_; }

 private:
  std::vector<std::uint8_t> b_;
};

}  // namespace kvex::testing
