// Producers for the C test program: row type views and string vectors, as
// results and schemas will hand them to C code.
#include "fixtures.h"

#include "kvex/capi/objects.hpp"

extern "C" {

kvex_row_type* fixture_row_type(const char* name, const char* const* col_names, const char* const* type_strings,
                                const bool* nullable, uint32_t n) {
  std::vector<kvex::ColumnSpec> cols;
  for (uint32_t i = 0; i < n; ++i) {
    auto t = kvex::parse_type(type_strings[i]);
    if (!t) return nullptr;
    cols.push_back({col_names[i], *t, nullable[i]});
  }
  auto rt = kvex::RowType::make(name, std::move(cols));
  if (!rt) return nullptr;
  return new kvex_row_type(std::move(*rt));
}

void fixture_row_type_free(kvex_row_type* rt) { delete rt; }

kvex_str_vec* fixture_str_vec(const char* const* items, uint32_t n) {
  std::vector<std::string> v(items, items + n);
  return kvex::capi::make_str_vec(std::move(v));
}

}  // extern "C"
