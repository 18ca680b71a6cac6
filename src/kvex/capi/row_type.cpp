/*
 * Describes a row layout to C: whole-row figures come straight from the core row type, while each
 * per-column call goes through one bounds-checked lookup that logs a bad index and leads to a
 * neutral answer such as null, false or 0.
 */
#include "kvex.h"
#include "kvex/capi/objects.hpp"
#include "kvex/log/logger.hpp"
#include "kvex/rows/column_value.hpp"

// The type names are rendered once and kept, so that kvex_row_type_col_type_name can hand out a C
// string that lives as long as this object.
kvex_row_type::kvex_row_type(kvex::RowType r) : rt(std::move(r)) {
  type_names.reserve(rt.num_columns());
  for (const auto& c : rt.columns()) type_names.push_back(c.logical_type.to_string());
}

namespace {

constexpr std::string_view kTarget = "hexaplex_types::cffi";

// The column at i, or null with an error record.
const kvex::Column* col(const kvex_row_type* rt, uint32_t i) {
  if (i < rt->rt.num_columns()) return &rt->rt.column(i);
  kvex::log::error(kTarget, "Invalid column index: {}", i);
  return nullptr;
}

}  // namespace

extern "C" {

KVEX_API uint16_t kvex_row_type_row_size(const kvex_row_type* rt) { return rt->rt.row_size(); }
KVEX_API uint16_t kvex_row_type_unaligned_size(const kvex_row_type* rt) { return rt->rt.unaligned_size(); }
KVEX_API uint8_t kvex_row_type_alignment(const kvex_row_type* rt) { return rt->rt.alignment(); }
KVEX_API uint32_t kvex_row_type_num_cols(const kvex_row_type* rt) {
  return static_cast<uint32_t>(rt->rt.num_columns());
}

KVEX_API const char* kvex_row_type_col_name(const kvex_row_type* rt, uint32_t i) {
  const auto* c = col(rt, i);
  return c ? c->name.c_str() : nullptr;
}

KVEX_API bool kvex_row_type_col_nullable(const kvex_row_type* rt, uint32_t i) {
  const auto* c = col(rt, i);
  return c ? c->nullable : false;
}

KVEX_API const char* kvex_row_type_col_type_name(const kvex_row_type* rt, uint32_t i) {
  return col(rt, i) ? rt->type_names[i].c_str() : nullptr;
}

KVEX_API kvex_phys_type kvex_row_type_col_phys_type(const kvex_row_type* rt, uint32_t i) {
  const auto* c = col(rt, i);
  if (!c) return {KVEX_KIND_INVALID, 0};
  return {static_cast<uint32_t>(kvex::ckind_of(c->phys.kind)), c->phys.width};
}

KVEX_API uint16_t kvex_row_type_col_size(const kvex_row_type* rt, uint32_t i) {
  const auto* c = col(rt, i);
  if (!c) return 0;
  return c->phys.size();
}

// An answer of 0 does not tell a bad index from a column placed at the start of the row, so
// callers compare i with kvex_row_type_num_cols first.
KVEX_API uint16_t kvex_row_type_col_offset(const kvex_row_type* rt, uint32_t i) {
  const auto* c = col(rt, i);
  return c ? c->offset : 0;
}

}  // extern "C"
