#include "connection.hpp"

#include <chrono>
#include <cstring>
#include <limits>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "kvex/error/server_error.hpp"
#include "kvex/error/utf8.hpp"
#include "kvex/log/logger.hpp"
#include "kvex/proto/proto_error.hpp"
#include "runs.hpp"

namespace kvex::devnode {

using asio::awaitable;
using asio::use_awaitable;

namespace {

constexpr std::string_view kConnTarget = "kvex_devnode::conn";
// Pieces up to this size are copied into the staging buffer rather than
// written from where they lie: a gather-write of many tiny pieces costs more
// than the copy.
constexpr std::size_t kCopyLimit = 4096;
// Room for 16 pieces of the largest copied size. The constructor reserves it once and queue()
// refuses to go beyond it.
constexpr std::size_t kStagingBytes = 64 * 1024;
// Counts entries of the gather-write, not calls of queue(): small pieces that lie side by side in
// the staging buffer share one entry.
constexpr std::size_t kMaxPieces = 256;
// Rows of an insert are read in pieces of about this size.
constexpr std::size_t kInsertChunk = 1 << 20;

// A fault of the node itself; the connection cannot go on.
struct InternalFault {
  std::string text;
  std::string message() const { return text; }
};

// An insert or a delete on a connection opened before the node's current
// term: the client may have sent it before this node copied its shards, and
// the copy may already hold it. Closing makes the client connect anew; what
// it sends then comes after the copy.
struct OpenedInAnotherTerm {
  std::int32_t index;
  std::string message() const {
    return fmt::format(
        "node {} began answering after this connection was opened; inserts and deletes on it may "
        "predate its copy of the shards",
        index);
  }
};

// Lets a coroutine that returns one kind of Result hand on the error of another, such as a failed
// body read inside a handler that returns no value.
template <class T>
std::unexpected<ErrorReport> err(Result<T>&& r) {
  return forward_error(std::move(r));
}

// Which of this node's shards a copy request is for: one this node holds,
// asked for by the shard's other holder (the owner of the replicated shard,
// or the successor that replicates the own one). None for anyone else.
Slot copy_slot(const Placement& p, const CopyRequest& c) {
  if (!p.own || c.index < 0) return Slot::None;
  const auto asker = static_cast<std::uint64_t>(c.index);
  const Slot slot = slot_of(p, c.shard);
  if (slot == Slot::Prev && asker == *p.prev) return slot;
  if (slot == Slot::Own && p.n > 1 && asker == (*p.own + 1) % p.n) return slot;
  return Slot::None;
}

std::uint64_t micros_since(std::chrono::steady_clock::time_point t0) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count());
}

}  // namespace

// May return less than was asked for, so callers that need an exact count go through
// proto::read_exact. With 100 bytes buffered and room for 1 MiB, this call yields the 100 and the
// next one reads from the socket straight into the caller's memory.
awaitable<Result<std::size_t>> ConnReader::read_some(std::span<std::uint8_t> dst) {
  if (dst.empty()) co_return std::size_t{0};
  // The socket is read only once the buffer is used up. A direct read before that would hand out
  // later bytes ahead of the buffered ones.
  if (pos_ == fill_) {
    pos_ = fill_ = 0;
    auto target = dst.size() >= kCapacity ? asio::buffer(dst.data(), dst.size()) : asio::buffer(buf_.data(), kCapacity);
    auto [ec, n] = co_await socket_.async_read_some(target, asio::as_tuple(use_awaitable));
    if (ec == asio::error::eof) co_return std::size_t{0};
    if (ec) co_return std::unexpected(ErrorReport::from_io(proto::io_error_from(ec)));
    if (dst.size() >= kCapacity) co_return n;
    fill_ = n;
  }
  const std::size_t n = std::min(dst.size(), fill_ - pos_);
  std::memcpy(dst.data(), buf_.data() + pos_, n);
  pos_ += n;
  co_return n;
}

// reader_ keeps a reference to socket_, so socket_ must be declared before it and the object must
// stay in place while it is used. The term is taken once, here, and is what later inserts and
// deletes are measured against.
Connection::Connection(asio::ip::tcp::socket socket, std::shared_ptr<Server> server, std::uint64_t id)
    : socket_(std::move(socket)),
      server_(std::move(server)),
      id_(id),
      opened_term_(server_->state().term()),
      reader_(socket_) {
  // The peer may be gone already; with an error code the lookup then gives "?" for the log instead
  // of throwing.
  boost::system::error_code ec;
  const auto ep = socket_.remote_endpoint(ec);
  peer_ = ec ? std::string("?") : fmt::format("{}:{}", ep.address().to_string(), ep.port());
  staging_.reserve(kStagingBytes);
}

awaitable<void> Connection::run() {
  log::debug(kConnTarget, "Connection {} from {} opened", id_, peer_);
  for (;;) {
    auto more = co_await serve_one();
    if (!more) {
      // Bad requests and closings decided by this node are warnings, a lost network connection is
      // only a debug message. A stream that breaks off inside a header or a box request counts as
      // malformed too, because the readers attach MalformedRequest as context.
      if (more.error().find<MalformedRequest>() || more.error().find<InternalFault>() ||
          more.error().find<OpenedInAnotherTerm>()) {
        log::warn(kConnTarget, "Connection {} from {} closed: {}", id_, peer_, more.error().to_string());
      } else {
        log::debug(kConnTarget, "Connection {} from {} lost: {}", id_, peer_, more.error().to_string());
      }
      break;
    }
    if (!*more) {
      log::debug(kConnTarget, "Connection {} from {} closed by the peer", id_, peer_);
      break;
    }
  }
  // Errors are ignored here: the peer may have closed first, and there is nothing left to do about
  // it.
  boost::system::error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  socket_.close(ec);
}

awaitable<Result<bool>> Connection::serve_one() {
  std::array<std::uint8_t, kRequestHeaderSize> raw;
  // The stream may end between requests, but not inside one.
  auto first = co_await reader_.read_some(raw);
  if (!first) co_return err(std::move(first));
  if (*first == 0) co_return false;
  if (auto rest = co_await proto::read_exact(reader_, std::span(raw).subspan(*first)); !rest)
    co_return std::unexpected(std::move(rest.error()).context(MalformedRequest{"request header cut short"}));
  const RequestHeader h = parse_request_header(raw);
  // The announced size includes the opcode, so it is checked before body_size() is relied on.
  if (h.size < 4)
    co_return fail(MalformedRequest{fmt::format("request size {} leaves no room for its opcode", h.size)});
  log::trace(kConnTarget, "Connection {}: opcode {}, {} body bytes", id_, h.opcode, h.body_size());
  // The delay comes before the term check, so a term that begins while the request is held back is
  // still noticed.
  if (const auto d = server_->limits().request_delay; d.count() > 0) {
    asio::steady_timer late(socket_.get_executor(), d);
    co_await late.async_wait(asio::as_tuple(use_awaitable));
  }
  if (h.opcode == proto::OP_INSERT || h.opcode == proto::OP_DELETE) {
    const std::uint64_t term = server_->state().term();
    // Term 0 means the node is not answering. It passes here, and the handler refuses with -1
    // while the connection stays open. A connection opened in term 0 that sends an insert in term
    // 3 is closed. The handlers check again, as the term can change while the body arrives.
    if (term != 0 && term != opened_term_) co_return fail(OpenedInAnotherTerm{server_->state().index()});
  }
  Result<void> done;
  switch (h.opcode) {
    case proto::OP_INSERT: done = co_await on_insert(h); break;
    case proto::OP_DELETE: done = co_await on_delete(h); break;
    case proto::OP_RANGE_QUERY_V1_0: done = co_await on_range(h, proto::RangeLayout::A); break;
    case proto::OP_RANGE_QUERY_V1_1: done = co_await on_range(h, proto::RangeLayout::B); break;
    default: co_return fail(MalformedRequest{fmt::format("unknown opcode {}", h.opcode)});
  }
  if (!done) co_return err(std::move(done));
  co_return true;
}

awaitable<std::shared_ptr<Table>> Connection::find_table(const std::string& name) {
  // The lookup is asked only for names the state does not know, and it may be unset. Callers take
  // a null result as an unknown table.
  if (auto t = server_->state().find(name)) co_return t;
  if (!server_->lookup()) co_return nullptr;
  // Named, not a temporary of the co_await: GCC 12 mishandles those.
  auto found = server_->lookup()(name);
  co_return co_await std::move(found);
}

awaitable<Result<Registrations>> Connection::registrations() {
  // Kept in a named variable for the same reason as in find_table().
  auto read = server_->registrations()();
  co_return co_await std::move(read);
}

awaitable<Result<ByteBuf>> Connection::read_body(std::uint32_t size) {
  // Grown as the bytes arrive: a client that announces a large body but
  // sends little makes the node hold little.
  ByteBuf body;
  while (body.size() < size) {
    const std::size_t at = body.size();
    // A body of 2.5 MiB takes three rounds, of 1, 1 and 0.5 MiB; a size of 0 gives an empty body
    // without reading.
    const std::size_t n = std::min<std::size_t>(size - at, 1 << 20);
    body.resize(at + n);
    auto r = co_await proto::read_exact(reader_, {body.data() + at, n});
    if (!r) co_return std::unexpected(std::move(r.error()).context(MalformedRequest{"request body cut short"}));
  }
  co_return body;
}

// Consumes the rest of a refused request in fixed memory. Without this the leftover bytes would be
// taken for the next request header.
awaitable<Result<void>> Connection::skip(std::uint64_t n) {
  std::array<std::uint8_t, 4096> scratch;
  while (n > 0) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(n, scratch.size()));
    auto got = co_await reader_.read_some({scratch.data(), want});
    if (!got) co_return err(std::move(got));
    if (*got == 0) co_return fail(MalformedRequest{"request body cut short"});
    n -= *got;
  }
  co_return Result<void>{};
}

bool Connection::queue(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return true;
  if (pieces_.size() >= kMaxPieces) return false;
  // A piece of 4096 bytes is copied, one of 4097 is only pointed to, and its owner must keep it
  // until the flush.
  if (bytes.size() > kCopyLimit) {
    pieces_.emplace_back(bytes.data(), bytes.size());
    return true;
  }
  if (staging_.size() + bytes.size() > staging_.capacity()) return false;
  // Within the reserved capacity the staging buffer never moves, so the
  // pieces pointing into it stay valid until the flush.
  const std::size_t at = staging_.size();
  staging_.resize(at + bytes.size());
  std::memcpy(staging_.data() + at, bytes.data(), bytes.size());
  const std::uint8_t* start = staging_.data() + at;
  // Bytes that directly follow the last piece in memory extend it: 8 bytes after a piece of 16
  // make one entry of 24. A large piece in between breaks the adjacency and forces a new entry,
  // which keeps the order of the stream.
  if (at > 0 && !pieces_.empty() &&
      static_cast<const std::uint8_t*>(pieces_.back().data()) + pieces_.back().size() == start) {
    pieces_.back() = asio::const_buffer(pieces_.back().data(), pieces_.back().size() + bytes.size());
  } else {
    pieces_.emplace_back(start, bytes.size());
  }
  return true;
}

awaitable<Result<void>> Connection::emit(std::span<const std::uint8_t> bytes) {
  // A refusal by queue() leaves the batch as it was, so the same bytes can be offered again after
  // the flush without being sent twice.
  if (queue(bytes)) co_return Result<void>{};
  if (auto f = co_await flush(); !f) co_return f;
  queue(bytes);  // an empty batch takes any piece
  co_return Result<void>{};
}

// Both buffers are emptied together and only after the write has finished, since the pieces point
// into the staging buffer. After a failed write they are left as they are; the error travels up
// and ends the connection.
awaitable<Result<void>> Connection::flush() {
  if (!pieces_.empty()) {
    auto [ec, n] = co_await asio::async_write(socket_, pieces_, asio::as_tuple(use_awaitable));
    (void)n;
    if (ec) co_return std::unexpected(ErrorReport::from_io(proto::io_error_from(ec)));
  }
  pieces_.clear();
  staging_.clear();
  co_return Result<void>{};
}

// The header is a local array and the body belongs to the caller, which waits here; the flush at
// the end sends both before either goes away.
awaitable<Result<void>> Connection::answer_fixed(const RequestHeader& h, std::span<const std::uint8_t> body) {
  const auto head = response_header(h.guid, static_cast<std::uint32_t>(body.size()));
  if (auto r = co_await emit(head); !r) co_return r;
  if (auto r = co_await emit(body); !r) co_return r;
  co_return co_await flush();
}

// The body holds the name length, the name, the row count, the row size and then the rows. Lengths
// that contradict the body size end the connection. What can be judged only with the table at hand
// is refused with -1, and the connection goes on.
awaitable<Result<void>> Connection::on_insert(const RequestHeader& h) {
  const std::uint32_t size = h.body_size();
  // Name length, row count and row size; the rows then stream in.
  if (size < 12) co_return fail(MalformedRequest{fmt::format("insert body of {} bytes", size)});
  std::array<std::uint8_t, 4> word;
  if (auto r = co_await proto::read_exact(reader_, word); !r) co_return err(std::move(r));
  const std::uint32_t name_len = load_le<std::uint32_t>(word.data());
  // The check above keeps the subtraction from wrapping. It also bounds the allocation below: a
  // body of 40 bytes allows a name of at most 28.
  if (name_len > size - 12)
    co_return fail(MalformedRequest{fmt::format("table name of {} bytes in an insert body of {}", name_len, size)});
  std::string name(name_len, '\0');
  if (auto r = co_await proto::read_exact(reader_, {reinterpret_cast<std::uint8_t*>(name.data()), name.size()}); !r)
    co_return err(std::move(r));
  std::array<std::uint8_t, 8> counts;
  if (auto r = co_await proto::read_exact(reader_, counts); !r) co_return err(std::move(r));
  const std::uint32_t count = load_le<std::uint32_t>(counts.data());
  const std::uint32_t row_size = load_le<std::uint32_t>(counts.data() + 4);
  // Row bytes still to come: a body of 100 with a name of 8 leaves 80. Kept in 64 bits to be
  // compared with count times row size, which can exceed 32 bits.
  std::uint64_t rest = std::uint64_t{size} - 12 - name_len;

  auto table = co_await find_table(name);
  std::string why;
  // A size of 0 stands for a missing table as well as for one without columns. Both are refused
  // below, before the chunk size is divided by it.
  const std::size_t rs = table ? table->row_size() : 0;
  if (!table) {
    why = "unknown table";
  } else if (rs == 0) {
    why = "the table has no columns";
  } else if (row_size != rs) {
    why = fmt::format("rows of {} bytes, the table's have {}", row_size, rs);
  } else if (std::uint64_t{count} * rs != rest) {
    why = fmt::format("{} rows of {} bytes in {} bytes of row data", count, rs, rest);
  } else if (count > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
    // The answer is a signed 32-bit count in which -1 means refused, so a larger count would turn
    // negative.
    why = fmt::format("{} rows cannot be counted in the answer", count);
  }
  std::array<std::uint8_t, 4> answer;
  if (!why.empty()) {
    log::warn(kConnTarget, "Insert into {} refused: {}", utf8_lossy(name), why);
    if (auto s = co_await skip(rest); !s) co_return s;
    store_le(answer.data(), std::int32_t{-1});
    co_return co_await answer_fixed(h, answer);
  }

  // Rows gather in pending and reach publish() only after the last one has arrived; an insert cut
  // short returns before that.
  PendingRows pending = table->start_insert();
  // A whole number of rows, so that no row is split between two reads: rows of 24 bytes give 43690
  // of them, 1048560 bytes. A row larger than the chunk size still gets a buffer for one.
  ByteBuf chunk(std::max<std::size_t>(1, kInsertChunk / rs) * rs);
  while (rest > 0) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(rest, chunk.size()));
    if (auto r = co_await proto::read_exact(reader_, {chunk.data(), n}); !r)
      co_return std::unexpected(std::move(r.error()).context(MalformedRequest{"insert rows cut short"}));
    table->sort_rows({chunk.data(), n}, pending);
    rest -= n;
  }
  // The rows go in first, and the registrations are read after: when they
  // say the owner of the replicated shard is not registered, it registers
  // later and then copies this node's rows, these among them.
  store_le(answer.data(), std::int32_t{-1});
  const std::uint64_t term = server_->state().term();
  if (term == 0) {
    log::warn(kConnTarget, "Insert into {} refused: {}", name, NotRegistered{server_->state().index()}.message());
    co_return co_await answer_fixed(h, answer);
  }
  // The term may have begun while the rows came in: the copy of the shards
  // may then hold them already.
  if (term != opened_term_) {
    log::warn(kConnTarget, "Insert into {} refused: {}", name, OpenedInAnotherTerm{server_->state().index()}.message());
    co_return co_await answer_fixed(h, answer);
  }
  const RowCounts added = table->publish(std::move(pending));
  const auto reg = co_await registrations();
  // The rows have been published by now, yet the answer is -1: without registrations from the same
  // term the node cannot say which of them are its to count.
  if (!reg || reg->term != term) {
    log::warn(kConnTarget, "Insert into {} not counted: {}", name,
              reg ? NotRegistered{server_->state().index()}.message() : reg.error().to_string());
    co_return co_await answer_fixed(h, answer);
  }
  // Rows of the replicated shard count only while this node answers for it. With 70 own and 30
  // replicated rows the answer is 100 then, and 70 otherwise.
  const std::uint64_t answered = added.own + (server_->state().answers_prev(reg->live) ? added.prev : 0);
  log::debug(kConnTarget, "Insert into {}: {} rows, {} kept in the own shard, {} in the replicated one", name, count,
             added.own, added.prev);
  store_le(answer.data(), static_cast<std::int32_t>(answered));
  co_return co_await answer_fixed(h, answer);
}

awaitable<Result<void>> Connection::on_delete(const RequestHeader& h) {
  std::array<std::uint8_t, 8> answer;
  // Stays -1 until rows have been removed and counted, so each refusal below sends it unchanged.
  // The count is 64 bits wide here, against 32 for inserts.
  store_le(answer.data(), std::int64_t{-1});
  const std::uint32_t size = h.body_size();
  if (size > server_->limits().max_box_body) {
    log::warn(kConnTarget, "Delete refused: a body of {} bytes is over the limit of {}", size,
              server_->limits().max_box_body);
    if (auto s = co_await skip(size); !s) co_return s;
    co_return co_await answer_fixed(h, answer);
  }
  auto body = co_await read_body(size);
  if (!body) co_return err(std::move(body));
  auto req = parse_box_request({body->data(), body->size()});
  if (!req) co_return err(std::move(req));
  auto table = co_await find_table(req->table);
  if (!table) {
    log::warn(kConnTarget, "Delete from {} refused: unknown table", utf8_lossy(req->table));
    co_return co_await answer_fixed(h, answer);
  }
  // As for inserts: the rows go first, the registrations are read after.
  const std::uint64_t term = server_->state().term();
  if (term == 0) {
    log::warn(kConnTarget, "Delete from {} refused: {}", req->table, NotRegistered{server_->state().index()}.message());
    co_return co_await answer_fixed(h, answer);
  }
  if (term != opened_term_) {
    log::warn(kConnTarget, "Delete from {} refused: {}", req->table,
              OpenedInAnotherTerm{server_->state().index()}.message());
    co_return co_await answer_fixed(h, answer);
  }
  // The matcher holds column offsets of this table's schema, so it is built after the lookup and
  // fits only rows of this layout.
  const BoxMatcher m(table->schema(), req->boxes);
  const RowCounts removed = table->remove(m);
  const auto reg = co_await registrations();
  // The rows are already removed at this point; -1 says only that they could not be counted.
  if (!reg || reg->term != term) {
    log::warn(kConnTarget, "Delete from {} not counted: {}", req->table,
              reg ? NotRegistered{server_->state().index()}.message() : reg.error().to_string());
    co_return co_await answer_fixed(h, answer);
  }
  const std::uint64_t answered = removed.own + (server_->state().answers_prev(reg->live) ? removed.prev : 0);
  store_le(answer.data(), static_cast<std::int64_t>(answered));
  co_return co_await answer_fixed(h, answer);
}

awaitable<Result<void>> Connection::on_range(const RequestHeader& h, proto::RangeLayout layout) {
  const auto t0 = std::chrono::steady_clock::now();
  RangeAnswer a{layout};
  a.query_id = fmt::format("devnode-{}-{}", server_->state().index(), server_->next_query_id());
  const std::uint32_t size = h.body_size();
  std::shared_ptr<Table> table;
  std::vector<SegmentView> views;
  std::optional<BoxMatcher> matcher;
  std::optional<BoxRequest> req;
  bool copy = false;
  if (size > server_->limits().max_box_body) {
    if (auto s = co_await skip(size); !s) co_return s;
    a.status = static_cast<std::uint32_t>(StatusCode::ClientQueryTooLong);
    a.message = fmt::format("a range query of {} bytes is over the limit of {}", size, server_->limits().max_box_body);
  } else {
    auto body = co_await read_body(size);
    if (!body) co_return err(std::move(body));
    auto parsed = parse_box_request({body->data(), body->size()});
    if (!parsed) co_return err(std::move(parsed));
    req = std::move(*parsed);
    NodeState& state = server_->state();
    const auto c = parse_copy_request(req->table);
    const Slot slot = c ? copy_slot(state.placement(), *c) : Slot::None;
    if (slot != Slot::None) {
      if (slot == Slot::Prev) state.note_copy_by_prev();
      // Answering, this node holds every row of the shard. Not answering,
      // it holds what it kept from a term of its own, if anything, and
      // nothing newer can come to it but from the asking node: the asker
      // takes those rows when it holds none of its own, and otherwise
      // keeps its own.
      if (state.term() != 0 || (!c->holds_rows && state.holds_whole(slot))) {
        copy = true;
        table = co_await find_table(c->table);
      } else {
        a.status = static_cast<std::uint32_t>(StatusCode::ExternalNoDatabase);
        a.message = kNothingNewerToCopy;
      }
    } else if (state.term() == 0) {
      // Not answering yet (or no more): the table may not even be known.
      a.status = static_cast<std::uint32_t>(StatusCode::ExternalNoDatabase);
      a.message = NotRegistered{state.index()}.message();
    } else if (!c) {
      table = co_await find_table(req->table);
    }
    if (!table && a.status == 0) {
      // A copy request from a node that holds none of the shard with this
      // one names no table either.
      a.status = static_cast<std::uint32_t>(StatusCode::ExternalUnknownTable);
      a.message = utf8_lossy(req->table);
    }
  }
  bool with_prev = false;
  if (table) {
    if (copy) {
      // A neighbour copying its shards: every row this node holds, whatever
      // the registrations say.
      with_prev = true;
    } else if (auto reg = co_await registrations()) {
      with_prev = server_->state().answers_prev(reg->live);
    } else {
      log::warn(kConnTarget, "Range query on {} refused: {}", req->table, reg.error().to_string());
      a.status = static_cast<std::uint32_t>(StatusCode::ExternalNoDatabase);
      a.message = reg.error().to_string();
      table = nullptr;
    }
  }
  if (table) {
    matcher.emplace(table->schema(), req->boxes);
    if (!matcher->none()) table->snapshot(with_prev, views);
    // First pass: how much goes out, which the frame states up front.
    RunCursor count(views, table->row_size(), *matcher);
    while (auto run = count.next()) {
      a.rows += run->size() / table->row_size();
      a.data_bytes += run->size();
      ++a.chunks;
    }
    a.rtype = &table->schema().rtype();
    a.row_type_name = table->schema().name();
  }
  a.exec_time = micros_since(t0);
  auto frame = encode_range_frame(a);
  if (!frame) {
    log::warn(kConnTarget, "Range query on {}: {} rows ({} bytes) do not fit one response", req->table, a.rows,
              a.data_bytes);
    RangeAnswer over{layout};
    over.status = static_cast<std::uint32_t>(StatusCode::RuntimeTempBufferOverflow);
    over.message = fmt::format("{} rows of {} bytes do not fit one response", a.rows, a.data_bytes);
    over.query_id = a.query_id;
    over.exec_time = a.exec_time;
    a = std::move(over);
    views.clear();
    frame = encode_range_frame(a);
  }
  const auto header = response_header(h.guid, frame->body_size);
  if (auto r = co_await emit(header); !r) co_return r;
  if (auto r = co_await emit({frame->head.data(), frame->head.size()}); !r) co_return r;
  // Second pass over the same snapshot: the same runs, now written from
  // where they lie.
  std::uint64_t sent = 0, chunks = 0;
  if (table && !views.empty()) {
    RunCursor runs(views, table->row_size(), *matcher);
    std::array<std::uint8_t, 4> len;
    while (auto run = runs.next()) {
      // Most runs fit the batch: no suspension for them.
      store_le(len.data(), static_cast<std::uint32_t>(run->size()));
      const bool chunked = layout == proto::RangeLayout::A;
      if (chunked && !queue(len)) {
        if (auto r = co_await emit(len); !r) co_return r;
      }
      if (!queue(*run)) {
        if (auto r = co_await emit(*run); !r) co_return r;
      }
      sent += run->size();
      ++chunks;
    }
  }
  if (sent != a.data_bytes || (layout == proto::RangeLayout::A && chunks != a.chunks))
    co_return fail(InternalFault{"the rows changed between counting and sending"});
  if (auto r = co_await emit({frame->tail.data(), frame->tail.size()}); !r) co_return r;
  if (auto r = co_await flush(); !r) co_return r;
  log::debug(kConnTarget, "Range query on {}: {} rows, {} bytes", table ? table->schema().name() : std::string("?"),
             a.rows, a.data_bytes);
  co_return Result<void>{};
}

}  // namespace kvex::devnode
