// Frames of the node protocol.
//
// Request:  GUID (16, little-endian, low half first) | size (u32: opcode and
//           body) | opcode (u32) | body
// Response: GUID (16, the request's) | size (u32: body) | body
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "kvex/error/error_report.hpp"
#include "kvex/proto/reader.hpp"

namespace kvex::proto {

namespace asio = boost::asio;

// A 128-bit request identifier.
struct Guid {
  std::uint64_t lo = 0;
  std::uint64_t hi = 0;

  // The next value, wrapping at 2^128.
  Guid next() const { return lo == ~std::uint64_t{0} ? Guid{0, hi + 1} : Guid{lo + 1, hi}; }
  std::array<std::uint8_t, 16> bytes() const;
  static Guid from_bytes(std::span<const std::uint8_t, 16> b);
  std::string to_string() const;
  friend bool operator==(const Guid&, const Guid&) = default;
};

inline constexpr std::size_t kRequestHeaderSize = 24;  // GUID, size, opcode
inline constexpr std::size_t kResponseHeaderSize = 20;

// The 24 bytes before a request body. Fails with `SizeTooBig` when the body
// does not fit the 32-bit size field.
Result<std::array<std::uint8_t, kRequestHeaderSize>> encode_request_header(Guid guid, std::uint32_t opcode,
                                                                           std::uint64_t body_len);

// A 32-bit length or count of a body field; `SizeTooBig` over the
// integer-conversion failure when it does not fit.
Result<std::uint32_t> to_u32(std::uint64_t v);

// Where requests are written: one gather-write of all pieces.
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  virtual asio::awaitable<Result<void>> write_all(std::span<const asio::const_buffer> pieces) = 0;
};

class SocketWriter final : public ByteWriter {
 public:
  explicit SocketWriter(asio::ip::tcp::socket& s) : socket_(s) {}
  asio::awaitable<Result<void>> write_all(std::span<const asio::const_buffer> pieces) override;
  // Writes what the socket takes at once, without waiting: the bytes
  // written (all of them, as a small request's are, or fewer), or an error.
  Result<std::size_t> write_now(std::span<const asio::const_buffer> pieces);
  // Bytes written so far.
  std::uint64_t sent() const { return sent_; }
  // Where the bytes written are counted for a caller (none: null); a large
  // write is then made in pieces, so the count moves as it goes.
  void count_into(ExchangeCounters* c) { counters_ = c; }

 private:
  void counted(std::size_t n) {
    sent_ += n;
    if (counters_) counters_->sent.fetch_add(n, std::memory_order_relaxed);
  }
  asio::ip::tcp::socket& socket_;
  std::uint64_t sent_ = 0;
  ExchangeCounters* counters_ = nullptr;
};

// Advances `counter`, then writes the header, the opcode and the body pieces
// in one gather-write. Size checks happen before anything is sent; the
// counter advances even when they fail.
asio::awaitable<Result<void>> write_request(ByteWriter& w, Guid& counter, std::uint32_t opcode,
                                            std::span<const asio::const_buffer> body);

// Reads a response header; its GUID must be `expected`. Returns the body size.
asio::awaitable<Result<std::uint32_t>> read_response_header(ByteReader& r, Guid expected);

}  // namespace kvex::proto
