// What a storage node's non-zero status code becomes. The node's message text
// travels with the status; the printed form is the kind's prefix followed by
// the detail that the status table gives for the code.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace kvex {

enum class ServerErrorKind : std::uint8_t { Client, Compilation, Runtime, External, Internal, Unknown };

// The status codes a node puts into a response.
enum class StatusCode : std::uint32_t {
  Success = 0,
  RuntimeCanceled = 1,
  InternalProcessing = 2,
  ClientSessionEnded = 100,
  ClientRequestAborted = 101,
  ClientQueryTooLong = 102,
  CompilationPlanner = 1000,
  CompilationUnknownUser = 1001,
  RuntimeInvalidGuid = 2000,
  RuntimeMemoryQuota = 2001,
  RuntimeTempBufferOverflow = 2002,
  ExternalConnectionFailed = 2100,
  ExternalNotLinked = 2101,
  ExternalNoDatabase = 2102,
  ExternalUnknownTable = 2103,
  ExternalMysqlExecute = 2200,
  ExternalMysqlFetch = 2201,
  ExternalPostgresExecute = 2210,
  ExternalPostgresFetch = 2211,
  ExternalSqliteExecute = 2220,
  ExternalSqliteFetch = 2221,
  ExternalOdbcExecute = 2230,
  ExternalOdbcFetch = 2231,
  ExternalMapQueryExecute = 2300,
  RuntimeMessage1 = 3000,
  RuntimeMessage2 = 3001,
};

// A status word from a response: whether it says the request succeeded.
constexpr bool succeeded(std::uint32_t status) { return status == static_cast<std::uint32_t>(StatusCode::Success); }

class ServerError {
 public:
  ServerErrorKind kind() const { return kind_; }
  // The status code the error was made from.
  std::uint32_t code() const { return code_; }
  // The node's message text, kept even when the printed form drops it.
  const std::string& server_message() const { return message_; }

  // The text after the kind's prefix.
  std::string detail() const;
  // The full printed form, e.g. "Runtime error: Memory quota exceeded".
  std::string to_string() const;
  std::string message() const { return to_string(); }

  friend bool operator==(const ServerError&, const ServerError&) = default;

 private:
  friend ServerError server_error_from_status(std::uint32_t code, std::string message);
  ServerError(ServerErrorKind kind, std::uint32_t code, std::string message)
      : kind_(kind), code_(code), message_(std::move(message)) {}

  ServerErrorKind kind_;
  std::uint32_t code_;
  std::string message_;
};

// Maps a non-zero status code and its message text; codes the table does not
// know become `Unknown` errors that keep both. Callers test for 0 first.
ServerError server_error_from_status(std::uint32_t code, std::string message);
// The same for a code the driver itself answers with.
inline ServerError server_error_from_status(StatusCode code, std::string message) {
  return server_error_from_status(static_cast<std::uint32_t>(code), std::move(message));
}

}  // namespace kvex
