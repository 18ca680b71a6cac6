// How far a query, an insert or a delete has come, node by node, for a
// caller that shows it: the call's exchanges count what goes over their
// connections as it goes, and the caller reads a snapshot at any time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "kvex/proto/connection.hpp"
#include "kvex/session/scan.hpp"

namespace kvex {

class CallProgress {
 public:
  enum class Kind : std::uint8_t { Query, Insert, Delete };

  // A snapshot. For a query, a node's rows are counted from the bytes of
  // its answer where its rows come first (until its end, which gives them
  // exactly); for an insert, the rows sent, as far as the request's bytes
  // have gone, and its totals are the request's.
  ScanProgress snapshot() const;

  // The session's side. A call starts (again, when asked once more on a
  // fresh view) on these nodes: their counters, in the same order.
  std::vector<std::shared_ptr<proto::ExchangeCounters>> start(Kind kind, const std::vector<proto::NodeAddress>& nodes,
                                                              std::uint64_t row_size, std::uint64_t rows_sent);
  // What each node's answer came to (rows, or a count), once all are in.
  void finish(const std::vector<std::uint64_t>& rows);

 private:
  struct Node {
    proto::NodeAddress address;
    std::shared_ptr<proto::ExchangeCounters> counters;
    std::optional<std::uint64_t> rows;  // exact, at the end
  };
  mutable std::mutex mu_;
  Kind kind_ = Kind::Query;
  std::uint64_t row_size_ = 0;
  std::uint64_t rows_sent_ = 0;
  std::vector<Node> nodes_;
  std::chrono::steady_clock::time_point begun_ = std::chrono::steady_clock::now();
  std::optional<std::chrono::nanoseconds> took_;
};

}  // namespace kvex
