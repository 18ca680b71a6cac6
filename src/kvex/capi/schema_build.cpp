// Schemas built, changed, read and written by C code.
#include <fmt/format.h>

#include "kvex.h"
#include "kvex/capi/objects.hpp"
#include "kvex/log/logger.hpp"
#include "kvex/log/targets.hpp"
#include "kvex/schema/compat.hpp"
#include "kvex/util/text.hpp"

using kvex::capi::failed;

namespace {

// Splits failures by whether the text could be read at all. An IoError of a kind other than
// InvalidData gives KVEX_IO_ERROR; InvalidData means the bytes were bad, so like a parse fault it
// counts as an invalid schema.
kvex_status schema_failure(const kvex::ErrorReport& e) {
  const auto* io = e.find<kvex::IoError>();
  const bool unreadable = io != nullptr && io->kind != kvex::IoErrorKind::InvalidData;
  return failed(unreadable ? KVEX_IO_ERROR : KVEX_INVALID_SCHEMA, e.to_string());
}

// Writes *out on success only, so after a failure the caller's pointer is as it was.
kvex_status hand_out(kvex::Result<kvex::Schema> s, kvex_table_schema** out) {
  if (!s) return schema_failure(s.error());
  *out = kvex::capi::make_schema(std::move(*s));
  return KVEX_OK;
}

constexpr kvex_status kInternal = KVEX_INVALID_ARGUMENT;

}  // namespace

// Holds the schemas by value, so kvex_schema_list_elem lends a pointer into this vector. Such an
// element must not be passed to kvex_table_schema_destroy; it ends with the list.
struct kvex_schema_list {
  std::vector<kvex_table_schema> items;
};

namespace kvex::capi {

kvex_schema_list* make_schema_list(std::vector<kvex::Schema> schemas) {
  auto* l = new kvex_schema_list;
  // Reserved up front so that emplace_back never reallocates and the elements already built stay
  // where they are.
  l->items.reserve(schemas.size());
  for (auto& s : schemas) l->items.emplace_back(std::move(s));
  return l;
}

}  // namespace kvex::capi

extern "C" {

KVEX_API kvex_status kvex_table_schema_new(const char* name, const char* const* col_names, const char* const* col_types,
                                           uint32_t n, kvex_table_schema** out) {
  return kvex::capi::guarded(kInternal, [&]() -> kvex_status {
    // Null arrays are accepted when n is 0, as nothing is then read from them.
    if (name == nullptr || out == nullptr || (n > 0 && (col_names == nullptr || col_types == nullptr)))
      return failed(KVEX_INVALID_ARGUMENT, "Invalid argument: null pointer");
    // Must come before the reserve below: an oversized n is refused without allocating for it or
    // reading that many pointers from the arrays.
    if (n > kvex::MAX_NUM_COLS)
      return failed(KVEX_INVALID_ROW_TYPE, fmt::format("too many columns: {} (at most {})", n, kvex::MAX_NUM_COLS));
    std::vector<std::pair<std::string, std::string>> cols;
    cols.reserve(n);
    for (uint32_t i = 0; i < n; ++i) {
      if (col_names[i] == nullptr || col_types[i] == nullptr)
        return failed(KVEX_INVALID_ARGUMENT, fmt::format("Invalid argument: null pointer for column {}", i));
      cols.emplace_back(col_names[i], col_types[i]);
    }
    auto s = kvex::schema_from_columns(name, cols);
    if (!s) {
      const auto& e = s.error();
      // Goes from the most specific cause to the least: a bad column type gets its own code and
      // names the column, then a row layout fault, and what is left counts as an invalid schema.
      if (const auto* col = e.find<kvex::ColumnTypeError>())
        return failed(KVEX_INVALID_COLUMN_TYPE, fmt::format("{} (column {})", e.root_cause().message(),
                                                            kvex::quoted(col->name, kvex::kMaxQuotedInput)));
      if (e.find<kvex::RowTypeError>()) return failed(KVEX_INVALID_ROW_TYPE, e.to_string());
      return failed(KVEX_INVALID_SCHEMA, e.to_string());
    }
    *out = kvex::capi::make_schema(std::move(*s));
    return KVEX_OK;
  });
}

KVEX_API kvex_status kvex_table_schema_set_cubef(kvex_table_schema* s, const char* text) {
  return kvex::capi::guarded(kInternal, [&]() -> kvex_status {
    if (text == nullptr) return failed(KVEX_INVALID_ARGUMENT, "Invalid argument: null pointer");
    std::string copy(text);
    if (auto r = s->schema.set_cubef(copy); !r) return failed(KVEX_INVALID_CUBEF, r.error().to_string());
    // Replaced only once set_cubef has accepted the text, so after a refusal
    // kvex_table_schema_cubef still answers with the previous one. Pointers obtained from that
    // call earlier must not be used after this.
    s->cubef_text = std::move(copy);
    return KVEX_OK;
  });
}

KVEX_API kvex_status kvex_table_schema_set_weights(kvex_table_schema* s, const double* weights, uint32_t n) {
  return kvex::capi::guarded(kInternal, [&]() -> kvex_status {
    // A null pointer with n of 0 passes and becomes an empty span, which is left for set_weights
    // to judge.
    if (n > 0 && weights == nullptr) return failed(KVEX_INVALID_ARGUMENT, "Invalid argument: null pointer");
    if (auto r = s->schema.set_weights(std::span<const double>(weights, n)); !r)
      return failed(KVEX_INVALID_COLUMN_WEIGHTS, r.error().to_string());
    return KVEX_OK;
  });
}

KVEX_API kvex_status kvex_table_schema_from_json(const char* json, kvex_table_schema** out) {
  return kvex::capi::guarded(kInternal, [&]() -> kvex_status {
    if (json == nullptr || out == nullptr) return failed(KVEX_INVALID_ARGUMENT, "Invalid argument: null pointer");
    return hand_out(kvex::schema_from_json(json), out);
  });
}

KVEX_API kvex_status kvex_table_schema_load(const char* path, kvex_table_schema** out) {
  return kvex::capi::guarded(kInternal, [&]() -> kvex_status {
    if (path == nullptr || out == nullptr) return failed(KVEX_INVALID_ARGUMENT, "Invalid argument: null pointer");
    return hand_out(kvex::load_schema_file(path), out);
  });
}

KVEX_API char* kvex_table_schema_to_json(const kvex_table_schema* s) {
  return kvex::capi::guarded(static_cast<char*>(nullptr),
                             [&] { return kvex::capi::c_string(kvex::schema_to_json(s->schema)); });
}

// Only the row type is passed on, so the rows know nothing of the table's name; that is given when
// they are inserted.
KVEX_API kvex_rows* kvex_rows_new(const kvex_table_schema* s) {
  return kvex::capi::guarded(static_cast<kvex_rows*>(nullptr),
                             [&] { return kvex::capi::make_rows(kvex::Rows::empty(s->schema.rtype())); });
}

KVEX_API uint64_t kvex_schema_list_len(const kvex_schema_list* l) { return l->items.size(); }

KVEX_API const kvex_table_schema* kvex_schema_list_elem(const kvex_schema_list* l, uint32_t i) {
  if (i < l->items.size()) return &l->items[i];
  kvex::log::error(kvex::log::targets::kCApi, "Invalid index: {}", i);
  return nullptr;
}

KVEX_API void kvex_schema_list_destroy(kvex_schema_list* l) { delete l; }

}  // extern "C"
