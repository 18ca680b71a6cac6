/*
 * Turns protocol failures and socket error codes into the texts and kinds that error reports
 * carry. A switch over the stored kind picks the text and fills in the opcode, size or body name
 * where the kind has one.
 */
#include "kvex/proto/proto_error.hpp"

#include <fmt/format.h>
#include <boost/asio/error.hpp>

namespace kvex::proto {

std::string ProtoError::message() const {
  switch (kind) {
    case Kind::HeaderReadFailed: return "header read failed";
    case Kind::InvalidBody: return fmt::format("invalid {} body", body);
    case Kind::InvalidOpcode: return fmt::format("invalid opcode: {}", value);
    case Kind::InvalidUtf8: return "invalid UTF8 bytes";
    case Kind::RawReadFailed: return "raw read failed";
    case Kind::RawWriteFailed: return "raw write failed";
    case Kind::SizeTooBig: return fmt::format("size too big: {}", value);
  }
  return "?";
}

IoError io_error_from(const boost::system::error_code& ec) {
  namespace e = boost::asio::error;
  // Codes not listed below stay Other; the system's own text is kept in either case.
  IoErrorKind kind = IoErrorKind::Other;
  if (ec == e::eof) {
    kind = IoErrorKind::UnexpectedEof;
  } else if (ec == e::timed_out) {
    kind = IoErrorKind::TimedOut;
  } else if (ec == e::connection_refused) {
    kind = IoErrorKind::ConnectionRefused;
  } else if (ec == e::host_not_found || ec == e::host_not_found_try_again || ec == e::service_not_found) {
    kind = IoErrorKind::NotFound;
  }
  return IoError{kind, ec.message(), {}};
}

}  // namespace kvex::proto
