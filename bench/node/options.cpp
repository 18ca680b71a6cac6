/*
 * Turns a bench node's command line into a NodeOptions, or into a UsageError at the first argument
 * that cannot be used. One loop walks the arguments: it splits a long option at "=", then the
 * matching branch fetches the value, checks it and stores it. Numbers go through one strict
 * parser, whose target type sets the upper limit. What depends on the whole line, such as the
 * required options, is settled after the loop.
 */
#include "options.hpp"

#include <charconv>
#include <optional>

#include <fmt/format.h>

namespace kvex::benchnode {

namespace {

// Accepts decimal digits that fill the whole of s and fit T, and gives nullopt otherwise. T thus
// carries the range check: as std::uint16_t, "65535" parses, while "65536" makes from_chars report
// an error.
template <class T>
std::optional<T> parse_number(std::string_view s) {
  T v{};
  // from_chars takes a minus sign for signed types, so without the test of the first character
  // "-1" would pass as an --index.
  if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // An end short of the last character means trailing text: "12x" yields 12 but stops at the x,
  // and is refused.
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

// Defaults are written out by hand here, so a change to an initializer such as
// zk_session_timeout{30000} or ServerOptions::send has to be made in this text too.
std::string usage_text() {
  return "usage: kvex-benchnode --zk <connect string> --index <i> [--port <p>] [--rows <n>]\n"
         "                      [--table-rows <table>=<n>[,<n>...]]... [--request-delay <us>]\n"
         "                      [--generate[=block|exact]] [--send writev|sendfile]\n"
         "                      [--zk-session-timeout <ms>] [-v|-vv|-vvv]\n"
         "  --zk       ZooKeeper connect string, e.g. 127.0.0.1:2181 or 127.0.0.1:2181/chroot\n"
         "  --index    this node's number, from 0 to the cluster size minus 1\n"
         "  --port     TCP port on 127.0.0.1 (default 0: any free port)\n"
         "  --rows     rows in this node's answer to every range query (default 1000)\n"
         "  --table-rows\n"
         "             rows for one table instead: one count, or one per node index, the last\n"
         "             standing for every node after it (\"pts=1,0\": node 0 answers one row, the\n"
         "             others none); may be given for several tables\n"
         "  --generate[=block|exact]\n"
         "             make each answer as it is sent, from a block of rows of about 4 MiB made once,\n"
         "             so that an answer may be far larger than memory: block (the default) sends the\n"
         "             block unchanged again and again, so row j holds the number of row j mod B (B\n"
         "             the block's rows: 4 * floor(1 MiB / row size), or all when fewer); exact\n"
         "             rewrites the block's numbers before each time it goes out, so every row holds\n"
         "             its own, at less than half the speed. A protocol 1.1 answer holds at most\n"
         "             4 GiB - 1 bytes (its row count and data length are 32-bit fields): a larger\n"
         "             one is refused with an error status. A 1.0 answer may be larger; its response\n"
         "             header then states 4294967295 bytes\n"
         "  --request-delay\n"
         "             take every request this many microseconds late, as a node across a network\n"
         "  --send     how large answers go out: sendfile (default: the kernel hands the answer's\n"
         "             pages to the socket without copying them) or writev (copied into the socket)\n"
         "  --zk-session-timeout\n"
         "             the ZooKeeper session timeout asked for, in ms (default 30000)\n"
         "  -v         log info (-vv debug, -vvv trace) to standard error; KVEX_LOG refines it\n"
         "Every row holds its number in the cluster (node index times the node's row count, plus\n"
         "its place) in every column. Inserts are counted, not kept: each node answers its share\n"
         "of the rows, so the shares add up to the rows sent; deletes answer 0.\n"
         "Prints \"ready <address>\" once registered; stops on SIGTERM or SIGINT.\n";
}

// An option given twice keeps its last value, except that -v adds up and --table-rows collects by
// table. Text that is kept is copied into strings, so the result does not depend on the storage
// behind args.
Result<NodeOptions> parse_options(std::span<const std::string_view> args) {
  NodeOptions o;
  bool have_zk = false, have_index = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    std::optional<std::string_view> inline_value;
    if (arg.starts_with("--")) {
      // The first "=" splits, so "--table-rows=pts=1,0" becomes the option --table-rows with the
      // value "pts=1,0".
      if (const auto eq = arg.find('='); eq != std::string_view::npos) {
        inline_value = arg.substr(eq + 1);
        arg = arg.substr(0, eq);
      }
    }
    // Takes the text after "=" if there was one, even when empty, and otherwise the next argument.
    // The second case moves i on, so that the loop does not read the value as an option; a branch
    // must therefore call this at most once.
    auto value = [&]() -> Result<std::string_view> {
      if (inline_value) return *inline_value;
      if (i + 1 >= args.size()) return fail(UsageError{fmt::format("option {} needs a value", arg)});
      return args[++i];
    };
    if (arg == "--help" || arg == "-h") {
      // Parsing goes on after --help, so a bad argument later in the line still gives an error.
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
    } else if (arg == "--rows") {
      auto v = value();
      if (!v) return forward_error(std::move(v));
      const auto n = parse_number<std::uint64_t>(*v);
      if (!n) return fail(UsageError{fmt::format("--rows must be a number of rows, not \"{}\"", *v)});
      o.rows.rows = *n;
    } else if (arg == "--table-rows") {
      auto v = value();
      if (!v) return forward_error(std::move(v));
      // The counts hold no "=", so splitting at the last one lets a table name contain it: "a=b=3"
      // sets table "a=b" to 3.
      const auto eq = v->rfind('=');
      const auto bad = [&] {
        return fail(UsageError{fmt::format("--table-rows takes <table>=<n>[,<n>...], not \"{}\"", *v)});
      };
      if (eq == std::string_view::npos || eq == 0) return bad();
      std::vector<std::uint64_t> counts;
      std::string_view list = v->substr(eq + 1);
      // For "1,0" the first pass pushes 1 and drops "1,", the second pushes 0, finds no comma and
      // ends. An empty item, as in "1,,2" or after a trailing comma, fails to parse and refuses
      // the whole option, so counts has at least one entry afterwards.
      for (;;) {
        const auto comma = list.find(',');
        const auto n = parse_number<std::uint64_t>(list.substr(0, comma));
        if (!n) return bad();
        counts.push_back(*n);
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
      }
      // A second --table-rows for the same table replaces the first list rather than extending it.
      o.rows.per_table[std::string(v->substr(0, eq))] = std::move(counts);
    } else if (arg == "--generate") {
      // A switch with an optional value: "--generate exact" would read as
      // an unknown argument, "exact".
      const std::string_view v = inline_value.value_or("block");
      if (v == "block") {
        o.generate.numbering = Numbering::Block;
      } else if (v == "exact") {
        o.generate.numbering = Numbering::Exact;
      } else {
        return fail(UsageError{fmt::format("--generate takes =block or =exact, not \"{}\"", v)});
      }
      o.generate.enabled = true;
    } else if (arg == "--request-delay") {
      auto v = value();
      if (!v) return forward_error(std::move(v));
      const auto n = parse_number<std::uint32_t>(*v);
      if (!n) return fail(UsageError{fmt::format("--request-delay must be a number of microseconds, not \"{}\"", *v)});
      // 0 means no delay, as the server sleeps only for a positive count.
      o.server.request_delay = std::chrono::microseconds(*n);
    } else if (arg == "--send") {
      auto v = value();
      if (!v) return forward_error(std::move(v));
      if (*v == "writev") {
        o.server.send = SendMethod::Writev;
      } else if (*v == "sendfile") {
        o.server.send = SendMethod::Sendfile;
      } else {
        return fail(UsageError{fmt::format("--send takes writev or sendfile, not \"{}\"", *v)});
      }
    } else if (arg == "--zk-session-timeout") {
      auto v = value();
      if (!v) return forward_error(std::move(v));
      const auto n = parse_number<std::int32_t>(*v);
      // parse_number lets 0 through, so the lower limit of 1 needs its own test.
      if (!n || *n == 0)
        return fail(UsageError{
            fmt::format("--zk-session-timeout must be a number of milliseconds from 1 to 2147483647, not \"{}\"", *v)});
      o.zk_session_timeout = std::chrono::milliseconds(*n);
    } else if (arg == "--verbose") {
      auto v = value();
      if (!v) return forward_error(std::move(v));
      const auto n = parse_number<std::uint8_t>(*v);
      if (!n) return fail(UsageError{fmt::format("--verbose must be a number from 0 to 3, not \"{}\"", *v)});
      o.verbosity = *n;
    } else if (arg.size() >= 2 && arg.front() == '-' && arg.find_first_not_of('v', 1) == std::string_view::npos) {
      // The length less the dash is the number of v's, so "-v -vv" gives 1 + 2 = 3. The sum is
      // made in std::size_t and capped at 255 before the cast, which keeps a long run from
      // wrapping round to a low verbosity.
      o.verbosity = static_cast<std::uint8_t>(std::min<std::size_t>(o.verbosity + arg.size() - 1, 255));
    } else {
      return fail(UsageError{fmt::format("unknown argument \"{}\"", arg)});
    }
  }
  // Help wins over the required options, so "--help" alone is a valid line.
  if (o.help) return o;
  if (!have_zk) return fail(UsageError{"--zk is required"});
  if (!have_index) return fail(UsageError{"--index is required"});
  // The server works from its own copy of the index, for insert shares and query ids; without this
  // line each node would act as node 0.
  o.server.index = o.index;
  return o;
}

}  // namespace kvex::benchnode
