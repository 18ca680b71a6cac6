#include "kvex/session/session.hpp"

#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "kvex/log/logger.hpp"
#include "kvex/proto/connection.hpp"
#include "kvex/runtime/runtime.hpp"
#include "kvex/session/cluster.hpp"
#include "kvex/session/command_queue.hpp"
#include "kvex/session/oneshot.hpp"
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

constexpr std::string_view kTarget = "kvex_driver::v1";

template <class T>
using Reply = Replier<T>;

struct StatusCmd {
  Reply<LoopStatus> reply;
};
struct ListNodesCmd {
  Reply<SchemaReply<std::vector<Node>>> reply;
};
struct ListTablesCmd {
  Reply<SchemaReply<std::vector<Schema>>> reply;
};
struct CreateTableCmd {
  Schema schema;
  Reply<SchemaReply<bool>> reply;
};
struct DropTableCmd {
  std::string name;
  Reply<SchemaReply<bool>> reply;
};
struct InsertRowsCmd {
  std::string table;
  std::shared_ptr<const Rows> rows;
  Reply<DataReply<std::uint64_t>> reply;
};
struct DeleteRowsCmd {
  std::string table;
  std::shared_ptr<const std::vector<Hrect>> boxes;
  Reply<DataReply<std::uint64_t>> reply;
};
struct RangeQueryCmd {
  std::string table;
  std::shared_ptr<const std::vector<Hrect>> boxes;
  Reply<RangeReply> reply;
};
struct StopCmd {};

}  // namespace

using Command = std::variant<StatusCmd, ListNodesCmd, ListTablesCmd, CreateTableCmd, DropTableCmd, InsertRowsCmd,
                             DeleteRowsCmd, RangeQueryCmd, StopCmd>;

// One place in the command channel, shared by copies of a handle.
struct SenderRef {
  explicit SenderRef(std::shared_ptr<CommandQueue<Command>> q) : queue(std::move(q)) { queue->add_sender(); }
  ~SenderRef() { queue->remove_sender(); }
  std::shared_ptr<CommandQueue<Command>> queue;
};

namespace {

ServerError connection_failed() { return server_error_from_status(2100, ""); }
ServerError no_database() { return server_error_from_status(2102, ""); }
ServerError session_ended() { return server_error_from_status(100, ""); }

std::string command_text(const Command& c) {
  struct V {
    std::string operator()(const StatusCmd&) const { return "Status"; }
    std::string operator()(const ListNodesCmd&) const { return "Schema(ListNodes)"; }
    std::string operator()(const ListTablesCmd&) const { return "Schema(ListTables)"; }
    std::string operator()(const CreateTableCmd& c) const {
      return fmt::format("Schema(CreateTable {{ table: {} }})", quoted(c.schema.name()));
    }
    std::string operator()(const DropTableCmd& c) const {
      return fmt::format("Schema(DropTable {{ table: {} }})", quoted(c.name));
    }
    std::string operator()(const InsertRowsCmd& c) const {
      return fmt::format("Data(InsertRows {{ table: {}, rows: {} }})", quoted(c.table), c.rows->len());
    }
    std::string operator()(const DeleteRowsCmd& c) const {
      return fmt::format("Data(DeleteRows {{ table: {}, hrects: {} }})", quoted(c.table), c.boxes->size());
    }
    std::string operator()(const RangeQueryCmd& c) const {
      return fmt::format("Data(RangeQuery {{ table: {}, hrects: {} }})", quoted(c.table), c.boxes->size());
    }
    std::string operator()(const StopCmd&) const { return "Stop"; }
  };
  return std::visit(V{}, c);
}

// What one turn of the main loop handles.
struct CommandEvent {
  std::optional<Command> command;  // empty: every handle is gone
};
struct ClusterEvent {};
struct SchemaEvent {};
using LoopEvent = std::variant<CommandEvent, ClusterEvent, SchemaEvent>;

class SessionTask : public std::enable_shared_from_this<SessionTask> {
 public:
  SessionTask(SessionConfig cfg, asio::any_io_executor strand, std::shared_ptr<CommandQueue<Command>> queue)
      : cfg_(std::move(cfg)), strand_(strand), queue_(std::move(queue)) {}

  awaitable<void> run();

 private:
  // Start-up steps: connect, load, connect the cluster. False on failure,
  // which has then been logged and made the status Failed.
  awaitable<bool> connect_and_load();
  awaitable<void> connect_cluster();
  awaitable<LoopEvent> next_event();
  // False when the main loop must end.
  awaitable<bool> handle(LoopEvent ev);
  awaitable<bool> handle_cluster_change();
  awaitable<bool> handle_schema_change();
  awaitable<bool> reconnect_from_scratch();
  awaitable<bool> serve(Command cmd);
  void answer_final(Command cmd);

  // Runs a data operation against the cluster watches; nothing when a
  // watch fired first and the operation was abandoned.
  template <class R, class F>
  awaitable<std::optional<R>> race_cluster(F op);
  awaitable<void> cluster_watch_ready();

  awaitable<RangeReply> range_query(const RangeQueryCmd& c);
  awaitable<DataReply<std::uint64_t>> insert_rows(const InsertRowsCmd& c);
  awaitable<DataReply<std::uint64_t>> delete_rows(const DeleteRowsCmd& c);
  // Makes sure a connection set exists; false when the cluster is unavailable.
  awaitable<bool> ensure_connected();
  awaitable<Result<std::vector<proto::Outcome>>> send_to_all(std::shared_ptr<const proto::Request> req);
  const Schema* find_schema(std::string_view table) const;

  SessionConfig cfg_;
  asio::any_io_executor strand_;
  std::shared_ptr<CommandQueue<Command>> queue_;
  std::optional<coord::Coordinator> coord_;
  ClusterView view_;
  LoopStatus status_;
  unsigned turn_ = 0;
  bool op_first_ = false;
};

awaitable<void> SessionTask::run() {
  status_ = LoopStatus{};
  bool running = co_await connect_and_load();
  while (running) running = co_await handle(co_await next_event());
  // Ending: the coordinator goes; the node connections stay until the task
  // ends, but nothing more is sent over them.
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
  view_.connections.reset();
}

awaitable<bool> SessionTask::connect_and_load() {
  auto fail_start = [&](const ErrorReport& r) {
    const auto text = r.to_string();
    log::error(kTarget, "Failed to connect to coordinator: {}", text);
    status_ = LoopStatus::failed(text);
    return false;
  };
  auto c = co_await coord::connect_coordinator(strand_, cfg_.zk_conn_str);
  if (!c) co_return fail_start(c.error());
  coord_.emplace(std::move(*c));
  auto n = co_await coord::load_cluster_size(coord_->client());
  if (!n) co_return fail_start(n.error());
  auto nodes = co_await coord::load_live_nodes(coord_->client());
  if (!nodes) co_return fail_start(nodes.error());
  auto schemas = co_await coord::load_schemas(coord_->client());
  if (!schemas) co_return fail_start(schemas.error());
  view_.size = *n;
  view_.nodes = std::move(*nodes);
  view_.schemas = std::move(*schemas);
  co_await connect_cluster();
  co_return true;
}

awaitable<void> SessionTask::connect_cluster() {
  const bool ok = co_await kvex::connect_cluster(view_, cfg_);
  status_ = ok ? LoopStatus{LoopStatus::Kind::Connected, {}} : LoopStatus{};
}

awaitable<LoopEvent> SessionTask::next_event() {
  using namespace asio::experimental::awaitable_operators;
  const unsigned first = turn_++ % 3;
  for (;;) {
    for (unsigned k = 0; k < 3; ++k) {
      switch ((first + k) % 3) {
        case 0:
          if (auto c = queue_->try_pop()) co_return CommandEvent{std::move(*c)};
          if (queue_->closed()) co_return CommandEvent{};
          break;
        case 1:
          if (coord_->cluster_change_ready()) co_return ClusterEvent{};
          break;
        case 2:
          if (coord_->schema_change_ready()) co_return SchemaEvent{};
          break;
      }
    }
    // Nothing is ready: wait for any source. None of these waits takes
    // anything, so the ones that lose the race lose nothing.
    co_await (queue_->wait_ready() || coord_->size_watch().wait_ready() || coord_->nodes_watch().wait_ready() ||
              coord_->schema_watch().wait_ready());
  }
}

awaitable<bool> SessionTask::handle(LoopEvent ev) {
  if (auto* c = std::get_if<CommandEvent>(&ev)) {
    log::debug(kTarget, "Main loop event: Command({})",
               c->command ? "Some(" + command_text(*c->command) + ")" : std::string("None"));
    if (!c->command || std::holds_alternative<StopCmd>(*c->command)) {
      status_ = LoopStatus{LoopStatus::Kind::Stopped, {}};
      co_return false;
    }
    co_return co_await serve(std::move(*c->command));
  }
  if (std::holds_alternative<ClusterEvent>(ev)) co_return co_await handle_cluster_change();
  co_return co_await handle_schema_change();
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
  if (size) {
    auto n = co_await coord::load_cluster_size(coord_->client());
    if (!n) co_return co_await reconnect_from_scratch();
    view_.size = *n;
  } else {
    auto nodes = co_await coord::load_live_nodes(coord_->client());
    if (!nodes) co_return co_await reconnect_from_scratch();
    view_.nodes = std::move(*nodes);
  }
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
  auto schemas = co_await coord::load_schemas(coord_->client());
  if (!schemas) co_return co_await reconnect_from_scratch();
  view_.schemas = std::move(*schemas);
  co_return true;
}

awaitable<bool> SessionTask::reconnect_from_scratch() {
  coord_.reset();
  co_return co_await connect_and_load();
}

const Schema* SessionTask::find_schema(std::string_view table) const {
  for (const auto& s : view_.schemas)
    if (s.name() == table) return &s;
  return nullptr;
}

awaitable<bool> SessionTask::serve(Command cmd) {
  if (auto* c = std::get_if<StatusCmd>(&cmd)) {
    c->reply.reply(status_);
  } else if (auto* c = std::get_if<ListNodesCmd>(&cmd)) {
    c->reply.reply(view_.nodes);
  } else if (auto* c = std::get_if<ListTablesCmd>(&cmd)) {
    c->reply.reply(view_.schemas);
  } else if (auto* c = std::get_if<CreateTableCmd>(&cmd)) {
    auto r = co_await coord::create_schema_node(coord_->client(), c->schema);
    c->reply.reply(r ? SchemaReply<bool>(*r) : std::unexpected(SchemaCommandError::CreateTableFailed));
  } else if (auto* c = std::get_if<DropTableCmd>(&cmd)) {
    auto r = co_await coord::delete_schema_node(coord_->client(), c->name);
    c->reply.reply(r ? SchemaReply<bool>(*r) : std::unexpected(SchemaCommandError::DropTableFailed));
  } else if (auto* c = std::get_if<RangeQueryCmd>(&cmd)) {
    auto r = co_await race_cluster<RangeReply>([this, c] { return range_query(*c); });
    c->reply.reply(r ? std::move(*r) : RangeReply(std::unexpected(no_database())));
  } else if (auto* c = std::get_if<InsertRowsCmd>(&cmd)) {
    auto r = co_await race_cluster<DataReply<std::uint64_t>>([this, c] { return insert_rows(*c); });
    c->reply.reply(r ? std::move(*r) : std::unexpected(DataCommandError::InsertFailed));
  } else if (auto* c = std::get_if<DeleteRowsCmd>(&cmd)) {
    auto r = co_await race_cluster<DataReply<std::uint64_t>>([this, c] { return delete_rows(*c); });
    c->reply.reply(r ? std::move(*r) : std::unexpected(DataCommandError::CurrentlyUnavailable));
  }
  co_return true;
}

void SessionTask::answer_final(Command cmd) {
  struct V {
    const LoopStatus& status;
    void operator()(StatusCmd& c) const { c.reply.reply(status); }
    void operator()(ListNodesCmd& c) const { c.reply.reply(std::unexpected(SchemaCommandError::ConnectionClosed)); }
    void operator()(ListTablesCmd& c) const { c.reply.reply(std::unexpected(SchemaCommandError::ConnectionClosed)); }
    void operator()(CreateTableCmd& c) const { c.reply.reply(std::unexpected(SchemaCommandError::ConnectionClosed)); }
    void operator()(DropTableCmd& c) const { c.reply.reply(std::unexpected(SchemaCommandError::ConnectionClosed)); }
    void operator()(InsertRowsCmd& c) const { c.reply.reply(std::unexpected(DataCommandError::SessionEnded)); }
    void operator()(DeleteRowsCmd& c) const { c.reply.reply(std::unexpected(DataCommandError::SessionEnded)); }
    void operator()(RangeQueryCmd& c) const { c.reply.reply(std::unexpected(session_ended())); }
    void operator()(StopCmd&) const {}
  };
  std::visit(V{status_}, cmd);
}

awaitable<void> SessionTask::cluster_watch_ready() {
  using namespace asio::experimental::awaitable_operators;
  co_await (coord_->size_watch().wait_ready() || coord_->nodes_watch().wait_ready());
}

template <class R, class F>
awaitable<std::optional<R>> SessionTask::race_cluster(F op) {
  using namespace asio::experimental::awaitable_operators;
  // Results travel as optionals: the race needs default-constructible values.
  auto run = [&]() -> awaitable<std::optional<R>> { co_return co_await op(); };
  // The side looked at first alternates, so a busy watch cannot starve
  // the commands and the other way round.
  op_first_ = !op_first_;
  if (op_first_) {
    auto r = co_await (run() || cluster_watch_ready());
    if (r.index() == 0) co_return std::move(std::get<0>(r));
  } else {
    auto r = co_await (cluster_watch_ready() || run());
    if (r.index() == 1) co_return std::move(std::get<1>(r));
  }
  co_return std::nullopt;
}

awaitable<bool> SessionTask::ensure_connected() {
  if (!view_.connections) co_await connect_cluster();
  co_return view_.connections.has_value();
}

awaitable<Result<std::vector<proto::Outcome>>> SessionTask::send_to_all(std::shared_ptr<const proto::Request> req) {
  std::vector<proto::Job> jobs;
  jobs.reserve(view_.connections->size());
  for (const auto& c : *view_.connections) jobs.push_back({c, req});
  co_return co_await proto::fan_out(std::move(jobs));
}

namespace {

// Whether the running coroutine has been told to stop (it lost a race).
awaitable<bool> cancelled() {
  auto cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() != asio::cancellation_type::none;
}

}  // namespace

awaitable<RangeReply> SessionTask::range_query(const RangeQueryCmd& c) {
  if (!co_await ensure_connected()) co_return std::unexpected(connection_failed());
  // Nothing to ask the nodes for: no box selects anything, and with no live
  // node there is no one to ask. The answer is an empty set of the table's
  // rows, named as the nodes name their results, or the nodes' own answer
  // for a table nobody knows.
  if (c.boxes->empty() || view_.connections->empty()) {
    if (const Schema* s = find_schema(c.table)) co_return Rows::empty(s->rtype().renamed("record"));
    co_return std::unexpected(server_error_from_status(2103, c.table));
  }
  auto req = std::make_shared<const proto::Request>(
      proto::Request{proto::RequestKind::RangeQuery, c.table, c.boxes, nullptr});
  auto out = co_await send_to_all(std::move(req));
  if (!out) {
    if (co_await cancelled()) co_return std::unexpected(no_database());
    log::error(kTarget, "Range query failed: {}", out.error().to_string());
    view_.connections.reset();
    co_return std::unexpected(connection_failed());
  }
  co_return merge_range(std::move(*out));
}

awaitable<DataReply<std::uint64_t>> SessionTask::insert_rows(const InsertRowsCmd& c) {
  if (!co_await ensure_connected()) co_return std::unexpected(DataCommandError::CurrentlyUnavailable);
  const Schema* schema = find_schema(c.table);
  if (!schema) co_return std::unexpected(DataCommandError::InsertFailed);
  // The nodes store rows in the table's layout; rows of another layout, or
  // held in several parts, cannot be sent as one batch.
  const RowType& want = schema->rtype();
  const RowType& got = c.rows->rtype();
  bool same_layout = want.num_columns() == got.num_columns() && want.row_size() == got.row_size();
  for (std::size_t i = 0; same_layout && i < want.num_columns(); ++i)
    same_layout = want.column(i).logical_type == got.column(i).logical_type &&
                  want.column(i).nullable == got.column(i).nullable;
  if (!same_layout) {
    log::warn(kTarget, "Insert into {} refused: rows of {} do not match the table's {}", c.table, got.to_string(),
              want.to_string());
    co_return std::unexpected(DataCommandError::InsertFailed);
  }
  if (c.rows->num_parts() != 1) {
    log::warn(kTarget, "Insert into {} refused: the rows are held in {} parts", c.table, c.rows->num_parts());
    co_return std::unexpected(DataCommandError::InsertFailed);
  }
  if (view_.connections->empty()) co_return std::uint64_t{0};
  auto req = std::make_shared<const proto::Request>(
      proto::Request{proto::RequestKind::Insert, c.table, nullptr, c.rows});
  auto out = co_await send_to_all(std::move(req));
  if (!out) {
    if (co_await cancelled()) co_return std::unexpected(DataCommandError::InsertFailed);
    log::error(kTarget, "Insert rows failed: {}", out.error().to_string());
    view_.connections.reset();
    co_return std::unexpected(DataCommandError::CurrentlyUnavailable);
  }
  auto sum = merge_counts(*out);
  if (!sum) co_return std::unexpected(DataCommandError::InsertFailed);
  co_return *sum;
}

awaitable<DataReply<std::uint64_t>> SessionTask::delete_rows(const DeleteRowsCmd& c) {
  if (!co_await ensure_connected()) co_return std::unexpected(DataCommandError::CurrentlyUnavailable);
  if (c.boxes->empty() || view_.connections->empty()) co_return std::uint64_t{0};
  auto req = std::make_shared<const proto::Request>(
      proto::Request{proto::RequestKind::Delete, c.table, c.boxes, nullptr});
  auto out = co_await send_to_all(std::move(req));
  if (!out) {
    if (co_await cancelled()) co_return std::unexpected(DataCommandError::CurrentlyUnavailable);
    log::error(kTarget, "Delete rows failed: {}", out.error().to_string());
    view_.connections.reset();
    co_return std::unexpected(DataCommandError::CurrentlyUnavailable);
  }
  auto sum = merge_counts(*out);
  if (!sum) co_return std::unexpected(DataCommandError::DeleteFailed);
  co_return *sum;
}

}  // namespace
}  // namespace detail

// ---- Handles ----------------------------------------------------------------

SessionHandle start_session(const SessionConfig& config) {
  auto strand = asio::any_io_executor(make_strand());
  auto queue = std::make_shared<detail::CommandQueue<detail::Command>>(strand);
  auto sender = std::make_shared<detail::SenderRef>(queue);
  auto task = std::make_shared<detail::SessionTask>(config, strand, queue);
  asio::co_spawn(strand, [task]() -> awaitable<void> { co_await task->run(); }, asio::detached);
  return SessionHandle(std::move(sender));
}

namespace {

// Sends the command `make` builds around a reply slot. The slot's fallback
// answers as the drained session would, should the task be gone without
// replying.
template <class T, class Make>
std::shared_ptr<detail::OneShotState<T>> send(const detail::SenderRef& s, T fallback, Make make) {
  auto st = std::make_shared<detail::OneShotState<T>>();
  s.queue->send(detail::Command{make(detail::Replier<T>(st, std::move(fallback)))});
  return st;
}

LoopStatus stopped() { return LoopStatus{LoopStatus::Kind::Stopped, {}}; }
template <class T>
SchemaReply<T> closed() {
  return std::unexpected(SchemaCommandError::ConnectionClosed);
}
DataReply<std::uint64_t> ended() { return std::unexpected(DataCommandError::SessionEnded); }
RangeReply range_ended() { return std::unexpected(detail::session_ended()); }

auto status_cmd() {
  return [](auto r) { return detail::StatusCmd{std::move(r)}; };
}
auto list_nodes_cmd() {
  return [](auto r) { return detail::ListNodesCmd{std::move(r)}; };
}
auto list_tables_cmd() {
  return [](auto r) { return detail::ListTablesCmd{std::move(r)}; };
}
auto create_cmd(Schema& schema) {
  return [&](auto r) { return detail::CreateTableCmd{std::move(schema), std::move(r)}; };
}
auto drop_cmd(std::string& name) {
  return [&](auto r) { return detail::DropTableCmd{std::move(name), std::move(r)}; };
}
auto insert_cmd(std::string& table, Rows& rows) {
  return [&](auto r) {
    return detail::InsertRowsCmd{std::move(table), std::make_shared<const Rows>(std::move(rows)), std::move(r)};
  };
}
auto boxes_of(std::vector<Hrect>& boxes) { return std::make_shared<const std::vector<Hrect>>(std::move(boxes)); }
auto delete_cmd(std::string& table, std::vector<Hrect>& boxes) {
  return [&](auto r) { return detail::DeleteRowsCmd{std::move(table), boxes_of(boxes), std::move(r)}; };
}
auto range_cmd(std::string& table, std::vector<Hrect>& boxes) {
  return [&](auto r) { return detail::RangeQueryCmd{std::move(table), boxes_of(boxes), std::move(r)}; };
}

}  // namespace

LoopStatus SessionHandle::status() const { return send(*sender_, stopped(), status_cmd())->wait(); }
void SessionHandle::status(Callback<LoopStatus> done) const {
  send(*sender_, stopped(), status_cmd())->on_ready(std::move(done));
}

SchemaReply<std::vector<Node>> SessionHandle::list_nodes() const {
  return send(*sender_, closed<std::vector<Node>>(), list_nodes_cmd())->wait();
}
void SessionHandle::list_nodes(Callback<SchemaReply<std::vector<Node>>> done) const {
  send(*sender_, closed<std::vector<Node>>(), list_nodes_cmd())->on_ready(std::move(done));
}

SchemaReply<std::vector<Schema>> SessionHandle::list_tables() const {
  return send(*sender_, closed<std::vector<Schema>>(), list_tables_cmd())->wait();
}
void SessionHandle::list_tables(Callback<SchemaReply<std::vector<Schema>>> done) const {
  send(*sender_, closed<std::vector<Schema>>(), list_tables_cmd())->on_ready(std::move(done));
}

SchemaReply<bool> SessionHandle::create_table(Schema schema) const {
  return send(*sender_, closed<bool>(), create_cmd(schema))->wait();
}
void SessionHandle::create_table(Schema schema, Callback<SchemaReply<bool>> done) const {
  send(*sender_, closed<bool>(), create_cmd(schema))->on_ready(std::move(done));
}

SchemaReply<bool> SessionHandle::drop_table(std::string name) const {
  return send(*sender_, closed<bool>(), drop_cmd(name))->wait();
}
void SessionHandle::drop_table(std::string name, Callback<SchemaReply<bool>> done) const {
  send(*sender_, closed<bool>(), drop_cmd(name))->on_ready(std::move(done));
}

DataReply<std::uint64_t> SessionHandle::insert_rows(std::string table, Rows rows) const {
  return send(*sender_, ended(), insert_cmd(table, rows))->wait();
}
void SessionHandle::insert_rows(std::string table, Rows rows, Callback<DataReply<std::uint64_t>> done) const {
  send(*sender_, ended(), insert_cmd(table, rows))->on_ready(std::move(done));
}

DataReply<std::uint64_t> SessionHandle::delete_rows(std::string table, std::vector<Hrect> boxes) const {
  return send(*sender_, ended(), delete_cmd(table, boxes))->wait();
}
void SessionHandle::delete_rows(std::string table, std::vector<Hrect> boxes,
                                Callback<DataReply<std::uint64_t>> done) const {
  send(*sender_, ended(), delete_cmd(table, boxes))->on_ready(std::move(done));
}

RangeReply SessionHandle::range_query(std::string table, std::vector<Hrect> boxes) const {
  return send(*sender_, range_ended(), range_cmd(table, boxes))->wait();
}
void SessionHandle::range_query(std::string table, std::vector<Hrect> boxes, Callback<RangeReply> done) const {
  send(*sender_, range_ended(), range_cmd(table, boxes))->on_ready(std::move(done));
}

void SessionHandle::stop() const { sender_->queue->send(detail::Command{detail::StopCmd{}}); }

}  // namespace kvex
