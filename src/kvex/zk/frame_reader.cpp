/*
 * Checks the numbers a server sends and words connection failures for the stream templates that
 * read frames and the handshake.
 */
#include "kvex/zk/frame_reader.hpp"

#include <fmt/format.h>

#include <boost/asio/error.hpp>

#include "kvex/zk/error.hpp"

namespace kvex::zk {

Result<std::size_t> frame_payload_size(std::span<const std::uint8_t, 4> head, std::size_t max_size) {
  jute::Reader in(head);
  // A head is exactly the four bytes an int takes, so this read cannot fail and the result is used
  // unchecked. Bytes 00 00 00 25 give 37.
  const std::int32_t len = *in.read_int();
  if (len < 0 || static_cast<std::size_t>(len) > max_size)
    return fail(jute::DecodeError{fmt::format("frame length {} out of range (limit {})", len, max_size)});
  return static_cast<std::size_t>(len);
}

ErrorReport io_failure(const boost::system::error_code& ec, std::string_view what) {
  if (ec == boost::asio::error::eof)
    return zk_error(ErrorCode::ConnectionLoss, fmt::format("{}: connection closed by the server", what));
  return zk_error(ErrorCode::ConnectionLoss, fmt::format("{}: {}", what, ec.message()));
}

Result<void> check_session_grant(const ConnectResponse& r, std::int64_t session_id, std::string_view server) {
  // Asking with id 0 accepts whatever id comes back, as long as the timeout is positive.
  if (r.timeout_ms > 0 && (session_id == 0 || r.session_id == session_id)) return {};
  if (session_id != 0) return std::unexpected(zk_error(ErrorCode::SessionExpired));
  return std::unexpected(zk_error(ErrorCode::ConnectionLoss, fmt::format("{} refused a new session", server)));
}

}  // namespace kvex::zk
