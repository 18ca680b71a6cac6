// The data operations: range queries, inserts and deletes, each sent to
// every node of a lane and raced against changes of the cluster, and the
// deadline every long command runs against.
#include <fmt/format.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/container/small_vector.hpp>

#include "kvex/error/utf8.hpp"
#include "kvex/log/logger.hpp"
#include "kvex/log/targets.hpp"
#include "kvex/proto/gather.hpp"
#include "kvex/runtime/runtime.hpp"
#include "kvex/session/failures.hpp"
#include "kvex/session/session_task.hpp"
#include "kvex/util/text.hpp"

namespace kvex::detail {

namespace {
constexpr std::string_view kTarget = log::targets::kSession;
}  // namespace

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

awaitable<void> SessionTask::serve_long(Command cmd) {
  if (auto* c = std::get_if<CreateTableCmd>(&cmd)) {
    const SchemaCommandFailure code{SchemaCommandError::CreateTableFailed};
    answer(CommandKind::CreateTable, c->reply,
           co_await until<Reply<bool>>(
               c->deadline, [&] { return create_table(c->schema); },
               [&] { return std::unexpected(timed_out(code, "table creation")); }));
  } else if (auto* c = std::get_if<DropTableCmd>(&cmd)) {
    const SchemaCommandFailure code{SchemaCommandError::DropTableFailed};
    answer(CommandKind::DropTable, c->reply,
           co_await until<Reply<bool>>(
               c->deadline, [&] { return drop_table(c->name); },
               [&] { return std::unexpected(timed_out(code, "table removal")); }));
  } else if (auto* c = std::get_if<RangeQueryCmd>(&cmd)) {
    auto rows = co_await until<Reply<Rows>>(
        c->deadline, [&] { return range_query(*c); },
        [&] { return std::unexpected(timed_out(connection_failed(), "range query")); });
    answer_read(c->reply, std::move(rows));
  } else if (auto* c = std::get_if<ScanCmd>(&cmd)) {
    // The caller's close reaches the scan's exchanges here, on the
    // session's executor; a close that came first stops it before it starts.
    auto stop = std::make_shared<asio::cancellation_signal>();
    c->channel->on_close(
        [ex = strand_, stop] { asio::post(ex, [stop] { stop->emit(asio::cancellation_type::terminal); }); });
    std::optional<Reply<std::uint64_t>> end;
    try {
      end = co_await asio::co_spawn(strand_,
                                    until<Reply<std::uint64_t>>(
                                        c->deadline, [&] { return scan(*c); },
                                        [&] { return std::unexpected(timed_out(connection_failed(), "scan")); }),
                                    asio::bind_cancellation_slot(stop->slot(), asio::use_awaitable));
    } catch (const boost::system::system_error&) {
      // cancelled where it waited
    }
    // A scan its caller closed ended as asked, however its exchanges ended.
    if (c->channel->closed() || !end) end.emplace(c->channel->rows_delivered());
    answer(CommandKind::RangeQuery, c->reply, std::move(*end));
  } else if (auto* c = std::get_if<InsertRowsCmd>(&cmd)) {
    const DataCommandFailure code{DataCommandError::CurrentlyUnavailable};
    answer(CommandKind::Insert, c->reply,
           co_await until<Reply<std::uint64_t>>(
               c->deadline, [&] { return insert_rows(*c); },
               [&] { return std::unexpected(timed_out(code, std::string("insert") + std::string(kNotRetried))); }));
  } else if (auto* c = std::get_if<DeleteRowsCmd>(&cmd)) {
    const DataCommandFailure code{DataCommandError::CurrentlyUnavailable};
    answer(CommandKind::Delete, c->reply,
           co_await until<Reply<std::uint64_t>>(
               c->deadline, [&] { return delete_rows(*c); },
               [&] { return std::unexpected(timed_out(code, std::string("delete") + std::string(kNotRetried))); }));
  }
}

awaitable<Result<Lease>> SessionTask::take_lane() {
  for (;;) {
    if (ended_) co_return fail(TextContext{"the session has ended"});
    // A change of the cluster is being loaded: a lane made now would be
    // made for the view it replaces.
    if (core_.changing()) {
      co_await lanes_->changed().wait();
      continue;
    }
    if (auto lease = lanes_->take_free()) co_return std::move(*lease);
    if (lanes_->may_open()) {
      // One more connection set, counted while it is being made. Lanes made
      // beside the first, for operations at once, live on the loops after
      // the session's, so that their exchanges go on side by side rather
      // than one after another on the session's thread.
      const auto offset = lanes_->next_loop_offset();
      lanes_->opening();
      const auto epoch = core_.epoch();
      std::optional<std::size_t> loop;
      if (const auto home = loop_of(strand_); home && offset != 0) loop = (*home + offset) % runtime_loops();
      auto set = co_await kvex::connect_cluster(core_.view(), cfg_, loop);
      if (!set) {
        lanes_->open_failed();
        core_.cluster_unreachable(set.error());
        publish();
        // Made in place of a lane that is free: that one serves instead.
        if (auto lease = lanes_->take_free()) co_return std::move(*lease);
        co_return forward_error(std::move(set));
      }
      core_.cluster_connected();
      publish();
      // Made for a view that is gone: try again.
      if (auto lease = lanes_->opened(make_lane(std::move(*set), epoch))) co_return std::move(*lease);
      continue;
    }
    co_await lanes_->changed().wait();
  }
}

awaitable<void> SessionTask::cluster_change(std::uint64_t epoch) {
  using namespace asio::experimental::awaitable_operators;
  auto start = coord_;
  for (;;) {
    // The operation it raced came first: done, without the exception a
    // further wait would throw.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
    // The main loop took a change: a new view.
    if (core_.epoch() != epoch) co_return;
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

template <class R, class F>
awaitable<std::optional<R>> SessionTask::race_cluster(const Lane& lane, F op, bool read) {
  using namespace asio::experimental::awaitable_operators;
  // Results travel as optionals: the race needs default-constructible values.
  auto run = [&]() -> awaitable<std::optional<R>> { co_return co_await op(); };
  const auto coordinator = coord_;
  std::optional<R> out;
  if (keeps_serving()) {
    // The main loop runs beside the operation and handles every change of
    // the cluster as it comes; when the view the lane was made for goes,
    // it cancels the operation. The caller's own cancellation (a deadline)
    // reaches it too.
    if (lane.epoch != core_.epoch() || ended_) co_return std::nullopt;
    asio::cancellation_signal interrupt;
    bool interrupted = false;
    auto caller = co_await asio::this_coro::cancellation_state;
    if (caller.slot().is_connected()) caller.slot().assign([&](asio::cancellation_type t) { interrupt.emit(t); });
    interruptible_.push_back(&interrupt);
    if (read) reads_.push_back(&interrupt);
    try {
      out =
          co_await asio::co_spawn(strand_, run(), asio::bind_cancellation_slot(interrupt.slot(), asio::use_awaitable));
    } catch (const boost::system::system_error&) {
      interrupted = true;  // cancelled where it waited
    }
    std::erase(interruptible_, &interrupt);
    if (read) std::erase(reads_, &interrupt);
    if (caller.slot().is_connected()) caller.slot().clear();
    if (interrupted || lane.epoch != core_.epoch() || replaced(coordinator)) co_return std::nullopt;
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
  if (replaced(coordinator) || lane.epoch != core_.epoch() || cluster_change_pending()) co_return std::nullopt;
  co_return out;
}

awaitable<Result<std::vector<proto::Outcome>>> SessionTask::send_to_all(Lane& lane,
                                                                        std::shared_ptr<const proto::Request> req) {
  std::vector<proto::Job> jobs;
  jobs.reserve(lane.conns.size());
  for (const auto& c : lane.conns) jobs.push_back({c, req});
  // A lane on a loop of its own is read there: its exchanges hand off to
  // that loop once, not once per node.
  if (!lane.conns.empty() && !(lane.conns.front()->executor() == strand_)) {
    // Named, not a temporary of the co_await: such temporaries are not kept
    // reliably across the suspension by every compiler we build with.
    proto::Operation<std::vector<proto::Outcome>> there = [jobs = std::move(jobs)] { return proto::fan_out(jobs); };
    auto ex = lane.conns.front()->executor();
    auto out = co_await proto::run_on(std::move(ex), std::move(there));
    co_return out;
  }
  co_return co_await proto::fan_out(std::move(jobs));
}

void SessionTask::count_for(const std::shared_ptr<CallProgress>& progress, Lane& lane, CallProgress::Kind kind,
                            std::uint64_t row_size, std::uint64_t rows_sent) {
  if (!progress) return;
  // The lane is idle: its connections take their counters now, and give
  // them up once the exchanges are back (or go with the lane).
  auto counters = progress->start(kind, lane.nodes, row_size, rows_sent);
  for (std::size_t i = 0; i < lane.conns.size() && i < counters.size(); ++i) lane.conns[i]->count_into(counters[i]);
}

void SessionTask::counted(const std::shared_ptr<CallProgress>& progress, Lane& lane,
                          const std::vector<std::uint64_t>& rows) {
  for (const auto& conn : lane.conns) conn->count_into(nullptr);
  progress->finish(rows);
}

NodeAnswers SessionTask::answers_of(const Lane& lane, const std::vector<proto::Outcome>& outcomes,
                                    std::span<const std::uint64_t> received_before, Clock::time_point sent_at) {
  const std::size_t n = std::min({lane.conns.size(), outcomes.size(), received_before.size()});
  auto out = std::make_shared_for_overwrite<NodeAnswer[]>(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& conn = *lane.conns[i];
    NodeAnswer& a = out[i];
    if (i < lane.nodes.size()) {
      a.index = lane.nodes[i].index;
      a.address = lane.nodes[i].addr;
    }
    if (const auto* r = std::get_if<proto::RangeOutcome>(&outcomes[i]))
      if (const auto* rows = std::get_if<Rows>(r)) a.rows = rows->len();
    a.bytes = conn.bytes_received() - received_before[i];
    if (const auto* said = lane.conns[i]->reader().row_types()) {
      a.query_id = said->query_id;
      a.exec_time = said->exec_time;
    }
    a.first_byte = std::max(conn.answer_began_at() - sent_at, Clock::duration::zero());
    a.last_byte = std::max(conn.exchange_ended_at() - sent_at, a.first_byte);
  }
  return NodeAnswers{std::move(out), n};
}

awaitable<Reply<Rows>> SessionTask::range_query(const RangeQueryCmd& c) {
  // A read can be asked again: once, on a fresh view, when its exchange
  // failed or a change of the cluster interrupted it. The fresh view decides
  // which nodes are asked; a node still registered but unreachable fails
  // the read again rather than its shard going missing.
  bool retry = false;
  auto r = co_await range_once(c, retry);
  if (!retry || !keeps_serving() || ended_) co_return r;
  log::debug(kTarget, "Range query of {} asked again: {}", shown(c.table), r.error().to_string());
  co_return co_await range_once(c, retry);
}

awaitable<Reply<Rows>> SessionTask::range_once(const RangeQueryCmd& c, bool& retry) {
  retry = false;
  if (auto e = core_.unreadable(c.table)) co_return std::unexpected(std::move(*e));
  if (auto bad = core_.refused_boxes(c.table, *c.boxes)) co_return std::unexpected(std::move(*bad));
  auto lease = co_await take_lane();
  if (!lease && ended_) co_return std::unexpected(ended_range(ended_reason(status_)));
  if (!lease)
    co_return std::unexpected(failure(ErrorKind::Unavailable, connection_failed(), core_.unavailable_cause()));
  // Nothing to ask the nodes for: no box selects anything, and with no live
  // node there is no one to ask. The answer is an empty set of the table's
  // rows, named as the nodes name their results, or the nodes' own answer
  // for a table nobody knows.
  if (c.boxes->empty() || lease->lane().conns.empty()) {
    lease->healthy();
    if (const Schema* s = core_.find_schema(c.table)) co_return Rows::empty(s->rtype().renamed("record"));
    co_return std::unexpected(failure(
        ErrorKind::UnknownTable, ErrorReport(server_error_from_status(StatusCode::ExternalUnknownTable, c.table))));
  }
  auto req =
      std::make_shared<const proto::Request>(proto::Request{proto::RequestKind::RangeQuery, c.table, c.boxes, nullptr});
  const auto epoch = lease->lane().epoch;
  // The lane's connections are idle here and once the fan-out is back:
  // what each received in between is read then, on this executor.
  const auto sent_at = Clock::now();
  boost::container::small_vector<std::uint64_t, 8> before;
  before.reserve(lease->lane().conns.size());
  for (const auto& conn : lease->lane().conns) before.push_back(conn->bytes_received());
  const Schema* schema = core_.find_schema(c.table);
  count_for(c.progress, lease->lane(), CallProgress::Kind::Query, schema ? schema->rtype().row_size() : 0, 0);
  auto out = co_await race_cluster<Result<std::vector<proto::Outcome>>>(
      lease->lane(), [&] { return send_to_all(lease->lane(), req); }, true);
  if (!out && ended_) co_return std::unexpected(ended_range(ended_reason(status_)));
  if (!out) {
    retry = true;
    // Asked again once the main loop has the new view.
    if (keeps_serving()) {
      if (epoch == core_.epoch()) co_await view_changed_.wait();
      while (core_.changing()) co_await view_changed_.wait();
    }
    co_return std::unexpected(failure(ErrorKind::Interrupted, no_database(), text_report(std::string(kInterrupted))));
  }
  if (!*out) {
    log::error(kTarget, "Range query failed: {}", out->error().to_string());
    retry = true;
    co_return std::unexpected(failure(ErrorKind::Unavailable, connection_failed(), std::move(*out).error()));
  }
  lease->healthy();
  auto sources = answers_of(lease->lane(), **out, before, sent_at);
  co_return read_answered(lease->lane(), c.progress, merge_range(std::move(**out)), std::move(sources));
}

Reply<Rows> SessionTask::read_answered(Lane& lane, const std::shared_ptr<CallProgress>& progress,
                                       std::expected<Rows, ServerError> merged, NodeAnswers sources) {
  if (progress) {
    std::vector<std::uint64_t> rows;
    for (const auto& a : sources.view()) rows.push_back(a.rows);
    counted(progress, lane, rows);
  }
  if (!merged) {
    const ErrorKind kind = server_kind(merged.error());
    return std::unexpected(failure(kind, ErrorReport(std::move(merged).error())));
  }
  merged->set_sources(std::move(sources));
  return std::move(*merged);
}

void SessionTask::answer_read(Replier<Reply<Rows>>& r, Reply<Rows> rows) {
  if (rows && count_calls_) metrics_->rows_received(rows->len());
  answer(CommandKind::RangeQuery, r, std::move(rows));
}

struct SessionTask::QuickRead {
  explicit QuickRead(RangeQueryCmd c) : cmd(std::move(c)) {}
  RangeQueryCmd cmd;
  // The session's loop's.
  std::optional<Lease> lease;
  std::shared_ptr<coord::Coordinator> coordinator;  // as the read began
  std::uint64_t epoch = 0;
  bool interrupted = false;
  Clock::time_point sent_at;
  boost::container::small_vector<std::uint64_t, 8> before;  // each connection's bytes then
  // The lane's loop's until the answers are handed back, then the
  // session's loop's.
  asio::any_io_executor ex;
  asio::cancellation_signal stop;
  std::optional<asio::steady_timer> timer;
  bool back = false;     // the exchange has returned
  bool expired = false;  // the call's time ran out first
  std::optional<Result<std::vector<proto::Outcome>>> out;
  std::optional<NodeAnswers> sources;
  std::optional<std::expected<Rows, ServerError>> merged;
};

namespace {
// A quick read's exchange: a stop (an interruption, the deadline) that came
// before it began ends it before anything is sent.
awaitable<Result<std::vector<proto::Outcome>>> quick_exchange(std::vector<proto::Job> jobs) {
  co_await asio::this_coro::throw_if_cancelled(false);
  const auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) co_return fail(proto::Cancelled{});
  auto out = co_await proto::fan_out(std::move(jobs));
  co_return out;
}
}  // namespace

bool SessionTask::try_quick_read(RangeQueryCmd& c) {
  if (!keeps_serving() || ended_ || core_.changing() || !coord_) return false;
  // Whatever is refused, or needs no node, is answered by range_query.
  if (c.boxes->empty() || core_.unreadable(c.table) || core_.refused_boxes(c.table, *c.boxes)) return false;
  if (cluster_change_pending()) return false;
  auto lease = lanes_->take_free();
  if (!lease) return false;
  Lane& lane = lease->lane();
  if (lane.conns.empty() || lane.epoch != core_.epoch()) {
    lease->healthy();  // given back for range_query to take
    return false;
  }
  auto q = std::make_shared<QuickRead>(std::move(c));
  q->epoch = lane.epoch;
  q->coordinator = coord_;
  q->ex = lane.conns.front()->executor();
  const Schema* schema = core_.find_schema(q->cmd.table);
  count_for(q->cmd.progress, lane, CallProgress::Kind::Query, schema ? schema->rtype().row_size() : 0, 0);
  q->sent_at = Clock::now();
  q->before.reserve(lane.conns.size());
  for (const auto& conn : lane.conns) q->before.push_back(conn->bytes_received());
  q->lease.emplace(std::move(*lease));
  quick_reads_.push_back(q);
  // The lane is lent to this read alone until it is back: its connections
  // are read on their loop meanwhile, and by this loop only once the
  // answers have been handed back.
  asio::post(q->ex, [self = shared_from_this(), q]() mutable {
    Lane& lane = q->lease->lane();
    if (q->cmd.deadline != Clock::time_point::max()) {
      q->timer.emplace(q->ex, q->cmd.deadline);
      q->timer->async_wait([q](boost::system::error_code ec) {
        if (ec || q->back) return;
        q->expired = true;
        q->stop.emit(asio::cancellation_type::terminal);
      });
    }
    auto req = std::make_shared<const proto::Request>(
        proto::Request{proto::RequestKind::RangeQuery, q->cmd.table, q->cmd.boxes, nullptr});
    std::vector<proto::Job> jobs;
    jobs.reserve(lane.conns.size());
    for (const auto& conn : lane.conns) jobs.push_back({conn, req});
    auto ex = q->ex;
    auto& stop = q->stop;
    asio::co_spawn(std::move(ex), quick_exchange(std::move(jobs)),
                   asio::bind_cancellation_slot(stop.slot(), [self = std::move(self), q = std::move(q)](
                                                                 std::exception_ptr e,
                                                                 Result<std::vector<proto::Outcome>> r) mutable {
                     q->back = true;
                     if (q->timer) {
                       q->timer->cancel();
                       q->timer.reset();
                     }
                     if (e) r = fail(TextContext{"the exchange ended without an answer"});
                     // What each node sent, and the merge, are made here, where
                     // the connections are read: the session's loop only looks at
                     // the view.
                     if (r) {
                       q->sources = answers_of(q->lease->lane(), *r, q->before, q->sent_at);
                       q->merged = merge_range(std::move(*r));
                       r.emplace();
                     }
                     q->out = std::move(r);
                     // Whatever became ready on the session's loop before the
                     // answers (a change of the cluster) is looked at first, as a
                     // read in a coroutine does.
                     auto* s = self.get();
                     asio::post(s->strand_, [self = std::move(self), q = std::move(q)]() mutable {
                       auto* s = self.get();
                       asio::post(s->strand_, [self = std::move(self), q = std::move(q)] { self->quick_read_back(q); });
                     });
                   }));
  });
  return true;
}

void SessionTask::interrupt_quick_reads() {
  for (const auto& q : quick_reads_) {
    if (q->interrupted) continue;
    q->interrupted = true;
    asio::post(q->ex, [q] {
      if (!q->back) q->stop.emit(asio::cancellation_type::terminal);
    });
  }
}

void SessionTask::quick_read_back(const std::shared_ptr<QuickRead>& q) {
  std::erase(quick_reads_, q);
  auto& c = q->cmd;
  std::optional<Reply<Rows>> rows;
  if (ended_) {
    rows.emplace(std::unexpected(ended_range(ended_reason(status_))));
  } else if (q->expired) {
    rows.emplace(std::unexpected(timed_out(connection_failed(), "range query")));
  } else if (q->interrupted || !q->out || q->epoch != core_.epoch() || replaced(q->coordinator) ||
             cluster_change_pending()) {
    q->lease.reset();
    auto first = Reply<Rows>(
        std::unexpected(failure(ErrorKind::Interrupted, no_database(), text_report(std::string(kInterrupted)))));
    asio::co_spawn(strand_, read_again(q, true, std::move(first)), asio::detached);
    return;
  } else if (!*q->out) {
    log::error(kTarget, "Range query failed: {}", q->out->error().to_string());
    q->lease.reset();
    auto first =
        Reply<Rows>(std::unexpected(failure(ErrorKind::Unavailable, connection_failed(), std::move(*q->out).error())));
    asio::co_spawn(strand_, read_again(q, false, std::move(first)), asio::detached);
    return;
  } else {
    q->lease->healthy();
    rows.emplace(read_answered(q->lease->lane(), c.progress, std::move(*q->merged), std::move(*q->sources)));
  }
  // The lane is free again before the caller hears: its next call finds it.
  q->lease.reset();
  answer_read(c.reply, std::move(*rows));
}

awaitable<void> SessionTask::read_again(std::shared_ptr<QuickRead> q, bool after_change, Reply<Rows> first) {
  const RangeQueryCmd& c = q->cmd;
  auto again = [&]() -> awaitable<Reply<Rows>> {
    // As range_query asks again: once the main loop has the new view.
    if (after_change) {
      if (q->epoch == core_.epoch()) co_await view_changed_.wait();
      while (core_.changing()) co_await view_changed_.wait();
    }
    if (ended_) co_return std::move(first);
    log::debug(kTarget, "Range query of {} asked again: {}", shown(c.table), first.error().to_string());
    bool retry = false;
    co_return co_await range_once(c, retry);
  };
  auto late = [] { return Reply<Rows>(std::unexpected(timed_out(connection_failed(), "range query"))); };
  answer_read(q->cmd.reply, co_await until<Reply<Rows>>(c.deadline, again, late));
}

awaitable<Result<std::vector<proto::StreamOutcome>>> SessionTask::stream_to_all(
    Lane& lane, std::shared_ptr<const proto::Request> req, const RowType& rows, const ScanCmd& c) {
  std::vector<proto::Operation<proto::StreamOutcome>> ops;
  ops.reserve(lane.conns.size());
  for (std::size_t i = 0; i < lane.conns.size(); ++i) {
    auto spec = std::make_shared<const proto::StreamSpec>(proto::StreamSpec{rows, c.batch_rows, lane.conns[i]->name()});
    auto sink = std::make_shared<NodeSink>(c.channel, i);
    ops.emplace_back([conn = lane.conns[i], req, spec, sink]() -> awaitable<Result<proto::StreamOutcome>> {
      if (!conn->meter()) co_return co_await proto::stream_range(*conn, req, spec, sink);
      // Counted as a query's exchanges are.
      auto run = [&] { return proto::stream_range(*conn, req, spec, sink); };
      co_return co_await proto::metered<proto::StreamOutcome>(*conn, run);
    });
  }
  if (!lane.conns.empty() && !(lane.conns.front()->executor() == strand_)) {
    proto::Operation<std::vector<proto::StreamOutcome>> there = [ops = std::move(ops)] { return proto::gather(ops); };
    auto ex = lane.conns.front()->executor();
    auto out = co_await proto::run_on(std::move(ex), std::move(there));
    co_return out;
  }
  co_return co_await proto::gather(std::move(ops));
}

awaitable<Reply<std::uint64_t>> SessionTask::scan(const ScanCmd& c) {
  if (c.channel->closed()) co_return std::uint64_t{0};
  if (auto e = core_.unreadable(c.table)) co_return std::unexpected(std::move(*e));
  // Every part is checked before any is sent; those that select nothing
  // are not sent.
  std::vector<std::shared_ptr<const std::vector<Hrect>>> parts;
  parts.push_back(c.boxes);
  parts.insert(parts.end(), c.then.begin(), c.then.end());
  for (const auto& part : parts)
    if (auto bad = core_.refused_boxes(c.table, *part)) co_return std::unexpected(std::move(*bad));
  std::erase_if(parts, [](const auto& part) { return part->empty(); });
  // Every batch has the table's row type, which the caller learns first.
  const Schema* schema = core_.find_schema(c.table);
  if (!schema)
    co_return std::unexpected(failure(
        ErrorKind::UnknownTable, ErrorReport(server_error_from_status(StatusCode::ExternalUnknownTable, c.table))));
  const RowType rows = schema->rtype();
  auto lease = co_await take_lane();
  if (!lease && ended_) co_return std::unexpected(ended_range(ended_reason(status_)));
  if (!lease)
    co_return std::unexpected(failure(ErrorKind::Unavailable, connection_failed(), core_.unavailable_cause()));
  Lane& lane = lease->lane();
  c.channel->start(rows, lane.nodes, parts.size());
  if (parts.empty() || lane.conns.empty()) {
    lease->healthy();
    co_return std::uint64_t{0};
  }
  for (const auto& part : parts) {
    auto req =
        std::make_shared<const proto::Request>(proto::Request{proto::RequestKind::RangeQuery, c.table, part, nullptr});
    // Not asked again when interrupted: rows have gone to the caller already.
    auto out = co_await race_cluster<Result<std::vector<proto::StreamOutcome>>>(
        lane, [&] { return stream_to_all(lane, req, rows, c); }, true);
    if (!out && ended_) co_return std::unexpected(ended_range(ended_reason(status_)));
    if (!out)
      co_return std::unexpected(failure(ErrorKind::Interrupted, no_database(), text_report(std::string(kInterrupted))));
    if (!*out) {
      log::error(kTarget, "Scan of {} failed: {}", shown(c.table), out->error().to_string());
      co_return std::unexpected(failure(ErrorKind::Unavailable, connection_failed(), std::move(*out).error()));
    }
    for (std::size_t i = 0; i < (*out)->size(); ++i) {
      if (const auto* e = std::get_if<ServerError>(&(**out)[i]))
        co_return std::unexpected(failure(server_kind(*e), ErrorReport(*e)));
      c.channel->node_ended(i, std::get<proto::StreamEnd>((**out)[i]));
    }
    // A close between parts ends the scan before the next is asked.
    if (c.channel->closed()) break;
  }
  lease->healthy();
  co_return c.channel->rows_received();
}

awaitable<Reply<std::uint64_t>> SessionTask::insert_rows(const InsertRowsCmd& c) {
  const DataCommandFailure unavailable{DataCommandError::CurrentlyUnavailable};
  // The caller's input is checked first, whatever the state of the cluster.
  auto schema = core_.lookup(c.table);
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
    if (!want.same_layout(got))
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
  if (!lease && ended_) co_return std::unexpected(ended_data(ended_reason(status_)));
  if (!lease) co_return std::unexpected(failure(ErrorKind::Unavailable, unavailable, core_.unavailable_cause()));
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
            DataCommandFailure{DataCommandError::InsertFailed}},
      c.progress);
}

awaitable<Reply<std::uint64_t>> SessionTask::delete_rows(const DeleteRowsCmd& c) {
  const DataCommandFailure unavailable{DataCommandError::CurrentlyUnavailable};
  // A table the session does not know is refused as an insert is: the
  // nodes would answer a negative count, which names nothing.
  auto schema = core_.lookup(c.table);
  if (!schema) co_return forward_error(std::move(schema));
  if (auto bad = core_.refused_boxes(c.table, *c.boxes)) co_return std::unexpected(std::move(*bad));
  auto lease = co_await take_lane();
  if (!lease && ended_) co_return std::unexpected(ended_data(ended_reason(status_)));
  if (!lease) co_return std::unexpected(failure(ErrorKind::Unavailable, unavailable, core_.unavailable_cause()));
  if (c.boxes->empty() || lease->lane().conns.empty()) {
    lease->healthy();
    co_return std::uint64_t{0};
  }
  auto req =
      std::make_shared<const proto::Request>(proto::Request{proto::RequestKind::Delete, c.table, c.boxes, nullptr});
  co_return co_await write_to_all(
      *lease, std::move(req),
      Write{"Delete rows failed", "delete", unavailable, DataCommandFailure{DataCommandError::DeleteFailed}},
      c.progress);
}

awaitable<Reply<std::uint64_t>> SessionTask::write_to_all(Lease& lease, std::shared_ptr<const proto::Request> req,
                                                          const Write& w,
                                                          const std::shared_ptr<CallProgress>& progress) {
  const DataCommandFailure unavailable{DataCommandError::CurrentlyUnavailable};
  if (progress) {
    const std::uint64_t rows = req->rows ? req->rows->len()
                               : req->borrowed
                                   ? req->borrowed->bytes.size() / std::max<std::uint64_t>(req->borrowed->row_size, 1)
                                   : 0;
    count_for(progress, lease.lane(),
              req->kind == proto::RequestKind::Insert ? CallProgress::Kind::Insert : CallProgress::Kind::Delete, 0,
              rows);
  }
  // Nothing sent yet: the end is the answer.
  if (ended_) co_return std::unexpected(ended_data(ended_reason(status_)));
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
  if (progress) {
    std::vector<std::uint64_t> counts;
    for (const auto& o : **out) {
      if (const auto* i = std::get_if<proto::InsertOutcome>(&o))
        counts.push_back(i->count);
      else if (const auto* d = std::get_if<proto::DeleteOutcome>(&o))
        counts.push_back(d->negative ? 0 : static_cast<std::uint64_t>(d->value));
      else
        counts.push_back(0);
    }
    counted(progress, lease.lane(), counts);
  }
  auto sum = merge_counts(**out);
  if (!sum)
    co_return std::unexpected(
        failure(ErrorKind::NodeRefused, w.refused,
                text_report(fmt::format("a node refused the {} (it answered a negative count)", w.noun))));
  co_return *sum;
}

}  // namespace kvex::detail
