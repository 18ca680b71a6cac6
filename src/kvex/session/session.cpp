#include "kvex/session/session.hpp"
#include "kvex/log/targets.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <variant>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kvex/error/utf8.hpp"
#include "kvex/log/logger.hpp"
#include "kvex/proto/connection.hpp"
#include "kvex/runtime/runtime.hpp"
#include "kvex/schema/compat.hpp"
#include "kvex/session/boxes.hpp"
#include "kvex/session/cluster.hpp"
#include "kvex/session/command_queue.hpp"
#include "kvex/session/oneshot.hpp"
#include "kvex/util/first_of.hpp"
#include "kvex/util/text.hpp"

namespace kvex {

namespace asio = boost::asio;
using asio::awaitable;

const char* to_string(SchemaCommandError e) {
  switch (e) {
    case SchemaCommandError::ConnectionClosed: return "Connection closed";
    case SchemaCommandError::CreateTableFailed: return "Create table failed";
    case SchemaCommandError::DropTableFailed: return "Drop table failed";
  }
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

std::string LoopStatus::to_string() const {
  switch (kind) {
    case Kind::Disconnected: return "Disconnected";
    case Kind::Connected: return "Connected";
    case Kind::Failed: return "Failed(" + quoted(text) + ")";
    case Kind::Stopped: return "Stopped";
  }
  return "?";
}

namespace detail {

namespace {

constexpr std::string_view kTarget = log::targets::kSession;
using Clock = std::chrono::steady_clock;

template <class T>
using Reply = Replier<T>;

// Every command that can take long carries the moment it must be answered by.
struct StatusCmd {
  Reply<LoopStatus> reply;
};
struct ListNodesCmd {
  Reply<kvex::Reply<std::vector<Node>>> reply;
};
struct ListTablesCmd {
  Reply<kvex::Reply<std::vector<Schema>>> reply;
};
struct TableSchemaCmd {
  std::string name;
  Reply<kvex::Reply<Schema>> reply;
};
struct CreateTableCmd {
  Schema schema;
  Clock::time_point deadline;
  Reply<kvex::Reply<bool>> reply;
};
struct DropTableCmd {
  std::string name;
  Clock::time_point deadline;
  Reply<kvex::Reply<bool>> reply;
};
// Rows ready to send, or the bytes of whole rows still to be made into rows
// of the table's row type.
struct InsertRowsCmd {
  std::string table;
  std::variant<std::shared_ptr<const Rows>, std::shared_ptr<ByteBuf>, BorrowedBytes> rows;
  Clock::time_point deadline;
  Reply<kvex::Reply<std::uint64_t>> reply;
};
struct DeleteRowsCmd {
  std::string table;
  std::shared_ptr<const std::vector<Hrect>> boxes;
  Clock::time_point deadline;
  Reply<kvex::Reply<std::uint64_t>> reply;
};
struct RangeQueryCmd {
  std::string table;
  std::shared_ptr<const std::vector<Hrect>> boxes;
  Clock::time_point deadline;
  Reply<kvex::Reply<Rows>> reply;
};
struct StopCmd {};

}  // namespace

using Command = std::variant<StatusCmd, ListNodesCmd, ListTablesCmd, TableSchemaCmd, CreateTableCmd, DropTableCmd,
                             InsertRowsCmd, DeleteRowsCmd, RangeQueryCmd, StopCmd>;

// The status the task publishes, read by handles at once.
struct Board {
  mutable std::mutex mu;
  std::condition_variable changed;
  LoopStatus status;
  // A handle asked the session to stop: from then on the status read is
  // Stopped, whatever the task still finishes before it takes the request.
  bool stopping = false;
  // The first decision, once made, and who waits for it.
  bool decided = false;
  std::vector<std::shared_ptr<OneShotState<LoopStatus>>> deciding;

  // Publishes `s` (unless stopping, when Stopped stands) under the lock
  // held by `lock`, and hands the first decision to whoever waits for it.
  void publish(std::unique_lock<std::mutex>& lock, LoopStatus s) {
    if (!stopping) status = std::move(s);
    std::vector<std::shared_ptr<OneShotState<LoopStatus>>> waiting;
    if (!decided && (stopping || !status.connecting)) {
      decided = true;
      waiting.swap(deciding);
    }
    const LoopStatus now = status;
    lock.unlock();
    changed.notify_all();
    for (auto& w : waiting) w->set(now);
  }
};

// One place in the command channel, shared by copies of a handle.
struct SenderRef {
  SenderRef(std::shared_ptr<CommandQueue<Command>> q, std::shared_ptr<Board> b, Duration call_timeout,
            std::shared_ptr<SessionMetrics> m)
      : queue(std::move(q)), board(std::move(b)), call_timeout(call_timeout.to_chrono()), metrics(std::move(m)) {
    queue->add_sender();
  }
  ~SenderRef() {
    // In a forked child the session's runtime is gone (and its locks may be
    // held for good): the handle is left without touching it.
    if (inherited()) return;
    queue->remove_sender();
  }
  bool inherited() const { return generation != runtime_generation(); }
  // When a call made now must be answered by.
  Clock::time_point deadline(const CallOptions& opts) const {
    auto limit = call_timeout;
    if (opts.timeout && *opts.timeout < limit) limit = *opts.timeout;
    const auto now = Clock::now();
    if (limit >= Clock::time_point::max() - now) return Clock::time_point::max();
    return now + std::chrono::duration_cast<Clock::duration>(limit);
  }
  std::shared_ptr<CommandQueue<Command>> queue;
  std::shared_ptr<Board> board;
  std::chrono::nanoseconds call_timeout;
  std::shared_ptr<SessionMetrics> metrics;
  std::uint64_t generation = runtime_generation();
};

namespace {

// ---- Failures ------------------------------------------------------------------

// A failure whose report is `cause` under the code the compatibility faces
// report for it.
template <class Code>
SessionError failure(ErrorKind kind, Code code, ErrorReport cause) {
  return SessionError{kind, std::move(cause).context(std::move(code))};
}
SessionError failure(ErrorKind kind, ErrorReport report) { return SessionError{kind, std::move(report)}; }
ErrorReport text_report(std::string text) { return ErrorReport(TextContext{std::move(text)}); }

ServerError connection_failed() { return server_error_from_status(StatusCode::ExternalConnectionFailed, ""); }
ServerError no_database() { return server_error_from_status(StatusCode::ExternalNoDatabase, ""); }
ServerError session_ended() { return server_error_from_status(StatusCode::ClientSessionEnded, ""); }

constexpr std::string_view kInterrupted = "a change of the cluster interrupted the operation";
// Inserts and deletes are not idempotent: a failed one is never sent again.
constexpr std::string_view kNotRetried = "; not retried, as it may have taken effect in part";

// Every command's answer once the session has ended; `why` says how it ended.
SessionError ended_schema(const std::string& why) {
  return failure(ErrorKind::SessionEnded, SchemaCommandFailure{SchemaCommandError::ConnectionClosed}, text_report(why));
}
SessionError ended_data(const std::string& why) {
  return failure(ErrorKind::SessionEnded, DataCommandFailure{DataCommandError::SessionEnded}, text_report(why));
}
SessionError ended_range(const std::string& why) {
  return failure(ErrorKind::SessionEnded, session_ended(), text_report(why));
}

std::string ended_reason(const LoopStatus& s) {
  if (s.kind == LoopStatus::Kind::Failed) return "the session failed: " + s.text;
  return "the session has ended";
}

std::string command_text(const Command& c) {
  struct V {
    std::string operator()(const StatusCmd&) const { return "Status"; }
    std::string operator()(const ListNodesCmd&) const { return "Schema(ListNodes)"; }
    std::string operator()(const ListTablesCmd&) const { return "Schema(ListTables)"; }
    std::string operator()(const TableSchemaCmd& c) const {
      return fmt::format("Schema(TableSchema {{ table: {} }})", quoted(shown(c.name)));
    }
    std::string operator()(const CreateTableCmd& c) const {
      return fmt::format("Schema(CreateTable {{ table: {} }})", quoted(shown(c.schema.name())));
    }
    std::string operator()(const DropTableCmd& c) const {
      return fmt::format("Schema(DropTable {{ table: {} }})", quoted(shown(c.name)));
    }
    std::string operator()(const InsertRowsCmd& c) const {
      const auto* rows = std::get_if<std::shared_ptr<const Rows>>(&c.rows);
      if (rows)
        return fmt::format("Data(InsertRows {{ table: {}, rows: {} }})", quoted(shown(c.table)), (*rows)->len());
      const auto* borrowed = std::get_if<BorrowedBytes>(&c.rows);
      return fmt::format("Data(InsertRows {{ table: {}, bytes: {} }})", quoted(shown(c.table)),
                         borrowed ? borrowed->bytes.size() : std::get<std::shared_ptr<ByteBuf>>(c.rows)->size());
    }
    std::string operator()(const DeleteRowsCmd& c) const {
      return fmt::format("Data(DeleteRows {{ table: {}, hrects: {} }})", quoted(shown(c.table)), c.boxes->size());
    }
    std::string operator()(const RangeQueryCmd& c) const {
      return fmt::format("Data(RangeQuery {{ table: {}, hrects: {} }})", quoted(shown(c.table)), c.boxes->size());
    }
    std::string operator()(const StopCmd&) const { return "Stop"; }
  };
  return std::visit(V{}, c);
}

// Whether the caller of a command has stopped waiting for its answer.
bool abandoned(const Command& c) {
  return std::visit(
      [](const auto& cmd) {
        if constexpr (requires { cmd.reply; })
          return cmd.reply.abandoned();
        else
          return false;
      },
      c);
}

// Commands that may take long: data operations and table writes.
bool long_running(const Command& c) {
  return std::holds_alternative<CreateTableCmd>(c) || std::holds_alternative<DropTableCmd>(c) ||
         std::holds_alternative<InsertRowsCmd>(c) || std::holds_alternative<DeleteRowsCmd>(c) ||
         std::holds_alternative<RangeQueryCmd>(c);
}

// Whether a watch event tells only of a lost connection: while the
// connection is away nothing can change, and the last view stands.
bool lost_connection(const zk::WatchedEvent& e) {
  return e.event_type == zk::EventType::None && e.keeper_state == zk::KeeperState::Disconnected;
}

// Whether it tells of a reconnect on the same ZooKeeper session: changes may
// have been missed meanwhile, so the view is read again, but only a view that
// differs is a change of the cluster.
bool reconnected(const zk::WatchedEvent& e) {
  return e.event_type == zk::EventType::None && e.keeper_state == zk::KeeperState::SyncConnected;
}

// What one turn of the main loop handles.
struct CommandEvent {
  std::optional<Command> command;  // empty: every handle is gone
};
struct ClusterEvent {};
struct SchemaEvent {};
struct RetryEvent {};      // time to connect the coordination service anew
struct ReconnectEvent {};  // connected again: the view is to be read again
struct AttemptEvent {};    // a connect of the coordination service beside the loop ended
using LoopEvent = std::variant<CommandEvent, ClusterEvent, SchemaEvent, RetryEvent, ReconnectEvent, AttemptEvent>;

// The coordination service connected and the cluster's view read, not yet
// taken by the task.
struct LoadedView {
  std::shared_ptr<coord::Coordinator> coordinator;
  // The size, or why the value stored cannot be used (PropertyCorrupted):
  // a session with a view keeps its last good size then.
  Result<std::uint64_t> size = std::uint64_t{0};
  coord::LiveNodes nodes;
  coord::SchemaList schemas;
};

// Whether a load failed on a value the coordination service holds but that
// cannot be used, rather than on the service: reading it again gives the
// same, so the last good view is kept instead.
bool corrupted(const ErrorReport& r) {
  const auto* c = r.find<coord::CoordError>();
  return c && c->kind == coord::CoordErrorKind::PropertyCorrupted;
}

// The same live nodes: the same registrations, stray ones included.
bool same_nodes(const coord::LiveNodes& a, const ClusterView& v) {
  return a.nodes == v.nodes && a.stray.size() == v.stray.size() &&
         std::equal(a.stray.begin(), a.stray.end(), v.stray.begin(),
                    [](const auto& x, const auto& y) { return x.same(y); });
}

// A timer parked at "never", cancelled to wake every coroutine waiting on it.
class Signal {
 public:
  explicit Signal(asio::any_io_executor ex) : t_(ex, asio::steady_timer::time_point::max()) {}
  void notify() { t_.cancel(); }
  awaitable<void> wait() {
    boost::system::error_code ec;
    co_await t_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

 private:
  asio::steady_timer t_;
};

class SessionTask;

// A set of connections to the live nodes, used by one data operation at a
// time. The task keeps up to max_in_flight of them.
struct Lane {
  Lane(proto::ConnectionSet c, std::uint64_t e, std::shared_ptr<SessionMetrics> m)
      : conns(std::move(c)), epoch(e), metrics(std::move(m)) {
    metrics->connection_set_opened();
  }
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;
  ~Lane() { metrics->connection_set_dropped(); }
  proto::ConnectionSet conns;
  std::uint64_t epoch = 0;  // the view it was made for
  std::shared_ptr<SessionMetrics> metrics;
};

// A lane lent to one operation: given back when the operation says it is
// in good order, dropped (its connections closed) otherwise, so a late
// answer can never be read as another request's.
class Lease {
 public:
  Lease(std::shared_ptr<SessionTask> task, std::shared_ptr<Lane> lane)
      : task_(std::move(task)), lane_(std::move(lane)) {}
  Lease(Lease&& o) noexcept : task_(std::move(o.task_)), lane_(std::move(o.lane_)), healthy_(o.healthy_) {}
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease();
  Lane& lane() { return *lane_; }
  void healthy() { healthy_ = true; }

 private:
  std::shared_ptr<SessionTask> task_;
  std::shared_ptr<Lane> lane_;
  bool healthy_ = false;
};

class SessionTask : public std::enable_shared_from_this<SessionTask> {
 public:
  SessionTask(SessionConfig cfg, asio::any_io_executor strand, std::shared_ptr<CommandQueue<Command>> queue,
              std::shared_ptr<Board> board, std::shared_ptr<SessionMetrics> metrics)
      : cfg_(std::move(cfg)),
        strand_(strand),
        queue_(std::move(queue)),
        board_(std::move(board)),
        metrics_(std::move(metrics)),
        count_calls_(metrics_wanted()),
        lanes_changed_(strand),
        view_changed_(strand),
        retry_timer_(strand, asio::steady_timer::time_point::max()),
        attempt_done_(strand) {}

  awaitable<void> run();
  void give_back(std::shared_ptr<Lane> lane, bool healthy);

 private:
  bool concurrent() const { return cfg_.max_in_flight > 1; }
  void set_status(LoopStatus s);
  // Connected or Disconnected after a cluster connect (the status's text
  // from connect_error_ and kept_), and published again when the reason
  // for the kept view comes or goes.
  void set_cluster_status(bool connected);
  void republish();
  // A load of the cluster size found a value that cannot be used: the last
  // good size stays, which the status says, and the log once per value.
  void keep_size(const ErrorReport& why);
  // The size is good again.
  void size_good();
  // Names in the log, once each, the registrations the view ignores.
  void note_ignored();
  // Takes a freshly loaded live-node list.
  void take_nodes(coord::LiveNodes nodes);
  // A lane over a connection set made for the current view; its
  // connections report to their nodes' meters.
  std::shared_ptr<Lane> make_lane(ClusterConnection set);
  // Answers a command and counts it.
  template <class T>
  void answer(CommandKind kind, Reply<kvex::Reply<T>>& r, kvex::Reply<T> v) {
    if (count_calls_)
      metrics_->command(kind, v ? std::nullopt : std::optional(v.error().kind), Clock::now() - r.issued());
    r.reply(std::move(v));
  }

  // Connect, load, connect the cluster. The report when it failed.
  awaitable<Result<void>> connect_and_load(std::function<void(std::string)> progress = {});
  // Connects the coordination service and reads the view; touches nothing
  // of the task's, so it can run beside the main loop. `progress` hears
  // how connecting goes until there is a ZooKeeper session (the servers'
  // reasons so far), and then once more with nothing.
  awaitable<Result<LoadedView>> load_view(std::function<void(std::string)> progress = {}) const;
  // Takes a loaded view and connects the cluster. With `keep_same`, a view
  // equal to the one serving keeps its lanes and the operations on them.
  awaitable<void> adopt(LoadedView v, bool keep_same);
  // Connects the coordination service anew beside the main loop, which goes
  // on serving from the last view; an AttemptEvent when it is done.
  void start_attempt();
  awaitable<bool> attempt_ended();
  // Drops every lane, then makes one for the current view; the status
  // follows (Connected or Disconnected).
  awaitable<void> connect_cluster();
  awaitable<LoopEvent> next_event();
  // False when the main loop must end.
  awaitable<bool> handle(LoopEvent ev);
  awaitable<bool> handle_cluster_change();
  awaitable<bool> handle_schema_change();
  // Reads N and the live nodes again after a reconnect; a new epoch only if
  // they differ from the view.
  awaitable<bool> reread_view();
  // The coordination service is lost: connect it anew. False when the
  // session must end (it does not recover from that).
  awaitable<bool> reconnect_from_scratch();
  awaitable<bool> serve(Command cmd);
  awaitable<void> serve_long(Command cmd);
  void answer_final(Command cmd);
  // Takes a freshly loaded schema list; warns once about each table that
  // has become unreadable (or unreadable for another reason).
  void take_schemas(coord::SchemaList list);
  // Takes the lost-connection events at the front of the cluster watches;
  // whether a change of the cluster is left to handle.
  bool cluster_change_pending();
  // Returns when a change of the cluster is pending or the view is no
  // longer the one of `epoch` (never while the coordination service is
  // being connected anew).
  awaitable<void> cluster_change(std::uint64_t epoch);
  // The view is about to change: lanes of the old one are not lent again,
  // and the operations under way on them are interrupted.
  void new_epoch();
  // Cancels every operation under way that runs beside the main loop.
  void interrupt_operations();
  // Whether the coordinator an operation began with has gone since: changes
  // may have been missed. One begun while there was none, on the view that
  // a new coordinator then found unchanged, has missed nothing.
  bool replaced(const std::shared_ptr<coord::Coordinator>& began_with) const {
    return began_with && began_with != coord_;
  }

  // Runs a data operation against changes of the cluster; nothing when a
  // change came first (or came with the answers), and the operation was
  // abandoned.
  template <class R, class F>
  awaitable<std::optional<R>> race_cluster(const Lane& lane, F op);
  // A write sent once to every node of the lease's lane, the counts summed;
  // never sent twice, which its errors say.
  struct Write {
    std::string_view log_text;  // the log line's start when the exchange fails
    std::string_view noun;      // "insert", "delete"
    DataCommandFailure interrupted, refused;
  };
  awaitable<kvex::Reply<std::uint64_t>> write_to_all(Lease& lease, std::shared_ptr<const proto::Request> req,
                                                     const Write& w);
  // Runs `op` until `deadline`; the timeout's failure after that.
  template <class R, class F>
  awaitable<R> until(Clock::time_point deadline, F op, std::function<R()> timed_out);

  awaitable<kvex::Reply<Rows>> range_query(const RangeQueryCmd& c);
  awaitable<kvex::Reply<Rows>> range_once(const RangeQueryCmd& c, bool& retry);
  awaitable<kvex::Reply<std::uint64_t>> insert_rows(const InsertRowsCmd& c);
  awaitable<kvex::Reply<std::uint64_t>> delete_rows(const DeleteRowsCmd& c);
  awaitable<kvex::Reply<bool>> create_table(const Schema& schema);
  awaitable<kvex::Reply<bool>> drop_table(const std::string& name);
  // A lane for one operation: a free one, or a new one while fewer than
  // max_in_flight exist, or the next one given back. The report when the
  // cluster cannot be connected.
  awaitable<Result<Lease>> take_lane();
  // Why the cluster cannot be used now.
  ErrorReport unavailable_cause() const;
  awaitable<Result<std::vector<proto::Outcome>>> send_to_all(Lane& lane, std::shared_ptr<const proto::Request> req);
  const Schema* find_schema(std::string_view table) const;
  // The table's schema, or why there is none: UnknownTable or TableUnavailable.
  std::expected<const Schema*, SessionError> lookup(std::string_view table) const;
  // TableUnavailable when the table's schema cannot be read; nothing otherwise.
  std::optional<SessionError> unreadable(std::string_view table) const;
  // InvalidArgument when a box cannot mean what its caller wrote for a
  // table the session knows; nothing otherwise (the nodes answer for a
  // table nobody knows).
  std::optional<SessionError> refused_boxes(std::string_view table, const std::vector<Hrect>& boxes) const;

  SessionConfig cfg_;
  asio::any_io_executor strand_;
  std::shared_ptr<CommandQueue<Command>> queue_;
  std::shared_ptr<Board> board_;
  std::shared_ptr<SessionMetrics> metrics_;
  bool count_calls_;  // commands and exchanges counted (KVEX_METRICS)
  // Shared with the operations in flight: a new one replaces it, and the
  // old one's watches end, which the operations see.
  std::shared_ptr<coord::Coordinator> coord_;
  ClusterView view_;
  LoopStatus status_;
  std::optional<ErrorReport> connect_error_;  // why the last cluster connect failed
  bool has_view_ = false;                     // a view was read: it can be kept
  // Why the view keeps its last good cluster size, and the stored value
  // last warned of (one warning per value).
  std::optional<ErrorReport> kept_;
  std::optional<std::string> warned_size_;
  // The ignored registrations last named in the log.
  std::vector<std::string> ignored_logged_;
  // Lanes: the free ones, and how many are out or being made. A new epoch
  // (a new view) makes every older lane go when it comes back.
  std::vector<std::shared_ptr<Lane>> free_lanes_;
  std::size_t lanes_out_ = 0;
  std::uint64_t epoch_ = 0;
  bool changing_ = false;  // a change of the cluster is being loaded
  Signal lanes_changed_;   // a lane came back, or the epoch moved
  Signal view_changed_;    // a change of the cluster was handled
  // Connecting the coordination service anew after it was lost.
  bool recovering_ = false;
  std::chrono::milliseconds backoff_{0};
  asio::steady_timer retry_timer_;
  bool attempting_ = false;                    // a connect is under way beside the loop
  std::optional<Result<LoadedView>> attempt_;  // its outcome, not yet handled
  Signal attempt_done_;
  asio::cancellation_signal attempt_cancel_;
  bool suspended_logged_ = false;
  bool reread_view_ = false;  // connected again since the view was read
  unsigned turn_ = 0;
  bool op_first_ = false;
  // Operations under way beside the main loop, which interrupts them when
  // the view they rest on goes.
  std::vector<asio::cancellation_signal*> interruptible_;
};

Lease::~Lease() {
  if (lane_) task_->give_back(std::move(lane_), healthy_);
}

void SessionTask::set_status(LoopStatus s) {
  static_assert(static_cast<std::size_t>(LoopStatus::Kind::Stopped) + 1 == kStatusCount);
  if (s.kind != status_.kind) metrics_->status_changed(static_cast<std::size_t>(s.kind));
  status_ = std::move(s);
  std::unique_lock lock(board_->mu);
  board_->publish(lock, status_);
}

void SessionTask::set_cluster_status(bool connected) {
  std::string text = !connected && connect_error_ ? connect_error_->to_string() : std::string();
  if (kept_) {
    if (!text.empty()) text += "; ";
    text += "serving from its last good view of the cluster: " + kept_->to_string();
  }
  set_status(LoopStatus{connected ? LoopStatus::Kind::Connected : LoopStatus::Kind::Disconnected, std::move(text)});
}

void SessionTask::republish() {
  const auto k = status_.kind;
  if (status_.connecting || (k != LoopStatus::Kind::Connected && k != LoopStatus::Kind::Disconnected)) return;
  set_cluster_status(k == LoopStatus::Kind::Connected);
}

void SessionTask::keep_size(const ErrorReport& why) {
  // The same bad value read again (after a reconnect, say) is not news.
  const auto* value = why.find<coord::StoredValue>();
  const std::string data = value ? value->data : why.to_string();
  if (warned_size_ != data) {
    log::warn(coord::kLogTarget,
              "{}{}; the session goes on serving from its last good view of the cluster, cluster size = {}",
              why.to_string(), value ? " (" + value->message() + ")" : std::string(), view_.size);
    warned_size_ = data;
  }
  kept_ = why;
}

void SessionTask::size_good() {
  kept_.reset();
  warned_size_.reset();
}

void SessionTask::take_nodes(coord::LiveNodes nodes) {
  view_.nodes = std::move(nodes.nodes);
  view_.node_paths = std::move(nodes.paths);
  view_.stray = std::move(nodes.stray);
}

void SessionTask::note_ignored() {
  std::vector<std::string> now;
  auto note = [&](const std::string& path, const std::string& data, const std::string& why) {
    auto text = fmt::format("Registration {} ({}) is ignored: {}", shown(path), quoted(shown(data)), why);
    if (std::find(ignored_logged_.begin(), ignored_logged_.end(), text) == ignored_logged_.end())
      log::warn(coord::kLogTarget, "{}", text);
    now.push_back(std::move(text));
  };
  auto outside = [&](std::int32_t index) {
    return fmt::format("index {} is not one of the {} nodes of the cluster", index, view_.size);
  };
  for (std::size_t i = 0; i < view_.nodes.size(); ++i)
    if (!view_.in_cluster(view_.nodes[i].index))
      note(view_.node_paths[i], view_.nodes[i].address, outside(view_.nodes[i].index));
  for (const auto& s : view_.stray) {
    if (!s.index)
      note(s.path, s.data, s.why.to_string());
    else if (!view_.in_cluster(*s.index))
      note(s.path, s.data, outside(*s.index));
  }
  ignored_logged_ = std::move(now);
}

awaitable<void> SessionTask::run() {
  set_status(LoopStatus{LoopStatus::Kind::Disconnected, {}, true});
  bool running = true;
  // Until there is a ZooKeeper session the status says why the servers
  // tried so far did not answer, so a caller that stops waiting can say why.
  auto progress = [weak = weak_from_this()](std::string why) {
    if (auto t = weak.lock()) t->set_status(LoopStatus{LoopStatus::Kind::Disconnected, std::move(why), true});
  };
  if (auto ok = co_await connect_and_load(progress); !ok) {
    // A session that never had a view has nothing to serve from.
    const auto text = ok.error().to_string();
    log::error(kTarget, "Failed to connect to coordinator: {}", text);
    set_status(LoopStatus::failed(text));
    running = false;
  }
  while (running) running = co_await handle(co_await next_event());
  // Ending: the coordinator goes (and one being connected); the node
  // connections stay until the task ends, but nothing more is sent over them.
  if (attempting_) attempt_cancel_.emit(asio::cancellation_type::terminal);
  coord_.reset();
  log::info(kTarget, "Main loop terminated with status: {}", status_.to_string());
  for (;;) {
    if (auto c = queue_->try_pop()) {
      answer_final(std::move(*c));
      continue;
    }
    if (queue_->closed()) break;
    co_await queue_->wait_ready();
  }
  free_lanes_.clear();
}

awaitable<Result<LoadedView>> SessionTask::load_view(std::function<void(std::string)> progress) const {
  zk::ClientOptions options;
  options.session_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(cfg_.zk_session_timeout.to_chrono());
  options.tls = cfg_.zk_tls;
  options.auth = cfg_.zk_auth;
  if (progress) options.on_connect_progress = [progress](const zk::ConnectReasons& r) { progress(r.to_string()); };
  auto c = co_await coord::connect_coordinator(strand_, cfg_.zk_conn_str, options);
  if (!c) co_return forward_error(std::move(c));
  if (progress) progress({});  // connected: the servers' reasons are over
  LoadedView v;
  v.coordinator = std::make_shared<coord::Coordinator>(std::move(*c));
  auto n = co_await coord::load_cluster_size(v.coordinator->client());
  // A value that cannot be used is the caller's to judge: with a view of
  // the cluster, it keeps the last good size.
  if (!n && !corrupted(n.error())) co_return forward_error(std::move(n));
  auto nodes = co_await coord::load_live_nodes(v.coordinator->client());
  if (!nodes) co_return forward_error(std::move(nodes));
  auto schemas = co_await coord::load_schemas(v.coordinator->client());
  if (!schemas) co_return forward_error(std::move(schemas));
  v.size = std::move(n);
  v.nodes = std::move(*nodes);
  v.schemas = std::move(*schemas);
  co_return v;
}

awaitable<void> SessionTask::adopt(LoadedView v, bool keep_same) {
  const std::uint64_t size = v.size ? *v.size : view_.size;
  const bool same =
      keep_same && status_.kind == LoopStatus::Kind::Connected && size == view_.size && same_nodes(v.nodes, view_);
  coord_ = std::move(v.coordinator);
  take_schemas(std::move(v.schemas));
  suspended_logged_ = false;
  has_view_ = true;
  if (v.size)
    size_good();
  else
    keep_size(v.size.error());
  if (same) {
    // The operations under way rest on this very view: they go on, and now
    // race the new coordinator's watches.
    republish();
    view_changed_.notify();
    co_return;
  }
  view_.size = size;
  take_nodes(std::move(v.nodes));
  co_await connect_cluster();
}

awaitable<Result<void>> SessionTask::connect_and_load(std::function<void(std::string)> progress) {
  auto v = co_await load_view(std::move(progress));
  if (!v) co_return forward_error(std::move(v));
  // A session that never had a view has no good size to keep.
  if (!v->size && !has_view_) co_return forward_error(std::move(v->size));
  co_await adopt(std::move(*v), false);
  co_return Result<void>{};
}

void SessionTask::take_schemas(coord::SchemaList list) {
  for (const auto& t : list.unreadable) {
    const std::string why = t.why.to_string();
    const bool known = std::any_of(view_.unreadable.begin(), view_.unreadable.end(),
                                   [&](const auto& old) { return old.name == t.name && old.why.to_string() == why; });
    if (!known)
      log::warn(coord::kLogTarget, "Table {} is unavailable, its schema cannot be read: {}", shown(t.name), why);
  }
  view_.schemas = std::move(list.schemas);
  view_.unreadable = std::move(list.unreadable);
}

void SessionTask::new_epoch() {
  ++epoch_;
  free_lanes_.clear();
  lanes_changed_.notify();
  view_changed_.notify();
  interrupt_operations();
}

void SessionTask::interrupt_operations() {
  // Each cancelled operation takes itself off the list when it resumes,
  // which is never inside emit.
  const auto ops = interruptible_;
  for (auto* signal : ops) signal->emit(asio::cancellation_type::terminal);
}

awaitable<void> SessionTask::connect_cluster() {
  // A new view: the lanes of the old one go (those out, when they come back).
  changing_ = false;
  new_epoch();
  note_ignored();
  auto set = co_await kvex::connect_cluster(view_, cfg_);
  if (set) {
    connect_error_.reset();
    free_lanes_.push_back(make_lane(std::move(*set)));
    set_cluster_status(true);
  } else {
    connect_error_.emplace(std::move(set).error());
    set_cluster_status(false);
  }
}

std::shared_ptr<Lane> SessionTask::make_lane(ClusterConnection set) {
  if (count_calls_) {
    for (std::size_t i = 0; i < set.conns.size() && i < set.nodes.size(); ++i)
      set.conns[i]->set_meter(metrics_->node(set.nodes[i].index, set.nodes[i].address));
  }
  return std::make_shared<Lane>(std::move(set.conns), epoch_, metrics_);
}

void SessionTask::give_back(std::shared_ptr<Lane> lane, bool healthy) {
  --lanes_out_;
  if (healthy && lane->epoch == epoch_) free_lanes_.push_back(std::move(lane));
  lanes_changed_.notify();
}

awaitable<Result<Lease>> SessionTask::take_lane() {
  for (;;) {
    // A change of the cluster is being loaded: a lane made now would be
    // made for the view it replaces.
    if (changing_) {
      co_await lanes_changed_.wait();
      continue;
    }
    if (!free_lanes_.empty()) {
      auto lane = std::move(free_lanes_.back());
      free_lanes_.pop_back();
      ++lanes_out_;
      co_return Lease(shared_from_this(), std::move(lane));
    }
    if (lanes_out_ < std::max<std::uint32_t>(cfg_.max_in_flight, 1)) {
      // One more connection set, counted while it is being made.
      ++lanes_out_;
      const auto epoch = epoch_;
      auto set = co_await kvex::connect_cluster(view_, cfg_);
      if (!set) {
        --lanes_out_;
        lanes_changed_.notify();
        connect_error_.emplace(set.error());
        set_cluster_status(false);
        co_return forward_error(std::move(set));
      }
      connect_error_.reset();
      set_cluster_status(true);
      if (epoch != epoch_) {  // made for a view that is gone: try again
        --lanes_out_;
        continue;
      }
      co_return Lease(shared_from_this(), make_lane(std::move(*set)));
    }
    co_await lanes_changed_.wait();
  }
}

bool SessionTask::cluster_change_pending() {
  if (!coord_) return false;
  for (zk::Watch* w : {&coord_->size_watch(), &coord_->nodes_watch()}) {
    // Every watch hears of each disconnect and reconnect: one counts them.
    const bool counts = w == &coord_->nodes_watch();
    while (const auto* e = w->peek()) {
      if (reconnected(*e)) {
        w->try_take();
        reread_view_ = true;
        if (counts) metrics_->coordinator_reconnected();
        continue;
      }
      if (!lost_connection(*e)) break;
      w->try_take();
      if (counts) metrics_->coordinator_disconnected();
      if (!suspended_logged_) {
        log::warn(coord::kLogTarget,
                  "The connection to the coordination service is lost; the session goes on with "
                  "its last view of the cluster until it is back");
        suspended_logged_ = true;
      }
    }
  }
  return coord_->cluster_change_ready();
}

awaitable<void> SessionTask::cluster_change(std::uint64_t epoch) {
  using namespace asio::experimental::awaitable_operators;
  auto start = coord_;
  for (;;) {
    // The operation it raced came first: done, without the exception a
    // further wait would throw.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
    // The main loop took a change: a new view.
    if (epoch_ != epoch) co_return;
    if (coord_ != start) {
      // The coordinator it raced went: changes may have been missed.
      if (start) co_return;
      // Begun while the coordination service was away, and it is back on
      // the same view: the new coordinator's watches tell of changes now.
      start = coord_;
      continue;
    }
    if (!start) {
      co_await view_changed_.wait();  // being connected anew: nothing changes until then
      continue;
    }
    if (cluster_change_pending()) co_return;
    co_await (start->size_watch().wait_ready() || start->nodes_watch().wait_ready() || view_changed_.wait());
  }
}

awaitable<LoopEvent> SessionTask::next_event() {
  using namespace asio::experimental::awaitable_operators;
  const unsigned first = turn_++ % 3;
  for (;;) {
    if (attempt_) co_return AttemptEvent{};
    if (recovering_ && !attempting_ && retry_timer_.expiry() <= Clock::now()) co_return RetryEvent{};
    for (unsigned k = 0; k < 3; ++k) {
      switch ((first + k) % 3) {
        case 0:
          if (auto c = queue_->try_pop()) co_return CommandEvent{std::move(*c)};
          if (queue_->closed()) co_return CommandEvent{};
          break;
        case 1:
          if (cluster_change_pending()) co_return ClusterEvent{};
          if (reread_view_) co_return ReconnectEvent{};
          break;
        case 2:
          if (coord_ && coord_->schema_change_ready()) co_return SchemaEvent{};
          break;
      }
    }
    // Nothing is ready: wait for any source. None of these waits takes
    // anything, so the ones that lose the race lose nothing.
    if (coord_) {
      auto watch = [](zk::Watch& w) -> util::WakeStart {
        return [&w](asio::cancellation_slot slot, std::function<void()> woken) { w.on_wake(slot, std::move(woken)); };
      };
      std::vector<util::WakeStart> sources;
      sources.reserve(4);
      sources.push_back([q = queue_](asio::cancellation_slot slot, std::function<void()> woken) {
        q->on_wake(slot, std::move(woken));
      });
      sources.push_back(watch(coord_->size_watch()));
      sources.push_back(watch(coord_->nodes_watch()));
      sources.push_back(watch(coord_->schema_watch()));
      co_await util::first_of(std::move(sources));
    } else {
      boost::system::error_code ec;
      co_await (queue_->wait_ready() || retry_timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec)) ||
                attempt_done_.wait());
    }
  }
}

awaitable<bool> SessionTask::handle(LoopEvent ev) {
  if (auto* c = std::get_if<CommandEvent>(&ev)) {
    log::debug(kTarget, "Main loop event: Command({})",
               c->command ? "Some(" + command_text(*c->command) + ")" : std::string("None"));
    if (!c->command || std::holds_alternative<StopCmd>(*c->command)) {
      set_status(LoopStatus{LoopStatus::Kind::Stopped, {}});
      co_return false;
    }
    // Its caller is gone (gave up waiting): nothing to do.
    if (abandoned(*c->command)) co_return true;
    co_return co_await serve(std::move(*c->command));
  }
  if (std::holds_alternative<ClusterEvent>(ev)) co_return co_await handle_cluster_change();
  if (std::holds_alternative<SchemaEvent>(ev)) co_return co_await handle_schema_change();
  if (std::holds_alternative<ReconnectEvent>(ev)) co_return co_await reread_view();
  if (std::holds_alternative<AttemptEvent>(ev)) co_return co_await attempt_ended();
  log::debug(kTarget, "Main loop event: Retry");
  start_attempt();
  co_return true;
}

awaitable<bool> SessionTask::handle_cluster_change() {
  auto change = co_await coord::wait_cluster_change(*coord_);
  if (!change) {
    // The watch ended with the coordination session.
    log::debug(kTarget, "Main loop event: StateChange(ended: {})", change.error().to_string());
    co_return co_await reconnect_from_scratch();
  }
  const bool size = *change == coord::ClusterChange::SizeChange;
  log::debug(kTarget, "Main loop event: StateChange({})", size ? "SizeChange" : "NodeUpDown");
  // From here on, whatever the nodes answer may rest on the new view:
  // operations under way count as interrupted, and none starts until the
  // view is loaded.
  changing_ = true;
  new_epoch();
  suspended_logged_ = false;
  if (size) {
    auto n = co_await coord::load_cluster_size(coord_->client());
    if (n) {
      size_good();
      view_.size = *n;
    } else if (corrupted(n.error())) {
      // Reading it again would give the same: the service is fine, its
      // value is not. The last good size serves until it is good again.
      keep_size(n.error());
    } else {
      co_return co_await reconnect_from_scratch();
    }
  } else {
    auto nodes = co_await coord::load_live_nodes(coord_->client());
    if (!nodes) co_return co_await reconnect_from_scratch();
    take_nodes(std::move(*nodes));
  }
  metrics_->view_reloaded();
  co_await connect_cluster();
  co_return true;
}

awaitable<bool> SessionTask::reread_view() {
  reread_view_ = false;
  suspended_logged_ = false;
  log::debug(kTarget, "Main loop event: Reconnected");
  auto n = co_await coord::load_cluster_size(coord_->client());
  if (!n && !corrupted(n.error())) co_return co_await reconnect_from_scratch();
  auto nodes = co_await coord::load_live_nodes(coord_->client());
  if (!nodes) co_return co_await reconnect_from_scratch();
  metrics_->view_reloaded();
  const std::uint64_t size = n ? *n : view_.size;
  if (n)
    size_good();
  else
    keep_size(n.error());
  // The same view: the operations under way rest on it and go on.
  if (size == view_.size && same_nodes(*nodes, view_)) {
    log::info(coord::kLogTarget, "The coordination service is back; the cluster is as it was");
    republish();
    co_return true;
  }
  log::info(coord::kLogTarget, "The coordination service is back; the cluster changed meanwhile");
  changing_ = true;
  new_epoch();
  view_.size = size;
  take_nodes(std::move(*nodes));
  co_await connect_cluster();
  co_return true;
}

awaitable<bool> SessionTask::handle_schema_change() {
  auto ev = co_await coord::wait_schema_change(*coord_);
  if (!ev) {
    log::debug(kTarget, "Main loop event: SchemaChange(ended: {})", ev.error().to_string());
    co_return co_await reconnect_from_scratch();
  }
  log::info(coord::kLogTarget, "One of the schemas changed: {}", ev->to_string());
  log::debug(kTarget, "Main loop event: SchemaChange");
  // A lost connection changes no table; the reconnect that follows reloads.
  if (lost_connection(*ev)) co_return true;
  auto schemas = co_await coord::load_schemas(coord_->client());
  if (!schemas) co_return co_await reconnect_from_scratch();
  take_schemas(std::move(*schemas));
  co_return true;
}

awaitable<bool> SessionTask::reconnect_from_scratch() {
  if (coord_ && coord_->client().state() == zk::SessionState::Expired) metrics_->coordinator_expired();
  coord_.reset();
  interrupt_operations();  // they rested on the coordinator that went
  reread_view_ = false;    // a new coordinator reads the whole view
  // Until connected anew, the last view serves.
  changing_ = false;
  lanes_changed_.notify();
  view_changed_.notify();  // operations waiting on the old watches look again
  if (cfg_.recover_coordinator) {
    // The main loop serves on while the coordination service is connected.
    start_attempt();
    co_return true;
  }
  auto ok = co_await connect_and_load();
  if (ok) {
    metrics_->view_reloaded();
    co_return true;
  }
  const auto text = ok.error().to_string();
  log::error(kTarget, "Failed to connect to coordinator: {}", text);
  set_status(LoopStatus::failed(text));
  co_return false;
}

void SessionTask::start_attempt() {
  attempting_ = true;
  attempt_.reset();
  retry_timer_.expires_at(Clock::time_point::max());
  asio::co_spawn(
      strand_,
      [self = shared_from_this()]() -> awaitable<void> {
        auto loaded = co_await self->load_view();
        self->attempt_.emplace(std::move(loaded));
        self->attempt_done_.notify();
      },
      asio::bind_cancellation_slot(attempt_cancel_.slot(), asio::detached));
}

awaitable<bool> SessionTask::attempt_ended() {
  auto outcome = std::move(*attempt_);
  attempt_.reset();
  attempting_ = false;
  if (outcome) {
    co_await adopt(std::move(*outcome), true);
    metrics_->view_reloaded();
    if (recovering_) log::info(kTarget, "The coordination service is back; the view of the cluster is reloaded");
    recovering_ = false;
    backoff_ = std::chrono::milliseconds(0);
    co_return true;
  }
  const auto text = outcome.error().to_string();
  // Refused credentials are not an outage: trying again would only be
  // refused again.
  if (zk::error_code(outcome.error()) == zk::ErrorCode::AuthFailed) {
    log::error(kTarget, "Failed to connect to coordinator: {}", text);
    set_status(LoopStatus::failed(text));
    co_return false;
  }
  // Keep serving from the last view and try again, less and less often.
  backoff_ =
      backoff_.count() == 0 ? std::chrono::milliseconds(100) : std::min(backoff_ * 2, std::chrono::milliseconds(5000));
  if (!recovering_)
    log::error(kTarget,
               "The coordination service is lost ({}); the session goes on with its last view of the cluster "
               "and connects it anew",
               text);
  recovering_ = true;
  retry_timer_.expires_after(backoff_);
  co_return true;
}

const Schema* SessionTask::find_schema(std::string_view table) const {
  for (const auto& s : view_.schemas)
    if (s.name() == table) return &s;
  return nullptr;
}

std::optional<SessionError> SessionTask::unreadable(std::string_view table) const {
  for (const auto& t : view_.unreadable) {
    if (t.name != table) continue;
    return failure(ErrorKind::TableUnavailable,
                   ErrorReport(t.why).context(
                       TextContext{"Table " + shown(t.name) + " is unavailable: its schema cannot be read"}));
  }
  return std::nullopt;
}

std::optional<SessionError> SessionTask::refused_boxes(std::string_view table, const std::vector<Hrect>& boxes) const {
  const Schema* s = find_schema(table);
  if (!s) return std::nullopt;
  if (auto ok = check_boxes(*s, boxes); !ok) return failure(ErrorKind::InvalidArgument, std::move(ok).error());
  return std::nullopt;
}

std::expected<const Schema*, SessionError> SessionTask::lookup(std::string_view table) const {
  if (const Schema* s = find_schema(table)) return s;
  if (auto e = unreadable(table)) return std::unexpected(std::move(*e));
  return std::unexpected(failure(ErrorKind::UnknownTable, text_report("Unknown table: " + shown(table))));
}

awaitable<bool> SessionTask::serve(Command cmd) {
  if (auto* c = std::get_if<StatusCmd>(&cmd)) {
    c->reply.reply(status_);
  } else if (auto* c = std::get_if<ListNodesCmd>(&cmd)) {
    // The nodes of the cluster: registrations it ignores are not among them.
    answer(CommandKind::ListNodes, c->reply, kvex::Reply<std::vector<Node>>(view_.members()));
  } else if (auto* c = std::get_if<ListTablesCmd>(&cmd)) {
    answer(CommandKind::ListTables, c->reply, kvex::Reply<std::vector<Schema>>(view_.schemas));
  } else if (auto* c = std::get_if<TableSchemaCmd>(&cmd)) {
    auto s = lookup(c->name);
    answer(CommandKind::TableSchema, c->reply, s ? kvex::Reply<Schema>(**s) : std::unexpected(std::move(s).error()));
  } else if (long_running(cmd)) {
    if (!concurrent()) {
      co_await serve_long(std::move(cmd));
    } else {
      // Runs beside the main loop, which goes on with other commands and
      // the coordination service's events.
      auto shared = std::make_shared<Command>(std::move(cmd));
      asio::co_spawn(
          strand_,
          [self = shared_from_this(), shared]() -> awaitable<void> { co_await self->serve_long(std::move(*shared)); },
          asio::detached);
    }
  }
  co_return true;
}

template <class R, class F>
awaitable<R> SessionTask::until(Clock::time_point deadline, F op, std::function<R()> timed_out) {
  if (deadline == Clock::time_point::max()) co_return co_await op();
  // The operation runs with a cancellation of its own, which the deadline's
  // timer and the caller's cancellation both emit. The timer's handler may
  // run after this frame is gone: what it touches is shared.
  struct Watch {
    Watch(asio::any_io_executor ex, Clock::time_point at) : timer(std::move(ex), at) {}
    asio::steady_timer timer;
    asio::cancellation_signal stop;
    bool expired = false;
  };
  auto w = std::make_shared<Watch>(strand_, deadline);
  w->timer.async_wait([w](boost::system::error_code ec) {
    if (ec) return;
    w->expired = true;
    w->stop.emit(asio::cancellation_type::terminal);
  });
  auto caller = co_await asio::this_coro::cancellation_state;
  if (caller.slot().is_connected()) caller.slot().assign([w](asio::cancellation_type t) { w->stop.emit(t); });
  std::optional<R> r;
  try {
    r = co_await asio::co_spawn(
        strand_, [&]() -> awaitable<std::optional<R>> { co_return co_await op(); },
        asio::bind_cancellation_slot(w->stop.slot(), asio::use_awaitable));
  } catch (const boost::system::system_error&) {
    // cancelled where it waited
  }
  if (caller.slot().is_connected()) caller.slot().clear();
  w->timer.cancel();
  if (w->expired || !r) co_return timed_out();
  co_return std::move(*r);
}

// The failure of a call whose time ran out; `code` is what the
// compatibility faces report for it.
template <class Code>
SessionError timed_out(Code code, std::string_view what) {
  return failure(ErrorKind::Timeout, std::move(code),
                 text_report(fmt::format("no answer to the {} within the call's time", what)));
}

awaitable<void> SessionTask::serve_long(Command cmd) {
  if (auto* c = std::get_if<CreateTableCmd>(&cmd)) {
    const SchemaCommandFailure code{SchemaCommandError::CreateTableFailed};
    answer(CommandKind::CreateTable, c->reply,
           co_await until<kvex::Reply<bool>>(
               c->deadline, [&] { return create_table(c->schema); },
               [&] { return std::unexpected(timed_out(code, "table creation")); }));
  } else if (auto* c = std::get_if<DropTableCmd>(&cmd)) {
    const SchemaCommandFailure code{SchemaCommandError::DropTableFailed};
    answer(CommandKind::DropTable, c->reply,
           co_await until<kvex::Reply<bool>>(
               c->deadline, [&] { return drop_table(c->name); },
               [&] { return std::unexpected(timed_out(code, "table removal")); }));
  } else if (auto* c = std::get_if<RangeQueryCmd>(&cmd)) {
    auto rows = co_await until<kvex::Reply<Rows>>(
        c->deadline, [&] { return range_query(*c); },
        [&] { return std::unexpected(timed_out(connection_failed(), "range query")); });
    if (rows && count_calls_) metrics_->rows_received(rows->len());
    answer(CommandKind::RangeQuery, c->reply, std::move(rows));
  } else if (auto* c = std::get_if<InsertRowsCmd>(&cmd)) {
    const DataCommandFailure code{DataCommandError::CurrentlyUnavailable};
    answer(CommandKind::Insert, c->reply,
           co_await until<kvex::Reply<std::uint64_t>>(
               c->deadline, [&] { return insert_rows(*c); },
               [&] { return std::unexpected(timed_out(code, std::string("insert") + std::string(kNotRetried))); }));
  } else if (auto* c = std::get_if<DeleteRowsCmd>(&cmd)) {
    const DataCommandFailure code{DataCommandError::CurrentlyUnavailable};
    answer(CommandKind::Delete, c->reply,
           co_await until<kvex::Reply<std::uint64_t>>(
               c->deadline, [&] { return delete_rows(*c); },
               [&] { return std::unexpected(timed_out(code, std::string("delete") + std::string(kNotRetried))); }));
  }
}

awaitable<kvex::Reply<bool>> SessionTask::create_table(const Schema& schema) {
  // Every session of the cluster reads what is written here: a schema that
  // a reader would refuse is never written.
  if (auto ok = coord::check_table_name(schema.name()); !ok)
    co_return std::unexpected(failure(ErrorKind::InvalidSchema, std::move(ok).error()));
  if (auto ok = check_creatable(schema); !ok)
    co_return std::unexpected(failure(ErrorKind::InvalidSchema, std::move(ok).error()));
  const SchemaCommandFailure code{SchemaCommandError::CreateTableFailed};
  auto c = coord_;
  if (!c)
    co_return std::unexpected(
        failure(ErrorKind::CoordinatorFailed, code, text_report("the coordination service is being connected anew")));
  auto r = co_await coord::create_schema_node(c->client(), schema, cfg_.schema_acl);
  if (!r) co_return std::unexpected(failure(ErrorKind::CoordinatorFailed, code, std::move(r).error()));
  co_return *r;
}

awaitable<kvex::Reply<bool>> SessionTask::drop_table(const std::string& name) {
  const SchemaCommandFailure code{SchemaCommandError::DropTableFailed};
  if (auto ok = coord::check_table_name(name); !ok)
    co_return std::unexpected(failure(ErrorKind::InvalidArgument, code, std::move(ok).error()));
  auto c = coord_;
  if (!c)
    co_return std::unexpected(
        failure(ErrorKind::CoordinatorFailed, code, text_report("the coordination service is being connected anew")));
  auto r = co_await coord::delete_schema_node(c->client(), name);
  if (!r) co_return std::unexpected(failure(ErrorKind::CoordinatorFailed, code, std::move(r).error()));
  co_return *r;
}

void SessionTask::answer_final(Command cmd) {
  const std::string why = ended_reason(status_);
  struct V {
    SessionTask& t;
    const std::string& why;
    void operator()(StatusCmd& c) const { c.reply.reply(t.status_); }
    void operator()(ListNodesCmd& c) const {
      t.answer<std::vector<Node>>(CommandKind::ListNodes, c.reply, std::unexpected(ended_schema(why)));
    }
    void operator()(ListTablesCmd& c) const {
      t.answer<std::vector<Schema>>(CommandKind::ListTables, c.reply, std::unexpected(ended_schema(why)));
    }
    void operator()(TableSchemaCmd& c) const {
      t.answer<Schema>(CommandKind::TableSchema, c.reply, std::unexpected(ended_schema(why)));
    }
    void operator()(CreateTableCmd& c) const {
      t.answer<bool>(CommandKind::CreateTable, c.reply, std::unexpected(ended_schema(why)));
    }
    void operator()(DropTableCmd& c) const {
      t.answer<bool>(CommandKind::DropTable, c.reply, std::unexpected(ended_schema(why)));
    }
    void operator()(InsertRowsCmd& c) const {
      t.answer<std::uint64_t>(CommandKind::Insert, c.reply, std::unexpected(ended_data(why)));
    }
    void operator()(DeleteRowsCmd& c) const {
      t.answer<std::uint64_t>(CommandKind::Delete, c.reply, std::unexpected(ended_data(why)));
    }
    void operator()(RangeQueryCmd& c) const {
      t.answer<Rows>(CommandKind::RangeQuery, c.reply, std::unexpected(ended_range(why)));
    }
    void operator()(StopCmd&) const {}
  };
  std::visit(V{*this, why}, cmd);
}

template <class R, class F>
awaitable<std::optional<R>> SessionTask::race_cluster(const Lane& lane, F op) {
  using namespace asio::experimental::awaitable_operators;
  // Results travel as optionals: the race needs default-constructible values.
  auto run = [&]() -> awaitable<std::optional<R>> { co_return co_await op(); };
  const auto coordinator = coord_;
  std::optional<R> out;
  if (concurrent()) {
    // The main loop runs beside the operation and handles every change of
    // the cluster as it comes; when the view the lane was made for goes,
    // it cancels the operation. The caller's own cancellation (a deadline)
    // reaches it too.
    if (lane.epoch != epoch_) co_return std::nullopt;
    asio::cancellation_signal interrupt;
    bool interrupted = false;
    auto caller = co_await asio::this_coro::cancellation_state;
    if (caller.slot().is_connected()) caller.slot().assign([&](asio::cancellation_type t) { interrupt.emit(t); });
    interruptible_.push_back(&interrupt);
    try {
      out =
          co_await asio::co_spawn(strand_, run(), asio::bind_cancellation_slot(interrupt.slot(), asio::use_awaitable));
    } catch (const boost::system::system_error&) {
      interrupted = true;  // cancelled where it waited
    }
    std::erase(interruptible_, &interrupt);
    if (caller.slot().is_connected()) caller.slot().clear();
    if (interrupted || lane.epoch != epoch_ || replaced(coordinator)) co_return std::nullopt;
  } else if ((op_first_ = !op_first_)) {
    // The main loop waits for the operation: the operation watches the
    // cluster itself. The side looked at first alternates, so a busy watch
    // cannot starve the commands and the other way round.
    auto r = co_await (run() || cluster_change(lane.epoch));
    if (r.index() == 0) out = std::move(std::get<0>(r));
  } else {
    auto r = co_await (cluster_change(lane.epoch) || run());
    if (r.index() == 1) out = std::move(std::get<1>(r));
  }
  if (!out) co_return std::nullopt;
  // The nodes answer by the registrations as they are when a request
  // arrives. A change that came before their answers was sent to this
  // session before them, but may not have been read yet: let whatever is
  // ready run first, and if the view changed under the answers, they may
  // leave out a shard whose holder this session did not ask.
  co_await asio::post(strand_, asio::use_awaitable);
  if (replaced(coordinator) || lane.epoch != epoch_ || cluster_change_pending()) co_return std::nullopt;
  co_return out;
}

ErrorReport SessionTask::unavailable_cause() const {
  if (connect_error_) return *connect_error_;
  return text_report("the cluster is not connected");
}

awaitable<Result<std::vector<proto::Outcome>>> SessionTask::send_to_all(Lane& lane,
                                                                        std::shared_ptr<const proto::Request> req) {
  std::vector<proto::Job> jobs;
  jobs.reserve(lane.conns.size());
  for (const auto& c : lane.conns) jobs.push_back({c, req});
  co_return co_await proto::fan_out(std::move(jobs));
}

// The kind of a server error a range query was answered with: an unknown
// table is told apart, whoever noticed it.
ErrorKind server_kind(const ServerError& e) {
  return e.code() == static_cast<std::uint32_t>(StatusCode::ExternalUnknownTable) ? ErrorKind::UnknownTable
                                                                                  : ErrorKind::Server;
}

awaitable<kvex::Reply<Rows>> SessionTask::range_query(const RangeQueryCmd& c) {
  // A read can be asked again: once, on a fresh view, when its exchange
  // failed or a change of the cluster interrupted it. The fresh view decides
  // which nodes are asked; a node still registered but unreachable fails
  // the read again rather than its shard going missing.
  bool retry = false;
  auto r = co_await range_once(c, retry);
  if (!retry || !cfg_.retry_reads || !concurrent()) co_return r;
  log::debug(kTarget, "Range query of {} asked again: {}", shown(c.table), r.error().to_string());
  co_return co_await range_once(c, retry);
}

awaitable<kvex::Reply<Rows>> SessionTask::range_once(const RangeQueryCmd& c, bool& retry) {
  retry = false;
  if (auto e = unreadable(c.table)) co_return std::unexpected(std::move(*e));
  if (auto bad = refused_boxes(c.table, *c.boxes)) co_return std::unexpected(std::move(*bad));
  auto lease = co_await take_lane();
  if (!lease) co_return std::unexpected(failure(ErrorKind::Unavailable, connection_failed(), unavailable_cause()));
  // Nothing to ask the nodes for: no box selects anything, and with no live
  // node there is no one to ask. The answer is an empty set of the table's
  // rows, named as the nodes name their results, or the nodes' own answer
  // for a table nobody knows.
  if (c.boxes->empty() || lease->lane().conns.empty()) {
    lease->healthy();
    if (const Schema* s = find_schema(c.table)) co_return Rows::empty(s->rtype().renamed("record"));
    co_return std::unexpected(failure(
        ErrorKind::UnknownTable, ErrorReport(server_error_from_status(StatusCode::ExternalUnknownTable, c.table))));
  }
  auto req =
      std::make_shared<const proto::Request>(proto::Request{proto::RequestKind::RangeQuery, c.table, c.boxes, nullptr});
  const auto epoch = lease->lane().epoch;
  auto out = co_await race_cluster<Result<std::vector<proto::Outcome>>>(
      lease->lane(), [&] { return send_to_all(lease->lane(), req); });
  if (!out) {
    retry = true;
    // Asked again once the main loop has the new view.
    if (concurrent() && cfg_.retry_reads) {
      if (epoch == epoch_) co_await view_changed_.wait();
      while (changing_) co_await view_changed_.wait();
    }
    co_return std::unexpected(failure(ErrorKind::Interrupted, no_database(), text_report(std::string(kInterrupted))));
  }
  if (!*out) {
    log::error(kTarget, "Range query failed: {}", out->error().to_string());
    retry = true;
    co_return std::unexpected(failure(ErrorKind::Unavailable, connection_failed(), std::move(*out).error()));
  }
  lease->healthy();
  auto merged = merge_range(std::move(**out));
  if (!merged) {
    const ErrorKind kind = server_kind(merged.error());
    co_return std::unexpected(failure(kind, ErrorReport(std::move(merged).error())));
  }
  co_return std::move(*merged);
}

awaitable<kvex::Reply<std::uint64_t>> SessionTask::insert_rows(const InsertRowsCmd& c) {
  const DataCommandFailure unavailable{DataCommandError::CurrentlyUnavailable};
  // The caller's input is checked first, whatever the state of the cluster.
  auto schema = lookup(c.table);
  if (!schema) co_return forward_error(std::move(schema));
  const RowType& want = (*schema)->rtype();

  // The nodes store the bytes as they come: rows must be in the table's
  // layout, in one part, before anything is sent.
  std::shared_ptr<const Rows> rows;
  std::optional<proto::BorrowedRows> borrowed;
  auto not_whole_rows = [&](RowsError e, std::size_t size) {
    return std::unexpected(
        failure(ErrorKind::InvalidRows,
                ErrorReport(RowsErrorContext{e})
                    .context(TextContext{fmt::format("{} bytes are not whole rows of table {} ({} bytes each)", size,
                                                     quoted(shown(c.table)), want.row_size())})));
  };
  if (const auto* b = std::get_if<BorrowedBytes>(&c.rows)) {
    if (auto e = check_row_bytes(want, b->bytes.size())) co_return not_whole_rows(*e, b->bytes.size());
    borrowed = proto::BorrowedRows{b->bytes, want.row_size(), b->owner};
  } else if (const auto* ready = std::get_if<std::shared_ptr<const Rows>>(&c.rows)) {
    rows = *ready;
    const RowType& got = rows->rtype();
    bool same_layout = want.num_columns() == got.num_columns() && want.row_size() == got.row_size();
    for (std::size_t i = 0; same_layout && i < want.num_columns(); ++i)
      same_layout = want.column(i).logical_type == got.column(i).logical_type &&
                    want.column(i).nullable == got.column(i).nullable;
    if (!same_layout)
      co_return std::unexpected(failure(
          ErrorKind::InvalidRows, text_report(fmt::format("Invalid row type {} for table {} (expected {})",
                                                          got.to_string(), quoted(shown(c.table)), want.to_string()))));
    if (rows->num_parts() != 1)
      co_return std::unexpected(failure(
          ErrorKind::InvalidRows, text_report(fmt::format("Rows for table {} are held in {} parts; an insert sends one",
                                                          quoted(shown(c.table)), rows->num_parts()))));
  } else {
    auto& data = *std::get<std::shared_ptr<ByteBuf>>(c.rows);
    const std::size_t size = data.size();
    auto made = Rows::from_bytes(want, std::move(data));
    if (!made) co_return not_whole_rows(made.error(), size);
    rows = std::make_shared<const Rows>(std::move(*made));
  }
  auto lease = co_await take_lane();
  if (!lease) co_return std::unexpected(failure(ErrorKind::Unavailable, unavailable, unavailable_cause()));
  if (lease->lane().conns.empty()) {
    lease->healthy();
    co_return std::uint64_t{0};
  }
  if (count_calls_) metrics_->rows_sent(rows ? rows->len() : borrowed->bytes.size() / borrowed->row_size);
  auto req = std::make_shared<const proto::Request>(
      proto::Request{proto::RequestKind::Insert, c.table, nullptr, rows, std::move(borrowed)});
  co_return co_await write_to_all(
      *lease, std::move(req),
      Write{"Insert rows failed", "insert", DataCommandFailure{DataCommandError::InsertFailed},
            DataCommandFailure{DataCommandError::InsertFailed}});
}

awaitable<kvex::Reply<std::uint64_t>> SessionTask::delete_rows(const DeleteRowsCmd& c) {
  const DataCommandFailure unavailable{DataCommandError::CurrentlyUnavailable};
  // A table the session does not know is refused as an insert is: the
  // nodes would answer a negative count, which names nothing.
  auto schema = lookup(c.table);
  if (!schema) co_return forward_error(std::move(schema));
  if (auto bad = refused_boxes(c.table, *c.boxes)) co_return std::unexpected(std::move(*bad));
  auto lease = co_await take_lane();
  if (!lease) co_return std::unexpected(failure(ErrorKind::Unavailable, unavailable, unavailable_cause()));
  if (c.boxes->empty() || lease->lane().conns.empty()) {
    lease->healthy();
    co_return std::uint64_t{0};
  }
  auto req =
      std::make_shared<const proto::Request>(proto::Request{proto::RequestKind::Delete, c.table, c.boxes, nullptr});
  co_return co_await write_to_all(
      *lease, std::move(req),
      Write{"Delete rows failed", "delete", unavailable, DataCommandFailure{DataCommandError::DeleteFailed}});
}

awaitable<kvex::Reply<std::uint64_t>> SessionTask::write_to_all(Lease& lease, std::shared_ptr<const proto::Request> req,
                                                                const Write& w) {
  const DataCommandFailure unavailable{DataCommandError::CurrentlyUnavailable};
  auto out = co_await race_cluster<Result<std::vector<proto::Outcome>>>(lease.lane(),
                                                                        [&] { return send_to_all(lease.lane(), req); });
  if (!out)
    co_return std::unexpected(failure(ErrorKind::Interrupted, w.interrupted,
                                      text_report(std::string(kInterrupted) + std::string(kNotRetried))));
  if (!*out) {
    log::error(kTarget, "{}: {}", w.log_text, out->error().to_string());
    co_return std::unexpected(failure(
        ErrorKind::Unavailable, unavailable,
        std::move(*out).error().context(TextContext{"the exchange with the nodes failed" + std::string(kNotRetried)})));
  }
  lease.healthy();
  auto sum = merge_counts(**out);
  if (!sum)
    co_return std::unexpected(
        failure(ErrorKind::NodeRefused, w.refused,
                text_report(fmt::format("a node refused the {} (it answered a negative count)", w.noun))));
  co_return *sum;
}

}  // namespace
}  // namespace detail

// ---- Handles ----------------------------------------------------------------

SessionHandle start_session(const SessionConfig& config) {
  // A loop runs on one thread: its own executor orders the session's work
  // as a strand would, without a strand's hand-offs.
  auto strand = loop_executor(next_loop());
  auto queue = std::make_shared<detail::CommandQueue<detail::Command>>(strand);
  auto board = std::make_shared<detail::Board>();
  board->status.connecting = true;
  auto metrics = std::make_shared<SessionMetrics>();
  auto sender = std::make_shared<detail::SenderRef>(queue, board, config.call_timeout, metrics);
  auto task = std::make_shared<detail::SessionTask>(config, strand, queue, board, std::move(metrics));
  asio::co_spawn(
      strand, [task]() -> awaitable<void> { co_await task->run(); }, asio::detached);
  return SessionHandle(std::move(sender));
}

namespace {

// Sends the command `make` builds around a reply slot. `gone` makes the
// answer of a session that has ended, for a reason: the slot's fallback
// answers as the drained session would, should the task be gone without
// replying; a session started before a fork answers so at once in the child.
template <class T, class Gone, class Make>
Pending<T> send(const detail::SenderRef& s, Gone gone, Make make) {
  auto st = std::make_shared<detail::OneShotState<T>>();
  if (s.inherited()) {
    st->set(gone("the session was started by the parent process; a forked child starts sessions of its own"));
  } else {
    s.queue->send(detail::Command{make(detail::Replier<T>(st, gone("the session has ended")))});
  }
  return Pending<T>(std::move(st));
}

template <class T>
auto schema_gone() {
  return [](std::string why) -> Reply<T> { return std::unexpected(detail::ended_schema(why)); };
}
auto data_gone() {
  return [](std::string why) -> Reply<std::uint64_t> { return std::unexpected(detail::ended_data(why)); };
}
auto boxes_of(std::vector<Hrect>& boxes) { return std::make_shared<const std::vector<Hrect>>(std::move(boxes)); }

}  // namespace

Pending<LoopStatus> SessionHandle::status() const {
  return send<LoopStatus>(
      *sender_,
      [](std::string why) {
        return LoopStatus{LoopStatus::Kind::Stopped, std::move(why)};
      },
      [](auto r) { return detail::StatusCmd{std::move(r)}; });
}

LoopStatus SessionHandle::status_now() const {
  if (sender_->inherited())
    return LoopStatus{LoopStatus::Kind::Stopped,
                      "the session was started by the parent process; a forked child starts sessions of its own"};
  std::lock_guard lock(sender_->board->mu);
  return sender_->board->status;
}

LoopStatus SessionHandle::wait_status(LoopStatus::Kind kind, std::chrono::nanoseconds limit) const {
  if (sender_->inherited()) return status_now();
  auto& board = *sender_->board;
  std::unique_lock lock(board.mu);
  board.changed.wait_for(lock, limit, [&] {
    const auto k = board.status.kind;
    return k == kind || k == LoopStatus::Kind::Failed || k == LoopStatus::Kind::Stopped;
  });
  return board.status;
}

Pending<LoopStatus> SessionHandle::decided() const {
  auto st = std::make_shared<detail::OneShotState<LoopStatus>>();
  if (sender_->inherited()) {
    st->set(status_now());
    return Pending<LoopStatus>(std::move(st));
  }
  auto& board = *sender_->board;
  std::unique_lock lock(board.mu);
  if (board.decided) {
    const LoopStatus now = board.status;
    lock.unlock();
    st->set(now);
  } else {
    board.deciding.push_back(st);
  }
  return Pending<LoopStatus>(std::move(st));
}

Pending<Reply<std::vector<Node>>> SessionHandle::list_nodes() const {
  return send<Reply<std::vector<Node>>>(*sender_, schema_gone<std::vector<Node>>(),
                                        [](auto r) { return detail::ListNodesCmd{std::move(r)}; });
}

Pending<Reply<std::vector<Schema>>> SessionHandle::list_tables() const {
  return send<Reply<std::vector<Schema>>>(*sender_, schema_gone<std::vector<Schema>>(),
                                          [](auto r) { return detail::ListTablesCmd{std::move(r)}; });
}

Pending<Reply<Schema>> SessionHandle::table_schema(std::string name) const {
  return send<Reply<Schema>>(*sender_, schema_gone<Schema>(), [&](auto r) {
    return detail::TableSchemaCmd{std::move(name), std::move(r)};
  });
}

Pending<Reply<bool>> SessionHandle::create_table(Schema schema, CallOptions opts) const {
  return send<Reply<bool>>(*sender_, schema_gone<bool>(), [&](auto r) {
    return detail::CreateTableCmd{std::move(schema), sender_->deadline(opts), std::move(r)};
  });
}

Pending<Reply<bool>> SessionHandle::drop_table(std::string name, CallOptions opts) const {
  return send<Reply<bool>>(*sender_, schema_gone<bool>(), [&](auto r) {
    return detail::DropTableCmd{std::move(name), sender_->deadline(opts), std::move(r)};
  });
}

Pending<Reply<std::uint64_t>> SessionHandle::insert_rows(std::string table, Rows rows, CallOptions opts) const {
  return send<Reply<std::uint64_t>>(*sender_, data_gone(), [&](auto r) {
    return detail::InsertRowsCmd{std::move(table), std::make_shared<const Rows>(std::move(rows)),
                                 sender_->deadline(opts), std::move(r)};
  });
}

Pending<Reply<std::uint64_t>> SessionHandle::insert_bytes(std::string table, ByteBuf data, CallOptions opts) const {
  return send<Reply<std::uint64_t>>(*sender_, data_gone(), [&](auto r) {
    return detail::InsertRowsCmd{std::move(table), std::make_shared<ByteBuf>(std::move(data)), sender_->deadline(opts),
                                 std::move(r)};
  });
}

Pending<Reply<std::uint64_t>> SessionHandle::insert_borrowed(std::string table, BorrowedBytes data,
                                                             CallOptions opts) const {
  return send<Reply<std::uint64_t>>(*sender_, data_gone(), [&](auto r) {
    return detail::InsertRowsCmd{std::move(table), std::move(data), sender_->deadline(opts), std::move(r)};
  });
}

Pending<Reply<std::uint64_t>> SessionHandle::delete_rows(std::string table, std::vector<Hrect> boxes,
                                                         CallOptions opts) const {
  return send<Reply<std::uint64_t>>(*sender_, data_gone(), [&](auto r) {
    return detail::DeleteRowsCmd{std::move(table), boxes_of(boxes), sender_->deadline(opts), std::move(r)};
  });
}

Pending<Reply<Rows>> SessionHandle::range_query(std::string table, std::vector<Hrect> boxes, CallOptions opts) const {
  return send<Reply<Rows>>(
      *sender_, [](std::string why) -> Reply<Rows> { return std::unexpected(detail::ended_range(why)); },
      [&](auto r) {
        return detail::RangeQueryCmd{std::move(table), boxes_of(boxes), sender_->deadline(opts), std::move(r)};
      });
}

MetricsSnapshot SessionHandle::metrics() const {
  // In a forked child the counts are the parent's, and the lock that guards
  // some of them may be held for good.
  if (sender_->inherited()) return MetricsSnapshot{};
  return sender_->metrics->snapshot();
}

void SessionHandle::stop() const {
  if (sender_->inherited()) return;
  {
    // Once stop returns, the session reads as stopped: a caller that closes
    // and then asks must not be told it is still connected.
    std::unique_lock lock(sender_->board->mu);
    sender_->board->status = LoopStatus{LoopStatus::Kind::Stopped, {}};
    sender_->board->stopping = true;
    sender_->board->publish(lock, sender_->board->status);
  }
  sender_->queue->send(detail::Command{detail::StopCmd{}});
}

}  // namespace kvex
