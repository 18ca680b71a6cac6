// Type strings: parsing never fails other than with an error value, and the
// canonical text of whatever parses reads back as the same type.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kvex/types/logical_type.hpp"
#include "kvex/types/row_type.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view s(reinterpret_cast<const char*>(data), size);
  auto t = kvex::parse_type(s);
  if (!t) return 0;
  const auto text = t->to_string();
  auto again = kvex::parse_type(text);
  if (!again || !(*again == *t) || again->to_string() != text) std::abort();
  (void)kvex::physical_type(*t).size();
  if (size >= 4) {
    std::uint32_t code;
    __builtin_memcpy(&code, data, 4);
    (void)kvex::type_from_code(code);
  }
  return 0;
}
