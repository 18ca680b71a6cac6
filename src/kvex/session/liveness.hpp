// Whether the cluster is usable: the shard layout and the two liveness rules.
//
// The cluster holds N shards and N nodes; shard i lives on node i and on node
// (i + 1) mod N. Under AllNodesLive every node must be registered; under
// EveryShardCovered at least half of them, and every shard on at least one.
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

// `live` holds the indexes of the registered nodes; indexes outside 0..N-1
// count as live but hold no shard.
Result<void> check_liveness(LivenessCheck rule, std::uint64_t n, std::span<const std::int32_t> live);

}  // namespace kvex
