// Every conversation of the client, rerun with the transport failing at
// each of its steps in turn: the handshake (with credentials or without),
// each request kind, closing, and a reconnect that brings the watches back.
// Whatever the step, the call ends (no hang) with its answer or with
// ConnectionLoss (never another error, never a made-up answer), a request
// the server took but never answered fails, the session serves again over
// the next connection, and closing it leaves no connection open on either
// side.
#include <gtest/gtest.h>

#include <dirent.h>

#include <functional>
#include <thread>

#include "kvex/zk/client.hpp"
#include "support/zk_fault_server.hpp"
#include "support/zookeeper_async.hpp"

namespace kvex::zk {
namespace {

using namespace std::chrono_literals;
using kvex::testing::Fault;
using kvex::testing::FaultMode;
using kvex::testing::FaultyZooKeeper;
using kvex::testing::ZkStep;

// What an operation came to: nothing for its answer, or its error's code.
using Outcome = std::optional<ErrorCode>;

template <class T>
Outcome outcome(const Result<T>& r) {
  if (r) return std::nullopt;
  // An error that is not ZooKeeper's shows as the one no server sends.
  return error_code(r.error()).value_or(ErrorCode::RuntimeInconsistency);
}

std::string text(const Outcome& o) { return o ? error_text(*o) : "answered"; }

int open_fds() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
  }
  return n;
}

// Waits for `pred` up to `limit`.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 5s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

ClientOptions quick(bool with_auth) {
  ClientOptions o;
  o.session_timeout = 900ms;  // silence is noticed after 600 ms
  o.connect_timeout = 5s;
  // The server grants every session asked for: expiry is not what these
  // runs are about, and a slow machine must not make one up.
  o.local_expiry = false;
  if (with_auth) o.auth.push_back(AuthInfo{"digest", SecretBytes(std::string_view("u:p"))});
  return o;
}

struct Operation {
  const char* name;
  bool with_auth;
  // Runs the operation on paths starting with "/op"; its outcomes.
  std::function<asio::awaitable<std::vector<Outcome>>(Client&)> run;
};

const std::vector<Operation>& operations() {
  static const std::vector<Operation> ops = {
      {"getData", false,
       [](Client& c) -> asio::awaitable<std::vector<Outcome>> {
         auto r = co_await c.get_data("/op");
         if (r && *r != Bytes{'v'}) ADD_FAILURE() << "getData answered with other data";
         co_return std::vector<Outcome>{outcome(r)};
       }},
      {"getData with credentials", true,
       [](Client& c) -> asio::awaitable<std::vector<Outcome>> {
         auto r = co_await c.get_data("/op");
         co_return std::vector<Outcome>{outcome(r)};
       }},
      {"getChildren", false,
       [](Client& c) -> asio::awaitable<std::vector<Outcome>> {
         auto r = co_await c.get_children("/op");
         if (r && *r != std::vector<std::string>{"a", "b"}) ADD_FAILURE() << "getChildren answered with other names";
         co_return std::vector<Outcome>{outcome(r)};
       }},
      {"create", false,
       [](Client& c) -> asio::awaitable<std::vector<Outcome>> {
         const Bytes data{'d'};
         auto r = co_await c.create("/op", data, open_acl_unsafe());
         if (r && *r != "/op") ADD_FAILURE() << "create answered with another path";
         co_return std::vector<Outcome>{outcome(r)};
       }},
      {"delete", false,
       [](Client& c) -> asio::awaitable<std::vector<Outcome>> {
         auto r = co_await c.remove("/op");
         co_return std::vector<Outcome>{outcome(r)};
       }},
      {"addWatch", false,
       [](Client& c) -> asio::awaitable<std::vector<Outcome>> {
         auto r = co_await c.add_watch("/op", AddWatchMode::PersistentRecursive);
         co_return std::vector<Outcome>{outcome(r)};
       }},
      {"getData of many", false,
       [](Client& c) -> asio::awaitable<std::vector<Outcome>> {
         std::vector<std::string> paths{"/op1", "/op2"};
         auto rs = co_await c.get_data_many(std::move(paths));
         std::vector<Outcome> out;
         for (const auto& r : rs) out.push_back(outcome(r));
         co_return out;
       }},
  };
  return ops;
}

class ZkFaultSteps : public ::testing::Test {
 protected:
  template <class F>
  auto run(F&& f) {
    return kvex::testing::run_on(strand_, std::forward<F>(f));
  }

  // The operation, then getData until it answers (twice at most: a fault
  // may hit the first), then close. The outcomes of the operation.
  std::vector<Outcome> converse(FaultyZooKeeper& server, const Operation& op, const std::string& where) {
    return run([&]() -> asio::awaitable<std::vector<Outcome>> {
      auto c = co_await Client::connect(strand_, server.address(), quick(op.with_auth));
      if (!c) {
        ADD_FAILURE() << where << ": no session: " << c.error().to_string();
        co_return std::vector<Outcome>{};
      }
      auto got = co_await op.run(*c);
      auto after = co_await c->get_data("/after");
      if (!after) after = co_await c->get_data("/after");
      EXPECT_TRUE(after) << where << ": the session does not serve again: " << after.error().to_string();
      EXPECT_EQ(c->state(), SessionState::Connected) << where;
      auto closed = co_await c->close();
      EXPECT_TRUE(closed) << where;
      co_return got;
    });
  }

  asio::strand<asio::thread_pool::executor_type> strand_ = make_strand();
};

TEST_F(ZkFaultSteps, EveryRequestKindAtEveryStep) {
  for (const auto& op : operations()) {
    std::vector<ZkStep> steps;
    {
      FaultyZooKeeper clean;
      const auto got = converse(clean, op, std::string(op.name) + " without fault");
      for (const auto& o : got) EXPECT_EQ(o, std::nullopt) << op.name << ": " << text(o);
      steps = clean.steps().at(0);
      EXPECT_EQ(clean.connections(), 1) << op.name;
    }
    for (const auto& fault : kvex::testing::faults_for(steps, 0)) {
      const std::string where = std::string(op.name) + ", " + fault.to_string() + " (" +
                                (steps[fault.step].read ? "request " : "reply ") +
                                std::to_string(steps[fault.step].op) + " " + steps[fault.step].path + ")";
      FaultyZooKeeper server(fault);
      const int fds_with_server = open_fds();
      const auto got = converse(server, op, where);
      // A reply to the operation cut or withheld: its request was taken,
      // and it fails; otherwise it may go over the next connection.
      const ZkStep& at = steps[fault.step];
      const bool its_reply = !at.read && at.path.starts_with("/op");
      for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_TRUE(!got[i] || *got[i] == ErrorCode::ConnectionLoss) << where << ": " << text(got[i]);
      }
      if (its_reply) {
        bool failed = false;
        for (const auto& o : got) failed = failed || o == ErrorCode::ConnectionLoss;
        EXPECT_TRUE(failed) << where << ": a request that was never answered did not fail";
      }
      // Closing is never undone by connecting again.
      const bool closing = at.op == static_cast<std::int32_t>(OpCode::CloseSession);
      EXPECT_EQ(server.connections() >= 2, !closing) << where;
      EXPECT_TRUE(eventually([&] { return server.open() == 0; })) << where << ": a connection stays open";
      EXPECT_TRUE(eventually([&] { return open_fds() == fds_with_server; }))
          << where << ": the client holds " << open_fds() - fds_with_server << " descriptor(s) more";
    }
  }
}

// The first connection goes after an addWatch; the reconnect that follows
// (handshake, credentials, SetWatches2, the next request) fails at each of
// its steps in turn. The watch hears the disconnection and the return, and
// the connection that finally serves has the watch back.
TEST_F(ZkFaultSteps, ReconnectBringsTheWatchesBackWhateverStepFails) {
  constexpr int kFirstConnectionSteps = 6;  // connect, credentials, addWatch: read and reply each
  auto converse_over_reconnect = [&](FaultyZooKeeper& server, const std::string& where) {
    run([&]() -> asio::awaitable<void> {
      auto c = co_await Client::connect(strand_, server.address(), quick(true));
      CO_ASSERT_TRUE(c) << where << ": " << c.error().to_string();
      auto w = co_await c->add_watch("/w", AddWatchMode::Persistent);
      CO_ASSERT_TRUE(w) << where << ": " << w.error().to_string();
      auto gone = co_await kvex::testing::next_event(*w);
      CO_ASSERT_TRUE(gone) << where;
      EXPECT_EQ(gone->keeper_state, KeeperState::Disconnected) << where;
      auto back = co_await kvex::testing::next_event_where(
          *w, [](const WatchedEvent& e) { return e.keeper_state == KeeperState::SyncConnected; });
      EXPECT_TRUE(back) << where << ": the session never came back";
      auto after = co_await c->get_data("/after");
      if (!after) after = co_await c->get_data("/after");
      EXPECT_TRUE(after) << where << ": " << after.error().to_string();
      EXPECT_EQ(c->state(), SessionState::Connected) << where;
      EXPECT_TRUE(co_await c->close());
    });
  };
  std::vector<ZkStep> steps;
  {
    FaultyZooKeeper clean(std::nullopt, kFirstConnectionSteps);
    converse_over_reconnect(clean, "without fault");
    ASSERT_GE(clean.connections(), 2);
    steps = clean.steps().at(1);
    EXPECT_EQ(clean.rewatched(1), std::vector<std::string>{"/w"});
  }
  for (const auto& fault : kvex::testing::faults_for(steps, 1)) {
    const std::string where = fault.to_string() + " (" + (steps[fault.step].read ? "request " : "reply ") +
                              std::to_string(steps[fault.step].op) + ")";
    FaultyZooKeeper server(fault, kFirstConnectionSteps);
    const int fds = open_fds();
    converse_over_reconnect(server, where);
    const int last = server.connections() - 1;
    const bool closing = steps[fault.step].op == static_cast<std::int32_t>(OpCode::CloseSession);
    EXPECT_EQ(last >= 2, !closing) << where;
    EXPECT_EQ(server.rewatched(last), std::vector<std::string>{"/w"}) << where;
    EXPECT_TRUE(eventually([&] { return server.open() == 0; })) << where << ": a connection stays open";
    EXPECT_TRUE(eventually([&] { return open_fds() == fds; })) << where << ": the client holds descriptors";
  }
}

}  // namespace
}  // namespace kvex::zk
