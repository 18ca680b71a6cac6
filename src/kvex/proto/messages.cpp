#include "kvex/proto/messages.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "kvex/error/utf8.hpp"
#include "kvex/log/logger.hpp"
#include "kvex/log/targets.hpp"
#include "kvex/proto/framing.hpp"
#include "kvex/proto/proto_error.hpp"
#include "kvex/types/row_type.hpp"
#include "kvex/util/huge_pages.hpp"

namespace kvex {

// The intervals {0, 1} and {2, 3} become the bounds 0, 1, 2, 3, which dims() counts as two
// dimensions.
Hrect Hrect::from_intervals(std::initializer_list<std::pair<double, double>> iv) {
  Hrect h;
  h.bounds.reserve(iv.size() * 2);
  for (const auto& [lo, hi] : iv) {
    h.bounds.push_back(lo);
    h.bounds.push_back(hi);
  }
  return h;
}

}  // namespace kvex

namespace kvex::proto {

using asio::awaitable;

namespace {

void put_u32(ByteBuf& b, std::uint32_t v) {
  // The end is kept as an offset, not a pointer, because resize may move the bytes.
  const auto o = b.size();
  b.resize(o + 4);
  store_le(b.data() + o, v);
}

}  // namespace

// One box of two dimensions takes 4 bytes for the count, 4 for its dimensions and 32 for its
// bounds, 40 in all. An empty list is just the count 0.
Result<ByteBuf> encode_hrects(const std::vector<Hrect>& boxes) {
  auto n = to_u32(boxes.size());
  if (!n) return forward_error(std::move(n));
  ByteBuf out;
  // Sized for boxes like the first one; grows when later ones are larger.
  const std::size_t d0 = boxes.empty() ? 0 : boxes.front().dims();
  out.reserve((d0 * 16 + 4) * boxes.size() + 4);
  put_u32(out, *n);
  for (const auto& box : boxes) {
    auto d = to_u32(box.dims());
    if (!d) return forward_error(std::move(d));
    put_u32(out, *d);
    const auto o = out.size();
    const std::size_t len = box.dims() * 16;
    out.resize(o + len);
    // An empty vector may have a null data pointer, which memcpy must not be given even for a
    // length of zero.
    if (len) __builtin_memcpy(out.data() + o, box.bounds.data(), len);
  }
  return out;
}

// The order here is the wire order. The name length is sent even for an empty name, while other
// empty parts add no piece. Call this once the object is in its final place: name_len_ is stored
// inside it, so after a move the first piece would still point at the old object.
std::vector<asio::const_buffer> EncodedRequest::pieces() const {
  std::vector<asio::const_buffer> p;
  p.reserve(4);
  p.emplace_back(name_len_.data(), name_len_.size());
  if (!name_.empty()) p.emplace_back(name_.data(), name_.size());
  if (!fields_.empty()) p.emplace_back(fields_.data(), fields_.size());
  if (!rows_.empty()) p.emplace_back(rows_.data(), rows_.size());
  return p;
}

Result<EncodedRequest> encode_request(const Request& req, ProtoVersion version) {
  EncodedRequest e;
  auto name_len = to_u32(req.table.size());
  if (!name_len) return forward_error(std::move(name_len));
  store_le(e.name_len_.data(), *name_len);
  e.name_ = req.table;
  switch (req.kind) {
    case RequestKind::Delete:
    case RequestKind::RangeQuery: {
      // The version changes only the opcode of a range query; deletes and both range queries carry
      // the same body, a list of boxes.
      e.opcode_ = req.kind == RequestKind::Delete ? OP_DELETE
                  : version == ProtoVersion::V1_0 ? OP_RANGE_QUERY_V1_0
                                                  : OP_RANGE_QUERY_V1_1;
      static const std::vector<Hrect> none;
      // A request without a list is sent as an empty one, with count 0, rather than refused.
      auto list = encode_hrects(req.hrects ? *req.hrects : none);
      if (!list) return forward_error(std::move(list));
      e.fields_ = std::move(*list);
      break;
    }
    case RequestKind::Insert: {
      e.opcode_ = OP_INSERT;
      // Rows owned by the request take precedence when both forms are set.
      if (!req.rows && req.borrowed) {
        const BorrowedRows& b = *req.borrowed;
        // With a row size of 8, 24 bytes are three rows and 25 bytes are refused. A row size of 0
        // is accepted only with no bytes and means zero rows; it is tested first so that nothing
        // divides by zero. The upper bound keeps the cast of row_size below lossless.
        if (b.row_size > 0xFFFFFFFFu || (b.row_size == 0 ? !b.bytes.empty() : b.bytes.size() % b.row_size != 0))
          return fail(InvalidRequest{"borrowed insert bytes are not whole rows"});
        auto count = to_u32(b.row_size == 0 ? 0 : b.bytes.size() / b.row_size);
        if (!count) return forward_error(std::move(count));
        put_u32(e.fields_, *count);
        put_u32(e.fields_, static_cast<std::uint32_t>(b.row_size));
        e.rows_ = b.bytes;
        break;
      }
      if (!req.rows) return fail(InvalidRequest{"insert without rows"});
      const Rows& rows = *req.rows;
      // The body carries one row size for all rows, so every row must have the same width.
      if (rows.rtype().any_varlen())
        return fail(InvalidRequest{"cannot insert rows of a row type with variable-length columns"});
      // rows_ is a single span and the bytes are sent from where they lie, so rows spread over
      // several parts would first have to be joined.
      if (rows.num_parts() != 1) return fail(InvalidRequest{"cannot insert rows held in more than one part"});
      const RowsBuffer& part = rows.buffers().front();
      auto count = to_u32(part.num_rows());
      if (!count) return forward_error(std::move(count));
      put_u32(e.fields_, *count);
      put_u32(e.fields_, static_cast<std::uint32_t>(rows.rtype().row_size()));
      e.rows_ = std::span<const std::uint8_t>(part.row_data.data(), part.row_data.size());
      break;
    }
  }
  return e;
}

awaitable<Result<RowType>> read_row_type(BodyReader& b) {
  auto count = co_await b.u32();
  if (!count) co_return forward_error(std::move(count));
  // Checked before the reserve below, so that a wrong count cannot ask for a huge allocation.
  if (*count > MAX_NUM_COLS)
    co_return fail(ProtocolViolation{fmt::format("row type of {} columns (at most {})", *count, MAX_NUM_COLS)});
  std::vector<ColumnSpec> cols;
  cols.reserve(*count);
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto name = co_await b.text();
    if (!name) co_return forward_error(std::move(name));
    auto code = co_await b.u32();
    if (!code) co_return forward_error(std::move(code));
    auto nullable = co_await b.u8();
    if (!nullable) co_return forward_error(std::move(nullable));
    auto type = type_from_code(*code);
    if (!type) co_return fail(type.error());
    // Any nonzero byte marks the column as nullable.
    cols.push_back({std::move(*name), std::move(*type), *nullable != 0});
  }
  // The name sent by the node comes only in the trailer, after the columns, so the type is built
  // under a provisional one; decode_layout_a renames it later.
  auto rt = RowType::make("record", std::move(cols));
  if (!rt) co_return std::unexpected(std::move(rt.error()).context(ProtocolViolation{"unusable row type in response"}));
  co_return std::move(*rt);
}

namespace {

// The same decode of a row type over bytes that have all arrived, with the
// same checks in the same order; a description equal to the one `memo`
// holds gives its row type again, with nothing made anew.
Result<RowType> parse_row_type(TailReader& t, RowTypeMemo* memo) {
  // The very bytes a good row type was made from before: that row type.
  if (memo && memo->rtype && t.starts_with(memo->bytes)) {
    (void)t.take(memo->bytes.size());
    return *memo->rtype;
  }
  const std::size_t from = t.consumed();
  auto count = t.u32();
  if (!count) return forward_error(std::move(count));
  if (*count > MAX_NUM_COLS)
    return fail(ProtocolViolation{fmt::format("row type of {} columns (at most {})", *count, MAX_NUM_COLS)});
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto name = t.skip_text();
    if (!name) return forward_error(std::move(name));
    if (auto bad = check_utf8(*name)) return std::unexpected(ErrorReport(*bad).context(ProtoError::invalid_utf8()));
    auto code = t.u32();
    if (!code) return forward_error(std::move(code));
    auto nullable = t.u8();
    if (!nullable) return forward_error(std::move(nullable));
    if (auto type = type_from_code(*code); !type) return fail(type.error());
  }
  const auto described = t.seen_since(from);
  // Read again, now that every field is known to be good.
  TailReader again(described);
  std::vector<ColumnSpec> cols;
  cols.reserve(*count);
  (void)again.u32();
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto name = again.skip_text();
    auto code = again.u32();
    auto nullable = again.u8();
    cols.push_back({std::string(name->begin(), name->end()), *type_from_code(*code), *nullable != 0});
  }
  auto rt = RowType::make("record", std::move(cols));
  if (!rt) return std::unexpected(std::move(rt.error()).context(ProtocolViolation{"unusable row type in response"}));
  if (memo) {
    memo->bytes.assign(described.begin(), described.end());
    memo->rtype = *rt;
  }
  return std::move(*rt);
}

// What follows a layout-B row block: the status, its message, the row type
// and the trailer, read in place.
struct TailB {
  std::uint32_t status = 0;
  std::string message;  // made only for a failure, where it is shown
  std::optional<RowType> rtype;
};

Result<TailB> parse_tail_b(TailReader& t, RowTypeMemo* memo) {
  TailB out;
  auto status = t.u32();
  if (!status) return forward_error(std::move(status));
  out.status = *status;
  auto message = t.skip_text();
  if (!message) return forward_error(std::move(message));
  if (auto bad = check_utf8(*message)) return std::unexpected(ErrorReport(*bad).context(ProtoError::invalid_utf8()));
  if (!succeeded(*status)) out.message.assign(message->begin(), message->end());
  auto rt = parse_row_type(t, memo);
  if (!rt) return forward_error(std::move(rt));
  out.rtype = std::move(*rt);
  // The trailer: the query's id and the row type's name, which a block
  // answer does not keep, and the execution time.
  std::span<const std::uint8_t> id;
  for (int i = 0; i < 2; ++i) {
    auto text = t.skip_text();
    if (!text) return forward_error(std::move(text));
    if (auto bad = check_utf8(*text)) return std::unexpected(ErrorReport(*bad).context(ProtoError::invalid_utf8()));
    if (i == 0) id = *text;
  }
  auto exec = t.u64();
  if (!exec) return forward_error(std::move(exec));
  if (memo) {
    memo->query_id.assign(id.begin(), id.end());
    memo->exec_time = *exec;
  }
  return out;
}

}  // namespace

// The trailer ends both range layouts and is present with an error status too, so the decoders
// read it before they act on the status.
awaitable<Result<Trailer>> read_trailer(BodyReader& b) {
  auto id = co_await b.text();
  if (!id) co_return forward_error(std::move(id));
  auto name = co_await b.text();
  if (!name) co_return forward_error(std::move(name));
  auto t = co_await b.u64();
  if (!t) co_return forward_error(std::move(t));
  co_return Trailer{std::move(*id), std::move(*name), *t};
}

namespace {
// What the answer said at its end, kept where the stream's reader keeps it.
void note_trailer(BodyReader& b, const Trailer& t) {
  if (auto* memo = b.reader().row_types()) {
    memo->query_id = t.query_id;
    memo->exec_time = t.exec_time;
  }
}
}  // namespace

namespace {

// Needed for layout A, whose chunks are copied into the rows as raw bytes. It runs over each part
// and reports the first error found.
Result<void> check_rows(const Rows& rows) {
  for (const auto& part : rows.buffers()) {
    if (auto e = check_part(rows.rtype(), part))
      return fail(ProtocolViolation{fmt::format("invalid rows in response: {}", rows_error_text(*e))});
  }
  return {};
}

}  // namespace

std::string counted(std::uint64_t n, std::string_view what) {
  return fmt::format("{} {}{}", n, what, n == 1 ? "" : "s");
}

namespace {
// The least a layout-A body holds after its chunks: the query identifier
// and the row-type name (empty texts) and the execution time.
constexpr std::uint64_t kMinTrailer = 4 + 4 + 8;
}  // namespace

awaitable<Result<ChunkedHead>> read_chunked_head(BodyReader& b) {
  auto status = co_await b.u32();
  if (!status) co_return forward_error(std::move(status));
  auto message = co_await b.text();
  if (!message) co_return forward_error(std::move(message));
  auto rt = co_await read_row_type(b);
  if (!rt) co_return forward_error(std::move(rt));
  auto chunks = co_await b.u32();
  if (!chunks) co_return forward_error(std::move(chunks));
  if (!succeeded(*status) && *chunks != 0)
    co_return fail(ProtocolViolation{fmt::format("error status {} with {} row chunks", *status, *chunks)});
  co_return ChunkedHead{*status, std::move(*message), std::move(*rt), *chunks};
}

Result<void> check_chunk_count(const BodyReader& b, std::uint32_t chunks, std::string_view node) {
  if (4 * std::uint64_t{chunks} + kMinTrailer <= b.left()) return {};
  return fail(
      CountMismatch{std::string(node), fmt::format("announced {}, more than the {} bytes left of its body can hold",
                                                   counted(chunks, "row chunk"), b.left())});
}

awaitable<Result<std::uint32_t>> read_chunk_length(BodyReader& b, std::uint32_t k, std::uint32_t chunks,
                                                   std::string_view node) {
  auto m = co_await b.u32();
  if (!m) co_return forward_error(std::move(m));
  if (auto fit = b.check_fits(*m, "row chunk"); !fit) co_return forward_error(std::move(fit));
  if (*m + 4 * std::uint64_t{chunks - k - 1} + kMinTrailer > b.left())
    co_return fail(
        CountMismatch{std::string(node), fmt::format("announced {} and sent {}", counted(chunks, "row chunk"), k)});
  co_return *m;
}

namespace {

awaitable<Result<RangeOutcome>> decode_layout_a(BodyReader& b, std::string_view node) {
  auto head = co_await read_chunked_head(b);
  if (!head) co_return forward_error(std::move(head));
  const std::uint32_t status = head->status, chunks = head->chunks;
  std::optional<RowType>& rt = head->rtype;
  std::optional<Rows> rows;
  if (succeeded(status)) {
    rows.emplace(Rows::empty(std::move(*rt)));
    const bool fixed = !rows->rtype().any_varlen();
    if (auto room = check_chunk_count(b, chunks, node); !room) co_return forward_error(std::move(room));
    for (std::uint32_t k = 0; k < chunks; ++k) {
      auto m = co_await read_chunk_length(b, k, chunks, node);
      if (!m) co_return forward_error(std::move(m));
      if (*m <= BodyReader::kGrowStep) {
        // Straight into the result's part buffer.
        auto dst = rows->append_row_uninit(*m);
        auto got = co_await b.bytes(dst);
        if (!got) co_return forward_error(std::move(got));
      } else if (fixed) {
        // A large chunk of fixed-size rows extends the part a piece at a
        // time, as its bytes arrive: the grow step, then as much as has
        // arrived, up to the prefault piece. Where the whole chunk would
        // not fit the last part it starts one of its own, as appending it
        // at once would.
        if (rows->buffers().back().row_data.size() + *m > rows->max_part_size())
          (void)rows->merge(Rows::empty(rows->rtype()));
        for (std::uint64_t done = 0; done < *m;) {
          const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(
              *m - done, std::clamp<std::uint64_t>(done, BodyReader::kGrowStep, BodyReader::kPrefaultPiece)));
          auto dst = rows->append_row_uninit(piece);
          if (piece == BodyReader::kPrefaultPiece) prefault(dst.data(), piece);
          auto got = co_await b.bytes(dst);
          if (!got) co_return forward_error(std::move(got));
          done += piece;
        }
      } else {
        // One row this large is believed only as its bytes arrive.
        ByteBuf big;
        auto got = co_await b.bytes_into(big, *m);
        if (!got) co_return forward_error(std::move(got));
        auto dst = rows->append_row_uninit(*m);
        std::memcpy(dst.data(), big.data(), big.size());
      }
    }
  }
  auto trailer = co_await read_trailer(b);
  if (!trailer) co_return forward_error(std::move(trailer));
  note_trailer(b, *trailer);
  if (auto done = co_await b.finish(); !done) co_return forward_error(std::move(done));
  if (!succeeded(status)) co_return server_error_from_status(status, std::move(head->message));
  if (auto ok = check_rows(*rows); !ok) co_return forward_error(std::move(ok));
  rows->rename(std::move(trailer->row_type_name));
  Metadata md;
  md.entries.set("guid", MetaValue{std::move(trailer->query_id)});
  md.entries.set("exec_time", MetaValue{trailer->exec_time});
  rows->set_metadata(std::move(md));
  co_return std::move(*rows);
}

// A placed block is handed in, or its node withdraws, however the answer
// ends: the other nodes wait for every placed block.
struct PlacedBlock {
  const PlacementSlot* slot = nullptr;
  ~PlacedBlock() {
    if (slot != nullptr) slot->placement->withdraw(slot->index);
  }
};

// What a layout-B answer's status and counts decide before its rows are
// made: the answer itself for an error status, a failure when the counts
// disagree with the bytes; nothing when the rows are to be made.
std::optional<Result<RangeOutcome>> judge_block(std::uint32_t status, std::string message, const RowType& rt,
                                                std::uint32_t count, std::uint32_t len, std::string_view node) {
  if (!succeeded(status)) {
    if (count != 0) return fail(ProtocolViolation{fmt::format("error status {} with {} rows", status, count)});
    return server_error_from_status(status, std::move(message));
  }
  // The rows are held to the count announced before them.
  const std::uint64_t rs = rt.row_size();
  if (rs == 0 ? len != 0 : len % rs != 0)
    return std::unexpected(
        ErrorReport(CountMismatch{std::string(node), fmt::format("announced {} and sent {} bytes, not whole rows of {} "
                                                                 "bytes",
                                                                 counted(count, "row"), len, rs)})
            .context(ProtocolViolation{
                fmt::format("invalid rows in response: {}", rows_error_text(RowsError::UnexpectedSize))}));
  if (const std::uint64_t came = rs == 0 ? 0 : len / rs; came != count)
    return fail(CountMismatch{std::string(node), fmt::format("announced {} and sent {}", counted(count, "row"), came)});
  return std::nullopt;
}

Result<RangeOutcome> block_rows(RowType rt, ByteBuf data) {
  auto rows = Rows::from_bytes(std::move(rt), std::move(data));
  if (!rows) return fail(ProtocolViolation{fmt::format("invalid rows in response: {}", rows_error_text(rows.error()))});
  return std::move(*rows);
}

awaitable<Result<RangeOutcome>> decode_layout_b(BodyReader& b, const PlacementSlot* slot, std::string_view node) {
  auto len = co_await b.u32();
  if (!len) co_return forward_error(std::move(len));
  auto count = co_await b.u32();
  if (!count) co_return forward_error(std::move(count));
  if (auto* c = b.reader().counters()) c->rows_announced.store(*count, std::memory_order_relaxed);
  if (auto fit = b.check_fits(*len, "row data"); !fit) co_return forward_error(std::move(fit));
  std::optional<std::uint64_t> at;  // the block's place in the fan-out's arena
  PlacedBlock placed;
  if (slot != nullptr) {
    auto given = co_await slot->placement->claim(slot->index, *len);
    if (!given) co_return forward_error(std::move(given));
    at = *given;
    if (at) placed.slot = slot;
  }
  // Read once, into the memory that becomes the part: a small block into a
  // buffer of its size, a large or placed one into a mapping that grows as
  // it arrives.
  ByteBuf data;
  MappedBlock block(at.value_or(0));
  const bool mapped = at.has_value() || *len > BodyReader::kGrowStep;
  if (mapped) {
    auto got = co_await b.block_into(block, *len);
    if (!got) co_return forward_error(std::move(got));
  } else {
    data.resize(*len);
    auto got = co_await b.bytes({data.data(), data.size()});
    if (!got) co_return forward_error(std::move(got));
  }
  // The rest of the answer is small: where it has all arrived (as it has
  // for most answers), it is read in place, with no coroutine.
  std::uint32_t status = 0;
  std::string message;
  std::optional<RowType> rt;
  if (const auto here = b.rest_here(); !here.empty()) {
    TailReader t(here);
    auto tail = parse_tail_b(t, b.reader().row_types());
    if (!tail) co_return forward_error(std::move(tail));
    b.took(t.consumed());
    status = tail->status;
    message = std::move(tail->message);
    rt = std::move(tail->rtype);
    if (rt->any_varlen()) co_return fail(ProtocolViolation{"row block of a row type with variable-length columns"});
  } else {
    auto st = co_await b.u32();
    if (!st) co_return forward_error(std::move(st));
    status = *st;
    auto msg = co_await b.text();
    if (!msg) co_return forward_error(std::move(msg));
    message = std::move(*msg);
    auto read = co_await read_row_type(b);
    if (!read) co_return forward_error(std::move(read));
    rt = std::move(*read);
    if (rt->any_varlen()) co_return fail(ProtocolViolation{"row block of a row type with variable-length columns"});
    auto trailer = co_await read_trailer(b);
    if (!trailer) co_return forward_error(std::move(trailer));
    note_trailer(b, *trailer);
  }
  if (auto done = co_await b.finish(); !done) co_return forward_error(std::move(done));
  if (auto judged = judge_block(status, std::move(message), *rt, *count, *len, node)) co_return std::move(*judged);
  if (at) {
    placed.slot = nullptr;  // handed in, whatever comes of the wait
    auto given = co_await slot->placement->settle(slot->index, std::move(block));
    if (!given) co_return forward_error(std::move(given));
    data = std::move(*given);
  } else if (mapped) {
    data = std::move(block).release();
  }
  co_return block_rows(std::move(*rt), std::move(data));
}

// A layout-B answer that has arrived whole, with a small block: decoded in
// place, with the checks and texts of decode_layout_b. Nothing when the
// block is one the coroutine reads into memory of its own.
std::optional<Result<RangeOutcome>> decode_layout_b_here(std::span<const std::uint8_t> body, const PlacementSlot* slot,
                                                         std::string_view node, RowTypeMemo* memo) {
  TailReader t(body);
  auto len = t.u32();
  if (!len) return forward_error(std::move(len));
  auto count = t.u32();
  if (!count) return forward_error(std::move(count));
  if (auto fit = t.check_fits(*len, "row data"); !fit) return forward_error(std::move(fit));
  if (*len > BodyReader::kGrowStep) return std::nullopt;
  // A small block is never placed: its length is named for the others.
  if (slot != nullptr) slot->placement->name_small(slot->index, *len);
  const auto bytes = t.take(*len);
  ByteBuf data(bytes.begin(), bytes.end());
  auto tail = parse_tail_b(t, memo);
  if (!tail) return forward_error(std::move(tail));
  if (tail->rtype->any_varlen()) return fail(ProtocolViolation{"row block of a row type with variable-length columns"});
  if (t.left() > 0) log::warn(log::targets::kProtocol, "Draining unknown trailing message bytes: {}", t.left());
  if (auto judged = judge_block(tail->status, std::move(tail->message), *tail->rtype, *count, *len, node))
    return std::move(*judged);
  return block_rows(std::move(*tail->rtype), std::move(data));
}

Result<void> expect_size(std::uint32_t size, std::uint32_t want, const char* what) {
  if (size == want) return {};
  return fail(ProtocolViolation{fmt::format("{} response of {} bytes (expected {})", what, size, want)});
}

}  // namespace

awaitable<Result<DeleteOutcome>> decode_delete_response(ByteReader& r, std::uint32_t size) {
  // The size is compared before any of the body is read, so a response of the wrong length fails
  // with its body still in the stream.
  if (auto ok = expect_size(size, 8, "delete"); !ok) co_return forward_error(std::move(ok));
  BodyReader b(r, size);
  auto v = co_await b.i64();
  if (!v) co_return forward_error(std::move(v));
  // The value keeps its sign: -3 becomes {true, -3}.
  co_return DeleteOutcome{*v < 0, *v};
}

awaitable<Result<InsertOutcome>> decode_insert_response(ByteReader& r, std::uint32_t size) {
  if (auto ok = expect_size(size, 4, "insert"); !ok) co_return forward_error(std::move(ok));
  BodyReader b(r, size);
  auto v = co_await b.i32();
  if (!v) co_return forward_error(std::move(v));
  // A negative value leaves only the flag: -3 becomes {true, 0} and 7 becomes {false, 7}. The flag
  // is what tells a negative answer from zero inserted rows.
  co_return InsertOutcome{*v < 0, *v < 0 ? 0u : static_cast<std::uint64_t>(*v)};
}

Result<DeleteOutcome> decode_delete_here(std::span<const std::uint8_t> body) {
  if (auto ok = expect_size(static_cast<std::uint32_t>(body.size()), 8, "delete"); !ok)
    return forward_error(std::move(ok));
  const auto v = load_le<std::int64_t>(body.data());
  return DeleteOutcome{v < 0, v};
}

Result<InsertOutcome> decode_insert_here(std::span<const std::uint8_t> body) {
  if (auto ok = expect_size(static_cast<std::uint32_t>(body.size()), 4, "insert"); !ok)
    return forward_error(std::move(ok));
  const auto v = load_le<std::int32_t>(body.data());
  return InsertOutcome{v < 0, v < 0 ? 0u : static_cast<std::uint64_t>(v)};
}

std::optional<Result<RangeOutcome>> decode_range_here(std::span<const std::uint8_t> body, RangeLayout layout,
                                                      const PlacementSlot* slot, std::string_view node,
                                                      RowTypeMemo* memo) {
  if (layout != RangeLayout::B) return std::nullopt;
  return decode_layout_b_here(body, slot, node, memo);
}

awaitable<Result<RangeOutcome>> decode_range_response(ByteReader& r, std::uint32_t size, RangeLayout layout,
                                                      const PlacementSlot* slot, std::string_view node) {
  BodyReader b(r, size);
  if (layout == RangeLayout::A) co_return co_await decode_layout_a(b, node);
  co_return co_await decode_layout_b(b, slot, node);
}

}  // namespace kvex::proto
