// Fuzz target: a delete or range-query body as a client may send it, parsed
// and then run as a query over a small table, as the node would.
#include <cstddef>
#include <cstdint>
#include <span>

#include "box_matcher.hpp"
#include "runs.hpp"
#include "table.hpp"
#include "wire.hpp"

namespace {

using namespace kvex;
using namespace kvex::devnode;

Schema make() {
  std::vector<ColumnSpec> cols = {
      {"a", *parse_type("i32"), false}, {"b", *parse_type("f64range"), false}, {"c", *parse_type("u64"), false}};
  auto s = Schema::from_row_type(*RowType::make("t", std::move(cols)));
  (void)s->set_cubef("a * 7 - c");
  (void)s->set_weights(std::vector<double>{1.0, 2.0, 1.0});
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Schema schema = make();
  static Table* table = [] {
    auto* t = new Table(schema, Placement::make(3, 1));
    auto p = t->start_insert();
    ByteBuf rows(schema.rtype().row_size() * 64, 0);
    for (std::size_t k = 0; k < 64; ++k) {
      std::uint8_t* r = rows.data() + k * schema.rtype().row_size();
      store_le(r, static_cast<std::int32_t>(k) - 20);
      store_le(r + 4, static_cast<double>(k));
      store_le(r + 12, static_cast<double>(k) * 2);
      store_le(r + 20, static_cast<std::uint64_t>(k * k));
    }
    t->sort_rows({rows.data(), rows.size()}, p);
    t->publish(std::move(p));
    return t;
  }();
  auto req = parse_box_request(std::span(data, size));
  if (!req) return 0;
  // The table name may be a copy request's, which any client can send.
  if (const auto c = parse_copy_request(req->table))
    if (copy_request_name(c->index, c->shard, c->holds_rows, c->table) != req->table) __builtin_trap();
  const BoxMatcher m(schema, req->boxes);
  std::vector<SegmentView> views;
  table->snapshot(true, views);
  RunCursor runs(views, table->row_size(), m, 3 * table->row_size());
  std::size_t bytes = 0;
  while (auto run = runs.next()) bytes += run->size();
  if (bytes > 64 * schema.rtype().row_size()) __builtin_trap();
  return 0;
}
