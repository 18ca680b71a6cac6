// Handles: the one link to a session's task. A command goes through the
// task's channel with the place its answer goes to; the status and the
// counts are read at once, from what the task published.
#include <type_traits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "kvex/runtime/runtime.hpp"
#include "kvex/session/failures.hpp"
#include "kvex/session/session_task.hpp"

namespace kvex {

namespace detail {

// One place in the command channel, shared by copies of a handle.
struct SenderRef {
  SenderRef(std::shared_ptr<CommandQueue<Command>> q, std::shared_ptr<Board> b, Duration call_timeout,
            std::shared_ptr<SessionMetrics> m, std::shared_ptr<EventHub> e)
      : queue(std::move(q)),
        board(std::move(b)),
        call_timeout(call_timeout.to_chrono()),
        metrics(std::move(m)),
        events(std::move(e)) {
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
  std::shared_ptr<EventHub> events;
  std::uint64_t generation = runtime_generation();
};

}  // namespace detail

// ---- Handles ----------------------------------------------------------------

SessionHandle start_session(const SessionConfig& config) {
  // A loop runs on one thread: its own executor orders the session's work
  // as a strand would, without a strand's hand-offs.
  auto strand = loop_executor(next_loop());
  auto queue = std::make_shared<detail::CommandQueue<detail::Command>>(strand);
  auto board = std::make_shared<detail::Board>();
  auto metrics = std::make_shared<SessionMetrics>();
  auto events = std::make_shared<detail::EventHub>();
  auto sender = std::make_shared<detail::SenderRef>(queue, board, config.call_timeout, metrics, events);
  auto task =
      std::make_shared<detail::SessionTask>(config, strand, queue, board, std::move(metrics), std::move(events));
  detail::asio::co_spawn(
      strand, [task]() -> detail::awaitable<void> { co_await task->run(); }, detail::asio::detached);
  return SessionHandle(std::move(sender));
}

namespace {

// Sends the command `make` builds around a reply slot. `gone` makes the
// answer of a session that has ended, for a reason: the slot's fallback
// answers as the drained session would, should the task be gone without
// replying; a session started before a fork answers so at once in the child.
template <class T, class Gone, class Make>
Pending<T> send(const detail::SenderRef& s, Gone gone, Make make) {
  static_assert(std::is_empty_v<Gone>, "the answer of an ended session is made from nothing but its reason");
  auto st = std::make_shared<detail::OneShotState<T>>();
  if (s.inherited()) {
    st->set(gone("the session was started by the parent process; a forked child starts sessions of its own"));
  } else {
    T (*fallback)() = [] { return Gone{}("the session has ended"); };
    s.queue->send(detail::Command{make(detail::Replier<T>(st, fallback))});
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

Pending<Reply<ClusterNodes>> SessionHandle::cluster_nodes() const {
  return send<Reply<ClusterNodes>>(*sender_, schema_gone<ClusterNodes>(),
                                   [](auto r) { return detail::ClusterNodesCmd{std::move(r)}; });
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
                                 sender_->deadline(opts), std::move(r), opts.progress};
  });
}

Pending<Reply<std::uint64_t>> SessionHandle::insert_bytes(std::string table, ByteBuf data, CallOptions opts) const {
  return send<Reply<std::uint64_t>>(*sender_, data_gone(), [&](auto r) {
    return detail::InsertRowsCmd{std::move(table), std::make_shared<ByteBuf>(std::move(data)), sender_->deadline(opts),
                                 std::move(r), opts.progress};
  });
}

Pending<Reply<std::uint64_t>> SessionHandle::insert_borrowed(std::string table, BorrowedBytes data,
                                                             CallOptions opts) const {
  return send<Reply<std::uint64_t>>(*sender_, data_gone(), [&](auto r) {
    return detail::InsertRowsCmd{std::move(table), std::move(data), sender_->deadline(opts), std::move(r),
                                 opts.progress};
  });
}

Pending<Reply<std::uint64_t>> SessionHandle::delete_rows(std::string table, std::vector<Hrect> boxes,
                                                         CallOptions opts) const {
  return send<Reply<std::uint64_t>>(*sender_, data_gone(), [&](auto r) {
    return detail::DeleteRowsCmd{std::move(table), boxes_of(boxes), sender_->deadline(opts), std::move(r),
                                 opts.progress};
  });
}

Pending<Reply<Rows>> SessionHandle::range_query(std::string table, std::vector<Hrect> boxes, CallOptions opts) const {
  return send<Reply<Rows>>(
      *sender_, [](std::string why) -> Reply<Rows> { return std::unexpected(detail::ended_range(why)); },
      [&](auto r) {
        return detail::RangeQueryCmd{std::move(table), boxes_of(boxes), sender_->deadline(opts), std::move(r),
                                     opts.progress};
      });
}

Scan SessionHandle::scan(std::string table, std::vector<Hrect> boxes, ScanOptions opts) const {
  auto channel = std::make_shared<detail::ScanChannel>(opts.queued_batches);
  const auto deadline = opts.timeout ? detail::Clock::now() + *opts.timeout : detail::Clock::time_point::max();
  const std::uint64_t batch_rows = std::max<std::uint64_t>(opts.batch_rows, 1);
  auto end = send<Reply<std::uint64_t>>(
      *sender_, [](std::string why) -> Reply<std::uint64_t> { return std::unexpected(detail::ended_range(why)); },
      [&](auto r) {
        detail::ScanCmd c{std::move(table), boxes_of(boxes), {}, deadline, batch_rows, channel, std::move(r)};
        for (auto& part : opts.then) c.then.push_back(boxes_of(part));
        return c;
      });
  end.on_ready([channel](Reply<std::uint64_t> r) { channel->finish(std::move(r)); });
  return Scan(std::move(channel));
}

MetricsSnapshot SessionHandle::metrics() const {
  // In a forked child the counts are the parent's, and the lock that guards
  // some of them may be held for good.
  if (sender_->inherited()) return MetricsSnapshot{};
  return sender_->metrics->snapshot();
}

std::shared_ptr<detail::EventSubscription> SessionHandle::subscribe_events(std::size_t capacity) const {
  // A forked child hears nothing of its parent's session: the subscription
  // has ended already.
  if (sender_->inherited()) {
    auto sub = std::make_shared<detail::EventSubscription>(capacity);
    sub->end();
    return sub;
  }
  return sender_->events->subscribe(capacity);
}

EventListener SessionHandle::on_event(std::function<void(const SessionEvent&)> fn, std::size_t capacity) const {
  return EventListener(subscribe_events(capacity), std::move(fn));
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
