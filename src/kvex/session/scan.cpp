/*
 * Carries row batches from coroutines reading the nodes to a consumer thread, and keeps the
 * running counts behind a progress report. One mutex guards the queue, the end, the closed flag
 * and the callbacks. `start` sets up the nodes before `announced`, `put` and `node_ended` can
 * count anything for them; `finish` records the outcome while leaving queued batches to be taken.
 * `next_for` removes batches and wakes coroutines held back by a full queue, and `close` discards
 * what is left. Callbacks run after the mutex is released, so they may call back into the channel.
 */
#include "kvex/session/scan.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kvex/error/error_report.hpp"
#include "kvex/proto/gather.hpp"
#include "kvex/session/failures.hpp"

namespace kvex {

// One node without a total makes the sum unknown, while the done counts still add up: totals of 10
// and none give no `rows_total`. With no nodes, `empty_known` decides between unknown and a total
// of 0.
void ScanProgress::add_up(bool empty_known) {
  rows_done = bytes_done = 0;
  bool rows_known = empty_known || !nodes.empty(), bytes_known = rows_known;
  std::uint64_t rows = 0, bytes = 0;
  for (const auto& t : nodes) {
    rows_done += t.rows;
    bytes_done += t.bytes;
    if (t.rows_total)
      rows += *t.rows_total;
    else
      rows_known = false;
    if (t.bytes_total)
      bytes += *t.bytes_total;
    else
      bytes_known = false;
  }
  rows_total = rows_known ? std::optional(rows) : std::nullopt;
  bytes_total = bytes_known ? std::optional(bytes) : std::nullopt;
}

}  // namespace kvex

namespace kvex::detail {

namespace asio = boost::asio;

namespace {

SessionError scan_failure(ErrorKind kind, std::string text) { return failure(kind, text_report(std::move(text))); }

}  // namespace

// Reads `nodes_`, so the caller holds `mu_`. With `queued_` 0 and three nodes the queue takes 4
// batches.
std::size_t ScanChannel::capacity() const { return queued_ != 0 ? queued_ : nodes_.size() + 1; }

void ScanChannel::start(RowType rows, std::vector<proto::NodeAddress> nodes, std::size_t parts) {
  std::unique_lock lock(mu_);
  rows_ = std::move(rows);
  // At least 1: `announced` compares its count with `parts_` after incrementing it, so 0 would
  // never match and the totals would stay unknown.
  parts_ = std::max<std::size_t>(parts, 1);
  nodes_.clear();
  for (auto& n : nodes) {
    // Held by pointer because a node's atomics can be neither moved nor copied, which a growing
    // vector would need.
    nodes_.push_back(std::make_unique<Node>());
    nodes_.back()->address = std::move(n);
  }
  cv_.notify_all();
  std::function<void()> ready = std::exchange(ready_, nullptr);
  lock.unlock();
  if (ready) ready();
}

void ScanChannel::finish(Reply<std::uint64_t> end) {
  std::unique_lock lock(mu_);
  if (end_) return;
  end_ = std::move(end);
  // Freezes the elapsed time that `progress` reports from here on.
  ended_after_ = std::chrono::steady_clock::now() - begun_;
  cv_.notify_all();
  wake_producers(lock);
  std::function<void()> ready = std::exchange(ready_, nullptr);
  lock.unlock();
  if (ready) ready();
}

void ScanChannel::when_ready(std::function<void()> ready) {
  std::unique_lock lock(mu_);
  // A start that has already happened does not count here: only a batch, the end or a close makes
  // the call immediate.
  if (queue_.empty() && !end_ && !closed_) {
    ready_ = std::move(ready);
    return;
  }
  lock.unlock();
  ready();
}

void ScanChannel::on_close(std::function<void()> stop) {
  std::unique_lock lock(mu_);
  // A handler that comes after the close is run at once, so a close that wins the race still stops
  // the readers.
  if (!closed_) {
    stop_ = std::move(stop);
    return;
  }
  lock.unlock();
  if (stop) stop();
}

bool ScanChannel::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void ScanChannel::announced(std::size_t node, std::uint64_t body_bytes, std::optional<std::uint64_t> rows) {
  std::lock_guard lock(mu_);
  if (node >= nodes_.size()) return;
  auto& n = *nodes_[node];
  if (n.announced_parts == 0) n.first_byte = std::chrono::steady_clock::now() - begun_;
  ++n.announced_parts;
  n.bytes_announced += body_bytes;
  if (rows)
    n.rows_announced += *rows;
  else
    n.rows_unannounced = true;
  // The totals once every part has said its own.
  if (n.announced_parts == parts_) {
    // With two parts of 100 and 50 bytes, nothing is set after the first and 150 after the second.
    // One part without a row count leaves the row total open until `node_ended` fills it in.
    n.bytes_total = n.bytes_announced;
    if (!n.rows_unannounced) n.rows_total = n.rows_announced;
  }
}

void ScanChannel::node_ended(std::size_t node, const proto::StreamEnd& end) {
  std::lock_guard lock(mu_);
  if (node >= nodes_.size()) return;
  auto& n = *nodes_[node];
  // The last part's identifier; the server's time of every part.
  n.query_id = end.query_id;
  n.exec_time = n.exec_time.value_or(0) + end.exec_time;
  n.bytes_ended += end.body_bytes;
  n.rows_ended += end.rows;
  // Replaces the running figure from `put` with the sum of whole bodies, which becomes the base
  // for the next part.
  n.bytes.store(n.bytes_ended, std::memory_order_relaxed);
  n.last_byte = std::chrono::steady_clock::now() - begun_;
  if (++n.ended_parts < parts_) return;
  // With every part ended, the rows counted stand in for a total that was not announced.
  if (!n.rows_total) n.rows_total = n.rows_ended;
  n.done = true;
}

// Called with `mu_` held, which the unused parameter attests. Every waiter is woken, even for one
// free place: each checks the queue again, and those that find it full wait on a new timer.
void ScanChannel::wake_producers(std::unique_lock<std::mutex>&) {
  // Each reader waits on a timer of its own executor, and runs there: the
  // cancel is handed to that executor, so it comes after the wait began
  // even when the wait was being set up as the room was made.
  auto waiting = std::move(waiting_);
  waiting_.clear();
  for (auto& t : waiting) asio::post(t->get_executor(), [t] { t->cancel(); });
}

asio::awaitable<Result<void>> ScanChannel::put(std::size_t node, Rows batch, std::uint64_t body_bytes_read) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    std::shared_ptr<asio::steady_timer> room;
    {
      std::unique_lock lock(mu_);
      if (closed_) co_return fail(TextContext{"the scan was closed"});
      if (queue_.size() < capacity()) {
        if (node < nodes_.size()) {
          auto& n = *nodes_[node];
          n.rows.fetch_add(batch.len(), std::memory_order_relaxed);
          // Stored, not added, since `body_bytes_read` counts from the start of the current part:
          // 100 bytes of ended parts and 30 read give 130.
          n.bytes.store(n.bytes_ended + body_bytes_read, std::memory_order_relaxed);
          n.last_byte = std::chrono::steady_clock::now() - begun_;
        }
        queue_.push_back(std::move(batch));
        cv_.notify_all();
        std::function<void()> ready = std::exchange(ready_, nullptr);
        lock.unlock();
        if (ready) ready();
        co_return Result<void>{};
      }
      // Never expires by itself; only a cancel ends the wait.
      room = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
      waiting_.push_back(room);
    }
    (void)co_await room->async_wait(asio::as_tuple(asio::use_awaitable));
    // The timer's wait ends the same way for room made and for a cancelled coroutine, so the
    // coroutine's own state tells them apart.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
      co_return fail(proto::Cancelled{});
  }
}

// Counts rows when queued, so it runs ahead of `rows_delivered` by the batches not yet taken.
std::uint64_t ScanChannel::rows_received() const {
  std::lock_guard lock(mu_);
  std::uint64_t n = 0;
  for (const auto& node : nodes_) n += node->rows.load(std::memory_order_relaxed);
  return n;
}

std::optional<Reply<RowType>> ScanChannel::started_for(std::chrono::nanoseconds d) {
  std::unique_lock lock(mu_);
  auto ready = [&] { return rows_.has_value() || end_.has_value() || closed_; };
  // Waits without a deadline, as adding the largest duration to the current time would overflow.
  if (d == std::chrono::nanoseconds::max()) {
    cv_.wait(lock, ready);
  } else if (!cv_.wait_for(lock, d, ready)) {
    return std::nullopt;
  }
  // Checked first and copied, so a scan that started still gives its row type after a later
  // failure or close, as often as asked.
  if (rows_) return Reply<RowType>(*rows_);
  if (end_ && !*end_) return Reply<RowType>(std::unexpected(end_->error()));
  return Reply<RowType>(std::unexpected(scan_failure(ErrorKind::Interrupted, "the scan was closed")));
}

std::optional<Reply<std::optional<Rows>>> ScanChannel::next_for(std::chrono::nanoseconds d) {
  std::unique_lock lock(mu_);
  auto ready = [&] { return !queue_.empty() || end_.has_value() || closed_; };
  if (d == std::chrono::nanoseconds::max()) {
    cv_.wait(lock, ready);
  } else if (!cv_.wait_for(lock, d, ready)) {
    return std::nullopt;
  }
  // What arrived before a failure is delivered before it.
  if (!queue_.empty()) {
    Rows batch = std::move(queue_.front());
    queue_.pop_front();
    delivered_.fetch_add(batch.len(), std::memory_order_relaxed);
    wake_producers(lock);
    return Reply<std::optional<Rows>>(std::optional<Rows>(std::move(batch)));
  }
  if (closed_)
    return Reply<std::optional<Rows>>(std::unexpected(scan_failure(ErrorKind::Interrupted, "the scan was closed")));
  // The wait has ended with no batch and no close, so `end_` is set.
  if (*end_) return Reply<std::optional<Rows>>(std::optional<Rows>());
  // A scan never ends as if whole with rows missing: its failure says how
  // far it came.
  SessionError e = end_->error();
  const auto n = delivered_.load(std::memory_order_relaxed);
  e.report = std::move(e.report).context(
      TextContext{fmt::format("the scan failed after {} row{} had been delivered", n, n == 1 ? "" : "s")});
  return Reply<std::optional<Rows>>(std::unexpected(std::move(e)));
}

void ScanChannel::close() {
  // Declared outside the locked block so that the batches are freed after the mutex is released.
  std::deque<Rows> dropped;
  std::function<void()> stop, ready;
  {
    std::unique_lock lock(mu_);
    if (closed_) return;
    closed_ = true;
    dropped.swap(queue_);
    stop = std::move(stop_);
    ready = std::exchange(ready_, nullptr);
    cv_.notify_all();
    wake_producers(lock);
  }
  if (stop) stop();
  if (ready) ready();
}

ScanProgress ScanChannel::progress() const {
  std::lock_guard lock(mu_);
  ScanProgress p;
  p.elapsed = ended_after_.value_or(std::chrono::steady_clock::now() - begun_);
  p.done = end_.has_value() && end_->has_value();
  for (const auto& n : nodes_) {
    NodeTransfer t;
    t.index = n->address.index;
    t.address = n->address.addr;
    t.rows = n->rows.load(std::memory_order_relaxed);
    t.bytes = n->bytes.load(std::memory_order_relaxed);
    t.rows_total = n->rows_total;
    t.bytes_total = n->bytes_total;
    t.query_id = n->query_id;
    t.exec_time = n->exec_time;
    t.first_byte = n->first_byte;
    t.last_byte = n->last_byte;
    t.done = n->done;
    p.nodes.push_back(std::move(t));
  }
  // Before the start there are no nodes and the totals are unknown; a scan started with no nodes
  // has totals of 0.
  p.add_up(rows_.has_value());
  return p;
}

}  // namespace kvex::detail
