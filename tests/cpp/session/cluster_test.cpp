/*
 * Tests the rules that decide whether enough of a cluster is live, the merging of several nodes'
 * answers into one, and the text of status values. check_liveness runs both rules over tables of
 * node indexes, first with the registrations alone, then with the reachable nodes given
 * separately. merge_range and merge_counts take a vector of hand-made outcomes, so no server takes
 * part.
 */
#include "kvex/session/cluster.hpp"

#include <gtest/gtest.h>

#include "kvex/session/liveness.hpp"
#include "kvex/session/session.hpp"
#include "support/row_types.hpp"

namespace kvex {
namespace {

// Shard i belongs to node i and is replicated by node i + 1, wrapping to 0 after the last. Of 4
// nodes with 0 and 2 live, node 2 answers for shard 1 and node 0 for shard 3, so every shard is
// covered; with 0 and 1 live, shard 2 has neither node 2 nor node 3.
TEST(Liveness, BothRules) {
  struct Case {
    std::uint64_t n;
    std::vector<std::int32_t> live;
    const char* all_nodes;    // null: passes
    const char* every_shard;  // null: passes
  };
  // A live node covers two shards at most, so 2 nodes of 5 cannot cover the cluster: that case
  // gets the count message, while 2 of 4 gets as far as naming a shard.
  const Case cases[] = {
      {3, {0, 1, 2}, nullptr, nullptr},
      {3, {0, 2}, "Not enough live nodes", nullptr},
      {4, {0, 2}, "Not enough live nodes", nullptr},
      {4, {0, 1}, "Not enough live nodes", "Primary and replica both down for shard 2"},
      {5, {0, 1}, "Not enough live nodes", "Not enough live nodes"},
      // An index outside 0..N-1 is no node of the cluster: not counted.
      {3, {0, 7}, "Not enough live nodes", "Not enough live nodes"},
      {3, {0, 2, 7}, "Not enough live nodes", nullptr},
      {3, {0, 1, 2, 9}, nullptr, nullptr},
      {2, {0, 1, 2}, nullptr, nullptr},
      {2, {-1}, "Not enough live nodes", "Not enough live nodes"},
      // An index registered twice is one node.
      {3, {0, 1, 1}, "Not enough live nodes", nullptr},
      {3, {0, 1, 1, 2}, nullptr, nullptr},
      {0, {}, nullptr, nullptr},
      {1, {}, "Not enough live nodes", "Not enough live nodes"},
      {1, {0}, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.live) + " of " + std::to_string(c.n));
    for (auto [rule, want] : {std::pair{LivenessCheck::AllNodesLive, c.all_nodes},
                              std::pair{LivenessCheck::EveryShardCovered, c.every_shard}}) {
      auto r = check_liveness(rule, c.n, c.live);
      if (!want) {
        EXPECT_TRUE(r.has_value()) << r.error().to_string();
      } else {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().to_string(), want);
      }
    }
  }
}

// A node answers for the shard it replicates only while that shard's owner
// is not registered: an owner registered but out of reach leaves its shard
// to nobody, whatever its replica does.
TEST(Liveness, ARegisteredNodeOutOfReachCoversNothing) {
  struct Case {
    std::uint64_t n;
    std::vector<std::int32_t> registered, reachable;
    const char* all_nodes;
    const char* every_shard;
  };
  // In the fourth case node 1 is gone, so node 2 answers for shard 1, but shard 3 stays with node
  // 3, which is registered and out of reach, although its replica, node 0, can be reached.
  const Case cases[] = {
      // Node 1 down and gone: node 2 answers for shard 1.
      {3, {0, 2}, {0, 2}, "Not enough live nodes", nullptr},
      // Node 1 registered but out of reach: node 2 leaves shard 1 to it.
      {3, {0, 1, 2}, {0, 2}, "Not enough live nodes", "Primary and replica both down for shard 1"},
      {4, {0, 1, 2, 3}, {0, 1, 2}, "Not enough live nodes", "Primary and replica both down for shard 3"},
      {4, {0, 2, 3}, {0, 2}, "Not enough live nodes", "Primary and replica both down for shard 3"},
      // An ignored registration out of reach changes nothing.
      {3, {0, 1, 2, 9}, {0, 1, 2}, nullptr, nullptr},
      // Registered twice, reached once: the node is live.
      {3, {0, 1, 1, 2}, {0, 1, 2}, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.registered) + " reached " + ::testing::PrintToString(c.reachable) + " of " +
                 std::to_string(c.n));
    for (auto [rule, want] : {std::pair{LivenessCheck::AllNodesLive, c.all_nodes},
                              std::pair{LivenessCheck::EveryShardCovered, c.every_shard}}) {
      auto r = check_liveness(rule, c.n, c.registered, c.reachable);
      if (!want) {
        EXPECT_TRUE(r.has_value()) << r.error().to_string();
      } else {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().to_string(), want);
      }
    }
  }
}

// A successful answer of n zero-filled rows. The buffer holds a whole number of rows by
// construction, so the result is dereferenced without a check.
proto::Outcome rows_of(const RowType& rt, std::size_t n) {
  return proto::RangeOutcome{*Rows::from_bytes(rt, ByteBuf(n * rt.row_size(), 0))};
}
proto::Outcome error_of(std::uint32_t code) { return proto::RangeOutcome{server_error_from_status(code, "m")}; }

TEST(Merge, RangeResultsJoinPartsOrTakeTheFirstError) {
  const RowType rt = testing::row_type({{"v", "u64"}}, "tbl");
  std::vector<proto::Outcome> three;
  three.push_back(rows_of(rt, 1));
  three.push_back(rows_of(rt, 2));
  three.push_back(rows_of(rt, 3));
  // Taken before the vector is moved away, to be compared with the address of the joined result's
  // second part.
  const auto* second_part = std::get<Rows>(std::get<proto::RangeOutcome>(three[1])).buffers()[0].row_data.data();
  auto joined = merge_range(std::move(three));
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->len(), 6u);
  EXPECT_EQ(joined->num_parts(), 3u);
  EXPECT_EQ(joined->buffers()[1].row_data.data(), second_part);  // moved, not copied

  // A success in front must not hide the errors, and of the two errors the earlier in the vector
  // is reported.
  std::vector<proto::Outcome> errs;
  errs.push_back(rows_of(rt, 1));
  errs.push_back(error_of(2001));
  errs.push_back(error_of(2100));
  EXPECT_EQ(merge_range(std::move(errs)).error().to_string(), "Runtime error: Memory quota exceeded");

  // Only the table name differs here, the column being the same, and that is enough to refuse the
  // join.
  std::vector<proto::Outcome> mixed;
  mixed.push_back(rows_of(rt, 1));
  mixed.push_back(rows_of(rt.renamed("other"), 1));
  EXPECT_EQ(merge_range(std::move(mixed)).error().to_string(),
            "Internal error: Internal error during query procesing: nodes answered with different row types: "
            "tbl@4(v u64) and other@4(v u64)");
}

// One negative count cancels the sum: 3, -1 and 4 give no count rather than 6. An empty vector
// gives 0, which is a count.
TEST(Merge, CountsAreSummedUnlessOneIsNegative) {
  std::vector<proto::Outcome> ok = {proto::InsertOutcome{false, 10}, proto::InsertOutcome{false, 0},
                                    proto::InsertOutcome{false, 5}};
  EXPECT_EQ(merge_counts(ok), 15u);
  std::vector<proto::Outcome> neg = {proto::DeleteOutcome{false, 3}, proto::DeleteOutcome{true, -1},
                                     proto::DeleteOutcome{false, 4}};
  EXPECT_EQ(merge_counts(neg), std::nullopt);
  EXPECT_EQ(merge_counts({}), 0u);
}

// A failure's text is shown in quotes, with the quotes inside it escaped. EXPECT_STREQ compares
// characters, where EXPECT_EQ on two C strings would compare addresses.
TEST(Status, DisplayForms) {
  EXPECT_EQ(LoopStatus{}.to_string(), "Disconnected");
  EXPECT_EQ((LoopStatus{LoopStatus::Kind::Connected, {}}.to_string()), "Connected");
  EXPECT_EQ(LoopStatus::failed("a \"b\"").to_string(), "Failed(\"a \\\"b\\\"\")");
  EXPECT_EQ((LoopStatus{LoopStatus::Kind::Stopped, {}}.to_string()), "Stopped");
  EXPECT_STREQ(to_string(DataCommandError::CurrentlyUnavailable), "Currently unavailable");
  EXPECT_STREQ(to_string(SchemaCommandError::DropTableFailed), "Drop table failed");
}

}  // namespace
}  // namespace kvex
