// The value a session is started from.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kvex/proto/messages.hpp"
#include "kvex/zk/auth.hpp"
#include "kvex/zk/tls_options.hpp"

namespace kvex {

// The rule that decides whether the cluster is usable.
enum class LivenessCheck : std::uint8_t {
  EveryShardCovered = 0,  // every shard held by at least one live node
  AllNodesLive = 1,       // all N nodes live
};

// How a session serves its callers: the one choice between the module's
// order and the sessions that keep serving (the C face, the kvex package).
enum class Serving : std::uint8_t {
  // One command at a time in arrival order; nothing is asked twice; a
  // coordination service lost for good (an expired session) ends the
  // session.
  OneAtATime = 0,
  // Data operations and table writes run beside the main loop, up to
  // max_in_flight at once, each on a connection set of its own; a range
  // query whose exchange failed, or that a change of the cluster
  // interrupted, is asked once more on a fresh view; a coordination service
  // lost for good is connected anew, with backoff, for as long as the
  // session lives, while data operations go on with the last view.
  KeepServing = 1,
};

// A length of time as whole seconds and nanoseconds.
struct Duration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;

  // A number of seconds as the faces take a time setting: above 0, finite
  // and at most 10^12 (some 31,700 years), rounded to the nanosecond;
  // nothing otherwise.
  static std::optional<Duration> from_seconds(double seconds);
  // Saturates at the largest representable nanosecond count.
  std::chrono::nanoseconds to_chrono() const;
  // "120s", "1.5s", "0.000000001s".
  std::string to_string() const;
  friend bool operator==(const Duration&, const Duration&) = default;
};

struct SessionConfig {
  std::string zk_conn_str;  // the coordination service's connect string, as given
  ProtoVersion proto_version = ProtoVersion::V1_1;
  Duration resp_timeout{120, 0};  // the longest silence of a node answering
  LivenessCheck liveness_check = LivenessCheck::EveryShardCovered;

  // How the session serves; the default is the module's. The printed form
  // leaves these out.
  Serving serving = Serving::OneAtATime;
  // With KeepServing: how many data operations (and table writes) may run
  // at once, each on a connection set of its own.
  std::uint32_t max_in_flight = 8;
  // The longest a call may take from the moment it is made, the wait for
  // its turn included; a call may ask for less.
  Duration call_timeout{300, 0};
  // The ZooKeeper session timeout asked for (the server clamps it): how
  // long ZooKeeper keeps the session, its watches and nothing else of ours,
  // while it hears nothing from us.
  Duration zk_session_timeout{10, 0};
  // How ZooKeeper servers given with "tcp+tls://" are verified (the
  // system's trust store by default), and the client certificate shown to
  // those that ask for one.
  zk::TlsOptions zk_tls;
  // Credentials sent to ZooKeeper on every connection, before any request
  // ("addauth"). Never printed; wiped when the configuration goes.
  std::vector<zk::AuthInfo> zk_auth;
  // The ACL of the schema nodes this session creates. Empty: world:anyone
  // with every permission, so that every client can read the schemas (and
  // storage nodes write below them).
  std::vector<zk::Acl> schema_acl;

  explicit SessionConfig(std::string conn_str) : zk_conn_str(std::move(conn_str)) {}

  SessionConfig& liveness_all_nodes_live() {
    liveness_check = LivenessCheck::AllNodesLive;
    return *this;
  }
  // What sessions that keep serving use (the C face, the kvex package):
  // several calls at once, reads asked again on a fresh view, a
  // coordination service connected anew.
  SessionConfig& keep_serving() {
    serving = Serving::KeepServing;
    return *this;
  }
  SessionConfig& liveness_every_shard_covered() {
    liveness_check = LivenessCheck::EveryShardCovered;
    return *this;
  }

  // `SessionConfig { zk_conn_str: "zk1:2181", proto_version: V1_1,
  // resp_timeout: 120s, liveness_check: EveryShardCovered }` on one line
  // (no credential ever appears in it).
  std::string to_string() const;
  friend bool operator==(const SessionConfig&, const SessionConfig&) = default;
};

const char* to_string(ProtoVersion v);
const char* to_string(LivenessCheck l);

}  // namespace kvex
