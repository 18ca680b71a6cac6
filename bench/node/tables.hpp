// The tables a bench node answers for: their schemas, read from ZooKeeper
// when a request first names them, and their answers (prebuilt whole, or
// the blocks that generated answers are made of), built when a query first
// needs them and then kept until the schema changes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "answer.hpp"
#include "generated.hpp"
#include "kvex/schema/schema.hpp"

namespace kvex::benchnode {

// How many rows each table's answer holds on this node.
struct RowCounts {
  std::uint64_t rows = 1000;  // tables not named below
  // Per table, one count per node index; the last one stands for every
  // node after it.
  std::map<std::string, std::vector<std::uint64_t>, std::less<>> per_table;

  std::uint64_t of(std::string_view table, std::int32_t node) const;
};

class TableAnswers {
 public:
  TableAnswers(std::string name, RowType rtype, std::int32_t node, std::uint64_t rows, GenerateOptions generate = {});

  const std::string& name() const { return name_; }
  const RowType& rtype() const { return rtype_; }
  std::uint64_t rows() const { return rows_; }
  // The answer body of this layout, built on first use; callers that come
  // while it is built wait for it.
  const Result<AnswerBody>& body(proto::RangeLayout layout);
  // Whether answers are made as they are sent (then `generated`, not
  // `body`, is the answer).
  bool generates() const { return generate_.enabled; }
  const Result<GeneratedAnswer>& generated(proto::RangeLayout layout);

 private:
  AnswerSpec spec(proto::RangeLayout layout) const;

  std::string name_;
  RowType rtype_;
  std::int32_t node_;
  std::uint64_t rows_;
  std::once_flag built_[2];
  std::optional<Result<AnswerBody>> bodies_[2];
  GenerateOptions generate_;
  std::once_flag made_[2];
  std::optional<Result<GeneratedAnswer>> generated_[2];
};

// Reads a table's schema where the cluster keeps it; nothing when there is
// no such table (or it cannot be read). Blocking.
using SchemaSource = std::function<std::optional<Schema>(const std::string& name)>;

class Tables {
 public:
  Tables(std::int32_t node, RowCounts counts, SchemaSource source, GenerateOptions generate = {});

  // The table of that name; null when the cluster has none.
  std::shared_ptr<TableAnswers> find(const std::string& name);
  // The schema of that table may have changed: it is read again on next use.
  void forget(std::string_view name);
  // Any schema may have changed (changes were missed).
  void forget_all();

 private:
  std::int32_t node_;
  RowCounts counts_;
  SchemaSource source_;
  GenerateOptions generate_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<TableAnswers>, std::less<>> known_;
  // Counts the calls of forget: a schema read while one came may be stale,
  // and is used for its request but not kept.
  std::uint64_t forgets_ = 0;
};

}  // namespace kvex::benchnode
