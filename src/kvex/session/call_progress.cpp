#include "kvex/session/call_progress.hpp"

#include <algorithm>

namespace kvex {

namespace {
constexpr std::uint64_t kUnknown = proto::ExchangeCounters::kUnknown;
// What comes before a block answer's rows: the frame's header (GUID and
// size) and the block's length and count.
constexpr std::uint64_t kBeforeRows = 16 + 4 + 4 + 4;

std::optional<std::uint64_t> known(const std::atomic<std::uint64_t>& v) {
  const auto x = v.load(std::memory_order_relaxed);
  return x == kUnknown ? std::nullopt : std::optional(x);
}
}  // namespace

std::vector<std::shared_ptr<proto::ExchangeCounters>> CallProgress::start(Kind kind,
                                                                          const std::vector<proto::NodeAddress>& nodes,
                                                                          std::uint64_t row_size,
                                                                          std::uint64_t rows_sent) {
  std::lock_guard lock(mu_);
  kind_ = kind;
  row_size_ = row_size;
  rows_sent_ = rows_sent;
  nodes_.clear();
  std::vector<std::shared_ptr<proto::ExchangeCounters>> out;
  for (const auto& n : nodes) {
    auto c = std::make_shared<proto::ExchangeCounters>();
    nodes_.push_back({n, c, std::nullopt});
    out.push_back(std::move(c));
  }
  took_.reset();
  return out;
}

void CallProgress::finish(const std::vector<std::uint64_t>& rows) {
  std::lock_guard lock(mu_);
  for (std::size_t i = 0; i < nodes_.size() && i < rows.size(); ++i) nodes_[i].rows = rows[i];
  took_ = std::chrono::steady_clock::now() - begun_;
}

ScanProgress CallProgress::snapshot() const {
  std::lock_guard lock(mu_);
  ScanProgress p;
  p.elapsed = took_.value_or(std::chrono::steady_clock::now() - begun_);
  p.done = took_.has_value();
  for (const auto& n : nodes_) {
    const auto& c = *n.counters;
    NodeTransfer t;
    t.index = n.address.index;
    t.address = n.address.addr;
    t.done = n.rows.has_value();
    if (kind_ == Kind::Insert) {
      // The request's bytes, and the rows in them as far as they have gone.
      t.bytes = c.sent.load(std::memory_order_relaxed);
      t.bytes_total = known(c.request_bytes);
      t.rows_total = rows_sent_;
      t.rows = t.bytes_total && *t.bytes_total > 0
                   ? static_cast<std::uint64_t>(
                         static_cast<double>(rows_sent_) *
                         std::min(1.0, static_cast<double>(t.bytes) / static_cast<double>(*t.bytes_total)))
                   : 0;
      if (t.done) t.rows = rows_sent_;
    } else {
      t.bytes = c.received.load(std::memory_order_relaxed);
      if (const auto body = known(c.answer_bytes)) t.bytes_total = *body + 20;  // with the frame's header
      t.rows_total = known(c.rows_announced);
      if (n.rows) {
        t.rows = *n.rows;
        t.rows_total = *n.rows;
      } else if (t.rows_total && row_size_ > 0) {
        t.rows = std::min(*t.rows_total, t.bytes > kBeforeRows ? (t.bytes - kBeforeRows) / row_size_ : 0);
      }
      if (t.done) t.bytes_total = t.bytes;
    }
    p.nodes.push_back(std::move(t));
  }
  p.add_up(false);
  if (kind_ == Kind::Insert) {
    // The rows of an insert are the request's, sent to every node: counted
    // once, as far as the slowest node has had them.
    std::uint64_t least = rows_sent_;
    for (const auto& t : p.nodes) least = std::min(least, t.rows);
    p.rows_done = p.nodes.empty() ? 0 : least;
    p.rows_total = rows_sent_;
  }
  return p;
}

}  // namespace kvex
