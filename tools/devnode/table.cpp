/*
 * Keeps a table's rows as raw bytes in two stores, which mu_ guards together with the placement
 * they were sorted under. An insert goes through start_insert, sort_rows and publish: it sorts
 * under a copy of the placement without the lock, and publish sorts again if the placement has
 * changed. Deletes, restores and placement changes alter the stores under the same lock, while
 * snapshots keep the segments they saw alive.
 */
#include "table.hpp"

#include <cstring>

namespace kvex::devnode {

void ShardStore::append(ByteBuf&& rows) {
  if (rows.empty()) return;
  const std::size_t n = rows.size();
  bytes_ += n;
  if (!segments_.empty()) {
    ByteBuf& last = segments_.back()->bytes;
    // Within the capacity nothing moves, so snapshots of `last` stay valid.
    if (last.capacity() - last.size() >= n) {
      const std::size_t at = last.size();
      last.resize(at + n);
      std::memcpy(last.data() + at, rows.data(), n);
      return;
    }
  }
  auto seg = std::make_shared<Segment>();
  // A large batch hands over its buffer instead of being copied.
  if (n >= kSegmentBytes / 2) {
    seg->bytes = std::move(rows);
  } else {
    // Reserved before the segment is shared, since growing later would move bytes under a
    // snapshot. After a first insert of 100 bytes, 1048476 remain for later ones.
    seg->bytes.reserve(kSegmentBytes);
    seg->bytes.resize(n);
    std::memcpy(seg->bytes.data(), rows.data(), n);
  }
  segments_.push_back(std::move(seg));
}

void ShardStore::snapshot(std::vector<SegmentView>& out) const {
  for (const auto& s : segments_)
    if (!s->bytes.empty()) out.push_back({s, {s->bytes.data(), s->bytes.size()}});
}

std::vector<std::shared_ptr<Segment>> ShardStore::take() {
  bytes_ = 0;
  return std::exchange(segments_, {});
}

Table::Table(Schema schema, Placement placement) : schema_(std::move(schema)), placement_(placement) {}

PendingRows Table::start_insert() const {
  std::lock_guard lock(mu_);
  return PendingRows{placement_, {}, {}, 0};
}

void Table::sort_rows(std::span<const std::uint8_t> rows, PendingRows& p) const {
  const std::size_t rs = row_size();
  // n is 0 until the cluster size is known, and shard_of would divide by it; the rows count as
  // dropped.
  if (rs == 0 || p.placement.n == 0) {
    p.dropped += rs ? rows.size() / rs : 0;
    return;
  }
  // One evaluator per call, as its stack is working state and inserts may sort side by side.
  CubefEvaluator eval(schema_.cubef(), schema_.rtype());
  for (std::size_t at = 0; at + rs <= rows.size(); at += rs) {
    const std::uint8_t* row = rows.data() + at;
    ByteBuf* dst = nullptr;
    switch (slot_of(p.placement, shard_of(eval(row), p.placement.n))) {
      case Slot::Own: dst = &p.own; break;
      case Slot::Prev: dst = &p.prev; break;
      // This continue belongs to the for loop, so the insert below never sees a null dst.
      case Slot::None: ++p.dropped; continue;
    }
    dst->insert(dst->end(), row, row + rs);
  }
}

RowCounts Table::publish(PendingRows&& p) {
  std::lock_guard lock(mu_);
  return publish_locked(std::move(p));
}

// The caller holds mu_. It is not recursive, which is why set_placement calls this and not
// publish.
RowCounts Table::publish_locked(PendingRows&& p) {
  const std::size_t rs = row_size();
  if (rs == 0) return {};
  if (!(p.placement == placement_)) {
    // The cluster size changed while the rows came in: sort them again.
    PendingRows again{placement_, {}, {}, p.dropped};
    // Both buffers are sorted anew, as a row can change sides: on node 1, value 5 is in shard 1
    // (own) with n = 4 and in shard 0 (prev) with n = 5.
    sort_rows({p.own.data(), p.own.size()}, again);
    sort_rows({p.prev.data(), p.prev.size()}, again);
    p = std::move(again);
  }
  // Counted before append, which may move the buffers away.
  RowCounts c{p.own.size() / rs, p.prev.size() / rs};
  own_.append(std::move(p.own));
  prev_.append(std::move(p.prev));
  return c;
}

RowCounts Table::remove(const BoxMatcher& m) {
  const std::size_t rs = row_size();
  if (rs == 0 || m.none()) return {};
  auto pred = [&](const std::uint8_t* row) { return m.matches(row); };
  // Held across both stores, so a snapshot sees the delete in both or in neither.
  std::lock_guard lock(mu_);
  const auto own = own_.remove_if(rs, pred);
  const auto prev = prev_.remove_if(rs, pred);
  return {own / rs, prev / rs};
}

void Table::snapshot(bool with_prev, std::vector<SegmentView>& out) const {
  std::lock_guard lock(mu_);
  own_.snapshot(out);
  if (with_prev) prev_.snapshot(out);
}

RowCounts Table::counts() const {
  const std::size_t rs = row_size();
  if (rs == 0) return {};
  std::lock_guard lock(mu_);
  return {own_.bytes() / rs, prev_.bytes() / rs};
}

std::optional<std::uint64_t> Table::restore(const Placement& p, Slot slot, const Rows& rows) {
  const std::size_t rs = row_size();
  if (rs == 0 || slot == Slot::None || rows.rtype().row_size() != rs) return std::nullopt;
  PendingRows sorted{p, {}, {}, 0};
  for (const auto& part : rows.buffers()) sort_rows({part.row_data.data(), part.row_data.size()}, sorted);
  ByteBuf& keep = slot == Slot::Own ? sorted.own : sorted.prev;
  const std::uint64_t n = keep.size() / rs;
  std::lock_guard lock(mu_);
  // Checked under the lock because the sorting above ran without it and the placement may have
  // changed since.
  if (!(p == placement_)) return std::nullopt;
  ShardStore& store = slot == Slot::Own ? own_ : prev_;
  store.take();
  store.append(std::move(keep));
  return n;
}

std::uint64_t Table::set_placement(const Placement& p) {
  std::lock_guard lock(mu_);
  if (p == placement_) return 0;
  const std::size_t rs = row_size();
  // Must be set before publish_locked, which would otherwise see a mismatch and sort the rows back
  // under the old placement.
  placement_ = p;
  PendingRows again{p, {}, {}, 0};
  for (auto* store : {&own_, &prev_}) {
    for (const auto& seg : store->take()) sort_rows({seg->bytes.data(), seg->bytes.size()}, again);
  }
  const auto dropped = again.dropped;
  if (rs) publish_locked(std::move(again));
  return dropped;
}

}  // namespace kvex::devnode
