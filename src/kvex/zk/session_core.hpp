// The protocol state of one ZooKeeper session, with no socket and no clock
// of its own: the time comes in with every call. (A request carries a
// parked timer, but only as the place its waiter sleeps; the core never
// waits on it.)
//
// It is told what happens (a session granted, a frame received, the time,
// a connection lost) and answers with what to do: the bytes to write next,
// when to look again, a connection to drop. Replies are matched to their
// requests here, watch and session events are delivered, pings and the
// silence of a server are timed, SetWatches2 batches are made for a new
// connection and local expiry is decided. The coroutine client around it
// only moves bytes and waits; tests drive it with bytes and time points.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "kvex/error/error_report.hpp"
#include "kvex/zk/error.hpp"
#include "kvex/zk/path.hpp"
#include "kvex/zk/records.hpp"
#include "kvex/zk/watch.hpp"

namespace kvex::zk {

// ZooKeeper's own limit on a request frame (jute.maxbuffer); the server
// drops a connection that sends more.
inline constexpr std::size_t kMaxRequestSize = 0xfffff;

// AuthFailed: a server refused the credentials; nothing more is tried.
enum class SessionState : std::uint8_t { Connecting, Connected, Expired, Closed, AuthFailed };

namespace detail {

using Clock = std::chrono::steady_clock;

// SetWatches2 batches stay well below the server's frame limit.
inline constexpr std::size_t kSetWatchesBudget = 128 * 1024;

// One request, from its submission to its result; whoever waits for it
// parks on `done`, which completing it wakes.
struct Request {
  Request(const asio::any_io_executor& ex, OpCode o, Bytes b)
      : op(o), body(std::move(b)), done(ex, Clock::time_point::max()) {}

  void complete(Result<Bytes> r) {
    if (result) return;
    result = std::move(r);
    done.cancel();
  }

  OpCode op;
  Bytes body;
  std::int32_t xid = 0;
  Clock::time_point deadline{};
  std::optional<Result<Bytes>> result;
  asio::steady_timer done;            // parked; cancelled when the result is in
  std::shared_ptr<WatchState> watch;  // registered when an addWatch succeeds
};

class SessionCore {
 public:
  SessionCore(Chroot chroot, std::chrono::milliseconds timeout, bool local_expiry)
      : timeout_(timeout), asked_timeout_(timeout), chroot_(std::move(chroot)), local_expiry_(local_expiry) {}

  // ---- The handshake of a connection.
  // What to ask of a server: a new session, or ours again.
  ConnectRequest connect_request() const;
  // The server granted the session: it is connected, with the timeout the
  // server chose; the watches are registered again before any request.
  void granted(const ConnectResponse& r, Clock::time_point now);

  // ---- Requests. A request made while the session cannot take it is
  // completed at once with the reason; otherwise it waits for the
  // connection up to the session timeout. `closing`: only closeSession may
  // still be sent.
  std::shared_ptr<Request> submit(const asio::any_io_executor& ex, OpCode op, Bytes body,
                                  std::shared_ptr<WatchState> watch, Clock::time_point now, bool closing);

  // ---- Writing: the frames to send next, in order (SetWatches2 of a new
  // connection, a ping that is due, the requests waiting), or nothing.
  Bytes take_output(Clock::time_point now);
  bool has_output() const { return !first_frames_.empty() || ping_due_ || !unsent_.empty(); }

  // ---- Reading: one frame's payload. An error means the connection cannot
  // go on (a reply out of order, a frame that does not decode).
  Result<void> received(std::span<const std::uint8_t> payload, Clock::time_point now);

  // ---- Time, while connected: a ping falls due a third of the timeout
  // after the last write; two thirds of it without a frame drop the
  // connection. The report says why, and `wake_at` when to look again.
  struct Tick {
    std::optional<ErrorReport> drop;
    Clock::time_point wake_at;
  };
  Tick tick(Clock::time_point now, std::string_view server);
  // Fails the requests that found no connection within the session
  // timeout; when the next one would.
  Clock::time_point expire_unsent(Clock::time_point now);
  // Local expiry: 4/3 of the timeout after any server was last heard (or
  // never, when local expiry is off).
  Clock::time_point expiry_deadline() const;

  // ---- The connection's end and the session's.
  // A connection is gone: the requests sent over it fail with
  // ConnectionLoss (those not yet sent wait for the next), and the watches
  // hear Disconnected.
  void lost();
  // A connection is back after one was lost: the watches hear SyncConnected.
  void back();
  // Expired, Closed or AuthFailed: every request fails with the reason and
  // every watch ends with it.
  void finish(SessionState final_state);
  // Fails the requests sent over the connection that went, with `code`.
  void fail_sent(ErrorCode code);

  SessionState state() const { return state_; }
  bool terminal() const {
    return state_ == SessionState::Expired || state_ == SessionState::Closed || state_ == SessionState::AuthFailed;
  }
  std::int64_t session_id() const { return session_id_; }
  const Bytes& password() const { return password_; }
  std::chrono::milliseconds timeout() const { return timeout_; }
  std::int64_t last_zxid() const { return last_zxid_; }
  const Chroot& chroot() const { return chroot_; }
  bool has_unsent() const { return !unsent_.empty(); }

  // The SetWatches2 frames that register every live watch again.
  std::vector<Bytes> set_watches_frames();

 private:
  void dispatch(const WatcherEvent& ev);
  void notify_session(KeeperState s);

  SessionState state_ = SessionState::Connecting;
  std::int64_t session_id_ = 0;
  Bytes password_ = Bytes(kPasswordSize, 0);
  std::chrono::milliseconds timeout_;
  std::chrono::milliseconds asked_timeout_;
  Chroot chroot_;
  bool local_expiry_;
  std::int64_t last_zxid_ = 0;
  std::int32_t next_xid_ = 1;
  std::vector<Bytes> first_frames_;  // SetWatches2 of the connection, before any request
  bool ping_due_ = false;
  std::deque<std::shared_ptr<Request>> unsent_;
  std::deque<std::shared_ptr<Request>> sent_;
  std::vector<std::weak_ptr<WatchState>> watches_;
  Clock::time_point last_send_{}, last_recv_{}, last_heard_{};
};

}  // namespace detail
}  // namespace kvex::zk
