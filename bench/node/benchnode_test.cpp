// The bench node's answers read back with the driver's own decoders and
// connections: what a benchmark reads from it is what it says it sends.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "answer.hpp"
#include "coordination.hpp"
#include "kvex/error/server_error.hpp"
#include "kvex/proto/connection.hpp"
#include "kvex/proto/response.hpp"
#include "kvex/schema/compat.hpp"
#include "kvex/zk/client.hpp"
#include "options.hpp"
#include "server.hpp"
#include "support/async_run.hpp"
#include "support/row_types.hpp"
#include "support/scripted_reader.hpp"
#include "support/zookeeper_server.hpp"
#include "tables.hpp"

namespace kvex::benchnode {
namespace {

using testing::row_type;

Result<proto::RangeOutcome> decode(std::span<const std::uint8_t> body, proto::RangeLayout layout, std::size_t piece) {
  testing::AsyncRunner run;
  testing::ScriptedReader reader(std::vector<std::uint8_t>(body.begin(), body.end()), piece);
  return run.run(proto::decode_range_response(reader, static_cast<std::uint32_t>(body.size()), layout));
}

ByteBuf row_bytes(const Rows& rows) {
  ByteBuf out;
  for (const auto& part : rows.buffers()) out.insert(out.end(), part.row_data.begin(), part.row_data.end());
  return out;
}

ByteBuf expected_rows(const RowType& rt, std::int32_t node, std::uint64_t rows) {
  ByteBuf out(rows * rt.row_size());
  for (std::uint64_t j = 0; j < rows; ++j) write_row(rt, row_number(node, rows, j), out.data() + j * rt.row_size());
  return out;
}

const char* name_of(proto::RangeLayout l) { return l == proto::RangeLayout::A ? "A" : "B"; }

TEST(BenchnodeAnswer, RowsHoldTheirNumberInEveryColumn) {
  // Padding after the u16, pairs, and values that do not fit their width.
  const RowType rt = row_type(
      {{"a", "i32"}, {"b", "u16"}, {"c", "f64"}, {"d", "i64"}, {"r", "f32range"}, {"e", "u8"}, {"ch", "i16change"}});
  ByteBuf row(rt.row_size(), 0xAA);
  const std::uint64_t n = 70000;
  write_row(rt, n, row.data());
  EXPECT_EQ(load_le<std::int32_t>(row.data() + rt.column(0).offset), 70000);
  EXPECT_EQ(load_le<std::uint16_t>(row.data() + rt.column(1).offset), 70000 % 65536);
  EXPECT_EQ(load_le<double>(row.data() + rt.column(2).offset), 70000.0);
  EXPECT_EQ(load_le<std::int64_t>(row.data() + rt.column(3).offset), 70000);
  EXPECT_EQ(load_le<float>(row.data() + rt.column(4).offset), 70000.0f);
  EXPECT_EQ(load_le<float>(row.data() + rt.column(4).offset + 4), 70001.0f);
  EXPECT_EQ(row[rt.column(5).offset], 70000 % 256);
  EXPECT_EQ(load_le<std::int16_t>(row.data() + rt.column(6).offset + 2), static_cast<std::int16_t>(70001));
  // Whatever the buffer held, the padding is zero.
  for (std::size_t k = rt.unaligned_size(); k < rt.row_size(); ++k) EXPECT_EQ(row[k], 0) << "byte " << k;
}

TEST(BenchnodeAnswer, AnswersDecodeWithTheDriversDecoderInBothLayouts) {
  const RowType padded = row_type({{"a", "i32"}, {"b", "u16"}, {"c", "f64"}, {"d", "i64"}}, "pad");
  const RowType packed = row_type({{"x", "i64"}, {"y", "f64"}}, "flat");
  const std::uint64_t many = 2 * kChunkBytes / padded.row_size() + 5;  // three chunks in layout A
  struct Case {
    const RowType* rt;
    std::uint64_t rows;
    std::int32_t node;
  };
  const Case cases[] = {{&padded, 0, 0}, {&padded, 1, 2}, {&padded, many, 1}, {&packed, 1000, 3}};
  for (const auto& c : cases) {
    for (auto layout : {proto::RangeLayout::A, proto::RangeLayout::B}) {
      SCOPED_TRACE(::testing::Message() << c.rt->name() << ", " << c.rows << " rows, layout " << name_of(layout));
      auto body = build_answer(AnswerSpec{c.rt, c.rt->name(), "benchnode-7", c.node, c.rows, layout});
      ASSERT_TRUE(body) << body.error().to_string();
      for (std::size_t piece : {std::size_t{7}, SIZE_MAX}) {
        if (piece == 7 && c.rows > 1000) continue;  // a byte script of megabytes takes long for nothing
        auto out = decode(body->bytes(), layout, piece);
        ASSERT_TRUE(out) << out.error().to_string();
        ASSERT_TRUE(std::holds_alternative<Rows>(*out));
        const Rows& rows = std::get<Rows>(*out);
        EXPECT_EQ(rows.len(), c.rows);
        EXPECT_TRUE(rows.rtype().same_layout(*c.rt));
        EXPECT_EQ(row_bytes(rows), expected_rows(*c.rt, c.node, c.rows));
        if (layout == proto::RangeLayout::A) {
          EXPECT_EQ(rows.rtype().name(), c.rt->name());
        }
      }
    }
  }
}

TEST(BenchnodeAnswer, RowsOfVariableLengthGoInChunksOrAreRefusedAsABlock) {
  const RowType rt = row_type({{"s", "text"}, {"v", "i32"}}, "words");
  auto a = build_answer(AnswerSpec{&rt, "words", "q", 0, 3, proto::RangeLayout::A});
  ASSERT_TRUE(a);
  auto out = decode(a->bytes(), proto::RangeLayout::A, SIZE_MAX);
  ASSERT_TRUE(out) << out.error().to_string();
  ASSERT_TRUE(std::holds_alternative<Rows>(*out));
  EXPECT_EQ(std::get<Rows>(*out).len(), 3u);

  auto b = build_answer(AnswerSpec{&rt, "words", "q", 0, 3, proto::RangeLayout::B});
  ASSERT_TRUE(b);
  out = decode(b->bytes(), proto::RangeLayout::B, SIZE_MAX);
  ASSERT_TRUE(out) << out.error().to_string();
  ASSERT_TRUE(std::holds_alternative<ServerError>(*out));
  EXPECT_EQ(std::get<ServerError>(*out).code(), static_cast<std::uint32_t>(StatusCode::InternalProcessing));
}

TEST(BenchnodeAnswer, MoreRowsThanAnAnswerCountsAreRefusedWithoutBuildingThem) {
  const RowType rt = row_type({{"x", "i64"}, {"y", "f64"}}, "flat");
  for (const std::uint64_t rows : {std::uint64_t{1} << 32, std::uint64_t{1} << 62}) {
    for (auto layout : {proto::RangeLayout::A, proto::RangeLayout::B}) {
      SCOPED_TRACE(::testing::Message() << rows << " rows, layout " << name_of(layout));
      auto body = build_answer(AnswerSpec{&rt, "flat", "q", 0, rows, layout});
      ASSERT_TRUE(body);
      EXPECT_LT(body->bytes().size(), 1024u);
      auto out = decode(body->bytes(), layout, SIZE_MAX);
      ASSERT_TRUE(out) << out.error().to_string();
      ASSERT_TRUE(std::holds_alternative<ServerError>(*out));
      EXPECT_EQ(std::get<ServerError>(*out).code(), static_cast<std::uint32_t>(StatusCode::RuntimeTempBufferOverflow));
    }
  }
}

TEST(BenchnodeServer, InsertSharesAddUpToTheRowsSent) {
  for (std::uint64_t nodes : {1u, 2u, 3u, 7u}) {
    for (std::uint64_t count : {0u, 1u, 2u, 10u, 1000003u, 2147483647u}) {
      std::uint64_t sum = 0, most = 0, least = UINT64_MAX;
      for (std::uint64_t i = 0; i < nodes; ++i) {
        const auto s = insert_share(count, static_cast<std::int32_t>(i), nodes);
        sum += s;
        most = std::max(most, s);
        least = std::min(least, s);
      }
      EXPECT_EQ(sum, count) << count << " rows over " << nodes << " nodes";
      EXPECT_LE(most - least, 1u) << count << " rows over " << nodes << " nodes";
    }
  }
  // A node outside the cluster, or a size not read yet, stores nothing.
  EXPECT_EQ(insert_share(10, 3, 3), 0u);
  EXPECT_EQ(insert_share(10, 0, 0), 0u);
}

TEST(BenchnodeServer, TableRowsAreGivenPerNodeIndex) {
  std::vector<std::string_view> args = {"--zk",         "z:1",     "--index",           "1", "--rows", "5",
                                        "--table-rows", "pts=1,0", "--table-rows=big=7"};
  auto o = parse_options(args);
  ASSERT_TRUE(o) << o.error().to_string();
  EXPECT_EQ(o->rows.of("pts", 0), 1u);
  EXPECT_EQ(o->rows.of("pts", 1), 0u);
  EXPECT_EQ(o->rows.of("pts", 9), 0u);
  EXPECT_EQ(o->rows.of("big", 2), 7u);
  EXPECT_EQ(o->rows.of("other", 2), 5u);
  for (const char* bad : {"pts", "=1", "pts=", "pts=1,", "pts=-1", "pts=1,x"}) {
    std::vector<std::string_view> a = {"--zk", "z:1", "--index", "0", "--table-rows", bad};
    EXPECT_FALSE(parse_options(a)) << bad;
  }
}

// A node without ZooKeeper: its tables come from a fixed list.
struct LocalNode {
  explicit LocalNode(SendMethod send, std::uint64_t rows) {
    RowCounts counts;
    counts.rows = rows;
    auto source = [](const std::string& name) -> std::optional<Schema> {
      if (name != "pad") return std::nullopt;
      return *Schema::from_row_type(row_type({{"a", "i32"}, {"b", "u16"}, {"c", "f64"}, {"d", "i64"}}, "pad"));
    };
    tables = std::make_shared<Tables>(1, counts, source);
    ServerOptions o;
    o.index = 1;
    o.send = send;
    o.sendfile_min = 1;  // every answer with rows takes the chosen way
    server = std::make_unique<Server>(
        tables, [] { return std::uint64_t{3}; }, o);
    auto port = server->start(0);
    if (!port) throw std::runtime_error(port.error().to_string());
  }
  std::shared_ptr<Tables> tables;
  std::unique_ptr<Server> server;
};

TEST(BenchnodeServer, DriverConnectionsReadEveryAnswer) {
  const auto everything = std::make_shared<const std::vector<Hrect>>(std::vector<Hrect>{Hrect{}});
  for (auto send : {SendMethod::Writev, SendMethod::Sendfile}) {
    const std::uint64_t rows = 100000;  // 2.3 MiB: many socket buffers' worth
    LocalNode node(send, rows);
    for (auto version : {ProtoVersion::V1_0, ProtoVersion::V1_1}) {
      SCOPED_TRACE(::testing::Message() << (send == SendMethod::Writev ? "writev" : "sendfile") << ", version "
                                        << (version == ProtoVersion::V1_0 ? "1.0" : "1.1"));
      testing::AsyncRunner run;
      auto conn = run.run(proto::connect_node(node.server->address(), proto::ConnectOptions{version}));
      ASSERT_TRUE(conn) << conn.error().to_string();
      // Twice on one connection: the second answer follows the first's last byte.
      for (int k = 0; k < 2; ++k) {
        auto out = run.run(
            proto::exchange(**conn, proto::Request{proto::RequestKind::RangeQuery, "pad", everything, nullptr}));
        ASSERT_TRUE(out) << out.error().to_string();
        const auto& ro = std::get<proto::RangeOutcome>(*out);
        ASSERT_TRUE(std::holds_alternative<Rows>(ro));
        const Rows& got = std::get<Rows>(ro);
        ASSERT_EQ(got.len(), rows);
        EXPECT_EQ(row_bytes(got), expected_rows(got.rtype(), 1, rows));
      }
      auto unknown =
          run.run(proto::exchange(**conn, proto::Request{proto::RequestKind::RangeQuery, "nope", everything, nullptr}));
      ASSERT_TRUE(unknown) << unknown.error().to_string();
      const auto& ro = std::get<proto::RangeOutcome>(*unknown);
      ASSERT_TRUE(std::holds_alternative<ServerError>(ro));
      EXPECT_EQ(std::get<ServerError>(ro).to_string(), "External error: Unknown KVEX table: nope");

      // 10 rows sent to each of 3 nodes: node 1 counts its share, 3 of them.
      const RowType rt = row_type({{"a", "i32"}, {"b", "u16"}, {"c", "f64"}, {"d", "i64"}}, "pad");
      auto data = std::make_shared<const Rows>(*Rows::from_bytes(rt, expected_rows(rt, 0, 10)));
      auto ins = run.run(proto::exchange(**conn, proto::Request{proto::RequestKind::Insert, "pad", nullptr, data}));
      ASSERT_TRUE(ins) << ins.error().to_string();
      EXPECT_EQ(std::get<proto::InsertOutcome>(*ins), (proto::InsertOutcome{false, 3}));
      // Unknown tables, one of a name longer than any table's: refused, and
      // the connection goes on.
      for (const std::string& name : {std::string("nope"), std::string(70000, 'x')}) {
        ins = run.run(proto::exchange(**conn, proto::Request{proto::RequestKind::Insert, name, nullptr, data}));
        ASSERT_TRUE(ins) << ins.error().to_string();
        EXPECT_TRUE(std::get<proto::InsertOutcome>(*ins).negative);
      }

      auto del =
          run.run(proto::exchange(**conn, proto::Request{proto::RequestKind::Delete, "pad", everything, nullptr}));
      ASSERT_TRUE(del) << del.error().to_string();
      EXPECT_EQ(std::get<proto::DeleteOutcome>(*del), (proto::DeleteOutcome{false, 0}));
      del = run.run(proto::exchange(**conn, proto::Request{proto::RequestKind::Delete, "nope", everything, nullptr}));
      ASSERT_TRUE(del) << del.error().to_string();
      EXPECT_TRUE(std::get<proto::DeleteOutcome>(*del).negative);
    }
  }
}

// Waits until `ok()` holds, for at most 30 s.
template <class F>
bool eventually(F ok) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!ok()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Needs Java: a ZooKeeper server of its own.
TEST(BenchnodeCoordination, RegistersAndFollowsTheSchemas) {
  testing::ZooKeeperServer zk;
  ASSERT_TRUE(zk.ready()) << zk.log();
  testing::AsyncRunner run;
  auto client = run.run(zk::Client::connect(run.executor(), zk.address()));
  ASSERT_TRUE(client) << client.error().to_string();
  auto put = [&](const std::string& path, const std::string& text) {
    const zk::Bytes data(text.begin(), text.end());
    auto made = run.run(client->create(path, data, zk::open_acl_unsafe()));
    ASSERT_TRUE(made) << path << ": " << made.error().to_string();
  };
  auto schema_json = [](RowType rt) { return schema_to_json(*Schema::from_row_type(std::move(rt))); };
  put("/node-count", "3");
  put("/vorn-schema", "");
  put("/vorn-schema/hx", "");
  put("/vorn-schema/hx/t1", schema_json(row_type({{"a", "i64"}}, "t1")));

  auto coord = std::make_shared<Coordination>(1, zk.address(), "127.0.0.1:9", std::chrono::seconds(10));
  auto tables =
      std::make_shared<Tables>(1, RowCounts{}, [coord](const std::string& name) { return coord->read_schema(name); });
  coord->set_tables(tables);
  std::promise<void> ready, finished;
  coord->start([&] { ready.set_value(); }, [&] { finished.set_value(); });
  ASSERT_EQ(ready.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);

  auto held = run.run(client->get_data("/hexaplex-nodes/node-1"));
  ASSERT_TRUE(held) << held.error().to_string();
  EXPECT_EQ(std::string(held->begin(), held->end()), "127.0.0.1:9");
  EXPECT_TRUE(eventually([&] { return coord->cluster_size() == 3; }));

  auto t1 = tables->find("t1");
  ASSERT_TRUE(t1);
  EXPECT_EQ(t1->rtype().row_size(), 8u);
  EXPECT_FALSE(tables->find("none"));
  EXPECT_FALSE(tables->find("../node-count")) << "a name that leaves the schemas";

  // Made anew with other columns: the node reports the change and answers
  // with the new rows; the old answer lives on for whoever holds it.
  ASSERT_TRUE(run.run(client->remove("/vorn-schema/hx/t1")));
  put("/vorn-schema/hx/t1", schema_json(row_type({{"a", "i64"}, {"b", "i32"}}, "t1")));
  EXPECT_TRUE(eventually([&] { return tables->find("t1")->rtype().row_size() == 12; }));
  EXPECT_EQ(t1->rtype().row_size(), 8u);

  coord->stop();
  ASSERT_EQ(finished.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // Its session closed: the registration went with it.
  auto gone = run.run(client->get_data("/hexaplex-nodes/node-1"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(zk::error_code(gone.error()), zk::ErrorCode::NoNode);
}

}  // namespace
}  // namespace kvex::benchnode
