#include "kvex/session/cluster.hpp"

#include "kvex/log/targets.hpp"

#include <fmt/format.h>

#include "kvex/log/logger.hpp"
#include "kvex/proto/gather.hpp"
#include "kvex/runtime/runtime.hpp"
#include "kvex/session/liveness.hpp"

namespace kvex {

namespace {
constexpr std::string_view kTarget = log::targets::kSession;
}

std::string nodes_text(const std::vector<coord::Node>& nodes) {
  std::string out = "[";
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (i) out += ", ";
    out += nodes[i].to_string();
  }
  out += ']';
  return out;
}

std::vector<coord::Node> ClusterView::members() const {
  std::vector<coord::Node> out;
  out.reserve(nodes.size());
  for (const auto& n : nodes)
    if (in_cluster(n.index)) out.push_back(n);
  return out;
}

std::vector<const coord::StrayNode*> ClusterView::stray_members() const {
  std::vector<const coord::StrayNode*> out;
  for (const auto& s : stray)
    if (s.index && in_cluster(*s.index)) out.push_back(&s);
  return out;
}

std::string UnreachableNodes::message() const {
  std::string out = rule + " -";
  for (std::size_t i = 0; i < nodes.size(); ++i) out += (i ? "; " : " ") + nodes[i];
  return out;
}

namespace {

// One node's connection, or why there is none; never a failure, so that one
// node that cannot be reached keeps no other from being connected.
struct Reach {
  std::shared_ptr<proto::NodeConnection> conn;
  std::optional<ErrorReport> why;
};

boost::asio::awaitable<Result<Reach>> reach(proto::NodeAddress node, proto::ConnectOptions opts) {
  auto c = co_await proto::connect_node(node.addr, std::move(opts));
  if (!c) co_return Reach{nullptr, std::move(c).error().context(proto::TcpConnectFailed{})};
  // Reports of its answers name the node as the session's do.
  (*c)->set_node(node);
  co_return Reach{std::move(*c), std::nullopt};
}

}  // namespace

boost::asio::awaitable<Result<ClusterConnection>> connect_cluster(const ClusterView& view, const SessionConfig& cfg,
                                                                  std::optional<std::size_t> on_loop) {
  const auto members = view.members();
  const auto strays = view.stray_members();
  log::info(kTarget, "Connecting to the cluster, cluster size = {}, live nodes = {}", view.size, nodes_text(members));
  std::vector<std::int32_t> registered;
  registered.reserve(members.size() + strays.size());
  for (const auto& n : members) registered.push_back(n.index);
  for (const auto* s : strays) registered.push_back(*s->index);
  // Hopeless whichever nodes answer: said without trying any.
  if (auto ok = check_liveness(cfg.liveness_check, view.size, registered); !ok) {
    log::warn(kTarget, "{}", ok.error().to_string());
    co_return forward_error(std::move(ok));
  }
  proto::ConnectOptions opts{cfg.proto_version, cfg.resp_timeout.to_chrono()};
  // The connections of a set live on one loop, the session's unless told
  // otherwise, so a small exchange needs no hand-off between threads. Where
  // the runtime has several loops, the connections lend their large
  // transfers round them, starting with the loop after their own, so a
  // fan-out reads its nodes' bulk side by side; one that falls on their own
  // loop keeps them.
  const auto caller = co_await asio::this_coro::executor;
  if (on_loop) {
    const auto ex = loop_executor(*on_loop);
    if (!(ex == caller)) opts.make_executor = [ex] { return ex; };
  }
  const auto loop = on_loop ? std::optional<std::size_t>(*on_loop % runtime_loops()) : loop_of(caller);
  if (loop && runtime_loops() > 1) {
    opts.make_bulk_executor = [loop = *loop,
                               next = std::make_shared<std::size_t>(0)]() -> std::optional<asio::any_io_executor> {
      const std::size_t l = (loop + 1 + (*next)++) % runtime_loops();
      if (l == loop) return std::nullopt;
      return loop_executor(l);
    };
  }
  std::vector<proto::Operation<Reach>> ops;
  ops.reserve(members.size());
  for (const auto& n : members)
    ops.emplace_back([node = proto::NodeAddress{n.address, n.index}, opts] { return reach(node, opts); });
  auto reached = co_await proto::gather(std::move(ops));
  if (!reached) {  // cancelled: nothing was decided
    log::warn(kTarget, "{}", reached.error().to_string());
    co_return forward_error(std::move(reached));
  }

  ClusterConnection out;
  std::vector<std::int32_t> live;
  std::vector<std::string> unreachable;
  for (std::size_t i = 0; i < members.size(); ++i) {
    auto& r = (*reached)[i];
    if (r.conn) {
      out.conns.push_back(std::move(r.conn));
      out.nodes.push_back(members[i]);
      live.push_back(members[i].index);
    } else {
      unreachable.push_back(members[i].to_string() + " cannot be reached: " + r.why->to_string());
    }
  }
  for (const auto* s : strays) unreachable.push_back(s->why.to_string());
  // A registered node that cannot be reached is not live. Its shard is
  // then answered by nobody (its replica leaves it to the registered
  // owner), which the rule sees: the session never serves answers that
  // silently leave out a shard.
  if (auto ok = check_liveness(cfg.liveness_check, view.size, registered, live); !ok) {
    ErrorReport why = unreachable.empty()
                          ? std::move(ok).error()
                          : ErrorReport(UnreachableNodes{ok.error().to_string(), std::move(unreachable)});
    log::warn(kTarget, "{}", why.to_string());
    co_return std::unexpected(std::move(why));
  }
  co_return out;
}

std::expected<Rows, ServerError> merge_range(std::vector<proto::Outcome> outcomes) {
  std::optional<Rows> acc;
  for (auto& o : outcomes) {
    auto& r = std::get<proto::RangeOutcome>(o);
    if (auto* e = std::get_if<ServerError>(&r)) return std::unexpected(std::move(*e));
    Rows& rows = std::get<Rows>(r);
    if (!acc) {
      acc.emplace(std::move(rows));
      continue;
    }
    if (!(rows.rtype() == acc->rtype()) || !acc->merge(std::move(rows)))
      return std::unexpected(
          server_error_from_status(2, fmt::format("nodes answered with different row types: {} and {}",
                                                  acc->rtype().to_string(), rows.rtype().to_string())));
  }
  // Callers never merge an empty list: they answer without the nodes.
  if (!acc) return std::unexpected(server_error_from_status(StatusCode::ExternalConnectionFailed, ""));
  return std::move(*acc);
}

std::optional<std::uint64_t> merge_counts(const std::vector<proto::Outcome>& outcomes) {
  std::uint64_t sum = 0;
  for (const auto& o : outcomes) {
    if (const auto* d = std::get_if<proto::DeleteOutcome>(&o)) {
      if (d->negative) return std::nullopt;
      sum += static_cast<std::uint64_t>(d->value);
    } else if (const auto* i = std::get_if<proto::InsertOutcome>(&o)) {
      if (i->negative) return std::nullopt;
      sum += i->count;
    }
  }
  return sum;
}

}  // namespace kvex
