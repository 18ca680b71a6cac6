// A client session: one task on the shared runtime that owns the connection
// to the coordination service, the cluster view and the node connections,
// and serves the commands that handles send it: one at a time in arrival
// order, or, for a session that keeps serving, its data operations and
// table writes several at once beside the loop (see Serving in config.hpp).
//
// A SessionHandle is the only link to the task. Copies share one place in
// the command channel; when every copy is gone the task ends. Every command
// returns a Pending reply at once; the caller blocks for it (with or without
// a limit), or has it handed to a callback, which runs on a runtime thread
// and must be quick and must not block.
//
// A failed command answers a SessionError: the kind, which each face maps to
// its own form (a status code, an exception class), and the whole report,
// whose one-line text is what the caller is shown. Where the compatibility
// faces have always reported a fixed code for a failure ("Insert failed",
// the server error of status 2100, ...), that code is a frame of the report,
// so those faces find it there and keep their texts.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kvex/coord/coordinator.hpp"
#include "kvex/error/server_error.hpp"
#include "kvex/proto/messages.hpp"
#include "kvex/rows/rows.hpp"
#include "kvex/schema/schema.hpp"
#include "kvex/session/config.hpp"
#include "kvex/session/error_kind.hpp"
#include "kvex/session/events.hpp"
#include "kvex/session/metrics.hpp"
#include "kvex/session/oneshot.hpp"

namespace kvex {

using coord::Node;

// The cluster as the session's view holds it: its size N (from the
// coordination service; 0 before the view was first read) and its nodes,
// as list_nodes gives them.
struct ClusterNodes {
  std::uint64_t size = 0;
  std::vector<Node> nodes;
};

enum class SchemaCommandError : std::uint8_t { ConnectionClosed = 0, CreateTableFailed = 1, DropTableFailed = 2 };
enum class DataCommandError : std::uint8_t {
  DeleteFailed = 0,
  InsertFailed = 1,
  SessionEnded = 2,
  CurrentlyUnavailable = 3,
};

// "Connection closed", "Create table failed", ...
const char* to_string(SchemaCommandError e);
const char* to_string(DataCommandError e);

// The two codes as report frames.
struct SchemaCommandFailure {
  SchemaCommandError code;
  std::string message() const { return to_string(code); }
};
struct DataCommandFailure {
  DataCommandError code;
  std::string message() const { return to_string(code); }
};

struct [[nodiscard]] SessionError {
  ErrorKind kind;
  ErrorReport report;

  // The report's one line.
  std::string to_string() const { return report.to_string(); }
  // The node's (or the session's) server error, for range queries and Server failures.
  const ServerError* server() const { return report.find<ServerError>(); }
};

// A command's answer, or why there is none; never to be dropped unread.
template <class T>
class [[nodiscard]] Reply : public std::expected<T, SessionError> {
  using Base = std::expected<T, SessionError>;

 public:
  using Base::Base;
  Reply(const Base& b) : Base(b) {}
  Reply(Base&& b) : Base(std::move(b)) {}
};

struct LoopStatus {
  enum class Kind : std::uint8_t { Disconnected, Connected, Failed, Stopped };
  Kind kind = Kind::Disconnected;
  // Failed: the printed report. Disconnected: why the last attempt to
  // connect the cluster failed, or, while `connecting`, why the servers of
  // the connect string tried so far did not answer (empty before any
  // answer). Connected and Disconnected: also why the session serves from
  // its last good view of the cluster, when the coordination service holds
  // a value it cannot use.
  std::string text;
  // Disconnected: the session has not yet read its first view of the
  // cluster, so no attempt to connect the cluster has an outcome yet.
  bool connecting = false;

  static LoopStatus failed(std::string why) { return {Kind::Failed, std::move(why)}; }
  // "Connected", "Failed(\"...\")"; the reason of Disconnected is not shown.
  std::string to_string() const;
  friend bool operator==(const LoopStatus&, const LoopStatus&) = default;
};

template <class T>
using Callback = std::function<void(T)>;

// A reply on its way. Take it once: wait, wait with a limit, or hand it to a
// callback. Abandoning it tells the session the caller is gone; dropping it
// leaves the command to run, and its answer is dropped.
template <class T>
class [[nodiscard]] Pending {
 public:
  explicit Pending(std::shared_ptr<detail::OneShotState<T>> s) : s_(std::move(s)) {}

  // Blocks until the reply is there.
  T wait() const { return s_->wait(); }
  // The reply if it comes within `d`; nothing otherwise, and it can be
  // waited for again.
  std::optional<T> wait_for(std::chrono::nanoseconds d) const { return s_->wait_for(d); }
  std::optional<T> try_take() const { return s_->try_take(); }
  // Runs `done` with the reply, on the thread that delivers it (or at once).
  void on_ready(Callback<T> done) const { s_->on_ready(std::move(done)); }
  // The caller stops waiting: a command the session has not started is
  // skipped, and a late reply is dropped.
  void abandon() const { s_->abandon(); }

 private:
  std::shared_ptr<detail::OneShotState<T>> s_;
};

namespace detail {
struct SenderRef;
}
class Scan;
struct ScanOptions;

// What a caller asks of one call.
class CallProgress;
struct CallOptions {
  // Less time than the configuration's call_timeout, counted from the call.
  std::optional<std::chrono::nanoseconds> timeout;
  // Where a query, an insert or a delete counts how far it has come, for a
  // caller that shows it (none: nothing is counted).
  std::shared_ptr<CallProgress> progress = nullptr;
};

// Row bytes an insert sends from where they lie; `owner` keeps them alive
// (see insert_borrowed).
struct BorrowedBytes {
  std::span<const std::uint8_t> bytes;
  std::shared_ptr<const void> owner;
};

class SessionHandle {
 public:
  // The status as the session's task answers it, in turn with the other
  // commands.
  Pending<LoopStatus> status() const;
  // The status the task published last: at once, whatever the task is doing.
  LoopStatus status_now() const;
  // Blocks until the published status is `kind`, or the session has ended
  // (Failed or Stopped), or `limit` has passed; returns the status then.
  LoopStatus wait_status(LoopStatus::Kind kind, std::chrono::nanoseconds limit) const;
  // The session's first decision: Connected, or why not (Disconnected with
  // the reason its first attempt to connect the cluster failed, Failed), or
  // Stopped when it was stopped first. Wait for it with or without a limit,
  // or have it handed to a callback; a reply that comes after the decision
  // is there at once.
  Pending<LoopStatus> decided() const;
  Pending<Reply<std::vector<Node>>> list_nodes() const;
  // The same nodes with the cluster's size, from one view.
  Pending<Reply<ClusterNodes>> cluster_nodes() const;
  // The tables whose schemas can be read.
  Pending<Reply<std::vector<Schema>>> list_tables() const;
  // One table's schema: UnknownTable or TableUnavailable when there is none.
  Pending<Reply<Schema>> table_schema(std::string name) const;
  // True if created, false if the table exists. A schema that readers would
  // refuse is InvalidSchema, and nothing is written.
  Pending<Reply<bool>> create_table(Schema schema, CallOptions opts = {}) const;
  // True if dropped, false if there was no such table.
  Pending<Reply<bool>> drop_table(std::string name, CallOptions opts = {}) const;
  // Rows of the table's layout; rows of another are InvalidRows.
  Pending<Reply<std::uint64_t>> insert_rows(std::string table, Rows rows, CallOptions opts = {}) const;
  // Whole rows of the table's row size, packed as the table stores them.
  Pending<Reply<std::uint64_t>> insert_bytes(std::string table, ByteBuf data, CallOptions opts = {}) const;
  // The same, sent from where the bytes lie: `data.owner` keeps them alive
  // and unchanged until the last exchange that may read them lets go of it,
  // which can be after the reply.
  Pending<Reply<std::uint64_t>> insert_borrowed(std::string table, BorrowedBytes data, CallOptions opts = {}) const;
  Pending<Reply<std::uint64_t>> delete_rows(std::string table, std::vector<Hrect> boxes, CallOptions opts = {}) const;
  // Every node's answer joined; a failure always carries a ServerError frame
  // (the node's, or the session's own: 100, 2100, 2102), except for tables
  // whose schema cannot be read.
  Pending<Reply<Rows>> range_query(std::string table, std::vector<Hrect> boxes, CallOptions opts = {}) const;
  // The same rows in batches, while they arrive (see scan.hpp).
  Scan scan(std::string table, std::vector<Hrect> boxes, ScanOptions opts) const;
  // What the session has counted so far: at once, whatever it is doing.
  MetricsSnapshot metrics() const;
  // The cluster's events from now on (see events.hpp), queued for the
  // caller up to `capacity`; the subscription ends when the session does.
  std::shared_ptr<detail::EventSubscription> subscribe_events(
      std::size_t capacity = detail::EventHub::kDefaultCapacity) const;
  // The same handed to `fn` on a thread of the listener's own.
  EventListener on_event(std::function<void(const SessionEvent&)> fn,
                         std::size_t capacity = detail::EventHub::kDefaultCapacity) const;
  // Asks the session to end; returns at once.
  void stop() const;

 private:
  friend SessionHandle start_session(const SessionConfig& config);
  explicit SessionHandle(std::shared_ptr<detail::SenderRef> s) : sender_(std::move(s)) {}
  std::shared_ptr<detail::SenderRef> sender_;
};

// Starts a session task with a copy of `config` and returns at once; the
// task connects in the background and reports through `status`.
SessionHandle start_session(const SessionConfig& config);

}  // namespace kvex
