// The command line of kvex-devnode.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "kvex/error/error_report.hpp"

namespace kvex::devnode {

inline constexpr std::chrono::milliseconds kDefaultZkSessionTimeout{30000};

struct NodeOptions {
  std::string zk;           // connect string of the ZooKeeper ensemble, chroot allowed
  std::int32_t index = -1;  // the node's number in the cluster
  std::uint16_t port = 0;   // 0: any free port
  std::uint8_t verbosity = 0;
  // Asked of ZooKeeper for the node's session (the server bounds it by its
  // minSessionTimeout and maxSessionTimeout). Long, as a real deployment
  // has it: a node keeps its registration, and answers from the
  // registrations it last read, through a ZooKeeper outage or a stalled
  // machine this long; a node that dies without closing its session is
  // seen gone only this long after.
  std::chrono::milliseconds zk_session_timeout{kDefaultZkSessionTimeout};
  // For tests: changes of the live nodes are taken in this much later (see
  // Coordination::delay_nodes_watch).
  std::chrono::milliseconds nodes_watch_delay{0};
  // For tests: the node waits this much before it copies its shards (see
  // Coordination::delay_copy).
  std::chrono::milliseconds copy_delay{0};
  // For benchmarks: every request is taken this many µs late.
  std::chrono::microseconds request_delay{0};
  // The environment variable whose "user:password" the node sends to
  // ZooKeeper as digest credentials on every connection, for ensembles that
  // insist on them; empty: none. The name, not the secret, is on the
  // command line, where every user of the machine can read it.
  std::string zk_auth_env;
  bool help = false;
};

// A command line that cannot be used; the text says why.
struct UsageError {
  std::string text;
  std::string message() const { return text; }
};

// Reads the arguments after the program name:
//   --zk <connect string> --index <i> [--port <p>] [-v|-vv|-vvv|--verbose <n>]
//   [--zk-session-timeout <ms>] [--nodes-watch-delay <ms>] [--copy-delay <ms>]
//   [--request-delay <us>] [--zk-auth-env <name>] [--help]
// Options also take their value after "=" ("--index=2").
Result<NodeOptions> parse_options(std::span<const std::string_view> args);

std::string usage_text();

}  // namespace kvex::devnode
