// Reading ZooKeeper's frames (a 4-byte big-endian payload length, then the
// payload) and the server's answer to the handshake.
//
// The readers are templates over the stream, so that tests and fuzz targets
// drive them with scripted bytes cut anywhere; the client reads its socket
// through the same code.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>

#include "kvex/error/error_report.hpp"
#include "kvex/zk/auth.hpp"
#include "kvex/zk/records.hpp"

namespace kvex::zk {

// The ConnectResponse is 37 bytes; anything much larger is not one.
inline constexpr std::size_t kMaxHandshakeFrame = 1024;

// The payload size a frame's head announces. A negative length or one above
// `max_size` is refused before anything is allocated.
Result<std::size_t> frame_payload_size(std::span<const std::uint8_t, 4> head, std::size_t max_size);

// A failed read or write on a connection, as a ConnectionLoss report;
// `what` names the step ("handshake with host:port").
ErrorReport io_failure(const boost::system::error_code& ec, std::string_view what);

// Whether the server granted the session asked for (`session_id`, 0 for a
// new one): a timeout of 0 or less, or another session's id, means it did
// not. A session we had is then gone (SessionExpired); a new one was refused
// (ConnectionLoss, naming `server`).
Result<void> check_session_grant(const ConnectResponse& r, std::int64_t session_id, std::string_view server);

// One frame of at most `max_size` payload bytes. `what` is taken by value: it
// must outlive the reads.
template <class Stream>
boost::asio::awaitable<Result<Bytes>> read_frame(Stream& s, std::size_t max_size, std::string what) {
  namespace asio = boost::asio;
  constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
  std::array<std::uint8_t, 4> head{};
  auto [ec, n] = co_await asio::async_read(s, asio::buffer(head), nothrow);
  if (ec) co_return std::unexpected(io_failure(ec, what));
  auto len = frame_payload_size(head, max_size);
  if (!len) co_return forward_error(std::move(len));
  Bytes payload(*len);
  auto [ec2, n2] = co_await asio::async_read(s, asio::buffer(payload), nothrow);
  if (ec2) co_return std::unexpected(io_failure(ec2, what));
  co_return payload;
}

// The answer to our ConnectRequest: one frame of at most kMaxHandshakeFrame
// bytes holding a ConnectResponse that grants the session asked for.
template <class Stream>
boost::asio::awaitable<Result<ConnectResponse>> read_handshake_reply(Stream& s, std::int64_t session_id,
                                                                     std::string server) {
  auto payload = co_await read_frame(s, kMaxHandshakeFrame, "handshake with " + server);
  if (!payload) co_return forward_error(std::move(payload));
  auto r = decode_connect_response(*payload);
  if (!r) co_return r;
  if (auto granted = check_session_grant(*r, session_id, server); !granted) co_return forward_error(std::move(granted));
  co_return r;
}

// Sends every credential of `auth` and waits for the server to accept each,
// in order, before anything else is sent on the connection: the answers
// come back in the order asked. Frames of at most `max_size` bytes; events
// and pings on the way are passed over. The frames sent are wiped as soon as
// they are written.
template <class Stream>
boost::asio::awaitable<Result<void>> authenticate(Stream& s, const std::vector<AuthInfo>& auth, std::size_t max_size,
                                                  std::string server) {
  namespace asio = boost::asio;
  constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
  for (const auto& a : auth) {
    {
      const SecretBytes out = encode_auth_frame(a);
      const auto bytes = out.bytes();
      auto [ec, n] = co_await asio::async_write(s, asio::buffer(bytes.data(), bytes.size()), nothrow);
      if (ec) co_return std::unexpected(io_failure(ec, "authenticating with " + server));
    }
    for (;;) {
      auto payload = co_await read_frame(s, max_size, "authenticating with " + server);
      if (!payload) co_return forward_error(std::move(payload));
      auto done = check_auth_reply(*payload, a, server);
      if (!done) co_return forward_error(std::move(done));
      if (*done) break;
    }
  }
  co_return Result<void>{};
}

}  // namespace kvex::zk
