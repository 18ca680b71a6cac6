// The session's counts on their own: buckets, quantiles, counting from many
// threads at once, and the two printed forms.
#include "kvex/session/metrics.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

namespace kvex {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

TEST(LatencyHistogram, EveryValueLiesBelowItsBoundAndAboveThePrevious) {
  for (std::uint64_t ns : {0ull, 1ull, 1023ull, 1024ull, 1279ull, 1280ull, 2047ull, 2048ull, 999'999ull,
                           1'000'000'000ull, (1ull << 42) - 1}) {
    SCOPED_TRACE(ns);
    const auto b = LatencyHistogram::bucket_of(ns);
    EXPECT_LT(ns, LatencyHistogram::upper_bound(b));
    if (b > 0) {
      EXPECT_GE(ns, LatencyHistogram::upper_bound(b - 1));
      // A bound is at most a quarter above the values of its bucket.
      EXPECT_LE(LatencyHistogram::upper_bound(b), ns + ns / 4 + 1);
    }
  }
  // Longer than the last bound: the last bucket.
  EXPECT_EQ(LatencyHistogram::bucket_of(~0ull), LatencyHistogram::kBuckets - 1);
}

TEST(LatencyHistogram, QuantilesComeFromTheBucketsAndNeverPassTheLargest) {
  LatencyHistogram h;
  EXPECT_EQ(h.snapshot().quantile(0.5), 0.0);  // nothing yet
  for (int i = 0; i < 90; ++i) h.record(100us);
  for (int i = 0; i < 9; ++i) h.record(10ms);
  h.record(1s);
  const auto s = h.snapshot();
  EXPECT_EQ(s.count, 100u);
  EXPECT_EQ(s.max_ns, 1'000'000'000u);
  EXPECT_EQ(s.sum_ns, 90u * 100'000 + 9u * 10'000'000 + 1'000'000'000u);
  EXPECT_GE(s.quantile(0.5), 100e-6);
  EXPECT_LE(s.quantile(0.5), 125e-6);
  EXPECT_GE(s.quantile(0.9), 100e-6);
  EXPECT_LE(s.quantile(0.9), 125e-6);
  EXPECT_GE(s.quantile(0.99), 10e-3);
  EXPECT_LE(s.quantile(0.99), 12.5e-3);
  EXPECT_EQ(s.quantile(1.0), 1.0);  // the bucket's bound is above the largest value: the value
}

TEST(SessionMetrics, ManyThreadsCountingAtOnceLoseNothing) {
  SessionMetrics m;
  auto node = m.node(0, "127.0.0.1:1");
  constexpr int kThreads = 8, kEach = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        m.command(CommandKind::RangeQuery, t % 2 ? std::optional(ErrorKind::Timeout) : std::nullopt,
                  std::chrono::microseconds(i));
        m.rows_received(3);
        node->exchanged(proto::ExchangeEnd::Answered, std::chrono::microseconds(i), 10, 20);
        // The same node asked for again is the same meter.
        if (i % 1000 == 0) {
          EXPECT_EQ(m.node(0, "127.0.0.1:1"), node);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  const auto s = m.snapshot();
  const auto& q = s.commands[static_cast<std::size_t>(CommandKind::RangeQuery)];
  EXPECT_EQ(q.count, std::uint64_t{kThreads} * kEach);
  EXPECT_EQ(q.ok, std::uint64_t{kThreads / 2} * kEach);
  EXPECT_EQ(q.errors[static_cast<std::size_t>(ErrorKind::Timeout)], std::uint64_t{kThreads / 2} * kEach);
  EXPECT_EQ(q.latency.count, q.count);
  EXPECT_EQ(s.rows_received, 3u * kThreads * kEach);
  ASSERT_EQ(s.nodes.size(), 1u);
  EXPECT_EQ(s.nodes[0].requests, std::uint64_t{kThreads} * kEach);
  EXPECT_EQ(s.nodes[0].latency.count, std::uint64_t{kThreads} * kEach);
  EXPECT_EQ(s.bytes_sent, 10u * kThreads * kEach);
  EXPECT_EQ(s.bytes_received, 20u * kThreads * kEach);
}

TEST(SessionMetrics, TheStatusTimeGoesToTheStatusItWasSpentIn) {
  SessionMetrics m;
  std::this_thread::sleep_for(20ms);
  m.status_changed(1);  // Connected
  std::this_thread::sleep_for(20ms);
  const auto s = m.snapshot();
  EXPECT_EQ(s.status, 1u);
  EXPECT_GE(s.seconds_in_status[0], 0.015);
  EXPECT_GE(s.seconds_in_status[1], 0.015);  // the time so far in the status now counts too
  EXPECT_EQ(s.seconds_in_status[2], 0.0);
}

TEST(SessionMetrics, FormsCarryEveryCountAndQuoteWhatNodesAreCalled) {
  SessionMetrics m;
  m.command(CommandKind::Insert, std::nullopt, 2ms);
  m.command(CommandKind::Insert, ErrorKind::Unavailable, 3ms);
  m.rows_sent(7);
  // A node address is outside input: quotes, backslashes, new lines and
  // bytes that are not UTF-8 must not break either form.
  m.node(1, "we\"ird\\host\n:9\xff")->exchanged(proto::ExchangeEnd::Failed, 1ms, 5, 0);
  m.coordinator_disconnected();

  const auto j = json::parse(to_json(m.snapshot()));
  EXPECT_EQ(j["status"], "Disconnected");
  EXPECT_EQ(j["commands"]["insert"]["count"], 2);
  EXPECT_EQ(j["commands"]["insert"]["ok"], 1);
  EXPECT_EQ(j["commands"]["insert"]["errors"]["Unavailable"], 1);
  EXPECT_EQ(j["commands"]["insert"]["errors"]["Timeout"], 0);
  EXPECT_EQ(j["commands"]["insert"]["latency"]["count"], 2);
  EXPECT_DOUBLE_EQ(j["commands"]["insert"]["latency"]["max"].get<double>(), 0.003);
  EXPECT_EQ(j["commands"]["range_query"]["count"], 0);
  EXPECT_EQ(j["rows_sent"], 7);
  EXPECT_EQ(j["bytes_sent"], 5);
  EXPECT_EQ(j["nodes"][0]["index"], 1);
  EXPECT_EQ(j["nodes"][0]["address"], "we\"ird\\host\n:9\xEF\xBF\xBD");
  EXPECT_EQ(j["nodes"][0]["failed"], 1);
  EXPECT_EQ(j["coordinator"]["disconnects"], 1);
  for (const char* key : {"seconds_in_status", "bytes_received", "rows_received", "connection_sets", "view_reloads"})
    EXPECT_TRUE(j.contains(key)) << key;

  const auto text = to_prometheus(m.snapshot());
  EXPECT_NE(text.find("kvex_commands_total{command=\"insert\",outcome=\"ok\"} 1\n"), std::string::npos);
  EXPECT_NE(text.find("kvex_commands_total{command=\"insert\",outcome=\"Unavailable\"} 1\n"), std::string::npos);
  EXPECT_NE(text.find("kvex_command_duration_seconds_count{command=\"insert\"} 2\n"), std::string::npos);
  EXPECT_NE(text.find("kvex_command_duration_seconds_bucket{command=\"insert\",le=\"+Inf\"} 2\n"), std::string::npos);
  EXPECT_NE(text.find("kvex_node_failures_total{node=\"1\",address=\"we\\\"ird\\\\host\\n:9\xff\"} 1\n"),
            std::string::npos);
  EXPECT_NE(text.find("kvex_rows_sent_total 7\n"), std::string::npos);
  EXPECT_NE(text.find("kvex_status{status=\"Disconnected\"} 1\n"), std::string::npos);
  // Every line is a comment or a sample; no label value spills onto a line of its own.
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    const auto line = text.substr(start, end - start);
    EXPECT_TRUE(line.starts_with("# ") || line.starts_with("kvex_")) << line;
    start = end + 1;
  }
  // Buckets are cumulative and end at the count.
  std::uint64_t last = 0;
  for (std::size_t at = text.find("kvex_command_duration_seconds_bucket{command=\"insert\""); at != std::string::npos;
       at = text.find("kvex_command_duration_seconds_bucket{command=\"insert\"", at + 1)) {
    const auto value = std::stoull(text.substr(text.find("} ", at) + 2));
    EXPECT_GE(value, last);
    last = value;
  }
  EXPECT_EQ(last, 2u);
}

}  // namespace
}  // namespace kvex
