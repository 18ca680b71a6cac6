/*
 * Pins down what parse_connect_string takes and refuses, through two tables: one pairs a string
 * with the servers and chroot it must yield, the other with the exact error text. Both loops put
 * the string in the trace, so a failing row can be told from its neighbours. The last test goes
 * the other way, from a ServerAddress to text.
 */
#include "kvex/zk/connect_string.hpp"

#include <gtest/gtest.h>

namespace kvex::zk {
namespace {

TEST(ConnectString, AcceptedForms) {
  struct Case {
    const char* text;
    std::vector<ServerAddress> servers;
    std::string chroot;
  };
  const Case cases[] = {
      {"zk1:2181,zk2:2181/apps/store", {{"zk1", 2181}, {"zk2", 2181}}, "/apps/store"},
      {"zk1", {{"zk1", 2181}}, ""},
      {"10.0.0.1,10.0.0.2:2182", {{"10.0.0.1", 2181}, {"10.0.0.2", 2182}}, ""},
      {"[2001:db8::1]:2181,[2001:db8::2]/root", {{"2001:db8::1", 2181}, {"2001:db8::2", 2181}}, "/root"},
      {"[::1]", {{"::1", 2181}}, ""},
      {"zk1:+2182", {{"zk1", 2182}}, ""},
      {"zk1:1,zk2:65535,zk3:002181", {{"zk1", 1}, {"zk2", 65535}, {"zk3", 2181}}, ""},
      {"tcp://zk1:2181,tcp+tls://zk2:2281/app", {{"zk1", 2181, false}, {"zk2", 2281, true}}, "/app"},
      {"tcp+tls://[::1]:2182", {{"::1", 2182, true}}, ""},
      {"zk3,zk1,zk2", {{"zk3", 2181}, {"zk1", 2181}, {"zk2", 2181}}, ""},  // order kept
      {"zk1/", {{"zk1", 2181}}, ""},                                       // "/" is no chroot
      {"zk1/.a/b..c", {{"zk1", 2181}}, "/.a/b..c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_connect_string(c.text);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->servers, c.servers);
    EXPECT_EQ(r->chroot.root(), c.chroot);
  }
}

TEST(ConnectString, RefusedForms) {
  struct Case {
    const char* text;
    const char* error;
  };
  // A list that ends in an empty item is an empty connect string, even "," whose first item is
  // empty too; an empty item ahead of another server is an invalid address. Chroot errors quote
  // the path with its leading slash.
  const Case cases[] = {
      {"", "empty connect string"},
      {"zk1,", "empty connect string"},
      {"zk1,/app", "empty connect string"},
      {"/app", "empty connect string"},
      {",", "empty connect string"},
      {"zk1,,zk2", "invalid address"},
      {",zk1", "invalid address"},
      {"zk1:0", "invalid address"},
      {"zk1:65536", "invalid address"},
      {"zk1:99999999999999999999", "invalid address"},
      {"zk1:21a", "invalid address"},
      {"zk1:", "invalid address"},
      {"zk1:+", "invalid address"},
      {"zk1:-1", "invalid address"},
      {"zk1: 2181", "invalid address"},
      {"zk1:2181:2182", "invalid address"},
      {"::1", "invalid address"},  // IPv6 needs brackets
      {"[::1]x", "invalid address"},
      {"[::1]:", "invalid address"},
      {"[::1", "invalid address"},
      {"[]", "invalid address"},
      {"[zk1]", "invalid address"},
      {"zk1 ,zk2", "invalid address"},
      {"tcp://", "invalid address"},
      {"tcp://,zk1", "invalid address"},
      {"http://zk1", "invalid address"},
      {"zk1/app/", "invalid chroot - invalid path \"/app/\": must not end with /"},
      {"zk1//app", "invalid chroot - invalid path \"//app\": empty node name"},
      {"zk1/app/../x", "invalid chroot - invalid path \"/app/../x\": relative node name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_connect_string(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.error);
  }
}

TEST(ConnectString, AddressText) {
  // The host is held without brackets; for ::1 they are put back, or the port could not be told
  // from the address.
  EXPECT_EQ((ServerAddress{"zk1", 2181}).to_string(), "zk1:2181");
  EXPECT_EQ((ServerAddress{"::1", 2182}).to_string(), "[::1]:2182");
}

}  // namespace
}  // namespace kvex::zk
