// The session's picture of the cluster, connecting it, and merging what the
// nodes answer.
#pragma once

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

struct ClusterView {
  std::uint64_t size = 0;                          // N
  std::vector<coord::Node> nodes;                  // live nodes, by child name
  std::vector<Schema> schemas;                     // in the service's order
  std::vector<coord::UnreadableTable> unreadable;  // tables whose schema cannot be read
};

// "[Node(0, \"a:1\"), Node(1, \"b:2\")]".
std::string nodes_text(const std::vector<coord::Node>& nodes);

// Checks liveness and connects every live node of the view: one connection
// per live node, in the view's order. A failure is logged as a warning.
boost::asio::awaitable<Result<proto::ConnectionSet>> connect_cluster(const ClusterView& view, const SessionConfig& cfg);

// The range-query answers of the nodes, in node order, joined: every node's
// parts behind the first's, or the first server error. Nodes answering with
// different row types give an internal server error naming both.
std::expected<Rows, ServerError> merge_range(std::vector<proto::Outcome> outcomes);

// Insert or delete counts summed; nothing when a node reported a negative value.
std::optional<std::uint64_t> merge_counts(const std::vector<proto::Outcome>& outcomes);

}  // namespace kvex
