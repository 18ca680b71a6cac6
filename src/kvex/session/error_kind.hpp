// What kind of failure a command met: each face maps it to its own form.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kvex {

enum class ErrorKind : std::uint8_t {
  SessionEnded,       // stopped, every handle gone, or the coordination service failed for good
  CoordinatorFailed,  // the coordination service failed this operation
  Unavailable,        // the cluster cannot be used: liveness, a node connect, a failed exchange
  Interrupted,        // a change of the cluster interrupted the operation
  Server,             // a node answered with a non-zero status (a ServerError frame)
  NodeRefused,        // a node reported a negative count
  UnknownTable,       // no table of that name
  TableUnavailable,   // the table's schema in the coordination service cannot be read
  InvalidSchema,      // a schema that cannot be created; nothing was written
  InvalidArgument,    // a table name or boxes that cannot be sent
  InvalidRows,        // rows that do not fit the table; nothing was sent
  Timeout,            // the call's time ran out; what it did is not known
};

// "SessionEnded", "Unavailable", ...
const char* to_string(ErrorKind k);

inline constexpr std::size_t kErrorKindCount = static_cast<std::size_t>(ErrorKind::Timeout) + 1;

}  // namespace kvex
