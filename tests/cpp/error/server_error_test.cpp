/*
 * Checks how a numeric server status and its message become an error kind and a printed text. Each
 * table row goes through `server_error_from_status` with the message "M", so an "M" in the
 * expected text shows where the server's message is inserted, and a text without it is fixed. A
 * status that is not listed becomes `Unknown` and prints its code with the message in parentheses.
 */
#include "kvex/error/server_error.hpp"

#include <gtest/gtest.h>

namespace kvex {
namespace {

TEST(ServerError, PrintsEveryStatusOfTheTable) {
  struct Case {
    std::uint32_t code;
    ServerErrorKind kind;
    const char* text;
  };
  // The kind can't be worked out from the number's range: 1 is `Runtime` but 2 is `Internal`, and
  // 2199 is `Unknown` although 2103 and 2200 on either side are `External`. The last row is the
  // largest 32-bit unsigned value, which must print as 4294967295 and not as -1.
  const Case cases[] = {
      {1, ServerErrorKind::Runtime, "Runtime error: Canceled"},
      {2, ServerErrorKind::Internal, "Internal error: Internal error during query procesing: M"},
      {100, ServerErrorKind::Client, "Client error: Session ended (gracefully or not)"},
      {101, ServerErrorKind::Client, "Client error: Request aborted"},
      {102, ServerErrorKind::Client, "Client error: Query too long"},
      {1000, ServerErrorKind::Compilation, "Compilation error: Planner error: M"},
      {1001, ServerErrorKind::Compilation, "Compilation error: Unknown user"},
      {2000, ServerErrorKind::Runtime, "Runtime error: GUID not valid or already in use"},
      {2001, ServerErrorKind::Runtime, "Runtime error: Memory quota exceeded"},
      {2002, ServerErrorKind::Runtime, "Runtime error: Temporary buffer overflow"},
      {2100, ServerErrorKind::External, "External error: KVEX server connection failed"},
      {2101, ServerErrorKind::External, "External error: Query function in KVEX has not been linked correctly"},
      {2102, ServerErrorKind::External, "External error: No KVEX database present"},
      {2103, ServerErrorKind::External, "External error: Unknown KVEX table: M"},
      {2200, ServerErrorKind::External, "External error: MySQL execute error: M"},
      {2201, ServerErrorKind::External, "External error: MySQL fetch error: M"},
      {2210, ServerErrorKind::External, "External error: Postgres execute error: M"},
      {2211, ServerErrorKind::External, "External error: Postgres fetch error: M"},
      {2220, ServerErrorKind::External, "External error: Sqlite execute error: M"},
      {2221, ServerErrorKind::External, "External error: Sqlite fetch error: M"},
      {2230, ServerErrorKind::External, "External error: ODBC execute error: M"},
      {2231, ServerErrorKind::External, "External error: ODBC fetch error: M"},
      {2300, ServerErrorKind::External, "External error: Map query execute error: M"},
      {3000, ServerErrorKind::Runtime, "Runtime error: M"},
      {3001, ServerErrorKind::Runtime, "Runtime error: M"},
      // Codes the table does not list keep the code and the message.
      {5, ServerErrorKind::Unknown, "Unknown error: 5 (M)"},
      {2199, ServerErrorKind::Unknown, "Unknown error: 2199 (M)"},
      {2202, ServerErrorKind::Unknown, "Unknown error: 2202 (M)"},
      {4294967295u, ServerErrorKind::Unknown, "Unknown error: 4294967295 (M)"},
  };
  for (const auto& c : cases) {
    // The rows share the same check lines, so the code is added to a failure to tell which row it
    // came from.
    SCOPED_TRACE(c.code);
    const auto e = server_error_from_status(c.code, "M");
    EXPECT_EQ(e.kind(), c.kind);
    // Compares the whole text, prefix included, so a wording change in the library needs the same
    // change in the table.
    EXPECT_EQ(e.to_string(), c.text);
    EXPECT_EQ(e.server_message(), "M");  // kept even where the text drops it
  }
}

TEST(ServerError, UnknownWithEmptyMessage) {
  // The parentheses are printed even with nothing to put in them.
  EXPECT_EQ(server_error_from_status(7, "").to_string(), "Unknown error: 7 ()");
}

}  // namespace
}  // namespace kvex
