// Whether the cluster is usable: the shard layout and the two liveness rules.
//
// The cluster holds N shards and N nodes; shard i lives on node i and on node
// (i + 1) mod N. Under AllNodesLive every node must be live; under
// EveryShardCovered at least half of them, and every shard answered by one.
//
// A node answers for the shard it replicates only while that shard's owner
// is not registered: an owner that is registered but cannot be reached
// therefore leaves its shard unanswered, its replica notwithstanding. So
// shard i is covered when node i is reachable, or when node i is not
// registered at all and node (i + 1) mod N is reachable.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "kvex/error/error_report.hpp"
#include "kvex/session/config.hpp"

namespace kvex {

struct NotEnoughLiveNodes {
  std::string message() const { return "Not enough live nodes"; }
};

struct ShardNotCovered {
  std::int32_t shard;
  std::string message() const { return "Primary and replica both down for shard " + std::to_string(shard); }
};

// `registered` holds the indexes of the registered nodes, `reachable` those
// of the ones that could be connected (the live ones). An index outside
// 0..N-1 is no node of this cluster and is not looked at; an index listed
// twice counts once.
Result<void> check_liveness(LivenessCheck rule, std::uint64_t n, std::span<const std::int32_t> registered,
                            std::span<const std::int32_t> reachable);

// The same when every registered node is reachable.
inline Result<void> check_liveness(LivenessCheck rule, std::uint64_t n, std::span<const std::int32_t> live) {
  return check_liveness(rule, n, live, live);
}

}  // namespace kvex
