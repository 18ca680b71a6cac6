// The dev node's command line.
#include "options.hpp"

#include <gtest/gtest.h>

namespace kvex::devnode {
namespace {

// The list starts with the first option, with no program name before it. The views point at string
// literals, so they stay valid after the vector is gone.
Result<NodeOptions> parse(std::vector<std::string_view> args) { return parse_options(args); }

TEST(DevnodeOptions, ReadsEveryForm) {
  // A value may follow its option as the next argument, and each v in a short group counts once,
  // so -vv gives 2.
  auto o = parse({"--zk", "127.0.0.1:2181/c", "--index", "2", "--port", "7000", "-vv"});
  ASSERT_TRUE(o) << o.error().to_string();
  EXPECT_EQ(o->zk, "127.0.0.1:2181/c");
  EXPECT_EQ(o->index, 2);
  EXPECT_EQ(o->port, 7000);
  EXPECT_EQ(o->verbosity, 2);
  // Here values are joined with = and the required options come in the other order. A number given
  // to --verbose replaces the count so far: -v makes 1, then 3 is stored, not 4.
  o = parse({"--index=0", "--zk=h:1", "-v", "--verbose", "3"});
  ASSERT_TRUE(o) << o.error().to_string();
  EXPECT_EQ(o->zk, "h:1");
  EXPECT_EQ(o->index, 0);
  EXPECT_EQ(o->port, 0);  // any free port
  EXPECT_EQ(o->verbosity, 3);
  // The delays are zero unless asked for.
  EXPECT_EQ(o->nodes_watch_delay.count(), 0);
  EXPECT_EQ(o->copy_delay.count(), 0);
  EXPECT_EQ(o->request_delay.count(), 0);
  EXPECT_EQ(o->zk_session_timeout, std::chrono::seconds(30));  // as --help says
  o = parse({"--zk", "h:1", "--index", "1", "--zk-session-timeout", "4000"});
  ASSERT_TRUE(o) << o.error().to_string();
  EXPECT_EQ(o->zk_session_timeout.count(), 4000);
  o = parse(
      {"--zk", "h:1", "--index", "1", "--nodes-watch-delay", "60000", "--copy-delay=250", "--request-delay", "300"});
  ASSERT_TRUE(o) << o.error().to_string();
  EXPECT_EQ(o->nodes_watch_delay.count(), 60000);
  EXPECT_EQ(o->copy_delay.count(), 250);
  EXPECT_EQ(o->request_delay.count(), 300);
  EXPECT_EQ(o->zk_auth_env, "");
  o = parse({"--zk", "h:1", "--index", "1", "--zk-auth-env", "NODE_ZK_AUTH"});
  ASSERT_TRUE(o) << o.error().to_string();
  // The option keeps the variable's name as written, not what the variable holds.
  EXPECT_EQ(o->zk_auth_env, "NODE_ZK_AUTH");
  // --help is accepted alone, although --zk and --index are otherwise required.
  o = parse({"--help"});
  ASSERT_TRUE(o);
  EXPECT_TRUE(o->help);
}

TEST(DevnodeOptions, RefusalsSayWhy) {
  struct Case {
    std::vector<std::string_view> args;
    const char* text;
  };
  // The whole text is compared, so a reworded message needs its case changed too. With no
  // arguments both required options are missing, and --zk is the one named. An empty value, as in
  // --zk=, is told apart from an absent one, as in a trailing --index. Numbers are tried just past
  // their range: 2147483648 is one above the largest index, 65536 one above the largest port.
  const Case cases[] = {
      {{}, "--zk is required"},
      {{"--zk", "h:1"}, "--index is required"},
      {{"--zk", "h:1", "--index"}, "option --index needs a value"},
      {{"--zk", "h:1", "--index", "-1"}, "--index must be a number from 0 to 2147483647, not \"-1\""},
      {{"--zk", "h:1", "--index", "2147483648"}, "--index must be a number from 0 to 2147483647, not \"2147483648\""},
      {{"--zk", "h:1", "--index", "1x"}, "--index must be a number from 0 to 2147483647, not \"1x\""},
      {{"--zk", "h:1", "--index", "1", "--port", "65536"}, "--port must be a number from 0 to 65535, not \"65536\""},
      {{"--zk=", "--index", "1"}, "--zk needs a connect string"},
      {{"--zk", "h:1", "--index", "1", "--nodes-watch-delay", "-5"},
       "--nodes-watch-delay must be a number of milliseconds, not \"-5\""},
      {{"--zk", "h:1", "--index", "1", "--copy-delay", "1s"},
       "--copy-delay must be a number of milliseconds, not \"1s\""},
      {{"--zk", "h:1", "--index", "1", "--zk-session-timeout", "0"},
       "--zk-session-timeout must be a number of milliseconds from 1 to 2147483647, not \"0\""},
      {{"--zk", "h:1", "--index", "1", "--zk-session-timeout=2147483648"},
       "--zk-session-timeout must be a number of milliseconds from 1 to 2147483647, not \"2147483648\""},
      {{"--zk", "h:1", "--index", "1", "--zk-session-timeout", "30s"},
       "--zk-session-timeout must be a number of milliseconds from 1 to 2147483647, not \"30s\""},
      {{"--zk", "h:1", "--index", "1", "--zk-auth-env="}, "--zk-auth-env needs the name of an environment variable"},
      {{"--zk", "h:1", "--index", "1", "--zk-auth-env"}, "option --zk-auth-env needs a value"},
      {{"--zk", "h:1", "--index", "1", "extra"}, "unknown argument \"extra\""},
      {{"--zk", "h:1", "--index", "1", "-vx"}, "unknown argument \"-vx\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto o = parse(c.args);
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error().to_string(), c.text);
  }
}

}  // namespace
}  // namespace kvex::devnode
