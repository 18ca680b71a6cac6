// What one node knows and holds: the cluster size and the live nodes as
// ZooKeeper last told it, and its tables. Shared by the connections (which
// read it) and the ZooKeeper follower (which changes it).
//
// The live nodes kept here lag behind ZooKeeper by however long the watch
// takes to be handled: they steer the node's own start (whom to copy from),
// never an answer. Answers rest on the registrations read after the request
// arrived (see Server::registrations).
#pragma once

#include <atomic>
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

// The node cannot answer: it holds no registration of its own (not yet, or
// no longer), so clients that still count it live would get rows twice from
// it and from the node that answers for its shard; or it is still copying
// its shards.
struct NotRegistered {
  std::int32_t index;
  std::string message() const {
    return "node " + std::to_string(index) + " is not registered, or still copying its shards";
  }
};

// The node cannot answer: ZooKeeper does not answer it, and the
// registrations it read last are too old to be sure its own still holds.
struct ZooKeeperSilent {
  std::int32_t index;
  std::string message() const {
    return "node " + std::to_string(index) +
           " cannot reach ZooKeeper, and the registrations it read last are too old to answer by";
  }
};

// The registered nodes as read for one request, and the term of the node
// when they were read.
struct Registrations {
  std::set<std::int32_t> live;
  std::uint64_t term = 0;
};

class NodeState {
 public:
  explicit NodeState(std::int32_t index) : index_(index), placement_(Placement::make(0, index)) {}

  std::int32_t index() const { return index_; }

  // The node answers clients only within a term: from when it has
  // registered and copied its shards until it loses its registration. 0
  // outside a term; each term has a number of its own, so a request that
  // began in one term is not answered in the next.
  std::uint64_t term() const { return term_.load(); }
  void begin_term() { term_.store(++terms_); }
  // Its rows stay: what it answered with last is whole up to the end of
  // the term (see holds_whole).
  void end_term();
  Placement placement() const;

  // Outside a term: whether the rows held for `slot` are all the rows of
  // that shard up to the moment this node stopped storing them, so that
  // the shard's other holder, coming back without any, can take them. True
  // after a term that ended (the node lost its registration, not its
  // memory) and after a copy; false in a node that started anew, and after
  // a new cluster size re-sorted the rows.
  bool holds_whole(Slot slot) const;
  void mark_whole(Slot slot);
  // Counts the copy requests of the node whose shard this node replicates:
  // that node has registered again, even when ZooKeeper cannot tell us so.
  void note_copy_by_prev() { ++prev_copies_; }
  std::uint64_t prev_copies() const { return prev_copies_.load(); }
  // Whether this node answers for the shard it replicates while `live` are
  // the registered nodes: it holds one, and the node whose own shard that is
  // has no registration.
  bool answers_prev(const std::set<std::int32_t>& live) const;

  // A new cluster size re-sorts every table's rows. Only for a size the
  // node can hold shards under (not 0).
  void set_cluster_size(std::uint64_t n);
  std::uint64_t cluster_size() const;
  void set_live_nodes(std::set<std::int32_t> live);
  std::set<std::int32_t> live_nodes() const;

  std::shared_ptr<Table> find(std::string_view name) const;
  std::vector<std::pair<std::string, std::shared_ptr<Table>>> tables() const;
  // Counts the tables put one by one; a listing read after this value was
  // taken knows them.
  std::uint64_t put_count() const;
  // Makes the tables those of a listing: tables whose schema did not change
  // keep their rows; others start empty; missing ones are dropped. Tables put
  // after `put_count` was `since` are newer than the listing and stay, and
  // so do the `unreadable` ones (listed, but their schema could not be
  // read): a schema node that holds garbage for a while must not cost the
  // table its rows.
  void set_tables(std::vector<std::pair<std::string, Schema>> tables, std::uint64_t since,
                  const std::set<std::string, std::less<>>& unreadable = {});
  // Adds or replaces one table (a schema fetched on demand); keeps the rows
  // when the schema is the same. Returns the table.
  std::shared_ptr<Table> put_table(std::string name, Schema schema);
  void drop_table(std::string_view name);

 private:
  const std::int32_t index_;
  std::atomic<std::uint64_t> term_{0};
  std::uint64_t terms_ = 0;  // changed by the ZooKeeper follower alone
  std::atomic<std::uint64_t> prev_copies_{0};
  mutable std::mutex mu_;
  Placement placement_;
  bool whole_own_ = false, whole_prev_ = false;
  std::set<std::int32_t> live_;
  struct Entry {
    std::shared_ptr<Table> table;
    std::uint64_t put = 0;  // put_count_ after it was put; 0 for a listed table
  };
  std::map<std::string, Entry, std::less<>> tables_;
  std::uint64_t put_count_ = 0;
};

}  // namespace kvex::devnode
