#include "coordination.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kvex/error/server_error.hpp"
#include "kvex/error/utf8.hpp"
#include "kvex/log/logger.hpp"
#include "kvex/schema/compat.hpp"
#include "kvex/zk/path.hpp"
#include "wire.hpp"

namespace kvex::devnode {

using asio::awaitable;
using asio::use_awaitable;

namespace {

constexpr std::string_view kZkTarget = "kvex_devnode::zk";

std::string text_of(const zk::Bytes& b) { return std::string(b.begin(), b.end()); }

bool is(const ErrorReport& r, zk::ErrorCode code) { return zk::error_code(r) == code; }

// The node indexes among the children of "/hexaplex-nodes".
std::set<std::int32_t> live_of(const std::vector<std::string>& children) {
  std::set<std::int32_t> live;
  for (const auto& name : children) {
    if (auto i = parse_node_name(name)) {
      live.insert(*i);
    } else {
      log::debug(kZkTarget, "Ignoring {}/{}: not a node registration", kNodesPath, name);
    }
  }
  return live;
}

}  // namespace

std::optional<std::uint64_t> parse_cluster_size(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<std::int32_t> parse_node_name(std::string_view name) {
  if (!name.starts_with("node-")) return std::nullopt;
  name.remove_prefix(5);
  if (name.starts_with('+')) name.remove_prefix(1);
  if (name.empty() || name.front() == '+') return std::nullopt;
  std::int32_t v = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), v);
  if (ec != std::errc{} || end != name.data() + name.size()) return std::nullopt;
  return v;
}

zk::ClientOptions Coordination::options_for(std::chrono::milliseconds session_timeout) {
  zk::ClientOptions o;
  o.session_timeout = session_timeout;
  return o;
}

Coordination::Coordination(std::shared_ptr<NodeState> state, std::string connect_string, std::string address,
                           zk::ClientOptions options)
    : state_(std::move(state)),
      connect_string_(std::move(connect_string)),
      address_(std::move(address)),
      options_(options),
      strand_(asio::make_strand(thread_.get_executor())),
      wake_(strand_, asio::steady_timer::time_point::max()),
      read_done_(strand_, asio::steady_timer::time_point::max()) {}

std::string Coordination::own_path() const {
  return zk::child_path(kNodesPath, fmt::format("node-{}", state_->index()));
}

void Coordination::start(std::function<void()> on_ready, std::function<void()> on_finished) {
  on_ready_ = std::move(on_ready);
  on_finished_ = std::move(on_finished);
  asio::co_spawn(
      strand_, [self = shared_from_this()] { return self->run(); }, asio::detached);
}

void Coordination::stop() {
  asio::post(strand_, [self = shared_from_this()] {
    self->stopping_ = true;
    self->wake_.cancel();
  });
}

awaitable<void> Coordination::pause(std::chrono::milliseconds d) {
  if (stopping_) co_return;
  asio::steady_timer t(strand_, d);
  using namespace asio::experimental::awaitable_operators;
  // The parked timer wakes us early on stop().
  co_await (t.async_wait(asio::as_tuple(use_awaitable)) || wake_.async_wait(asio::as_tuple(use_awaitable)));
}

awaitable<void> Coordination::run() {
  // Short pauses between attempts, so a node serves again soon after
  // ZooKeeper is back; after a session that was opened, from the shortest
  // again. (An attempt on a ZooKeeper that accepts but does not answer
  // takes the client's connect timeout anyway.)
  constexpr auto kFirst = std::chrono::milliseconds(100), kMost = std::chrono::milliseconds(1000);
  auto backoff = kFirst;
  while (!stopping_) {
    const bool opened = co_await session();
    if (stopping_) break;
    if (opened) backoff = kFirst;
    co_await pause(backoff);
    backoff = std::min(backoff * 2, kMost);
  }
  if (on_finished_) on_finished_();
}

awaitable<bool> Coordination::session() {
  auto connected = co_await zk::Client::connect(strand_, connect_string_, options_);
  if (!connected) {
    log::warn(kZkTarget, "ZooKeeper at {} unreachable: {}", connect_string_, connected.error().to_string());
    co_return false;
  }
  client_ = std::make_shared<zk::Client>(std::move(*connected));
  create_unanswered_ = false;
  last_good_.reset();
  const auto granted = client_->negotiated_timeout();
  log::info(kZkTarget, "ZooKeeper session 0x{:x} opened with a timeout of {} ms", client_->session_id(),
            granted.count());
  if (granted != options_.session_timeout)
    log::warn(kZkTarget,
              "ZooKeeper granted a session timeout of {} ms, not the {} ms asked for (its minSessionTimeout and "
              "maxSessionTimeout bound it)",
              granted.count(), options_.session_timeout.count());
  auto finish = [&]() -> awaitable<void> {
    auto c = std::move(client_);
    registered_ = false;
    state_->end_term();
    if (stopping_) {
      if (auto closed = co_await c->close(); !closed)
        log::warn(kZkTarget, "Closing the ZooKeeper session failed: {}", closed.error().to_string());
      else
        log::info(kZkTarget, "ZooKeeper session closed");
    }
  };

  zk::Watch watches[3];
  const std::string_view paths[3] = {kNodeCountPath, kNodesPath, kSchemasPath};
  for (int k = 0; k < 3; ++k) {
    const auto mode = k == 0 ? zk::AddWatchMode::Persistent : zk::AddWatchMode::PersistentRecursive;
    auto w = co_await client_->add_watch(std::string(paths[k]), mode);
    if (!w) {
      log::warn(kZkTarget, "Watching {} failed: {}", paths[k], w.error().to_string());
      co_await finish();
      co_return true;
    }
    watches[k] = std::move(*w);
  }
  auto& [size_w, nodes_w, schemas_w] = watches;
  asio::co_spawn(
      strand_, [self = shared_from_this(), c = client_] { return self->keep_reading(c); }, asio::detached);

  bool reload[3] = {true, true, true};
  bool first = true;
  for (;;) {
    if (reload[0]) co_await load_size();
    if (reload[1] && !first && nodes_watch_delay_.count() > 0) co_await pause(nodes_watch_delay_);
    if (reload[1]) co_await load_nodes();
    first = false;
    if (reload[2]) co_await load_schemas();
    bool answering = state_->term() != 0;
    if ((reload[1] || !answering) && !stopping_) answering = co_await ensure_registered();
    if (answering && !announced_) {
      announced_ = true;
      if (on_ready_) on_ready_();
    }
    reload[0] = reload[1] = reload[2] = false;

    if (stopping_) break;
    if (!size_w.ready() && !nodes_w.ready() && !schemas_w.ready()) {
      using namespace asio::experimental::awaitable_operators;
      co_await (size_w.wait_ready() || nodes_w.wait_ready() || schemas_w.wait_ready() ||
                wake_.async_wait(asio::as_tuple(use_awaitable)));
      continue;
    }
    bool ended = false;
    for (int k = 0; k < 3; ++k) {
      while (auto e = watches[k].try_take()) {
        log::debug(kZkTarget, "{}", e->to_string());
        if (e->event_type != zk::EventType::None) {
          reload[k] = true;
          // A dropped table goes at once: if it is made again before the
          // listing is read, the listing alone could not tell the new table
          // from the old one and its rows.
          const std::string prefix = std::string(kSchemasPath) + "/";
          if (k == 2 && e->event_type == zk::EventType::NodeDeleted && e->path && e->path->starts_with(prefix))
            state_->drop_table(std::string_view(*e->path).substr(prefix.size()));
        } else if (e->keeper_state == zk::KeeperState::SyncConnected) {
          // Back after a lost connection: changes made meanwhile were missed.
          reload[0] = reload[1] = reload[2] = true;
        }
      }
      if (const auto* why = watches[k].end_reason()) {
        log::warn(kZkTarget, "ZooKeeper session ended: {}", why->to_string());
        ended = true;
      }
    }
    if (ended) break;
  }
  co_await finish();
  co_return true;
}

awaitable<void> Coordination::load_size() {
  auto c = client_;
  auto data = co_await c->get_data(std::string(kNodeCountPath));
  // A value that is no cluster size is someone's mistake, or a write under
  // way: the node keeps its shards and their rows until a good one comes,
  // rather than drop every row it holds.
  const auto kept = [&] {
    const std::uint64_t n = state_->cluster_size();
    return n == 0 ? std::string("the node holds no shard until it is fixed")
                  : fmt::format("keeping the cluster size {} until it is fixed", n);
  };
  if (!data) {
    if (is(data.error(), zk::ErrorCode::NoNode))
      log::warn(kZkTarget, "{} is missing: {}", kNodeCountPath, kept());
    else
      log::warn(kZkTarget, "Reading {} failed: {}", kNodeCountPath, data.error().to_string());
    co_return;
  }
  const std::string text = text_of(*data);
  const auto n = parse_cluster_size(text);
  if (!n || *n == 0) {
    constexpr std::size_t kShown = 64;
    const std::string shown =
        utf8_lossy(std::string_view(text).substr(0, kShown)) + (text.size() > kShown ? "..." : "");
    log::warn(kZkTarget, "{} holds \"{}\", not a cluster size: {}", kNodeCountPath, shown, kept());
    co_return;
  }
  state_->set_cluster_size(*n);
}

awaitable<void> Coordination::load_nodes() {
  auto c = client_;
  auto kids = co_await c->get_children(std::string(kNodesPath));
  if (!kids) {
    if (is(kids.error(), zk::ErrorCode::NoNode)) {
      state_->set_live_nodes({});
    } else {
      log::warn(kZkTarget, "Listing {} failed: {}", kNodesPath, kids.error().to_string());
    }
    co_return;
  }
  auto live = live_of(*kids);
  log::debug(kZkTarget, "Live nodes: {}", fmt::join(live, ", "));
  state_->set_live_nodes(std::move(live));
}

awaitable<void> Coordination::load_schemas() {
  auto c = client_;
  // Tables fetched on demand while the listing is read are newer than it.
  const auto since = state_->put_count();
  auto kids = co_await c->get_children(std::string(kSchemasPath));
  if (!kids) {
    if (is(kids.error(), zk::ErrorCode::NoNode)) {
      state_->set_tables({}, since);
    } else {
      log::warn(kZkTarget, "Listing {} failed: {}", kSchemasPath, kids.error().to_string());
    }
    co_return;
  }
  std::vector<std::string> paths;
  for (const auto& name : *kids) paths.push_back(zk::child_path(kSchemasPath, name));
  auto data = co_await c->get_data_many(paths);
  std::vector<std::pair<std::string, Schema>> tables;
  std::set<std::string, std::less<>> unreadable;
  for (std::size_t k = 0; k < kids->size(); ++k) {
    if (!data[k]) {
      // Dropped since the listing: leave it out. Anything else: keep what we
      // have until the next change.
      if (is(data[k].error(), zk::ErrorCode::NoNode)) continue;
      log::warn(kZkTarget, "Reading {} failed: {}", paths[k], data[k].error().to_string());
      co_return;
    }
    auto schema = schema_from_json(text_of(*data[k]));
    if (!schema) {
      // Someone's mistake, or a write under way: a table the node holds
      // keeps its schema and rows until the schema can be read again.
      log::warn(kZkTarget, "{} holds no schema the node can read ({}): {}", paths[k], schema.error().to_string(),
                state_->find((*kids)[k]) ? "keeping the table and its rows until it is fixed" : "ignoring it");
      unreadable.insert((*kids)[k]);
      continue;
    }
    tables.emplace_back((*kids)[k], std::move(*schema));
  }
  state_->set_tables(std::move(tables), since, unreadable);
}

awaitable<bool> Coordination::ensure_registered() {
  if (registered_) {
    // Made by this session, so ours while it lasts, unless someone deleted
    // it. Read anew: the live nodes last loaded may be older.
    auto kids = co_await client_->get_children(std::string(kNodesPath));
    if (!kids) co_return state_->term() != 0;  // cannot tell; the next change will
    if (live_of(*kids).contains(state_->index()) && state_->term() != 0) co_return true;
    registered_ = live_of(*kids).contains(state_->index());
  }
  // Not answering from here on: the registration went (or never was), and
  // rows of our shards stored meanwhile were stored without us.
  state_->end_term();
  if (!registered_) registered_ = co_await register_node();
  if (!registered_) co_return false;
  if (copy_delay_.count() > 0) co_await pause(copy_delay_);
  co_await catch_up();
  state_->begin_term();
  log::info(kZkTarget, "Node {} answers", state_->index());
  co_return true;
}

awaitable<bool> Coordination::register_node() {
  auto c = client_;
  const std::string path = own_path();
  const zk::Bytes mine(address_.begin(), address_.end());
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto made = co_await c->create(path, mine, zk::open_acl_unsafe(), zk::CreateMode::Ephemeral);
    if (made) {
      log::info(kZkTarget, "Registered as {} with address {}", path, address_);
      co_return true;
    }
    if (is(made.error(), zk::ErrorCode::NodeExists)) {
      auto held = co_await c->get_data(path);
      // Ours only after a create of this session whose answer was lost: an
      // earlier process at the same address (restarted on its port) leaves
      // a registration that holds our address too, and goes when its
      // session expires.
      if (held && *held == mine && create_unanswered_) co_return true;
      if (!held && is(held.error(), zk::ErrorCode::NoNode)) continue;
      log::warn(kZkTarget, "{} is held by another process{}; waiting until it goes", path,
                held ? fmt::format(" (address {})", text_of(*held)) : std::string());
      co_return false;
    }
    if (is(made.error(), zk::ErrorCode::NoNode)) {
      // No "/hexaplex-nodes" yet: a fresh tree. Create it and try again.
      auto parent = co_await c->create(std::string(kNodesPath), {}, zk::open_acl_unsafe());
      if (parent || is(parent.error(), zk::ErrorCode::NodeExists)) continue;
      log::warn(kZkTarget, "Creating {} failed: {}", kNodesPath, parent.error().to_string());
      co_return false;
    }
    log::warn(kZkTarget, "Registering as {} failed: {}", path, made.error().to_string());
    create_unanswered_ = true;
    co_return false;
  }
  co_return false;
}

awaitable<void> Coordination::catch_up() {
  const Placement p = state_->placement();
  const auto tables = state_->tables();
  if (!p.own || tables.empty()) co_return;
  struct Source {
    std::uint64_t node;
    Slot slot;
  };
  std::vector<Source> sources;
  const std::uint64_t next = (*p.own + 1) % p.n;
  if (next != *p.own) sources.push_back({next, Slot::Own});
  if (p.prev) sources.push_back({*p.prev, Slot::Prev});
  for (const Source& src : sources) {
    const std::uint64_t shard = src.slot == Slot::Own ? *p.own : *p.prev;
    // A neighbour that is registered but cannot be reached (a process
    // gone whose session has not expired yet, or one too busy to answer)
    // may hold the shard's rows: wait for it a while rather than answer
    // without them. So too for one that is not registered when this node
    // holds no rows of the shard at all: it may be a process that lost its
    // session, not its memory, and is registering again; if this node
    // answered first, with nothing, that neighbour would copy the nothing.
    const bool holds = state_->holds_whole(src.slot);
    for (int attempt = 1;; ++attempt) {
      const CopyOutcome done = co_await copy_shard(p, tables, src.node, src.slot);
      if (done == CopyOutcome::Copied) break;
      if (done == CopyOutcome::NoSource && (holds || attempt == kCopyAttempts || stopping_)) {
        log::warn(kZkTarget, "Node {} is not registered: rows of shard {} stored while this node was away are lost",
                  src.node, shard);
        break;
      }
      if (attempt == kCopyAttempts || stopping_) {
        log::error(kZkTarget,
                   "Shard {} could not be copied from node {}: rows stored while this node was away are "
                   "missing here",
                   shard, src.node);
        break;
      }
      co_await pause(kCopyRetry);
    }
  }
}

awaitable<Coordination::CopyOutcome> Coordination::copy_shard(
    const Placement& p, const std::vector<std::pair<std::string, std::shared_ptr<Table>>>& tables, std::uint64_t node,
    Slot slot) {
  const std::uint64_t shard = slot == Slot::Own ? *p.own : *p.prev;
  auto c = client_;
  auto addr = co_await c->get_data(zk::child_path(kNodesPath, fmt::format("node-{}", node)));
  if (!addr) co_return is(addr.error(), zk::ErrorCode::NoNode) ? CopyOutcome::NoSource : CopyOutcome::Failed;
  const std::string address = text_of(*addr);
  auto conn =
      co_await proto::connect_node(address, proto::ConnectOptions{ProtoVersion::V1_1, std::chrono::seconds(60)});
  if (!conn) {
    log::warn(kZkTarget, "Copying shard {} from node {} at {} failed: {}", shard, node, address,
              conn.error().to_string());
    co_return CopyOutcome::Failed;
  }
  // Every row the neighbour holds: a box without dimensions.
  auto everything = std::make_shared<const std::vector<Hrect>>(std::vector<Hrect>{Hrect{}});
  // Rows this node kept from a term of its own: a neighbour that does not
  // answer either then leaves them here (see wire.hpp).
  const bool holds = state_->holds_whole(slot);
  for (const auto& [name, table] : tables) {
    const proto::Request req{proto::RequestKind::RangeQuery, copy_request_name(state_->index(), shard, holds, name),
                             everything, nullptr};
    auto out = co_await proto::exchange(**conn, req);
    if (!out) {
      log::warn(kZkTarget, "Copying table {} from node {} failed: {}", name, node, out.error().to_string());
      co_return CopyOutcome::Failed;
    }
    auto& ro = std::get<proto::RangeOutcome>(*out);
    if (const auto* e = std::get_if<ServerError>(&ro)) {
      // A table dropped meanwhile is no loss; anything else is tried again.
      if (e->code() == static_cast<std::uint32_t>(StatusCode::ExternalUnknownTable)) continue;
      if (e->code() == static_cast<std::uint32_t>(StatusCode::ExternalNoDatabase) &&
          e->server_message() == kNothingNewerToCopy) {
        // The node does not answer either, and the shard's rows can have
        // come to it from no one but this node: nothing it could give is
        // better than what is here.
        if (holds)
          log::info(kZkTarget, "Table {}: node {} holds no rows of shard {} newer than this node's; keeping {} rows",
                    name, node, shard, slot == Slot::Own ? table->counts().own : table->counts().prev);
        else
          log::warn(kZkTarget,
                    "Table {}: node {} holds no rows of shard {} either (both nodes started anew): rows stored "
                    "in it before are lost",
                    name, node, shard);
        continue;
      }
      log::warn(kZkTarget, "Copying table {} from node {} failed: {}", name, node, e->to_string());
      co_return CopyOutcome::Failed;
    }
    if (const auto n = table->restore(p, slot, std::get<Rows>(ro)))
      log::info(kZkTarget, "Table {}: {} rows of shard {} copied from node {}", name, *n, shard, node);
  }
  state_->mark_whole(slot);
  co_return CopyOutcome::Copied;
}

awaitable<Result<Registrations>> Coordination::registrations() {
  auto self = shared_from_this();
  auto here = registrations_here();
  co_return co_await asio::co_spawn(strand_, std::move(here), use_awaitable);
}

// While ZooKeeper does not answer (its client connects again, or a read has
// been under way far longer than reads take), a request cannot wait for the
// registrations to be read: the read may not return for as long as the
// session lasts. The node answers from the last ones read instead, and only
// as far as they are sure to hold:
//
// - Its own registration is held by its session, which ZooKeeper ends no
//   sooner than a session timeout after it last heard from the node, and it
//   heard from it after the last read was sent. So the last read counts for
//   three quarters of the negotiated timeout from when it was sent (the
//   rest is left for the answer's way and for clocks that do not run quite
//   alike); after that the node refuses (ZooKeeperSilent) rather than
//   answer for its own shard while its successor may already answer for it.
//   Only a hand that deletes the registration could take it sooner, and
//   that is seen at the next read.
// - The shard it replicates it answers for when the last read had its
//   owner unregistered. The owner can come back only by registering and
//   then copying that shard from this node before it answers, so a copy
//   request from it (NodeState::prev_copies) counts it registered from
//   then on, however long ZooKeeper stays silent. An owner that went away
//   meanwhile is not seen: its shard is then left out of answers until the
//   next read, never given twice.
// - The cluster size and the tables are the ones last loaded, as always.
//
// A read that comes back in time is taken as it is, whenever it was sent:
// ZooKeeper answered it, so the session lasted until then.
awaitable<Result<Registrations>> Coordination::registrations_here() {
  // A read already under way may have been sent before the request came:
  // only one that starts from now on will do.
  const std::uint64_t need = reads_started_ + 1;
  reads_wanted_ = std::max(reads_wanted_, need);
  if (!reading_) {
    reading_ = true;
    read_began_ = std::chrono::steady_clock::now();
    asio::co_spawn(
        strand_, [self = shared_from_this()] { return self->read_registrations(); }, asio::detached);
  }
  while (reads_done_ < need) {
    if (zookeeper_silent()) {
      if (auto kept = last_registrations()) co_return std::move(*kept);
      if (!client_ || state_->term() == 0 || stopping_) co_return fail(NotRegistered{state_->index()});
      co_return fail(ZooKeeperSilent{state_->index()});
    }
    // Until the read is back, or has taken too long.
    asio::steady_timer silent(strand_, read_began_ + patience());
    using namespace asio::experimental::awaitable_operators;
    co_await (read_done_.async_wait(asio::as_tuple(use_awaitable)) || silent.async_wait(asio::as_tuple(use_awaitable)));
  }
  co_return last_read_;
}

awaitable<void> Coordination::read_registrations() {
  while (reads_done_ < reads_wanted_) {
    const std::uint64_t number = ++reads_started_;
    read_began_ = std::chrono::steady_clock::now();
    last_read_ = co_await read_registrations_once();
    reads_done_ = number;
    read_done_.cancel();
  }
  reading_ = false;
}

awaitable<Result<Registrations>> Coordination::read_registrations_once() {
  auto c = client_;
  const std::uint64_t term = state_->term();
  if (!c || term == 0 || stopping_) co_return fail(NotRegistered{state_->index()});
  const auto sent = std::chrono::steady_clock::now();
  const std::uint64_t copies = state_->prev_copies();
  auto kids = co_await c->get_children(std::string(kNodesPath));
  if (!kids) {
    // The connection went while the listing was read.
    if (c == client_)
      if (auto kept = last_registrations()) co_return std::move(*kept);
    co_return forward_error(std::move(kids));
  }
  if (const auto took = std::chrono::steady_clock::now() - sent; took <= kMaxPatience)
    latencies_[latency_at_++ % kLatencies] = took;
  // Still the same term: a session that ended while the listing was read
  // took the registration along.
  if (c != client_ || state_->term() != term) co_return fail(NotRegistered{state_->index()});
  auto live = live_of(*kids);
  if (!live.contains(state_->index())) co_return fail(NotRegistered{state_->index()});
  last_good_ = LastGood{Registrations{std::move(live), term}, sent, copies};
  co_return last_good_->regs;
}

bool Coordination::zookeeper_silent() const {
  if (!client_) return true;
  if (client_->state() == zk::SessionState::Connecting) return true;
  return reading_ && std::chrono::steady_clock::now() - read_began_ >= patience();
}

std::chrono::steady_clock::duration Coordination::patience() const {
  const auto slowest = *std::max_element(latencies_.begin(), latencies_.end());
  return std::clamp<std::chrono::steady_clock::duration>(slowest * 4, kMinPatience, kMaxPatience);
}

std::optional<Registrations> Coordination::last_registrations() const {
  if (!last_good_ || !client_ || stopping_) return std::nullopt;
  const std::uint64_t term = state_->term();
  if (term == 0 || last_good_->regs.term != term) return std::nullopt;
  const auto st = client_->state();
  if (st != zk::SessionState::Connected && st != zk::SessionState::Connecting) return std::nullopt;
  if (std::chrono::steady_clock::now() >= last_good_->sent + client_->negotiated_timeout() * 3 / 4) return std::nullopt;
  Registrations r = last_good_->regs;
  const Placement p = state_->placement();
  if (p.prev && state_->prev_copies() != last_good_->prev_copies) r.live.insert(static_cast<std::int32_t>(*p.prev));
  return r;
}

awaitable<void> Coordination::keep_reading(std::shared_ptr<zk::Client> session_client) {
  // Not holding the client: the session's end lets it go.
  const std::weak_ptr<zk::Client> mine = session_client;
  session_client.reset();
  for (;;) {
    {
      const auto c = mine.lock();
      if (stopping_ || !c || c != client_) break;
    }
    if (state_->term() != 0) (void)co_await registrations_here();
    co_await pause(kHeartbeat);
  }
}

awaitable<std::shared_ptr<Table>> Coordination::lookup(std::string name) {
  auto self = shared_from_this();
  auto here = lookup_here(std::move(name));
  co_return co_await asio::co_spawn(strand_, std::move(here), use_awaitable);
}

awaitable<std::shared_ptr<Table>> Coordination::lookup_here(std::string name) {
  auto c = client_;
  // The name comes from a client: it must name one node below the schemas,
  // never a path elsewhere in the tree. A ZooKeeper that does not answer
  // would hold the request up for as long as the session lasts.
  if (!c || stopping_ || !zk::validate_node_name(name) || zookeeper_silent()) co_return nullptr;
  auto data = co_await c->get_data(zk::child_path(kSchemasPath, name));
  if (!data) co_return nullptr;
  auto schema = schema_from_json(text_of(*data));
  if (!schema) {
    log::warn(kZkTarget, "Ignoring table {}: {}", name, schema.error().to_string());
    co_return nullptr;
  }
  co_return state_->put_table(std::move(name), std::move(*schema));
}

}  // namespace kvex::devnode
