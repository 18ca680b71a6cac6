// The node's side of ZooKeeper: it registers the node as the ephemeral
// "/hexaplex-nodes/node-<index>" holding its address, and follows the
// cluster size ("/node-count"), the live nodes ("/hexaplex-nodes") and the
// table schemas ("/vorn-schema/hx") through persistent watches. A lost
// session is replaced by a new one, which registers again.
//
// The watches tell the node of a change some time after ZooKeeper made it,
// and a client that learnt of the same change through its own watch may ask
// the node before then. So the shards the node answers for are decided from
// the registrations read for the request (`registrations`), never from what
// the watch last said; while ZooKeeper does not answer, from the last ones
// read, for as long as they are sure to hold (see registrations_here).
//
// A node that registers (at start, or after losing its registration) first
// copies the rows of its two shards from the neighbours that hold them, and
// answers clients only once it has (see NodeState::term). It copies after
// registering: from then on its successor no longer counts rows of its
// shard as stored, so every insert acknowledged without this node is in
// the copy. A neighbour that does not answer either (it lost its session
// too, or started anew) still answers the copy at once, with its rows or
// with word that it holds none better (see catch_up): the shard's rows can
// come to it from no one but the asking node, so waiting for it gains
// nothing.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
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
               zk::ClientOptions options);

  // The ZooKeeper client's options for a node whose session asks for this
  // timeout.
  static zk::ClientOptions options_for(std::chrono::milliseconds session_timeout);

  // For tests only, before start(): each change of the live nodes is taken
  // in this long after ZooKeeper reported it, as on a node too busy to
  // handle its watch at once. No answer may depend on it.
  void delay_nodes_watch(std::chrono::milliseconds d) { nodes_watch_delay_ = d; }
  // For tests only, before start(): the node waits this long before it
  // copies its shards, as a node copying many rows takes long.
  void delay_copy(std::chrono::milliseconds d) { copy_delay_ = d; }

  // Runs on the coordination strand until stop(); `on_ready` is called once,
  // the first time the node is registered, has read the tree and answers.
  void start(std::function<void()> on_ready, std::function<void()> on_finished);
  // Closes the session (which removes the registration) and ends the run.
  void stop();

  // The schema of one table, read from ZooKeeper now; for names the node does
  // not know yet. Null when there is no such table.
  asio::awaitable<std::shared_ptr<Table>> lookup(std::string name);

  // The registered nodes as ZooKeeper holds them, read after this call was
  // made: a request that has arrived is answered from a view at least as new
  // as the one its sender acted on. Calls that come while a read is under
  // way share the next one. While ZooKeeper does not answer, the last
  // registrations read, at once, as long as they are sure to hold. Fails
  // (NotRegistered) when this node holds no registration of its own, and
  // (ZooKeeperSilent) when it cannot tell.
  asio::awaitable<Result<Registrations>> registrations();

 private:
  asio::awaitable<std::shared_ptr<Table>> lookup_here(std::string name);
  asio::awaitable<Result<Registrations>> registrations_here();
  // Reads the registrations while calls wait for a read begun after them.
  asio::awaitable<void> read_registrations();
  asio::awaitable<Result<Registrations>> read_registrations_once();
  // Reads the registrations every kHeartbeat while the session lasts: the
  // last ones read stay recent, and a ZooKeeper that stops answering is
  // noticed before a request has to wait for it.
  asio::awaitable<void> keep_reading(std::shared_ptr<zk::Client> c);
  // True when this session's ZooKeeper does not answer: its client is
  // connecting again, or a read has been under way for longer than
  // patience().
  bool zookeeper_silent() const;
  // How long a read may take before ZooKeeper counts as silent: several
  // times the slowest of the last reads, within bounds, so a machine that
  // is merely busy is waited for.
  std::chrono::steady_clock::duration patience() const;
  // The last registrations read, when they still hold for this term and
  // this session (see registrations_here).
  std::optional<Registrations> last_registrations() const;
  asio::awaitable<void> run();
  // One ZooKeeper session, from its start to its end; false when none was opened.
  asio::awaitable<bool> session();
  asio::awaitable<void> load_size();
  asio::awaitable<void> load_nodes();
  asio::awaitable<void> load_schemas();
  // True when the node is registered and answers (its term has begun).
  asio::awaitable<bool> ensure_registered();
  // Creates the registration; true when it is this session's.
  asio::awaitable<bool> register_node();
  // After the node registers, before it answers: copies the rows of its two
  // shards from the neighbours that hold them (node index+1 the replica of
  // the own shard, node index-1 the other's own). A node that starts anew,
  // or comes back after losing its registration, so answers with every row
  // of its shards.
  asio::awaitable<void> catch_up();
  // Copied: the source's rows replaced ours (or no rows of it were
  // better); NoSource: that node is not registered; Failed: it did not
  // answer with them.
  enum class CopyOutcome : std::uint8_t { Copied, NoSource, Failed };
  static constexpr int kCopyAttempts = 20;
  static constexpr std::chrono::milliseconds kCopyRetry{500};
  // Copies the shard in `slot` of every table from `node`: NoSource when
  // that node is not registered, Failed when it did not answer with them.
  asio::awaitable<CopyOutcome> copy_shard(const Placement& p,
                                          const std::vector<std::pair<std::string, std::shared_ptr<Table>>>& tables,
                                          std::uint64_t node, Slot slot);
  asio::awaitable<void> pause(std::chrono::milliseconds d);
  std::string own_path() const;

  std::shared_ptr<NodeState> state_;
  std::string connect_string_;
  std::string address_;
  zk::ClientOptions options_;
  // The ZooKeeper session runs on a thread of its own: requests that keep
  // the shared pool's threads busy for seconds (a large query, a copy) must
  // not hold up its pings, or the session expires and the registration goes
  // with it. The node keeps its Coordination until the process ends.
  asio::thread_pool thread_{1};
  asio::strand<asio::thread_pool::executor_type> strand_;
  asio::steady_timer wake_;  // parked at "never"; cancelled by stop()
  // Shared with lookups in flight, so a session ending under them cannot
  // pull the client away.
  std::shared_ptr<zk::Client> client_;
  std::function<void()> on_ready_, on_finished_;
  bool stopping_ = false;
  bool announced_ = false;
  bool registered_ = false;  // this session holds the registration
  // A create of this session got no answer: a registration holding our
  // address may be the one it made.
  bool create_unanswered_ = false;
  std::chrono::milliseconds nodes_watch_delay_{0};
  std::chrono::milliseconds copy_delay_{0};

  static constexpr std::chrono::milliseconds kHeartbeat{500};
  static constexpr std::chrono::milliseconds kMinPatience{250};
  static constexpr std::chrono::milliseconds kMaxPatience{2000};
  static constexpr std::size_t kLatencies = 16;

  // Reads of the registrations for requests: `reads_started_` and
  // `reads_done_` count them, a call needs one numbered above the count
  // started when it came, and `reads_wanted_` is the highest number needed.
  // `read_done_` is parked at "never" and cancelled to wake the callers.
  std::uint64_t reads_started_ = 0, reads_done_ = 0, reads_wanted_ = 0;
  bool reading_ = false;
  std::chrono::steady_clock::time_point read_began_;  // of the read under way
  Result<Registrations> last_read_;
  // The last registrations read, answered while ZooKeeper is silent: when
  // the read was sent, and the count of copies by the node before then.
  struct LastGood {
    Registrations regs;
    std::chrono::steady_clock::time_point sent;
    std::uint64_t prev_copies = 0;
  };
  std::optional<LastGood> last_good_;
  // How long the last reads took, the ones that came back in time.
  std::array<std::chrono::steady_clock::duration, kLatencies> latencies_{};
  std::size_t latency_at_ = 0;
  asio::steady_timer read_done_;
};

}  // namespace kvex::devnode
