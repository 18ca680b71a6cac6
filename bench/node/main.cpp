// kvex-benchnode: a storage node stand-in for benchmarks. It speaks the node
// protocol on 127.0.0.1 and registers in ZooKeeper as a dev node does, but
// answers every range query on a known table with rows built once and sent
// from memory, and keeps nothing it is sent: what a benchmark measures
// against it is the client's own cost.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <string_view>
#include <vector>

#include "coordination.hpp"
#include "kvex/log/logger.hpp"
#include "options.hpp"
#include "server.hpp"

namespace {

using namespace kvex;
using namespace kvex::benchnode;

int run(const NodeOptions& opts, const sigset_t& stop_signals) {
  // Set before the server takes its first connection.
  auto coord_slot = std::make_shared<std::shared_ptr<Coordination>>();
  auto tables = std::make_shared<Tables>(
      opts.index, opts.rows, [coord_slot](const std::string& name) { return (*coord_slot)->read_schema(name); },
      opts.generate);
  auto size = [coord_slot] { return (*coord_slot)->cluster_size(); };
  Server server(tables, size, opts.server);
  auto port = server.start(opts.port);
  if (!port) {
    std::fprintf(stderr, "kvex-benchnode: %s\n", port.error().to_string().c_str());
    return 1;
  }
  const std::string address = server.address();
  auto coord = std::make_shared<Coordination>(opts.index, opts.zk, address, opts.zk_session_timeout);
  coord->set_tables(tables);
  *coord_slot = coord;
  log::info(kLogTarget, "Node {} listening on {}", opts.index, address);

  std::promise<void> finished;
  auto finished_future = finished.get_future();
  coord->start(
      [address] {
        // Scripts wait for this line.
        std::printf("ready %s\n", address.c_str());
        std::fflush(stdout);
      },
      [&finished] { finished.set_value(); });

  int sig = 0;
  sigwait(&stop_signals, &sig);
  log::info(kLogTarget, "Signal {}: stopping", sig);
  server.stop();
  coord->stop();
  // Closing the session removes the registration at once; do not wait for
  // ever on a ZooKeeper that is gone.
  if (finished_future.wait_for(std::chrono::seconds(5)) != std::future_status::ready)
    log::warn(kLogTarget, "ZooKeeper session not closed in time; its registration goes when it expires");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A reader that went away must not kill the node through a write to its
  // socket; the stop signals are taken by sigwait, so every thread started
  // from here on leaves them blocked.
  signal(SIGPIPE, SIG_IGN);
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  std::vector<std::string_view> args(argv + 1, argv + argc);
  auto opts = parse_options(args);
  if (!opts) {
    std::fprintf(stderr, "kvex-benchnode: %s\n%s", opts.error().to_string().c_str(), usage_text().c_str());
    return 2;
  }
  if (opts->help) {
    std::fputs(usage_text().c_str(), stdout);
    return 0;
  }
  log::init(opts->verbosity);
  const int rc = run(*opts, stop_signals);
  std::fflush(stdout);
  std::fflush(stderr);
  // Connection threads may still run; the process simply ends.
  std::_Exit(rc);
}
