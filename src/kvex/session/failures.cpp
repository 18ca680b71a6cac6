/*
 * Turns failure codes into text and builds the errors commands get once their session has ended.
 * The ended_ functions share one kind, SessionEnded, and put the reason under a code that depends
 * on the command: schema, data or range query.
 */
#include "kvex/session/failures.hpp"

namespace kvex {

const char* to_string(SchemaCommandError e) {
  switch (e) {
    case SchemaCommandError::ConnectionClosed: return "Connection closed";
    case SchemaCommandError::CreateTableFailed: return "Create table failed";
    case SchemaCommandError::DropTableFailed: return "Drop table failed";
  }
  // The switch has no default label, so a compiler can warn about an enumerator without a case; a
  // value matching none ends here.
  return "?";
}

const char* to_string(DataCommandError e) {
  switch (e) {
    case DataCommandError::DeleteFailed: return "Delete failed";
    case DataCommandError::InsertFailed: return "Insert failed";
    case DataCommandError::SessionEnded: return "Session ended";
    case DataCommandError::CurrentlyUnavailable: return "Currently unavailable";
  }
  return "?";
}

const char* to_string(ErrorKind k) {
  switch (k) {
    case ErrorKind::SessionEnded: return "SessionEnded";
    case ErrorKind::CoordinatorFailed: return "CoordinatorFailed";
    case ErrorKind::Unavailable: return "Unavailable";
    case ErrorKind::Interrupted: return "Interrupted";
    case ErrorKind::Server: return "Server";
    case ErrorKind::NodeRefused: return "NodeRefused";
    case ErrorKind::UnknownTable: return "UnknownTable";
    case ErrorKind::TableUnavailable: return "TableUnavailable";
    case ErrorKind::InvalidSchema: return "InvalidSchema";
    case ErrorKind::InvalidArgument: return "InvalidArgument";
    case ErrorKind::InvalidRows: return "InvalidRows";
    case ErrorKind::Timeout: return "Timeout";
  }
  return "?";
}

namespace detail {

// Listing nodes or tables is answered through this too, so those calls also report
// ConnectionClosed.
SessionError ended_schema(const std::string& why) {
  return failure(ErrorKind::SessionEnded, SchemaCommandFailure{SchemaCommandError::ConnectionClosed}, text_report(why));
}
SessionError ended_data(const std::string& why) {
  return failure(ErrorKind::SessionEnded, DataCommandFailure{DataCommandError::SessionEnded}, text_report(why));
}
// Scans end with this as well; the code is a ServerError the client builds itself, not one of the
// command enums.
SessionError ended_range(const std::string& why) {
  return failure(ErrorKind::SessionEnded, session_ended(), text_report(why));
}

std::string ended_reason(const LoopStatus& s) {
  // Only a Failed status passes its text on: "x" gives "the session failed: x". The text of other
  // kinds is dropped.
  if (s.kind == LoopStatus::Kind::Failed) return "the session failed: " + s.text;
  return "the session has ended";
}

ErrorKind server_kind(const ServerError& e) {
  // Compared as a number; every code but this one becomes Server.
  return e.code() == static_cast<std::uint32_t>(StatusCode::ExternalUnknownTable) ? ErrorKind::UnknownTable
                                                                                  : ErrorKind::Server;
}

}  // namespace detail
}  // namespace kvex
