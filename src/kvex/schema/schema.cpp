/*
 * Builds and changes a table's schema: a row type together with a cubing function, one weight per
 * column and the layout settings. from_row_type refuses unsupported columns before it constructs
 * anything, then starts with the function "1" and weights of 1.0. The setters that can refuse
 * check their whole input before they assign, so a refused call leaves the schema unchanged.
 * dimensions and indexed_columns are worked out from the weights on each call, so they follow
 * set_weights without any update step.
 */
#include "kvex/schema/schema.hpp"

#include <bit>

#include <fmt/format.h>

#include "kvex/util/text.hpp"

namespace kvex {

std::string StripeSizes::to_string() const { return fmt::format("StripeSizes {{ used: {}, free: {} }}", used, free); }

// Returns the first reason that applies, and nothing for a supported column. The order settles
// which one is reported: a nullable Bool scalar counts as Nullable, not Boolean.
std::optional<UnsupportedReason> column_support(const Column& col) {
  const auto cat = col.logical_type.category();
  if (cat != TypeCategory::Scalar && cat != TypeCategory::Change && cat != TypeCategory::Range)
    return UnsupportedReason::VariableLength;
  if (col.nullable) return UnsupportedReason::Nullable;
  if (cat == TypeCategory::Scalar && col.logical_type.scalar_type().kind() == ScalarKind::Bool)
    return UnsupportedReason::Boolean;
  return std::nullopt;
}

// The weights are sized from the member rtype_, as the parameter has been moved from by then.
// Members are initialized in declaration order, so rtype_ must stay declared before weights_.
Schema::Schema(RowType rtype, Cubef cubef)
    : rtype_(std::move(rtype)), cubef_(std::move(cubef)), weights_(rtype_.num_columns(), 1.0) {}

// Collects every unsupported column with its index instead of stopping at the first, so one report
// covers them all. A row type without columns passes here; check_creatable is what refuses it.
Result<Schema> Schema::from_row_type(RowType rtype) {
  std::vector<UnsupportedColumn> refused;
  const auto& cols = rtype.columns();
  for (std::size_t i = 0; i < cols.size(); ++i) {
    if (auto reason = column_support(cols[i])) refused.push_back({cols[i].name, cols[i].logical_type, i, *reason});
  }
  if (!refused.empty()) return fail(SchemaFileError{SchemaFileError::UnsupportedColumns{std::move(refused)}});
  // "1" names no column, so it compiles against any row type.
  auto one = parse_cubef("1", rtype);
  // Moving the row type after compiling is fine: a Cubef keeps its text and column indices, and no
  // reference to the row type.
  return Schema(std::move(rtype), std::move(*one));
}

// Compiles against this schema's own row type, so the column indices in the stored program fit its
// columns.
Result<void> Schema::set_cubef(std::string_view text) {
  auto compiled = parse_cubef(text, rtype_);
  if (!compiled) return forward_error(std::move(compiled));
  cubef_ = std::move(*compiled);
  return {};
}

Result<void> Schema::set_weights(std::span<const double> weights) {
  // weights_ runs parallel to the columns, and other code indexes one by the other, so the counts
  // must match exactly.
  if (weights.size() != rtype_.num_columns()) return fail(SchemaError{SchemaError::WrongNumWeights{}});
  for (std::size_t i = 0; i < weights.size(); ++i) {
    // Only a strict comparison: NaN and -0.0 pass, -inf does not.
    if (weights[i] < 0.0) return fail(SchemaError{SchemaError::NegativeWeight{i}});
  }
  weights_.assign(weights.begin(), weights.end());
  return {};
}

Result<void> Schema::set_bucket_size(std::uint32_t size) {
  // 65536 is 16 times 4096 and passes; 5000 leaves 904 and is refused. 0 leaves no remainder and
  // passes too.
  if (size % 4096 != 0) return fail(SchemaError{SchemaError::BucketSizeNotMultiple4K{size}});
  bucket_size_ = size;
  return {};
}

// A column is a dimension when its weight is above zero. NaN compares false, so weights of 1.0,
// 0.0 and NaN give true, false, false.
std::vector<bool> Schema::dimensions() const {
  std::vector<bool> out(rtype_.num_columns(), false);
  for (std::size_t i = 0; i < weights_.size() && i < out.size(); ++i) out[i] = weights_[i] > 0.0;
  return out;
}

// The names come in row type order, not ordered by weight.
std::vector<std::string> Schema::indexed_columns() const {
  std::vector<std::string> out;
  const auto dims = dimensions();
  for (std::size_t i = 0; i < dims.size(); ++i) {
    if (dims[i]) out.push_back(rtype_.column(i).name);
  }
  return out;
}

std::string Schema::to_string() const {
  std::string weights = "[";
  for (std::size_t i = 0; i < weights_.size(); ++i) {
    if (i) weights += ", ";
    weights += float_text(weights_[i]);
  }
  weights += ']';
  std::string order = "None";
  // An order that is set but empty prints as Some([]), which stays distinct from None.
  if (bucket_sort_order_) order = fmt::format("Some([{}])", fmt::join(*bucket_sort_order_, ", "));
  std::string soft = "None";
  if (soft_delete_) soft = *soft_delete_ ? "Some(true)" : "Some(false)";
  return fmt::format(
      "Schema {{ rtype: {}, cubef: {}, weights: {}, bucket_size: {}, intree_size: {}, page_height: {}, "
      "bucket_stripes: {}, inode_stripes: {}, pgnode_stripes: {}, bucket_sort_order: {}, soft_delete: {} }}",
      rtype_.to_string(), cubef_.to_string(), weights, bucket_size_, intree_size_, page_height_,
      bucket_stripes_.to_string(), inode_stripes_.to_string(), pgnode_stripes_.to_string(), order, soft);
}

bool operator==(const Schema& a, const Schema& b) {
  // Weights compare by bit pattern, so a NaN weight equals itself and 0.0
  // differs from -0.0: equal schemas write the same document.
  if (a.weights_.size() != b.weights_.size()) return false;
  for (std::size_t i = 0; i < a.weights_.size(); ++i) {
    if (std::bit_cast<std::uint64_t>(a.weights_[i]) != std::bit_cast<std::uint64_t>(b.weights_[i])) return false;
  }
  // Cubing functions compare by text as well as by program, so "x+y" and "x + y" make two schemas
  // unequal although both compile to the same instructions.
  return a.rtype_ == b.rtype_ && a.cubef_ == b.cubef_ && a.bucket_size_ == b.bucket_size_ &&
         a.intree_size_ == b.intree_size_ && a.page_height_ == b.page_height_ &&
         a.bucket_stripes_ == b.bucket_stripes_ && a.inode_stripes_ == b.inode_stripes_ &&
         a.pgnode_stripes_ == b.pgnode_stripes_ && a.bucket_sort_order_ == b.bucket_sort_order_ &&
         a.soft_delete_ == b.soft_delete_;
}

std::string ColumnTypeError::message() const { return "Invalid type of column " + shown(name); }

// Each pair is a column name and its type text, and every column is made non-nullable. The first
// type that fails to parse ends the work, and its error carries the column's index and name;
// refusals from RowType::make and from_row_type come back without that frame.
Result<Schema> schema_from_columns(std::string name, std::span<const std::pair<std::string, std::string>> columns) {
  std::vector<ColumnSpec> specs;
  specs.reserve(columns.size());
  for (std::size_t i = 0; i < columns.size(); ++i) {
    auto type = parse_type(columns[i].second);
    if (!type) return std::unexpected(ErrorReport(type.error()).context(ColumnTypeError{i, columns[i].first}));
    specs.push_back(ColumnSpec{columns[i].first, std::move(*type), false});
  }
  auto rt = RowType::make(std::move(name), std::move(specs));
  if (!rt) return forward_error(std::move(rt));
  return Schema::from_row_type(std::move(*rt));
}

}  // namespace kvex
