/*
 * Turns the command line into a NodeOptions, or into a UsageError for the first argument that does
 * not fit. One pass over the arguments splits off a value given as "--name=value", matches the
 * name, then fetches and checks the value; numbers go through one strict parser. Required options
 * are checked only after the pass, so they may come in any order and help can be asked for alone.
 */
#include "options.hpp"

#include <charconv>
#include <optional>

#include <fmt/format.h>

namespace kvex::devnode {

namespace {

// Accepts plain decimal digits that fill the whole string and fit T. For a 16-bit T, "80" gives
// 80, "80x" fails because parsing stops before the end, and "70000" fails as out of range.
template <class T>
std::optional<T> parse_number(std::string_view s) {
  T v{};
  // from_chars would take a leading minus for a signed T, so negative numbers have to be refused
  // here.
  if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

// parse_options sets no defaults itself, so the ones quoted here must match what a fresh
// NodeOptions holds.
std::string usage_text() {
  return "usage: kvex-devnode --zk <connect string> --index <i> [--port <p>] [-v|-vv|-vvv] [--verbose <n>]\n"
         "                    [--zk-session-timeout <ms>] [--nodes-watch-delay <ms>] [--copy-delay <ms>]\n"
         "                    [--request-delay <us>] [--zk-auth-env <name>]\n"
         "  --zk       ZooKeeper connect string, e.g. 127.0.0.1:2181 or 127.0.0.1:2181/chroot\n"
         "  --index    this node's number, from 0 to the cluster size minus 1\n"
         "  --port     TCP port on 127.0.0.1 (default 0: any free port)\n"
         "  -v         log info (-vv debug, -vvv trace) to standard error; KVEX_LOG refines it\n"
         "  --zk-session-timeout\n"
         "             the ZooKeeper session timeout asked for, in ms (default 30000; the server\n"
         "             bounds it by its minSessionTimeout and maxSessionTimeout). Through a ZooKeeper\n"
         "             outage shorter than this the node keeps its registration, answering from the\n"
         "             registrations it read last for three quarters of it; a node that dies\n"
         "             unstopped is seen gone only this late\n"
         "  --nodes-watch-delay\n"
         "             for tests: take in each change of the live nodes this many ms late,\n"
         "             as a busy node may (answers read the registrations anew)\n"
         "  --copy-delay\n"
         "             for tests: wait this many ms before copying the shards, as a large copy takes\n"
         "  --request-delay\n"
         "             for benchmarks: take every request this many microseconds late, as a node\n"
         "             across a network would answer\n"
         "  --zk-auth-env\n"
         "             the environment variable holding \"user:password\", sent to ZooKeeper as digest\n"
         "             credentials on every connection (for ensembles that require authentication)\n"
         "Prints \"ready <address>\" once registered; stops on SIGTERM or SIGINT.\n";
}

// Expects the arguments without the program name. When an option that sets a value is repeated,
// the last one wins.
Result<NodeOptions> parse_options(std::span<const std::string_view> args) {
  NodeOptions o;
  bool have_zk = false, have_index = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    std::optional<std::string_view> inline_value;
    if (arg.starts_with("--")) {
      // Splits at the first "=", so "--zk=a=b" has the value "a=b". An empty value, as in "--zk=",
      // still counts as given and is left to the option's own check.
      if (const auto eq = arg.find('='); eq != std::string_view::npos) {
        inline_value = arg.substr(eq + 1);
        arg = arg.substr(0, eq);
      }
    }
    // Call it at most once per argument: without an inline value it advances i, so that the loop
    // skips the argument used as the value. That argument is taken whatever it looks like: "--port
    // -1" reads "-1", which parse_number then refuses.
    auto value = [&]() -> Result<std::string_view> {
      if (inline_value) return *inline_value;
      if (i + 1 >= args.size()) return fail(UsageError{fmt::format("option {} needs a value", arg)});
      return args[++i];
    };
    if (arg == "--help" || arg == "-h") {
      // Parsing goes on, so a bad argument after the help option is still reported as an error.
      o.help = true;
    } else if (arg == "--zk") {
      auto v = value();
      if (!v) return forward_error(std::move(v));
      if (v->empty()) return fail(UsageError{"--zk needs a connect string"});
      o.zk = std::string(*v);
      have_zk = true;
    } else if (arg == "--index") {
      auto v = value();
      if (!v) return forward_error(std::move(v));
      // Only the 32-bit range is checked; the cluster size that bounds the index is not known at
      // this point.
      const auto n = parse_number<std::int32_t>(*v);
      if (!n) return fail(UsageError{fmt::format("--index must be a number from 0 to 2147483647, not \"{}\"", *v)});
      o.index = *n;
      have_index = true;
    } else if (arg == "--port") {
      auto v = value();
      if (!v) return forward_error(std::move(v));
      const auto n = parse_number<std::uint16_t>(*v);
      if (!n) return fail(UsageError{fmt::format("--port must be a number from 0 to 65535, not \"{}\"", *v)});
      o.port = *n;
    } else if (arg == "--zk-session-timeout") {
      auto v = value();
      if (!v) return forward_error(std::move(v));
      // ZooKeeper carries the timeout as a signed 32-bit number of ms.
      const auto n = parse_number<std::int32_t>(*v);
      // parse_number lets 0 through, so it is excluded separately.
      if (!n || *n == 0)
        return fail(UsageError{
            fmt::format("--zk-session-timeout must be a number of milliseconds from 1 to 2147483647, not \"{}\"", *v)});
      o.zk_session_timeout = std::chrono::milliseconds(*n);
    } else if (arg == "--nodes-watch-delay" || arg == "--copy-delay") {
      auto v = value();
      if (!v) return forward_error(std::move(v));
      const auto n = parse_number<std::uint32_t>(*v);
      if (!n) return fail(UsageError{fmt::format("{} must be a number of milliseconds, not \"{}\"", arg, *v)});
      (arg == "--copy-delay" ? o.copy_delay : o.nodes_watch_delay) = std::chrono::milliseconds(*n);
    } else if (arg == "--request-delay") {
      auto v = value();
      if (!v) return forward_error(std::move(v));
      const auto n = parse_number<std::uint32_t>(*v);
      if (!n) return fail(UsageError{fmt::format("--request-delay must be a number of microseconds, not \"{}\"", *v)});
      o.request_delay = std::chrono::microseconds(*n);
    } else if (arg == "--zk-auth-env") {
      auto v = value();
      if (!v) return forward_error(std::move(v));
      // The caller takes an empty zk_auth_env to mean that no credentials are wanted, so an empty
      // name has to fail here instead of dropping them silently.
      if (v->empty()) return fail(UsageError{"--zk-auth-env needs the name of an environment variable"});
      o.zk_auth_env = std::string(*v);
    } else if (arg == "--verbose") {
      auto v = value();
      if (!v) return forward_error(std::move(v));
      const auto n = parse_number<std::uint8_t>(*v);
      if (!n) return fail(UsageError{fmt::format("--verbose must be a number from 0 to 3, not \"{}\"", *v)});
      // Replaces the level, while -v adds to it: "-vv --verbose 1" ends at 1, "--verbose 1 -vv" at
      // 3.
      o.verbosity = *n;
    } else if (arg.size() >= 2 && arg.front() == '-' && arg.find_first_not_of('v', 1) == std::string_view::npos) {
      // Each "v" adds one: "-vv" has size 3 and adds 2. The sum is capped before the cast, since
      // 254 plus 3 would otherwise wrap to 1 in eight bits.
      o.verbosity = static_cast<std::uint8_t>(std::min<std::size_t>(o.verbosity + arg.size() - 1, 255));
    } else {
      return fail(UsageError{fmt::format("unknown argument \"{}\"", arg)});
    }
  }
  if (o.help) return o;
  if (!have_zk) return fail(UsageError{"--zk is required"});
  // Index 0 is valid, so a flag, not the value, tells whether the option was given.
  if (!have_index) return fail(UsageError{"--index is required"});
  return o;
}

}  // namespace kvex::devnode
