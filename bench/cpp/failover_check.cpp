// kvex-failover-check: kills and restarts storage nodes under a loop of
// whole-table range queries and checks every answer: it must be an error or
// hold every row exactly once. Optionally inserts new rows all along, and
// then checks that every acknowledged row is found exactly once. With
// --latency it instead times one-row range queries on the quiet cluster
// (the cost of what the nodes do per request).
//
// Starts its own ZooKeeper server and kvex-devnode processes (see
// tests/support); prints one line per cycle and the totals, and exits with
// status 1 when any answer was wrong. scripts/failover-check builds and runs
// it.
//
//   kvex-failover-check [--nodes N] [--rows R] [--boxes B] [--cycles C]
//                       [--signal kill|term] [--settle-ms MS] [--insert-batch ROWS]
//                       [--latency QUERIES] [--node-arg ARG]... [-v]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "kvex/log/logger.hpp"
#include "kvex/session/session.hpp"
#include "support/devnode_cluster.hpp"
#include "support/devnode_rows.hpp"
#include "support/row_types.hpp"
#include "support/zookeeper_server.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Settings for one run. The defaults stand for the flags that are not given, so running with no
// arguments does 20 kill cycles on 3 nodes and inserts nothing.
struct Options {
  std::size_t nodes = 3;
  std::size_t rows = 2'000'000;
  std::size_t boxes = 500;
  std::size_t cycles = 20;
  bool sigkill = true;
  std::chrono::milliseconds settle{2000};
  std::size_t insert_batch = 0;  // 0: no inserts during the cycles
  std::size_t latency = 0;       // one-row queries to time instead of the cycles
  // A killed node is seen gone when its ZooKeeper session ends: short
  // sessions keep each cycle short (a --node-arg given later wins).
  std::vector<std::string> node_args = {"--zk-session-timeout", "4000"};
  // One -v prints query errors and the nodes' log news; a second one also turns on the client's
  // own logger.
  int verbosity = 0;
};

// Exits with 2, which keeps a bad command line apart from status 1, the sign of a wrong answer.
[[noreturn]] void usage(const std::string& why) {
  std::fprintf(stderr,
               "kvex-failover-check: %s\n"
               "usage: kvex-failover-check [--nodes N] [--rows R] [--boxes B] [--cycles C] [--signal kill|term]\n"
               "                           [--settle-ms MS] [--insert-batch ROWS] [--latency QUERIES]\n"
               "                           [--node-arg ARG]... [-v]\n",
               why.c_str());
  std::exit(2);
}

// Reads the flags from left to right, so a repeated flag keeps its last value, while --node-arg
// adds to the list. The limits are checked once at the end, after all flags are in.
Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    // Takes the argument after the flag and moves i onto it, so the loop's own ++i then steps to
    // the next flag. Call it once per flag, since a second call would swallow another argument.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(fmt::format("{} needs a value", a));
      return argv[++i];
    };
    auto number = [&]() -> std::size_t {
      const std::string v = value();
      char* end = nullptr;
      const auto n = std::strtoull(v.c_str(), &end, 10);
      // strtoull stops at the first character it cannot use, so "12x" leaves end on the x and is
      // refused. An empty string leaves end on the terminator, hence the separate test.
      if (v.empty() || *end) usage(fmt::format("{} takes a number, not \"{}\"", a, v));
      return n;
    };
    if (a == "--nodes") {
      o.nodes = number();
    } else if (a == "--rows") {
      o.rows = number();
    } else if (a == "--boxes") {
      o.boxes = number();
    } else if (a == "--cycles") {
      o.cycles = number();
    } else if (a == "--settle-ms") {
      o.settle = std::chrono::milliseconds(number());
    } else if (a == "--latency") {
      o.latency = number();
    } else if (a == "--insert-batch") {
      o.insert_batch = number();
    } else if (a == "--signal") {
      const std::string s = value();
      if (s != "kill" && s != "term") usage("--signal is kill or term");
      o.sigkill = s == "kill";
    } else if (a == "--node-arg") {
      o.node_args.push_back(value());
    } else if (a == "-v") {
      ++o.verbosity;
    } else {
      usage(fmt::format("unknown argument \"{}\"", a));
    }
  }
  // One node is taken down in each cycle, so with a single node none would be left to answer.
  if (o.nodes < 2) usage("a failover needs at least 2 nodes");
  // Both are divided to get the box width in Checker, and the last box index is boxes - 1.
  if (o.rows == 0 || o.boxes == 0) usage("--rows and --boxes must be positive");
  return o;
}

double secs_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Keys 0..rows-1 in one table whose cubing function is the key itself, so
// consecutive keys go to every shard in turn.
kvex::Schema table_schema() {
  return kvex::testing::make_schema(kvex::testing::row_type({{"k", "i64"}, {"v", "f64"}}, "failover"), "k", {1.0, 0.5});
}

// Rows with the consecutive keys first to first + n - 1, the value being half the key. Initial
// load and later inserts both come from here, so a key alone tells which batch a row belongs to.
kvex::Rows key_rows(const kvex::Schema& s, std::uint64_t first, std::size_t n) {
  kvex::testing::RowBlock b(s.rtype(), n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto k = static_cast<std::int64_t>(first + i);
    kvex::testing::put<std::int64_t>(b.row(i), s.rtype(), 0, k);
    kvex::testing::put<double>(b.row(i), s.rtype(), 1, static_cast<double>(k) * 0.5);
  }
  return *kvex::Rows::from_bytes(s.rtype(), b.buf());
}

// Inserted batches as the insert thread saw them end.
enum class BatchState : std::uint8_t { Acked, Failed, Miscounted };

// Counts answers, not rows. An answer adds to ok or errors, or else to one or more of the three
// wrong kinds.
struct Tally {
  std::uint64_t ok = 0, errors = 0, missing = 0, duplicated = 0, stray = 0;
  std::uint64_t wrong() const { return missing + duplicated + stray; }
  void add(const Tally& t) {
    ok += t.ok;
    errors += t.errors;
    missing += t.missing;
    duplicated += t.duplicated;
    stray += t.stray;
  }
};

// Runs the queries, and if asked the inserts, on threads of their own while main kills and
// restarts nodes. The threads meet only in batches_ and current_, both under mu_. Call start()
// once, and finish() before destruction, because destroying a thread that is still joinable ends
// the process.
class Checker {
 public:
  Checker(const Options& o, kvex::SessionHandle session, Clock::time_point t0)
      : opts_(o), session_(std::move(session)), t0_(t0) {
    // The boxes are closed intervals that meet without sharing an integer key; a shared key would
    // be matched by two boxes. With 10 rows and 4 boxes the width is 2.5, and the boxes end at 2,
    // 4 and 7 and start again at 3, 5 and 8.
    const double width = static_cast<double>(o.rows) / static_cast<double>(o.boxes);
    for (std::size_t b = 0; b < o.boxes; ++b) {
      // The outer boxes reach far beyond the loaded keys, so the last one also takes in the rows
      // inserted during the run.
      const double lo = b == 0 ? -1e300 : std::ceil(width * static_cast<double>(b));
      const double hi = b + 1 == o.boxes ? 1e300 : std::ceil(width * static_cast<double>(b + 1)) - 1;
      boxes_.push_back(kvex::Hrect::from_intervals({{lo, hi}}));
    }
  }

  void start() {
    queries_ = std::thread([this] { query_loop(); });
    if (opts_.insert_batch) inserts_ = std::thread([this] { insert_loop(); });
  }
  void finish() {
    // The loops look at the flag between rounds, so a query or insert under way is waited for and
    // still counted.
    stop_ = true;
    if (queries_.joinable()) queries_.join();
    if (inserts_.joinable()) inserts_.join();
  }
  // The tally since the last call.
  Tally take() {
    // Copy and reset happen under one lock, so an answer added at the same time lands in this
    // tally or the next, and is not lost.
    std::lock_guard lock(mu_);
    Tally t = current_;
    current_ = {};
    return t;
  }
  std::uint64_t inserted_batches() {
    std::lock_guard lock(mu_);
    return batches_.size();
  }
  std::string batch_summary() {
    std::lock_guard lock(mu_);
    std::size_t acked = 0, failed = 0, miscounted = 0;
    for (auto b : batches_) {
      acked += b == BatchState::Acked;
      failed += b == BatchState::Failed;
      miscounted += b == BatchState::Miscounted;
    }
    return fmt::format("{} batches inserted: {} acknowledged, {} failed, {} with a wrong count", batches_.size(), acked,
                       failed, miscounted);
  }

 private:
  // Sends the whole-table query again and again and judges each answer by the keys it holds. An
  // error is an allowed outcome and is tallied apart from wrong answers.
  void query_loop() {
    std::vector<std::uint8_t> seen;
    while (!stop_) {
      std::size_t resolved;
      std::vector<BatchState> states;
      {
        std::lock_guard lock(mu_);
        // Read before the query is sent: batches below this index had already ended, so the
        // acknowledged ones among them must be in the answer. Reading it afterwards would demand
        // rows that may have arrived too late for the query.
        resolved = batches_.size();
      }
      auto r = session_.range_query("failover", boxes_).wait();
      {
        std::lock_guard lock(mu_);
        // Read after the answer, so that batches which ended while the query ran count as known
        // keys.
        states = batches_;
      }
      Tally t;
      std::string what;
      if (!r) {
        t.errors = 1;
        if (opts_.verbosity > 0) what = "error: " + r.error().to_string();
      } else {
        // One batch more than the finished ones, because the insert under way may already show
        // rows. With 2,000,000 rows, batches of 1,000 and 3 finished, limit is 2,004,000, and keys
        // from 2,003,000 belong to the batch in flight.
        const std::uint64_t limit = opts_.rows + states.size() * opts_.insert_batch + opts_.insert_batch;
        seen.assign(limit, 0);
        std::uint64_t dup = 0, stray = 0;
        auto it = r->iter();
        while (auto row = it.next()) {
          // The key is the first column of the schema, so it lies at the start of the row.
          const auto k = kvex::load_le<std::int64_t>(row->bytes.data());
          // The sign is tested before the cast, which would turn a negative key into a huge one.
          // The test also keeps the index into seen within bounds.
          if (k < 0 || static_cast<std::uint64_t>(k) >= limit) {
            ++stray;
            continue;
          }
          // The old count is tested, so the first sighting is free and each further one adds 1: a
          // key found three times gives 2 duplicates.
          if (seen[static_cast<std::size_t>(k)]++) ++dup;
        }
        // Keys the answer must hold: the first rows, and every batch
        // acknowledged before the query was sent.
        std::uint64_t miss = 0;
        for (std::size_t k = 0; k < opts_.rows; ++k) miss += !seen[k];
        for (std::size_t b = 0; b < resolved && b < states.size(); ++b) {
          // A failed or miscounted batch may have stored some of its rows. Its keys are accepted
          // when present but not demanded, though a duplicate among them still counts.
          if (states[b] != BatchState::Acked) continue;
          const std::size_t first = opts_.rows + b * opts_.insert_batch;
          for (std::size_t k = first; k < first + opts_.insert_batch; ++k) miss += !seen[k];
        }
        if (miss || dup || stray) {
          // Each kind adds at most 1 per answer to the tally; the numbers of rows are in the line
          // printed below.
          t.missing = miss > 0;
          t.duplicated = dup > 0;
          t.stray = stray > 0;
          what =
              fmt::format("WRONG ANSWER: {} rows, {} missing, {} duplicated, {} unknown", r->len(), miss, dup, stray);
        } else {
          t.ok = 1;
        }
      }
      if (!what.empty()) std::printf("  %8.3f s  %s\n", secs_since(t0_), what.c_str());
      std::lock_guard lock(mu_);
      current_.add(t);
    }
  }

  // Inserts one batch after another, each with fresh keys, and records how it ended. It is the
  // sole writer of batches_, so the size read here still holds when the result is pushed.
  void insert_loop() {
    const kvex::Schema s = table_schema();
    while (!stop_) {
      std::uint64_t first;
      {
        std::lock_guard lock(mu_);
        // Failed batches count too, so their keys are not used again. A failed insert may have
        // stored rows, and sending the same keys once more could make duplicates that the cluster
        // did not cause.
        first = opts_.rows + batches_.size() * opts_.insert_batch;
      }
      auto r = session_.insert_rows("failover", key_rows(s, first, opts_.insert_batch)).wait();
      const BatchState st = !r                         ? BatchState::Failed
                            : *r == opts_.insert_batch ? BatchState::Acked
                                                       : BatchState::Miscounted;
      if (st == BatchState::Miscounted)
        std::printf("  %8.3f s  insert of %zu rows answered %llu\n", secs_since(t0_), opts_.insert_batch,
                    static_cast<unsigned long long>(*r));
      {
        std::lock_guard lock(mu_);
        // The position in the list is the batch number from which query_loop works out the keys,
        // so a state is pushed for every batch, in order.
        batches_.push_back(st);
      }
      // Limits how fast the table grows, as each query reads all of it.
      std::this_thread::sleep_for(20ms);
    }
  }

  // A reference: the Options in main must outlive this object.
  const Options& opts_;
  kvex::SessionHandle session_;
  Clock::time_point t0_;
  std::vector<kvex::Hrect> boxes_;
  std::atomic<bool> stop_{false};
  std::thread queries_, inserts_;
  // Guards current_ and batches_. It is not held while a query or an insert is waited for, so
  // neither loop holds up the other.
  std::mutex mu_;
  Tally current_;
  std::vector<BatchState> batches_;
};

// The lines of the nodes' logs about their sessions, registrations and
// copies that were not printed yet (with KVEX_LOG keeping the per-request
// lines out, the ends of the logs hold them).
void print_node_news(const std::vector<std::unique_ptr<kvex::testing::DevNodeProcess>>& procs, Clock::time_point t0) {
  // The logs are read from the start on each call, and this set holds back lines already shown. It
  // compares the text alone, without the node number.
  static std::set<std::string> printed;
  for (std::size_t i = 0; i < procs.size(); ++i) {
    std::istringstream log(procs[i]->log());
    for (std::string line; std::getline(log, line);) {
      // The fragments leave out the first letter, so they match "Copy" and "copy", "Copies" and
      // "copied" alike.
      const bool news = line.find("opy") != std::string::npos || line.find("opie") != std::string::npos ||
                        line.find("session") != std::string::npos || line.find("Registered") != std::string::npos ||
                        line.find("answers") != std::string::npos;
      if (news && printed.insert(line).second)
        std::printf("  %8.3f s  node %zu: %s\n", secs_since(t0), i, line.c_str());
    }
  }
}

// The node numbers 0 to n - 1 without the one taken down: the registrations expected while it is
// away.
std::set<int> all_but(std::size_t n, int gone) {
  std::set<int> s;
  for (int i = 0; i < static_cast<int>(n); ++i)
    if (i != gone) s.insert(i);
  return s;
}

}  // namespace

// Sets up the cluster, loads the table, then either times single queries or runs the kill cycles.
// It returns 2 when setup or a restart fails, 1 for a wrong answer or a failed latency query, and
// 0 otherwise.
int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // the lines as they come, also into a file
  if (o.verbosity > 1) kvex::log::init(static_cast<std::uint8_t>(o.verbosity - 1));
  const auto t0 = Clock::now();

  kvex::testing::ZooKeeperOptions zko;
  zko.tick_ms = 500;  // as scripts/cluster; the nodes ask for sessions of 4 s
  kvex::testing::ZooKeeperServer zk(zko);
  if (!zk.ready()) {
    std::fprintf(stderr, "ZooKeeper did not start:\n%s\n", zk.log().c_str());
    return 2;
  }
  std::printf("ZooKeeper on %s\n", zk.address().c_str());

  // The tree below a chroot of its own; the nodes are started here, with
  // the extra arguments.
  kvex::testing::DevCluster run(zk.address(), "/failover", 0);
  if (!run.set_node_count(o.nodes).ok) return 2;
  std::vector<std::unique_ptr<kvex::testing::DevNodeProcess>> procs;
  // All nodes are launched before any is waited for, so they come up side by side.
  for (std::size_t i = 0; i < o.nodes; ++i) {
    procs.push_back(std::make_unique<kvex::testing::DevNodeProcess>());
    if (!procs.back()->launch(run.connect_string(), static_cast<int>(i), o.node_args)) return 2;
  }
  for (std::size_t i = 0; i < o.nodes; ++i) {
    if (!procs[i]->wait_ready()) {
      std::fprintf(stderr, "node %zu did not get ready:\n%s\n", i, procs[i]->log().c_str());
      return 2;
    }
  }

  auto session = kvex::start_session(kvex::SessionConfig(run.connect_string()));
  // Polls for up to about 20 seconds. Running out of tries is not an error here; creating the
  // table is the step that then decides.
  for (int i = 0; i < 400 && session.status().wait().kind != kvex::LoopStatus::Kind::Connected; ++i)
    std::this_thread::sleep_for(50ms);
  const kvex::Schema s = table_schema();
  if (!session.create_table(s).wait()) return 2;
  const std::size_t batch = 200'000;
  // Loads in batches, the last one cut to what is left: 500,000 rows go as 200,000, 200,000 and
  // 100,000.
  for (std::size_t first = 0; first < o.rows; first += batch) {
    const std::size_t n = std::min(batch, o.rows - first);
    std::optional<kvex::Reply<std::uint64_t>> r;
    // Tries again while the insert answers with an error, up to 100 times. A reply with a wrong
    // count ends the tries and is refused below.
    for (int attempt = 0; attempt < 100 && !(r && *r); ++attempt) {
      r = session.insert_rows("failover", key_rows(s, first, n)).wait();
      if (!*r) std::this_thread::sleep_for(100ms);
    }
    // The order matters: the first two tests make sure that there is a reply and that it holds a
    // count before the count is read.
    if (!r || !*r || **r != n) {
      std::fprintf(stderr, "loading rows %zu.. failed\n", first);
      return 2;
    }
  }
  std::printf("%.3f s: %zu rows in %zu nodes; %zu cycles of %s, settle %lld ms, %zu boxes per query%s\n",
              secs_since(t0), o.rows, o.nodes, o.cycles, o.sigkill ? "SIGKILL" : "SIGTERM",
              static_cast<long long>(o.settle.count()), o.boxes,
              o.insert_batch ? fmt::format(", inserts of {} rows", o.insert_batch).c_str() : "");

  // This mode returns before a Checker exists, so no other queries or inserts from here disturb
  // the times.
  if (o.latency) {
    // One row: key 1 (the box [1, 1] on the key). Warm up first.
    const std::vector<kvex::Hrect> one = {kvex::Hrect::from_intervals({{1, 1}})};
    std::vector<double> us;
    // The warm-up is a tenth of the queries plus 10: for 1,000 queries 1,110 are sent and the
    // first 110 are not recorded.
    for (std::size_t i = 0; i < o.latency + o.latency / 10 + 10; ++i) {
      const auto q0 = Clock::now();
      auto r = session.range_query("failover", one).wait();
      const double t = std::chrono::duration<double, std::micro>(Clock::now() - q0).count();
      if (!r || r->len() != 1) {
        const std::string why = r ? fmt::format("{} rows", r->len()) : r.error().to_string();
        std::fprintf(stderr, "a one-row query answered %s\n", why.c_str());
        return 1;
      }
      if (i >= o.latency / 10 + 10) us.push_back(t);
    }
    std::sort(us.begin(), us.end());
    // Picks the value at a rank, rounded down, without interpolating: of 1,000 sorted times, 0.9
    // gives index 899.
    auto at = [&](double q) { return us[static_cast<std::size_t>(q * static_cast<double>(us.size() - 1))]; };
    std::printf("one-row range query over %zu nodes, %zu queries: median %.1f us, p10 %.1f us, p90 %.1f us\n", o.nodes,
                us.size(), at(0.5), at(0.1), at(0.9));
    session.stop();
    return 0;
  }

  Checker check(o, session, t0);
  check.start();
  Tally total;
  // The fixed seed takes the nodes down in the same order in each run with the same node count.
  std::mt19937 rng(12345);
  int status = 0;
  for (std::size_t c = 0; c < o.cycles && status == 0; ++c) {
    const int k = static_cast<int>(rng() % o.nodes);
    std::printf("%.3f s: cycle %zu: %s node %d\n", secs_since(t0), c, o.sigkill ? "kill -9" : "stop", k);
    if (o.sigkill)
      procs[static_cast<std::size_t>(k)]->kill();
    else
      procs[static_cast<std::size_t>(k)]->stop();
    // Goes on once the registrations are those of the other nodes. After SIGKILL this takes until
    // the ZooKeeper session runs out, well within the 60 seconds at the default timeout.
    if (!run.wait_registered(all_but(o.nodes, k), 60s)) {
      std::fprintf(stderr, "node %d stayed registered\n", k);
      // Leaves the loop rather than returning, so that the threads are still joined below.
      status = 2;
      break;
    }
    std::printf("%.3f s:   node %d unregistered\n", secs_since(t0), k);
    // Queries go on during this pause, with the node away; the second pause below covers the time
    // after its return.
    std::this_thread::sleep_for(o.settle);
    // The same index and arguments as at first, so the node comes back as the same member of the
    // cluster.
    if (!procs[static_cast<std::size_t>(k)]->start(run.connect_string(), k, o.node_args)) {
      std::fprintf(stderr, "node %d did not restart:\n%s\n", k, procs[static_cast<std::size_t>(k)]->log().c_str());
      status = 2;
      break;
    }
    std::printf("%.3f s:   node %d registered again\n", secs_since(t0), k);
    if (o.verbosity > 0) print_node_news(procs, t0);
    std::this_thread::sleep_for(o.settle);
    if (o.verbosity > 0) print_node_news(procs, t0);
    const Tally t = check.take();
    total.add(t);
    std::printf("%.3f s:   answers: %llu whole, %llu errors, %llu wrong\n", secs_since(t0),
                static_cast<unsigned long long>(t.ok), static_cast<unsigned long long>(t.errors),
                static_cast<unsigned long long>(t.wrong()));
  }
  // Joined before the last take(), which then also holds the answers that ended after the last
  // cycle's tally or in a cycle broken off.
  check.finish();
  total.add(check.take());
  std::printf(
      "total: %llu answers whole, %llu errors, %llu wrong (%llu missing rows, %llu duplicated rows, "
      "%llu unknown rows)\n",
      static_cast<unsigned long long>(total.ok), static_cast<unsigned long long>(total.errors),
      static_cast<unsigned long long>(total.wrong()), static_cast<unsigned long long>(total.missing),
      static_cast<unsigned long long>(total.duplicated), static_cast<unsigned long long>(total.stray));
  if (o.insert_batch) std::printf("%s\n", check.batch_summary().c_str());
  session.stop();
  // A cycle that could not be completed outranks the verdict on the answers.
  if (status) return status;
  return total.wrong() ? 1 : 0;
}
