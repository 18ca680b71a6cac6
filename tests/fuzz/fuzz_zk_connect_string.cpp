// ZooKeeper connect strings and paths: parsing never fails other than with an
// error value, and every server it accepts prints back to an address that
// parses to the same server.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kvex/zk/connect_string.hpp"
#include "kvex/zk/path.hpp"

using namespace kvex::zk;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)validate_path(text);
  (void)validate_node_name(text);
  auto cs = parse_connect_string(text);
  if (!cs) return 0;
  if (cs->servers.empty()) std::abort();
  for (const auto& s : cs->servers) {
    auto again = parse_connect_string(s.to_string());
    if (!again || again->servers.size() != 1 || again->servers[0].host != s.host || again->servers[0].port != s.port)
      std::abort();
  }
  if (!cs->chroot.empty() && !validate_path(cs->chroot.root())) std::abort();
  return 0;
}
