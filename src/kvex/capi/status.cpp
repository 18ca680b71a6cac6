#include "kvex/error/status.hpp"
#include "kvex.h"
#include "kvex/log/logger.hpp"

extern "C" {

#define KVEX_STRINGIFY2(x) #x
#define KVEX_STRINGIFY(x) KVEX_STRINGIFY2(x)

KVEX_API const char* kvex_version(void) {
  return KVEX_STRINGIFY(KVEX_VERSION_MAJOR) "." KVEX_STRINGIFY(KVEX_VERSION_MINOR) "." KVEX_STRINGIFY(
      KVEX_VERSION_PATCH);
}

KVEX_API const char* kvex_status_to_str(uint32_t code) { return kvex::status_text(code); }

KVEX_API void kvex_logger_init(uint32_t verbosity) {
  try {
    kvex::log::init(static_cast<uint8_t>(verbosity & 0xFF));
  } catch (...) {
    // Without a logger the library still works; records are dropped.
  }
}

}  // extern "C"
