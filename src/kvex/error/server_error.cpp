/*
 * Turns a node's status code into an error kind and a printed text through one constant table. The
 * kind is looked up when the error is made and stored in it; the detail is looked up again from
 * the stored code when text is built, so both come from the same row. A code without a row still
 * gives a usable error that prints its number and message. The message is stored as received and
 * goes through shown() only for printing.
 */
#include "kvex/error/server_error.hpp"

#include "kvex/error/utf8.hpp"

#include <fmt/format.h>

namespace kvex {

namespace {

struct Entry {
  StatusCode code;
  ServerErrorKind kind;
  // Joined to the message with nothing in between, so rows that take a message end in their own
  // separator, or are empty when the message stands alone.
  const char* detail;  // text before the node's message
  bool with_message;   // whether the node's message follows
};

// Success has no row, so code 0 would come out as Unknown. Row order doesn't matter while each
// code appears once, since the search stops at the first match.
constexpr Entry kTable[] = {
    {StatusCode::RuntimeCanceled, ServerErrorKind::Runtime, "Canceled", false},
    {StatusCode::InternalProcessing, ServerErrorKind::Internal, "Internal error during query procesing: ", true},
    {StatusCode::ClientSessionEnded, ServerErrorKind::Client, "Session ended (gracefully or not)", false},
    {StatusCode::ClientRequestAborted, ServerErrorKind::Client, "Request aborted", false},
    {StatusCode::ClientQueryTooLong, ServerErrorKind::Client, "Query too long", false},
    {StatusCode::CompilationPlanner, ServerErrorKind::Compilation, "Planner error: ", true},
    {StatusCode::CompilationUnknownUser, ServerErrorKind::Compilation, "Unknown user", false},
    {StatusCode::RuntimeInvalidGuid, ServerErrorKind::Runtime, "GUID not valid or already in use", false},
    {StatusCode::RuntimeMemoryQuota, ServerErrorKind::Runtime, "Memory quota exceeded", false},
    {StatusCode::RuntimeTempBufferOverflow, ServerErrorKind::Runtime, "Temporary buffer overflow", false},
    {StatusCode::ExternalConnectionFailed, ServerErrorKind::External, "KVEX server connection failed", false},
    {StatusCode::ExternalNotLinked, ServerErrorKind::External, "Query function in KVEX has not been linked correctly",
     false},
    {StatusCode::ExternalNoDatabase, ServerErrorKind::External, "No KVEX database present", false},
    {StatusCode::ExternalUnknownTable, ServerErrorKind::External, "Unknown KVEX table: ", true},
    {StatusCode::ExternalMysqlExecute, ServerErrorKind::External, "MySQL execute error: ", true},
    {StatusCode::ExternalMysqlFetch, ServerErrorKind::External, "MySQL fetch error: ", true},
    {StatusCode::ExternalPostgresExecute, ServerErrorKind::External, "Postgres execute error: ", true},
    {StatusCode::ExternalPostgresFetch, ServerErrorKind::External, "Postgres fetch error: ", true},
    {StatusCode::ExternalSqliteExecute, ServerErrorKind::External, "Sqlite execute error: ", true},
    {StatusCode::ExternalSqliteFetch, ServerErrorKind::External, "Sqlite fetch error: ", true},
    {StatusCode::ExternalOdbcExecute, ServerErrorKind::External, "ODBC execute error: ", true},
    {StatusCode::ExternalOdbcFetch, ServerErrorKind::External, "ODBC fetch error: ", true},
    {StatusCode::ExternalMapQueryExecute, ServerErrorKind::External, "Map query execute error: ", true},
    {StatusCode::RuntimeMessage1, ServerErrorKind::Runtime, "", true},
    {StatusCode::RuntimeMessage2, ServerErrorKind::Runtime, "", true},
};

// The result points into the static table and stays valid for the whole run; null means the code
// has no row.
const Entry* lookup(std::uint32_t code) {
  for (const auto& e : kTable)
    if (static_cast<std::uint32_t>(e.code) == code) return &e;
  return nullptr;
}

const char* prefix(ServerErrorKind k) {
  switch (k) {
    case ServerErrorKind::Client: return "Client error: ";
    case ServerErrorKind::Compilation: return "Compilation error: ";
    case ServerErrorKind::Runtime: return "Runtime error: ";
    case ServerErrorKind::External: return "External error: ";
    case ServerErrorKind::Internal: return "Internal error: ";
    case ServerErrorKind::Unknown: return "Unknown error: ";
  }
  // Reached only if k holds a value outside the enumerators.
  return "";
}

}  // namespace

// Code 2001 gives kind Runtime and 1000 gives Compilation; 9999 has no row and gives Unknown, with
// code and message kept.
ServerError server_error_from_status(std::uint32_t code, std::string message) {
  const Entry* e = lookup(code);
  return ServerError(e ? e->kind : ServerErrorKind::Unknown, code, std::move(message));
}

std::string ServerError::detail() const {
  const Entry* e = lookup(code_);
  // The message comes from the node: quoted as outside input.
  if (!e) return fmt::format("{} ({})", code_, shown(message_));
  // With message "x", code 1000 gives "Planner error: x", while 2001 gives "Memory quota exceeded"
  // and leaves the message to server_message().
  return e->with_message ? e->detail + shown(message_) : std::string(e->detail);
}

std::string ServerError::to_string() const { return prefix(kind_) + detail(); }

}  // namespace kvex
