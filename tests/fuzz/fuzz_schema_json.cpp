// Schema documents: reading never fails other than with a report whose text
// is UTF-8, and whatever reads as a schema writes a document that reads back
// as the same schema and the same text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kvex/error/utf8.hpp"
#include "kvex/schema/compat.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto s = kvex::schema_from_json(text);
  if (!s) {
    if (s.error().frames().empty()) std::abort();
    if (kvex::check_utf8(s.error().to_string())) std::abort();
    return 0;
  }
  const auto json = kvex::schema_to_json(*s);
  if (kvex::check_utf8(json)) std::abort();
  auto again = kvex::schema_from_json(json);
  // NaN and infinite weights cannot come from a document, so every schema
  // read from one writes a document that reads back.
  if (!again || !(*again == *s) || kvex::schema_to_json(*again) != json) std::abort();
  (void)s->to_string();
  (void)s->indexed_columns();
  return 0;
}
