#include "kvex/error/server_error.hpp"

#include "kvex/error/utf8.hpp"

#include <fmt/format.h>

namespace kvex {

namespace {

struct Entry {
  std::uint32_t code;
  ServerErrorKind kind;
  const char* detail;  // text before the node's message
  bool with_message;   // whether the node's message follows
};

constexpr Entry kTable[] = {
    {1, ServerErrorKind::Runtime, "Canceled", false},
    {2, ServerErrorKind::Internal, "Internal error during query procesing: ", true},
    {100, ServerErrorKind::Client, "Session ended (gracefully or not)", false},
    {101, ServerErrorKind::Client, "Request aborted", false},
    {102, ServerErrorKind::Client, "Query too long", false},
    {1000, ServerErrorKind::Compilation, "Planner error: ", true},
    {1001, ServerErrorKind::Compilation, "Unknown user", false},
    {2000, ServerErrorKind::Runtime, "GUID not valid or already in use", false},
    {2001, ServerErrorKind::Runtime, "Memory quota exceeded", false},
    {2002, ServerErrorKind::Runtime, "Temporary buffer overflow", false},
    {2100, ServerErrorKind::External, "KVEX server connection failed", false},
    {2101, ServerErrorKind::External, "Query function in KVEX has not been linked correctly", false},
    {2102, ServerErrorKind::External, "No KVEX database present", false},
    {2103, ServerErrorKind::External, "Unknown KVEX table: ", true},
    {2200, ServerErrorKind::External, "MySQL execute error: ", true},
    {2201, ServerErrorKind::External, "MySQL fetch error: ", true},
    {2210, ServerErrorKind::External, "Postgres execute error: ", true},
    {2211, ServerErrorKind::External, "Postgres fetch error: ", true},
    {2220, ServerErrorKind::External, "Sqlite execute error: ", true},
    {2221, ServerErrorKind::External, "Sqlite fetch error: ", true},
    {2230, ServerErrorKind::External, "ODBC execute error: ", true},
    {2231, ServerErrorKind::External, "ODBC fetch error: ", true},
    {2300, ServerErrorKind::External, "Map query execute error: ", true},
    {3000, ServerErrorKind::Runtime, "", true},
    {3001, ServerErrorKind::Runtime, "", true},
};

const Entry* lookup(std::uint32_t code) {
  for (const auto& e : kTable)
    if (e.code == code) return &e;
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
  return "";
}

}  // namespace

ServerError server_error_from_status(std::uint32_t code, std::string message) {
  const Entry* e = lookup(code);
  return ServerError(e ? e->kind : ServerErrorKind::Unknown, code, std::move(message));
}

std::string ServerError::detail() const {
  const Entry* e = lookup(code_);
  // The message comes from the node: quoted as outside input.
  if (!e) return fmt::format("{} ({})", code_, shown(message_));
  return e->with_message ? e->detail + shown(message_) : std::string(e->detail);
}

std::string ServerError::to_string() const { return prefix(kind_) + detail(); }

}  // namespace kvex
