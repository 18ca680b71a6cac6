/*
 * Turns a connect string into a server list and a chroot in two passes. The first cuts the text at
 * commas and at the slash that opens the chroot, noting scheme prefixes; the second parses each
 * piece into host and port. The first bad piece ends the parse with an error, so no partial list
 * comes back. The pieces are views into the caller's text, and hosts and chroot are copied out of
 * it.
 */
#include "kvex/zk/connect_string.hpp"

#include <boost/asio/ip/address_v6.hpp>
#include <charconv>

namespace kvex::zk {

std::string ServerAddress::to_string() const {
  // In a parsed address a colon can only come from an IPv6 literal, since parse_entry cuts other
  // hosts at their first one. "::1" with port 2181 gives "[::1]:2181"; tls is not printed.
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

namespace {

constexpr std::string_view kTcp = "tcp://";
constexpr std::string_view kTls = "tcp+tls://";

struct RawEntry {
  std::string_view text;  // without the scheme prefix
  bool has_prefix = false;
  bool tls = false;
};

std::unexpected<ErrorReport> invalid_address() { return fail(ConnectStringError{"invalid address"}); }

bool parse_port(std::string_view s, std::uint16_t& out) {
  // from_chars takes no plus sign itself, so one is dropped here; "++1" still fails on the second.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return false;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return false;
  if (value == 0 || value > 65535) return false;
  out = static_cast<std::uint16_t>(value);
  return true;
}

// Host names reach the system resolver as they are; refuse what no host name
// can hold rather than let a blank or a stray bracket through.
bool plausible_host(std::string_view h) {
  if (h.empty()) return false;
  for (char c : h) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F || c == '[' || c == ']') return false;
  }
  return true;
}

Result<ServerAddress> parse_entry(const RawEntry& e) {
  ServerAddress a;
  a.tls = e.tls;
  std::string_view s = e.text;
  std::string_view port;
  bool has_port = false;
  if (s.starts_with('[')) {
    const auto close = s.find(']');
    if (close == std::string_view::npos) return invalid_address();
    a.host = std::string(s.substr(1, close - 1));
    boost::system::error_code ec;
    boost::asio::ip::make_address_v6(a.host, ec);
    if (ec) return invalid_address();
    auto rest = s.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return invalid_address();
      port = rest.substr(1);
      has_port = true;
    }
  } else {
    // An unbracketed IPv6 literal fails this way: "fe80::1" splits into host "fe80" and port ":1",
    // which parse_port refuses.
    const auto colon = s.find(':');
    a.host = std::string(s.substr(0, colon));
    if (colon != std::string_view::npos) {
      port = s.substr(colon + 1);
      has_port = true;
    }
    if (!plausible_host(a.host)) return invalid_address();
  }
  // has_port tells "zk1", which keeps the default port, from "zk1:", whose empty port is refused.
  if (has_port && !parse_port(port, a.port)) return invalid_address();
  return a;
}

}  // namespace

Result<ConnectString> parse_connect_string(std::string_view text) {
  // Split into entries and chroot. The chroot starts at the first "/" that is
  // not part of an entry's scheme prefix.
  std::vector<RawEntry> entries;
  std::string_view chroot;
  std::size_t pos = 0;
  for (;;) {
    RawEntry e;
    auto rest = text.substr(pos);
    if (rest.starts_with(kTls)) {
      e.has_prefix = e.tls = true;
      pos += kTls.size();
    } else if (rest.starts_with(kTcp)) {
      e.has_prefix = true;
      pos += kTcp.size();
    }
    const auto stop = text.find_first_of(",/", pos);
    e.text = text.substr(pos, stop == std::string_view::npos ? std::string_view::npos : stop - pos);
    entries.push_back(e);
    if (stop == std::string_view::npos) break;
    if (text[stop] == '/') {
      chroot = text.substr(stop);
      break;
    }
    pos = stop + 1;
  }

  const auto& last = entries.back();
  // Both "" and "/apps" end with an empty piece and stop here. An empty piece in the middle, as in
  // "a,,b", goes on to parse_entry and is an invalid address.
  if (last.text.empty() && !last.has_prefix) return fail(ConnectStringError{"empty connect string"});

  ConnectString out;
  for (const auto& e : entries) {
    auto a = parse_entry(e);
    if (!a) return forward_error(std::move(a));
    out.servers.push_back(std::move(*a));
  }
  if (!chroot.empty()) {
    if (auto r = validate_path(chroot); !r)
      return std::unexpected(std::move(r).error().context(ConnectStringError{"invalid chroot"}));
    out.chroot = Chroot(std::string(chroot));
  }
  return out;
}

}  // namespace kvex::zk
