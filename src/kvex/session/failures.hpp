// How the session names its failures: each is a kind, which every face maps
// to its own form, over a report whose frames say why; where the
// compatibility faces have always reported a fixed code ("Insert failed",
// the server error of status 2100, ...), that code is a frame of the report.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "kvex/error/error_report.hpp"
#include "kvex/error/server_error.hpp"
#include "kvex/session/session.hpp"

namespace kvex::detail {

// A failure whose report is `cause` under the code the compatibility faces
// report for it.
template <class Code>
SessionError failure(ErrorKind kind, Code code, ErrorReport cause) {
  return SessionError{kind, std::move(cause).context(std::move(code))};
}
inline SessionError failure(ErrorKind kind, ErrorReport report) { return SessionError{kind, std::move(report)}; }
inline ErrorReport text_report(std::string text) { return ErrorReport(TextContext{std::move(text)}); }

// The server errors the session answers range queries with itself.
inline ServerError connection_failed() { return server_error_from_status(StatusCode::ExternalConnectionFailed, ""); }
inline ServerError no_database() { return server_error_from_status(StatusCode::ExternalNoDatabase, ""); }
inline ServerError session_ended() { return server_error_from_status(StatusCode::ClientSessionEnded, ""); }

inline constexpr std::string_view kInterrupted = "a change of the cluster interrupted the operation";
// Inserts and deletes are not idempotent: a failed one is never sent again.
inline constexpr std::string_view kNotRetried = "; not retried, as it may have taken effect in part";

// Every command's answer once the session has ended; `why` says how it ended.
SessionError ended_schema(const std::string& why);
SessionError ended_data(const std::string& why);
SessionError ended_range(const std::string& why);
// How the session ended, from its last status.
std::string ended_reason(const LoopStatus& s);

// The failure of a call whose time ran out; `code` is what the
// compatibility faces report for it.
template <class Code>
SessionError timed_out(Code code, std::string_view what) {
  return failure(ErrorKind::Timeout, std::move(code),
                 text_report(fmt::format("no answer to the {} within the call's time", what)));
}

// The kind of a server error a range query was answered with: an unknown
// table is told apart, whoever noticed it.
ErrorKind server_kind(const ServerError& e);

}  // namespace kvex::detail
