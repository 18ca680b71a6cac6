// What one node knows and holds: the cluster size and the live nodes as
// ZooKeeper last told it, and its tables. Shared by the connections (which
// read it) and the ZooKeeper follower (which changes it).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kvex/schema/schema.hpp"
#include "shard.hpp"
#include "table.hpp"

namespace kvex::devnode {

inline constexpr std::string_view kLogTarget = "kvex_devnode";

class NodeState {
 public:
  explicit NodeState(std::int32_t index) : index_(index), placement_(Placement::make(0, index)) {}

  std::int32_t index() const { return index_; }
  Placement placement() const;
  // Whether this node answers for the shard it replicates: it holds one, and
  // the node whose own shard that is has no registration.
  bool answers_prev() const;

  // A new cluster size re-sorts every table's rows.
  void set_cluster_size(std::uint64_t n);
  void set_live_nodes(std::set<std::int32_t> live);
  std::set<std::int32_t> live_nodes() const;

  std::shared_ptr<Table> find(std::string_view name) const;
  std::vector<std::pair<std::string, std::shared_ptr<Table>>> tables() const;
  // Counts the tables put one by one; a listing read after this value was
  // taken knows them.
  std::uint64_t put_count() const;
  // Makes the tables those of a listing: tables whose schema did not change
  // keep their rows; others start empty; missing ones are dropped. Tables put
  // after `put_count` was `since` are newer than the listing and stay.
  void set_tables(std::vector<std::pair<std::string, Schema>> tables, std::uint64_t since);
  // Adds or replaces one table (a schema fetched on demand); keeps the rows
  // when the schema is the same. Returns the table.
  std::shared_ptr<Table> put_table(std::string name, Schema schema);
  void drop_table(std::string_view name);

 private:
  const std::int32_t index_;
  mutable std::mutex mu_;
  Placement placement_;
  std::set<std::int32_t> live_;
  struct Entry {
    std::shared_ptr<Table> table;
    std::uint64_t put = 0;  // put_count_ after it was put; 0 for a listed table
  };
  std::map<std::string, Entry, std::less<>> tables_;
  std::uint64_t put_count_ = 0;
};

}  // namespace kvex::devnode
