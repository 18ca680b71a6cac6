#include "kvex/proto/connection.hpp"
#include "kvex/proto/proto_error.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>

#include <gtest/gtest.h>

#include "support/async_run.hpp"
#include "support/fake_node.hpp"
#include "support/node_answers.hpp"
#include "support/process_memory.hpp"
#include "support/scripted_reader.hpp"

namespace kvex::proto {
namespace {

using namespace std::chrono_literals;
using testing::AsyncRunner;
using testing::block_answer;
using testing::Bytes;
using testing::chunk_answer;
using testing::count_answer_i32;
using testing::FakeNode;
using testing::FakeRequest;
using tcp = boost::asio::ip::tcp;

std::shared_ptr<const Request> range_request() {
  auto boxes = std::make_shared<const std::vector<Hrect>>(std::vector<Hrect>{Hrect::from_intervals({{0, 10}})});
  return std::make_shared<const Request>(Request{RequestKind::RangeQuery, "tbl", boxes, nullptr});
}

// A node that answers every request it reads with `answer`, until the connection ends.
FakeNode::Handler answering(std::function<std::vector<std::uint8_t>(const FakeRequest&)> answer) {
  return [answer](tcp::socket& s) {
    while (auto req = FakeNode::read_request(s)) FakeNode::respond(s, *req, answer(*req));
  };
}

ConnectOptions opts(ProtoVersion v = ProtoVersion::V1_1, std::chrono::nanoseconds timeout = 5s) {
  return ConnectOptions{v, timeout};
}

TEST(Connect, AllOrNothing) {
  std::atomic<bool> first_saw_close{false};
  FakeNode a([&](tcp::socket& s) { first_saw_close = FakeNode::wait_for_close(s); });
  FakeNode c([](tcp::socket& s) { FakeNode::wait_for_close(s); });
  const auto refused = testing::closed_port();
  AsyncRunner run;
  auto set = run.run(connect_all({{a.addr(), 0}, {"127.0.0.1:" + std::to_string(refused), 1}, {c.addr(), 2}}, opts()));
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().to_string(), "TCP connect failed - Connection refused");
  // The connection already made to the first node is not kept.
  for (int i = 0; i < 100 && !first_saw_close; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(first_saw_close);
}

TEST(Connect, AddressForms) {
  FakeNode n(answering([](const FakeRequest&) { return block_answer(1); }));
  AsyncRunner run;
  struct Case {
    std::string addr;
    const char* error;  // null: connects
  };
  const Case cases[] = {
      {n.addr(), nullptr},
      {"localhost:" + std::to_string(n.port()), nullptr},  // through the resolver
      {"127.0.0.1", "invalid node address: 127.0.0.1"},
      {"127.0.0.1:99999", "invalid node address: 127.0.0.1:99999"},
      {"[::1", "invalid node address: [::1"},
      {":80", "invalid node address: :80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    auto conn = run.run(connect_node(c.addr, opts()));
    if (c.error) {
      ASSERT_FALSE(conn);
      EXPECT_EQ(conn.error().to_string(), c.error);
    } else {
      ASSERT_TRUE(conn) << conn.error().to_string();
      EXPECT_EQ((*conn)->last_guid(), Guid{});
      boost::system::error_code ec;
      tcp::no_delay nd;
      (*conn)->socket().get_option(nd, ec);
      EXPECT_TRUE(nd.value());
    }
  }
}

TEST(Connect, CandidatesInOrderFirstSuccessWins) {
  FakeNode n([](tcp::socket& s) { FakeNode::wait_for_close(s); });
  AsyncRunner run;
  const auto lo = boost::asio::ip::make_address("127.0.0.1");
  const tcp::endpoint dead(lo, testing::closed_port()), live(lo, n.port());
  auto conn = run.run(connect_first({dead, live}, opts()));
  ASSERT_TRUE(conn) << conn.error().to_string();
  EXPECT_EQ((*conn)->socket().remote_endpoint().port(), n.port());
  auto none = run.run(connect_first({dead, dead}, opts()));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(), "Connection refused");
  auto empty = run.run(connect_first({}, opts()));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().to_string(), "could not resolve to any address");
}

TEST(Exchange, GuidsAdvancePerRequestAndLargeBlocksArrive) {
  std::vector<std::uint64_t> guids;
  FakeNode n(answering([&](const FakeRequest& r) {
    guids.push_back(r.guid_lo());
    return block_answer(r.guid_lo() == 1 ? 2 : 20000, 9);  // the second one is 160 KB
  }));
  AsyncRunner run;
  auto conn = run.run(connect_node(n.addr(), opts()));
  ASSERT_TRUE(conn);
  const auto req = range_request();
  auto first = run.run(exchange(**conn, *req));
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(std::get<Rows>(std::get<RangeOutcome>(*first)).len(), 2u);
  auto second = run.run(exchange(**conn, *req));
  ASSERT_TRUE(second) << second.error().to_string();
  const Rows& big = std::get<Rows>(std::get<RangeOutcome>(*second));
  EXPECT_EQ(big.len(), 20000u);
  EXPECT_EQ(big.buffers()[0].row_data.back(), 9);
  EXPECT_EQ(guids, (std::vector<std::uint64_t>{1, 2}));
}

TEST(Exchange, CountsOfDeletesAndInserts) {
  FakeNode n(answering([](const FakeRequest& r) {
    if (r.opcode == OP_DELETE) return std::vector<std::uint8_t>(Bytes().i64(7));
    return std::vector<std::uint8_t>(Bytes().i32(-2));
  }));
  AsyncRunner run;
  auto conn = run.run(connect_node(n.addr(), opts()));
  ASSERT_TRUE(conn);
  Request del{RequestKind::Delete, "t", std::make_shared<const std::vector<Hrect>>(), nullptr};
  auto d = run.run(exchange(**conn, del));
  ASSERT_TRUE(d);
  EXPECT_EQ(std::get<DeleteOutcome>(*d), (DeleteOutcome{false, 7}));
  auto rt = RowType::make("t", {{"a", *parse_type("i32"), false}});
  Request ins{RequestKind::Insert, "t", nullptr, std::make_shared<const Rows>(*Rows::from_bytes(*rt, ByteBuf(8)))};
  auto i = run.run(exchange(**conn, ins));
  ASSERT_TRUE(i);
  EXPECT_EQ(std::get<InsertOutcome>(*i), (InsertOutcome{true, 0}));
}

// A connection whose large transfers go to another executor: a large answer
// is read there and a large request sent there, and the socket comes back
// each time, with the GUIDs going on and every byte counted. Small exchanges
// never leave. A node that hangs up inside a lent body fails the exchange
// and leaves the connection closed, not hanging.
TEST(Exchange, LargeTransfersAreLentAndTheSocketComesBack) {
  auto rt = RowType::make("t", {{"a", *parse_type("i64"), false}});
  std::vector<std::uint64_t> guids;
  std::vector<std::size_t> body_sizes;
  FakeNode n(answering([&](const FakeRequest& r) {
    guids.push_back(r.guid_lo());
    body_sizes.push_back(r.body.size());
    if (r.opcode == OP_INSERT) return count_answer_i32(7);
    return block_answer(r.guid_lo() == 2 ? 140000 : 3, static_cast<std::uint8_t>(r.guid_lo()));  // 1.1 MB, or 24 B
  }));
  boost::asio::io_context bulk(1);
  std::size_t handled = 0;
  AsyncRunner run;
  {
    auto o = opts();
    o.make_bulk_executor = [&] { return std::optional<boost::asio::any_io_executor>(bulk.get_executor()); };
    auto conn = run.run(connect_node(n.addr(), o));
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->lends());
    auto guard = boost::asio::make_work_guard(bulk);
    std::thread bulk_thread([&] { handled = bulk.run(); });
    const auto req = range_request();
    auto ins = std::make_shared<const Request>(
        Request{RequestKind::Insert, "t", nullptr,
                std::make_shared<const Rows>(*Rows::from_bytes(*rt, ByteBuf(std::size_t{8} << 17)))});  // 1 MiB
    // small, large answer, small, large request, small
    for (std::uint64_t i = 1; i <= 5; ++i) {
      SCOPED_TRACE(i);
      auto out = i == 4 ? run.run(exchange(**conn, ins)) : run.run(exchange(**conn, req));
      ASSERT_TRUE(out) << out.error().to_string();
      if (i == 4) {
        EXPECT_EQ(std::get<InsertOutcome>(*out), (InsertOutcome{false, 7}));
        continue;
      }
      const Rows& rows = std::get<Rows>(std::get<RangeOutcome>(*out));
      EXPECT_EQ(rows.len(), i == 2 ? 140000u : 3u);
      EXPECT_EQ(rows.buffers()[0].row_data.back(), i);
    }
    EXPECT_EQ(guids, (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
    std::uint64_t sent = 0;
    for (auto b : body_sizes) sent += kRequestHeaderSize + b;
    EXPECT_EQ((*conn)->bytes_sent(), sent);
    EXPECT_EQ((*conn)->bytes_received(), 5 * kResponseHeaderSize + block_answer(140000).size() +
                                             3 * block_answer(3).size() + count_answer_i32(7).size());
    guard.reset();
    bulk_thread.join();
  }
  EXPECT_GT(handled, 0u);

  // Small exchanges only: nothing goes to the bulk executor.
  bulk.restart();
  {
    auto o = opts();
    o.make_bulk_executor = [&] { return std::optional<boost::asio::any_io_executor>(bulk.get_executor()); };
    auto conn = run.run(connect_node(n.addr(), o));
    ASSERT_TRUE(conn);
    ASSERT_TRUE(run.run(exchange(**conn, *range_request())));
    EXPECT_EQ(bulk.poll(), 0u);
  }

  FakeNode cut([](tcp::socket& s) {
    auto req = FakeNode::read_request(s);
    auto bytes = FakeNode::frame(*req, block_answer(140000));
    boost::asio::write(s, boost::asio::buffer(bytes.data(), 300000));
  });
  bulk.restart();
  auto guard = boost::asio::make_work_guard(bulk);
  std::thread bulk_thread([&] { bulk.run(); });
  {
    auto o = opts();
    o.make_bulk_executor = [&] { return std::optional<boost::asio::any_io_executor>(bulk.get_executor()); };
    auto conn = run.run(connect_node(cut.addr(), o));
    ASSERT_TRUE(conn);
    auto out = run.run(exchange(**conn, *range_request()));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().to_string(), "raw read failed - early eof");
    auto again = run.run(exchange(**conn, *range_request()));
    EXPECT_FALSE(again);
  }
  guard.reset();
  bulk_thread.join();
}

// The largest virtual size (KiB) seen while `op` runs, looked at every few
// milliseconds, and what `op` returned.
template <class T>
std::pair<long, T> peak_vm_size_while(AsyncRunner& run, boost::asio::awaitable<T> op) {
  using namespace boost::asio::experimental::awaitable_operators;
  long peak = 0;
  auto watch = [&]() -> boost::asio::awaitable<void> {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
    for (;;) {
      peak = std::max(peak, testing::vm_size_kib());
      t.expires_after(5ms);
      co_await t.async_wait(boost::asio::use_awaitable);
    }
  };
  auto both = [&]() -> boost::asio::awaitable<T> {
    auto r = co_await (std::move(op) || watch());
    co_return std::move(std::get<0>(r));
  };
  T out = run.run(both());
  return {peak, std::move(out)};
}

// A node that declares a body of 4 GiB, sends 64 KiB of it and goes quiet:
// while the exchange waits for the rest, the process's virtual size stays
// within a few pieces of what arrived, whatever field the declared length
// belongs to, and however many nodes a fan-out reads side by side.
TEST(Exchange, ADeclaredBodyTakesNoAddressSpaceBeforeItsBytes) {
  constexpr std::uint32_t kHuge = 0xFFFFFFFFu;
  constexpr long kBoundKib = 32 * 1024;
  Bytes fixed_type;
  fixed_type.u32(1).text("v").u32(8).u8(0);
  const std::vector<std::uint8_t> arrived(64 * 1024, 3);
  const struct {
    const char* name;
    ProtoVersion version;
    Bytes start;  // what comes of the body before the node goes quiet
  } cases[] = {
      {"row block", ProtoVersion::V1_1, Bytes().u32(kHuge - 16).u32(1).bytes(arrived)},
      {"row chunk", ProtoVersion::V1_0,
       Bytes().u32(0).text("").bytes(fixed_type).u32(1).u32(kHuge - 64).bytes(arrived)},
      {"message text", ProtoVersion::V1_0, Bytes().u32(0).u32(kHuge - 16).bytes(arrived)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeNode n([&c](tcp::socket& s) {
      // The first answer is whole: the node's own buffers are made before
      // the test looks at the size.
      auto first = FakeNode::read_request(s);
      if (!first) return;
      FakeNode::respond(s, *first, c.version == ProtoVersion::V1_0 ? chunk_answer(0, 1) : block_answer(1));
      auto req = FakeNode::read_request(s);
      if (!req) return;
      boost::system::error_code ec;
      boost::asio::write(s, boost::asio::buffer(FakeNode::frame_declaring(*req, kHuge, c.start)), ec);
      FakeNode::wait_for_close(s);
    });
    AsyncRunner run;
    auto conn = run.run(connect_node(n.addr(), opts(c.version, 500ms)));
    ASSERT_TRUE(conn);
    ASSERT_TRUE(run.run(exchange(**conn, *range_request())));
    const long before = testing::vm_size_kib();
    auto [peak, out] = peak_vm_size_while(run, exchange(**conn, range_request()));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().to_string(), "raw read failed - idle timeout");
    EXPECT_LT(peak - before, kBoundKib);
  }

  // Two nodes read side by side: one sends its large block whole, the other
  // declares 4 GiB of its own and goes quiet.
  FakeNode whole(answering([](const FakeRequest&) { return block_answer(200000, 1); }));
  FakeNode quiet([&](tcp::socket& s) {
    auto first = FakeNode::read_request(s);
    if (!first) return;
    FakeNode::respond(s, *first, block_answer(1));
    auto req = FakeNode::read_request(s);
    if (!req) return;
    boost::system::error_code ec;
    boost::asio::write(
        s, boost::asio::buffer(FakeNode::frame_declaring(*req, kHuge, Bytes().u32(kHuge - 16).u32(1).bytes(arrived))),
        ec);
    FakeNode::wait_for_close(s);
  });
  AsyncRunner run;
  auto set = run.run(connect_all({{whole.addr(), 0}, {quiet.addr(), 1}}, opts(ProtoVersion::V1_1, 500ms)));
  ASSERT_TRUE(set);
  std::vector<Job> jobs;
  for (auto& conn : *set) jobs.push_back({conn, range_request()});
  ASSERT_TRUE(run.run(fan_out(jobs)));
  const long before = testing::vm_size_kib();
  auto [peak, out] = peak_vm_size_while(run, fan_out(jobs));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().to_string(), "raw read failed - idle timeout");
  EXPECT_LT(peak - before, kBoundKib);
}

// Where a fan-out's connections do their I/O.
enum class Where {
  CallersExecutor,  // all on the caller's executor
  OwnStrands,       // each on a strand of its own in a pool of two threads
  LentBulk,         // on the caller's executor, large transfers lent to strands of the pool
};

// Every fan-out runs in each of the three ways, as sessions run them where
// there are cores.
class FanOut : public ::testing::TestWithParam<Where> {
 protected:
  // Every connection let go of, on its strand, while the caller's executor
  // that its exchange answers to still exists; then what the pool's work
  // handed back to that executor runs there, so nothing left in it holds a
  // strand of the pool once the pool is gone.
  ~FanOut() override {
    pool_.join();
    run_.ctx().restart();
    run_.ctx().poll();
  }

  ConnectOptions conn_opts(ProtoVersion v = ProtoVersion::V1_1, std::chrono::nanoseconds timeout = 5s) {
    auto o = opts(v, timeout);
    if (GetParam() == Where::OwnStrands)
      o.make_executor = [this] { return boost::asio::any_io_executor(boost::asio::make_strand(pool_)); };
    if (GetParam() == Where::LentBulk)
      o.make_bulk_executor = [this] {
        return std::optional<boost::asio::any_io_executor>(boost::asio::make_strand(pool_));
      };
    return o;
  }

  AsyncRunner run_;  // the caller's executor: outlives the pool's work
  boost::asio::thread_pool pool_{2};
};

// Whether an exchange left behind lets go of its connection soon, which
// then only the set and the job hold.
bool let_go(AsyncRunner& run, const std::shared_ptr<NodeConnection>& conn) {
  for (auto until = std::chrono::steady_clock::now() + 2s; std::chrono::steady_clock::now() < until;) {
    run.ctx().restart();
    run.ctx().run_for(10ms);
    if (conn.use_count() == 2) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

INSTANTIATE_TEST_SUITE_P(, FanOut, ::testing::Values(Where::CallersExecutor, Where::OwnStrands, Where::LentBulk),
                         [](const auto& info) {
                           switch (info.param) {
                             case Where::CallersExecutor: return "CallersExecutor";
                             case Where::OwnStrands: return "OwnStrands";
                             case Where::LentBulk: break;
                           }
                           return "LentBulk";
                         });

TEST_P(FanOut, ServerErrorsAreOutcomesInNodeOrder) {
  std::vector<std::unique_ptr<FakeNode>> nodes;
  for (int i = 0; i < 4; ++i)
    nodes.push_back(std::make_unique<FakeNode>(answering([i](const FakeRequest& r) {
      EXPECT_EQ(r.opcode, OP_RANGE_QUERY_V1_0);
      return chunk_answer(i == 2 ? 2100 : 0, static_cast<std::uint32_t>(i + 1));
    })));
  AsyncRunner& run = run_;
  std::vector<NodeAddress> addrs;
  for (int i = 0; i < 4; ++i) addrs.push_back({nodes[i]->addr(), i});
  auto set = run.run(connect_all(addrs, conn_opts(ProtoVersion::V1_0)));
  ASSERT_TRUE(set) << set.error().to_string();
  ASSERT_EQ(set->size(), 4u);
  std::vector<Job> jobs;
  const auto req = range_request();
  for (auto& c : *set) jobs.push_back({c, req});
  auto out = run.run(fan_out(jobs));
  ASSERT_TRUE(out) << out.error().to_string();
  ASSERT_EQ(out->size(), 4u);
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const auto& r = std::get<RangeOutcome>((*out)[i]);
    if (i == 2) {
      EXPECT_EQ(std::get<ServerError>(r).to_string(), "External error: KVEX server connection failed");
    } else {
      EXPECT_EQ(std::get<Rows>(r).len(), static_cast<std::size_t>(i + 1));
    }
  }
}

TEST_P(FanOut, TheFirstFailureEndsTheOperation) {
  // Node 2 hangs up mid-way; node 0 answers only once the operation is over
  // (or, if the operation waited for it, after a long while). The operation
  // fails with node 2's report without waiting for node 0.
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::atomic<bool> node0_gave_up{false};
  FakeNode n0([&](tcp::socket& s) {
    auto req = FakeNode::read_request(s);
    std::unique_lock lock(mu);
    node0_gave_up = !cv.wait_for(lock, 20s, [&] { return released; });
    lock.unlock();
    FakeNode::respond(s, *req, block_answer(1));
    FakeNode::wait_for_close(s);
  });
  FakeNode n1(answering([](const FakeRequest&) { return block_answer(1); }));
  FakeNode n2([](tcp::socket& s) {
    auto req = FakeNode::read_request(s);
    auto bytes = FakeNode::frame(*req, block_answer(1));
    boost::asio::write(s, boost::asio::buffer(bytes.data(), 10));
  });
  FakeNode n3(answering([](const FakeRequest&) { return block_answer(1); }));
  AsyncRunner& run = run_;
  auto set = run.run(connect_all({{n0.addr(), 0}, {n1.addr(), 1}, {n2.addr(), 2}, {n3.addr(), 3}},
                                 conn_opts(ProtoVersion::V1_1, 60s)));
  ASSERT_TRUE(set);
  std::vector<Job> jobs;
  const auto req = range_request();
  for (auto& c : *set) jobs.push_back({c, req});
  auto out = run.run(fan_out(jobs));
  // The exchange still waiting for node 0 was cancelled with the operation:
  // it ends at once and lets go of its connection (the set's and the job's
  // references are left).
  EXPECT_TRUE(let_go(run, (*set)[0]));
  {
    std::lock_guard lock(mu);
    released = true;
  }
  cv.notify_all();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().to_string(), "header read failed - early eof");
  EXPECT_FALSE(node0_gave_up);
  set->clear();
  jobs.clear();
}

// Every node's block in one Rows, in node order, as the session merges them.
Rows merged(std::vector<Outcome>& out) {
  std::optional<Rows> acc;
  for (auto& o : out) {
    Rows& r = std::get<Rows>(std::get<RangeOutcome>(o));
    if (!acc) {
      acc.emplace(std::move(r));
    } else {
      EXPECT_TRUE(acc->merge(std::move(r)));
    }
  }
  return std::move(*acc);
}

TEST_P(FanOut, LargeBlocksAreReadSideBySide) {
  // Rows per node (8 bytes each; 1 MiB is 131,072 rows). A node with a small
  // block reads it into a buffer of its own; a late node is waited for.
  struct Case {
    std::vector<std::uint32_t> rows;
    std::chrono::milliseconds late;  // node 1 answers after this
    bool in_place;                   // the merged export is the arena itself
  };
  const std::vector<Case> cases = {
      {{200000, 0, 150000, 140000}, 0ms, true},
      {{200000, 140000}, 300ms, true},
      {{200000, 10, 150000}, 0ms, false},
      {{10, 0, 20}, 0ms, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rows.size());
    std::vector<std::unique_ptr<FakeNode>> nodes;
    for (std::size_t i = 0; i < c.rows.size(); ++i)
      nodes.push_back(std::make_unique<FakeNode>(answering([&c, i](const FakeRequest&) {
        if (i == 1) std::this_thread::sleep_for(c.late);
        return block_answer(c.rows[i], static_cast<std::uint8_t>(i + 1));
      })));
    AsyncRunner& run = run_;
    std::vector<NodeAddress> addrs;
    for (std::size_t i = 0; i < nodes.size(); ++i) addrs.push_back({nodes[i]->addr(), static_cast<std::int32_t>(i)});
    auto set = run.run(connect_all(addrs, conn_opts()));
    ASSERT_TRUE(set) << set.error().to_string();
    std::vector<Job> jobs;
    const auto req = range_request();
    for (auto& conn : *set) jobs.push_back({conn, req});
    auto out = run.run(fan_out(jobs));
    ASSERT_TRUE(out) << out.error().to_string();
    Rows rows = merged(*out);
    ASSERT_EQ(rows.num_parts(), c.rows.size());
    for (std::size_t i = 0; i < c.rows.size(); ++i) {
      const auto& data = rows.buffers()[i].row_data;
      ASSERT_EQ(data.size(), c.rows[i] * 8u);
      EXPECT_TRUE(std::all_of(data.begin(), data.end(), [i](std::uint8_t b) { return b == i + 1; })) << i;
    }
    auto bytes = rows.to_bytes();
    ASSERT_TRUE(bytes);
    auto in_place = rows.exported_in_place();
    ASSERT_EQ(in_place.has_value(), c.in_place);
    if (in_place) {
      EXPECT_TRUE(std::equal(in_place->begin(), in_place->end(), bytes->begin(), bytes->end()));
      EXPECT_EQ(in_place->data(), rows.buffers()[0].row_data.data());
    }
    // A copy of a placed part is a buffer of its own, and growing one moves it
    // out of the arena without touching its neighbours.
    ByteBuf copy = rows.buffers()[0].row_data;
    EXPECT_NE(copy.data(), rows.buffers()[0].row_data.data());
    EXPECT_EQ(copy, rows.buffers()[0].row_data);
    auto& grown = rows.mutable_buffers()[0].row_data;
    grown.resize(grown.size() + 8, 7);
    EXPECT_EQ(grown.size(), c.rows[0] * 8u + 8);
    EXPECT_FALSE(rows.exported_in_place());
    EXPECT_EQ(rows.buffers()[1].row_data.size(), c.rows[1] * 8u);
    EXPECT_TRUE(std::all_of(rows.buffers()[1].row_data.begin(), rows.buffers()[1].row_data.end(),
                            [](std::uint8_t b) { return b == 2; }));
  }
}

TEST_P(FanOut, ANodeThatFailsEndsTheWaitOfTheOthers) {
  // Node 0 names a large block and waits to read it until every node has
  // named its own; node 1 hangs up before it does. The operation fails with
  // node 1's report at once instead of waiting out node 0's timeout.
  FakeNode n0(answering([](const FakeRequest&) { return block_answer(200000, 1); }));
  FakeNode n1([](tcp::socket& s) {
    auto req = FakeNode::read_request(s);
    std::this_thread::sleep_for(100ms);
    auto bytes = FakeNode::frame(*req, block_answer(1));
    boost::asio::write(s, boost::asio::buffer(bytes.data(), 10));
  });
  AsyncRunner& run = run_;
  auto set = run.run(connect_all({{n0.addr(), 0}, {n1.addr(), 1}}, conn_opts(ProtoVersion::V1_1, 60s)));
  ASSERT_TRUE(set);
  std::vector<Job> jobs;
  const auto req = range_request();
  for (auto& c : *set) jobs.push_back({c, req});
  const auto start = std::chrono::steady_clock::now();
  auto out = run.run(fan_out(jobs));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().to_string(), "header read failed - early eof");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_TRUE(let_go(run, (*set)[0]));  // node 0's exchange let go
}

TEST_P(FanOut, AnAnswerAtOddsWithItsCountFailsNamingTheNode) {
  // Node 1 sends a row fewer than it announced, among answers that are
  // read into buffers of their own, and among large ones placed side by
  // side; in the chunked layout, a chunk fewer.
  struct Case {
    const char* what;
    ProtoVersion version;
    std::uint32_t rows;  // each node's, and what node 1 sends
    std::string said;    // what node 1 is said to have done
  };
  const Case cases[] = {
      {"small blocks", ProtoVersion::V1_1, 3, "announced 4 rows and sent 3"},
      {"placed blocks", ProtoVersion::V1_1, 200000, "announced 200001 rows and sent 200000"},
      {"chunks", ProtoVersion::V1_0, 3, "announced 2 row chunks and sent 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::unique_ptr<FakeNode>> nodes;
    for (std::uint32_t i = 0; i < 3; ++i)
      nodes.push_back(std::make_unique<FakeNode>(answering([&c, i](const FakeRequest&) {
        if (c.version == ProtoVersion::V1_0)
          return i == 1 ? testing::chunk_answer_announcing(2, c.rows) : chunk_answer(0, c.rows);
        if (i == 1) return testing::block_answer_announcing(c.rows + 1, c.rows, 2);
        return block_answer(c.rows, static_cast<std::uint8_t>(i));
      })));
    AsyncRunner& run = run_;
    std::vector<NodeAddress> addrs;
    for (std::size_t i = 0; i < nodes.size(); ++i) addrs.push_back({nodes[i]->addr(), static_cast<std::int32_t>(i)});
    auto set = run.run(connect_all(addrs, conn_opts(c.version)));
    ASSERT_TRUE(set) << set.error().to_string();
    std::vector<Job> jobs;
    const auto req = range_request();
    for (auto& conn : *set) jobs.push_back({conn, req});
    auto out = run.run(fan_out(jobs));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().to_string(), "Node(1, \"" + nodes[1]->addr() + "\") " + c.said);
    ASSERT_TRUE(out.error().find<CountMismatch>());
    for (auto& conn : *set) EXPECT_TRUE(let_go(run, conn));
  }
}

TEST(IdleTimeout, TrickleSurvivesAPauseDoesNot) {
  AsyncRunner run;
  const auto limit = 400ms;
  FakeNode trickle([](tcp::socket& s) {
    auto req = FakeNode::read_request(s);
    FakeNode::trickle(s, FakeNode::frame(*req, block_answer(1)), 20ms);
  });
  auto c1 = run.run(connect_node(trickle.addr(), opts(ProtoVersion::V1_1, limit)));
  ASSERT_TRUE(c1);
  auto ok = run.run(exchange(**c1, *range_request()));
  ASSERT_TRUE(ok) << ok.error().to_string();

  for (std::size_t at : {std::size_t{5}, std::size_t{30}}) {
    SCOPED_TRACE(at);
    FakeNode pause([at](tcp::socket& s) {
      auto req = FakeNode::read_request(s);
      auto bytes = FakeNode::frame(*req, block_answer(1));
      boost::asio::write(s, boost::asio::buffer(bytes.data(), at));
      std::this_thread::sleep_for(1200ms);
      boost::system::error_code ec;
      boost::asio::write(s, boost::asio::buffer(bytes.data() + at, bytes.size() - at), ec);
    });
    auto c2 = run.run(connect_node(pause.addr(), opts(ProtoVersion::V1_1, limit)));
    ASSERT_TRUE(c2);
    auto late = run.run(exchange(**c2, *range_request()));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().to_string(),
              at < 20 ? "header read failed - idle timeout" : "raw read failed - idle timeout");
  }
}

TEST(IdleTimeout, AQuietConnectionStillServesTheNextRequest) {
  AsyncRunner run;
  FakeNode n(answering([](const FakeRequest&) { return block_answer(3); }));
  auto conn = run.run(connect_node(n.addr(), opts(ProtoVersion::V1_1, 200ms)));
  ASSERT_TRUE(conn);
  std::this_thread::sleep_for(500ms);  // longer than the limit, with nothing asked
  auto out = run.run(exchange(**conn, *range_request()));
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(std::get<Rows>(std::get<RangeOutcome>(*out)).len(), 3u);
}

TEST(SocketReader, AFullSocketDoesNotKeepTheExecutor) {
  // The peer's bytes are all there before the read starts, so every socket
  // read could be served without waiting: the reader still lets the
  // handler posted after it run before it has read them all.
  boost::asio::io_context ioc;
  tcp::acceptor acceptor(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  tcp::socket client(ioc);
  client.open(tcp::v4());
  client.set_option(tcp::socket::receive_buffer_size(1 << 20));
  client.connect(acceptor.local_endpoint());
  tcp::socket server = acceptor.accept();
  const std::size_t total = 3 * SocketReader::kCapacity / 2;
  for (const std::size_t yield_every : {SocketReader::kYieldEvery, std::size_t{4096}}) {
    SCOPED_TRACE(yield_every);
    boost::asio::write(server, boost::asio::buffer(std::vector<std::uint8_t>(total, 7)));
    for (int i = 0; i < 200 && client.available() < total; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(client.available(), total);
    SocketReader reader(client, 5s, yield_every);
    bool others_ran = false;
    std::optional<bool> others_ran_before_the_end;
    boost::asio::co_spawn(
        ioc,
        [&]() -> boost::asio::awaitable<void> {
          std::vector<std::uint8_t> chunk(SocketReader::kCapacity / 4);
          for (std::size_t got = 0; got < total; got += chunk.size()) {
            auto r = co_await read_exact(reader, chunk);
            if (!r) co_return;
          }
          others_ran_before_the_end = others_ran;
        },
        boost::asio::detached);
    boost::asio::post(ioc, [&] { others_ran = true; });
    ioc.restart();
    ioc.run();
    ASSERT_TRUE(others_ran_before_the_end.has_value());
    // Under the bound, nothing else runs in between; past it, it does.
    EXPECT_EQ(*others_ran_before_the_end, yield_every < total);
  }
}

}  // namespace
}  // namespace kvex::proto
