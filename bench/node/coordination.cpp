/*
 * Keeps one ZooKeeper session going for the node and replaces it, after a pause, whenever it ends.
 * One coroutine loops over sessions. Each session sets its watches, reads the cluster size,
 * registers the node and then sleeps until an event, a retry or a stop wakes it. That coroutine
 * and the schema reads asked for by other threads all run on one strand, so the client pointer and
 * the stop flag need no lock. The cluster size is atomic because it is read from outside the
 * strand.
 */
#include "coordination.hpp"

#include <charconv>
#include <future>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "kvex/error/utf8.hpp"
#include "kvex/log/logger.hpp"
#include "kvex/schema/compat.hpp"
#include "kvex/zk/path.hpp"

namespace kvex::benchnode {

using asio::awaitable;
using asio::use_awaitable;

namespace {

constexpr std::string_view kNodeCountPath = "/node-count";
constexpr std::string_view kNodesPath = "/hexaplex-nodes";
constexpr std::string_view kSchemasPath = "/vorn-schema/hx";
constexpr std::string_view kZkTarget = "kvex_benchnode::zk";

bool is(const ErrorReport& r, zk::ErrorCode code) { return zk::error_code(r) == code; }

// "/node-count": decimal digits, one optional leading "+".
std::optional<std::uint64_t> parse_size(std::string_view text) {
  // "+12" gives 12, while "++12", "+" and an empty text give nothing, since a digit must follow
  // the one sign.
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint64_t v = 0;
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be used up, so "12\n" is refused, and so is a number too large for 64
  // bits.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

Coordination::Coordination(std::int32_t index, std::string connect_string, std::string address,
                           std::chrono::milliseconds session_timeout)
    : index_(index),
      connect_string_(std::move(connect_string)),
      address_(std::move(address)),
      strand_(asio::make_strand(thread_.get_executor())),
      wake_(strand_, asio::steady_timer::time_point::max()) {
  options_.session_timeout = session_timeout;
}

void Coordination::start(std::function<void()> on_ready, std::function<void()> on_finished) {
  on_ready_ = std::move(on_ready);
  on_finished_ = std::move(on_finished);
  // The lambda's shared pointer keeps this object alive until run() has ended, even if the caller
  // lets go of its own. The callbacks are stored first because run() may use them at once on the
  // other thread.
  asio::co_spawn(
      strand_, [self = shared_from_this()] { return self->run(); }, asio::detached);
}

void Coordination::stop() {
  // Posted rather than done in place: the flag is a plain bool and the timer is not thread-safe,
  // and both are used on the strand.
  asio::post(strand_, [self = shared_from_this()] {
    self->stopping_ = true;
    self->wake_.cancel();
  });
}

awaitable<void> Coordination::pause(std::chrono::milliseconds d) {
  if (stopping_) co_return;
  asio::steady_timer t(strand_, d);
  using namespace asio::experimental::awaitable_operators;
  // as_tuple turns the cancelling of wake_ into an ordinary result. As an exception it would count
  // as a failed branch, and || would go on waiting for the other one.
  co_await (t.async_wait(asio::as_tuple(use_awaitable)) || wake_.async_wait(asio::as_tuple(use_awaitable)));
}

// While connecting fails, the pauses grow 100, 200, 400, 800 and then stay at 1000 ms. A session
// that did open sets them back to 100, however it ended.
awaitable<void> Coordination::run() {
  auto backoff = std::chrono::milliseconds(100);
  while (!stopping_) {
    if (co_await session()) backoff = std::chrono::milliseconds(100);
    if (stopping_) break;
    co_await pause(backoff);
    backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
  }
  if (on_finished_) on_finished_();
}

// False means that no connection was made; true means that a session was opened, even if a watch
// then failed.
awaitable<bool> Coordination::session() {
  auto connected = co_await zk::Client::connect(strand_, connect_string_, options_);
  if (!connected) {
    log::warn(kZkTarget, "ZooKeeper at {} unreachable: {}", connect_string_, connected.error().to_string());
    co_return false;
  }
  client_ = std::make_shared<zk::Client>(std::move(*connected));
  log::info(kZkTarget, "ZooKeeper session 0x{:x} opened with a timeout of {} ms", client_->session_id(),
            client_->negotiated_timeout().count());
  auto finish = [&]() -> awaitable<void> {
    // client_ is emptied before the close suspends, so a schema read that runs meanwhile finds no
    // client and gives up. When the node is not stopping, the client is just released.
    auto c = std::move(client_);
    if (stopping_) {
      if (auto closed = co_await c->close(); !closed)
        log::warn(kZkTarget, "Closing the ZooKeeper session failed: {}", closed.error().to_string());
    }
  };
  // One statement per co_await, each result named: GCC 12 mishandles
  // awaits inside larger expressions.
  auto size_w = co_await client_->add_watch(std::string(kNodeCountPath), zk::AddWatchMode::Persistent);
  if (!size_w) {
    log::warn(kZkTarget, "Watching {} failed: {}", kNodeCountPath, size_w.error().to_string());
    co_await finish();
    co_return true;
  }
  auto schemas_w = co_await client_->add_watch(std::string(kSchemasPath), zk::AddWatchMode::PersistentRecursive);
  if (!schemas_w) {
    log::warn(kZkTarget, "Watching {} failed: {}", kSchemasPath, schemas_w.error().to_string());
    co_await finish();
    co_return true;
  }
  // Read after the watches are set, so a change made just after this read still raises an event.
  co_await load_size();
  // Changes made while no session watched were missed.
  if (tables_) tables_->forget_all();
  // Registration belongs to one session and starts over with the next, whereas announced_ outlives
  // sessions and keeps on_ready_ from being called again.
  bool registered = false;
  const std::string prefix = std::string(kSchemasPath) + "/";
  for (;;) {
    if (!registered && !stopping_) {
      registered = co_await register_node();
      if (registered && !announced_) {
        announced_ = true;
        if (on_ready_) on_ready_();
      }
    }
    // Checked again after registering, which may have suspended while stop() ran. Nothing suspends
    // between here and the wait below, so a cancel of wake_ cannot fall in between and be lost.
    if (stopping_) break;
    if (!size_w->ready() && !schemas_w->ready()) {
      using namespace asio::experimental::awaitable_operators;
      if (registered) {
        co_await (size_w->wait_ready() || schemas_w->wait_ready() || wake_.async_wait(asio::as_tuple(use_awaitable)));
      } else {
        // Held by another process (one that went, whose session has not
        // expired yet): try again shortly.
        asio::steady_timer retry(strand_, std::chrono::milliseconds(500));
        co_await (size_w->wait_ready() || schemas_w->wait_ready() || wake_.async_wait(asio::as_tuple(use_awaitable)) ||
                  retry.async_wait(asio::as_tuple(use_awaitable)));
      }
      continue;
    }
    bool ended = false;
    while (auto e = size_w->try_take()) {
      // Connection events other than a reconnect are passed over; after a reconnect the size is
      // read again.
      if (e->event_type != zk::EventType::None || e->keeper_state == zk::KeeperState::SyncConnected)
        co_await load_size();
    }
    while (auto e = schemas_w->try_take()) {
      // A change of "/vorn-schema/hx/t1" forgets "t1". An event on "/vorn-schema/hx" itself lacks
      // the trailing slash and names no table.
      if (e->event_type != zk::EventType::None && e->path && e->path->starts_with(prefix)) {
        // "/vorn-schema/hx/<table>" itself; nothing lies deeper.
        if (tables_) tables_->forget(std::string_view(*e->path).substr(prefix.size()));
      } else if (e->event_type == zk::EventType::None && e->keeper_state == zk::KeeperState::SyncConnected) {
        if (tables_) tables_->forget_all();
      }
    }
    // Looked at after both queues are drained, so events that came before the end still take
    // effect.
    for (auto* w : {&*size_w, &*schemas_w}) {
      if (const auto* why = w->end_reason()) {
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
  if (!data) {
    log::warn(kZkTarget, "Reading {} failed: {}", kNodeCountPath, data.error().to_string());
    co_return;
  }
  const std::string text(data->begin(), data->end());
  const auto n = parse_size(text);
  if (!n) {
    // The node's bytes may be anything, so the log gets at most 64 of them, made valid UTF-8. The
    // size read earlier stays in force.
    log::warn(kZkTarget, "{} holds \"{}\", not a cluster size", kNodeCountPath,
              utf8_lossy(std::string_view(text).substr(0, 64)));
    co_return;
  }
  cluster_size_.store(*n, std::memory_order_relaxed);
}

awaitable<bool> Coordination::register_node() {
  auto c = client_;
  const std::string path = zk::child_path(kNodesPath, fmt::format("node-{}", index_));
  const zk::Bytes mine(address_.begin(), address_.end());
  // A missing parent is the one case that goes round again: create it, or find that another node
  // just did, then retry. Other failures return at once, and session() tries again later.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto made = co_await c->create(path, mine, zk::open_acl_unsafe(), zk::CreateMode::Ephemeral);
    if (made) {
      log::info(kZkTarget, "Registered as {} with address {}", path, address_);
      co_return true;
    }
    if (is(made.error(), zk::ErrorCode::NoNode)) {
      auto parent = co_await c->create(std::string(kNodesPath), {}, zk::open_acl_unsafe());
      if (parent || is(parent.error(), zk::ErrorCode::NodeExists)) continue;
    }
    if (is(made.error(), zk::ErrorCode::NodeExists)) {
      log::warn(kZkTarget, "{} is held by another process; waiting until it goes", path);
      co_return false;
    }
    log::warn(kZkTarget, "Registering as {} failed: {}", path, made.error().to_string());
    co_return false;
  }
  co_return false;
}

std::optional<Schema> Coordination::read_schema(const std::string& name) {
  auto here = read_schema_here(name);
  // Blocks the calling thread until the strand has run the read. The pool has a single thread, so
  // a call from that thread would wait for itself for ever.
  return asio::co_spawn(strand_, std::move(here), asio::use_future).get();
}

awaitable<std::optional<Schema>> Coordination::read_schema_here(std::string name) {
  // This copy keeps the client alive across the read, since session() may drop client_ in the
  // meantime. It is null between sessions.
  auto c = client_;
  // The name comes from a client: it must name one node below the schemas,
  // never a path elsewhere in the tree.
  if (!c || stopping_ || !zk::validate_node_name(name)) co_return std::nullopt;
  auto data = co_await c->get_data(zk::child_path(kSchemasPath, name));
  if (!data) {
    // A missing node just means that there is no such table, so it is not logged. The caller gets
    // the same empty result for every failure.
    if (!is(data.error(), zk::ErrorCode::NoNode))
      log::warn(kZkTarget, "Reading the schema of {} failed: {}", name, data.error().to_string());
    co_return std::nullopt;
  }
  auto schema = schema_from_json(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
  if (!schema) {
    log::warn(kZkTarget, "Ignoring table {}: {}", name, schema.error().to_string());
    co_return std::nullopt;
  }
  co_return std::move(*schema);
}

}  // namespace kvex::benchnode
