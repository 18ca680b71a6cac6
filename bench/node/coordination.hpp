// The bench node's side of ZooKeeper: it registers the node as the
// ephemeral "/hexaplex-nodes/node-<index>" holding its address, as a dev
// node does, so sessions find it; follows the cluster size ("/node-count");
// and reads a table's schema ("/vorn-schema/hx/<table>") when a request
// first names the table, forgetting it again when ZooKeeper reports a change
// below the schemas. A session that ends is replaced by a new one, which
// registers again. Unlike a dev node it reads nothing for a request once it
// knows the table: its answers do not depend on which nodes are live.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include "kvex/schema/schema.hpp"
#include "kvex/zk/client.hpp"
#include "tables.hpp"

namespace kvex::benchnode {

namespace asio = boost::asio;

inline constexpr std::string_view kLogTarget = "kvex_benchnode";

class Coordination : public std::enable_shared_from_this<Coordination> {
 public:
  Coordination(std::int32_t index, std::string connect_string, std::string address,
               std::chrono::milliseconds session_timeout);

  // The tables whose schemas changed are forgotten here.
  void set_tables(std::shared_ptr<Tables> tables) { tables_ = std::move(tables); }

  // Runs until stop(); `on_ready` is called once, when the node is first
  // registered.
  void start(std::function<void()> on_ready, std::function<void()> on_finished);
  // Closes the session, which removes the registration.
  void stop();

  // The schema of a table, read now; for Tables. Blocking: never call it
  // from the coordination thread.
  std::optional<Schema> read_schema(const std::string& name);
  // 0 until "/node-count" has been read.
  std::uint64_t cluster_size() const { return cluster_size_.load(std::memory_order_relaxed); }

 private:
  asio::awaitable<void> run();
  asio::awaitable<bool> session();
  asio::awaitable<void> load_size();
  asio::awaitable<bool> register_node();
  asio::awaitable<std::optional<Schema>> read_schema_here(std::string name);
  asio::awaitable<void> pause(std::chrono::milliseconds d);

  std::int32_t index_;
  std::string connect_string_;
  std::string address_;
  zk::ClientOptions options_;
  std::shared_ptr<Tables> tables_;
  // ZooKeeper on a thread of its own: connections never run here, so its
  // pings are never held up.
  asio::thread_pool thread_{1};
  asio::strand<asio::thread_pool::executor_type> strand_;
  asio::steady_timer wake_;  // parked at "never"; cancelled by stop()
  std::shared_ptr<zk::Client> client_;
  std::function<void()> on_ready_, on_finished_;
  bool stopping_ = false;
  bool announced_ = false;
  std::atomic<std::uint64_t> cluster_size_{0};
};

}  // namespace kvex::benchnode
