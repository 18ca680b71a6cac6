// Errors of the ZooKeeper client. A `ZkError` keeps the server's (or the
// client's own) numeric code, so callers can tell "no such node" from a lost
// connection, and prints a text of this library.
#pragma once

#include <cstdint>
#include <string>

#include "kvex/error/error_report.hpp"

namespace kvex::zk {

// ZooKeeper's error codes; the server may send others, which keep their number.
enum class ErrorCode : std::int32_t {
  Ok = 0,
  RuntimeInconsistency = -2,
  DataInconsistency = -3,
  ConnectionLoss = -4,
  MarshallingError = -5,
  Unimplemented = -6,
  OperationTimeout = -7,
  BadArguments = -8,
  NewConfigNoQuorum = -13,
  ReconfigInProgress = -14,
  NoNode = -101,
  NoAuth = -102,
  BadVersion = -103,
  NoChildrenForEphemerals = -108,
  NodeExists = -110,
  NotEmpty = -111,
  SessionExpired = -112,
  InvalidAcl = -114,
  AuthFailed = -115,
  Closing = -116,
  SessionMoved = -118,
  NotReadOnly = -119,
  EphemeralOnLocalSession = -120,
  NoWatcher = -121,
  ReconfigDisabled = -123,
  SessionClosedRequireSaslAuth = -124,
  QuotaExceeded = -125,
  ThrottledOp = -127,
};

struct ZkError {
  ErrorCode code = ErrorCode::Ok;
  std::string text;  // empty: the code's own text

  std::string message() const;
};

// The printed text for a code: "node not exists" for a missing node.
std::string error_text(ErrorCode code);

// An error report whose only frame is a ZkError of that code.
ErrorReport zk_error(ErrorCode code, std::string text = {}, std::source_location loc = std::source_location::current());

// The code of the newest ZkError frame of a report, or nothing when there is
// none (a decode or validation failure, for example).
std::optional<ErrorCode> error_code(const ErrorReport& r);

}  // namespace kvex::zk
