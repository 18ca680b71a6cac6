// The error contexts of table schemas: what a refused setter, document or
// schema file says about itself.
#pragma once

#include "kvex/error/utf8.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kvex/types/logical_type.hpp"

namespace kvex {

// A schema operation that was refused; the schema keeps its previous value.
struct SchemaError {
  struct BucketSizeNotMultiple4K {
    std::uint32_t size;
  };
  struct InvalidCubef {
    std::string text;  // the cubing-function text exactly as given
  };
  struct WrongNumWeights {};
  struct NegativeWeight {
    std::size_t index;  // of the first negative weight
  };
  std::variant<BucketSizeNotMultiple4K, InvalidCubef, WrongNumWeights, NegativeWeight> value;

  std::string message() const;
};

enum class UnsupportedReason : std::uint8_t { Boolean, Nullable, VariableLength };

std::string_view unsupported_reason_text(UnsupportedReason r);

// One column a table cannot store.
struct UnsupportedColumn {
  std::string name;
  LogicalType type;
  std::size_t index;  // counted from 0; printed counted from 1
  UnsupportedReason reason;

  std::string to_string() const;
};

// A schema that could not be built from a row type, a JSON document or a file.
struct SchemaFileError {
  struct InvalidFile {
    std::string path;  // as given; printed with invalid UTF-8 replaced
  };
  struct InconvertibleSchema {};
  struct UnparsableJson {};
  struct UnsupportedColumns {
    std::vector<UnsupportedColumn> columns;  // never empty, in column order
  };
  std::variant<InvalidFile, InconvertibleSchema, UnparsableJson, UnsupportedColumns> value;

  std::string message() const;
};

}  // namespace kvex
