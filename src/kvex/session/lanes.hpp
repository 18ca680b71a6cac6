// Lanes: sets of connections to the live nodes, one node each, every one
// used by one data operation at a time; and the leases through which
// operations borrow them. A lane belongs to the view (the epoch) it was
// made for: once the view changes, a lane of the old one is never lent
// again, and it goes when its operation gives it back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "kvex/proto/connection.hpp"
#include "kvex/session/metrics.hpp"
#include "kvex/session/signal.hpp"

namespace kvex::detail {

struct Lane {
  Lane(proto::ConnectionSet c, std::uint64_t e, std::shared_ptr<SessionMetrics> m)
      : conns(std::move(c)), epoch(e), metrics(std::move(m)) {
    metrics->connection_set_opened();
  }
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;
  ~Lane() { metrics->connection_set_dropped(); }
  proto::ConnectionSet conns;
  std::vector<proto::NodeAddress> nodes;  // the node of each connection, in the same order
  std::uint64_t epoch = 0;                // the view it was made for
  bool home = true;                       // read on the session's own loop
  std::shared_ptr<SessionMetrics> metrics;
};

class LanePool;

// A lane lent to one operation: given back when the operation says it is
// in good order, dropped (its connections closed) otherwise, so a late
// answer can never be read as another request's.
class Lease {
 public:
  Lease(std::shared_ptr<LanePool> pool, std::shared_ptr<Lane> lane) : pool_(std::move(pool)), lane_(std::move(lane)) {}
  Lease(Lease&& o) noexcept : pool_(std::move(o.pool_)), lane_(std::move(o.lane_)), healthy_(o.healthy_) {}
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease();
  Lane& lane() { return *lane_; }
  void healthy() { healthy_ = true; }

 private:
  std::shared_ptr<LanePool> pool_;
  std::shared_ptr<Lane> lane_;
  bool healthy_ = false;
};

// The lanes of one session: the free ones, and how many are lent or being
// made, at most `max` in all. Used on the session's executor only.
//
// Lanes are spread over `loops` event loops: the n-th lane made (from 0)
// is read on the loop n places after the session's own (modulo `loops`),
// so the first is read where the session's work runs.
class LanePool : public std::enable_shared_from_this<LanePool> {
 public:
  LanePool(boost::asio::any_io_executor ex, std::shared_ptr<SessionMetrics> m, std::size_t max, std::size_t loops = 1)
      : metrics_(std::move(m)), max_(max < 1 ? 1 : max), loops_(loops < 1 ? 1 : loops), changed_(ex) {}

  std::uint64_t epoch() const { return epoch_; }
  // A new view: the free lanes go, those lent go when they come back, and
  // whoever waits for a lane looks again.
  void new_epoch(std::uint64_t epoch);
  // A lane over `conns`, made for the view of `epoch`.
  std::shared_ptr<Lane> make(proto::ConnectionSet conns, std::vector<proto::NodeAddress> nodes,
                             std::uint64_t epoch) const;
  // A lane of the current view becomes free (the one a view's cluster
  // connect made).
  void add(std::shared_ptr<Lane> lane);
  // A free lane, lent; nothing when none is. An operation alone takes the
  // home lane, whose exchanges need no hand-off to another loop. Beside
  // others it takes a lane elsewhere: the session's loop already runs every
  // operation's turns, and reading a lane too makes it the one that holds
  // all of them up. When only the home lane is free then and a lane may be
  // made on another loop (fewer than `max` exist), it gives nothing, so
  // that one is made.
  std::optional<Lease> take_free();
  // The loop, counted from the session's, of the next lane made.
  std::size_t next_loop_offset() const { return lanes() % loops_; }
  // Whether one more lane may be made: fewer than `max` exist. It is
  // counted from opening() until opened() or open_failed().
  bool may_open() const { return out_ < max_; }
  // Lanes lent, free or being made.
  std::size_t lanes() const { return out_ + free_.size(); }
  void opening() { ++out_; }
  void open_failed();
  // A lane made after opening(): lent, or nothing when the view changed
  // while it was made.
  std::optional<Lease> opened(std::shared_ptr<Lane> lane);
  // A lent lane comes back.
  void give_back(std::shared_ptr<Lane> lane, bool healthy);
  // Every free lane goes (the session ends).
  void clear() { free_.clear(); }
  // Wakes when a lane comes back or the view changes.
  Signal& changed() { return changed_; }

 private:
  std::shared_ptr<SessionMetrics> metrics_;
  std::size_t max_;
  std::size_t loops_;
  std::vector<std::shared_ptr<Lane>> free_;
  std::size_t out_ = 0;    // lent, or being made
  bool spreading_ = true;  // no lane made beside a free one has failed in this view
  std::uint64_t epoch_ = 0;
  Signal changed_;
};

}  // namespace kvex::detail
