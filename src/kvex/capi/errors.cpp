/*
 * Keeps one error text per thread for C callers, and makes and frees the malloc-backed strings
 * they receive.
 */
#include <cstdlib>
#include <cstring>

#include "kvex.h"
#include "kvex/capi/objects.hpp"

namespace {

thread_local std::string last_error;

}  // namespace

namespace kvex::capi {

void set_last_error(std::string message) {
  try {
    last_error = std::move(message);
  } catch (...) {
    last_error.clear();
  }
}

kvex_status failed(kvex_status status, std::string message) {
  set_last_error(std::move(message));
  return status;
}

char* c_string(std::string_view s) {
  // One byte more for the terminator: "abc" takes 4.
  auto* p = static_cast<char*>(std::malloc(s.size() + 1));
  if (p == nullptr) return nullptr;
  std::memcpy(p, s.data(), s.size());
  p[s.size()] = '\0';
  return p;
}

}  // namespace kvex::capi

extern "C" {

// Points into this thread's string, so a later error on the thread can invalidate it.
KVEX_API const char* kvex_last_error(void) { return last_error.c_str(); }

KVEX_API void kvex_string_destroy(char* s) { std::free(s); }

}  // extern "C"
