// The value a session is started from.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "kvex/proto/messages.hpp"

namespace kvex {

// The rule that decides whether the cluster is usable.
enum class LivenessCheck : std::uint8_t {
  EveryShardCovered = 0,  // every shard held by at least one live node
  AllNodesLive = 1,       // all N nodes live
};

// A length of time as whole seconds and nanoseconds.
struct Duration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;

  // Saturates at the largest representable nanosecond count.
  std::chrono::nanoseconds to_chrono() const;
  // "120s", "1.5s", "0.000000001s".
  std::string to_string() const;
  friend bool operator==(const Duration&, const Duration&) = default;
};

struct SessionConfig {
  std::string zk_conn_str;  // the coordination service's connect string, as given
  ProtoVersion proto_version = ProtoVersion::V1_1;
  Duration resp_timeout{120, 0};
  LivenessCheck liveness_check = LivenessCheck::EveryShardCovered;

  explicit SessionConfig(std::string conn_str) : zk_conn_str(std::move(conn_str)) {}

  SessionConfig& liveness_all_nodes_live() {
    liveness_check = LivenessCheck::AllNodesLive;
    return *this;
  }
  SessionConfig& liveness_every_shard_covered() {
    liveness_check = LivenessCheck::EveryShardCovered;
    return *this;
  }

  // `SessionConfig { zk_conn_str: "zk1:2181", proto_version: V1_1,
  // resp_timeout: 120s, liveness_check: EveryShardCovered }` on one line.
  std::string to_string() const;
  friend bool operator==(const SessionConfig&, const SessionConfig&) = default;
};

const char* to_string(ProtoVersion v);
const char* to_string(LivenessCheck l);

}  // namespace kvex
