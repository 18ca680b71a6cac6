/*
 * Checks the path rules and the chroot mapping as plain functions, without a client. Validation
 * runs over tables whose bad rows name the exact reason expected in the PathError, so a path
 * refused for the wrong reason fails too. The joining and chroot tests compare strings, including
 * the root cases where a slash could be doubled or left over.
 */
#include "kvex/zk/path.hpp"

#include <gtest/gtest.h>

namespace kvex::zk {
namespace {

TEST(Path, Validation) {
  struct Case {
    // A std::string, not a char pointer, so the row with an embedded NUL keeps all four bytes; cut
    // at the NUL it would be the valid path "/a".
    std::string path;
    const char* fault;  // null: valid
  };
  const Case cases[] = {
      {"/", nullptr},
      {"/a", nullptr},
      {"/a/b-c_d", nullptr},
      {"/.a/a..b/a.", nullptr},
      {"/a b", nullptr},
      {"/\xc3\xa9t\xc3\xa9", nullptr},  // é
      {"/\xef\xbf\xaf", nullptr},       // U+FFEF, just below the forbidden block
      {"", "empty path"},
      {"a", "must start with /"},
      {"/a/", "must not end with /"},
      {"//a", "empty node name"},
      {"/a//b", "empty node name"},
      {"/.", "relative node name"},
      {"/a/..", "relative node name"},
      {std::string("/a\0b", 4), "forbidden character"},
      {"/a\x01", "forbidden character"},
      {"/a\x1f", "forbidden character"},
      {"/\x7f", "forbidden character"},
      {"/\xc2\x80", "forbidden character"},          // U+0080
      {"/\xee\x80\x80", "forbidden character"},      // U+E000, private use
      {"/\xef\xbf\xb0", "forbidden character"},      // U+FFF0
      {"/\xf0\x9f\x98\x80", "forbidden character"},  // beyond U+FFFF
      {"/\xff", "not valid UTF-8"},
      {"/\xc3", "not valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = validate_path(c.path);
    if (!c.fault) {
      EXPECT_TRUE(r) << r.error().to_string();
      continue;
    }
    ASSERT_FALSE(r);
    const auto* e = r.error().find<PathError>();
    // The lookup is by type and gives null if the error holds no PathError, so it is checked
    // before use.
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->reason, c.fault);
  }
  EXPECT_EQ(validate_path("/a/").error().to_string(), "invalid path \"/a/\": must not end with /");
}

TEST(Path, NodeNames) {
  // Only the exact names "." and ".." are relative; "..x" is an ordinary name.
  for (const char* ok : {"t1", "a.b", "..x", "my table"}) {
    SCOPED_TRACE(ok);
    EXPECT_TRUE(validate_node_name(ok));
  }
  struct Case {
    const char* name;
    const char* fault;
  };
  // The slash rule wins over the relative-name rule: "../x" is reported for its slash.
  const Case bad[] = {
      {"", "empty node name"},
      {"a/b", "a node name cannot hold /"},
      {"/", "a node name cannot hold /"},
      {"../x", "a node name cannot hold /"},
      {".", "relative node name"},
      {"..", "relative node name"},
      {"x\n", "forbidden character"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    auto r = validate_node_name(c.name);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().find<PathError>()->reason, c.fault);
  }
}

TEST(Path, ChildPath) {
  EXPECT_EQ(child_path("/", "a"), "/a");
  EXPECT_EQ(child_path("/vorn-schema/hx", "t"), "/vorn-schema/hx/t");
}

TEST(Path, ChrootAddsAndStripsWholeComponents) {
  const Chroot none;
  EXPECT_EQ(none.to_server("/a"), "/a");
  EXPECT_EQ(none.to_client("/a"), "/a");
  // A chroot of "/" counts as no chroot.
  EXPECT_TRUE(Chroot("/").empty());

  const Chroot app("/app");
  // The client's root maps to the chroot itself, not to "/app/", which validation would refuse for
  // its trailing slash.
  EXPECT_EQ(app.to_server("/"), "/app");
  EXPECT_EQ(app.to_server("/x/y"), "/app/x/y");
  EXPECT_EQ(app.to_client("/app"), "/");
  EXPECT_EQ(app.to_client("/app/x/y"), "/x/y");
  // Outside the chroot: passed through, and "/apple" is not inside "/app".
  EXPECT_EQ(app.to_client("/apple"), "/apple");
  EXPECT_EQ(app.to_client("/zookeeper/config"), "/zookeeper/config");
}

}  // namespace
}  // namespace kvex::zk
