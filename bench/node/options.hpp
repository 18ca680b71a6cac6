// The command line of kvex-benchnode.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "generated.hpp"
#include "kvex/error/error_report.hpp"
#include "server.hpp"
#include "tables.hpp"

namespace kvex::benchnode {

struct NodeOptions {
  std::string zk;           // connect string of the ZooKeeper ensemble, chroot allowed
  std::int32_t index = -1;  // the node's number in the cluster
  std::uint16_t port = 0;   // 0: any free port
  std::uint8_t verbosity = 0;
  std::chrono::milliseconds zk_session_timeout{30000};
  RowCounts rows;
  GenerateOptions generate;
  ServerOptions server;
  bool help = false;
};

// A command line that cannot be used; the text says why.
struct UsageError {
  std::string text;
  std::string message() const { return text; }
};

// Reads the arguments after the program name:
//   --zk <connect string> --index <i> [--port <p>] [--rows <n>]
//   [--table-rows <table>=<n>[,<n>...]]... [--request-delay <us>]
//   [--generate[=block|exact]] [--send writev|sendfile] [--zk-session-timeout <ms>] [-v|-vv|-vvv] [--help]
// Options also take their value after "=" ("--index=2").
Result<NodeOptions> parse_options(std::span<const std::string_view> args);

std::string usage_text();

}  // namespace kvex::benchnode
