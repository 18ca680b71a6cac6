/*
 * Wraps the outcome of a query for C as either rows or an error text, told apart by whether the
 * optional rows are set; the pointers handed out point into the result and end with
 * kvex_result_destroy.
 */
#include "kvex.h"
#include "kvex/capi/objects.hpp"

namespace kvex::capi {

kvex_result* make_result(kvex::Rows rows) {
  auto* r = new kvex_result;
  r->rows.emplace(std::move(rows));
  return r;
}

kvex_result* make_error_result(std::string message) {
  auto* r = new kvex_result;
  r->error = std::move(message);
  return r;
}

}  // namespace kvex::capi

extern "C" {

KVEX_API bool kvex_result_ok(const kvex_result* res) { return res->rows.has_value(); }

KVEX_API const char* kvex_result_error(const kvex_result* res) { return res->rows ? nullptr : res->error.c_str(); }

KVEX_API const kvex_rows* kvex_result_rows(const kvex_result* res) { return res->rows ? &*res->rows : nullptr; }

KVEX_API void kvex_result_destroy(kvex_result* res) { delete res; }

}  // extern "C"
