/*
 * Checks how a log level is chosen for a target and how a record reaches the log. A verbosity
 * number gives a default level, `Filter::parse` lays comma-separated directives over a default,
 * and `level_for` and `enabled` answer from the result. The last test uses the shared logger, so
 * its `LogCapture` has to come before the calls that expect a running logger.
 */
#include "kvex/log/logger.hpp"

#include <gtest/gtest.h>

#include "support/log_capture.hpp"

namespace kvex::log {
namespace {

TEST(LogFilter, VerbositySetsTheDefault) {
  EXPECT_EQ(level_for_verbosity(0), Level::Error);
  EXPECT_EQ(level_for_verbosity(1), Level::Info);
  EXPECT_EQ(level_for_verbosity(2), Level::Debug);
  EXPECT_EQ(level_for_verbosity(3), Level::Trace);
  // Numbers above 3 stay at `Trace`, the most detailed level.
  EXPECT_EQ(level_for_verbosity(7), Level::Trace);
  EXPECT_EQ(level_for_verbosity(255), Level::Trace);
}

TEST(LogFilter, DirectivesCoverTheirSubTargets) {
  // Spaces around a directive are ignored, and `Error` applies to targets that no directive
  // matches. A prefix has to end at a `::` boundary, so `kvex_driver::v1` covers
  // `kvex_driver::v1::proto` but not `kvex_driver::v10`.
  const auto f = Filter::parse(
      " kvex_driver::v1=debug, hexaplex_types=warn,kvex_driver::v1::coordinator=off,bogus=loud", Level::Error);
  struct Case {
    const char* target;
    Level level;
  };
  const Case cases[] = {
      {"kvex_driver::v1", Level::Debug},
      {"kvex_driver::v1::proto", Level::Debug},
      {"kvex_driver::v1::coordinator", Level::Off},  // the longest match wins
      {"kvex_driver::v10", Level::Error},            // not a sub-target
      {"kvex_driver", Level::Error},
      {"hexaplex_types::proto::v1", Level::Warn},
      {"hexaplex_types::cffi", Level::Warn},
      {"bogus", Level::Error},  // a directive with an unknown level is skipped
      {"kvex_core::cffi", Level::Error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(f.level_for(c.target), c.level);
  }
  EXPECT_TRUE(f.enabled(Level::Warn, "hexaplex_types::py"));
  EXPECT_FALSE(f.enabled(Level::Info, "hexaplex_types::py"));
  // `Off` silences even `Error`.
  EXPECT_FALSE(f.enabled(Level::Error, "kvex_driver::v1::coordinator"));
}

TEST(LogFilter, BareLevelReplacesTheDefaultAndBareTargetEnablesAll) {
  const auto f = Filter::parse("info,kvex_core", Level::Error);
  EXPECT_EQ(f.default_level(), Level::Info);
  EXPECT_EQ(f.level_for("kvex_core::cffi"), Level::Trace);
  EXPECT_EQ(Filter::parse("", Level::Debug).level_for("x"), Level::Debug);
  // Empty pieces between commas are skipped, and `warning` is read as `Warn`.
  EXPECT_EQ(Filter::parse(",,warning,", Level::Debug).level_for("x"), Level::Warn);
}

TEST(Logger, StartsOnceAndCarriesTargets) {
  testing::LogCapture cap;  // starts the logger
  EXPECT_TRUE(started());
  EXPECT_FALSE(init(0));  // a second start changes nothing
  // Verbosity 0 stands for `Error`, so `Trace` still being enabled shows that the refused `init`
  // left the level alone.
  EXPECT_TRUE(enabled(Level::Trace, "kvex_driver::v1"));
  warn("hexaplex_types::proto::v1", "Draining unknown trailing message bytes: {}", 10);
  const auto recs = cap.records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].level, Level::Warn);
  EXPECT_EQ(recs[0].target, "hexaplex_types::proto::v1");
  EXPECT_EQ(recs[0].message, "Draining unknown trailing message bytes: 10");
}

}  // namespace
}  // namespace kvex::log
