/*
 * Takes bytes off a node's socket and hands them out as size-checked fields of one response body.
 * SocketReader keeps a buffer filled through socket_read, the one place that reads the socket;
 * BodyReader sits on a ByteReader and charges each field against the declared size. A field is
 * first tried from bytes already buffered, and only when that fails does a coroutine go for more.
 * TailReader makes the same checks on a span with no stream behind it. Errors travel up as Result
 * values, and a failed read may leave the stream partway through a field.
 */
#include "kvex/proto/reader.hpp"
#include "kvex/log/targets.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstring>
#include <new>
#include <stdexcept>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kvex/error/utf8.hpp"
#include "kvex/log/logger.hpp"
#include "kvex/proto/proto_error.hpp"
#include "kvex/rows/rows.hpp"
#include "kvex/types/row_type.hpp"
#include "kvex/util/huge_pages.hpp"

namespace kvex::proto {

using asio::awaitable;

// Loops because read_some may deliver less than asked: if 10 bytes arrive as 4 and 6, dst shrinks
// to 6 and then to empty. An empty dst succeeds without a read.
awaitable<Result<void>> read_exact(ByteReader& r, std::span<std::uint8_t> dst) {
  while (!dst.empty()) {
    auto n = co_await r.read_some(dst);
    if (!n) co_return forward_error(std::move(n));
    if (*n == 0) co_return std::unexpected(ErrorReport::from_io(IoError::early_eof()));
    dst = dst.subspan(*n);
  }
  co_return Result<void>{};
}

// The socket is held by reference and must outlive the reader. The idle deadline starts here, not
// at the first read.
SocketReader::SocketReader(asio::ip::tcp::socket& socket, std::chrono::nanoseconds timeout, std::size_t yield_every)
    : socket_(socket),
      buf_(new std::uint8_t[kCapacity]()),
      timeout_(timeout),
      deadline_(std::chrono::steady_clock::now() + timeout),
      timer_(socket.get_executor()),
      yield_every_(std::max<std::size_t>(yield_every, 1)) {}

// Destroying timer_ cancels its wait, but the handler may still run later; it holds its own share
// of this flag and tests it before touching any member.
SocketReader::~SocketReader() { *alive_ = false; }

void SocketReader::rearm() { deadline_ = std::chrono::steady_clock::now() + timeout_; }

void SocketReader::watch() {
  if (watching_) return;
  watching_ = true;
  // Suppose the timeout is 10 s and the timer is set for second 10. Bytes at second 7 move
  // deadline_ to 17 but leave the timer alone; it fires at 10, finds 10 < 17, and sets itself for
  // 17.
  timer_.expires_at(deadline_);
  timer_.async_wait([this, alive = alive_](boost::system::error_code ec) {
    if (!*alive) return;
    watching_ = false;
    if (ec || !waiting_) return;  // nothing to watch until the next wait
    if (std::chrono::steady_clock::now() >= deadline_) {
      timed_out_ = true;
      boost::system::error_code ignored;
      socket_.cancel(ignored);
    } else {
      watch();  // bytes came meanwhile: the deadline moved
    }
  });
}

awaitable<Result<std::size_t>> SocketReader::socket_read(std::span<std::uint8_t> dst) {
  for (;;) {
    if (unyielded_ >= yield_every_) {
      unyielded_ = 0;
      // Posting puts this coroutine behind work already queued; the loop then goes on to the read
      // with the count back at 0.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
    // Take what the socket already holds without waiting.
    boost::system::error_code ec;
    // In blocking mode the read_some below would hold up the whole thread on an empty socket
    // instead of reporting would_block.
    if (!socket_.non_blocking()) socket_.non_blocking(true, ec);
    const std::size_t n = ec ? 0 : socket_.read_some(asio::buffer(dst.data(), dst.size()), ec);
    if (!ec) {
      unyielded_ += n;
      received_ += n;
      if (counters_) counters_->received.fetch_add(n, std::memory_order_relaxed);
      co_return n;
    }
    // End of stream is no error at this level: 0 goes up, and read_exact or drain decides that it
    // came too early.
    if (ec == asio::error::eof) co_return std::size_t{0};
    if (ec != asio::error::would_block && ec != asio::error::try_again)
      co_return std::unexpected(ErrorReport::from_io(io_error_from(ec)));
    // Nothing there yet: wait for data, or until the timer finds the
    // deadline passed.
    if (std::chrono::steady_clock::now() >= deadline_)
      co_return std::unexpected(ErrorReport::from_io(IoError::idle_timeout()));
    unyielded_ = 0;  // waiting lets everything else run
    watch();
    waiting_ = true;
    timed_out_ = false;
    auto [wec] = co_await socket_.async_wait(asio::ip::tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
    waiting_ = false;
    // The timer and a caller's cancellation both end the wait with operation_aborted; timed_out_,
    // cleared just before this wait, tells them apart.
    if (wec == asio::error::operation_aborted && timed_out_)
      co_return std::unexpected(ErrorReport::from_io(IoError::idle_timeout()));
    if (wec) co_return std::unexpected(ErrorReport::from_io(io_error_from(wec)));
    // Data arrived; the next attempt takes it.
  }
}

awaitable<Result<std::size_t>> SocketReader::read_some(std::span<std::uint8_t> dst) {
  if (dst.empty()) co_return std::size_t{0};
  std::size_t n = 0;
  if (pos_ == fill_) {
    pos_ = fill_ = 0;
    // A dst at least as large as the buffer is filled straight from the socket, which saves a
    // copy. pos_ and fill_ are both 0 then, so the memcpy step below is passed over.
    if (dst.size() >= kCapacity) {
      auto r = co_await socket_read(dst);
      if (!r) co_return r;
      n = *r;
    } else {
      auto r = co_await socket_read({buf_.get(), kCapacity});
      if (!r) co_return r;
      fill_ = *r;
    }
  }
  if (pos_ < fill_) {
    n = std::min(dst.size(), fill_ - pos_);
    std::memcpy(dst.data(), buf_.get() + pos_, n);
    pos_ += n;
  }
  if (n > 0) rearm();
  co_return n;
}

// Moves the unread bytes, so a span taken from peek() before this call no longer shows the same
// data.
awaitable<Result<std::size_t>> SocketReader::fill() {
  if (pos_ > 0) {
    // What is here moves to the front, to make room behind it.
    std::memmove(buf_.get(), buf_.get() + pos_, fill_ - pos_);
    fill_ -= pos_;
    pos_ = 0;
  }
  // A full buffer gives the same 0 as the end of the stream; buffered() == kCapacity tells a
  // caller which it was.
  if (fill_ == kCapacity) co_return std::size_t{0};
  auto r = co_await socket_read({buf_.get() + fill_, kCapacity - fill_});
  if (!r) co_return r;
  fill_ += *r;
  if (*r > 0) rearm();
  co_return *r;
}

std::vector<std::uint8_t> SocketReader::take_buffered() {
  std::vector<std::uint8_t> out(buf_.get() + pos_, buf_.get() + fill_);
  pos_ = fill_ = 0;
  return out;
}

// Writes from the start of the buffer, so unread bytes would be lost; hence the demand that none
// are left.
void SocketReader::put_back(std::span<const std::uint8_t> bytes) {
  assert(pos_ == fill_ && bytes.size() <= kCapacity);
  if (!bytes.empty()) std::memcpy(buf_.get(), bytes.data(), bytes.size());
  pos_ = 0;
  fill_ = bytes.size();
}

bool SocketReader::try_take(std::span<std::uint8_t> dst) {
  if (dst.empty() || fill_ - pos_ < dst.size()) return false;
  std::memcpy(dst.data(), buf_.get() + pos_, dst.size());
  pos_ += dst.size();
  rearm();
  return true;
}

void SocketReader::skip(std::size_t n) {
  pos_ += std::min(n, fill_ - pos_);
  rearm();
}

// The buffer may already hold the start of the next response, so the view is cut to this body:
// with 40 bytes left and 100 buffered, it covers the first 40.
std::span<const std::uint8_t> BodyReader::rest_here() const {
  const auto here = r_.peek();
  const std::uint64_t rest = left();
  if (rest == 0 || here.size() < rest) return {};
  return here.first(static_cast<std::size_t>(rest));
}

void BodyReader::took(std::size_t n) {
  r_.skip(n);
  consumed_ += n;
}

Result<void> TailReader::check_fits(std::uint64_t n, const char* what) const {
  if (n <= left()) return {};
  return fail(ProtocolViolation{
      fmt::format("{} of {} bytes does not fit the {} bytes left of the response body", what, n, left())});
}

// The view points into the caller's bytes and lives only as long as they do.
Result<std::span<const std::uint8_t>> TailReader::skip_text() {
  auto len = u32();
  if (!len) return forward_error(std::move(len));
  if (auto fit = check_fits(*len, "text"); !fit) return forward_error(std::move(fit));
  auto out = b_.subspan(at_, *len);
  at_ += *len;
  return out;
}

Result<std::string> TailReader::text() {
  auto bytes = skip_text();
  if (!bytes) return forward_error(std::move(bytes));
  if (auto bad = check_utf8(*bytes)) return std::unexpected(ErrorReport(*bad).context(ProtoError::invalid_utf8()));
  return std::string(bytes->begin(), bytes->end());
}

// Compares n with what is left instead of adding it to consumed_, so a huge n cannot wrap around.
// Callers run this before they allocate.
Result<void> BodyReader::check_fits(std::uint64_t n, const char* what) const {
  if (n <= left()) return {};
  return fail(ProtocolViolation{
      fmt::format("{} of {} bytes does not fit the {} bytes left of the response body", what, n, left())});
}

// The size test comes first, since the reader knows nothing of body limits and would hand out
// bytes of the next response.
bool BodyReader::try_bytes(std::span<std::uint8_t> dst) {
  if (dst.size() > left() || !r_.try_take(dst)) return false;
  consumed_ += dst.size();
  return true;
}

// consumed_ moves only on success. After a failure the stream may have advanced without it, so the
// body cannot be read further.
awaitable<Result<void>> BodyReader::bytes(std::span<std::uint8_t> dst) {
  if (auto fit = check_fits(dst.size(), "field"); !fit) co_return fit;
  if (try_bytes(dst)) co_return Result<void>{};
  auto r = co_await read_exact(r_, dst);
  if (!r) co_return std::unexpected(std::move(r.error()).context(ProtoError::raw_read_failed()));
  consumed_ += dst.size();
  co_return r;
}

namespace {

template <class T>
awaitable<Result<T>> fixed(BodyReader& b) {
  std::array<std::uint8_t, sizeof(T)> raw;
  if (b.try_bytes(raw)) co_return load_le<T>(raw.data());
  auto r = co_await b.bytes(raw);
  if (!r) co_return forward_error(std::move(r));
  co_return load_le<T>(raw.data());
}

}  // namespace

// These are plain functions that return the awaitable of fixed(), which avoids a second coroutine
// frame per field.
awaitable<Result<std::uint8_t>> BodyReader::u8() { return fixed<std::uint8_t>(*this); }
awaitable<Result<std::uint32_t>> BodyReader::u32() { return fixed<std::uint32_t>(*this); }
awaitable<Result<std::uint64_t>> BodyReader::u64() { return fixed<std::uint64_t>(*this); }
awaitable<Result<std::int32_t>> BodyReader::i32() { return fixed<std::int32_t>(*this); }
awaitable<Result<std::int64_t>> BodyReader::i64() { return fixed<std::int64_t>(*this); }

awaitable<Result<std::string>> BodyReader::text() {
  std::array<std::uint8_t, 4> raw;
  std::uint32_t len;
  if (try_bytes(raw)) {
    len = load_le<std::uint32_t>(raw.data());
  } else {
    auto l = co_await u32();
    if (!l) co_return forward_error(std::move(l));
    len = *l;
  }
  if (auto fit = check_fits(len, "text"); !fit) co_return forward_error(std::move(fit));
  std::string s;
  // A short text that has arrived whole is taken at once.
  if (len <= grow_step_) {
    s.resize(len);
    if (!try_bytes({reinterpret_cast<std::uint8_t*>(s.data()), s.size()})) s.clear();
  }
  // A length of 0 passes here too: try_bytes refuses an empty span, but the cleared string already
  // has the right size.
  if (s.size() != len) {
    auto r = co_await bytes_into(s, len);
    if (!r) co_return forward_error(std::move(r));
  }
  if (auto bad = check_utf8(s)) co_return std::unexpected(ErrorReport(*bad).context(ProtoError::invalid_utf8()));
  co_return s;
}

namespace {

// Gives `out` room for `cap` bytes. What it holds moves to the larger buffer
// piece by piece, letting the executor run what else is ready in between:
// where fresh pages are slow to come by, one move of hundreds of MiB would
// keep the session's pings to the coordination service waiting past its
// timeout.
template <class Buf>
awaitable<void> make_room(Buf& out, std::size_t cap, std::size_t piece) {
  if (out.capacity() >= cap) co_return;
  if (out.size() <= piece) {
    out.reserve(cap);  // exactly this much: resize alone may double the capacity
    co_return;
  }
  Buf fresh;
  fresh.reserve(cap);
  for (std::size_t at = 0; at < out.size(); at += piece) {
    const std::size_t k = std::min(piece, out.size() - at);
    fresh.insert(fresh.end(), out.begin() + static_cast<std::ptrdiff_t>(at),
                 out.begin() + static_cast<std::ptrdiff_t>(at + k));
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
  // Until this swap `out` still owns the old bytes, so both buffers exist during the move and
  // nothing else may change `out` meanwhile.
  out.swap(fresh);
}

}  // namespace

// With a grow step of 65,536 and n = 1,000,000, the steps are 65,536, then 196,608 (three times
// what came), then the remaining 737,856.
template <class Buf>
awaitable<Result<void>> BodyReader::bytes_into(Buf& out, std::uint64_t n) {
  if (auto fit = check_fits(n, "field"); !fit) co_return fit;
  const std::size_t base = out.size();
  std::size_t got = 0;
  while (got < n) {
    const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(n - got, std::max(grow_step_, 3 * got)));
    co_await make_room(out, base + got + step, std::max<std::size_t>(grow_step_ / 8, 1));
    // The capacity is already there, so this does not reallocate, and the pointers taken below
    // hold for the whole step.
    out.resize(base + got + step);
    // Fresh pages are made present a piece at a time, just before the bytes
    // come into them.
    for (std::size_t done = 0; done < step;) {
      const std::size_t piece = std::min(step - done, kPrefaultPiece);
      auto* at = reinterpret_cast<std::uint8_t*>(out.data()) + base + got + done;
      if (piece == kPrefaultPiece) prefault(at, piece);
      auto r = co_await bytes({at, piece});
      if (!r) {
        // Only `out` is put back; the bytes already taken from the stream are not.
        out.resize(base);  // the field comes whole or not at all
        co_return r;
      }
      done += piece;
    }
    got += step;
  }
  co_return Result<void>{};
}

// The same n of 1,000,000 takes five steps here, reaching 65,536, 131,072, 262,144, 524,288 and
// then the end. On failure `out` keeps the size of the pieces that arrived whole, unlike
// bytes_into.
awaitable<Result<void>> BodyReader::block_into(MappedBlock& out, std::uint64_t n) {
  if (auto fit = check_fits(n, "row data"); !fit) co_return fit;
  std::size_t got = 0;
  while (got < n) {
    const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(n - got, std::max(grow_step_, got)));
    if (auto room = out.reserve(got + step); !room) co_return room;
    for (std::size_t done = 0; done < step;) {
      const std::size_t piece = std::min(step - done, kPrefaultPiece);
      std::uint8_t* at = out.data() + got + done;
      if (piece == kPrefaultPiece) prefault(at, piece);
      auto r = co_await bytes({at, piece});
      if (!r) co_return r;
      done += piece;
      out.set_size(got + done);
    }
    got += step;
  }
  co_return Result<void>{};
}

// The template's body is in this source file, so another Buf type used elsewhere needs its own
// line here to link.
template awaitable<Result<void>> BodyReader::bytes_into(ByteBuf&, std::uint64_t);
template awaitable<Result<void>> BodyReader::bytes_into(std::string&, std::uint64_t);

awaitable<Result<void>> BodyReader::finish() {
  if (consumed_ >= size_) co_return Result<void>{};
  const std::uint64_t rest = size_ - consumed_;
  // Set before draining, so a second finish() does nothing, even after a failed drain.
  consumed_ = size_;
  co_return co_await drain(r_, rest);
}

awaitable<Result<void>> drain(ByteReader& r, std::uint64_t n) {
  log::warn(log::targets::kProtocol, "Draining unknown trailing message bytes: {}", n);
  std::array<std::uint8_t, 1024> scratch{};
  while (n > 0) {
    // Never asks for more than n, which keeps the next response's bytes in the reader: 2,500 bytes
    // go as 1,024, 1,024 and 452 if each read is full.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(n, scratch.size()));
    auto got = co_await r.read_some({scratch.data(), want});
    if (!got) co_return std::unexpected(std::move(got.error()).context(ProtoError::raw_read_failed()));
    if (*got == 0) co_return fail(ProtoError::raw_read_failed());
    n -= *got;
  }
  co_return Result<void>{};
}

}  // namespace kvex::proto
