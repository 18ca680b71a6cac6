/*
 * Guards the node's placement, live nodes, table map and whole-shard flags with one mutex. Readers
 * get copies or shared pointers, so what they hold stays usable after a writer has moved on.
 * Tables enter the map by two paths, whole listings and single puts, and a put counter tells which
 * is newer. Rows are re-sorted on a copied list of tables, after the mutex is released.
 */
#include "node_state.hpp"

#include "kvex/log/logger.hpp"

namespace kvex::devnode {

void NodeState::end_term() {
  // The exchange lets only the call that ends a running term set the flags. A node that never
  // began one returns here with its flags as they were, so empty tables do not pass for whole
  // shards.
  if (term_.exchange(0) == 0) return;
  std::lock_guard lock(mu_);
  whole_own_ = whole_prev_ = true;
}

bool NodeState::holds_whole(Slot slot) const {
  std::lock_guard lock(mu_);
  return slot == Slot::Own ? whole_own_ : slot == Slot::Prev && whole_prev_;
}

void NodeState::mark_whole(Slot slot) {
  std::lock_guard lock(mu_);
  (slot == Slot::Own ? whole_own_ : whole_prev_) = slot != Slot::None;
}

std::uint64_t NodeState::cluster_size() const {
  std::lock_guard lock(mu_);
  return placement_.n;
}

Placement NodeState::placement() const {
  std::lock_guard lock(mu_);
  return placement_;
}

// Judges by the caller's set, not by live_. With prev at 0, {1, 2} gives true and {0, 1, 2} false.
bool NodeState::answers_prev(const std::set<std::int32_t>& live) const {
  std::lock_guard lock(mu_);
  if (!placement_.prev) return false;
  // Shard j is node j's own; the replicated shard's index names its node.
  return !live.contains(static_cast<std::int32_t>(*placement_.prev));
}

void NodeState::set_cluster_size(std::uint64_t n) {
  std::vector<std::pair<std::string, Entry>> tables;
  Placement p;
  {
    std::lock_guard lock(mu_);
    // A repeated report of the same size must stop here, or it would clear the whole flags though
    // no row moved.
    if (placement_.n == n) return;
    placement_ = Placement::make(n, index_);
    p = placement_;
    // Rows of other shards sorted into new ones are only part of them.
    whole_own_ = whole_prev_ = false;
    tables.assign(tables_.begin(), tables_.end());
  }
  log::info(kLogTarget, "Cluster size {}: holding {}", n,
            !p.own   ? std::string("no shard")
            : p.prev ? fmt::format("shards {} and {}", *p.own, *p.prev)
                     : fmt::format("shard {}", *p.own));
  // Runs without mu_, so lookups need not wait for the sorting. A table added after the lock was
  // released is not in this list, but was built with the new placement_ already.
  for (auto& [name, e] : tables) {
    if (const auto dropped = e.table->set_placement(p))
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
  return it == tables_.end() ? nullptr : it->second.table;
}

std::vector<std::pair<std::string, std::shared_ptr<Table>>> NodeState::tables() const {
  std::lock_guard lock(mu_);
  std::vector<std::pair<std::string, std::shared_ptr<Table>>> out;
  for (const auto& [name, e] : tables_) out.emplace_back(name, e.table);
  return out;
}

std::uint64_t NodeState::put_count() const {
  std::lock_guard lock(mu_);
  return put_count_;
}

void NodeState::set_tables(std::vector<std::pair<std::string, Schema>> tables, std::uint64_t since,
                           const std::set<std::string, std::less<>>& unreadable) {
  std::lock_guard lock(mu_);
  std::map<std::string, Entry, std::less<>> next;
  // These go in first: emplace does not overwrite, so their old entries win.
  for (const auto& name : unreadable)
    if (const auto it = tables_.find(name); it != tables_.end()) next.emplace(name, it->second);
  for (auto& [name, schema] : tables) {
    const auto it = tables_.find(name);
    // With since at 5, an entry put as number 6 stays even if its schema differs from the
    // listing's; one put as number 5 gives way.
    if (it != tables_.end() && (it->second.put > since || it->second.table->schema() == schema)) {
      next.emplace(name, it->second);
      continue;
    }
    log::info(kLogTarget, "Table {} {}: {}", name, it == tables_.end() ? "added" : "changed", schema.to_string());
    // Put number 0 is above no since, so a later listing without this name drops the table.
    next.emplace(name, Entry{std::make_shared<Table>(std::move(schema), placement_), 0});
  }
  for (const auto& [name, e] : tables_) {
    if (next.contains(name)) continue;
    if (e.put > since) {
      // Fetched on demand after the listing was read: the listing is older.
      next.emplace(name, e);
      continue;
    }
    log::info(kLogTarget, "Table {} dropped", name);
  }
  tables_ = std::move(next);
}

std::shared_ptr<Table> NodeState::put_table(std::string name, Schema schema) {
  std::lock_guard lock(mu_);
  auto& slot = tables_[name];
  // Counted even when the schema is unchanged, so that a listing begun before this put cannot drop
  // the table.
  slot.put = ++put_count_;
  if (slot.table && slot.table->schema() == schema) return slot.table;
  log::info(kLogTarget, "Table {} {}: {}", name, slot.table ? "changed" : "added", schema.to_string());
  slot.table = std::make_shared<Table>(std::move(schema), placement_);
  return slot.table;
}

void NodeState::drop_table(std::string_view name) {
  std::lock_guard lock(mu_);
  if (const auto it = tables_.find(name); it != tables_.end()) {
    log::info(kLogTarget, "Table {} dropped", name);
    tables_.erase(it);
  }
}

}  // namespace kvex::devnode
