// ZooKeeper connect strings: "zk1:2181,zk2:2181/apps/store".
//
// Servers separated by commas, in the order written; each a host name, an
// IPv4 address or a bracketed IPv6 literal, optionally ":" and a port
// (decimal, an optional leading "+", 1 to 65535; 2181 when missing), and
// optionally the scheme prefix "tcp://" or "tcp+tls://". A chroot path may
// follow the last server, from its first "/".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kvex/error/error_report.hpp"
#include "kvex/zk/path.hpp"

namespace kvex::zk {

inline constexpr std::uint16_t kDefaultPort = 2181;

struct ConnectStringError {
  std::string text;  // "empty connect string", "invalid address", or what is wrong with the chroot
  std::string message() const { return text; }
};

struct ServerAddress {
  std::string host;  // an IPv6 literal without its brackets
  std::uint16_t port = kDefaultPort;
  bool tls = false;

  // "host:port", with the brackets back around an IPv6 literal.
  std::string to_string() const;
  friend bool operator==(const ServerAddress&, const ServerAddress&) = default;
};

struct ConnectString {
  std::vector<ServerAddress> servers;
  Chroot chroot;
};

Result<ConnectString> parse_connect_string(std::string_view text);

}  // namespace kvex::zk
