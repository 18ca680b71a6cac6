/*
 * Asks a node for a range of rows and hands the answer to a sink in batches, so the whole result
 * is not gathered here first. stream_range sends the request, reads the header and chooses where
 * the body is read; stream_range_body then picks one of two coroutines by layout. Both fill a
 * Batcher and await the sink before reading on, so a slow sink pauses the read. Batches can reach
 * the sink before the answer has proved good: a returned StreamEnd confirms them, while an error
 * may still come after some were put.
 */
#include "kvex/proto/stream.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include "kvex/error/utf8.hpp"
#include "kvex/proto/framing.hpp"
#include "kvex/proto/proto_error.hpp"

namespace kvex::proto {

namespace {

using asio::awaitable;

Result<void> same_rows(const RowType& table, const RowType& described) {
  if (table.same_layout(described)) return {};
  return fail(ProtocolViolation{
      fmt::format("the node described rows of type {}, not the table's {}", described.to_string(), table.to_string())});
}

// Rows of the table's type collected into batches of at most the rows and
// bytes asked for, put into the sink as they fill.
class Batcher {
 public:
  // Keeps references to the spec and the sink, so both must outlive it. The batches use a renamed
  // copy of the table's row type, so they carry the name "record" whatever the table's type is
  // called.
  Batcher(const StreamSpec& spec, BatchSink& sink)
      : spec_(spec), sink_(sink), rtype_(spec.rows.renamed("record")), batch_(Rows::empty(rtype_)) {}

  // Space for `n` more bytes of fixed-size rows: at most what the batch has
  // room for.
  std::uint64_t room() const {
    // The limit is counted in whole rows, at least one, so a row longer than kMaxBatchBytes still
    // gets through. With rows of 4096 bytes, 64 MiB holds 16384 rows, fewer than the default
    // 65536, so the byte limit decides. Raising a row size of 0 to 1 keeps the division defined.
    const std::uint64_t rs = std::max<std::uint64_t>(rtype_.row_size(), 1);
    const std::uint64_t rows = std::max<std::uint64_t>(std::min(spec_.batch_rows, kMaxBatchBytes / rs), 1);
    const std::uint64_t have = bytes_;
    return rows * rs > have ? rows * rs - have : 0;
  }
  // With fixed-size rows `n` must be a multiple of the row size, or the row count drifts; with
  // variable-length ones each call counts as exactly one row. The returned bytes are uninitialised
  // and must be filled before the batch is flushed.
  std::span<std::uint8_t> grow(std::size_t n) {
    bytes_ += n;
    rows_ += rtype_.any_varlen() ? 1 : n / std::max<std::uint64_t>(rtype_.row_size(), 1);
    return batch_.append_row_uninit(n);
  }
  // The last test catches a fixed-size batch that stops just short of both limits. Rows of 48
  // bytes with a huge batch_rows fit 1398101 times, which is 67108848 bytes, 16 below
  // kMaxBatchBytes. Without the test the read loops would ask for 0 bytes forever.
  bool full() const {
    return rows_ >= spec_.batch_rows || bytes_ >= kMaxBatchBytes || (!rtype_.any_varlen() && room() == 0);
  }
  std::uint64_t rows() const { return total_rows_ + rows_; }

  // An empty batch is not put, so callers may flush without checking. The batch is swapped out and
  // its counters cleared before the wait, while total_rows_ keeps the running sum that rows()
  // reports.
  awaitable<Result<void>> flush(std::uint64_t body_read) {
    if (rows_ == 0) co_return Result<void>{};
    Rows out = std::exchange(batch_, Rows::empty(rtype_));
    total_rows_ += rows_;
    rows_ = 0;
    bytes_ = 0;
    co_return co_await sink_.put(std::move(out), body_read);
  }

 private:
  const StreamSpec& spec_;
  BatchSink& sink_;
  RowType rtype_;
  Rows batch_;
  std::uint64_t rows_ = 0, bytes_ = 0, total_rows_ = 0;
};

awaitable<Result<StreamOutcome>> stream_layout_b(BodyReader& b, std::uint32_t size, const StreamSpec& spec,
                                                 BatchSink& sink) {
  auto len = co_await b.u32();
  if (!len) co_return forward_error(std::move(len));
  auto count = co_await b.u32();
  if (!count) co_return forward_error(std::move(count));
  if (auto fit = b.check_fits(*len, "row data"); !fit) co_return forward_error(std::move(fit));
  // The rows are held to the count announced before them, in the table's
  // row size, before any is taken.
  const std::uint64_t rs = spec.rows.row_size();
  // The zero test must come first, as the remainder and the division need a nonzero row size. With
  // rows of 48 bytes, 480 bytes pass only with a count of 10.
  if (rs == 0 || *len % rs != 0 || *len / rs != *count)
    co_return fail(CountMismatch{
        std::string(spec.node),
        fmt::format("announced {} and sent {} bytes, not as many rows of {} bytes", counted(*count, "row"), *len, rs)});
  sink.announced(size, *count);
  Batcher batches(spec, sink);
  for (std::uint64_t done = 0; done < *len;) {
    // Both operands are multiples of the row size, so each read ends on a row boundary. It is at
    // least one row, because a full batch is flushed before the next round.
    const std::uint64_t n = std::min<std::uint64_t>(*len - done, batches.room());
    auto dst = batches.grow(static_cast<std::size_t>(n));
    if (auto got = co_await b.bytes(dst); !got) co_return forward_error(std::move(got));
    done += n;
    if (batches.full() || done == *len) {
      if (auto put = co_await batches.flush(b.consumed()); !put) co_return forward_error(std::move(put));
    }
  }
  // In this layout the status and the row type follow the rows, so the checks on them below run
  // after the batches have been put.
  auto status = co_await b.u32();
  if (!status) co_return forward_error(std::move(status));
  auto message = co_await b.text();
  if (!message) co_return forward_error(std::move(message));
  auto rt = co_await read_row_type(b);
  if (!rt) co_return forward_error(std::move(rt));
  auto trailer = co_await read_trailer(b);
  if (!trailer) co_return forward_error(std::move(trailer));
  if (auto done = co_await b.finish(); !done) co_return forward_error(std::move(done));
  if (!succeeded(*status)) {
    if (*count != 0) co_return fail(ProtocolViolation{fmt::format("error status {} with {} rows", *status, *count)});
    co_return server_error_from_status(*status, std::move(*message));
  }
  if (rt->any_varlen()) co_return fail(ProtocolViolation{"row block of a row type with variable-length columns"});
  // The described type matters only when rows came; an empty answer is accepted whatever layout it
  // describes.
  if (*count != 0) {
    if (auto same = same_rows(spec.rows, *rt); !same) co_return forward_error(std::move(same));
  }
  co_return StreamEnd{*count, size, std::move(trailer->query_id), trailer->exec_time};
}

awaitable<Result<StreamOutcome>> stream_layout_a(BodyReader& b, std::uint32_t size, const StreamSpec& spec,
                                                 BatchSink& sink) {
  auto head = co_await read_chunked_head(b);
  if (!head) co_return forward_error(std::move(head));
  const std::uint32_t status = head->status, chunks = head->chunks;
  std::optional<RowType>& rt = head->rtype;
  sink.announced(size, std::nullopt);
  Batcher batches(spec, sink);
  if (succeeded(status) && chunks != 0) {
    // Rows the table does not have are refused before any is taken.
    if (auto same = same_rows(spec.rows, *rt); !same) co_return forward_error(std::move(same));
    if (auto room = check_chunk_count(b, chunks, spec.node); !room) co_return forward_error(std::move(room));
    const bool fixed = !rt->any_varlen();
    const std::uint64_t rs = rt->row_size();
    for (std::uint32_t k = 0; k < chunks; ++k) {
      auto m = co_await read_chunk_length(b, k, chunks, spec.node);
      if (!m) co_return forward_error(std::move(m));
      if (fixed) {
        // Rows of size 0 can only come in empty chunks; testing that apart avoids a remainder by
        // zero.
        if (rs == 0 ? *m != 0 : *m % rs != 0)
          co_return fail(ProtocolViolation{
              fmt::format("invalid rows in response: a chunk of {} bytes is not whole rows of {} bytes", *m, rs)});
        for (std::uint64_t done = 0; done < *m;) {
          const std::uint64_t n = std::min<std::uint64_t>(*m - done, batches.room());
          auto dst = batches.grow(static_cast<std::size_t>(n));
          if (auto got = co_await b.bytes(dst); !got) co_return forward_error(std::move(got));
          done += n;
          // A batch may span several chunks: what is left at the end of one stays in the Batcher
          // and the next adds to it.
          if (batches.full()) {
            if (auto put = co_await batches.flush(b.consumed()); !put) co_return forward_error(std::move(put));
          }
        }
      } else {
        // One row a chunk. A long one is believed only as its bytes arrive.
        ByteBuf row;
        if (auto got = co_await b.bytes_into(row, *m); !got) co_return forward_error(std::move(got));
        // Grows by the bytes received, in one call for the whole row, because grow counts a call
        // as a row here.
        auto dst = batches.grow(row.size());
        std::copy(row.begin(), row.end(), dst.begin());
        if (batches.full()) {
          if (auto put = co_await batches.flush(b.consumed()); !put) co_return forward_error(std::move(put));
        }
      }
    }
  }
  auto trailer = co_await read_trailer(b);
  if (!trailer) co_return forward_error(std::move(trailer));
  if (auto done = co_await b.finish(); !done) co_return forward_error(std::move(done));
  if (!succeeded(status)) co_return server_error_from_status(status, std::move(head->message));
  // The last, partly filled batch is put only after the trailer, the end of the body and the
  // status have been checked. It must precede the StreamEnd, which promises that the rows it
  // counts were put.
  if (auto put = co_await batches.flush(b.consumed()); !put) co_return forward_error(std::move(put));
  co_return StreamEnd{batches.rows(), size, std::move(trailer->query_id), trailer->exec_time};
}

}  // namespace

awaitable<Result<StreamOutcome>> stream_range_body(ByteReader& r, std::uint32_t size, RangeLayout layout,
                                                   const StreamSpec& spec, BatchSink& sink) {
  // The reader lives in this coroutine's frame and the layout coroutines hold a reference to it.
  // They are therefore awaited here: an asio awaitable starts only when awaited, so returning one
  // unstarted would leave it with a dead reader.
  BodyReader b(r, size);
  if (layout == RangeLayout::B) co_return co_await stream_layout_b(b, size, spec, sink);
  co_return co_await stream_layout_a(b, size, spec, sink);
}

awaitable<Result<StreamOutcome>> stream_range(NodeConnection& conn, std::shared_ptr<const Request> req,
                                              std::shared_ptr<const StreamSpec> spec, std::shared_ptr<BatchSink> sink) {
  auto enc = encode_request(*req, conn.version());
  if (!enc) co_return forward_error(std::move(enc));
  const auto pieces = enc->pieces();
  if (auto sent = co_await conn.send(enc->opcode(), pieces); !sent) co_return forward_error(std::move(sent));
  auto size = co_await conn.read_header();
  if (!size) co_return forward_error(std::move(size));
  const RangeLayout layout = range_layout(conn.version());
  // Small bodies, and those on a connection that does not lend, are read in place on the
  // connection's own reader.
  if (!conn.lends() || *size < kLendBytes)
    co_return co_await stream_range_body(conn.reader(), *size, layout, *spec, *sink);
  // Read where large transfers go, beside the other nodes' answers. The
  // transfer's outcome travels beside it: a lent transfer answers an
  // Outcome, which has no room for a streamed end.
  auto end = std::make_shared<std::optional<StreamOutcome>>();
  const std::uint32_t body = *size;
  // Named, not a temporary of the co_await: such temporaries are not kept
  // reliably across the suspension by every compiler we build with.
  NodeConnection::Transfer transfer = [spec, sink, end, body, layout](ByteReader& r, ByteWriter&,
                                                                      Guid&) -> awaitable<Result<Outcome>> {
    // The captures live in the closure, not in the coroutine's frame, so the closure has to stay
    // alive until this coroutine ends.
    auto got = co_await stream_range_body(r, body, layout, *spec, *sink);
    if (!got) co_return forward_error(std::move(got));
    *end = std::move(*got);
    // A placeholder to satisfy the return type; the real result is in `end`, and the value in
    // `out` is not looked at.
    co_return Outcome{DeleteOutcome{false, 0}};
  };
  auto out = co_await conn.lend(std::move(transfer));
  if (!out) co_return forward_error(std::move(out));
  // Guards the dereference below: `end` is filled only if the transfer ran through to a good
  // outcome.
  if (!*end) co_return fail(TextContext{"the streamed answer ended without an outcome"});
  co_return std::move(**end);
}

}  // namespace kvex::proto
