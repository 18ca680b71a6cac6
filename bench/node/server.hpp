// The bench node's TCP side: it accepts connections on 127.0.0.1 and serves
// each on a thread of its own, over a blocking socket. A range query on a
// known table is answered with the table's prebuilt body as it lies in
// memory, or with an answer made as it is sent (the table's block, again
// and again); inserts are read past without keeping a row, and counted.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "kvex/error/error_report.hpp"
#include "tables.hpp"

namespace kvex::benchnode {

// How a large answer goes out.
enum class SendMethod : std::uint8_t {
  // writev of the header and the body's mapping: the kernel copies the
  // body into socket buffers.
  Writev,
  // sendfile from the body's memory file: the kernel hands its pages to
  // the socket, and only the receiver copies them.
  Sendfile,
};

struct ServerOptions {
  std::int32_t index = 0;
  // Every request is answered this much late, as a node across a network.
  std::chrono::microseconds request_delay{0};
  SendMethod send = SendMethod::Sendfile;
  // Answers smaller than this are written with writev whatever `send`
  // says: for them one call beats two.
  std::size_t sendfile_min = 64 * 1024;
  // Largest body of a delete or range query read into memory; a larger one
  // is skipped and refused.
  std::uint32_t max_box_body = 64u << 20;
};

// The cluster size, which an insert's share of the rows depends on (0 until
// it is known).
using ClusterSize = std::function<std::uint64_t()>;

// Of `count` rows sent to every one of `nodes` nodes, the ones node `index`
// counts as stored: the counts of all the nodes add up to `count`, as the
// shards of a real cluster's nodes do.
std::uint64_t insert_share(std::uint64_t count, std::int32_t index, std::uint64_t nodes);

class Server {
 public:
  Server(std::shared_ptr<Tables> tables, ClusterSize size, ServerOptions options);
  ~Server();

  // Binds 127.0.0.1:port (0: any free port) and starts accepting.
  Result<std::uint16_t> start(std::uint16_t port);
  // Stops accepting; open connections are left to end with the process.
  void stop();
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Connections being served (they end when their peer goes).
  std::uint64_t connections() const { return live_->load(); }

 private:
  void accept_loop();

  std::shared_ptr<Tables> tables_;
  ClusterSize size_;
  ServerOptions options_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::shared_ptr<std::atomic<std::uint64_t>> live_ = std::make_shared<std::atomic<std::uint64_t>>(0);
};

// Serves one connection until the peer closes it or sends what cannot be
// read; then closes the socket.
void serve_connection(int fd, Tables& tables, const ClusterSize& size, const ServerOptions& options);

}  // namespace kvex::benchnode
