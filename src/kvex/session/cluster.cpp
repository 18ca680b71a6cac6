#include "kvex/session/cluster.hpp"
#include "kvex/log/targets.hpp"

#include <fmt/format.h>

#include "kvex/log/logger.hpp"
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

boost::asio::awaitable<Result<proto::ConnectionSet>> connect_cluster(const ClusterView& view,
                                                                     const SessionConfig& cfg) {
  log::info(kTarget, "Connecting to the cluster, cluster size = {}, live nodes = {}", view.size,
            nodes_text(view.nodes));
  std::vector<std::int32_t> live;
  live.reserve(view.nodes.size());
  for (const auto& n : view.nodes) live.push_back(n.index);
  if (auto ok = check_liveness(cfg.liveness_check, view.size, live); !ok) {
    log::warn(kTarget, "{}", ok.error().to_string());
    co_return forward_error(std::move(ok));
  }
  std::vector<proto::NodeAddress> addrs;
  addrs.reserve(view.nodes.size());
  for (const auto& n : view.nodes) addrs.push_back({n.address, n.index});
  proto::ConnectOptions opts{cfg.proto_version, cfg.resp_timeout.to_chrono()};
  // Every connection lives on the session's loop, so a small exchange needs
  // no hand-off between threads. Where the runtime has several loops, the
  // connections lend their large transfers round them, starting with the
  // loop after the session's, so a fan-out reads its nodes' bulk side by
  // side; one that falls on the session's own loop keeps them.
  const auto home = co_await asio::this_coro::executor;
  if (const auto loop = loop_of(home); loop && runtime_loops() > 1) {
    opts.make_bulk_executor = [loop = *loop,
                               next = std::make_shared<std::size_t>(0)]() -> std::optional<asio::any_io_executor> {
      const std::size_t l = (loop + 1 + (*next)++) % runtime_loops();
      if (l == loop) return std::nullopt;
      return loop_executor(l);
    };
  }
  auto set = co_await proto::connect_all(addrs, opts);
  if (!set) {
    log::warn(kTarget, "{}", set.error().to_string());
    co_return forward_error(std::move(set));
  }
  co_return std::move(*set);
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
