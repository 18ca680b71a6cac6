// Range-query responses of both layouts over arbitrary bytes: decoding ends
// with rows that read back cleanly, a server error, or an error report; never
// a crash, a hang or a read outside a buffer.
#include <cstdint>
#include <cstdlib>

#include "kvex/proto/messages.hpp"
#include "kvex/rows/column_value.hpp"
#include "support/async_run.hpp"
#include "support/scripted_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const auto layout = (data[0] & 1) ? kvex::proto::RangeLayout::B : kvex::proto::RangeLayout::A;
  const std::size_t piece = 1 + data[1] % 64;
  std::vector<std::uint8_t> body(data + 2, data + size);
  // Declare the size the bytes have, or a little more or less.
  const auto declared = static_cast<std::uint32_t>(body.size() + ((data[0] >> 1) % 8) - 4);
  kvex::testing::ScriptedReader reader(std::move(body), piece);
  kvex::testing::AsyncRunner run;
  auto out = run.run(kvex::proto::decode_range_response(reader, declared, layout));
  if (!out) {
    (void)out.error().to_string();
    return 0;
  }
  if (const auto* rows = std::get_if<kvex::Rows>(&*out)) {
    auto it = rows->iter();
    while (auto row = it.next()) {
      for (std::size_t c = 0; c < rows->rtype().num_columns(); ++c) {
        const auto v = kvex::read_column(row->bytes, rows->rtype(), c);
        if (v.kind == kvex::ColumnValue::Kind::Malformed) std::abort();
      }
    }
    (void)rows->to_string();
  }
  return 0;
}
