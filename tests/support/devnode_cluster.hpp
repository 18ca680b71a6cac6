// A local cluster for tests: a coordination tree below its own chroot of a
// running ZooKeeper server, and kvex-devnode processes 0 to N-1 registered
// in it. Several clusters can share one server, each under its own chroot.
//
//   ZooKeeperServer zk;                        // support/zookeeper_server.hpp
//   DevCluster cluster(zk.address(), "/mytest", 3);
//   ASSERT_TRUE(cluster.ready()) << cluster.error();
//   cluster.create_table(schema);              // as the driver would
//   ... connect to cluster.connect_string() or to cluster.node(i).address() ...
//   cluster.node(1).stop();                    // SIGTERM: unregistered at once
//
// The tree is written with kazoo (support/zookeeper_tree.hpp), a client that
// is not ours.
#pragma once

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "kvex/schema/compat.hpp"
#include "support/devnode_process.hpp"
#include "support/zookeeper_tree.hpp"

namespace kvex::testing {

class DevCluster {
 public:
  // Writes "/node-count" = n, "/hexaplex-nodes" and "/vorn-schema/hx" below
  // `chroot` (which must be a fresh absolute path), then starts nodes 0 to
  // n-1 at once, each with `node_args` (kept for restarts), and waits until
  // each is ready.
  DevCluster(std::string zk_address, std::string chroot, std::size_t n, std::vector<std::string> node_args = {})
      : zk_address_(std::move(zk_address)), chroot_(std::move(chroot)), node_args_(std::move(node_args)) {
    // One kazoo session, paths taken from the root so the chroot is made too.
    nlohmann::json ops = nlohmann::json::array();
    ops.push_back({"set", chroot_ + "/node-count", std::to_string(n)});
    ops.push_back({"create", chroot_ + "/hexaplex-nodes", nullptr});
    ops.push_back({"create", chroot_ + "/vorn-schema/hx", nullptr});
    if (auto made = zk_tree(zk_address_, ops); !made.ok) {
      error_ = made.error;
      return;
    }
    for (std::size_t i = 0; i < n; ++i) {
      nodes_.push_back(std::make_unique<DevNodeProcess>());
      if (!nodes_.back()->launch(connect_string(), static_cast<int>(i), node_args_)) {
        error_ = "node " + std::to_string(i) + " could not be started";
        return;
      }
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (!nodes_[i]->wait_ready()) {
        error_ = "node " + std::to_string(i) + " did not get ready:\n" + nodes_[i]->log();
        return;
      }
    }
    ready_ = true;
  }

  bool ready() const { return ready_; }
  const std::string& error() const { return error_; }

  // The ZooKeeper connect string with the cluster's chroot, as the driver
  // and the nodes take it.
  std::string connect_string() const { return zk_address_ + chroot_; }
  std::size_t size() const { return nodes_.size(); }
  DevNodeProcess& node(std::size_t i) { return *nodes_[i]; }

  // Starts node i again (after stop or kill), with the cluster's node
  // arguments and then `extra`, and waits until it is ready.
  bool restart(std::size_t i, std::vector<std::string> extra = {}) {
    return nodes_[i]->start(connect_string(), static_cast<int>(i), args_with(std::move(extra)));
  }
  // The cluster's node arguments, then `extra`.
  std::vector<std::string> args_with(std::vector<std::string> extra) const {
    std::vector<std::string> all = node_args_;
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  }

  // kazoo operations below the chroot (see zk_tree.py).
  TreeResult tree(std::initializer_list<nlohmann::json> ops) const {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& op : ops) list.push_back(op);
    return zk_tree(connect_string(), list);
  }

  // Creates the table's schema node, as the driver does.
  TreeResult create_table(const Schema& schema) const {
    return tree({{"create", "/vorn-schema/hx/" + schema.name(), schema_to_json(schema)}});
  }
  TreeResult drop_table(const std::string& name) const { return tree({{"delete", "/vorn-schema/hx/" + name}}); }
  TreeResult set_node_count(std::uint64_t n) const { return tree({{"set", "/node-count", std::to_string(n)}}); }

  // Waits until exactly these node indexes are registered; false after the limit.
  bool wait_registered(const std::set<int>& want, std::chrono::seconds limit = std::chrono::seconds(30)) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      auto r = tree({{"children", "/hexaplex-nodes"}});
      if (r.ok) {
        std::set<int> have;
        for (const auto& name : r.results[0]) {
          const std::string s = name.get<std::string>();
          if (s.starts_with("node-")) have.insert(std::stoi(s.substr(5)));
        }
        if (have == want) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

 private:
  std::string zk_address_;
  std::string chroot_;
  std::vector<std::string> node_args_;
  std::vector<std::unique_ptr<DevNodeProcess>> nodes_;
  bool ready_ = false;
  std::string error_;
};

}  // namespace kvex::testing
