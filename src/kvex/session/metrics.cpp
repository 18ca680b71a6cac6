/*
 * Counts what a session does and renders the counts as JSON or Prometheus text. Recording adds to
 * atomics without a lock, so commands and exchanges on different threads do not wait for each
 * other; only the status clock and the list of node meters sit behind a mutex. A snapshot copies
 * the counters into plain values, and both text forms work from that copy alone. Durations are
 * kept in nanoseconds, in histograms with four buckets per power of two, and become seconds only
 * on the way out.
 */
#include "kvex/session/metrics.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace kvex {

namespace {

// Enough because no counter publishes other data: each addition is still atomic. A snapshot taken
// during recording can therefore hold a sample in one counter and not yet in another.
constexpr auto kRelaxed = std::memory_order_relaxed;
constexpr unsigned kFirstPower = 10;  // the first bucket holds everything below 2^10 ns

double seconds(std::uint64_t ns) { return static_cast<double>(ns) / 1e9; }

std::uint64_t load(const std::atomic<std::uint64_t>& a) { return a.load(kRelaxed); }

}  // namespace

const char* to_key(CommandKind k) {
  switch (k) {
    case CommandKind::RangeQuery: return "range_query";
    case CommandKind::Insert: return "insert";
    case CommandKind::Delete: return "delete";
    case CommandKind::CreateTable: return "create_table";
    case CommandKind::DropTable: return "drop_table";
    case CommandKind::ListTables: return "list_tables";
    case CommandKind::ListNodes: return "list_nodes";
    case CommandKind::TableSchema: return "table_schema";
  }
  return "?";
}

// ---- Histograms ------------------------------------------------------------------

std::size_t LatencyHistogram::bucket_of(std::uint64_t ns) noexcept {
  // Each power of two from 2^10 up is split into four equal buckets. 1536 ns has power 10 and
  // quarter 2, so it lands in bucket 1 + 0 + 2 = 3, which covers 1536 up to but not including
  // 1792. The early return also keeps the shift by power - 2 from going negative.
  if (ns < (std::uint64_t{1} << kFirstPower)) return 0;
  const unsigned power = static_cast<unsigned>(std::bit_width(ns)) - 1;  // 2^power <= ns
  // The two bits just below the leading one choose the quarter.
  const std::size_t quarter = static_cast<std::size_t>((ns >> (power - 2)) & 3);
  // The last bucket takes everything too long for the others, so the index stays inside the array.
  return std::min<std::size_t>(1 + (power - kFirstPower) * 4 + quarter, kBuckets - 1);
}

// The inverse of bucket_of: the first value past the bucket. Bucket 3 gives 1024 + 3 * 256 = 1792.
// The two must change together, or quantiles and exported boundaries no longer match what was
// recorded. For the last bucket it is no real limit, since longer times are counted there too.
std::uint64_t LatencyHistogram::upper_bound(std::size_t bucket) noexcept {
  if (bucket == 0) return std::uint64_t{1} << kFirstPower;
  const unsigned power = kFirstPower + static_cast<unsigned>((bucket - 1) / 4);
  const std::uint64_t quarter = (bucket - 1) % 4;
  return (std::uint64_t{1} << power) + (quarter + 1) * (std::uint64_t{1} << (power - 2));
}

void LatencyHistogram::record(std::chrono::nanoseconds d) noexcept {
  // A negative duration counts as zero; cast directly, it would become a huge number and spoil the
  // sum and the maximum.
  const std::uint64_t ns = d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count());
  buckets_[bucket_of(ns)].fetch_add(1, kRelaxed);
  sum_ns_.fetch_add(ns, kRelaxed);
  std::uint64_t max = max_ns_.load(kRelaxed);
  // A failed exchange reloads max with the stored value, so the loop ends as soon as this sample
  // is in or another thread has stored one at least as large.
  while (ns > max && !max_ns_.compare_exchange_weak(max, ns, kRelaxed)) {
  }
}

HistogramSnapshot LatencyHistogram::snapshot() const {
  HistogramSnapshot s;
  s.buckets.reserve(kBuckets);
  for (const auto& b : buckets_) s.buckets.push_back(load(b));
  s.sum_ns = load(sum_ns_);
  s.max_ns = load(max_ns_);
  // The count is the sum of the copied buckets, not a counter of its own, so it agrees with them
  // even while samples arrive.
  for (auto b : s.buckets) s.count += b;
  return s;
}

double HistogramSnapshot::quantile(double q) const {
  if (count == 0) return 0.0;
  // The rank of the wanted sample, counted from 1. With 10 samples, 0.99 gives ceil(9.9) = 10, the
  // largest; 0.0 gives 0, which the next line raises to 1.
  const double want = std::ceil(std::clamp(q, 0.0, 1.0) * static_cast<double>(count));
  const std::uint64_t rank = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(want));
  std::uint64_t seen = 0;
  for (std::size_t i = 0; i < buckets.size(); ++i) {
    seen += buckets[i];
    // A bucket knows only its bound, which can lie above every sample. A single sample of 1100 ns
    // falls in the bucket ending at 1280, and the maximum brings the answer back to 1100.
    if (seen >= rank) return seconds(std::min(LatencyHistogram::upper_bound(i), max_ns));
  }
  // Met only when the buckets add up to less than the rank.
  return seconds(max_ns);
}

// ---- Nodes ---------------------------------------------------------------------

void NodeMeter::exchanged(proto::ExchangeEnd end, std::chrono::nanoseconds took, std::uint64_t sent,
                          std::uint64_t received) {
  // Requests and bytes count however the exchange ended, but only an answered one feeds the
  // latency. Failures and cancellations would otherwise distort the node's times, so the latency
  // count can be below the requests.
  requests_.fetch_add(1, kRelaxed);
  sent_.fetch_add(sent, kRelaxed);
  received_.fetch_add(received, kRelaxed);
  switch (end) {
    case proto::ExchangeEnd::Answered: latency_.record(took); break;
    case proto::ExchangeEnd::Failed: failed_.fetch_add(1, kRelaxed); break;
    case proto::ExchangeEnd::Cancelled: cancelled_.fetch_add(1, kRelaxed); break;
  }
}

NodeSnapshot NodeMeter::snapshot() const {
  NodeSnapshot s;
  s.index = index_;
  s.address = address_;
  s.requests = load(requests_);
  s.failed = load(failed_);
  s.cancelled = load(cancelled_);
  s.bytes_sent = load(sent_);
  s.bytes_received = load(received_);
  s.latency = latency_.snapshot();
  return s;
}

// ---- The session's counts ---------------------------------------------------------

SessionMetrics::SessionMetrics() : status_since_(Clock::now()) {}

void SessionMetrics::command(CommandKind k, std::optional<ErrorKind> failed, Clock::duration took) noexcept {
  const auto i = static_cast<std::size_t>(k);
  // Failed commands are timed as well, unlike a node's failed exchanges. The enum values index the
  // arrays directly.
  latency_[i].record(std::chrono::duration_cast<std::chrono::nanoseconds>(took));
  if (failed)
    errors_[i][static_cast<std::size_t>(*failed)].fetch_add(1, kRelaxed);
  else
    ok_[i].fetch_add(1, kRelaxed);
}

void SessionMetrics::status_changed(std::size_t status) {
  const auto now = Clock::now();
  std::lock_guard lock(mu_);
  // The time since the last change belongs to the status being left, so it is added before status_
  // is replaced. Three seconds in status 0 followed by a change to 1 add 3 s to entry 0.
  in_status_[status_] += now - status_since_;
  status_since_ = now;
  // Clamped because status_ later indexes both the times and the status names.
  status_ = std::min(status, kStatusCount - 1);
}

// A meter is shared by everyone who asks for the same index and address, so a node connected again
// goes on with its old counts. The same index at a new address gets a second meter. The lock spans
// search and insertion, so two callers cannot both add one.
std::shared_ptr<NodeMeter> SessionMetrics::node(std::int32_t index, const std::string& address) {
  std::lock_guard lock(mu_);
  for (const auto& n : nodes_)
    if (n->index() == index && n->address() == address) return n;
  auto n = std::make_shared<NodeMeter>(index, address);
  nodes_.push_back(n);
  return n;
}

MetricsSnapshot SessionMetrics::snapshot() const {
  MetricsSnapshot s;
  for (std::size_t k = 0; k < kCommandKindCount; ++k) {
    auto& c = s.commands[k];
    c.ok = load(ok_[k]);
    // The total is built from the outcomes read here, so it always equals ok plus the errors.
    c.count = c.ok;
    for (std::size_t e = 0; e < kErrorKindCount; ++e) {
      c.errors[e] = load(errors_[k][e]);
      c.count += c.errors[e];
    }
    c.latency = latency_[k].snapshot();
  }
  s.rows_received = load(rows_received_);
  s.rows_sent = load(rows_sent_);
  s.connection_sets_opened = load(sets_opened_);
  s.connection_sets_dropped = load(sets_dropped_);
  s.view_reloads = load(view_reloads_);
  s.coordinator_disconnects = load(zk_disconnects_);
  s.coordinator_reconnects = load(zk_reconnects_);
  s.coordinator_expiries = load(zk_expiries_);
  // Only the pointers are copied under the lock; the meters are read after it is released, which
  // keeps node() and status_changed() from waiting on the histograms. The shared pointers keep the
  // meters alive meanwhile.
  std::vector<std::shared_ptr<NodeMeter>> nodes;
  {
    std::lock_guard lock(mu_);
    nodes = nodes_;
    s.status = status_;
    // The running interval is added to a copy. Added to in_status_ itself, it would be counted
    // again at the next status change, since status_since_ stays where it is.
    auto in = in_status_;
    in[status_] += Clock::now() - status_since_;
    for (std::size_t i = 0; i < kStatusCount; ++i)
      s.seconds_in_status[i] = std::chrono::duration<double>(in[i]).count();
  }
  for (const auto& n : nodes) {
    s.nodes.push_back(n->snapshot());
    // Session totals are summed from the same node snapshots, so they match the per-node figures.
    s.bytes_sent += s.nodes.back().bytes_sent;
    s.bytes_received += s.nodes.back().bytes_received;
  }
  // Addresses break ties because one index can appear with several addresses; the output order
  // then does not depend on which node was met first.
  std::sort(s.nodes.begin(), s.nodes.end(), [](const NodeSnapshot& a, const NodeSnapshot& b) {
    return a.index != b.index ? a.index < b.index : a.address < b.address;
  });
  return s;
}

bool metrics_wanted() {
  const char* v = std::getenv("KVEX_METRICS");
  // Unset means on, and the check must precede the string_view, which cannot be built from null.
  // The comparison is exact: "OFF" or an empty value leaves metrics on.
  if (v == nullptr) return true;
  const std::string_view s(v);
  return !(s == "0" || s == "off" || s == "false");
}

// ---- Forms -----------------------------------------------------------------------

namespace {

// Times are in seconds; an empty histogram gives zeros for its quantiles.
nlohmann::ordered_json latency_json(const HistogramSnapshot& h) {
  return {{"count", h.count},       {"sum", seconds(h.sum_ns)}, {"p50", h.quantile(0.5)},
          {"p90", h.quantile(0.9)}, {"p99", h.quantile(0.99)},  {"max", seconds(h.max_ns)}};
}

}  // namespace

std::string to_json(const MetricsSnapshot& m) {
  using nlohmann::ordered_json;
  // The ordered form keeps keys as inserted, so the text lists them in the order written here.
  ordered_json out = ordered_json::object();
  out["status"] = kStatusNames[m.status];
  ordered_json in_status = ordered_json::object();
  for (std::size_t i = 0; i < kStatusCount; ++i) in_status[kStatusNames[i]] = m.seconds_in_status[i];
  out["seconds_in_status"] = std::move(in_status);
  ordered_json commands = ordered_json::object();
  for (std::size_t k = 0; k < kCommandKindCount; ++k) {
    const auto& c = m.commands[k];
    ordered_json errors = ordered_json::object();
    // Every error kind is listed, zeros included, so readers find the same keys each time.
    for (std::size_t e = 0; e < kErrorKindCount; ++e) errors[to_string(static_cast<ErrorKind>(e))] = c.errors[e];
    commands[to_key(static_cast<CommandKind>(k))] = {
        {"count", c.count}, {"ok", c.ok}, {"errors", std::move(errors)}, {"latency", latency_json(c.latency)}};
  }
  out["commands"] = std::move(commands);
  out["rows_received"] = m.rows_received;
  out["rows_sent"] = m.rows_sent;
  out["bytes_received"] = m.bytes_received;
  out["bytes_sent"] = m.bytes_sent;
  // Created as an array so that no nodes prints as [] and not as null.
  ordered_json nodes = ordered_json::array();
  for (const auto& n : m.nodes) {
    nodes.push_back({{"index", n.index},
                     {"address", n.address},
                     {"requests", n.requests},
                     {"failed", n.failed},
                     {"cancelled", n.cancelled},
                     {"bytes_sent", n.bytes_sent},
                     {"bytes_received", n.bytes_received},
                     {"latency", latency_json(n.latency)}});
  }
  out["nodes"] = std::move(nodes);
  out["connection_sets"] = {{"opened", m.connection_sets_opened}, {"dropped", m.connection_sets_dropped}};
  out["view_reloads"] = m.view_reloads;
  out["coordinator"] = {{"disconnects", m.coordinator_disconnects},
                        {"reconnects", m.coordinator_reconnects},
                        {"expiries", m.coordinator_expiries}};
  // Addresses come from the coordination service: bytes that are not UTF-8
  // are replaced rather than failing the whole text.
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

// A label value as the exposition format quotes it.
std::string label(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
  return out;
}

// The format wants these two lines once per metric, ahead of its samples, so callers write them
// before their loops.
void family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

// A histogram's series under `labels` ("a=\"b\"," or empty): a bucket at
// every power of two of nanoseconds, +Inf, the sum and the count.
void histogram(std::string& out, std::string_view name, const std::string& labels, const HistogramSnapshot& h) {
  std::uint64_t seen = 0;
  for (std::size_t i = 0; i < h.buckets.size(); ++i) {
    // Prometheus buckets are cumulative: each one counts all samples up to its bound.
    seen += h.buckets[i];
    // Every fourth bucket ends on a power of two: bucket 0 at 1024 ns, bucket 4 at 2048, bucket 8
    // at 4096. The last bucket is left out because it also holds longer times; +Inf covers it.
    if (i % 4 == 0 && i + 1 < h.buckets.size())
      fmt::format_to(std::back_inserter(out), "{}_bucket{{{}le=\"{}\"}} {}\n", name, labels,
                     seconds(LatencyHistogram::upper_bound(i)), seen);
  }
  fmt::format_to(std::back_inserter(out), "{}_bucket{{{}le=\"+Inf\"}} {}\n", name, labels, h.count);
  // Without an "le" to follow, the trailing comma has to go: command="insert", becomes
  // {command="insert"}.
  const std::string bare = labels.empty() ? "" : "{" + labels.substr(0, labels.size() - 1) + "}";
  fmt::format_to(std::back_inserter(out), "{}_sum{} {}\n{}_count{} {}\n", name, bare, seconds(h.sum_ns), name, bare,
                 h.count);
}

void counter(std::string& out, std::string_view name, std::string_view help, std::uint64_t v) {
  family(out, name, "counter", help);
  fmt::format_to(std::back_inserter(out), "{} {}\n", name, v);
}

}  // namespace

std::string to_prometheus(const MetricsSnapshot& m) {
  std::string out;
  // Stays usable while the helpers append to the same string, because it refers to the string and
  // not to a position in it.
  auto it = std::back_inserter(out);

  family(out, "kvex_commands_total", "counter", "Commands answered, by kind and outcome.");
  for (std::size_t k = 0; k < kCommandKindCount; ++k) {
    const auto& c = m.commands[k];
    const char* kind = to_key(static_cast<CommandKind>(k));
    fmt::format_to(it, "kvex_commands_total{{command=\"{}\",outcome=\"ok\"}} {}\n", kind, c.ok);
    // The ok series is written even at zero, but an error series only once it has counted
    // something, which keeps the text short.
    for (std::size_t e = 0; e < kErrorKindCount; ++e)
      if (c.errors[e] > 0)
        fmt::format_to(it, "kvex_commands_total{{command=\"{}\",outcome=\"{}\"}} {}\n", kind,
                       to_string(static_cast<ErrorKind>(e)), c.errors[e]);
  }
  family(out, "kvex_command_duration_seconds", "histogram", "Time from a call to its answer, by kind.");
  for (std::size_t k = 0; k < kCommandKindCount; ++k) {
    // A kind never called would add a full set of empty buckets.
    if (m.commands[k].count == 0) continue;
    histogram(out, "kvex_command_duration_seconds", fmt::format("command=\"{}\",", to_key(static_cast<CommandKind>(k))),
              m.commands[k].latency);
  }
  counter(out, "kvex_rows_received_total", "Rows of the range queries answered.", m.rows_received);
  counter(out, "kvex_rows_sent_total", "Rows of the inserts sent.", m.rows_sent);
  counter(out, "kvex_bytes_received_total", "Bytes received from the storage nodes.", m.bytes_received);
  counter(out, "kvex_bytes_sent_total", "Bytes sent to the storage nodes.", m.bytes_sent);

  // Pairs a metric with the member it reads, so one loop can write all nodes of a metric together
  // under its header.
  struct NodeCount {
    const char* name;
    const char* help;
    std::uint64_t NodeSnapshot::*field;
  };
  const NodeCount node_counts[] = {
      {"kvex_node_requests_total", "Exchanges started with a storage node.", &NodeSnapshot::requests},
      {"kvex_node_failures_total", "Exchanges with a storage node that failed.", &NodeSnapshot::failed},
      {"kvex_node_cancelled_total", "Exchanges with a storage node ended early from elsewhere.",
       &NodeSnapshot::cancelled},
      {"kvex_node_bytes_sent_total", "Bytes sent to a storage node.", &NodeSnapshot::bytes_sent},
      {"kvex_node_bytes_received_total", "Bytes received from a storage node.", &NodeSnapshot::bytes_received},
  };
  // Ends in a comma because histogram() puts "le" behind it; the plain counters below cut it off.
  auto node_labels = [](const NodeSnapshot& n) {
    return fmt::format("node=\"{}\",address=\"{}\",", n.index, label(n.address));
  };
  for (const auto& c : node_counts) {
    family(out, c.name, "counter", c.help);
    for (const auto& n : m.nodes) {
      const auto l = node_labels(n);
      fmt::format_to(it, "{}{{{}}} {}\n", c.name, l.substr(0, l.size() - 1), n.*(c.field));
    }
  }
  family(out, "kvex_node_exchange_duration_seconds", "histogram", "Time of the exchanges a storage node answered.");
  for (const auto& n : m.nodes) histogram(out, "kvex_node_exchange_duration_seconds", node_labels(n), n.latency);

  counter(out, "kvex_connection_sets_opened_total", "Sets of connections to the live nodes opened.",
          m.connection_sets_opened);
  counter(out, "kvex_connection_sets_dropped_total", "Sets of connections to the live nodes closed.",
          m.connection_sets_dropped);
  counter(out, "kvex_view_reloads_total", "Times the cluster's view was read again.", m.view_reloads);
  counter(out, "kvex_coordinator_disconnects_total", "Connections to the coordination service lost.",
          m.coordinator_disconnects);
  counter(out, "kvex_coordinator_reconnects_total", "Connections to the coordination service back on its session.",
          m.coordinator_reconnects);
  counter(out, "kvex_coordinator_expiries_total", "Coordination service sessions lost for good.",
          m.coordinator_expiries);
  family(out, "kvex_status", "gauge", "1 for the session's status now.");
  // Each status has its own series, with 1 for the current one and 0 for the rest, so a change
  // shows as two series swapping values.
  for (std::size_t i = 0; i < kStatusCount; ++i)
    fmt::format_to(it, "kvex_status{{status=\"{}\"}} {}\n", kStatusNames[i], i == m.status ? 1 : 0);
  family(out, "kvex_status_seconds_total", "counter", "Time spent in each status.");
  for (std::size_t i = 0; i < kStatusCount; ++i)
    fmt::format_to(it, "kvex_status_seconds_total{{status=\"{}\"}} {}\n", kStatusNames[i], m.seconds_in_status[i]);
  return out;
}

}  // namespace kvex
