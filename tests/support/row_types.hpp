// Row types built from (name, type string, nullable) triples, for tests.
#pragma once

#include <initializer_list>
#include <stdexcept>
#include <string>

#include "kvex/types/row_type.hpp"

namespace kvex::testing {

// Type strings are parsed into column specs in list order, then RowType::make judges the whole
// set; row_type unwraps that result or throws.
struct Col {
  const char* name;
  const char* type;
  bool nullable = false;
};

inline Result<RowType> try_row_type(std::string name, std::initializer_list<Col> cols) {
  std::vector<ColumnSpec> specs;
  for (const auto& c : cols) {
    auto t = parse_type(c.type);
    // An unparsable type string throws even here, so a returned error comes from RowType::make
    // alone.
    if (!t) throw std::invalid_argument(t.error().message());
    specs.push_back({c.name, *t, c.nullable});
  }
  return RowType::make(std::move(name), std::move(specs));
}

inline RowType row_type(std::initializer_list<Col> cols, std::string name = "t") {
  auto rt = try_row_type(std::move(name), cols);
  // Dereferencing a Result that holds an error is undefined, hence the check first.
  if (!rt) throw std::invalid_argument(rt.error().to_string());
  return *rt;
}

}  // namespace kvex::testing
