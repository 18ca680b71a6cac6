// The session's main loop: it takes one event at a time, asks the view core
// (view_core.hpp) what it means, and performs that. Commands that may take
// long (data_ops.cpp, table_writes.cpp) run inline when the session serves
// one at a time, and beside the loop when it keeps serving.
#include "kvex/session/session_task.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kvex/log/logger.hpp"
#include "kvex/log/targets.hpp"
#include "kvex/runtime/runtime.hpp"
#include "kvex/session/failures.hpp"
#include "kvex/session/liveness.hpp"
#include "kvex/util/first_of.hpp"
#include "kvex/util/text.hpp"

namespace kvex {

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
}  // namespace

SessionTask::SessionTask(SessionConfig cfg, asio::any_io_executor strand, std::shared_ptr<CommandQueue<Command>> queue,
                         std::shared_ptr<Board> board, std::shared_ptr<SessionMetrics> metrics,
                         std::shared_ptr<EventHub> events)
    : cfg_(std::move(cfg)),
      strand_(strand),
      queue_(std::move(queue)),
      board_(std::move(board)),
      metrics_(std::move(metrics)),
      events_(std::move(events)),
      count_calls_(metrics_wanted()),
      core_(cfg_.serving),
      status_(core_.status()),
      lanes_(std::make_shared<LanePool>(strand, metrics_, cfg_.serving == Serving::KeepServing ? cfg_.max_in_flight : 1,
                                        loop_of(strand) ? runtime_loops() : 1)),
      view_changed_(strand),
      retry_timer_(strand, asio::steady_timer::time_point::max()),
      attempt_done_(strand) {}

void SessionTask::publish() {
  static_assert(static_cast<std::size_t>(LoopStatus::Kind::Stopped) + 1 == kStatusCount);
  note_view();
  LoopStatus s = core_.status();
  if (s == status_) return;
  if (s.kind != status_.kind) metrics_->status_changed(static_cast<std::size_t>(s.kind));
  status_ = std::move(s);
  std::unique_lock lock(board_->mu);
  board_->publish(lock, status_);
}

void SessionTask::note_coordinator(CoordState state) {
  const std::int64_t id = coord_ ? coord_->client().session_id() : 0;
  events_->publish(event_core_.coordinator(state, id, std::chrono::system_clock::now()));
}

namespace {

// Whether a cluster connect failed on the liveness rule (rather than being
// cut short, which decides nothing).
bool fails_the_rule(const ErrorReport& r) {
  return r.find<UnreachableNodes>() || r.find<NotEnoughLiveNodes>() || r.find<ShardNotCovered>();
}

}  // namespace

void SessionTask::note_view() {
  // Before the first view, and once the session has ended, there is no
  // view to speak of.
  const LoopStatus s = core_.status();
  if (!core_.has_view() || s.connecting || s.kind == LoopStatus::Kind::Failed || s.kind == LoopStatus::Kind::Stopped)
    return;
  const auto& view = core_.view();
  ViewFacts facts;
  facts.nodes = view.members();
  if (core_.cluster_connected_now()) {
    facts.covered = true;
  } else if (const auto& why = core_.connect_error(); why && fails_the_rule(*why)) {
    facts.covered = false;
    facts.uncovered_why = why->to_string();
  }
  facts.tables = view.schemas;
  facts.unreadable.reserve(view.unreadable.size());
  for (const auto& t : view.unreadable) facts.unreadable.push_back(t.name);
  events_->publish(event_core_.view(facts, std::chrono::system_clock::now()));
}

awaitable<void> SessionTask::run() {
  bool running = true;
  // A range query that can be served at once is, as it arrives, without a
  // turn of the main loop (the main loop would serve it so too). Until the
  // task ends: the channel may outlive it.
  queue_->at_once([this](Command& cmd) {
    auto* c = std::get_if<RangeQueryCmd>(&cmd);
    if (!c) return false;
    // Logged as the main loop logs the commands it takes.
    const bool logged = log::enabled(log::Level::Debug, kTarget);
    const std::string text = logged ? command_text(cmd) : std::string();
    // Its caller is gone (gave up waiting): nothing to do.
    const bool gone = c->reply.abandoned();
    if (!gone && !try_quick_read(*c)) return false;
    if (logged) log::debug(kTarget, "Main loop event: Command(Some({}))", text);
    return true;
  });
  // Until there is a ZooKeeper session the status says why the servers
  // tried so far did not answer, so a caller that stops waiting can say why.
  auto progress = [weak = weak_from_this()](std::string why) {
    if (auto t = weak.lock()) {
      t->core_.connecting(std::move(why));
      t->publish();
    }
  };
  if (auto ok = co_await connect_and_load(progress); !ok) {
    // A session that never had a view has nothing to serve from.
    const auto text = ok.error().to_string();
    log::error(kTarget, "Failed to connect to coordinator: {}", text);
    core_.failed(text);
    publish();
    running = false;
  }
  while (running) running = co_await handle(co_await next_event());
  // Ending: the coordinator goes (and one being connected); the node
  // connections stay until the task ends, but nothing more is sent over them.
  if (attempting_) attempt_cancel_.emit(asio::cancellation_type::terminal);
  coord_.reset();
  log::info(kTarget, "Main loop terminated with status: {}", status_.to_string());
  // Operations beside the main loop learn of the end: reads stop where
  // they are, and whatever waits for a lane or for a new view looks again
  // and answers that the session has ended.
  ended_ = true;
  for (auto* read : std::vector(reads_)) read->emit(asio::cancellation_type::terminal);
  interrupt_quick_reads();
  view_changed_.notify();
  lanes_->changed().notify();
  events_->end();
  for (;;) {
    if (auto c = queue_->try_pop()) {
      answer_final(std::move(*c));
      continue;
    }
    if (queue_->closed()) break;
    co_await queue_->wait_ready();
  }
  lanes_->clear();
  queue_->at_once({});
}

// ---- The view ------------------------------------------------------------------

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
  // A value that cannot be used is the view core's to judge: with a view of
  // the cluster, it keeps the last good size.
  if (!size_usable(n)) co_return forward_error(std::move(n));
  auto nodes = co_await coord::load_live_nodes(v.coordinator->client());
  if (!nodes) co_return forward_error(std::move(nodes));
  auto schemas = co_await coord::load_schemas(v.coordinator->client());
  if (!schemas) co_return forward_error(std::move(schemas));
  v.parts = LoadedParts{std::move(n), std::move(*nodes), std::move(*schemas)};
  co_return v;
}

awaitable<Result<void>> SessionTask::connect_and_load(std::function<void(std::string)> progress) {
  auto v = co_await load_view(std::move(progress));
  if (!v) co_return forward_error(std::move(v));
  co_return co_await adopt(std::move(*v), false);
}

awaitable<Result<void>> SessionTask::adopt(LoadedView v, bool keep_same) {
  auto next = core_.adopt(std::move(v.parts), keep_same);
  if (!next) co_return std::unexpected(std::move(next).error());
  coord_ = std::move(v.coordinator);
  note_coordinator(CoordState::Connected);
  if (*next == Next::KeepView) {
    // The operations under way rest on this very view: they go on, and now
    // race the new coordinator's watches.
    publish();
    view_changed_.notify();
    co_return Result<void>{};
  }
  co_await connect_cluster();
  co_return Result<void>{};
}

void SessionTask::new_epoch() {
  lanes_->new_epoch(core_.epoch());
  view_changed_.notify();
  interrupt_operations();
}

void SessionTask::interrupt_operations() {
  // Each cancelled operation takes itself off the list when it resumes,
  // which is never inside emit.
  const auto ops = interruptible_;
  for (auto* signal : ops) signal->emit(asio::cancellation_type::terminal);
  interrupt_quick_reads();
}

awaitable<void> SessionTask::connect_cluster() {
  core_.cluster_connect_begins();
  new_epoch();
  const auto epoch = core_.epoch();
  auto set = co_await kvex::connect_cluster(core_.view(), cfg_);
  if (set) {
    core_.cluster_connected();
    lanes_->add(make_lane(std::move(*set), epoch));
  } else {
    core_.cluster_unreachable(std::move(set).error());
  }
  publish();
}

std::shared_ptr<Lane> SessionTask::make_lane(ClusterConnection set, std::uint64_t epoch) {
  if (count_calls_) {
    for (std::size_t i = 0; i < set.conns.size() && i < set.nodes.size(); ++i)
      set.conns[i]->set_meter(metrics_->node(set.nodes[i].index, set.nodes[i].address));
  }
  std::vector<proto::NodeAddress> nodes;
  nodes.reserve(set.nodes.size());
  for (const auto& n : set.nodes) nodes.push_back({n.address, n.index});
  const bool home = set.conns.empty() || set.conns.front()->executor() == strand_;
  auto lane = lanes_->make(std::move(set.conns), std::move(nodes), epoch);
  lane->home = home;
  return lane;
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
    if (auto ok = co_await adopt(std::move(*outcome), true); !ok) co_return true;  // a session with a view adopts
    metrics_->view_reloaded();
    if (core_.attempt_succeeded())
      log::info(kTarget, "The coordination service is back; the view of the cluster is reloaded");
    co_return true;
  }
  const auto text = outcome.error().to_string();
  const auto retry = core_.attempt_failed(outcome.error(), Clock::now());
  if (retry.end) {
    log::error(kTarget, "Failed to connect to coordinator: {}", text);
    core_.failed(text);
    publish();
    co_return false;
  }
  if (retry.first)
    log::error(kTarget,
               "The coordination service is lost ({}); the session goes on with its last view of the cluster "
               "and connects it anew",
               text);
  retry_timer_.expires_at(retry.at);
  co_return true;
}

// ---- The loop ------------------------------------------------------------------

bool SessionTask::cluster_change_pending() {
  if (!coord_) return false;
  for (zk::Watch* w : {&coord_->size_watch(), &coord_->nodes_watch()}) {
    // Every watch hears of each disconnect and reconnect: one counts them.
    const bool counts = w == &coord_->nodes_watch();
    while (const auto* e = w->peek()) {
      const auto news = watch_news(*e);
      if (news == WatchNews::Change) break;
      w->try_take();
      if (news == WatchNews::Back) {
        core_.connection_back();
        note_coordinator(CoordState::Connected);
        if (counts) metrics_->coordinator_reconnected();
        continue;
      }
      if (counts) metrics_->coordinator_disconnected();
      note_coordinator(CoordState::Suspended);
      if (core_.connection_lost())
        log::warn(coord::kLogTarget,
                  "The connection to the coordination service is lost; the session goes on with "
                  "its last view of the cluster until it is back");
    }
  }
  return coord_->cluster_change_ready();
}

awaitable<LoopEvent> SessionTask::next_event() {
  using namespace asio::experimental::awaitable_operators;
  const unsigned first = turn_++ % 3;
  for (;;) {
    if (attempt_) co_return AttemptEvent{};
    if (core_.recovering() && !attempting_ && retry_timer_.expiry() <= Clock::now()) co_return RetryEvent{};
    for (unsigned k = 0; k < 3; ++k) {
      switch ((first + k) % 3) {
        case 0:
          if (auto c = queue_->try_pop()) co_return CommandEvent{std::move(*c)};
          if (queue_->closed()) co_return CommandEvent{};
          break;
        case 1:
          if (cluster_change_pending()) co_return ClusterEvent{};
          if (core_.reread_due()) co_return ReconnectEvent{};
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
    if (log::enabled(log::Level::Debug, kTarget))
      log::debug(kTarget, "Main loop event: Command({})",
                 c->command ? "Some(" + command_text(*c->command) + ")" : std::string("None"));
    if (!c->command || std::holds_alternative<StopCmd>(*c->command)) {
      core_.stopped();
      publish();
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

awaitable<bool> SessionTask::after_read(Next next) {
  switch (next) {
    case Next::Reconnect: co_return co_await reconnect_from_scratch();
    case Next::KeepView:
      metrics_->view_reloaded();
      publish();
      co_return true;
    case Next::ConnectCluster:
      metrics_->view_reloaded();
      co_await connect_cluster();
      co_return true;
    case Next::End: co_return false;
  }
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
  core_.change_begins();
  new_epoch();
  if (size) co_return co_await after_read(core_.size_read(co_await coord::load_cluster_size(coord_->client())));
  co_return co_await after_read(core_.nodes_read(co_await coord::load_live_nodes(coord_->client())));
}

awaitable<bool> SessionTask::reread_view() {
  core_.reread_begins();
  log::debug(kTarget, "Main loop event: Reconnected");
  auto n = co_await coord::load_cluster_size(coord_->client());
  if (!size_usable(n)) co_return co_await reconnect_from_scratch();
  auto nodes = co_await coord::load_live_nodes(coord_->client());
  const auto next = core_.reread(std::move(n), std::move(nodes));
  if (next == Next::ConnectCluster) new_epoch();
  co_return co_await after_read(next);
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
  if (watch_news(*ev) == WatchNews::Lost) {
    note_coordinator(CoordState::Suspended);
    co_return true;
  }
  // Back: said before whatever changed meanwhile.
  if (watch_news(*ev) == WatchNews::Back) note_coordinator(CoordState::Connected);
  auto schemas = co_await coord::load_schemas(coord_->client());
  if (!schemas) co_return co_await reconnect_from_scratch();
  core_.take_schemas(std::move(*schemas));
  note_view();
  co_return true;
}

awaitable<bool> SessionTask::reconnect_from_scratch() {
  if (coord_ && coord_->client().state() == zk::SessionState::Expired) {
    metrics_->coordinator_expired();
    note_coordinator(CoordState::Expired);
  }
  coord_.reset();
  interrupt_operations();  // they rested on the coordinator that went
  const auto recovery = core_.lost_for_good();
  lanes_->changed().notify();
  view_changed_.notify();  // operations waiting on the old watches look again
  if (recovery == Recovery::Beside) {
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
  core_.failed(text);
  publish();
  co_return false;
}

// ---- Commands ------------------------------------------------------------------

awaitable<bool> SessionTask::serve(Command cmd) {
  if (auto* c = std::get_if<StatusCmd>(&cmd)) {
    c->reply.reply(status_);
  } else if (auto* c = std::get_if<ListNodesCmd>(&cmd)) {
    // The nodes of the cluster: registrations it ignores are not among them.
    answer(CommandKind::ListNodes, c->reply, Reply<std::vector<Node>>(core_.view().members()));
  } else if (auto* c = std::get_if<ClusterNodesCmd>(&cmd)) {
    // Counted as a listing of the nodes: it is one, with the size beside.
    const auto& view = core_.view();
    answer(CommandKind::ListNodes, c->reply, Reply<ClusterNodes>(ClusterNodes{view.size, view.members()}));
  } else if (auto* c = std::get_if<ListTablesCmd>(&cmd)) {
    answer(CommandKind::ListTables, c->reply, Reply<std::vector<Schema>>(core_.view().schemas));
  } else if (auto* c = std::get_if<TableSchemaCmd>(&cmd)) {
    auto s = core_.lookup(c->name);
    answer(CommandKind::TableSchema, c->reply, s ? Reply<Schema>(**s) : std::unexpected(std::move(s).error()));
  } else if (long_running(cmd)) {
    if (auto* c = std::get_if<RangeQueryCmd>(&cmd); c && try_quick_read(*c)) co_return true;
    if (!keeps_serving()) {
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

void SessionTask::answer_final(Command cmd) {
  const std::string why = ended_reason(status_);
  struct V {
    SessionTask& t;
    const std::string& why;
    void operator()(StatusCmd& c) const { c.reply.reply(t.status_); }
    void operator()(ListNodesCmd& c) const {
      t.answer<std::vector<Node>>(CommandKind::ListNodes, c.reply, std::unexpected(ended_schema(why)));
    }
    void operator()(ClusterNodesCmd& c) const {
      t.answer<ClusterNodes>(CommandKind::ListNodes, c.reply, std::unexpected(ended_schema(why)));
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
    void operator()(ScanCmd& c) const {
      t.answer<std::uint64_t>(CommandKind::RangeQuery, c.reply, std::unexpected(ended_range(why)));
    }
    void operator()(StopCmd&) const {}
  };
  std::visit(V{*this, why}, cmd);
}

}  // namespace detail
}  // namespace kvex
