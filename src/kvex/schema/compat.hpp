// The schema's JSON document, the one text form in which schemas are stored
// in the coordination service, pickled and kept in schema files:
//
//   {"dbs":"hx","name":"t","cols":[{"name":"x","type":"float64","nullable":false}],
//    "options":{"cubef":"1","weights":[1.0],"bucket_size":65536,...}}
//
// Reading is strict about the document's shape (no duplicate members, every
// required member present, numbers in range, nothing after the document) and
// lenient where older writers differ (member order, unknown members, records
// given as arrays of their values).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kvex/error/error_report.hpp"
#include "kvex/schema/schema.hpp"
#include "kvex/types/logical_type.hpp"

namespace kvex {

// The records of the document, as read and before any conversion.
struct CompatColumn {
  std::string name;
  std::string type;  // a type word ("int32") or any type string the type parser reads
  bool nullable = false;
};

struct CompatLayout {
  std::string cubef;
  std::vector<double> weights;
  std::uint32_t bucket_size = 0;
  std::uint32_t intree_size = 0;
  std::uint32_t page_height = 0;
  // The stripe members are read and checked but never applied: a schema
  // always carries the default stripe sizes.
  std::uint32_t ix_stripe_sz = 0;
  std::uint32_t if_stripe_sz = 0;
  std::uint32_t pgx_stripe_sz = 0;
  std::uint32_t pgf_stripe_sz = 0;
  std::uint32_t bx_stripe_sz = 0;
  std::uint32_t bf_stripe_sz = 0;
  std::optional<std::vector<std::uint64_t>> bucket_sort_order;
  std::optional<std::uint32_t> sf_stripe_sz;
  std::optional<std::uint32_t> sx_stripe_sz;
  std::optional<bool> soft_delete;
};

struct CompatSchema {
  std::string dbs;  // read and ignored; written as "hx"
  std::string name;
  std::vector<CompatColumn> cols;
  CompatLayout options;
};

// Why a document could not be read. `line` and `column` locate the fault
// (column 0: before the line's first byte); most texts end with them.
struct CompatJsonError {
  std::string text;
  std::size_t line = 1;
  std::size_t column = 0;
  std::string message() const { return text; }
};

// The document's word for a column type: "int32", "uint8", "float64",
// "unixepoch", "timestamp", "timeperiod", "c" or "r" before a scalar's word.
// Every type a schema admits has one; for any other type this is its
// canonical type text.
std::string compat_type_name(const LogicalType& t);

// The document as compact text: fixed member order, no white space, weights
// as the shortest decimals that read back exactly ("1.0", "1e300"), weights
// that are NaN or infinite as null.
std::string schema_to_json(const Schema& schema);

// Reads the document's records; a failure is one CompatJsonError frame.
Result<CompatSchema> read_compat_schema(std::string_view text);

// Builds the schema a document describes. Refusals carry
// SchemaFileError::InconvertibleSchema in front, except a refusal of the
// columns themselves (SchemaFileError::UnsupportedColumns), returned as is.
Result<Schema> schema_from_compat(const CompatSchema& doc);

// read_compat_schema (its failures under SchemaFileError::UnparsableJson),
// then schema_from_compat.
Result<Schema> schema_from_json(std::string_view text);

// A schema that may be written to the coordination service, where every
// session of the cluster reads it: every reader must accept it
// (schema_from_json of its document), and it must describe a table that can
// exist: at least one column, column names that are non-empty, distinct,
// valid UTF-8 and free of NUL characters, finite weights, and a bucket size
// above 0. A refusal is one UncreatableSchema frame over the reason. The
// table name's own rule is the coordination service's (a node name).
Result<void> check_creatable(const Schema& schema);

// A schema read from the coordination service's node `node_name`, which
// another program may have written: it must name that very table (or the
// table would be listed twice, under its own name and the node's), and hold
// nothing that check_creatable refuses. A refusal is the reason alone.
Result<void> check_stored_schema(const Schema& schema, std::string_view node_name);

// The reason a schema cannot be created, in front of the details.
struct UncreatableSchema {
  std::string table;
  std::string message() const;
};

// A schema file holds at most this many bytes; larger files are refused
// before they are read whole.
inline constexpr std::size_t kMaxSchemaFileSize = std::size_t{16} << 20;

// Reads the file at `path` (bytes, as the file system takes them) and
// converts it. Failures to read the file or its document carry
// SchemaFileError::InvalidFile in front; conversion failures do not.
Result<Schema> load_schema_file(std::string_view path);

}  // namespace kvex
