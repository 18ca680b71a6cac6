// The session's task: the main loop that ties the units together. It waits
// for the next event (a command, a watch of the coordination service, the
// end of an attempt to connect the service anew, a retry falling due),
// asks the view core what it means, and performs that: reads, connects,
// lends lanes to operations, publishes the status. session.cpp holds the
// loop, data_ops.cpp the data operations, table_writes.cpp the writes of
// schemas. Private to the session layer.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>

#include "kvex/coord/coordinator.hpp"
#include "kvex/session/board.hpp"
#include "kvex/session/cluster.hpp"
#include "kvex/session/command_queue.hpp"
#include "kvex/session/commands.hpp"
#include "kvex/session/config.hpp"
#include "kvex/session/events.hpp"
#include "kvex/session/lanes.hpp"
#include "kvex/session/metrics.hpp"
#include "kvex/session/signal.hpp"
#include "kvex/session/view_core.hpp"

namespace kvex::detail {

namespace asio = boost::asio;
using asio::awaitable;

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
  LoadedParts parts;
};

class SessionTask : public std::enable_shared_from_this<SessionTask> {
 public:
  SessionTask(SessionConfig cfg, asio::any_io_executor strand, std::shared_ptr<CommandQueue<Command>> queue,
              std::shared_ptr<Board> board, std::shared_ptr<SessionMetrics> metrics, std::shared_ptr<EventHub> events);

  awaitable<void> run();

 private:
  bool keeps_serving() const { return cfg_.serving == Serving::KeepServing; }

  // ---- The status: the view core's, published when it differs; and the
  // events the view's change since the last publish means.
  void publish();
  // ---- Events: what the event core makes of the coordinator's state now
  // and of the view now, handed to the subscribers.
  void note_coordinator(CoordState state);
  void note_view();
  // Answers a command and counts it.
  template <class T>
  void answer(CommandKind kind, Replier<Reply<T>>& r, Reply<T> v) {
    if (count_calls_)
      metrics_->command(kind, v ? std::nullopt : std::optional(v.error().kind), Clock::now() - r.issued());
    r.reply(std::move(v));
  }

  // ---- The view (session.cpp).
  // Connects the coordination service and reads the view; touches nothing
  // of the task's, so it can run beside the main loop. `progress` hears
  // how connecting goes until there is a ZooKeeper session (the servers'
  // reasons so far), and then once more with nothing.
  awaitable<Result<LoadedView>> load_view(std::function<void(std::string)> progress = {}) const;
  // Connect, load, connect the cluster. The report when it failed.
  awaitable<Result<void>> connect_and_load(std::function<void(std::string)> progress = {});
  // Takes a loaded view and connects the cluster. With `keep_same`, a view
  // equal to the one serving keeps its lanes and the operations on them.
  awaitable<Result<void>> adopt(LoadedView v, bool keep_same);
  // Connects the coordination service anew beside the main loop, which goes
  // on serving from the last view; an AttemptEvent when it is done.
  void start_attempt();
  awaitable<bool> attempt_ended();
  // Drops every lane, then makes one for the current view; the status
  // follows (Connected or Disconnected).
  awaitable<void> connect_cluster();
  // A lane of connections made for the view of `epoch`; its connections
  // report to their nodes' meters.
  std::shared_ptr<Lane> make_lane(ClusterConnection set, std::uint64_t epoch);
  // The view is about to change: lanes of the old one are not lent again,
  // and the operations under way on them are interrupted.
  void new_epoch();
  // Cancels every operation under way that runs beside the main loop.
  void interrupt_operations();

  // ---- The loop (session.cpp).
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
  // What the view core's answer to a read means for the loop.
  awaitable<bool> after_read(Next next);
  awaitable<bool> serve(Command cmd);
  void answer_final(Command cmd);
  // Takes the connection news at the front of the cluster watches; whether
  // a change of the cluster is left to handle.
  bool cluster_change_pending();

  // ---- Operations (data_ops.cpp, table_writes.cpp).
  // Serves a data operation or a table write against its deadline.
  awaitable<void> serve_long(Command cmd);
  // A lane for one operation: a free one, or a new one while fewer than
  // max_in_flight exist, or the next one given back. The report when the
  // cluster cannot be connected.
  awaitable<Result<Lease>> take_lane();
  // Returns when a change of the cluster is pending or the view is no
  // longer the one of `epoch` (never while the coordination service is
  // being connected anew).
  awaitable<void> cluster_change(std::uint64_t epoch);
  // Whether the coordinator an operation began with has gone since: changes
  // may have been missed. One begun while there was none, on the view that
  // a new coordinator then found unchanged, has missed nothing.
  bool replaced(const std::shared_ptr<coord::Coordinator>& began_with) const {
    return began_with && began_with != coord_;
  }
  // Runs a data operation against changes of the cluster; nothing when a
  // change came first (or came with the answers), and the operation was
  // abandoned. A read (`read`) is abandoned too when the session ends: it
  // changes nothing, so it need not wait for the nodes' answers. A write
  // goes on to its answers, which tell what it did.
  template <class R, class F>
  awaitable<std::optional<R>> race_cluster(const Lane& lane, F op, bool read = false);
  // Runs `op` until `deadline`; the timeout's failure after that.
  template <class R, class F>
  awaitable<R> until(Clock::time_point deadline, F op, std::function<R()> timed_out);
  // A write sent once to every node of the lease's lane, the counts summed;
  // never sent twice, which its errors say.
  struct Write {
    std::string_view log_text;  // the log line's start when the exchange fails
    std::string_view noun;      // "insert", "delete"
    DataCommandFailure interrupted, refused;
  };
  awaitable<Reply<std::uint64_t>> write_to_all(Lease& lease, std::shared_ptr<const proto::Request> req, const Write& w,
                                               const std::shared_ptr<CallProgress>& progress);
  // A call's progress counted on the lane's connections, from now until
  // counted() says what each node's answer came to.
  static void count_for(const std::shared_ptr<CallProgress>& progress, Lane& lane, CallProgress::Kind kind,
                        std::uint64_t row_size, std::uint64_t rows_sent);
  static void counted(const std::shared_ptr<CallProgress>& progress, Lane& lane,
                      const std::vector<std::uint64_t>& rows);
  awaitable<Result<std::vector<proto::Outcome>>> send_to_all(Lane& lane, std::shared_ptr<const proto::Request> req);
  awaitable<Reply<Rows>> range_query(const RangeQueryCmd& c);
  // What each node of `lane` sent for `outcomes`.
  static NodeAnswers answers_of(const Lane& lane, const std::vector<proto::Outcome>& outcomes,
                                std::span<const std::uint64_t> received_before, Clock::time_point sent_at);
  awaitable<Reply<Rows>> range_once(const RangeQueryCmd& c, bool& retry);
  // What a read's answers come to: the merged rows, with what each node of
  // `lane` sent, or the server error a node answered; the call's progress
  // is told what each node's answer came to.
  static Reply<Rows> read_answered(Lane& lane, const std::shared_ptr<CallProgress>& progress,
                                   std::expected<Rows, ServerError> merged, NodeAnswers sources);
  // Answers a read, its rows counted.
  void answer_read(Replier<Reply<Rows>>& r, Reply<Rows> rows);
  // ---- Quick reads (data_ops.cpp). A range query that can be served at
  // once (the view is settled and a lane is free) takes no coroutine of the
  // session's loop: the exchange, its deadline and the merge run on the
  // lane's loop, and the session's loop only lends the lane, looks at the
  // view once the answers are back, and replies. One that a change of the
  // cluster interrupted, or whose exchange failed, is asked again as
  // range_query() asks again.
  struct QuickRead;
  // Takes `c` (moved from) when it can be served so; false and `c` as it
  // was otherwise.
  bool try_quick_read(RangeQueryCmd& c);
  void quick_read_back(const std::shared_ptr<QuickRead>& q);
  awaitable<void> read_again(std::shared_ptr<QuickRead> q, bool after_change, Reply<Rows> first);
  // Interrupts the quick reads under way (a change of the view, the end).
  void interrupt_quick_reads();
  awaitable<Reply<std::uint64_t>> scan(const ScanCmd& c);
  awaitable<Result<std::vector<proto::StreamOutcome>>> stream_to_all(Lane& lane,
                                                                     std::shared_ptr<const proto::Request> req,
                                                                     const RowType& rows, const ScanCmd& c);
  awaitable<Reply<std::uint64_t>> insert_rows(const InsertRowsCmd& c);
  awaitable<Reply<std::uint64_t>> delete_rows(const DeleteRowsCmd& c);
  awaitable<Reply<bool>> create_table(const Schema& schema);
  awaitable<Reply<bool>> drop_table(const std::string& name);

  SessionConfig cfg_;
  asio::any_io_executor strand_;
  std::shared_ptr<CommandQueue<Command>> queue_;
  std::shared_ptr<Board> board_;
  std::shared_ptr<SessionMetrics> metrics_;
  std::shared_ptr<EventHub> events_;
  EventCore event_core_;
  bool count_calls_;  // commands and exchanges counted (KVEX_METRICS)
  // Shared with the operations in flight: a new one replaces it, and the
  // old one's watches end, which the operations see.
  std::shared_ptr<coord::Coordinator> coord_;
  ViewCore core_;
  LoopStatus status_;  // as published last
  std::shared_ptr<LanePool> lanes_;
  Signal view_changed_;  // a change of the cluster was handled
  // Connecting the coordination service anew beside the loop.
  asio::steady_timer retry_timer_;
  bool attempting_ = false;                    // a connect is under way
  std::optional<Result<LoadedView>> attempt_;  // its outcome, not yet handled
  Signal attempt_done_;
  asio::cancellation_signal attempt_cancel_;
  unsigned turn_ = 0;      // which source the loop looks at first
  bool op_first_ = false;  // which side of a race is looked at first
  // Operations under way beside the main loop, which interrupts them when
  // the view they rest on goes.
  std::vector<asio::cancellation_signal*> interruptible_;
  std::vector<asio::cancellation_signal*> reads_;        // of those, the reads
  std::vector<std::shared_ptr<QuickRead>> quick_reads_;  // in flight
  // The main loop has ended: operations under way beside it answer, and
  // none waits for a lane or a view any more.
  bool ended_ = false;
};

}  // namespace kvex::detail
