/*
 * Turns request bytes into structs and answers into little-endian buffers, with no I/O of its own.
 * The header is decoded first, since its size gives the length of the body that parse_box_request
 * then walks front to back through Cursor. For answers, encode_range_frame builds what surrounds
 * the row data, which it counts but does not touch. Copy requests travel as a table name, so their
 * writer and parser must change together.
 */
#include "wire.hpp"

#include <charconv>
#include <cstring>
#include <limits>

#include <fmt/format.h>

namespace kvex::devnode {

// The span's type guarantees the 24 bytes, but the size field is taken unchecked: below 4 it would
// make body_size() wrap.
RequestHeader parse_request_header(std::span<const std::uint8_t, kRequestHeaderSize> bytes) {
  RequestHeader h;
  std::copy(bytes.begin(), bytes.begin() + 16, h.guid.begin());
  h.size = load_le<std::uint32_t>(bytes.data() + 16);
  h.opcode = load_le<std::uint32_t>(bytes.data() + 20);
  return h;
}

namespace {

// Keeps at_ within b_, so left() cannot wrap. u32 checks for itself and moves nothing on failure;
// take does not check, so callers compare n with left() first.
class Cursor {
 public:
  explicit Cursor(std::span<const std::uint8_t> b) : b_(b) {}
  std::size_t left() const { return b_.size() - at_; }
  bool u32(std::uint32_t& v) {
    if (left() < 4) return false;
    v = load_le<std::uint32_t>(b_.data() + at_);
    at_ += 4;
    return true;
  }
  std::span<const std::uint8_t> take(std::size_t n) {
    auto s = b_.subspan(at_, n);
    at_ += n;
    return s;
  }

 private:
  std::span<const std::uint8_t> b_;
  std::size_t at_ = 0;
};

std::unexpected<ErrorReport> malformed(std::string text) { return fail(MalformedRequest{std::move(text)}); }

}  // namespace

Result<BoxRequest> parse_box_request(std::span<const std::uint8_t> body) {
  Cursor c(body);
  BoxRequest r;
  std::uint32_t name_len = 0;
  if (!c.u32(name_len)) return malformed("request body too short for a table name");
  if (name_len > c.left())
    return malformed(fmt::format("table name of {} bytes in a body with {} bytes left", name_len, c.left()));
  const auto name = c.take(name_len);
  r.table.assign(name.begin(), name.end());
  std::uint32_t count = 0;
  if (!c.u32(count)) return malformed("request body too short for a box count");
  // Every box takes at least its 4-byte dimension count.
  if (count > c.left() / 4) return malformed(fmt::format("{} boxes in a body with {} bytes left", count, c.left()));
  // Bounded by the check above: with 40 bytes left, at most 10 boxes are reserved, whatever count
  // was sent.
  r.boxes.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t dims = 0;
    if (!c.u32(dims)) return malformed(fmt::format("box {} has no dimension count", i));
    // A dimension takes 16 bytes, two bounds of 8 each: with 40 bytes left, 2 dimensions pass and
    // 3 do not.
    if (dims > c.left() / 16)
      return malformed(fmt::format("box {} of {} dimensions in a body with {} bytes left", i, dims, c.left()));
    Hrect h;
    h.bounds.resize(std::size_t{dims} * 2);
    const auto raw = c.take(std::size_t{dims} * 16);
    // A box of 0 dimensions may leave null pointers here, which memcpy does not allow even for
    // zero bytes.
    if (!raw.empty()) std::memcpy(h.bounds.data(), raw.data(), raw.size());
    r.boxes.push_back(std::move(h));
  }
  if (c.left() != 0) return malformed(fmt::format("{} bytes after the last box", c.left()));
  return r;
}

// Scans in ascending order, so the lowest code wins if several give equal types. The table is
// built once, on the first call.
std::optional<std::uint32_t> type_code(const LogicalType& t) {
  // The codes the driver reads, found from its own table so both sides
  // always agree.
  static const std::vector<std::pair<std::uint32_t, LogicalType>> known = [] {
    std::vector<std::pair<std::uint32_t, LogicalType>> v;
    for (std::uint32_t code = 0; code <= 255; ++code)
      if (auto lt = type_from_code(code)) v.emplace_back(code, std::move(*lt));
    return v;
  }();
  for (const auto& [code, lt] : known)
    if (lt == t) return code;
  return std::nullopt;
}

void put_u32(ByteBuf& b, std::uint32_t v) {
  // An offset rather than a pointer, because resize may move the buffer.
  const auto o = b.size();
  b.resize(o + 4);
  store_le(b.data() + o, v);
}

void put_u64(ByteBuf& b, std::uint64_t v) {
  const auto o = b.size();
  b.resize(o + 8);
  store_le(b.data() + o, v);
}

void put_text(ByteBuf& b, std::string_view s) {
  put_u32(b, static_cast<std::uint32_t>(s.size()));
  b.insert(b.end(), s.begin(), s.end());
}

void put_row_type(ByteBuf& b, const RowType& rt) {
  put_u32(b, static_cast<std::uint32_t>(rt.num_columns()));
  for (const Column& c : rt.columns()) {
    put_text(b, c.name);
    // Tables hold only columns that have a code; 0xFFFFFFFF names none and
    // makes the driver refuse the answer rather than misread it.
    put_u32(b, type_code(c.logical_type).value_or(0xFFFFFFFFu));
    b.push_back(c.nullable ? 1 : 0);
  }
}

std::array<std::uint8_t, kResponseHeaderSize> response_header(const std::array<std::uint8_t, 16>& guid,
                                                              std::uint32_t size) {
  std::array<std::uint8_t, kResponseHeaderSize> h;
  std::copy(guid.begin(), guid.end(), h.begin());
  store_le(h.data() + 16, size);
  return h;
}

std::optional<RangeFrame> encode_range_frame(const RangeAnswer& a) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  RangeFrame f;
  auto put_status = [&](ByteBuf& b) {
    put_u32(b, a.status);
    put_text(b, a.message);
    if (a.rtype) {
      put_row_type(b, *a.rtype);
    } else {
      // Without a type the column count is still written, as 0, so the fields after it can be
      // found.
      put_u32(b, 0);
    }
  };
  auto put_trailer = [&](ByteBuf& b) {
    put_text(b, a.query_id);
    put_text(b, a.row_type_name);
    put_u64(b, a.exec_time);
  };
  std::uint64_t data = a.data_bytes;
  if (a.layout == proto::RangeLayout::A) {
    if (a.chunks > kMax) return std::nullopt;
    put_status(f.head);
    put_u32(f.head, static_cast<std::uint32_t>(a.chunks));
    put_trailer(f.tail);
    // Each chunk's 4-byte length counts towards the body: 3 chunks holding 1000 bytes of rows add
    // 1012.
    data += 4 * a.chunks;
  } else {
    if (a.rows > kMax || a.data_bytes > kMax) return std::nullopt;
    // Layout B puts the status after the rows, so its head is just these 8 bytes.
    put_u32(f.head, static_cast<std::uint32_t>(a.data_bytes));
    put_u32(f.head, static_cast<std::uint32_t>(a.rows));
    put_status(f.tail);
    put_trailer(f.tail);
  }
  const std::uint64_t total = f.head.size() + data + f.tail.size();
  if (total > kMax) return std::nullopt;
  f.body_size = static_cast<std::uint32_t>(total);
  return f;
}

// Index 2 asking for shard 1 of table t while holding rows gives "/copy/2/1/kept/t". A negative
// index would be written with a sign, which parse_copy_request refuses.
std::string copy_request_name(std::int32_t index, std::uint64_t shard, bool holds_rows, std::string_view table) {
  return fmt::format("/copy/{}/{}/{}/{}", index, shard, holds_rows ? "kept" : "none", table);
}

namespace {

// A decimal number up to the next "/" of `name`, which it takes off;
// written as the node writes it (no sign, no leading zero).
template <class T>
std::optional<T> take_number(std::string_view& name) {
  const auto slash = name.find('/');
  // The tests on slash come first, so name[0] is not read from an empty name. "0/" passes, "07/"
  // and "-1/" do not.
  if (slash == 0 || slash == std::string_view::npos || name[0] < '0' || name[0] > '9' || (name[0] == '0' && slash > 1))
    return std::nullopt;
  T v{};
  const auto [end, ec] = std::from_chars(name.data(), name.data() + slash, v);
  // Refuses numbers too large for T and stray characters, as in "12x/"; name is then left as it
  // was.
  if (ec != std::errc{} || end != name.data() + slash) return std::nullopt;
  name.remove_prefix(slash + 1);
  return v;
}

}  // namespace

std::optional<CopyRequest> parse_copy_request(std::string_view name) {
  constexpr std::string_view prefix = "/copy/";
  if (!name.starts_with(prefix)) return std::nullopt;
  name.remove_prefix(prefix.size());
  const auto index = take_number<std::int32_t>(name);
  if (!index) return std::nullopt;
  const auto shard = take_number<std::uint64_t>(name);
  if (!shard) return std::nullopt;
  bool holds_rows = false;
  if (name.starts_with("kept/")) {
    holds_rows = true;
  } else if (!name.starts_with("none/")) {
    return std::nullopt;
  }
  // Both words are 5 characters long with their slash. The rest is the table name, taken as it
  // stands, even if empty.
  name.remove_prefix(5);
  return CopyRequest{*index, *shard, holds_rows, std::string(name)};
}

}  // namespace kvex::devnode
