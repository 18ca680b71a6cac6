/*
 * Keeps, for each table asked about, its row type and the answers to range queries on it.
 * Tables::find reads a schema on first use and shares the resulting TableAnswers between
 * connection threads, which then make each answer once per protocol layout. Forgetting a table
 * drops it from the map, so the next find reads its schema again.
 */
#include "tables.hpp"

#include <fmt/format.h>

#include "kvex/log/logger.hpp"

namespace kvex::benchnode {

namespace {
constexpr std::string_view kLogTarget = "kvex_benchnode";
}  // namespace

// With rows 1000 and "pts=1,0", node 0 gets 1 for pts, nodes 1 and 5 get 0, and other tables get
// 1000.
std::uint64_t RowCounts::of(std::string_view table, std::int32_t node) const {
  const auto it = per_table.find(table);
  if (it == per_table.end() || it->second.empty()) return rows;
  const auto& v = it->second;
  const auto i = static_cast<std::size_t>(node < 0 ? 0 : node);
  return i < v.size() ? v[i] : v.back();
}

TableAnswers::TableAnswers(std::string name, RowType rtype, std::int32_t node, std::uint64_t rows,
                           GenerateOptions generate)
    : name_(std::move(name)), rtype_(std::move(rtype)), node_(node), rows_(rows), generate_(generate) {}

// The spec points at rtype_, so it must not outlive this object.
AnswerSpec TableAnswers::spec(proto::RangeLayout layout) const {
  return AnswerSpec{&rtype_, name_, fmt::format("benchnode-{}", node_), node_, rows_, layout};
}

const Result<AnswerBody>& TableAnswers::body(proto::RangeLayout layout) {
  const int k = layout == proto::RangeLayout::A ? 0 : 1;
  // Threads that come during the build wait for it. A failure is stored like a success, so later
  // calls return the same error without a retry.
  std::call_once(built_[k], [&] { bodies_[k] = build_answer(spec(layout)); });
  return *bodies_[k];
}

const Result<GeneratedAnswer>& TableAnswers::generated(proto::RangeLayout layout) {
  const int k = layout == proto::RangeLayout::A ? 0 : 1;
  std::call_once(made_[k], [&] {
    generated_[k] = GeneratedAnswer::make(spec(layout), generate_);
    const auto& g = *generated_[k];
    const char* version = layout == proto::RangeLayout::A ? "1.0" : "1.1";
    if (!g) return;
    if (g->refusal()) {
      log::warn(kLogTarget, "Range queries on {} in protocol version {} are refused: {}", name_, version,
                g->refusal_reason());
    } else if (g->body_size() > kMaxStatedBody) {
      log::warn(kLogTarget,
                "Answers on {} in protocol version 1.0 are {} bytes, more than a response header states: it says {}, "
                "and only a reader that follows the chunks reads them",
                name_, g->body_size(), kMaxStatedBody);
    } else {
      log::info(kLogTarget, "Answers on {} in protocol version {}: {} rows, {} bytes, from a block of {} rows", name_,
                version, g->rows(), g->body_size(), g->block_rows());
    }
  });
  return *generated_[k];
}

Tables::Tables(std::int32_t node, RowCounts counts, SchemaSource source, GenerateOptions generate)
    : node_(node), counts_(std::move(counts)), source_(std::move(source)), generate_(generate) {}

std::shared_ptr<TableAnswers> Tables::find(const std::string& name) {
  std::uint64_t seen;
  {
    std::lock_guard lock(mu_);
    if (const auto it = known_.find(name); it != known_.end()) return it->second;
    // The lock is released while source_ runs, so this count shows afterwards whether a forget
    // came in between.
    seen = forgets_;
  }
  auto schema = source_(name);
  if (!schema) return nullptr;
  auto t = std::make_shared<TableAnswers>(name, schema->rtype(), node_, counts_.of(name, node_), generate_);
  std::lock_guard lock(mu_);
  // The schema may predate the forget, so it serves this request but is not kept.
  if (forgets_ != seen) return t;
  // Another request may have read it meanwhile: one table, one answer.
  return known_.try_emplace(name, std::move(t)).first->second;
}

void Tables::forget(std::string_view name) {
  std::lock_guard lock(mu_);
  // Counts even when the name is not in the map, since a find may be reading its schema right now.
  ++forgets_;
  if (const auto it = known_.find(name); it != known_.end()) known_.erase(it);
}

void Tables::forget_all() {
  std::lock_guard lock(mu_);
  ++forgets_;
  known_.clear();
}

}  // namespace kvex::benchnode
