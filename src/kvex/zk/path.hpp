// ZooKeeper node paths: the rules the server holds them to (checked here
// before anything is sent, because the server checks only creates), node
// names, and the chroot that a connect string puts in front of every path.
#pragma once

#include <string>
#include <string_view>

#include "kvex/error/error_report.hpp"

namespace kvex::zk {

struct PathError {
  std::string path;
  std::string reason;
  std::string message() const;
};

// An absolute path: "/" or "/" followed by names separated by single "/",
// no trailing "/", no "." or ".." name, valid UTF-8 without control
// characters, without code points from U+D800 to U+F8FF or from U+FFF0 on.
Result<void> validate_path(std::string_view path);

// One path component: what may follow a parent path and a "/". Refuses "",
// anything holding "/", "." and "..", and the characters paths may not hold.
Result<void> validate_node_name(std::string_view name);

// The parent's path, a "/", and the name; the root has no extra "/".
std::string child_path(std::string_view parent, std::string_view name);

// The chroot of a connect string: prefixed on every path sent, taken off
// every path received.
class Chroot {
 public:
  Chroot() = default;
  // A valid path; "/" is the same as none.
  explicit Chroot(std::string root) : root_(root == "/" ? std::string() : std::move(root)) {}

  const std::string& root() const { return root_; }
  bool empty() const { return root_.empty(); }

  std::string to_server(std::string_view client_path) const;
  // Paths outside the chroot (ZooKeeper's own "/zookeeper" tree) pass unchanged;
  // the test is by whole components, so "/app" does not cover "/apple".
  std::string to_client(std::string_view server_path) const;

 private:
  std::string root_;
};

}  // namespace kvex::zk
