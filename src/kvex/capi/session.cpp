// Sessions for C programs: the blocking calls of SessionHandle, with their
// outcomes turned into status codes and readable messages, and the whole
// cause of each failure kept for kvex_session_last_report.
#include <fmt/format.h>

#include <limits>
#include <mutex>
#include <optional>

#include "kvex.h"
#include "kvex/capi/objects.hpp"
#include "kvex/session/scan.hpp"
#include "kvex/session/scan_arrow.hpp"
#include "kvex/session/session.hpp"
#include "kvex/util/text.hpp"

using kvex::capi::failed;

// Config setters change this object in place. kvex_session_start takes it by const pointer and
// does not free it, so it stays the caller's until kvex_session_config_destroy.
struct kvex_session_config {
  kvex::SessionConfig config;
};

// A running session together with the report of its latest failed call. The mutex makes it
// non-copyable, so it lives on the heap and C holds only a pointer to it.
struct kvex_session {
  explicit kvex_session(kvex::SessionHandle h) : handle(std::move(h)) {}

  kvex::SessionHandle handle;

  // The full report of the last call on the session that failed, from
  // whichever thread; the functions take the session as const.
  void keep_report(std::string report) const {
    // The text arrives by value, so any copying is done before the lock is taken and only a move
    // happens under it.
    std::lock_guard lock(mu);
    last_report = std::move(report);
  }
  std::string report() const {
    // The copy returned is made while the lock is still held, so a failure on another thread
    // cannot replace the string halfway through.
    std::lock_guard lock(mu);
    return last_report;
  }

 private:
  mutable std::mutex mu;
  // Starts empty and is written only by failures: a call that succeeds leaves the previous
  // failure's report in place.
  mutable std::string last_report;
};

namespace {

// Only reached when something below throws (allocation failure): the
// session's outcome is then unknown to the caller.
kvex_status internal_failure() { return failed(KVEX_SESSION_FAILED, "Session failed"); }

// Differs from kvex::capi::guarded in that an exception also sets the thread's last error, so the
// KVEX_SESSION_FAILED that C receives comes with a message.
template <class F>
kvex_status guarded_status(F&& f) noexcept {
  try {
    return f();
  } catch (...) {
    return internal_failure();
  }
}

// For failures with no session to keep a report on, such as a null session or config. Functions
// that return a pointer call it for the last error alone and drop the status.
kvex_status null_argument() { return failed(KVEX_INVALID_ARGUMENT, "Invalid argument: null pointer"); }

// A failure of a call on `s` whose cause is its message alone: both the
// thread's last error and the session's last report.
kvex_status failed_on(const kvex_session& s, kvex_status status, std::string message) {
  // The report takes a copy first because the next line moves the message away; in the other order
  // the session would keep a moved-from string.
  s.keep_report(message);
  return failed(status, std::move(message));
}

// Gives each schema command error its own status, with the error's own text as the thread's last
// error. It does not touch the session's report, which command_failure has stored by then.
kvex_status schema_command_failure(kvex::SchemaCommandError e) {
  switch (e) {
    case kvex::SchemaCommandError::ConnectionClosed: return failed(KVEX_SESSION_STOPPED, kvex::to_string(e));
    case kvex::SchemaCommandError::CreateTableFailed: return failed(KVEX_CREATE_FAILED, kvex::to_string(e));
    case kvex::SchemaCommandError::DropTableFailed: return failed(KVEX_DROP_FAILED, kvex::to_string(e));
  }
  // Reached by a value outside the cases above; it still gets a status and a text instead of
  // running off the end of the function.
  return failed(KVEX_SESSION_FAILED, kvex::to_string(e));
}

kvex_status data_command_failure(kvex::DataCommandError e) {
  switch (e) {
    case kvex::DataCommandError::DeleteFailed: return failed(KVEX_DELETE_FAILED, kvex::to_string(e));
    case kvex::DataCommandError::InsertFailed: return failed(KVEX_INSERT_FAILED, kvex::to_string(e));
    case kvex::DataCommandError::SessionEnded: return failed(KVEX_SESSION_STOPPED, kvex::to_string(e));
    case kvex::DataCommandError::CurrentlyUnavailable: return failed(KVEX_CLUSTER_UNAVAILABLE, kvex::to_string(e));
  }
  return failed(KVEX_SESSION_FAILED, kvex::to_string(e));
}

// A failed command as a status: the code and text C callers have always
// seen where the failure has one, otherwise the kind's code with the
// session's report.
kvex_status command_status(const kvex::SessionError& e) {
  // Tested before the report is searched, so a timeout stays KVEX_CLUSTER_UNAVAILABLE even if its
  // report also holds a schema or data command failure.
  if (e.kind == kvex::ErrorKind::Timeout) return failed(KVEX_CLUSTER_UNAVAILABLE, e.to_string());
  // A command failure found in the report wins over the error's kind. For example, an error of
  // kind Unavailable whose report holds InsertFailed comes out as KVEX_INSERT_FAILED, not as
  // KVEX_CLUSTER_UNAVAILABLE.
  if (const auto* c = e.report.find<kvex::SchemaCommandFailure>()) return schema_command_failure(c->code);
  if (const auto* d = e.report.find<kvex::DataCommandFailure>()) return data_command_failure(d->code);
  const std::string text = e.to_string();
  switch (e.kind) {
    case kvex::ErrorKind::UnknownTable: return failed(KVEX_TABLE_NOT_FOUND, text);
    case kvex::ErrorKind::TableUnavailable:
    case kvex::ErrorKind::InvalidSchema: return failed(KVEX_INVALID_SCHEMA, text);
    case kvex::ErrorKind::InvalidRows: return failed(KVEX_INVALID_ROW_TYPE, text);
    case kvex::ErrorKind::InvalidArgument: return failed(KVEX_INVALID_ARGUMENT, text);
    case kvex::ErrorKind::SessionEnded: return failed(KVEX_SESSION_STOPPED, text);
    case kvex::ErrorKind::Unavailable:
    case kvex::ErrorKind::Interrupted:
    case kvex::ErrorKind::Timeout: return failed(KVEX_CLUSTER_UNAVAILABLE, text);
    // Kinds without a status of their own end here, so a newly added kind is reported as a general
    // session failure until it gets a case above.
    default: return failed(KVEX_SESSION_FAILED, text);
  }
}

// The same, with the whole report kept as the session's last.
kvex_status command_failure(const kvex_session& s, const kvex::SessionError& e) {
  // The two texts differ in depth: the session keeps the full report, while command_status gives
  // the thread's last error a shorter one.
  s.keep_report(e.report.to_string_full());
  return command_status(e);
}

// The header's numbers are the session's own table's.
constexpr kvex_session_state state_of(kvex::LoopStatus::Kind k) {
  // The enumerator's value is the index into kStatuses, so the table has to stay in the order of
  // LoopStatus::Kind.
  return kvex::kStatuses[static_cast<std::size_t>(k)].number;
}
// These compile-time checks tie four kinds to the constants C programs are built with; reordering
// kStatuses or changing one of these numbers stops the build instead of giving C a wrong state.
static_assert(state_of(kvex::LoopStatus::Kind::Connected) == KVEX_SESSION_CONNECTED);
static_assert(state_of(kvex::LoopStatus::Kind::Disconnected) == KVEX_SESSION_DISCONNECTED);
static_assert(state_of(kvex::LoopStatus::Kind::Failed) == KVEX_SESSION_COORDINATOR_ERROR);
static_assert(state_of(kvex::LoopStatus::Kind::Stopped) == KVEX_SESSION_ENDED);

}  // namespace

extern "C" {

KVEX_API kvex_session_config* kvex_session_config_new(const char* connect_string) {
  if (connect_string == nullptr) {
    null_argument();
    return nullptr;
  }
  return kvex::capi::guarded(static_cast<kvex_session_config*>(nullptr), [&] {
    kvex::SessionConfig cfg(connect_string);
    cfg.keep_serving();
    return new kvex_session_config{std::move(cfg)};
  });
}

KVEX_API kvex_status kvex_session_config_set_timeouts(kvex_session_config* cfg, double response_seconds,
                                                      double call_seconds) {
  return guarded_status([&]() -> kvex_status {
    if (cfg == nullptr) return null_argument();
    auto response = kvex::Duration::from_seconds(response_seconds);
    auto call = kvex::Duration::from_seconds(call_seconds);
    if (!response || !call)
      return failed(KVEX_INVALID_ARGUMENT,
                    fmt::format("Invalid timeouts: {} s and {} s (each must be a number of seconds above 0)",
                                response_seconds, call_seconds));
    // Stored only once both values have converted, so a refused call leaves the config as it was,
    // even when just one of the two was bad.
    cfg->config.resp_timeout = *response;
    cfg->config.call_timeout = *call;
    return KVEX_OK;
  });
}

KVEX_API kvex_status kvex_session_config_set_zk_tls(kvex_session_config* cfg, const char* ca_file,
                                                    const char* cert_file, const char* key_file) {
  return guarded_status([&]() -> kvex_status {
    if (cfg == nullptr) return null_argument();
    // Null and the empty string both count as not given, so C callers may use either to leave a
    // file out.
    auto given = [](const char* s) { return s != nullptr && *s != 0; };
    // Comparing the two answers refuses exactly the half-filled pairs: a certificate with a null
    // key gives true != false and fails, while both or neither pass.
    if (given(cert_file) != given(key_file))
      return failed(KVEX_INVALID_ARGUMENT, "Invalid TLS settings: a client certificate and its key go together");
    // The whole set of options is replaced. A file set by an earlier call is not carried over when
    // this call leaves it out.
    cfg->config.zk_tls = kvex::zk::TlsOptions{given(ca_file) ? ca_file : "", given(cert_file) ? cert_file : "",
                                              given(key_file) ? key_file : ""};
    return KVEX_OK;
  });
}

KVEX_API kvex_status kvex_session_config_set_zk_auth(kvex_session_config* cfg, const char* scheme,
                                                     const char* credentials) {
  return guarded_status([&]() -> kvex_status {
    if (cfg == nullptr) return null_argument();
    // Without a scheme the call removes the credentials set earlier, and the credentials argument
    // is not looked at.
    if (scheme == nullptr || *scheme == 0) {
      cfg->config.zk_auth.clear();
      return KVEX_OK;
    }
    // Only null is refused here; an empty credentials string goes through as given.
    if (credentials == nullptr)
      return failed(KVEX_INVALID_ARGUMENT, "Invalid ZooKeeper credentials: a scheme needs its credentials");
    // The new list is built aside and moved in at the end, so an exception on the way leaves the
    // old credentials in place. It replaces the old list, so a config set here holds one scheme at
    // a time.
    std::vector<kvex::zk::AuthInfo> auth;
    auth.push_back(kvex::zk::AuthInfo{scheme, kvex::zk::SecretBytes(std::string_view(credentials))});
    cfg->config.zk_auth = std::move(auth);
    return KVEX_OK;
  });
}

KVEX_API kvex_status kvex_session_config_set_schema_acl(kvex_session_config* cfg, const char* acl) {
  return guarded_status([&]() -> kvex_status {
    if (cfg == nullptr) return null_argument();
    // Null or empty text takes back an ACL set earlier and counts as success, not as a parse
    // error.
    if (acl == nullptr || *acl == 0) {
      cfg->config.schema_acl.clear();
      return KVEX_OK;
    }
    auto parsed = kvex::zk::parse_acl(acl);
    // Returns before the config is touched, so text that does not parse leaves the previous ACL in
    // force. The parser's own message is passed on to the caller.
    if (!parsed) return failed(KVEX_INVALID_ARGUMENT, "Invalid schema ACL: " + parsed.error().to_string());
    cfg->config.schema_acl = std::move(*parsed);
    return KVEX_OK;
  });
}

KVEX_API kvex_status kvex_session_config_set_liveness(kvex_session_config* cfg, uint32_t rule) {
  if (cfg == nullptr) return guarded_status([] { return null_argument(); });
  switch (rule) {
    case KVEX_LIVENESS_EVERY_SHARD_COVERED: cfg->config.liveness_every_shard_covered(); return KVEX_OK;
    case KVEX_LIVENESS_ALL_NODES_LIVE: cfg->config.liveness_all_nodes_live(); return KVEX_OK;
    // The rule arrives as a plain integer, so C can pass a number that names no rule. The config
    // keeps the rule it had, and the message repeats the number.
    default:
      return guarded_status(
          [&] { return failed(KVEX_INVALID_ARGUMENT, fmt::format("Invalid liveness rule: {}", rule)); });
  }
}

KVEX_API void kvex_session_config_destroy(kvex_session_config* cfg) { delete cfg; }

// On failure the result is null and the reason is in the thread's last error, since there is no
// session yet to keep a report. On success the caller owns the session and ends it with
// kvex_session_destroy.
KVEX_API kvex_session* kvex_session_start(const kvex_session_config* cfg) {
  if (cfg == nullptr) {
    null_argument();
    return nullptr;
  }
  try {
    return new kvex_session(kvex::start_session(cfg->config));
  } catch (...) {
    internal_failure();
    return nullptr;
  }
}

KVEX_API kvex_session_state kvex_session_status(const kvex_session* s) {
  if (s == nullptr) {
    null_argument();
    return KVEX_SESSION_ENDED;
  }
  try {
    // State and text come from one snapshot; asking twice could pair the text of one state with
    // the number of another.
    const auto st = s->handle.status_now();
    // The reason, whatever the state: "" when there is none, so that what
    // kvex_last_error gives after this call is always this state's.
    kvex::capi::set_last_error(st.text);
    return state_of(st.kind);
  } catch (...) {
    internal_failure();
  }
  // Reached only after an exception, when the real state could not be read; the last error then
  // says "Session failed".
  return KVEX_SESSION_DISCONNECTED;
}

// The JSON is a fresh copy that the caller frees with kvex_string_destroy.
KVEX_API char* kvex_session_metrics_json(const kvex_session* s) {
  if (s == nullptr) {
    null_argument();
    return nullptr;
  }
  return kvex::capi::guarded(static_cast<char*>(nullptr),
                             [&] { return kvex::capi::c_string(kvex::to_json(s->handle.metrics())); });
}

// Reads the report without changing it, so asking twice gives the same text unless another call
// has failed in between. Before the first failure the text is empty. The copy is freed with
// kvex_string_destroy.
KVEX_API char* kvex_session_last_report(const kvex_session* s) {
  if (s == nullptr) {
    null_argument();
    return nullptr;
  }
  return kvex::capi::guarded(static_cast<char*>(nullptr), [&]() -> char* {
    char* out = kvex::capi::c_string(s->report());
    // c_string signals lack of memory by returning null rather than by throwing, so the last error
    // has to be set here for the caller to find a reason.
    if (out == nullptr) internal_failure();
    return out;
  });
}

KVEX_API kvex_status kvex_session_list_nodes(const kvex_session* s, kvex_str_vec** out) {
  return guarded_status([&]() -> kvex_status {
    if (s == nullptr) return null_argument();
    // The session is checked first because failed_on needs one to store the report in; the calls
    // below keep the same order.
    if (out == nullptr) return failed_on(*s, KVEX_INVALID_ARGUMENT, "Invalid argument: null pointer");
    // Blocks the calling thread until the session answers. The output pointer is written only
    // after success, so on failure the caller's variable keeps its old value.
    auto nodes = s->handle.list_nodes().wait();
    if (!nodes) return command_failure(*s, nodes.error());
    std::vector<std::string> addresses;
    addresses.reserve(nodes->size());
    // The nodes are a local result that is not used again, so their addresses are moved out
    // instead of copied.
    for (auto& n : *nodes) addresses.push_back(std::move(n.address));
    *out = kvex::capi::make_str_vec(std::move(addresses));
    return KVEX_OK;
  });
}

KVEX_API kvex_status kvex_session_list_tables(const kvex_session* s, kvex_schema_list** out) {
  return guarded_status([&]() -> kvex_status {
    if (s == nullptr) return null_argument();
    if (out == nullptr) return failed_on(*s, KVEX_INVALID_ARGUMENT, "Invalid argument: null pointer");
    auto tables = s->handle.list_tables().wait();
    // Returns before the output is written. On success the list belongs to the caller, who must
    // destroy it.
    if (!tables) return command_failure(*s, tables.error());
    *out = kvex::capi::make_schema_list(std::move(*tables));
    return KVEX_OK;
  });
}

KVEX_API kvex_status kvex_session_table_schema(const kvex_session* s, const char* table, kvex_table_schema** out) {
  return guarded_status([&]() -> kvex_status {
    if (s == nullptr) return null_argument();
    if (table == nullptr || out == nullptr)
      return failed_on(*s, KVEX_INVALID_ARGUMENT, "Invalid argument: null pointer");
    // A failed lookup comes back as an error in the result, unlike create and drop below, which
    // also have a false answer to check.
    auto found = s->handle.table_schema(table).wait();
    if (!found) return command_failure(*s, found.error());
    *out = kvex::capi::make_schema(std::move(*found));
    return KVEX_OK;
  });
}

KVEX_API kvex_status kvex_session_create_table(const kvex_session* s, const kvex_table_schema* schema) {
  return guarded_status([&]() -> kvex_status {
    if (s == nullptr) return null_argument();
    if (schema == nullptr) return failed_on(*s, KVEX_INVALID_ARGUMENT, "Invalid argument: null pointer");
    auto r = s->handle.create_table(schema->schema).wait();
    if (!r) return command_failure(*s, r.error());
    // The answer has two levels: an error means the command failed, while a value of false means
    // it ran but the table was already there. There is no error object in the second case, so the
    // message is made here.
    if (!*r) return failed_on(*s, KVEX_TABLE_EXISTS, "Table already exists: " + schema->schema.name());
    return KVEX_OK;
  });
}

KVEX_API kvex_status kvex_session_drop_table(const kvex_session* s, const char* table) {
  return guarded_status([&]() -> kvex_status {
    if (s == nullptr) return null_argument();
    if (table == nullptr) return failed_on(*s, KVEX_INVALID_ARGUMENT, "Invalid argument: null pointer");
    auto r = s->handle.drop_table(table).wait();
    if (!r) return command_failure(*s, r.error());
    // As with creating a table, false is an answer and not an error: there was no such table to
    // drop.
    if (!*r) return failed_on(*s, KVEX_TABLE_NOT_FOUND, "Unknown table: " + std::string(table));
    return KVEX_OK;
  });
}

// Failures come back as a result object carrying a message, not as a status code, so the caller
// has a result to destroy in either case. Null is returned only when even the error result cannot
// be built.
KVEX_API kvex_result* kvex_session_range_query(const kvex_session* s, const char* table, const double* bounds,
                                               uint32_t dims, uint64_t num_boxes) {
  try {
    // A refusal of the arguments: the thread's last error, the session's
    // last report, and the failed result.
    auto refused = [&](std::string result_text, std::string message) {
      // This helper also serves the null session check, where there is nowhere to keep a report.
      // The message is copied here and moved on the next line, so the order matters.
      if (s != nullptr) s->keep_report(message);
      kvex::capi::set_last_error(std::move(message));
      return kvex::capi::make_error_result(std::move(result_text));
    };
    if (s == nullptr) return refused("Invalid argument: null session", "Invalid argument: null pointer");
    if (table == nullptr) return refused("Invalid argument: null table name", "Invalid argument: null pointer");
    // Refused before anything is allocated: the count comes from the caller.
    constexpr uint64_t kMaxValues = std::numeric_limits<uint32_t>::max();
    // Each box takes 2 * dims doubles. Dividing the limit avoids a product that could overflow:
    // with 3 dimensions, 4294967295 / 6 is 715827882, so that many boxes pass and one more is
    // refused. Zero dimensions are sorted out first, as they would divide by zero, and 2ull keeps
    // the doubling in 64 bits.
    if (num_boxes > 0 && (dims == 0 ? false : num_boxes > kMaxValues / (2ull * dims))) {
      auto msg = fmt::format("Invalid argument: {} boxes of {} dimensions", num_boxes, dims);
      return refused(msg, msg);
    }
    // Null bounds are accepted when there is nothing to read from them, that is, with no boxes or
    // no dimensions.
    if (bounds == nullptr && num_boxes > 0 && dims > 0)
      return refused("Invalid argument: null bounds", "Invalid argument: null pointer");
    std::vector<kvex::Hrect> boxes(static_cast<std::size_t>(num_boxes));
    for (uint64_t b = 0; b < num_boxes; ++b) {
      // Boxes lie one after another in a flat array. With 2 dimensions, box 1 starts at index 4
      // and takes the values 4 to 7.
      const double* first = bounds + b * 2ull * dims;
      boxes[b].bounds.assign(first, first + 2ull * dims);
    }
    auto r = s->handle.range_query(table, std::move(boxes)).wait();
    if (!r) {
      // The server error's text where there is one, as C callers have always seen.
      const kvex::ServerError* server = r.error().server();
      auto msg = server ? server->to_string() : r.error().to_string();
      // The session keeps the whole chain of causes, while the last error and the result both
      // carry the shorter message. That message is copied into the last error before it is moved
      // into the result.
      s->keep_report(r.error().report.to_string_full());
      kvex::capi::set_last_error(msg);
      return kvex::capi::make_error_result(std::move(msg));
    }
    return kvex::capi::make_result(std::move(*r));
  } catch (...) {
    internal_failure();
    // Building the error result allocates too, and may fail for the same reason as the query did.
    // The inner try keeps that second exception from reaching C.
    try {
      return kvex::capi::make_error_result("Session failed");
    } catch (...) {
      return nullptr;
    }
  }
}

// The rows are only read and stay the caller's. The inserted count is optional, and it is written
// only when the insert succeeds.
KVEX_API kvex_status kvex_session_insert(const kvex_session* s, const char* table, const kvex_rows* rows,
                                         uint64_t* inserted) {
  return guarded_status([&]() -> kvex_status {
    if (s == nullptr) return null_argument();
    if (table == nullptr || rows == nullptr)
      return failed_on(*s, KVEX_INVALID_ARGUMENT, "Invalid argument: null pointer");
    // Rows of another layout are refused by the session: the nodes take the
    // bytes as they come.
    auto r = s->handle.insert_rows(table, rows->rows).wait();
    if (!r) {
      // A stopped session has always answered an insert as its table lookup.
      if (r.error().kind == kvex::ErrorKind::SessionEnded) {
        // This path goes round command_failure to give a fixed text, so it has to keep the full
        // report itself.
        s->keep_report(r.error().report.to_string_full());
        return failed(KVEX_SESSION_STOPPED, "Connection closed");
      }
      return command_failure(*s, r.error());
    }
    if (inserted != nullptr) *inserted = *r;
    return KVEX_OK;
  });
}

KVEX_API kvex_status kvex_session_scan(const kvex_session* s, const char* table, const double* bounds, uint32_t dims,
                                       uint64_t num_boxes, uint64_t batch_rows, struct ArrowArrayStream* out) {
  return guarded_status([&]() -> kvex_status {
    if (s == nullptr) return null_argument();
    if (table == nullptr || out == nullptr)
      return failed_on(*s, KVEX_INVALID_ARGUMENT, "Invalid argument: null pointer");
    // Refused before anything is allocated: the count comes from the caller.
    constexpr uint64_t kMaxValues = std::numeric_limits<uint32_t>::max();
    // The same limit as in kvex_session_range_query, here reported as a status. With 1 dimension a
    // box takes 2 doubles, so up to 2147483647 boxes pass.
    if (num_boxes > 0 && dims > 0 && num_boxes > kMaxValues / (2ull * dims))
      return failed_on(*s, KVEX_INVALID_ARGUMENT,
                       fmt::format("Invalid argument: {} boxes of {} dimensions", num_boxes, dims));
    if (bounds == nullptr && num_boxes > 0 && dims > 0)
      return failed_on(*s, KVEX_INVALID_ARGUMENT, "Invalid argument: null pointer");
    std::vector<kvex::Hrect> boxes(static_cast<std::size_t>(num_boxes));
    for (uint64_t b = 0; b < num_boxes; ++b) {
      // Copies each box out of the caller's array, so the array is not needed once this function
      // returns.
      const double* first = bounds + b * 2ull * dims;
      boxes[b].bounds.assign(first, first + 2ull * dims);
    }
    kvex::ScanOptions opts;
    // Zero means no preference and leaves the default batch size of ScanOptions.
    if (batch_rows != 0) opts.batch_rows = batch_rows;
    // Unlike the calls above, this one does not wait() for an outcome: KVEX_OK means that the
    // stream was handed over, not that all rows have been read. Ownership of the scan moves into
    // the export, so nothing is kept here, and the consumer ends the stream through its release
    // callback.
    auto scan = std::make_shared<kvex::ArrowScan>(s->handle.scan(table, std::move(boxes), opts), table, std::nullopt);
    kvex::export_scan_stream(std::move(scan), out);
    return KVEX_OK;
  });
}

// Stopping does not free the session; the pointer still has to go to kvex_session_destroy.
KVEX_API void kvex_session_stop(const kvex_session* s) {
  if (s == nullptr) {
    null_argument();
    return;
  }
  try {
    s->handle.stop();
  } catch (...) {
    internal_failure();
  }
}

KVEX_API void kvex_session_destroy(kvex_session* s) { delete s; }

// The event callback casts EventKind straight to kvex_event_kind, so the numbers on both sides
// have to agree. Three kinds are compared directly, and the last condition requires
// KVEX_EVENT_SCHEMA_CHANGED to be the highest number, so adding a kind on one side only stops the
// build.
static_assert(KVEX_EVENT_COORDINATOR_SUSPENDED == static_cast<int>(kvex::EventKind::CoordinatorSuspended) &&
              KVEX_EVENT_NODE_JOINED == static_cast<int>(kvex::EventKind::NodeJoined) &&
              KVEX_EVENT_COVERAGE_LOST == static_cast<int>(kvex::EventKind::CoverageLost) &&
              KVEX_EVENT_SCHEMA_CHANGED + 1 == kvex::kEventKindCount);

struct kvex_event_listener {
  kvex::EventListener listener;
};

KVEX_API kvex_event_listener* kvex_session_on_event(const kvex_session* s, kvex_event_fn fn, void* user_data) {
  if (s == nullptr || fn == nullptr) {
    null_argument();
    return nullptr;
  }
  return kvex::capi::guarded(static_cast<kvex_event_listener*>(nullptr), [&] {
    // The function and user_data are captured by value, but what user_data points to is not
    // copied: it must stay valid for as long as the callback can run.
    auto call = [fn, user_data](const kvex::SessionEvent& e) {
      // The C event borrows its strings from the C++ event, so they are valid only during the
      // callback, and a callback that wants to keep them must copy them. An event without a node
      // has index -1 and an empty address. The time is in nanoseconds since the clock's epoch.
      const kvex_event c{static_cast<kvex_event_kind>(e.kind),
                         std::chrono::duration_cast<std::chrono::nanoseconds>(e.time.time_since_epoch()).count(),
                         e.node_index.value_or(-1),
                         e.node_index ? e.node_address.c_str() : "",
                         e.table.c_str(),
                         e.detail.c_str(),
                         e.missed};
      fn(&c, user_data);
    };
    // The caller owns the returned listener and ends it with kvex_event_listener_destroy.
    return new kvex_event_listener{s->handle.on_event(std::move(call))};
  });
}

KVEX_API uint64_t kvex_event_listener_missed(const kvex_event_listener* l) {
  return l == nullptr ? 0 : l->listener.missed();
}

KVEX_API void kvex_event_listener_destroy(kvex_event_listener* l) {
  // The other destroy functions leave null to delete, which ignores it; here the listener is used
  // before the delete, so null has to be caught first.
  if (l == nullptr) return;
  // From within its own callback the listener's thread goes on to end by
  // itself; the object goes now, and the thread touches nothing of it.
  l->listener.stop();
  delete l;
}

}  // extern "C"
