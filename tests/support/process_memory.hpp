// The test process's own memory as the kernel counts it.
#pragma once

#include <fstream>
#include <string>

namespace kvex::testing {

// The process's virtual size (VmSize) in KiB: address space mapped or
// reserved, whether its pages are present or not.
inline long vm_size_kib() {
  std::ifstream f("/proc/self/status");
  std::string key;
  long kib = 0;
  while (f >> key) {
    if (key == "VmSize:") {
      f >> kib;
      return kib;
    }
    std::getline(f, key);
  }
  return 0;
}

}  // namespace kvex::testing
