/*
 * Checks the session settings: their defaults, the setters, the printed form with its escapes, and
 * how a Duration of seconds and nanoseconds prints and converts.
 */
#include "kvex/session/config.hpp"

#include <gtest/gtest.h>

namespace kvex {
namespace {

TEST(SessionConfig, DefaultsAndPrintedForm) {
  SessionConfig c("zk1:2181");
  EXPECT_EQ(c.proto_version, ProtoVersion::V1_1);
  EXPECT_EQ(c.resp_timeout, (Duration{120, 0}));
  EXPECT_EQ(c.liveness_check, LivenessCheck::EveryShardCovered);
  EXPECT_EQ(c.to_string(),
            "SessionConfig { zk_conn_str: \"zk1:2181\", proto_version: V1_1, resp_timeout: 120s, "
            "liveness_check: EveryShardCovered }");
  // The setters change the object in place and hand it back for chaining.
  EXPECT_EQ(&c.liveness_all_nodes_live(), &c);
  EXPECT_TRUE(c.to_string().ends_with("liveness_check: AllNodesLive }"));
  c.liveness_every_shard_covered();
  EXPECT_EQ(c.liveness_check, LivenessCheck::EveryShardCovered);
}

TEST(SessionConfig, EscapesAndDurations) {
  SessionConfig c("a\"b\\c\n/chroot");
  c.proto_version = ProtoVersion::V1_0;
  c.resp_timeout = {1, 500'000'000};
  EXPECT_EQ(c.to_string(),
            "SessionConfig { zk_conn_str: \"a\\\"b\\\\c\\n/chroot\", proto_version: V1_0, resp_timeout: 1.5s, "
            "liveness_check: EveryShardCovered }");
  struct Case {
    Duration d;
    const char* text;
  };
  // The fraction is the nanosecond part with its trailing zeros dropped, and no point is printed
  // when it is zero: 250,000,000 gives "2.25s", 1 gives all nine digits.
  const Case cases[] = {{{0, 0}, "0s"}, {{0, 1}, "0.000000001s"}, {{2, 250'000'000}, "2.25s"}, {{120, 0}, "120s"}};
  for (const auto& k : cases) EXPECT_EQ(k.d.to_string(), k.text);
  EXPECT_EQ((Duration{2, 5}.to_chrono()), std::chrono::nanoseconds(2'000'000'005));
  // This many seconds cannot be counted in chrono's nanoseconds, so the conversion stops at the
  // maximum instead of wrapping round.
  EXPECT_EQ((Duration{~0ull, 0}.to_chrono()), std::chrono::nanoseconds::max());
}

}  // namespace
}  // namespace kvex
