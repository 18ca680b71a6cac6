// Scans: a range query whose rows come to the caller in batches while the
// nodes' answers arrive, for results larger than memory. The batches wait
// in a short queue; a node's socket is read only while the queue has room,
// so a caller that falls behind holds the nodes back through TCP and the
// memory a scan holds stays bounded by its batches.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "kvex/proto/stream.hpp"
#include "kvex/rows/rows.hpp"
#include "kvex/session/session.hpp"
#include "kvex/types/row_type.hpp"

namespace kvex {

struct ScanOptions {
  // Rows in one batch at most (and kMaxBatchBytes of them at most).
  std::uint64_t batch_rows = 65536;
  // Further lists of boxes, each sent to the nodes as a request of its own
  // once the one before has been read whole: a node's answer to one request
  // is at most 4 GiB, so a scan of more than that from a node is cut into
  // parts that each select less (boxes that share no row, or rows come
  // twice). The parts' rows follow each other in the batches, and the
  // progress counts every part (its totals once every part has announced
  // its answer).
  std::vector<std::vector<Hrect>> then;
  // Batches received and not taken yet, at most; 0: one per node, and one.
  std::size_t queued_batches = 0;
  // The whole scan's time; none: as long as the nodes keep sending (each
  // node's silence is still bounded by the session's response timeout).
  std::optional<std::chrono::nanoseconds> timeout;
};

// What one node of a scan (or of a query) sent, as far as it has come.
struct NodeTransfer {
  std::int32_t index = 0;
  std::string address;
  std::uint64_t rows = 0;                    // rows received
  std::uint64_t bytes = 0;                   // bytes of the answer's body received
  std::optional<std::uint64_t> rows_total;   // as the answer announced, where it does before its rows
  std::optional<std::uint64_t> bytes_total;  // the answer's body, from its header
  // From the answer's end: the server's query identifier and execution time.
  std::optional<std::string> query_id;
  std::optional<std::uint64_t> exec_time;
  // From the start of the scan to the answer's first and last byte.
  std::optional<std::chrono::nanoseconds> first_byte;
  std::optional<std::chrono::nanoseconds> last_byte;
  bool done = false;
};

struct ScanProgress {
  std::vector<NodeTransfer> nodes;
  std::uint64_t rows_done = 0;
  std::uint64_t bytes_done = 0;
  // Known once every node has announced its own (a chunked answer, of the
  // older protocol, announces no row count).
  std::optional<std::uint64_t> rows_total;
  std::optional<std::uint64_t> bytes_total;
  std::chrono::nanoseconds elapsed{0};
  bool done = false;

  // The sums of the nodes' counts; a total only where every node's is
  // known (and, with no node, where `empty_known`).
  void add_up(bool empty_known);
};

namespace detail {

// The meeting point of a scan's node readers (on the runtime's loops) and
// its consumer (the caller's thread). Every member is safe from any thread.
class ScanChannel : public std::enable_shared_from_this<ScanChannel> {
 public:
  explicit ScanChannel(std::size_t queued) : queued_(queued) {}

  // The session's side.
  // The scan has its row type and its nodes: batches may come, in answers
  // to `parts` requests to each node.
  void start(RowType rows, std::vector<proto::NodeAddress> nodes, std::size_t parts = 1);
  // The scan has ended: cleanly (every node's answer read whole, its last
  // batch queued), or with a failure. The first call counts.
  void finish(Reply<std::uint64_t> end);
  // How the consumer's close reaches the readers: called once, on close.
  void on_close(std::function<void()> stop);
  bool closed() const;
  // Node i's answer (to the part under way) announced itself / has ended.
  void announced(std::size_t node, std::uint64_t body_bytes, std::optional<std::uint64_t> rows);
  void node_ended(std::size_t node, const proto::StreamEnd& end);
  // Queues a batch of node i, waiting while the queue is full; fails when
  // the consumer has closed the scan or the wait was cancelled.
  boost::asio::awaitable<Result<void>> put(std::size_t node, Rows batch, std::uint64_t body_bytes_read);
  std::uint64_t rows_delivered() const { return delivered_.load(std::memory_order_relaxed); }
  std::uint64_t rows_received() const;

  // The consumer's side.
  // The row type once started; nothing if neither started nor finished
  // within `d`; the failure if it finished without starting.
  std::optional<Reply<RowType>> started_for(std::chrono::nanoseconds d);
  // The next batch; an empty optional at the clean end; the failure at the
  // point reached. Nothing when none comes within `d`.
  std::optional<Reply<std::optional<Rows>>> next_for(std::chrono::nanoseconds d);
  // Ends the scan early: the readers stop and the batches queued go.
  void close();
  ScanProgress progress() const;
  // Calls `ready` once, when next_for would answer without waiting (a
  // batch, the end, the failure, a close) or when the scan starts, on the
  // thread that made it so, outside the channel's lock; at once, on this
  // thread, when next_for would answer now. A later call replaces one
  // that has not been called. For consumers that wait on a loop of their
  // own rather than on this thread.
  void when_ready(std::function<void()> ready);

 private:
  struct Node {
    proto::NodeAddress address;
    std::atomic<std::uint64_t> rows{0}, bytes{0};
    std::optional<std::uint64_t> rows_total, bytes_total;  // under mu_
    // The parts announced and ended, and what they said (under mu_).
    std::size_t announced_parts = 0, ended_parts = 0;
    std::uint64_t bytes_announced = 0, rows_announced = 0, bytes_ended = 0, rows_ended = 0;
    bool rows_unannounced = false;
    std::optional<std::string> query_id;
    std::optional<std::uint64_t> exec_time;
    std::optional<std::chrono::nanoseconds> first_byte, last_byte;
    bool done = false;
  };
  std::size_t capacity() const;
  void wake_producers(std::unique_lock<std::mutex>& lock);

  const std::size_t queued_;
  const std::chrono::steady_clock::time_point begun_ = std::chrono::steady_clock::now();
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<RowType> rows_;
  std::size_t parts_ = 1;
  std::vector<std::unique_ptr<Node>> nodes_;
  std::deque<Rows> queue_;
  std::vector<std::shared_ptr<boost::asio::steady_timer>> waiting_;  // readers waiting for room
  std::optional<Reply<std::uint64_t>> end_;
  std::optional<std::chrono::nanoseconds> ended_after_;
  bool closed_ = false;
  std::function<void()> stop_;
  std::function<void()> ready_;
  std::atomic<std::uint64_t> delivered_{0};
};

// One node's reader's sink: its batches into the channel.
class NodeSink final : public proto::BatchSink {
 public:
  NodeSink(std::shared_ptr<ScanChannel> ch, std::size_t node) : ch_(std::move(ch)), node_(node) {}
  void announced(std::uint64_t body_bytes, std::optional<std::uint64_t> rows) override {
    ch_->announced(node_, body_bytes, rows);
  }
  boost::asio::awaitable<Result<void>> put(Rows batch, std::uint64_t body_bytes_read) override {
    return ch_->put(node_, std::move(batch), body_bytes_read);
  }

 private:
  std::shared_ptr<ScanChannel> ch_;
  std::size_t node_;
};

}  // namespace detail

// The caller's side of a scan. Dropping it closes the scan.
class Scan {
 public:
  explicit Scan(std::shared_ptr<detail::ScanChannel> ch) : ch_(std::move(ch)) {}
  Scan(Scan&&) noexcept = default;
  Scan& operator=(Scan&&) noexcept = default;
  Scan(const Scan&) = delete;
  Scan& operator=(const Scan&) = delete;
  ~Scan() {
    if (ch_) ch_->close();
  }

  // The table's row type, which every batch has, once the session has
  // started the scan; its failure if it could not start. Nothing within `d`.
  std::optional<Reply<RowType>> row_type_for(std::chrono::nanoseconds d) const { return ch_->started_for(d); }
  Reply<RowType> row_type() const { return *ch_->started_for(std::chrono::nanoseconds::max()); }
  // The next batch; none at the clean end; the failure, at the point
  // reached, saying how many rows were delivered. Nothing within `d`.
  std::optional<Reply<std::optional<Rows>>> next_for(std::chrono::nanoseconds d) const { return ch_->next_for(d); }
  Reply<std::optional<Rows>> next() const { return *ch_->next_for(std::chrono::nanoseconds::max()); }
  // Ends it at once: the exchanges stop, the session goes on serving.
  void close() const { ch_->close(); }
  // `ready` once next_for(0) would answer, or the scan starts (see
  // ScanChannel::when_ready).
  void when_ready(std::function<void()> ready) const { ch_->when_ready(std::move(ready)); }
  ScanProgress progress() const { return ch_->progress(); }
  std::uint64_t rows_delivered() const { return ch_->rows_delivered(); }

 private:
  std::shared_ptr<detail::ScanChannel> ch_;
};

}  // namespace kvex
