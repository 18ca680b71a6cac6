// Node responses as they come off a connection: the 20-byte header (GUID and
// body size), then the body decoder of the request's kind — delete, insert,
// or a range query in the layout of either protocol version — with reads cut
// at arbitrary points and the stream failing at any byte. Up to four
// responses are read one after another, as on a connection that carries
// several exchanges. A response either decodes with its whole declared body
// read, leaving the stream at the next one, or fails with an error value.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "kvex/error/utf8.hpp"
#include "kvex/proto/response.hpp"
#include "kvex/rows/column_value.hpp"
#include "support/async_run.hpp"

namespace {

using namespace kvex;
using namespace kvex::proto;

// Any size a body announces is read: what it announces costs a bounded
// piece of memory until its bytes arrive, and an input's bytes are few. A
// decoder that reserved what was announced would show here as a run out of
// memory.

// Reads of varying sizes over a script, failing once `fail_at` bytes are out.
class CutReader final : public ByteReader {
 public:
  CutReader(std::vector<std::uint8_t> bytes, std::size_t max_piece, std::uint32_t seed, std::size_t fail_at)
      : bytes_(std::move(bytes)), max_piece_(max_piece), seed_(seed | 1), fail_at_(fail_at) {}

  asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> dst) override {
    if (pos_ >= fail_at_)
      co_return std::unexpected(ErrorReport::from_io(IoError{IoErrorKind::Other, "connection reset", {}}));
    seed_ ^= seed_ << 13;
    seed_ ^= seed_ >> 17;
    seed_ ^= seed_ << 5;
    const std::size_t limit = std::min(fail_at_, bytes_.size());
    const std::size_t n = std::min({dst.size(), 1 + seed_ % max_piece_, limit - std::min(limit, pos_)});
    if (n) std::memcpy(dst.data(), bytes_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }

  std::size_t position() const { return pos_; }
  std::size_t size() const { return bytes_.size(); }
  // Puts the GUID the next response should carry at the read position.
  void stamp(const Guid& g) {
    if (pos_ + 16 > bytes_.size()) return;
    const auto b = g.bytes();
    std::copy(b.begin(), b.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(pos_));
  }
  // The body size the header at the read position announces, if it is there.
  std::optional<std::uint32_t> peek_size() const {
    if (pos_ + kResponseHeaderSize > bytes_.size()) return std::nullopt;
    return load_le<std::uint32_t>(bytes_.data() + pos_ + 16);
  }
  std::int64_t peek_i64(std::size_t at) const { return load_le<std::int64_t>(bytes_.data() + at); }
  std::int32_t peek_i32(std::size_t at) const { return load_le<std::int32_t>(bytes_.data() + at); }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t max_piece_;
  std::uint32_t seed_;
  std::size_t pos_ = 0;
  std::size_t fail_at_;
};

void check_rows(const Rows& rows) {
  auto it = rows.iter();
  std::size_t seen = 0;
  while (auto row = it.next()) {
    ++seen;
    for (std::size_t c = 0; c < rows.rtype().num_columns(); ++c) {
      const auto v = read_column(row->bytes, rows.rtype(), c);
      if (v.kind == ColumnValue::Kind::Malformed) std::abort();  // checked rows always read
    }
  }
  if (seen != rows.len()) std::abort();
  (void)rows.to_string();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  // Byte 0: two bits per response for its kind (the fourth pattern is a range
  // query too), the top bit for the protocol version. Byte 1: the largest
  // read and the seed of the cuts; bit 7 leaves the GUIDs as the input has
  // them. Byte 2: where the connection fails (0: never).
  const ProtoVersion version = (data[0] & 0x80) ? ProtoVersion::V1_0 : ProtoVersion::V1_1;
  const std::size_t max_piece = 1 + (data[1] & 0x3f);
  const bool stamp = !(data[1] & 0x80);
  const std::size_t fail_at = data[2] ? data[2] - 1u : SIZE_MAX;
  CutReader reader(std::vector<std::uint8_t>(data + 3, data + size), max_piece, data[1] * 2654435761u + data[0],
                   fail_at);

  static auto* run = new kvex::testing::AsyncRunner;  // one event loop for every input
  Guid guid{0x1122334455667788ull, 0x99};
  for (int k = 0; k < 4; ++k) {
    static constexpr RequestKind kinds[] = {RequestKind::Delete, RequestKind::Insert, RequestKind::RangeQuery,
                                            RequestKind::RangeQuery};
    const RequestKind kind = kinds[(data[0] >> (2 * (k % 3))) & 3];
    guid = guid.next();
    if (stamp) reader.stamp(guid);
    const std::size_t start = reader.position();
    const auto declared = reader.peek_size();

    auto out = run->run(read_response(reader, guid, kind, version));
    if (reader.position() > std::min(fail_at, reader.size())) std::abort();
    if (!out) {
      if (out.error().frames().empty() || check_utf8(out.error().to_string())) std::abort();
      return 0;
    }
    // A decoded response had its header and its whole body read: no more, no less.
    if (!declared || reader.position() != start + kResponseHeaderSize + *declared) std::abort();
    const std::size_t body = start + kResponseHeaderSize;
    if (const auto* d = std::get_if<DeleteOutcome>(&*out)) {
      if (kind != RequestKind::Delete || *declared != 8) std::abort();
      if (d->value != reader.peek_i64(body) || d->negative != (d->value < 0)) std::abort();
    } else if (const auto* i = std::get_if<InsertOutcome>(&*out)) {
      if (kind != RequestKind::Insert || *declared != 4) std::abort();
      const std::int32_t v = reader.peek_i32(body);
      if (i->negative != (v < 0) || i->count != (v < 0 ? 0u : static_cast<std::uint64_t>(v))) std::abort();
    } else {
      if (kind != RequestKind::RangeQuery) std::abort();
      const auto& r = std::get<RangeOutcome>(*out);
      if (const auto* rows = std::get_if<Rows>(&r)) {
        check_rows(*rows);
        // The one-block layout carries only fixed-size rows.
        if (version == ProtoVersion::V1_1 && rows->rtype().any_varlen()) std::abort();
      } else {
        const auto& e = std::get<ServerError>(r);
        if (e.code() == 0 || check_utf8(e.to_string())) std::abort();
      }
    }
  }
  return 0;
}
