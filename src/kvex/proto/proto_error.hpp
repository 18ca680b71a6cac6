// The contexts that the node protocol adds to error reports.
#pragma once

#include <cstdint>
#include <string>

#include <boost/system/error_code.hpp>

#include "kvex/error/error_report.hpp"

namespace kvex::proto {

struct ProtoError {
  enum class Kind : std::uint8_t {
    HeaderReadFailed,
    InvalidBody,
    InvalidOpcode,
    InvalidUtf8,
    RawReadFailed,
    RawWriteFailed,
    SizeTooBig,
  };
  Kind kind;
  std::uint64_t value = 0;  // the opcode of InvalidOpcode, the size of SizeTooBig
  const char* body = "";    // the body name of InvalidBody

  static ProtoError header_read_failed() { return {Kind::HeaderReadFailed}; }
  static ProtoError raw_read_failed() { return {Kind::RawReadFailed}; }
  static ProtoError raw_write_failed() { return {Kind::RawWriteFailed}; }
  static ProtoError invalid_utf8() { return {Kind::InvalidUtf8}; }
  static ProtoError size_too_big(std::uint64_t v) { return {Kind::SizeTooBig, v}; }

  std::string message() const;
};

// A response that breaks the protocol: the stream can no longer be trusted,
// so the request fails and its connection must not be used again.
struct ProtocolViolation {
  std::string text;
  std::string message() const { return text; }
};

// An answer whose rows disagree with the count it announced before them.
// The node is named as the session's reports name it (empty where the
// reader was not told); `text` says what was announced against what came.
struct CountMismatch {
  std::string node;
  std::string text;
  std::string message() const { return (node.empty() ? std::string("the node") : node) + " " + text; }
};

// A request the driver refuses to send.
struct InvalidRequest {
  std::string text;
  std::string message() const { return text; }
};

// An I/O error from the socket layer, with the kind our callers tell apart.
IoError io_error_from(const boost::system::error_code& ec);

}  // namespace kvex::proto
