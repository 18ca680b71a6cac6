// Reading a node's responses.
//
// Decoders are coroutines over the small ByteReader interface, so tests can
// drive them with scripted streams that split reads anywhere and fail at any
// step. BodyReader keeps the byte accounting of one response body: every
// field is checked against what is left of the declared size before it is
// read or allocated, and the unread rest is drained at the end.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "kvex/error/error_report.hpp"
#include "kvex/proto/mapped_block.hpp"
#include "kvex/types/row_type.hpp"

namespace kvex::proto {

namespace asio = boost::asio;

// The row type a stream's answers last described, and the bytes it was
// decoded from: a node answers every query of a table with the same
// description, which is then compared rather than decoded again.
struct RowTypeMemo {
  std::vector<std::uint8_t> bytes;
  std::optional<RowType> rtype;
  // What the last range answer said at its end.
  std::string query_id;
  std::uint64_t exec_time = 0;
};

// What goes over one connection during the exchanges of a call whose
// caller shows how far it has come: counted by the connection's reader and
// writer as the bytes go, read by the caller at any time.
struct ExchangeCounters {
  static constexpr std::uint64_t kUnknown = ~std::uint64_t{0};
  std::atomic<std::uint64_t> received{0}, sent{0};
  std::atomic<std::uint64_t> request_bytes{kUnknown};   // the request's frame
  std::atomic<std::uint64_t> answer_bytes{kUnknown};    // the answer's body, from its header
  std::atomic<std::uint64_t> rows_announced{kUnknown};  // where the answer says before its rows
};

class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Reads at least one byte into `dst` (which is not empty), or returns 0 at
  // the end of the stream.
  virtual asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> dst) = 0;
  // Fills all of `dst` from what has already arrived, without waiting, and
  // returns true; or takes nothing and returns false. The readers' fast
  // path: a field that is already here costs no coroutine.
  virtual bool try_take(std::span<std::uint8_t>) { return false; }
  // The bytes that have already arrived and are not read yet, to be read
  // in place (empty when the reader keeps none); skip() then takes `n` of
  // them.
  virtual std::span<const std::uint8_t> peek() const { return {}; }
  virtual void skip(std::size_t n) { (void)n; }
  // What the stream's row types were last decoded from, kept by readers
  // that see many answers alike (nothing kept: null).
  virtual RowTypeMemo* row_types() { return nullptr; }
  // Where the bytes read are counted for a caller (none: null).
  virtual ExchangeCounters* counters() { return nullptr; }
};

// Fills `dst`; an end of stream before that is "early eof".
asio::awaitable<Result<void>> read_exact(ByteReader& r, std::span<std::uint8_t> dst);

// The reader of a node connection: a 65,536-byte buffer over the socket and
// an idle deadline that moves only when bytes are delivered. A read that
// would wait past the deadline fails with "idle timeout".
//
// Bytes the socket already holds are taken without waiting. A peer that
// keeps the socket full would so keep the executor to itself (and with it
// the session's pings to the coordination service and the other nodes'
// exchanges), so after `yield_every` bytes taken without waiting the reader
// lets the executor run what else is ready before it reads on.
//
// The deadline is watched by one timer per connection that is set only when
// a wait begins and none is set yet; moving the deadline costs nothing, and
// a timer that finds it moved sets itself again. Waits for data are plain
// socket waits, which the timer cancels once the deadline has passed (and
// which the caller's cancellation reaches directly). A timer left parked
// after the last wait lasts until that deadline, or until the reader goes.
class SocketReader final : public ByteReader {
 public:
  static constexpr std::size_t kCapacity = 65536;
  static constexpr std::size_t kYieldEvery = std::size_t{1} << 20;

  SocketReader(asio::ip::tcp::socket& socket, std::chrono::nanoseconds timeout, std::size_t yield_every = kYieldEvery);
  ~SocketReader() override;
  SocketReader(const SocketReader&) = delete;
  SocketReader& operator=(const SocketReader&) = delete;

  asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> dst) override;
  bool try_take(std::span<std::uint8_t> dst) override;
  std::span<const std::uint8_t> peek() const override { return {buf_.get() + pos_, fill_ - pos_}; }
  // Reads what the socket has next behind the bytes already here (waiting
  // for it as read_some does), so that peek() sees more: the bytes added,
  // 0 at the end of the stream. Nothing is added when the buffer is full.
  asio::awaitable<Result<std::size_t>> fill();
  void skip(std::size_t n) override;
  RowTypeMemo* row_types() override { return &row_types_; }
  ExchangeCounters* counters() override { return counters_; }
  void count_into(ExchangeCounters* c) { counters_ = c; }

  // Moves the deadline to now plus the timeout.
  void rearm();
  std::size_t buffered() const { return fill_ - pos_; }
  // The bytes received but not read yet, for another reader of the same
  // stream to go on with; this reader is left with none.
  std::vector<std::uint8_t> take_buffered();
  // Gives this reader, which holds nothing, bytes to read before the
  // socket's (at most kCapacity).
  void put_back(std::span<const std::uint8_t> bytes);
  // Bytes taken from the socket so far.
  std::uint64_t received() const { return received_; }

 private:
  asio::awaitable<Result<std::size_t>> socket_read(std::span<std::uint8_t> dst);
  void watch();

  asio::ip::tcp::socket& socket_;
  std::unique_ptr<std::uint8_t[]> buf_;
  std::size_t pos_ = 0;
  std::size_t fill_ = 0;
  std::chrono::nanoseconds timeout_;
  std::chrono::steady_clock::time_point deadline_;
  asio::steady_timer timer_;
  std::size_t yield_every_;
  std::size_t unyielded_ = 0;  // bytes taken since the executor last ran anything else
  std::uint64_t received_ = 0;
  RowTypeMemo row_types_;
  ExchangeCounters* counters_ = nullptr;
  bool waiting_ = false;    // a socket wait is pending
  bool watching_ = false;   // the timer is set
  bool timed_out_ = false;  // the timer cancelled the pending wait
  // Cleared when the reader goes: a timer completion already queued then
  // must not touch it.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// One response body of a declared size.
//
// Every size a body declares, its own and its fields', is believed only as
// far as the bytes bear it out: what a field is read into grows with what
// has arrived, a bounded piece at a time, so a peer that announces much and
// sends little costs little memory and little address space.
class BodyReader {
 public:
  // The piece a buffer grows by before any of its bytes have arrived; the
  // pieces after it grow with what has arrived.
  static constexpr std::size_t kGrowStep = std::size_t{64} << 10;
  // Large fields are read in pieces of this size, their pages made present
  // first.
  static constexpr std::size_t kPrefaultPiece = std::size_t{4} << 20;

  // `grow_step`: see bytes_into; other values are for tests.
  BodyReader(ByteReader& r, std::uint32_t size, std::size_t grow_step = kGrowStep)
      : r_(r), size_(size), grow_step_(std::max<std::size_t>(grow_step, 1)) {}

  std::uint64_t consumed() const { return consumed_; }
  std::uint64_t left() const { return consumed_ >= size_ ? 0 : size_ - consumed_; }

  // Fixed-width little-endian fields; failures are "raw read failed".
  asio::awaitable<Result<std::uint8_t>> u8();
  asio::awaitable<Result<std::uint32_t>> u32();
  asio::awaitable<Result<std::uint64_t>> u64();
  asio::awaitable<Result<std::int32_t>> i32();
  asio::awaitable<Result<std::int64_t>> i64();
  asio::awaitable<Result<void>> bytes(std::span<std::uint8_t> dst);
  // Fills `dst` if it fits the body and has already arrived; takes nothing
  // otherwise.
  bool try_bytes(std::span<std::uint8_t> dst);
  // A 32-bit byte count and that many bytes of UTF-8.
  asio::awaitable<Result<std::string>> text();
  // Reads `n` bytes to the end of `out`, which grows as they arrive: the
  // grow step ahead of what has arrived, then three times what has
  // arrived. What has arrived then moves to the larger buffer in pieces of
  // an eighth of the grow step, with the executor free in between. `Buf` is
  // ByteBuf or std::string.
  template <class Buf>
  asio::awaitable<Result<void>> bytes_into(Buf& out, std::uint64_t n);
  // Reads `n` bytes into `out` (empty), whose mapping grows as they arrive,
  // to twice what has arrived (at least the grow step), without a copy of
  // what has arrived on the way.
  asio::awaitable<Result<void>> block_into(MappedBlock& out, std::uint64_t n);

  // Fails when `n` more bytes do not fit what is left of the declared size;
  // `what` names the field.
  Result<void> check_fits(std::uint64_t n, const char* what) const;

  // All that is left of the body, when it has arrived already: a view into
  // the reader's buffer, for a TailReader to read with no coroutine; empty
  // otherwise (and when nothing is left). took(n) then consumes what the
  // tail reader read, and the rest of the view is drained with finish().
  std::span<const std::uint8_t> rest_here() const;
  void took(std::size_t n);
  ByteReader& reader() { return r_; }

  // Skips what is left of the declared size, with a warning.
  asio::awaitable<Result<void>> finish();

 private:
  ByteReader& r_;
  std::uint64_t size_;
  std::size_t grow_step_;
  std::uint64_t consumed_ = 0;
};

// The end of a body that has arrived whole, read in place with the checks
// and texts of BodyReader's fields.
class TailReader {
 public:
  explicit TailReader(std::span<const std::uint8_t> bytes) : b_(bytes) {}
  std::size_t consumed() const { return at_; }
  std::size_t left() const { return b_.size() - at_; }
  Result<std::uint8_t> u8() { return fixed<std::uint8_t>(); }
  Result<std::uint32_t> u32() { return fixed<std::uint32_t>(); }
  Result<std::uint64_t> u64() { return fixed<std::uint64_t>(); }
  // A 32-bit byte count and that many bytes of UTF-8.
  Result<std::string> text();
  // The same, skipped over: its bytes, unchecked.
  Result<std::span<const std::uint8_t>> skip_text();
  Result<void> check_fits(std::uint64_t n, const char* what) const;
  // The next `n` bytes, which the caller has checked fit.
  std::span<const std::uint8_t> take(std::size_t n) {
    auto out = b_.subspan(at_, n);
    at_ += n;
    return out;
  }
  // Whether the bytes ahead begin with `prefix`.
  bool starts_with(std::span<const std::uint8_t> prefix) const {
    return prefix.size() <= left() && std::equal(prefix.begin(), prefix.end(), b_.begin() + at_);
  }
  std::span<const std::uint8_t> seen_since(std::size_t from) const { return b_.subspan(from, at_ - from); }

 private:
  template <class T>
  Result<T> fixed() {
    if (auto fit = check_fits(sizeof(T), "field"); !fit) return forward_error(std::move(fit));
    const T v = load_le<T>(b_.data() + at_);
    at_ += sizeof(T);
    return v;
  }
  std::span<const std::uint8_t> b_;
  std::size_t at_ = 0;
};

// Reads and discards `n` bytes in pieces of at most 1,024, after a warning.
asio::awaitable<Result<void>> drain(ByteReader& r, std::uint64_t n);

}  // namespace kvex::proto
