// Connections to storage nodes: opening them, one request and its response
// (an exchange), and one operation spread over several nodes (a fan-out).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include "kvex/error/error_report.hpp"
#include "kvex/proto/framing.hpp"
#include "kvex/proto/messages.hpp"
#include "kvex/proto/reader.hpp"
#include "kvex/proto/response.hpp"

namespace kvex::proto {

namespace asio = boost::asio;

struct ConnectOptions {
  ProtoVersion version = ProtoVersion::V1_1;
  std::chrono::nanoseconds resp_timeout = std::chrono::seconds(120);
  // Makes the executor each new connection's I/O runs on: a strand of its
  // own lets a fan-out read its nodes on several threads at once. Unset,
  // a connection's I/O runs on the executor of whoever connects it.
  std::function<asio::any_io_executor()> make_executor = nullptr;
  // Makes the executor where each new connection moves its large transfers:
  // a request, or a response body, of at least kLendBytes. The socket is
  // lent there for the transfer and comes back after it, so the bulk of a
  // fan-out is read (and written) on several threads while small exchanges
  // stay where the connection lives, with no hand-off. Unset, or making
  // nothing, every transfer stays.
  std::function<std::optional<asio::any_io_executor>()> make_bulk_executor = nullptr;
};

// The size from which a transfer goes to the connection's bulk executor.
inline constexpr std::uint64_t kLendBytes = std::uint64_t{1} << 20;

// How an exchange ended, for whoever keeps count: a cancelled one (its
// operation ended first elsewhere) is not the node's doing.
enum class ExchangeEnd : std::uint8_t { Answered, Failed, Cancelled };

// Told of every exchange a fan-out runs on a connection, on the connection's
// executor; `sent` and `received` are the bytes that went over the socket.
class ExchangeMeter {
 public:
  virtual ~ExchangeMeter() = default;
  virtual void exchanged(ExchangeEnd end, std::chrono::nanoseconds took, std::uint64_t sent,
                         std::uint64_t received) = 0;
};

// A live node as the connection layer needs it.
struct NodeAddress {
  std::string addr;  // "host:port", "1.2.3.4:port" or "[v6]:port"
  std::int32_t index = 0;
};

// How reports name a node: Node(3, "10.0.0.3:7000"), its index and its
// address as the session names live nodes.
std::string node_name(const NodeAddress& node);

// The connection to one node. It carries one exchange at a time; after a
// failed or abandoned exchange its stream position is unknown and it must be
// dropped.
//
// Everything it does runs on its executor (its socket's): its exchanges, its
// idle timer, and its end. A connection made with an executor of its own
// (ConnectOptions::make_executor) is therefore let go of there, whoever
// drops the last reference. The one exception is a large transfer lent to
// the bulk executor (see lend): it runs there on a socket and reader of its
// own, while the connection waits for it.
class NodeConnection {
 public:
  NodeConnection(asio::ip::tcp::socket socket, ConnectOptions opts);
  NodeConnection(const NodeConnection&) = delete;
  NodeConnection& operator=(const NodeConnection&) = delete;

  asio::any_io_executor executor() { return socket_.get_executor(); }
  ProtoVersion version() const { return version_; }
  // The GUID of the last request sent (0 before the first).
  Guid last_guid() const { return guid_; }
  asio::ip::tcp::socket& socket() { return socket_; }
  // How reports of this connection's answers name its node: as node_name
  // does once the node is known, by its address before.
  const std::string& name() const { return name_; }
  void set_node(const NodeAddress& node) { name_ = node_name(node); }
  void set_address(std::string_view addr);

  asio::awaitable<Result<void>> send(std::uint32_t opcode, std::span<const asio::const_buffer> body);
  // One small request and its answer where both fit a buffer: the request
  // written at once when the socket takes it, the answer waited for with
  // one coroutine and read where it lies once it has all arrived. Anything
  // else (a large answer, one read in pieces) goes the general way.
  asio::awaitable<Result<Outcome>> exchange_small(std::uint32_t opcode, std::span<const asio::const_buffer> body,
                                                  RequestKind kind, const PlacementSlot* slot);
  asio::awaitable<Result<std::uint32_t>> read_header() { return read_response_header(reader_, guid_); }
  ByteReader& reader() { return reader_; }

  // Whether large transfers go to a bulk executor (see ConnectOptions).
  bool lends() const { return bulk_.has_value(); }
  // What a transfer does with the stream, from where it stands: reads from
  // it, writes to it (advancing the GUID counter for each request sent).
  using Transfer = std::function<asio::awaitable<Result<Outcome>>(ByteReader&, ByteWriter&, Guid&)>;
  // Lends the socket to the bulk executor and runs `transfer` there with a
  // reader that goes on from this one's place in the stream. On success the
  // socket, the bytes received past the transfer and the GUID come back. A
  // failed or cancelled transfer keeps the socket, which closes with it, so
  // the connection is left closed (it must be dropped in any case).
  asio::awaitable<Result<Outcome>> lend(Transfer transfer);

  // When the answer to the request last sent began to come (its header),
  // and when the last exchange ended.
  void answer_began(std::uint32_t body_bytes) {
    if (!began_) {
      began_ = true;
      began_at_ = std::chrono::steady_clock::now();
      if (counters_) counters_->answer_bytes.store(body_bytes, std::memory_order_relaxed);
    }
  }
  // Counts what goes over the connection for a caller (none: null). Set
  // and cleared only while no exchange runs.
  void count_into(std::shared_ptr<ExchangeCounters> c) {
    counters_ = std::move(c);
    reader_.count_into(counters_.get());
    writer_.count_into(counters_.get());
  }
  const std::shared_ptr<ExchangeCounters>& counters() const { return counters_; }
  void exchange_ended() { ended_at_ = std::chrono::steady_clock::now(); }
  std::chrono::steady_clock::time_point answer_began_at() const { return began_at_; }
  std::chrono::steady_clock::time_point exchange_ended_at() const { return ended_at_; }

  // Bytes over the socket since the connection was made.
  std::uint64_t bytes_sent() const { return writer_.sent() + lent_sent_; }
  std::uint64_t bytes_received() const { return reader_.received() + lent_received_; }
  // Who is told of this connection's exchanges (nobody by default).
  void set_meter(std::shared_ptr<ExchangeMeter> m) { meter_ = std::move(m); }
  const std::shared_ptr<ExchangeMeter>& meter() const { return meter_; }

 private:
  asio::ip::tcp::socket socket_;
  SocketReader reader_;
  SocketWriter writer_;
  std::array<std::uint8_t, kRequestHeaderSize> header_{};  // of the request being written
  Guid guid_;
  ProtoVersion version_;
  std::shared_ptr<ExchangeMeter> meter_;
  std::string name_;
  std::chrono::nanoseconds resp_timeout_;
  std::optional<asio::any_io_executor> bulk_;
  bool began_ = false;
  std::shared_ptr<ExchangeCounters> counters_;
  std::chrono::steady_clock::time_point began_at_{}, ended_at_{};
  std::uint64_t lent_sent_ = 0;
  std::uint64_t lent_received_ = 0;
};

using ConnectionSet = std::vector<std::shared_ptr<NodeConnection>>;

// Connects to one node; fails with the OS error of the last candidate tried.
asio::awaitable<Result<std::shared_ptr<NodeConnection>>> connect_node(std::string addr, ConnectOptions opts);

// Tries the addresses in order and keeps the first connection that succeeds.
asio::awaitable<Result<std::shared_ptr<NodeConnection>>> connect_first(std::vector<asio::ip::tcp::endpoint> candidates,
                                                                       ConnectOptions opts);

// A node that could not be connected.
struct TcpConnectFailed {
  std::string message() const { return "TCP connect failed"; }
};

// Connects every node at once; all or nothing.
asio::awaitable<Result<ConnectionSet>> connect_all(const std::vector<NodeAddress>& nodes, ConnectOptions opts);

// One request and its response on one connection; a slot places a range
// query's row block. A response body of kLendBytes or more is read where
// the connection lends its socket.
asio::awaitable<Result<Outcome>> exchange(NodeConnection& conn, const Request& req,
                                          const PlacementSlot* slot = nullptr);
// The same for a request that the exchange keeps alive: a large request is
// then sent where the connection lends its socket, and its answer read
// there.
asio::awaitable<Result<Outcome>> exchange(NodeConnection& conn, std::shared_ptr<const Request> req,
                                          const PlacementSlot* slot = nullptr);

struct Job {
  std::shared_ptr<NodeConnection> conn;
  std::shared_ptr<const Request> request;
};

// Runs `exchange()` on `c` and tells c's meter how it ended, however it
// ends: a cancelled one unwinds through here. `c` must have a meter.
template <class T, class F>
asio::awaitable<Result<T>> metered(NodeConnection& c, F exchange) {
  struct Metered {
    NodeConnection& c;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::uint64_t sent = c.bytes_sent(), received = c.bytes_received();
    ExchangeEnd end = ExchangeEnd::Cancelled;
    ~Metered() {
      c.meter()->exchanged(end, std::chrono::steady_clock::now() - start, c.bytes_sent() - sent,
                           c.bytes_received() - received);
    }
  } m{c};
  auto r = co_await exchange();
  const auto cs = co_await asio::this_coro::cancellation_state;
  m.end = r                                                 ? ExchangeEnd::Answered
          : cs.cancelled() != asio::cancellation_type::none ? ExchangeEnd::Cancelled
                                                            : ExchangeEnd::Failed;
  co_return r;
}

// Runs the exchanges at once, each on its connection's executor; outcomes in
// the order of the jobs, or the report of the first exchange that failed.
// The row blocks of a range query that every node answers in layout B are
// placed side by side in one arena (see Placement).
asio::awaitable<Result<std::vector<Outcome>>> fan_out(std::vector<Job> jobs);

}  // namespace kvex::proto
