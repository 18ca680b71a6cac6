#include <cstddef>

#include "kvex.h"
#include "kvex/capi/objects.hpp"
#include "kvex/rows/column_value.hpp"

namespace kvex::capi {

kvex_rows* make_rows(kvex::Rows rows) { return new kvex_rows(std::move(rows)); }

}  // namespace kvex::capi

// The values C hands to kvex_rows_append are read as the core's own C values.
static_assert(sizeof(kvex_col_value) == sizeof(kvex::CValue));
static_assert(offsetof(kvex_col_value, kind) == offsetof(kvex::CValue, kind));
static_assert(offsetof(kvex_col_value, w0) == offsetof(kvex::CValue, w0));
static_assert(offsetof(kvex_col_value, w1) == offsetof(kvex::CValue, w1));

namespace {

const kvex::RowsBuffer* part(const kvex_rows* rs, uint32_t i) {
  const auto& parts = rs->rows.buffers();
  return i < parts.size() ? &parts[i] : nullptr;
}

// An empty vector may have no storage at all; C still gets a non-null range
// (begin equal to end) so that "no rows" never reads as "no such part".
const uint8_t kNoBytes = 0;
const uint32_t kNoOffsets = 0;

const uint8_t* data_beg(const kvex::RowsBuffer& p) { return p.row_data.empty() ? &kNoBytes : p.row_data.data(); }
const uint32_t* offs_beg(const std::vector<uint32_t>& o) { return o.empty() ? &kNoOffsets : o.data(); }

}  // namespace

extern "C" {

KVEX_API void kvex_rows_destroy(kvex_rows* rs) { delete rs; }

KVEX_API const kvex_row_type* kvex_rows_type(const kvex_rows* rs) { return &rs->view; }

KVEX_API uint64_t kvex_rows_len(const kvex_rows* rs) { return rs->rows.len(); }

KVEX_API uint32_t kvex_rows_num_parts(const kvex_rows* rs) { return static_cast<uint32_t>(rs->rows.num_parts()); }

KVEX_API const uint8_t* kvex_rows_part_data_beg(const kvex_rows* rs, uint32_t i) {
  const auto* p = part(rs, i);
  return p ? data_beg(*p) : nullptr;
}

KVEX_API const uint8_t* kvex_rows_part_data_end(const kvex_rows* rs, uint32_t i) {
  const auto* p = part(rs, i);
  return p ? data_beg(*p) + p->row_data.size() : nullptr;
}

KVEX_API const uint32_t* kvex_rows_part_offsets_beg(const kvex_rows* rs, uint32_t i) {
  const auto* p = part(rs, i);
  return p && p->row_offs ? offs_beg(*p->row_offs) : nullptr;
}

KVEX_API const uint32_t* kvex_rows_part_offsets_end(const kvex_rows* rs, uint32_t i) {
  const auto* p = part(rs, i);
  return p && p->row_offs ? offs_beg(*p->row_offs) + p->row_offs->size() : nullptr;
}

KVEX_API kvex_status kvex_rows_append(kvex_rows* rs, const kvex_col_value* values, uint64_t n) {
  return kvex::capi::guarded(kvex_status{KVEX_INVALID_ARGUMENT}, [&]() -> kvex_status {
    if (n > 0 && values == nullptr) return KVEX_INVALID_ARGUMENT;
    const auto* cv = reinterpret_cast<const kvex::CValue*>(values);
    return kvex::write_row(rs->rows, std::span<const kvex::CValue>(cv, static_cast<std::size_t>(n)));
  });
}

KVEX_API kvex_row_iter kvex_rows_iter(const kvex_rows* rs) { return {0, 0, rs}; }

KVEX_API bool kvex_row_iter_next(kvex_row_iter* it, kvex_row* out) {
  if (it->rows == nullptr) return false;
  const auto& parts = it->rows->rows.buffers();
  while (it->part < parts.size()) {
    const kvex::RowsBuffer& p = parts[it->part];
    if (it->row < p.num_rows()) {
      const auto bytes = p.row(static_cast<std::size_t>(it->row++));
      *out = {bytes.data(), bytes.size(), &it->rows->view};
      return true;
    }
    // Past this part: on to the next one, staying past the last at the end.
    ++it->part;
    it->row = 0;
  }
  return false;
}

}  // extern "C"
