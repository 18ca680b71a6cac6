// kvex-demo: the driver's main job end to end against a running cluster.
// Starts a session, creates a table, inserts rows, runs range queries and
// prints what comes back, drops the table and stops.
//
//   kvex-demo <connect string> [rows]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "kvex/log/logger.hpp"
#include "kvex/rows/column_value.hpp"
#include "kvex/schema/schema.hpp"
#include "kvex/session/session.hpp"

using namespace std::chrono_literals;
using kvex::ColumnValue;

namespace {

// Returns the exit code instead of calling exit, so `return die(...)` in main still runs the
// destructors of main's locals, the session among them.
int die(const std::string& what) {
  std::fprintf(stderr, "kvex-demo: %s\n", what.c_str());
  return 1;
}

// The kind decides which field is read: scalars take element 0, pairs take elements 0 and 1. An
// IPair holding 3 and 7 becomes "(3, 7)". Bytes show only their length, so binary data never
// reaches the terminal.
std::string value_text(const ColumnValue& v) {
  using K = ColumnValue::Kind;
  switch (v.kind) {
    case K::Null: return "None";
    case K::Bool: return v.b ? "True" : "False";
    case K::Int: return std::to_string(v.i[0]);
    case K::Uint: return std::to_string(v.u[0]);
    case K::Float: return fmt::format("{}", v.f[0]);
    case K::IPair: return fmt::format("({}, {})", v.i[0], v.i[1]);
    case K::UPair: return fmt::format("({}, {})", v.u[0], v.u[1]);
    case K::FPair: return fmt::format("({}, {})", v.f[0], v.f[1]);
    case K::Bytes: return fmt::format("<{} bytes>", v.bytes.size());
    default: return "?";
  }
}

void print_rows(const kvex::Rows& rows, std::size_t limit) {
  std::printf("  %zu rows in %zu parts, row type %s\n", rows.len(), rows.num_parts(), rows.rtype().to_string().c_str());
  auto it = rows.iter();
  std::size_t shown = 0;
  while (auto row = it.next()) {
    // The old value of shown is compared, so with a limit of 10 the first ten rows see 0 to 9 and
    // are printed. An eleventh sees 10 and prints the dots; exactly ten rows print none.
    if (shown++ == limit) {
      std::printf("  ...\n");
      break;
    }
    std::string line = "  (";
    for (std::size_t c = 0; c < rows.rtype().num_columns(); ++c) {
      if (c) line += ", ";
      line += value_text(kvex::read_column(row->bytes, rows.rtype(), c));
    }
    std::printf("%s)\n", line.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return die("usage: kvex-demo <connect string> [rows]");
  const std::string conn = argv[1];
  // Text that does not start with a number parses as 0, which the check below turns away along
  // with negative counts.
  const long count = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 1000;
  if (count <= 0) return die("the number of rows must be positive");
  kvex::log::init(0);

  auto session = kvex::start_session(kvex::SessionConfig(conn));
  kvex::LoopStatus st;
  // Polls while the session is still Disconnected, sleeping for at most 200 * 50 ms = 10 s in
  // total. Any other kind ends the wait at once, and the check after the loop accepts only
  // Connected.
  for (int i = 0; i < 200; ++i) {
    st = session.status().wait();
    if (st.kind != kvex::LoopStatus::Kind::Disconnected) break;
    std::this_thread::sleep_for(50ms);
  }
  std::printf("session status: %s\n", st.to_string().c_str());
  if (st.kind != kvex::LoopStatus::Kind::Connected) return die("the cluster is not usable: " + st.text);
  // The node list is only shown; if it cannot be read, the demo goes on without it.
  if (auto nodes = session.list_nodes().wait()) {
    for (const auto& n : *nodes) std::printf("live node: %s\n", n.to_string().c_str());
  }

  // A table of points: id, position and a time.
  auto rt = kvex::RowType::make("demo_points", {{"id", *kvex::parse_type("i64"), false},
                                                {"x", *kvex::parse_type("f64"), false},
                                                {"y", *kvex::parse_type("f64"), false},
                                                {"t", *kvex::parse_type("ts"), false}});
  auto schema = kvex::Schema::from_row_type(*rt);
  if (!schema) return die(schema.error().to_string());
  if (auto ok = schema->set_cubef("id % 97"); !ok) return die(ok.error().to_string());
  // One weight per column, in the order id, x, y, t. The 0 leaves t out of the indexed columns, so
  // the dimensions of the query boxes below are id, x and y.
  const double weights[] = {1.0, 1.0, 1.0, 0.0};
  if (auto ok = schema->set_weights(weights); !ok) return die(ok.error().to_string());
  std::printf("schema: %s\n", schema->to_string().c_str());

  // A table left over from an earlier run goes; a failure here shows again
  // when the table is made.
  if (auto dropped = session.drop_table("demo_points").wait(); dropped && *dropped)
    std::printf("dropped the table demo_points of an earlier run\n");
  auto created = session.create_table(*schema).wait();
  if (!created) return die("create table: " + created.error().to_string());
  std::printf("created table demo_points: %s\n", *created ? "yes" : "it existed");

  // Rows in the table's layout.
  auto rows = kvex::Rows::empty(schema->rtype());
  for (long i = 0; i < count; ++i) {
    // Lays the points on a grid 100 wide: i = 234 gives x = 34, y = 2 and t = 1700000234.
    const double x = static_cast<double>(i % 100), y = static_cast<double>(i / 100), t = 1.7e9 + static_cast<double>(i);
    // The values follow the column order. Doubles are passed as their bit patterns; a plain
    // conversion to an integer would store a different value.
    const kvex::CValue vals[] = {{1, static_cast<std::uint64_t>(i), 0},
                                 {3, std::bit_cast<std::uint64_t>(x), 0},
                                 {3, std::bit_cast<std::uint64_t>(y), 0},
                                 {3, std::bit_cast<std::uint64_t>(t), 0}};
    kvex::write_row(rows, vals);
  }
  // The session and the nodes learn of the new table through their watches.
  auto inserted = session.insert_rows("demo_points", rows).wait();
  // Only UnknownTable is retried, up to 100 times with 100 ms between tries; any other error ends
  // the loop at once. error() may be read only after !inserted has shown that there is one.
  for (int i = 0; i < 100 && !inserted && inserted.error().kind == kvex::ErrorKind::UnknownTable; ++i) {
    std::this_thread::sleep_for(100ms);
    inserted = session.insert_rows("demo_points", rows).wait();
  }
  if (!inserted) return die("insert: " + inserted.error().to_string());
  std::printf("inserted %llu rows\n", static_cast<unsigned long long>(*inserted));

  struct Query {
    const char* what;
    std::vector<kvex::Hrect> boxes;
  };
  // With the default 1000 rows, the first query covers 3 * 3 = 9 points, its id bounds being wide
  // enough to admit every id. The second covers 5 + 10 = 15, so its output is cut after ten.
  const Query queries[] = {
      {"x in [10, 12], y in [0, 2]", {kvex::Hrect::from_intervals({{-1e300, 1e300}, {10, 12}, {0, 2}})}},
      {"id in [0, 4] or id in [990, 999]",
       {kvex::Hrect::from_intervals({{0, 4}}), kvex::Hrect::from_intervals({{990, 999}})}},
      {"everything", {kvex::Hrect::from_intervals({{-1e300, 1e300}})}},
  };
  for (const auto& q : queries) {
    std::printf("range query: %s\n", q.what);
    auto r = session.range_query("demo_points", q.boxes).wait();
    // Leaving here skips the drop below; the table stays until the next run drops it at its start.
    if (!r) return die("range query: " + r.error().to_string());
    print_rows(*r, 10);
  }

  // A failed drop and a drop that found no table both print "no", and neither changes the exit
  // code.
  auto dropped = session.drop_table("demo_points").wait();
  std::printf("dropped table demo_points: %s\n", dropped && *dropped ? "yes" : "no");
  session.stop();
  std::printf("session status: %s\n", session.status().wait().to_string().c_str());
  return 0;
}
