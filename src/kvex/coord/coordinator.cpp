/*
 * Turns ZooKeeper nodes into typed values, and schemas back into nodes. The loaders fetch bytes
 * through the client, check and parse them, and on failure return a report whose newest frame
 * names the property. Connecting comes first, since it yields the Coordinator that owns the client
 * the loaders borrow and the watches the waits drain. A cluster wait tells only which kind of
 * change happened, so the caller must load again to learn the new state. In the node and schema
 * lists a bad child is set aside with its reason, while a bad cluster size fails its load.
 */
#include "kvex/coord/coordinator.hpp"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <limits>

#include "kvex/error/utf8.hpp"
#include "kvex/log/logger.hpp"
#include "kvex/schema/compat.hpp"
#include "kvex/util/text.hpp"
#include "kvex/zk/path.hpp"

namespace kvex::coord {

std::string CoordError::message() const {
  switch (kind) {
    case CoordErrorKind::CoordinatorUnreachable: return "Coordinator service unreachable";
    case CoordErrorKind::PropertyCorrupted: return "Coordination property " + path + " corrupted";
    case CoordErrorKind::PropertyMissing: return "Coordination property " + path + " missing";
  }
  return "Coordinator error";
}

std::string InvalidTableName::message() const {
  return "Invalid table name " + quoted(name, kMaxQuotedInput) + ": " + reason;
}

std::string ParseIntError::message() const {
  switch (kind) {
    case Kind::Empty: return "cannot parse integer from empty string";
    case Kind::InvalidDigit: return "invalid digit found in string";
    case Kind::PosOverflow: return "number too large to fit in target type";
    case Kind::NegOverflow: return "number too small to fit in target type";
  }
  return "invalid number";
}

std::string StoredValue::message() const { return "stored value " + quoted(shown(data)); }

std::string Node::to_string() const {
  return "Node(" + std::to_string(index) + ", " + quoted(address, kMaxQuotedInput) + ")";
}

namespace {

using Kind = ParseIntError::Kind;

// Digits only after an optional sign; the magnitude must fit `limit`.
Result<std::uint64_t> parse_magnitude(std::string_view digits, std::uint64_t limit, Kind overflow) {
  // A lone sign ends here, as the callers strip it first: "+" is InvalidDigit, whereas wholly
  // empty text is reported as Empty before this is called.
  if (digits.empty()) return fail(ParseIntError{Kind::InvalidDigit});
  std::uint64_t v = 0;
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return fail(ParseIntError{Kind::InvalidDigit});
    const auto d = static_cast<std::uint64_t>(ch - '0');
    // Tests before multiplying, so v * 10 + d can neither wrap nor pass the limit. With limit
    // 2147483647 and v 214748364, digit 7 gives (2147483647 - 7) / 10 = 214748364 and passes,
    // while digit 8 gives 214748363 and overflows. Both callers' limits exceed 9, so limit - d
    // cannot go below zero.
    if (v > (limit - d) / 10) return fail(ParseIntError{overflow});
    v = v * 10 + d;
  }
  return v;
}

// Puts the property's frame on top of the cause, which stays the root. Callers that build a list
// entry instead of returning take the report back out with .error().
std::unexpected<ErrorReport> corrupted(ErrorReport cause, std::string path) {
  return std::unexpected(std::move(cause).context(CoordError{CoordErrorKind::PropertyCorrupted, std::move(path)}));
}
std::unexpected<ErrorReport> missing(ErrorReport cause, std::string path) {
  return std::unexpected(std::move(cause).context(CoordError{CoordErrorKind::PropertyMissing, std::move(path)}));
}

// The bytes as text, or PropertyCorrupted of `path` over the UTF-8 fault.
Result<std::string> utf8_text(const zk::Bytes& data, const std::string& path) {
  if (auto bad = check_utf8(std::span<const std::uint8_t>(data))) return corrupted(ErrorReport(*bad), path);
  return std::string(data.begin(), data.end());
}

template <class T>
Result<T> logged(Result<T> r, std::string_view what) {
  if (!r) log::error(kLogTarget, "{}: {}", what, r.error().to_string());
  return r;
}

}  // namespace

// Accepts one leading '+' and leading zeros, so "+03" is 3; a '-', a space or a trailing newline
// is an InvalidDigit.
Result<std::uint64_t> parse_cluster_size(std::string_view text) {
  if (text.empty()) return fail(ParseIntError{Kind::Empty});
  if (text.front() == '+') text.remove_prefix(1);
  auto n = parse_magnitude(text, std::numeric_limits<std::uint64_t>::max(), Kind::PosOverflow);
  if (n && *n == 0) return fail(TextContext{"the cluster size is 0; a cluster has at least one node"});
  return n;
}

// "/hexaplex-nodes/node-12" gives 12: the parent's own "-nodes" has no slash right before "node",
// so the search does not stop there. Leading zeros and a sign are accepted, so node-3 and node-03
// both give index 3.
Result<std::int32_t> parse_node_index(std::string_view full_path) {
  constexpr std::string_view kPrefix = "/node-";
  const auto at = full_path.find(kPrefix);
  if (at == std::string_view::npos) return fail(TextContext{"no \"/node-\" in the path"});
  auto text = full_path.substr(at + kPrefix.size());
  if (text.empty()) return fail(ParseIntError{Kind::Empty});
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // The negative side reaches one further: 2147483648 is in range only after '-'. That is why the
  // negation below goes through int64, which can hold 2147483648 while int32 cannot.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 31 : (std::uint64_t{1} << 31) - 1;
  auto v = parse_magnitude(text, limit, negative ? Kind::NegOverflow : Kind::PosOverflow);
  if (!v) return forward_error(std::move(v));
  return negative ? static_cast<std::int32_t>(-static_cast<std::int64_t>(*v)) : static_cast<std::int32_t>(*v);
}

asio::awaitable<Result<Coordinator>> connect_coordinator(asio::any_io_executor ex, std::string connect_string,
                                                         zk::ClientOptions options) {
  const CoordError unreachable{CoordErrorKind::CoordinatorUnreachable, {}};
  auto client = co_await zk::Client::connect(std::move(ex), std::move(connect_string), options);
  if (!client) co_return std::unexpected(std::move(client).error().context(unreachable));
  // Without all three watches the session cannot follow the cluster; the
  // client goes away with this frame, closing the session. They are asked
  // for at once, in this order: one round trip.
  using namespace boost::asio::experimental::awaitable_operators;
  auto size = client->add_watch(std::string(kNodeCountPath), zk::AddWatchMode::Persistent);
  // The children carry the information here, so these two watches are recursive: a plain one on
  // the parent would miss a child's data being rewritten in place.
  auto nodes = client->add_watch(std::string(kNodesPath), zk::AddWatchMode::PersistentRecursive);
  auto schemas = client->add_watch(std::string(kSchemasPath), zk::AddWatchMode::PersistentRecursive);
  // A failed Result is a value, not an exception, so it does not cancel the other requests: all
  // three finish, and the loop below returns the first failure in this order.
  auto [w0, w1, w2] = co_await (std::move(size) && std::move(nodes) && std::move(schemas));
  for (auto* w : {&w0, &w1, &w2})
    if (!*w) co_return std::unexpected(std::move(*w).error().context(unreachable));
  // All three watches have one type, so the compiler would not notice a swap: the order must match
  // the constructor's size, nodes, schemas.
  co_return Coordinator(std::move(*client), std::move(*w0), std::move(*w1), std::move(*w2));
}

asio::awaitable<Result<std::uint64_t>> load_cluster_size(zk::Client& client) {
  const std::string path(kNodeCountPath);
  // The inner coroutine lets its several exits share one logged call. It captures by reference, so
  // it is kept in a named local that outlives the co_await.
  auto load = [&]() -> asio::awaitable<Result<std::uint64_t>> {
    auto data = co_await client.get_data(path);
    if (!data) co_return missing(std::move(data).error(), path);
    std::string value(data->begin(), data->end());
    auto n = [&]() -> Result<std::uint64_t> {
      if (auto bad = check_utf8(value)) return std::unexpected(ErrorReport(*bad));
      return parse_cluster_size(value);
    }();
    // For a stored "0" the frames are PropertyCorrupted, StoredValue, then the zero-size text. The
    // value can be moved by now, because the error in n holds no view into it.
    if (!n) co_return corrupted(std::move(n).error().context(StoredValue{std::move(value)}), path);
    co_return *n;
  };
  auto r = co_await load();
  co_return logged(std::move(r), "Cluster size loading failed");
}

asio::awaitable<Result<LiveNodes>> load_live_nodes(zk::Client& client) {
  const std::string parent(kNodesPath);
  auto load = [&]() -> asio::awaitable<Result<LiveNodes>> {
    auto children = co_await client.get_children(parent);
    if (!children) co_return missing(std::move(children).error(), parent);
    // std::string compares as unsigned bytes.
    std::sort(children->begin(), children->end());
    // Filled in the sorted order, byte-wise, so "node-10" comes before "node-2"; the loop below
    // pairs data[i] with paths[i].
    std::vector<std::string> paths;
    paths.reserve(children->size());
    for (const auto& name : *children) paths.push_back(zk::child_path(parent, name));
    // Every child's data at once, a stray child's too: it is named with it.
    auto data = co_await client.get_data_many(paths);

    LiveNodes out;
    for (std::size_t i = 0; i < paths.size(); ++i) {
      auto& d = data[i];
      if (!d) {
        // Gone since the list was read (a node going down): the watch has
        // a reload coming for it.
        if (zk::error_code(d.error()) == zk::ErrorCode::NoNode) continue;
        co_return missing(std::move(d).error(), paths[i]);
      }
      std::string text(d->begin(), d->end());
      // The name is judged before the data, so a child with both at fault is reported for its name
      // and carries no index.
      auto index = parse_node_index(paths[i]);
      if (!index) {
        out.stray.push_back(
            {paths[i], std::nullopt, std::move(text), corrupted(std::move(index).error(), paths[i]).error()});
        continue;
      }
      if (auto bad = check_utf8(text)) {
        out.stray.push_back({paths[i], *index, std::move(text), corrupted(ErrorReport(*bad), paths[i]).error()});
        continue;
      }
      // The two lists are filled together and only here, so that paths[k] stays the path of
      // nodes[k].
      out.nodes.push_back(Node{*index, std::move(text)});
      out.paths.push_back(paths[i]);
    }
    co_return out;
  };
  auto r = co_await load();
  co_return logged(std::move(r), "Cluster node loading failed");
}

asio::awaitable<Result<SchemaList>> load_schemas(zk::Client& client) {
  const std::string parent(kSchemasPath);
  auto load = [&]() -> asio::awaitable<Result<SchemaList>> {
    auto children = co_await client.get_children(parent);
    if (!children) co_return missing(std::move(children).error(), parent);
    std::vector<std::string> paths;
    for (const auto& name : *children) paths.push_back(zk::child_path(parent, name));
    auto data = co_await client.get_data_many(paths);
    SchemaList list;
    for (std::size_t i = 0; i < paths.size(); ++i) {
      if (!data[i]) {
        // Dropped since the list was read: the next event reloads anyway.
        if (zk::error_code(data[i].error()) == zk::ErrorCode::NoNode) continue;
        // A schema whose ACL keeps this session out takes its table away
        // from this session only, not the other tables.
        if (zk::error_code(data[i].error()) == zk::ErrorCode::NoAuth) {
          list.unreadable.push_back({(*children)[i], std::move(data[i]).error()});
          continue;
        }
        co_return missing(std::move(data[i]).error(), paths[i]);
      }
      auto text = utf8_text(*data[i], paths[i]);
      if (!text) {
        // utf8_text has already added the PropertyCorrupted frame; the two branches below have to
        // add it themselves.
        list.unreadable.push_back({(*children)[i], std::move(text).error()});
        continue;
      }
      auto schema = schema_from_json(*text);
      if (!schema) {
        list.unreadable.push_back({(*children)[i], corrupted(std::move(schema).error(), paths[i]).error()});
        continue;
      }
      // Written by anyone: one that names another table would list that
      // table twice, and one that table creation refuses describes no
      // table the nodes can hold.
      if (auto ok = check_stored_schema(*schema, (*children)[i]); !ok) {
        list.unreadable.push_back({(*children)[i], corrupted(std::move(ok).error(), paths[i]).error()});
        continue;
      }
      list.schemas.push_back(std::move(*schema));
    }
    co_return list;
  };
  auto r = co_await load();
  co_return logged(std::move(r), "Schema loading failed");
}

asio::awaitable<Result<ClusterChange>> wait_cluster_change(Coordinator& c) {
  using namespace boost::asio::experimental::awaitable_operators;
  // Flips once per call, not per turn of the loop. With events waiting on both watches, one call
  // returns SizeChange and the next NodeUpDown, so a busy watch cannot starve the other.
  const bool size_first = c.next_size_first();
  struct Source {
    zk::Watch* watch;
    ClusterChange change;
    std::string_view text;
  };
  const Source size{&c.size_watch(), ClusterChange::SizeChange, "Cluster size changed: "};
  const Source nodes{&c.nodes_watch(), ClusterChange::NodeUpDown, "Node up/down status changed: "};
  const Source order[2] = {size_first ? size : nodes, size_first ? nodes : size};
  for (;;) {
    for (const auto& s : order) {
      if (auto e = s.watch->try_take()) {
        log::info(kLogTarget, "{}{}", s.text, e->to_string());
        co_return s.change;
      }
    }
    // Looked at only after neither watch had an event to take, so events queued before a watch
    // ended are still delivered ahead of its error.
    for (const auto& s : order)
      if (const auto* why = s.watch->end_reason()) co_return std::unexpected(*why);
    // Waiting consumes nothing: the wait that loses is cancelled harmlessly,
    // and the event stays queued for the check above.
    co_await (c.size_watch().wait_ready() || c.nodes_watch().wait_ready());
    // A cancelled wait can return with neither watch ready; without this test the loop would
    // simply wait again.
    const auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none)
      co_return fail(TextContext{"waiting for a cluster change was cancelled"});
  }
}

asio::awaitable<Result<zk::WatchedEvent>> wait_schema_change(Coordinator& c) { return c.schema_watch().next(); }

Result<void> check_table_name(std::string_view name) {
  if (auto v = zk::validate_node_name(name); !v)
    return fail(InvalidTableName{std::string(name), v.error().find<zk::PathError>()->reason});
  return {};
}

asio::awaitable<Result<bool>> create_schema_node(zk::Client& client, const Schema& schema, std::vector<zk::Acl> acl) {
  // The name becomes one node name: never a path that reaches elsewhere.
  if (auto ok = check_table_name(schema.name()); !ok) co_return forward_error(std::move(ok));
  std::string path = zk::child_path(kSchemasPath, schema.name());
  const std::string json = schema_to_json(schema);
  zk::Bytes data(json.begin(), json.end());
  // Storage nodes and other tools may need to write below a table's node.
  if (acl.empty()) acl = zk::open_acl_unsafe();
  // Creates without looking first and reads NodeExists as the answer, so no other session can slip
  // in between a check and the creation.
  auto r = co_await client.create(std::move(path), std::move(data), std::move(acl), zk::CreateMode::Persistent);
  if (r) co_return true;
  if (zk::error_code(r.error()) == zk::ErrorCode::NodeExists) co_return false;
  co_return missing(std::move(r).error(), std::string(kSchemasPath));
}

asio::awaitable<Result<bool>> delete_schema_node(zk::Client& client, std::string table) {
  if (auto ok = check_table_name(table); !ok) co_return forward_error(std::move(ok));
  std::string path = zk::child_path(kSchemasPath, table);
  // The path is not moved in, unlike in create_schema_node, because the failure report below still
  // names it.
  auto r = co_await client.remove(path);
  if (r) co_return true;
  if (zk::error_code(r.error()) == zk::ErrorCode::NoNode) co_return false;
  co_return corrupted(std::move(r).error(), path);
}

}  // namespace kvex::coord
