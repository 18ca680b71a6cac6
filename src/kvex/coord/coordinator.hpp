// The session's view of the coordination service: the cluster size, the
// live storage nodes and the table schemas, as ZooKeeper holds them, and the
// three persistent watches through which the session hears of changes.
//
//   /node-count            the cluster size N, a decimal number
//   /hexaplex-nodes/node-I one child per live node, data: its address
//   /vorn-schema/hx/T      one child per table, data: its schema's JSON
//
// Every path is taken relative to the connect string's chroot. Nothing here
// runs on its own: the session's main task calls each operation, one at a
// time, on the client's executor.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kvex/error/error_report.hpp"
#include "kvex/log/targets.hpp"
#include "kvex/schema/schema.hpp"
#include "kvex/zk/client.hpp"

namespace kvex::coord {

namespace asio = boost::asio;

inline constexpr std::string_view kLogTarget = log::targets::kCoordinator;
inline constexpr std::string_view kNodeCountPath = "/node-count";
inline constexpr std::string_view kNodesPath = "/hexaplex-nodes";
inline constexpr std::string_view kSchemasPath = "/vorn-schema/hx";

enum class CoordErrorKind : std::uint8_t { CoordinatorUnreachable, PropertyCorrupted, PropertyMissing };

struct CoordError {
  CoordErrorKind kind = CoordErrorKind::CoordinatorUnreachable;
  std::string path;  // the property's path; empty for CoordinatorUnreachable

  // "Coordinator service unreachable", "Coordination property /x corrupted",
  // "Coordination property /x missing".
  std::string message() const;
};

// A table name that cannot be a single node name below the schema node.
struct InvalidTableName {
  std::string name;
  std::string reason;
  std::string message() const;
};

// The decoder's error for a number that does not parse.
struct ParseIntError {
  enum class Kind : std::uint8_t { Empty, InvalidDigit, PosOverflow, NegOverflow } kind;
  std::string message() const;
};

// The value a corrupted property holds, as stored: a frame of the
// property's report (between its CoordError and the cause), so that a
// caller can tell one bad value from another and name it.
struct StoredValue {
  std::string data;
  std::string message() const;
};

// One live storage node.
struct Node {
  std::int32_t index = 0;
  std::string address;

  // Node(3, "10.0.0.3:7000")
  std::string to_string() const;
  friend bool operator==(const Node&, const Node&) = default;
};

// A child of /hexaplex-nodes that registers no usable node: its name holds
// no index, or its data is not text. Registrations are written by parties
// outside this system, so one of these must never cost the cluster: the
// session decides what it means (see ClusterView).
struct StrayNode {
  std::string path;                   // the child's full path
  std::optional<std::int32_t> index;  // what its name gives, when it gives an index
  std::string data;                   // as stored: not necessarily UTF-8
  ErrorReport why;                    // PropertyCorrupted of its path over the cause

  // The same registration: the same path, index and data.
  bool same(const StrayNode& o) const { return path == o.path && index == o.index && data == o.data; }
};

struct LiveNodes {
  std::vector<Node> nodes;         // by child name, byte-wise
  std::vector<std::string> paths;  // each node's full path, in the same order
  std::vector<StrayNode> stray;    // in the same order
};

enum class ClusterChange : std::uint8_t { SizeChange, NodeUpDown };

// The connected client with its three persistent watches. Dropping it
// closes the ZooKeeper session, which removes the watches.
class Coordinator {
 public:
  Coordinator(zk::Client client, zk::Watch size, zk::Watch nodes, zk::Watch schemas)
      : client_(std::move(client)), size_(std::move(size)), nodes_(std::move(nodes)), schemas_(std::move(schemas)) {}

  zk::Client& client() { return client_; }
  zk::Watch& size_watch() { return size_; }
  zk::Watch& nodes_watch() { return nodes_; }
  zk::Watch& schema_watch() { return schemas_; }

  // Whether wait_cluster_change or wait_schema_change would return at once.
  // A loop that waits on several sources should race the watches'
  // wait_ready() (which takes nothing) and call those two only when ready:
  // a wait that takes an event and then loses a race drops that event.
  bool cluster_change_ready() const { return size_.ready() || nodes_.ready(); }
  bool schema_change_ready() const { return schemas_.ready(); }

  // Whose ready event wait_cluster_change takes first; flips on every call.
  bool next_size_first() {
    size_first_ = !size_first_;
    return size_first_;
  }

 private:
  zk::Client client_;
  zk::Watch size_;
  zk::Watch nodes_;
  zk::Watch schemas_;
  bool size_first_ = false;
};

// Connects and adds the persistent watch on /node-count, then the recursive
// ones on /hexaplex-nodes and /vorn-schema/hx, in that order. Every failure
// is CoordinatorUnreachable on top of the client's error.
asio::awaitable<Result<Coordinator>> connect_coordinator(asio::any_io_executor ex, std::string connect_string,
                                                         zk::ClientOptions options);
// The same with the default options (see zk::Client::connect).
inline asio::awaitable<Result<Coordinator>> connect_coordinator(asio::any_io_executor ex, std::string connect_string) {
  return connect_coordinator(std::move(ex), std::move(connect_string), zk::ClientOptions{});
}

// A table whose schema node cannot be read: not UTF-8, or not a schema.
struct UnreadableTable {
  std::string name;
  ErrorReport why;  // PropertyCorrupted of its path over the reader's error
};

// The tables of the coordination service. One unreadable schema node costs
// that table only: the others stay usable.
struct SchemaList {
  std::vector<Schema> schemas;              // in the order the service lists them
  std::vector<UnreadableTable> unreadable;  // in the same order
};

// These three log their failure (error level, target kLogTarget) and return it.
// A size that is not a positive number is PropertyCorrupted, with the
// value as a StoredValue frame.
asio::awaitable<Result<std::uint64_t>> load_cluster_size(zk::Client& client);
// Fails only when the list or a child's data cannot be had at all; a child
// that vanished since the list was read is left out, and one that
// registers no usable node is a StrayNode.
asio::awaitable<Result<LiveNodes>> load_live_nodes(zk::Client& client);
// Fails only when the list or a node's data cannot be had at all; a node
// that vanished since the list was read is left out. A node that holds no
// schema of its own name, or one that table creation refuses, is unreadable.
asio::awaitable<Result<SchemaList>> load_schemas(zk::Client& client);

// A table name that is one valid node name below the schema node (so it
// cannot reach other parts of the tree); InvalidTableName otherwise.
Result<void> check_table_name(std::string_view name);

// The next change of either cluster watch; when both have one, the watch
// looked at first alternates from call to call. Logs it at info level.
asio::awaitable<Result<ClusterChange>> wait_cluster_change(Coordinator& c);
// The next event of the schema watch.
asio::awaitable<Result<zk::WatchedEvent>> wait_schema_change(Coordinator& c);

// True if created, false if the table exists already. The node gets `acl`;
// an empty one means world:anyone with every permission, so that every
// client can read the schema and storage nodes may write below it.
asio::awaitable<Result<bool>> create_schema_node(zk::Client& client, const Schema& schema, std::vector<zk::Acl> acl);
inline asio::awaitable<Result<bool>> create_schema_node(zk::Client& client, const Schema& schema) {
  return create_schema_node(client, schema, std::vector<zk::Acl>{});
}
// True if deleted, false if there was no such table.
asio::awaitable<Result<bool>> delete_schema_node(zk::Client& client, std::string table);

// The value formats, exposed for tests. A cluster size is a positive number:
// a cluster of no nodes holds no shard, and would answer every query with
// nothing.
Result<std::uint64_t> parse_cluster_size(std::string_view text);
// The index after the first "/node-" of a child's full path.
Result<std::int32_t> parse_node_index(std::string_view full_path);

}  // namespace kvex::coord
