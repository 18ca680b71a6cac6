/*
 * Keeps one ZooKeeper session going across many connections. `submit` queues a request in
 * `unsent_`, `take_output` gives it an xid and moves it to `sent_`, and `received` matches replies
 * against the front of `sent_`, so both queues stay in sending order. A connection starts with
 * `granted`, which prepares the watch frames, and ends with `lost`, after which `granted` may
 * follow again, or with `finish`, which is final. Watches are held weakly: a watch whose owner has
 * let go is dropped at the next pass over `watches_`.
 */
#include "kvex/zk/session_core.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <climits>

#include "kvex/log/logger.hpp"
#include "kvex/log/targets.hpp"
#include "kvex/zk/error.hpp"

namespace kvex::zk::detail {

namespace {

constexpr std::string_view kTarget = log::targets::kZooKeeper;

// The path itself or anything below it. "/a" covers "/a/b" but not "/ab", because the character
// after the prefix must be a slash. That index exists, since an equal path has already returned.
// The root needs its own case: "/b" has no second slash to find.
bool covers(const std::string& watched, const std::string& path) {
  if (watched == path) return true;
  if (!path.starts_with(watched)) return false;
  return watched == "/" || path[watched.size()] == '/';
}

}  // namespace

ConnectRequest SessionCore::connect_request() const {
  ConnectRequest req;
  req.last_zxid_seen = last_zxid_;
  // Asks for the configured timeout each time, not for `timeout_`, which `granted` overwrites with
  // the server's choice; otherwise one short grant would shorten later requests too.
  req.timeout_ms = static_cast<std::int32_t>(std::min<std::int64_t>(asked_timeout_.count(), INT_MAX));
  req.session_id = session_id_;
  req.password = password_;
  return req;
}

void SessionCore::granted(const ConnectResponse& r, Clock::time_point now) {
  session_id_ = r.session_id;
  password_ = r.password;
  timeout_ = std::chrono::milliseconds(r.timeout_ms);
  state_ = SessionState::Connected;
  // Built afresh for this connection, with the `last_zxid_` reached so far, so the server can
  // report what changed in between.
  first_frames_ = set_watches_frames();
  ping_due_ = false;
  // All clocks restart here. Left at their old values, the first `tick` would count the time spent
  // without a connection as silence and drop the new one.
  last_send_ = last_recv_ = last_heard_ = now;
}

// A refused request is already complete when it is returned. Its timer was cancelled before anyone
// waited on it, so the caller must look at `result` before waiting on `done`. The final states are
// tested first, so their own reason wins over `closing`.
std::shared_ptr<Request> SessionCore::submit(const asio::any_io_executor& ex, OpCode op, Bytes body,
                                             std::shared_ptr<WatchState> watch, Clock::time_point now, bool closing) {
  auto r = std::make_shared<Request>(ex, op, std::move(body));
  r->watch = std::move(watch);
  if (state_ == SessionState::Expired) {
    r->complete(std::unexpected(zk_error(ErrorCode::SessionExpired)));
  } else if (state_ == SessionState::AuthFailed) {
    r->complete(std::unexpected(zk_error(ErrorCode::AuthFailed)));
  } else if (state_ == SessionState::Closed || (closing && op != OpCode::CloseSession)) {
    // The 8 bytes are the xid and the opcode, 4 each, that `encode_request` puts before the body.
    r->complete(std::unexpected(zk_error(ErrorCode::Closing)));
  } else if (r->body.size() + 8 > kMaxRequestSize) {
    r->complete(std::unexpected(zk_error(
        ErrorCode::BadArguments,
        fmt::format("request of {} bytes exceeds ZooKeeper's limit of {}", r->body.size() + 8, kMaxRequestSize))));
  } else {
    r->deadline = now + timeout_;
    unsent_.push_back(r);
  }
  return r;
}

Bytes SessionCore::take_output(Clock::time_point now) {
  Bytes out;
  if (state_ != SessionState::Connected) return out;
  for (const auto& f : first_frames_) out.insert(out.end(), f.begin(), f.end());
  first_frames_.clear();
  if (ping_due_) {
    const Bytes ping = frame(encode_request(kPingXid, OpCode::Ping));
    out.insert(out.end(), ping.begin(), ping.end());
    ping_due_ = false;
  }
  while (!unsent_.empty()) {
    auto r = std::move(unsent_.front());
    unsent_.pop_front();
    // Numbered when written, not when submitted, so xids rise in the order of `sent_`. After
    // INT_MAX the count returns to 1, which keeps it clear of the negative xids that mark
    // notifications, pings and watch replies.
    r->xid = next_xid_;
    next_xid_ = next_xid_ == INT_MAX ? 1 : next_xid_ + 1;
    const Bytes f = frame(encode_request(r->xid, r->op, r->body));
    out.insert(out.end(), f.begin(), f.end());
    r->body = Bytes();
    // From here the request counts as sent, even if the caller's write then fails: `lost` fails
    // it, and `expire_unsent` no longer sees it.
    sent_.push_back(std::move(r));
  }
  if (!out.empty()) last_send_ = now;
  return out;
}

Result<void> SessionCore::received(std::span<const std::uint8_t> payload, Clock::time_point now) {
  // Set before decoding, so any frame, a ping reply included, proves that the server is alive.
  last_recv_ = last_heard_ = now;
  jute::Reader in(payload);
  auto h = decode_reply_header(in);
  if (!h) return forward_error(std::move(h));
  switch (h->xid) {
    case kNotificationXid: {
      auto ev = decode_watcher_event(in);
      if (!ev) return forward_error(std::move(ev));
      dispatch(*ev);
      return {};
    }
    case kPingXid: return {};
    case kSetWatchesXid:
      if (h->err != 0)
        return std::unexpected(
            zk_error(static_cast<ErrorCode>(h->err)).context(TextContext{"re-registering watches failed"}));
      return {};
    default: break;
  }
  // Replies must come in the order of the requests. A gap means that no later reply could be
  // matched either, so the connection is given up; 0 in the message says that no reply was
  // awaited.
  if (sent_.empty() || sent_.front()->xid != h->xid) {
    const std::int32_t expected = sent_.empty() ? 0 : sent_.front()->xid;
    return std::unexpected(zk_error(ErrorCode::ConnectionLoss,
                                    fmt::format("reply out of order: xid {} where {} was expected", h->xid, expected)));
  }
  auto req = std::move(sent_.front());
  sent_.pop_front();
  // Moves forward only, and only on replies to requests. The value goes into the next connect
  // request and the next SetWatches2.
  if (h->zxid > last_zxid_) last_zxid_ = h->zxid;
  // A server error belongs to this request alone; the connection goes on, and the request's watch
  // is not registered.
  if (h->err != 0) {
    req->complete(std::unexpected(zk_error(static_cast<ErrorCode>(h->err))));
  } else {
    // Registered here, not when the caller resumes, so that no event that
    // follows the reply can miss the new watch.
    if (req->watch) watches_.push_back(req->watch);
    auto rest = in.rest();
    req->complete(Bytes(rest.begin(), rest.end()));
  }
  return {};
}

SessionCore::Tick SessionCore::tick(Clock::time_point now, std::string_view server) {
  // With a timeout of 9000 ms, the connection is dropped 6000 ms after the last frame and a ping
  // falls due 3000 ms after the last write, which leaves the server time to answer it.
  const auto dead_at = last_recv_ + timeout_ * 2 / 3;
  if (now >= dead_at)
    return Tick{zk_error(ErrorCode::ConnectionLoss,
                         fmt::format("no answer from {} within {} ms", server, (timeout_ * 2 / 3).count())),
                now};
  auto ping_at = last_send_ + timeout_ / 3;
  if (now >= ping_at) {
    ping_due_ = true;
    // `last_send_` moves only when `take_output` runs, so the next look is counted from now; the
    // old time has passed and would wake the caller at once.
    ping_at = now + timeout_ / 3;
  }
  return Tick{std::nullopt, std::min(dead_at, ping_at)};
}

Clock::time_point SessionCore::expire_unsent(Clock::time_point now) {
  // Even with an empty queue the caller looks again after a third of the timeout. The whole queue
  // is scanned, since deadlines need not be in order when a new grant changed the timeout.
  auto next = now + timeout_ / 3;
  for (auto it = unsent_.begin(); it != unsent_.end();) {
    if ((*it)->deadline <= now) {
      (*it)->complete(std::unexpected(
          zk_error(ErrorCode::ConnectionLoss, "no connection to ZooKeeper within the session timeout")));
      it = unsent_.erase(it);
    } else {
      next = std::min(next, (*it)->deadline);
      ++it;
    }
  }
  return next;
}

Clock::time_point SessionCore::expiry_deadline() const {
  return local_expiry_ ? last_heard_ + timeout_ * 4 / 3 : Clock::time_point::max();
}

void SessionCore::lost() {
  // Done before the test for a final state. The watch frames and the ping belonged to the old
  // connection, and `granted` makes new ones.
  fail_sent(ErrorCode::ConnectionLoss);
  first_frames_.clear();
  ping_due_ = false;
  if (terminal()) return;
  state_ = SessionState::Connecting;
  notify_session(KeeperState::Disconnected);
}

void SessionCore::back() { notify_session(KeeperState::SyncConnected); }

void SessionCore::finish(SessionState final_state) {
  // The first final state stands; later calls change nothing, so a watch gets one last event.
  if (terminal()) return;
  state_ = final_state;
  const ErrorCode code = final_state == SessionState::Expired      ? ErrorCode::SessionExpired
                         : final_state == SessionState::AuthFailed ? ErrorCode::AuthFailed
                                                                   : ErrorCode::Closing;
  first_frames_.clear();
  ping_due_ = false;
  fail_sent(code);
  auto unsent = std::move(unsent_);
  unsent_.clear();
  for (auto& r : unsent) r->complete(std::unexpected(zk_error(code)));
  const KeeperState last = final_state == SessionState::Expired      ? KeeperState::Expired
                           : final_state == SessionState::AuthFailed ? KeeperState::AuthFailed
                                                                     : KeeperState::Closed;
  for (const auto& weak : watches_)
    if (auto w = weak.lock()) w->end(WatchedEvent{EventType::None, last, std::nullopt}, zk_error(code));
  watches_.clear();
}

void SessionCore::dispatch(const WatcherEvent& ev) {
  log::trace(kTarget, "ZooKeeper event {} at {}", to_string(ev.type), ev.path);
  const WatchedEvent out{ev.type, ev.state, chroot_.to_client(ev.path)};
  // With the expired entries gone, `lock` below cannot give null, as long as watch states are
  // touched on the client's executor only.
  std::erase_if(watches_, [](const auto& w) { return w.expired(); });
  for (const auto& weak : watches_) {
    auto w = weak.lock();
    // A persistent watch wants its exact path. A recursive one takes the whole subtree but skips
    // child-list changes, because it hears of the created or deleted child itself.
    const bool hit = w->mode == AddWatchMode::Persistent
                         ? w->server_path == ev.path
                         : ev.type != EventType::NodeChildrenChanged && covers(w->server_path, ev.path);
    if (hit) w->push(out);
  }
}

void SessionCore::notify_session(KeeperState s) {
  std::erase_if(watches_, [](const auto& w) { return w.expired(); });
  for (const auto& weak : watches_) weak.lock()->push(WatchedEvent{EventType::None, s, std::nullopt});
}

std::vector<Bytes> SessionCore::set_watches_frames() {
  std::erase_if(watches_, [](const auto& w) { return w.expired(); });
  std::vector<std::string> persistent, recursive;
  for (const auto& weak : watches_) {
    auto w = weak.lock();
    auto& list = w->mode == AddWatchMode::Persistent ? persistent : recursive;
    // Several watches may share a path; the server needs it once per mode, and `dispatch` hands
    // the event to each of them.
    if (std::find(list.begin(), list.end(), w->server_path) == list.end()) list.push_back(w->server_path);
  }
  std::vector<Bytes> frames;
  SetWatches2 batch;
  batch.relative_zxid = last_zxid_;
  std::size_t budget = 0;
  auto flush = [&] {
    if (batch.persistent.empty() && batch.persistent_recursive.empty()) return;
    frames.push_back(frame(encode_request(kSetWatchesXid, OpCode::SetWatches2, encode_set_watches2(batch))));
    batch.persistent.clear();
    batch.persistent_recursive.clear();
    budget = 0;
  };
  for (auto* list : {&persistent, &recursive}) {
    for (auto& p : *list) {
      // Flushing comes before adding, so paths of 60000, 60000 and 20000 bytes make two frames:
      // 140000 would pass 131072. A single path above the budget still goes out, alone in its
      // batch.
      if (budget + p.size() > kSetWatchesBudget) flush();
      budget += p.size();
      (list == &persistent ? batch.persistent : batch.persistent_recursive).push_back(std::move(p));
    }
  }
  flush();
  return frames;
}

void SessionCore::fail_sent(ErrorCode code) {
  auto sent = std::move(sent_);
  sent_.clear();
  for (auto& r : sent) r->complete(std::unexpected(zk_error(code)));
}

}  // namespace kvex::zk::detail
