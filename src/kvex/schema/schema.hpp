// A table's schema: its columns, cubing function, one weight per column and
// the storage parameters the cluster uses. A Schema is always valid: it is
// built by from_row_type and changed only through setters that check their
// input and leave the schema as it was when they refuse it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kvex/error/error_report.hpp"
#include "kvex/schema/cubef.hpp"
#include "kvex/schema/schema_error.hpp"
#include "kvex/types/row_type.hpp"

namespace kvex {

struct StripeSizes {
  std::uint32_t used = 0;
  std::uint32_t free = 0;

  // "StripeSizes { used: 131072, free: 65536 }".
  std::string to_string() const;
  friend bool operator==(const StripeSizes&, const StripeSizes&) = default;
};

class Schema {
 public:
  static constexpr std::uint32_t kDefaultBucketSize = 65536;
  static constexpr std::uint32_t kDefaultIntreeSize = 1024;
  static constexpr std::uint32_t kDefaultPageHeight = 8;
  static constexpr StripeSizes kDefaultBucketStripes{134217728, 1048576};
  static constexpr StripeSizes kDefaultInodeStripes{131072, 65536};
  static constexpr StripeSizes kDefaultPgnodeStripes{134217728, 1048576};

  // A schema with the cubing function "1", weight 1.0 for every column and the
  // default sizes. Refused, with one SchemaFileError::UnsupportedColumns frame
  // naming every offending column, unless each column is a non-nullable
  // number, time, change or range.
  static Result<Schema> from_row_type(RowType rtype);

  // The table's name: the row type's name.
  const std::string& name() const { return rtype_.name(); }
  const RowType& rtype() const { return rtype_; }
  const Cubef& cubef() const { return cubef_; }
  const std::vector<double>& weights() const { return weights_; }
  std::uint32_t bucket_size() const { return bucket_size_; }
  std::uint32_t intree_size() const { return intree_size_; }
  std::uint32_t page_height() const { return page_height_; }
  const StripeSizes& bucket_stripes() const { return bucket_stripes_; }
  const StripeSizes& inode_stripes() const { return inode_stripes_; }
  const StripeSizes& pgnode_stripes() const { return pgnode_stripes_; }
  // Column indexes as the document gave them. They are kept and passed on
  // as they are, but an index need not name a column: never use one to
  // reach a column or weight without checking it against num_columns().
  const std::optional<std::vector<std::uint64_t>>& bucket_sort_order() const { return bucket_sort_order_; }
  std::optional<bool> soft_delete() const { return soft_delete_; }

  // Compiles `text` against the row type; a refusal is parse_cubef's report
  // (SchemaError::InvalidCubef over the CubefError).
  Result<void> set_cubef(std::string_view text);
  // Exactly one weight per column, none below zero (NaN and -0.0 are not).
  Result<void> set_weights(std::span<const double> weights);
  // A multiple of 4096, 0 included.
  Result<void> set_bucket_size(std::uint32_t size);
  void set_intree_size(std::uint32_t v) { intree_size_ = v; }
  void set_page_height(std::uint32_t v) { page_height_ = v; }
  void set_bucket_sort_order(std::vector<std::uint64_t> order) { bucket_sort_order_ = std::move(order); }
  void set_soft_delete(bool v) { soft_delete_ = v; }

  // Names of the columns whose weight is above 0, in column order.
  std::vector<std::string> indexed_columns() const;
  // Whether each column is one of the table's dimensions (its weight is
  // above 0): interval k of a box bounds the k-th of them.
  std::vector<bool> dimensions() const;

  // "Schema { rtype: t@4(x f64), cubef: Cubef { ... }, weights: [1.0], ... }" on one line.
  std::string to_string() const;

  friend bool operator==(const Schema& a, const Schema& b);

 private:
  Schema(RowType rtype, Cubef cubef);

  RowType rtype_;
  Cubef cubef_;
  std::vector<double> weights_;
  std::uint32_t bucket_size_ = kDefaultBucketSize;
  std::uint32_t intree_size_ = kDefaultIntreeSize;
  std::uint32_t page_height_ = kDefaultPageHeight;
  StripeSizes bucket_stripes_ = kDefaultBucketStripes;
  StripeSizes inode_stripes_ = kDefaultInodeStripes;
  StripeSizes pgnode_stripes_ = kDefaultPgnodeStripes;
  std::optional<std::vector<std::uint64_t>> bucket_sort_order_;
  std::optional<bool> soft_delete_;
};

// Whether a table can store the column, and if not, why; nothing when it can.
std::optional<UnsupportedReason> column_support(const Column& col);

// A column whose type string does not parse, in front of the parser's error.
struct ColumnTypeError {
  std::size_t index;
  std::string name;
  std::string message() const;
};

// A schema with the defaults from a table name and (column name, type
// string) pairs, as callers of the faces give them: a type that does not
// parse is a ColumnTypeError frame over the parser's error; then the row
// type's limits and from_row_type's refusal.
Result<Schema> schema_from_columns(std::string name, std::span<const std::pair<std::string, std::string>> columns);

}  // namespace kvex
