// A table held in memory: the rows of the node's own shard and of the shard
// it replicates, each in a list of append-only segments.
//
// Queries never copy rows and never hold a lock while they write: they take a
// snapshot (the segments and their sizes at that moment) and stream from it.
// Inserts only add bytes past a segment's size, so a snapshot never sees them
// change; deletes build new segments and leave the old ones to the snapshots
// that still hold them.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "box_matcher.hpp"
#include "kvex/rows/rows.hpp"
#include "kvex/schema/schema.hpp"
#include "shard.hpp"

namespace kvex::devnode {

// Rows back to back; grows only within its capacity once shared.
struct Segment {
  ByteBuf bytes;
};

// A segment's rows as they were when the snapshot was taken.
struct SegmentView {
  std::shared_ptr<const Segment> segment;
  std::span<const std::uint8_t> bytes;
};

class ShardStore {
 public:
  // New segments reserve at least this much, so small inserts share one.
  static constexpr std::size_t kSegmentBytes = std::size_t{1} << 20;

  std::uint64_t bytes() const { return bytes_; }
  // Adds rows; `rows` is consumed when it becomes a segment of its own.
  void append(ByteBuf&& rows);
  // Removes the rows `remove` selects; returns how many bytes went.
  template <class Pred>
  std::uint64_t remove_if(std::size_t row_size, Pred remove);
  void snapshot(std::vector<SegmentView>& out) const;
  // Empties the store; the rows go to the caller (for re-sorting).
  std::vector<std::shared_ptr<Segment>> take();

 private:
  std::vector<std::shared_ptr<Segment>> segments_;
  std::uint64_t bytes_ = 0;
};

// Rows of one insert, sorted by shard before they are published.
struct PendingRows {
  Placement placement;
  ByteBuf own, prev;
  std::uint64_t dropped = 0;  // rows of shards this node does not hold
};

struct RowCounts {
  std::uint64_t own = 0, prev = 0;
};

class Table {
 public:
  Table(Schema schema, Placement placement);

  const Schema& schema() const { return schema_; }
  std::size_t row_size() const { return schema_.rtype().row_size(); }

  PendingRows start_insert() const;
  // Sorts whole rows into `p` by their shard. Runs without the lock.
  void sort_rows(std::span<const std::uint8_t> rows, PendingRows& p) const;
  // Makes the rows visible; re-sorts them first if the cluster size changed
  // meanwhile. Returns how many rows each store gained.
  RowCounts publish(PendingRows&& p);

  RowCounts remove(const BoxMatcher& m);

  // The own shard's segments, then, when asked, the replicated shard's.
  void snapshot(bool with_prev, std::vector<SegmentView>& out) const;
  RowCounts counts() const;

  // Replaces the rows of one store with those of `rows` that belong to its
  // shard, as a neighbour that holds the shard sent them. Nothing changes,
  // and nothing is returned, when the placement is no longer `p`.
  std::optional<std::uint64_t> restore(const Placement& p, Slot slot, const Rows& rows);

  // Re-sorts every row under a new cluster size; rows of shards the node no
  // longer holds are dropped. Returns how many were dropped.
  std::uint64_t set_placement(const Placement& p);

 private:
  RowCounts publish_locked(PendingRows&& p);

  const Schema schema_;
  mutable std::mutex mu_;
  Placement placement_;
  ShardStore own_, prev_;
};

template <class Pred>
std::uint64_t ShardStore::remove_if(std::size_t row_size, Pred remove) {
  if (row_size == 0) return 0;
  std::uint64_t removed = 0;
  for (auto& seg : segments_) {
    const ByteBuf& b = seg->bytes;
    const std::size_t rows = b.size() / row_size;
    std::size_t first = rows;
    for (std::size_t k = 0; k < rows; ++k) {
      if (remove(b.data() + k * row_size)) {
        first = k;
        break;
      }
    }
    if (first == rows) continue;
    // A new segment: snapshots may still be reading the old one.
    auto kept = std::make_shared<Segment>();
    kept->bytes.reserve(b.size() - row_size);
    kept->bytes.insert(kept->bytes.end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(first * row_size));
    for (std::size_t k = first; k < rows; ++k) {
      const std::uint8_t* row = b.data() + k * row_size;
      if (k == first || remove(row)) {
        removed += row_size;
        continue;
      }
      kept->bytes.insert(kept->bytes.end(), row, row + row_size);
    }
    seg = std::move(kept);
  }
  std::erase_if(segments_, [](const auto& s) { return s->bytes.empty(); });
  bytes_ -= removed;
  return removed;
}

}  // namespace kvex::devnode
