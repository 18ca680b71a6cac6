// kvex-devnode: a storage node for development. It speaks the node protocol
// on 127.0.0.1, keeps its tables in memory, and registers itself in
// ZooKeeper, so the driver can be tried, tested and benchmarked end to end on
// one machine.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/signal_set.hpp>

#include "coordination.hpp"
#include "kvex/log/logger.hpp"
#include "kvex/runtime/runtime.hpp"
#include "options.hpp"
#include "server.hpp"

namespace {

using namespace kvex;
using namespace kvex::devnode;

int run(const NodeOptions& opts, zk::ClientOptions zk_options) {
  auto state = std::make_shared<NodeState>(opts.index);
  // Set before the server takes its first connection, and kept alive by the
  // lookups themselves.
  auto coord_slot = std::make_shared<std::shared_ptr<Coordination>>();
  TableLookup lookup = [coord_slot](std::string name) { return (*coord_slot)->lookup(std::move(name)); };
  RegistrationsSource registrations = [coord_slot] { return (*coord_slot)->registrations(); };
  ServerLimits limits;
  limits.request_delay = opts.request_delay;
  auto server = std::make_shared<Server>(state, lookup, registrations, limits);
  auto port = server->listen(opts.port);
  if (!port) {
    log::error(kLogTarget, "{}", port.error().to_string());
    std::fprintf(stderr, "kvex-devnode: %s\n", port.error().to_string().c_str());
    return 1;
  }
  const std::string address = server->address();
  log::info(kLogTarget, "Node {} listening on {}", opts.index, address);
  auto coord = std::make_shared<Coordination>(state, opts.zk, address, std::move(zk_options));
  coord->delay_nodes_watch(opts.nodes_watch_delay);
  coord->delay_copy(opts.copy_delay);
  *coord_slot = coord;
  server->serve();

  std::promise<void> finished;
  auto finished_future = finished.get_future();
  std::promise<int> stop_signal;
  auto stop_future = stop_signal.get_future();
  boost::asio::signal_set signals(runtime(), SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int sig) {
    if (!ec) stop_signal.set_value(sig);
  });

  coord->start(
      [address] {
        // Scripts and tests wait for this line.
        std::printf("ready %s\n", address.c_str());
        std::fflush(stdout);
      },
      [&finished] { finished.set_value(); });

  const int sig = stop_future.get();
  log::info(kLogTarget, "Signal {}: stopping", sig);
  server->stop();
  coord->stop();
  // Closing the session removes the registration at once; do not wait for
  // ever on a ZooKeeper that is gone.
  if (finished_future.wait_for(std::chrono::seconds(5)) != std::future_status::ready)
    log::warn(kLogTarget, "ZooKeeper session not closed in time; its registration goes when it expires");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A reader that went away must not kill the node through a write to its pipe.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string_view> args(argv + 1, argv + argc);
  auto opts = parse_options(args);
  if (!opts) {
    std::fprintf(stderr, "kvex-devnode: %s\n%s", opts.error().to_string().c_str(), usage_text().c_str());
    return 2;
  }
  if (opts->help) {
    std::fputs(usage_text().c_str(), stdout);
    return 0;
  }
  auto zk_options = Coordination::options_for(opts->zk_session_timeout);
  if (!opts->zk_auth_env.empty()) {
    // Read here, from the node's own environment: the secret never goes on
    // the command line, and is never printed.
    const char* credentials = std::getenv(opts->zk_auth_env.c_str());
    if (credentials == nullptr || *credentials == '\0') {
      std::fprintf(stderr, "kvex-devnode: the environment variable \"%s\" named by --zk-auth-env is %s\n",
                   opts->zk_auth_env.c_str(), credentials == nullptr ? "not set" : "empty");
      return 2;
    }
    zk_options.auth.push_back(zk::AuthInfo{"digest", zk::SecretBytes(std::string_view(credentials))});
  }
  log::init(opts->verbosity);
  const int rc = run(*opts, std::move(zk_options));
  std::fflush(stdout);
  std::fflush(stderr);
  // Connections may still be open on the runtime's threads; their state is
  // not torn down, the process simply ends.
  std::_Exit(rc);
}
