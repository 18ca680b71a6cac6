// The command line of kvex-devnode.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "kvex/error/error_report.hpp"

namespace kvex::devnode {

struct NodeOptions {
  std::string zk;           // connect string of the ZooKeeper ensemble, chroot allowed
  std::int32_t index = -1;  // the node's number in the cluster
  std::uint16_t port = 0;   // 0: any free port
  std::uint8_t verbosity = 0;
  // For tests: changes of the live nodes are taken in this much later (see
  // Coordination::delay_nodes_watch).
  std::chrono::milliseconds nodes_watch_delay{0};
  // For tests: the node waits this much before it copies its shards (see
  // Coordination::delay_copy).
  std::chrono::milliseconds copy_delay{0};
  // For benchmarks: every request is taken this many µs late.
  std::chrono::microseconds request_delay{0};
  bool help = false;
};

// A command line that cannot be used; the text says why.
struct UsageError {
  std::string text;
  std::string message() const { return text; }
};

// Reads the arguments after the program name:
//   --zk <connect string> --index <i> [--port <p>] [-v|-vv|-vvv|--verbose <n>]
//   [--nodes-watch-delay <ms>] [--copy-delay <ms>] [--help]
// Options also take their value after "=" ("--index=2").
Result<NodeOptions> parse_options(std::span<const std::string_view> args);

std::string usage_text();

}  // namespace kvex::devnode
