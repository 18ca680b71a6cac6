/*
 * Gives C a read-only list of strings: the element pointers borrow from the list and end with
 * kvex_str_vec_destroy, and an index past the end is logged and answered with null.
 */
#include "kvex.h"
#include "kvex/capi/objects.hpp"
#include "kvex/log/logger.hpp"
#include "kvex/log/targets.hpp"

namespace kvex::capi {

kvex_str_vec* make_str_vec(std::vector<std::string> items) { return new kvex_str_vec{std::move(items)}; }

}  // namespace kvex::capi

extern "C" {

KVEX_API uint64_t kvex_str_vec_len(const kvex_str_vec* v) { return v->items.size(); }

KVEX_API const char* kvex_str_vec_elem(const kvex_str_vec* v, uint32_t i) {
  if (i < v->items.size()) return v->items[i].c_str();
  kvex::log::error(kvex::log::targets::kCApi, "Invalid index: {}", i);
  return nullptr;
}

KVEX_API void kvex_str_vec_destroy(kvex_str_vec* v) { delete v; }

}  // extern "C"
