/*
 * Makes, prints and reads back the ZkError frames of error reports. zk_error wraps a code and an
 * optional text in a new report, error_code finds the code again, and printing falls back to
 * error_text when the frame holds no text of its own. Codes are not checked against the enum's
 * list on the way, so an unlisted number survives the round trip.
 */
#include "kvex/zk/error.hpp"

#include <fmt/format.h>

namespace kvex::zk {

std::string error_text(ErrorCode code) {
  switch (code) {
    case ErrorCode::Ok: return "ok";
    case ErrorCode::RuntimeInconsistency: return "runtime inconsistency";
    case ErrorCode::DataInconsistency: return "data inconsistency";
    case ErrorCode::ConnectionLoss: return "connection to ZooKeeper lost";
    case ErrorCode::MarshallingError: return "request could not be processed by the server";
    case ErrorCode::Unimplemented: return "operation not supported by the server";
    case ErrorCode::OperationTimeout: return "operation timed out";
    case ErrorCode::BadArguments: return "invalid arguments";
    case ErrorCode::NewConfigNoQuorum: return "no quorum for the new configuration";
    case ErrorCode::ReconfigInProgress: return "reconfiguration in progress";
    case ErrorCode::NoNode: return "node not exists";
    case ErrorCode::NoAuth: return "not authorized";
    case ErrorCode::BadVersion: return "version mismatch";
    case ErrorCode::NoChildrenForEphemerals: return "ephemeral nodes may not have children";
    case ErrorCode::NodeExists: return "node already exists";
    case ErrorCode::NotEmpty: return "node has children";
    case ErrorCode::SessionExpired: return "ZooKeeper session expired";
    case ErrorCode::InvalidAcl: return "invalid ACL";
    case ErrorCode::AuthFailed: return "authentication failed";
    case ErrorCode::Closing: return "ZooKeeper session closed";
    case ErrorCode::SessionMoved: return "session moved to another server";
    case ErrorCode::NotReadOnly: return "server is read-only";
    case ErrorCode::EphemeralOnLocalSession: return "ephemeral node on a local session";
    case ErrorCode::NoWatcher: return "no such watch";
    case ErrorCode::ReconfigDisabled: return "reconfiguration disabled";
    case ErrorCode::SessionClosedRequireSaslAuth: return "session closed: SASL authentication required";
    case ErrorCode::QuotaExceeded: return "quota exceeded";
    case ErrorCode::ThrottledOp: return "operation throttled by the server";
  }
  // The switch has no default, so a code cast from a number outside the enum ends up here: -999
  // prints as "ZooKeeper error -999".
  return fmt::format("ZooKeeper error {}", static_cast<std::int32_t>(code));
}

std::string ZkError::message() const { return text.empty() ? error_text(code) : text; }

// As a default argument, loc is evaluated where zk_error is called, so a wrapper that does not
// pass on its own caller's location is reported as the origin.
ErrorReport zk_error(ErrorCode code, std::string text, std::source_location loc) {
  return ErrorReport(ZkError{code, std::move(text)}, loc);
}

std::optional<ErrorCode> error_code(const ErrorReport& r) {
  // A report without a ZkError gives an empty optional, not ErrorCode::Ok.
  if (const auto* e = r.find<ZkError>()) return e->code;
  return std::nullopt;
}

}  // namespace kvex::zk
