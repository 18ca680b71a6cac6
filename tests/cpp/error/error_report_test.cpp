/*
 * Checks how an error report grows and prints. A report starts from one cause, and each context()
 * call puts a newer frame in front, so frames() runs from the newest to the root cause. The short
 * text joins the first and last frames, the full text joins them all. Any frame's typed value can
 * still be reached through find().
 */
#include "kvex/error/error_report.hpp"

#include <gtest/gtest.h>

namespace kvex {
namespace {

struct Raw {
  std::string message() const { return "raw read failed"; }
};
struct Third {
  int n;
  std::string message() const { return "third " + std::to_string(n); }
};

TEST(ErrorReport, OneFramePrintsItsText) {
  ErrorReport r(TextContext{"boom"});
  EXPECT_EQ(r.to_string(), "boom");
  ASSERT_EQ(r.frames().size(), 1u);
  ASSERT_TRUE(r.newest().location().has_value());
  // The location is that of the code creating the report, so it names this test file.
  EXPECT_NE(std::string(r.newest().location()->file_name()).find("error_report_test"), std::string::npos);
}

TEST(ErrorReport, PrintsNewestAndRootCauseOnly) {
  auto r = ErrorReport::from_io(IoError::early_eof()).context(Raw{});
  EXPECT_EQ(r.to_string(), "raw read failed - early eof");
  r = std::move(r).context(Third{3});
  EXPECT_EQ(r.to_string(), "third 3 - early eof");
  ASSERT_EQ(r.frames().size(), 3u);
  EXPECT_EQ(r.frames()[1].message(), "raw read failed");
  // The typed contexts stay reachable.
  ASSERT_NE(r.find<Third>(), nullptr);
  EXPECT_EQ(r.find<Third>()->n, 3);
  ASSERT_NE(r.find<IoError>(), nullptr);
  EXPECT_EQ(r.find<IoError>()->kind, IoErrorKind::UnexpectedEof);
  // find() searches all frames, while get_if() looks at one: the IoError is the root here, not the
  // newest.
  EXPECT_EQ(r.newest().get_if<IoError>(), nullptr);
}

TEST(ErrorReport, OsErrorCauseChainBecomesTextFrames) {
  // Each cause string becomes a frame of its own behind the IoError. Only the first frame has a
  // location, since the causes are plain text.
  IoError e{IoErrorKind::Other, "connection reset", {"tls alert", "socket closed by peer"}};
  auto r = ErrorReport::from_io(e);
  ASSERT_EQ(r.frames().size(), 3u);
  EXPECT_TRUE(r.frames()[0].location().has_value());
  EXPECT_FALSE(r.frames()[1].location().has_value());
  EXPECT_FALSE(r.frames()[2].location().has_value());
  EXPECT_EQ(r.to_string(), "connection reset - socket closed by peer");
  EXPECT_EQ(r.frames()[1].message(), "tls alert");
}

TEST(ErrorReport, TheFullTextKeepsEveryFrameInOrder) {
  EXPECT_EQ(ErrorReport(TextContext{"alone"}).to_string_full(), "alone");
  auto r = ErrorReport::from_io({IoErrorKind::Other, "connection reset", {"tls alert", "socket closed by peer"}})
               .context(TextContext{"Insert failed"});
  // The one line drops the frames between; the full text keeps them.
  EXPECT_EQ(r.to_string(), "Insert failed - socket closed by peer");
  EXPECT_EQ(r.to_string_full(), "Insert failed - connection reset - tls alert - socket closed by peer");
}

TEST(ErrorReport, ResultShorthandAndFixedTexts) {
  auto f = []() -> Result<int> { return fail(IntConversionError{}); };
  auto r = f();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "out of range integral type conversion attempted");
  // The verbose text adds the source file, which the short text leaves out.
  EXPECT_NE(r.error().to_string_verbose().find("error_report_test"), std::string::npos);
}

}  // namespace
}  // namespace kvex
