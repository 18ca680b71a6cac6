// The node's side of ZooKeeper: it registers the node as the ephemeral
// "/hexaplex-nodes/node-<index>" holding its address, and follows the
// cluster size ("/node-count"), the live nodes ("/hexaplex-nodes") and the
// table schemas ("/vorn-schema/hx") through persistent watches. A lost
// session is replaced by a new one, which registers again.
#pragma once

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

#include "kvex/proto/connection.hpp"
#include "kvex/zk/client.hpp"
#include "node_state.hpp"

namespace kvex::devnode {

namespace asio = boost::asio;

inline constexpr std::string_view kNodeCountPath = "/node-count";
inline constexpr std::string_view kNodesPath = "/hexaplex-nodes";
inline constexpr std::string_view kSchemasPath = "/vorn-schema/hx";

// "/node-count": decimal digits, one optional leading "+".
std::optional<std::uint64_t> parse_cluster_size(std::string_view text);
// A child of "/hexaplex-nodes": "node-" and a signed 32-bit number.
std::optional<std::int32_t> parse_node_name(std::string_view name);

class Coordination : public std::enable_shared_from_this<Coordination> {
 public:
  Coordination(std::shared_ptr<NodeState> state, std::string connect_string, std::string address,
               zk::ClientOptions options = default_options());

  static zk::ClientOptions default_options();

  // Runs on the coordination strand until stop(); `on_ready` is called once,
  // the first time the node is registered and has read the tree.
  void start(std::function<void()> on_ready, std::function<void()> on_finished);
  // Closes the session (which removes the registration) and ends the run.
  void stop();

  // The schema of one table, read from ZooKeeper now; for names the node does
  // not know yet. Null when there is no such table.
  asio::awaitable<std::shared_ptr<Table>> lookup(std::string name);

 private:
  asio::awaitable<std::shared_ptr<Table>> lookup_here(std::string name);
  asio::awaitable<void> run();
  asio::awaitable<void> session();
  asio::awaitable<void> load_size();
  asio::awaitable<void> load_nodes();
  asio::awaitable<void> load_schemas();
  // True when the node's registration holds this node's address.
  asio::awaitable<bool> ensure_registered();
  // Before the node registers: copies the rows of its two shards from the
  // neighbours that hold them (node index+1 holds the replica of the own
  // shard and answers for it while this node is not registered; node
  // index-1 owns the other). A node that starts anew, or comes back after
  // losing its session, so answers with every row of its shards.
  asio::awaitable<void> catch_up();
  asio::awaitable<void> pause(std::chrono::milliseconds d);
  std::string own_path() const;

  std::shared_ptr<NodeState> state_;
  std::string connect_string_;
  std::string address_;
  zk::ClientOptions options_;
  asio::strand<asio::thread_pool::executor_type> strand_;
  asio::steady_timer wake_;  // parked at "never"; cancelled by stop()
  // Shared with lookups in flight, so a session ending under them cannot
  // pull the client away.
  std::shared_ptr<zk::Client> client_;
  std::function<void()> on_ready_, on_finished_;
  bool stopping_ = false;
  bool announced_ = false;
  bool registered_ = false;
};

}  // namespace kvex::devnode
