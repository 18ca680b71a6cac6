// The objects behind the C interface's opaque pointers, and the producers
// that build them from the driver's own values.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kvex.h"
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

namespace kvex::capi {

// A string vector for C code; the caller frees it with kvex_str_vec_destroy.
kvex_str_vec* make_str_vec(std::vector<std::string> items);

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
