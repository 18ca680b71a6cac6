// The objects behind the C interface's opaque pointers, and the producers
// that build them from the driver's own values.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kvex.h"
#include "kvex/rows/rows.hpp"
#include "kvex/schema/schema.hpp"
#include "kvex/types/row_type.hpp"

// A row type as C sees it: the row type itself plus the NUL-terminated texts
// the accessors hand out, built once.
struct kvex_row_type {
  explicit kvex_row_type(kvex::RowType r);

  kvex::RowType rt;
  std::vector<std::string> type_names;
};

struct kvex_str_vec {
  std::vector<std::string> items;
};

// Rows with the C view of their row type. The view is built once; the rows
// themselves keep their own copy of the row type for appending and reading.
struct kvex_rows {
  explicit kvex_rows(kvex::Rows r) : rows(std::move(r)), view(rows.rtype()) {}

  kvex::Rows rows;
  kvex_row_type view;
};

struct kvex_result {
  std::optional<kvex_rows> rows;  // a success
  std::string error;              // a failure's message
};

struct kvex_table_schema {
  explicit kvex_table_schema(kvex::Schema s)
      : schema(std::move(s)), view(schema.rtype()), cubef_text(schema.cubef().code()) {}

  kvex::Schema schema;
  kvex_row_type view;
  std::string cubef_text;
};

namespace kvex::capi {

// A string vector for C code; the caller frees it with kvex_str_vec_destroy.
kvex_str_vec* make_str_vec(std::vector<std::string> items);

// Results, rows and schemas for C code; each is the caller's until its
// destroy function runs.
kvex_result* make_result(kvex::Rows rows);
kvex_result* make_error_result(std::string message);
kvex_rows* make_rows(kvex::Rows rows);
kvex_table_schema* make_schema(kvex::Schema schema);
kvex_schema_list* make_schema_list(std::vector<kvex::Schema> schemas);

// The text kvex_last_error answers on this thread from now on.
void set_last_error(std::string message);
// Sets the last error and returns `status`, for the failures C sees.
kvex_status failed(kvex_status status, std::string message);
// A copy of `s` for C, freed with kvex_string_destroy; null when out of memory.
char* c_string(std::string_view s);

// Runs `f`, turning any exception into `fallback`: nothing escapes to C.
template <class F, class T>
auto guarded(T fallback, F&& f) noexcept -> T {
  try {
    return f();
  } catch (...) {
    return fallback;
  }
}

}  // namespace kvex::capi
