// What a session counts about itself: commands by kind and outcome with
// their latencies, rows and bytes, each node's exchanges, connection sets,
// reloads of the cluster view, the coordination service's disconnects, and
// the time spent in each status.
//
// Counting takes no lock: every count is a relaxed atomic, so any thread may
// add and any thread may read at any time. A snapshot reads each count on
// its own, not all at one instant: counts that move together (a command and
// its latency) may be one apart in a snapshot taken while they move.
// Registering a node and a change of status take a lock; neither happens per
// command.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kvex/proto/connection.hpp"
#include "kvex/session/error_kind.hpp"

namespace kvex {

enum class CommandKind : std::uint8_t {
  RangeQuery,
  Insert,
  Delete,
  CreateTable,
  DropTable,
  ListTables,
  ListNodes,
  TableSchema,
};
inline constexpr std::size_t kCommandKindCount = static_cast<std::size_t>(CommandKind::TableSchema) + 1;

// "range_query", "insert", ...: the keys of the metrics' forms.
const char* to_key(CommandKind k);

// The session statuses, in the order of LoopStatus::Kind, with what every
// face calls them: the metrics' name, the number the faces give the status
// (the C face's KVEX_SESSION_*, the int of the module's SessionStatus, the
// value of kvex.Status) and the name of the module's SessionStatus member.
struct StatusName {
  const char* metrics;
  std::uint8_t number;
  const char* member;
};
inline constexpr std::size_t kStatusCount = 4;
inline constexpr std::array<StatusName, kStatusCount> kStatuses = {{
    {"Disconnected", 1, "Disconnected"},
    {"Connected", 0, "Connected"},
    {"Failed", 2, "CoordinatorError"},
    {"Stopped", 3, "SessionEnded"},
}};
// The metrics' names alone, by status.
inline constexpr std::array<const char*, kStatusCount> kStatusNames = [] {
  std::array<const char*, kStatusCount> names{};
  for (std::size_t i = 0; i < kStatusCount; ++i) names[i] = kStatuses[i].metrics;
  return names;
}();
// The status the faces number `number`; nothing for a number no status has.
constexpr std::optional<std::size_t> status_of_number(std::uint8_t number) {
  for (std::size_t i = 0; i < kStatusCount; ++i)
    if (kStatuses[i].number == number) return i;
  return std::nullopt;
}

struct HistogramSnapshot {
  std::uint64_t count = 0;
  std::uint64_t sum_ns = 0;
  std::uint64_t max_ns = 0;
  std::vector<std::uint64_t> buckets;  // counts by bucket (see LatencyHistogram)

  // The smallest bucket bound under which at least the fraction `q` of the
  // values lie, never above the largest value; 0 with no values. Seconds.
  double quantile(double q) const;
};

// Durations in fixed logarithmic buckets: one below 1.024 µs, then four to
// each power of two up to 2^42 ns (73 minutes), the last taking everything
// longer. A bound is at most a quarter above any value in its bucket.
class LatencyHistogram {
 public:
  static constexpr std::size_t kBuckets = 1 + 32 * 4;

  void record(std::chrono::nanoseconds d) noexcept;
  HistogramSnapshot snapshot() const;

  static std::size_t bucket_of(std::uint64_t ns) noexcept;
  // The bound a bucket's values lie below, in nanoseconds.
  static std::uint64_t upper_bound(std::size_t bucket) noexcept;

 private:
  std::array<std::atomic<std::uint64_t>, kBuckets> buckets_{};
  std::atomic<std::uint64_t> sum_ns_{0};
  std::atomic<std::uint64_t> max_ns_{0};
};

struct CommandSnapshot {
  std::uint64_t count = 0;
  std::uint64_t ok = 0;
  std::array<std::uint64_t, kErrorKindCount> errors{};  // by ErrorKind
  HistogramSnapshot latency;                            // from the call to its answer
};

struct NodeSnapshot {
  std::int32_t index = 0;
  std::string address;
  std::uint64_t requests = 0;   // exchanges started
  std::uint64_t failed = 0;     // exchanges that failed (the connection, the idle limit, the frames)
  std::uint64_t cancelled = 0;  // ended early by another node's failure, a change of the cluster or a deadline
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_received = 0;
  HistogramSnapshot latency;  // of the exchanges answered
};

struct MetricsSnapshot {
  std::array<CommandSnapshot, kCommandKindCount> commands{};  // by CommandKind
  std::uint64_t rows_received = 0;                            // rows of the range queries answered
  std::uint64_t rows_sent = 0;                                // rows of the inserts sent
  std::uint64_t bytes_received = 0;                           // from every node
  std::uint64_t bytes_sent = 0;                               // to every node
  std::vector<NodeSnapshot> nodes;                            // every node connected, by index then address
  std::uint64_t connection_sets_opened = 0;
  std::uint64_t connection_sets_dropped = 0;
  std::uint64_t view_reloads = 0;  // the cluster's view read again after the first time
  std::uint64_t coordinator_disconnects = 0;
  std::uint64_t coordinator_reconnects = 0;  // the same ZooKeeper session back
  std::uint64_t coordinator_expiries = 0;    // ZooKeeper sessions lost for good
  std::size_t status = 0;                    // index into kStatusNames
  std::array<double, kStatusCount> seconds_in_status{};
};

// One node's exchanges, as its connections report them.
class NodeMeter final : public proto::ExchangeMeter {
 public:
  NodeMeter(std::int32_t index, std::string address) : index_(index), address_(std::move(address)) {}
  void exchanged(proto::ExchangeEnd end, std::chrono::nanoseconds took, std::uint64_t sent,
                 std::uint64_t received) override;
  NodeSnapshot snapshot() const;
  std::int32_t index() const { return index_; }
  const std::string& address() const { return address_; }

 private:
  std::int32_t index_;
  std::string address_;
  std::atomic<std::uint64_t> requests_{0}, failed_{0}, cancelled_{0}, sent_{0}, received_{0};
  LatencyHistogram latency_;
};

class SessionMetrics {
 public:
  using Clock = std::chrono::steady_clock;

  SessionMetrics();

  // A command answered: `failed` is the kind of its failure, if it failed.
  void command(CommandKind k, std::optional<ErrorKind> failed, Clock::duration took) noexcept;
  void rows_received(std::uint64_t n) noexcept { rows_received_.fetch_add(n, std::memory_order_relaxed); }
  void rows_sent(std::uint64_t n) noexcept { rows_sent_.fetch_add(n, std::memory_order_relaxed); }
  void connection_set_opened() noexcept { sets_opened_.fetch_add(1, std::memory_order_relaxed); }
  void connection_set_dropped() noexcept { sets_dropped_.fetch_add(1, std::memory_order_relaxed); }
  void view_reloaded() noexcept { view_reloads_.fetch_add(1, std::memory_order_relaxed); }
  void coordinator_disconnected() noexcept { zk_disconnects_.fetch_add(1, std::memory_order_relaxed); }
  void coordinator_reconnected() noexcept { zk_reconnects_.fetch_add(1, std::memory_order_relaxed); }
  void coordinator_expired() noexcept { zk_expiries_.fetch_add(1, std::memory_order_relaxed); }
  // The session's status is now kStatusNames[status].
  void status_changed(std::size_t status);

  // The meter of a node (the same one for the same index and address).
  std::shared_ptr<NodeMeter> node(std::int32_t index, const std::string& address);

  MetricsSnapshot snapshot() const;

 private:
  std::array<std::atomic<std::uint64_t>, kCommandKindCount> ok_{};
  std::array<std::array<std::atomic<std::uint64_t>, kErrorKindCount>, kCommandKindCount> errors_{};
  std::array<LatencyHistogram, kCommandKindCount> latency_;
  std::atomic<std::uint64_t> rows_received_{0}, rows_sent_{0}, sets_opened_{0}, sets_dropped_{0}, view_reloads_{0},
      zk_disconnects_{0}, zk_reconnects_{0}, zk_expiries_{0};

  mutable std::mutex mu_;  // the nodes and the status
  std::vector<std::shared_ptr<NodeMeter>> nodes_;
  std::size_t status_ = 0;
  Clock::time_point status_since_;
  std::array<Clock::duration, kStatusCount> in_status_{};
};

// Whether a session started now counts its commands and exchanges: yes
// unless KVEX_METRICS is "0", "off" or "false" (for measuring what counting
// costs).
bool metrics_wanted();

// The snapshot as one JSON object (the keys are documented in the README).
std::string to_json(const MetricsSnapshot& m);
// The snapshot in Prometheus' text exposition format (0.0.4).
std::string to_prometheus(const MetricsSnapshot& m);

}  // namespace kvex
