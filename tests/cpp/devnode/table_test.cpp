// A dev node's table: rows sorted into the shards it holds, snapshots that
// later inserts and deletes cannot change, re-sorting when the cluster size
// changes, and the runs a query streams.
#include "table.hpp"

#include <set>

#include <gtest/gtest.h>

#include "runs.hpp"
#include "support/devnode_rows.hpp"
#include "support/row_types.hpp"

namespace kvex::devnode {
namespace {

using testing::make_schema;
using testing::put;
using testing::row_type;
using testing::RowBlock;

// Rows of one i64 column x (the cubing function and the only index) and a
// payload y.
struct Fixture {
  Schema schema = make_schema(row_type({{"x", "i64"}, {"y", "u32"}}), "x", {1.0, 0.0});
  const RowType& rt() const { return schema.rtype(); }

  RowBlock rows(std::initializer_list<std::int64_t> xs) const {
    RowBlock b(rt());
    for (auto x : xs) {
      auto r = b.add();
      put<std::int64_t>(r, rt(), 0, x);
      put<std::uint32_t>(r, rt(), 1, static_cast<std::uint32_t>(x * 10 + 1));
    }
    return b;
  }

  RowCounts insert(Table& t, const RowBlock& b) const {
    auto p = t.start_insert();
    t.sort_rows(b.bytes, p);
    return t.publish(std::move(p));
  }

  // The x of every row a snapshot holds, in order.
  std::vector<std::int64_t> xs(const std::vector<SegmentView>& views) const {
    std::vector<std::int64_t> out;
    for (const auto& v : views)
      for (std::size_t at = 0; at + rt().row_size() <= v.bytes.size(); at += rt().row_size())
        out.push_back(load_le<std::int64_t>(v.bytes.data() + at));
    return out;
  }
  std::vector<std::int64_t> xs(const Table& t, bool with_prev) const {
    std::vector<SegmentView> v;
    t.snapshot(with_prev, v);
    return xs(v);
  }
};

TEST(DevnodeTable, RowsAreSortedIntoTheShardsTheNodeHolds) {
  Fixture f;
  Table t(f.schema, Placement::make(3, 0));  // own shard 0, replica of shard 2
  const auto c = f.insert(t, f.rows({0, 1, 2, 3, 4, 5, 6, 7, 8, -1, -3}));
  EXPECT_EQ(c.own, 4u);   // 0 3 6 -3
  EXPECT_EQ(c.prev, 4u);  // 2 5 8 -1 (-1 mod 3 is 2)
  EXPECT_EQ(f.xs(t, false), (std::vector<std::int64_t>{0, 3, 6, -3}));
  EXPECT_EQ(f.xs(t, true), (std::vector<std::int64_t>{0, 3, 6, -3, 2, 5, 8, -1}));

  // Node 1 of 1 holds nothing; a node of a cluster of one holds everything once.
  Table outside(f.schema, Placement::make(1, 1));
  EXPECT_EQ(f.insert(outside, f.rows({1, 2})).own, 0u);
  Table alone(f.schema, Placement::make(1, 0));
  const auto all = f.insert(alone, f.rows({1, 2, 3}));
  EXPECT_EQ(all.own, 3u);
  EXPECT_EQ(all.prev, 0u);
}

TEST(DevnodeTable, SnapshotsDoNotSeeLaterInsertsOrDeletes) {
  Fixture f;
  Table t(f.schema, Placement::make(1, 0));
  f.insert(t, f.rows({1, 2, 3, 4}));
  std::vector<SegmentView> before;
  t.snapshot(true, before);
  std::vector<std::uint8_t> copy;
  for (const auto& v : before) copy.insert(copy.end(), v.bytes.begin(), v.bytes.end());

  // Appended in place, within the segment the snapshot reads.
  f.insert(t, f.rows({5, 6}));
  const std::vector<Hrect> boxes = {Hrect::from_intervals({{2, 3}}), Hrect::from_intervals({{6, 6}})};
  const auto removed = t.remove(BoxMatcher(f.schema, boxes));
  EXPECT_EQ(removed.own, 3u);

  std::vector<std::uint8_t> after;
  for (const auto& v : before) after.insert(after.end(), v.bytes.begin(), v.bytes.end());
  EXPECT_EQ(after, copy);
  EXPECT_EQ(f.xs(before), (std::vector<std::int64_t>{1, 2, 3, 4}));
  EXPECT_EQ(f.xs(t, true), (std::vector<std::int64_t>{1, 4, 5}));
  // A delete that selects nothing changes nothing.
  EXPECT_EQ(t.remove(BoxMatcher(f.schema, std::vector<Hrect>{})).own, 0u);
  EXPECT_EQ(t.counts().own, 3u);
}

TEST(DevnodeTable, NewClusterSizeSortsTheRowsAgain) {
  Fixture f;
  Table t(f.schema, Placement::make(3, 0));
  f.insert(t, f.rows({0, 1, 2, 3, 4, 5, 6, 7, 8}));  // keeps 0 3 6 and 2 5 8
  // Two nodes: node 0 holds shard 0 and shard 1; nothing is lost.
  EXPECT_EQ(t.set_placement(Placement::make(2, 0)), 0u);
  EXPECT_EQ(f.xs(t, false), (std::vector<std::int64_t>{0, 6, 2, 8}));
  EXPECT_EQ(f.xs(t, true), (std::vector<std::int64_t>{0, 6, 2, 8, 3, 5}));
  // Four nodes: node 0 holds shards 0 and 3; 6, 2 and 5 are no longer its.
  EXPECT_EQ(t.set_placement(Placement::make(4, 0)), 3u);
  EXPECT_EQ(f.xs(t, true), (std::vector<std::int64_t>{0, 8, 3}));
  // No cluster: nothing held.
  EXPECT_EQ(t.set_placement(Placement::make(0, 0)), 3u);
  EXPECT_TRUE(f.xs(t, true).empty());
}

TEST(DevnodeTable, InsertPublishedAfterAResizeIsSortedForTheNewSize) {
  Fixture f;
  Table t(f.schema, Placement::make(3, 0));
  auto p = t.start_insert();
  t.sort_rows(f.rows({0, 2, 3, 4}).bytes, p);  // under 3: own 0 3, replica 2; 4 dropped
  t.set_placement(Placement::make(2, 0));
  const auto c = t.publish(std::move(p));
  EXPECT_EQ(c.own, 2u);   // 0 2
  EXPECT_EQ(c.prev, 1u);  // 3
  EXPECT_EQ(f.xs(t, true), (std::vector<std::int64_t>{0, 2, 3}));
}

TEST(DevnodeTable, RunsAreAdjacentSelectedRowsWithinOneSegment) {
  Fixture f;
  // Two segments: 0..9 and 10..14.
  const RowBlock a = f.rows({0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
  const RowBlock b = f.rows({10, 11, 12, 13, 14});
  auto sa = std::make_shared<Segment>(Segment{a.buf()});
  auto sb = std::make_shared<Segment>(Segment{b.buf()});
  const std::vector<SegmentView> views = {{sa, {sa->bytes.data(), sa->bytes.size()}},
                                          {sb, {sb->bytes.data(), sb->bytes.size()}}};
  const std::size_t rs = f.rt().row_size();
  struct Case {
    const char* what;
    std::vector<Hrect> boxes;
    std::size_t max_rows;
    std::vector<std::vector<std::int64_t>> runs;
  };
  const Case cases[] = {
      {"everything: one run per segment", {Hrect{}}, 100, {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {10, 11, 12, 13, 14}}},
      {"everything, cut at four rows", {Hrect{}}, 4, {{0, 1, 2, 3}, {4, 5, 6, 7}, {8, 9}, {10, 11, 12, 13}, {14}}},
      {"a run across the segment border is split", {Hrect::from_intervals({{8, 11}})}, 100, {{8, 9}, {10, 11}}},
      {"gaps end runs",
       {Hrect::from_intervals({{1, 2}}), Hrect::from_intervals({{4, 4}}), Hrect::from_intervals({{14, 20}})},
       100,
       {{1, 2}, {4}, {14}}},
      {"selected rows cut at two", {Hrect::from_intervals({{1, 5}})}, 2, {{1, 2}, {3, 4}, {5}}},
      {"nothing", {Hrect::from_intervals({{20, 30}})}, 100, {}},
      {"no box", {}, 100, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const BoxMatcher m(f.schema, c.boxes);
    RunCursor cur(views, rs, m, c.max_rows * rs);
    std::vector<std::vector<std::int64_t>> got;
    while (auto run = cur.next()) {
      EXPECT_EQ(run->size() % rs, 0u);
      std::vector<std::int64_t> xs;
      for (std::size_t at = 0; at < run->size(); at += rs) xs.push_back(load_le<std::int64_t>(run->data() + at));
      got.push_back(xs);
    }
    EXPECT_EQ(got, c.runs);
    EXPECT_FALSE(cur.next());
  }
}

}  // namespace
}  // namespace kvex::devnode
