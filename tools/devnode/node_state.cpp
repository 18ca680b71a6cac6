#include "node_state.hpp"

#include "kvex/log/logger.hpp"

namespace kvex::devnode {

Placement NodeState::placement() const {
  std::lock_guard lock(mu_);
  return placement_;
}

bool NodeState::answers_prev() const {
  std::lock_guard lock(mu_);
  if (!placement_.prev) return false;
  // Shard j is node j's own; the replicated shard's index names its node.
  return !live_.contains(static_cast<std::int32_t>(*placement_.prev));
}

void NodeState::set_cluster_size(std::uint64_t n) {
  std::vector<std::pair<std::string, std::shared_ptr<Table>>> tables;
  Placement p;
  {
    std::lock_guard lock(mu_);
    if (placement_.n == n) return;
    placement_ = Placement::make(n, index_);
    p = placement_;
    tables.assign(tables_.begin(), tables_.end());
  }
  log::info(kLogTarget, "Cluster size {}: holding {}", n,
            !p.own   ? std::string("no shard")
            : p.prev ? fmt::format("shards {} and {}", *p.own, *p.prev)
                     : fmt::format("shard {}", *p.own));
  for (auto& [name, t] : tables) {
    if (const auto dropped = t->set_placement(p))
      log::info(kLogTarget, "Table {}: {} rows of shards no longer held dropped", name, dropped);
  }
}

void NodeState::set_live_nodes(std::set<std::int32_t> live) {
  std::lock_guard lock(mu_);
  live_ = std::move(live);
}

std::set<std::int32_t> NodeState::live_nodes() const {
  std::lock_guard lock(mu_);
  return live_;
}

std::shared_ptr<Table> NodeState::find(std::string_view name) const {
  std::lock_guard lock(mu_);
  const auto it = tables_.find(name);
  return it == tables_.end() ? nullptr : it->second;
}

std::vector<std::pair<std::string, std::shared_ptr<Table>>> NodeState::tables() const {
  std::lock_guard lock(mu_);
  return {tables_.begin(), tables_.end()};
}

void NodeState::set_tables(std::vector<std::pair<std::string, Schema>> tables) {
  std::lock_guard lock(mu_);
  std::map<std::string, std::shared_ptr<Table>, std::less<>> next;
  for (auto& [name, schema] : tables) {
    const auto it = tables_.find(name);
    if (it != tables_.end() && it->second->schema() == schema) {
      next.emplace(name, it->second);
      continue;
    }
    log::info(kLogTarget, "Table {} {}: {}", name, it == tables_.end() ? "added" : "changed", schema.to_string());
    next.emplace(name, std::make_shared<Table>(std::move(schema), placement_));
  }
  for (const auto& [name, t] : tables_)
    if (!next.contains(name)) log::info(kLogTarget, "Table {} dropped", name);
  tables_ = std::move(next);
}

std::shared_ptr<Table> NodeState::put_table(std::string name, Schema schema) {
  std::lock_guard lock(mu_);
  auto& slot = tables_[name];
  if (slot && slot->schema() == schema) return slot;
  log::info(kLogTarget, "Table {} {}: {}", name, slot ? "changed" : "added", schema.to_string());
  slot = std::make_shared<Table>(std::move(schema), placement_);
  return slot;
}

}  // namespace kvex::devnode
