// The session's picture of the cluster, connecting it, and merging what the
// nodes answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kvex/coord/coordinator.hpp"
#include "kvex/error/server_error.hpp"
#include "kvex/proto/connection.hpp"
#include "kvex/schema/schema.hpp"
#include "kvex/session/config.hpp"

namespace kvex {

// Registrations in /hexaplex-nodes are written by parties outside this
// system. One whose index is outside 0..N-1, or whose name holds no index,
// is no node of this cluster: it is ignored (the session names it once in
// the log). One inside 0..N-1 is a node of the cluster even when its
// address cannot be used: it holds its shard for the nodes, which answer by
// who is registered, so it counts as registered but not live.
struct ClusterView {
  std::uint64_t size = 0;                          // N
  std::vector<coord::Node> nodes;                  // registrations, by child name
  std::vector<std::string> node_paths;             // each registration's path, in the same order
  std::vector<coord::StrayNode> stray;             // registrations that name no usable node
  std::vector<Schema> schemas;                     // in the service's order
  std::vector<coord::UnreadableTable> unreadable;  // tables whose schema cannot be read

  // Whether a registration's index names one of the N nodes.
  bool in_cluster(std::int32_t index) const { return index >= 0 && static_cast<std::uint64_t>(index) < size; }
  // The registrations of nodes of this cluster, by child name.
  std::vector<coord::Node> members() const;
  // The stray registrations whose index names a node of this cluster.
  std::vector<const coord::StrayNode*> stray_members() const;
};

// "[Node(0, \"a:1\"), Node(1, \"b:2\")]".
std::string nodes_text(const std::vector<coord::Node>& nodes);

// The live nodes of the cluster, each connected once.
struct ClusterConnection {
  proto::ConnectionSet conns;
  std::vector<coord::Node> nodes;  // the node of each connection, in the same order
};

// The liveness rule failed because registered nodes could not be reached:
// the rule's text, then each such node and why, so that whoever reads the
// status or a failed call learns which node to look at.
struct UnreachableNodes {
  std::string rule;                // "Primary and replica both down for shard 1"
  std::vector<std::string> nodes;  // "Node(1, \"a:1\") cannot be reached: TCP connect failed - Connection refused"
  std::string message() const;
};

// Checks liveness and connects every live node of the cluster: one
// connection per member of the view that can be reached, in the view's
// order. A failure is logged as a warning. The connections live on `loop`
// (an index of the runtime's loops) where one is given, else on the
// caller's executor.
boost::asio::awaitable<Result<ClusterConnection>> connect_cluster(const ClusterView& view, const SessionConfig& cfg,
                                                                  std::optional<std::size_t> loop = std::nullopt);

// The range-query answers of the nodes, in node order, joined: every node's
// parts behind the first's, or the first server error. Nodes answering with
// different row types give an internal server error naming both.
std::expected<Rows, ServerError> merge_range(std::vector<proto::Outcome> outcomes);

// Insert or delete counts summed; nothing when a node reported a negative value.
std::optional<std::uint64_t> merge_counts(const std::vector<proto::Outcome>& outcomes);

}  // namespace kvex
