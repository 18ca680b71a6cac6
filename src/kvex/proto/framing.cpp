/*
 * Builds the bytes that precede a request body, sends header and body to a node, and checks the
 * header that comes back. A request advances the caller's GUID counter, stamps the new value into
 * the header and goes out through a ByteWriter; the response header is then read against that same
 * GUID, so the caller keeps the counter's value until the answer arrives. SocketWriter adds up the
 * bytes that left, for itself and for a caller's counters when it has them.
 */
#include "kvex/proto/framing.hpp"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "kvex/proto/proto_error.hpp"
#include "kvex/types/row_type.hpp"

namespace kvex::proto {

using asio::awaitable;

std::array<std::uint8_t, 16> Guid::bytes() const {
  std::array<std::uint8_t, 16> b;
  store_le(b.data(), lo);
  store_le(b.data() + 8, hi);
  return b;
}

Guid Guid::from_bytes(std::span<const std::uint8_t, 16> b) {
  return {load_le<std::uint64_t>(b.data()), load_le<std::uint64_t>(b.data() + 8)};
}

std::string Guid::to_string() const {
  // A value that fits the low half prints in decimal, so 5 gives "5"; a larger one prints as 32
  // hex digits, high half first, the reverse of the wire order.
  if (hi == 0) return fmt::format("{}", lo);
  return fmt::format("0x{:016x}{:016x}", hi, lo);
}

Result<std::uint32_t> to_u32(std::uint64_t v) {
  if (v > 0xFFFFFFFFull) return std::unexpected(ErrorReport(IntConversionError{}).context(ProtoError::size_too_big(v)));
  return static_cast<std::uint32_t>(v);
}

Result<std::array<std::uint8_t, kRequestHeaderSize>> encode_request_header(Guid guid, std::uint32_t opcode,
                                                                           std::uint64_t body_len) {
  // The opcode's 4 bytes count towards the size, so the largest body that passes is 4294967291
  // bytes.
  const std::uint64_t size = 4 + body_len;
  if (size > 0xFFFFFFFFull) return fail(ProtoError::size_too_big(size));
  std::array<std::uint8_t, kRequestHeaderSize> h;
  store_le(h.data(), guid.lo);
  store_le(h.data() + 8, guid.hi);
  store_le(h.data() + 16, static_cast<std::uint32_t>(size));
  store_le(h.data() + 20, opcode);
  return h;
}

awaitable<Result<void>> SocketWriter::write_all(std::span<const asio::const_buffer> pieces) {
  if (!counters_) {
    // async_write goes on past partly written pieces until everything is out.
    auto [ec, n] = co_await asio::async_write(socket_, pieces, asio::as_tuple(asio::use_awaitable));
    // Counted before the error is looked at, since a failed write may have sent part of the bytes.
    counted(n);
    if (ec) co_return std::unexpected(ErrorReport::from_io(io_error_from(ec)));
    co_return Result<void>{};
  }
  // Counted for a caller: 4 MiB at a time.
  constexpr std::size_t kPiece = std::size_t{4} << 20;
  std::vector<asio::const_buffer> some;
  // `i` and `at` mark the first unsent byte and move only after a batch is written. Pieces of 3
  // and 6 MiB go out as 3+1, 4 and 1 MiB.
  for (std::size_t i = 0, at = 0; i < pieces.size();) {
    some.clear();
    std::size_t took = 0;
    std::size_t j = i, from = at;
    while (j < pieces.size() && took < kPiece) {
      const std::size_t n = std::min(pieces[j].size() - from, kPiece - took);
      some.emplace_back(static_cast<const char*>(pieces[j].data()) + from, n);
      took += n;
      from += n;
      // An empty piece also ends here, with n = 0, so it cannot stall the loop.
      if (from == pieces[j].size()) {
        ++j;
        from = 0;
      }
    }
    auto [ec, n] = co_await asio::async_write(socket_, some, asio::as_tuple(asio::use_awaitable));
    counted(n);
    if (ec) co_return std::unexpected(ErrorReport::from_io(io_error_from(ec)));
    i = j;
    at = from;
  }
  co_return Result<void>{};
}

Result<std::size_t> SocketWriter::write_now(std::span<const asio::const_buffer> pieces) {
  boost::system::error_code ec;
  // The socket stays in non-blocking mode afterwards. If the switch fails, nothing is written and
  // its error is returned below.
  if (!socket_.non_blocking()) socket_.non_blocking(true, ec);
  const std::size_t n = ec ? 0 : socket_.write_some(pieces, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) return std::size_t{0};
  if (ec) return std::unexpected(ErrorReport::from_io(io_error_from(ec)));
  counted(n);
  return n;
}

awaitable<Result<void>> write_request(ByteWriter& w, Guid& counter, std::uint32_t opcode,
                                      std::span<const asio::const_buffer> body) {
  counter = counter.next();
  std::uint64_t body_len = 0;
  for (const auto& b : body) body_len += b.size();
  auto header = encode_request_header(counter, opcode, body_len);
  if (!header) co_return forward_error(std::move(header));
  std::vector<asio::const_buffer> pieces;
  pieces.reserve(body.size() + 1);
  // The buffers only point at the header and body: the header lives in this coroutine's frame, and
  // the caller must keep the body alive until the write ends.
  pieces.emplace_back(header->data(), header->size());
  pieces.insert(pieces.end(), body.begin(), body.end());
  auto r = co_await w.write_all(pieces);
  if (!r) co_return std::unexpected(std::move(r.error()).context(ProtoError::raw_write_failed()));
  co_return r;
}

awaitable<Result<std::uint32_t>> read_response_header(ByteReader& r, Guid expected) {
  std::array<std::uint8_t, kResponseHeaderSize> h;
  auto ok = co_await read_exact(r, h);
  if (!ok) co_return std::unexpected(std::move(ok.error()).context(ProtoError::header_read_failed()));
  // By now all 20 header bytes are consumed, even when the GUID turns out not to match.
  const Guid got = Guid::from_bytes(std::span<const std::uint8_t, 16>(h.data(), 16));
  if (!(got == expected))
    co_return fail(ProtocolViolation{
        fmt::format("response GUID {} does not match request GUID {}", got.to_string(), expected.to_string())});
  co_return load_le<std::uint32_t>(h.data() + 16);
}

}  // namespace kvex::proto
