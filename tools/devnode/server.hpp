// The node's TCP side: it accepts connections on 127.0.0.1 and serves each
// in a coroutine of its own. A connection whose requests cannot be read is
// closed; the others go on.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include "kvex/error/error_report.hpp"
#include "node_state.hpp"

namespace kvex::devnode {

namespace asio = boost::asio;

// Finds a table the node does not know yet (its schema may have been
// created a moment ago); null when there is none.
using TableLookup = std::function<asio::awaitable<std::shared_ptr<Table>>(std::string name)>;

// The registered nodes, read after the call was made (see
// Coordination::registrations); an error when the node must not answer.
using RegistrationsSource = std::function<asio::awaitable<Result<Registrations>>()>;

struct ServerLimits {
  // Largest body of a delete or range query read into memory; a larger one
  // is skipped and refused (inserts stream and have no such limit).
  std::uint32_t max_box_body = 64u << 20;
  // For benchmarks: every request is taken this much late, as a node
  // across a network would answer.
  std::chrono::microseconds request_delay{0};
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  Server(std::shared_ptr<NodeState> state, TableLookup lookup, RegistrationsSource registrations,
         ServerLimits limits = {});

  // Binds 127.0.0.1:port (0: any free port); connections wait in the
  // backlog until serve().
  Result<std::uint16_t> listen(std::uint16_t port);
  void serve();
  // Stops accepting; connections already open are left to finish.
  void stop();

  std::uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  NodeState& state() { return *state_; }
  const TableLookup& lookup() const { return lookup_; }
  const RegistrationsSource& registrations() const { return registrations_; }
  const ServerLimits& limits() const { return limits_; }
  std::uint64_t next_query_id() { return ++queries_; }

 private:
  asio::awaitable<void> accept_loop();

  std::shared_ptr<NodeState> state_;
  TableLookup lookup_;
  RegistrationsSource registrations_;
  ServerLimits limits_;
  asio::strand<asio::thread_pool::executor_type> strand_;
  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::atomic<std::uint64_t> queries_{0};
  std::atomic<std::uint64_t> connections_{0};
};

}  // namespace kvex::devnode
