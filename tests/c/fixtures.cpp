// Producers for the C test program: row type views, string vectors, rows and
// results built in ways a C program cannot reach on its own (several parts,
// stray bytes), through the producers the driver uses itself.
#include "fixtures.h"

#include "kvex/capi/objects.hpp"

extern "C" {

// Returns null as soon as a type string does not parse, or when RowType::make refuses the name and
// columns. The three arrays are read up to index n - 1. A non-null result belongs to the caller
// and goes back through fixture_row_type_free.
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
  // With n equal to 0 the range is empty, so items is not read.
  std::vector<std::string> v(items, items + n);
  return kvex::capi::make_str_vec(std::move(v));
}

}  // extern "C"

extern "C" {

kvex_rows* fixture_rows(const char* const* col_names, const char* const* type_strings, const bool* nullable, uint32_t n,
                        uint32_t parts) {
  std::vector<kvex::ColumnSpec> cols;
  for (uint32_t i = 0; i < n; ++i) {
    auto t = kvex::parse_type(type_strings[i]);
    if (!t) return nullptr;
    cols.push_back({col_names[i], *t, nullable[i]});
  }
  auto rt = kvex::RowType::make("t", std::move(cols));
  if (!rt) return nullptr;
  auto rows = kvex::Rows::empty(*rt);
  // Rows::empty has already supplied the first buffer, so counting starts at 1: parts 3 appends
  // two copies, while 0 and 1 both leave one.
  for (uint32_t k = 1; k < parts; ++k) rows.mutable_buffers().push_back(rows.buffers().front());
  return kvex::capi::make_rows(std::move(rows));
}

void fixture_rows_merge(kvex_rows* into, kvex_rows* from) {
  (void)into->rows.merge(std::move(from->rows));
  // The wrapper goes whatever the merge returned, so a caller must not touch from afterwards.
  delete from;
}

kvex_rows* fixture_rows_without_columns(uint32_t len) {
  auto rt = kvex::RowType::make("e", {});
  auto rows = kvex::Rows::empty(*rt);
  // No column accounts for these bytes, so the buffer's length says nothing about rows.
  rows.mutable_buffers().front().row_data.assign(len, 7);
  return kvex::capi::make_rows(std::move(rows));
}

kvex_result* fixture_result_ok(kvex_rows* rs) {
  // The rows are moved out first; what delete then frees is the emptied wrapper.
  auto* r = kvex::capi::make_result(std::move(rs->rows));
  delete rs;
  return r;
}

kvex_result* fixture_result_error(const char* message) { return kvex::capi::make_error_result(message); }

}  // extern "C"
