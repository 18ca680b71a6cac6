#include "kvex/zk/client.hpp"
#include "kvex/log/targets.hpp"

#include "kvex/error/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <climits>
#include <deque>
#include <limits>

#include "kvex/log/logger.hpp"
#include "kvex/zk/frame_reader.hpp"
#include "kvex/zk/path.hpp"

namespace kvex::zk {

std::string to_string(SessionState s) {
  switch (s) {
    case SessionState::Connecting: return "Connecting";
    case SessionState::Connected: return "Connected";
    case SessionState::Expired: return "Expired";
    case SessionState::Closed: return "Closed";
    case SessionState::AuthFailed: return "AuthFailed";
  }
  // Reached by a value with no case above, such as a number cast to the type. As the switch has no
  // default, compilers can warn about an enumerator left out.
  return "Unknown";
}

std::string ConnectReasons::to_string() const {
  std::string out;
  for (std::size_t i = 0; i < servers.size(); ++i) {
    if (i) out += "; ";
    // Each attempt's text names its server; one not refused yet is named here.
    out += i < reasons.size() && reasons[i] ? *reasons[i] : servers[i].to_string() + ": no answer yet";
  }
  return out;
}

namespace detail {
namespace {

using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Makes an awaited operation return its error code in a tuple instead of throwing. The loops below
// rely on it: a cancelled timer is an ordinary wake-up for them, not an exception that would end
// the coroutine.
constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kTarget = log::targets::kZooKeeper;

// Names a request in error frames: "ZooKeeper getData of /a failed".
struct OpContext {
  // A view, not a copy: it must point to text that outlives the error report, as the string
  // literals passed below do. The path is owned, since the caller's string may go first.
  std::string_view op;
  std::string path;
  std::string message() const { return fmt::format("ZooKeeper {} of {} failed", op, shown(path)); }
};

// One TCP connection of the session, with the timers of its writer and ticker.
struct Conn {
  Conn(Stream s, std::size_t server_index)
      : sock(std::move(s)),
        writer_wake(sock.get_executor(), Clock::time_point::max()),
        ticker(sock.get_executor()),
        server(server_index) {}

  // Stays the first member: both timers are built from its executor, and members are initialised
  // in the order they are declared.
  Stream sock;
  asio::steady_timer writer_wake;  // parked; cancelled when there is something to write
  asio::steady_timer ticker;
  // Index into the connect string's servers. run() starts reconnecting at the one after it.
  std::size_t server;
  // Set once, by drop(), and not cleared: a reconnect makes a new Conn. The reader, writer and
  // ticker check it after waking, to tell a dropped connection from a normal wake-up.
  bool closed = false;
};

// One connection attempt (resolve, connect, TLS, handshake); a watchdog
// aborts it at its deadline, and `close` aborts it at once.
struct Attempt {
  explicit Attempt(const asio::any_io_executor& ex) : resolver(ex), sock(ex), timer(ex) {}
  // Makes whatever step handshake() is waiting in fail at once. Both sockets are closed because
  // the connection moves from `sock` to `stream` midway; closing the one not in use does no harm,
  // and the error codes are of no interest here.
  void abort() {
    boost::system::error_code ec;
    resolver.cancel();
    sock.close(ec);
    if (stream) stream->socket().close(ec);
  }

  tcp::resolver resolver;
  tcp::socket sock;              // until connected
  std::optional<Stream> stream;  // once connected
  asio::steady_timer timer;
  // Set when the handshake is over, so that a watchdog whose timer has already fired leaves the
  // connection alone.
  bool finished = false;
  bool timed_out = false;
};

}  // namespace

// The session's I/O: connections, their reads and writes, the timers. What
// is sent, what a frame means and when to ping or give up is the core's.
class ClientImpl : public std::enable_shared_from_this<ClientImpl> {
 public:
  ClientImpl(asio::any_io_executor ex, ConnectString cs, ClientOptions opts)
      : core_(cs.chroot, opts.session_timeout, opts.local_expiry),
        cs_(std::move(cs)),
        ex_(std::move(ex)),
        opts_(std::move(opts)),
        pause_timer_(ex_),
        janitor_timer_(ex_) {
    reasons_.servers = cs_.servers;
  }

  const asio::any_io_executor& executor() const { return ex_; }
  bool terminal() const { return core_.terminal(); }
  std::string server_path(const std::string& p) const { return cs_.chroot.to_server(p); }

  // Tries the servers in turn, from server_index_, until one gives a session
  // or the deadline passes.
  asio::awaitable<Result<void>> establish(Clock::time_point deadline) {
    std::optional<ErrorReport> last;
    const std::size_t n = cs_.servers.size();
    std::size_t tried = 0;
    reasons_.reasons.assign(n, std::nullopt);
    if (opts_.on_connect_progress) opts_.on_connect_progress(reasons_);
    for (;;) {
      if (terminal() || close_requested_) co_return std::unexpected(zk_error(ErrorCode::Closing));
      const auto now = Clock::now();
      if (now >= deadline) break;
      const auto timeout = core_.timeout();
      const Clock::duration per_host = std::max<Clock::duration>(timeout / n, 1s);
      auto r = co_await attempt(server_index_, deadline - now < per_host ? deadline : now + per_host);
      // Neither an expired session nor refused credentials get better on
      // another server.
      if (r || error_code(r.error()) == ErrorCode::SessionExpired || error_code(r.error()) == ErrorCode::AuthFailed)
        co_return r;
      log::debug(kTarget, "ZooKeeper connection attempt failed: {}", r.error().to_string());
      reasons_.reasons[server_index_] = r.error().to_string();
      if (opts_.on_connect_progress) opts_.on_connect_progress(reasons_);
      last = std::move(r).error();
      server_index_ = (server_index_ + 1) % n;
      if (++tried % n == 0) {
        // Every server failed once in a row: pause before the next pass.
        const auto pause = std::clamp<Clock::duration>(timeout / 20, 50ms, 1s);
        pause_timer_.expires_at(std::min(deadline, Clock::now() + pause));
        co_await pause_timer_.async_wait(use_nothrow);
      }
    }
    // With several servers, the last one's reason is not the whole story.
    if (n > 1) co_return std::unexpected(zk_error(ErrorCode::ConnectionLoss, reasons_.to_string()));
    if (!last) last = zk_error(ErrorCode::ConnectionLoss, "no ZooKeeper server answered in time");
    co_return std::unexpected(std::move(*last));
  }

  // The session's life after the first connection: serve it, and when it
  // drops, reconnect or end.
  asio::awaitable<void> run() {
    // Keeps the object alive while this detached coroutine runs, even after the client has gone.
    // The writer, ticker and janitor do the same for themselves.
    auto self = shared_from_this();
    asio::co_spawn(ex_, janitor(), asio::detached);
    for (;;) {
      auto c = conn_;
      // Returns once the connection has been dropped, whichever coroutine dropped it.
      if (c) co_await read_loop(c);
      if (terminal()) break;
      conn_.reset();
      if (close_requested_) {
        // The connection went while close() was waiting for its answer. Failing the sent requests
        // wakes that wait; without this, close() could wait for a reply that can no longer come.
        core_.fail_sent(ErrorCode::ConnectionLoss);
        finish(SessionState::Closed);
        break;
      }
      core_.lost();
      // Begins with the server after the lost one, wrapping round: of 3 servers, losing index 2
      // leads to index 0.
      if (c) server_index_ = (c->server + 1) % cs_.servers.size();
      auto r = co_await establish(core_.expiry_deadline());
      if (terminal()) break;
      if (!r) {
        if (close_requested_) {
          finish(SessionState::Closed);
          break;
        }
        if (error_code(r.error()) == ErrorCode::AuthFailed) {
          log::error(kTarget, "ZooKeeper session 0x{:x} ended: {}", core_.session_id(), r.error().to_string());
          finish(SessionState::AuthFailed);
          break;
        }
        // Any other failure ends the session as expired, whether a server said so or the expiry
        // deadline passed with no server reached.
        log::warn(kTarget, "ZooKeeper session 0x{:x} expired: {}", core_.session_id(), r.error().to_string());
        finish(SessionState::Expired);
        break;
      }
      log::info(kTarget, "ZooKeeper session 0x{:x} reconnected to {}", core_.session_id(),
                cs_.servers[server_index_].to_string());
      core_.back();
    }
  }

  std::shared_ptr<Request> submit(OpCode op, Bytes body, std::shared_ptr<WatchState> watch = {}) {
    auto r = core_.submit(ex_, op, std::move(body), std::move(watch), Clock::now(), close_requested_);
    // A request the core refused at once already has its result, so there is nothing to send.
    // Without a connection it stays with the core; the writer of the next connection asks for
    // output as soon as it starts.
    if (!r->result && conn_) conn_->writer_wake.cancel();
    return r;
  }

  // Waits until the core has filled in the result. The timer's wake-up alone proves nothing, so
  // the result is checked first, and a cancellation of the calling coroutine second. Cancelling
  // gives up the wait but does not withdraw the request, which the server may still carry out. The
  // result is moved out, so a request can have one waiter.
  asio::awaitable<Result<Bytes>> wait(std::shared_ptr<Request> r) {
    while (!r->result) {
      co_await r->done.async_wait(use_nothrow);
      if (r->result) break;
      const auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) co_return fail(TextContext{"ZooKeeper request cancelled"});
    }
    co_return std::move(*r->result);
  }

  asio::awaitable<Result<void>> close() {
    auto self = shared_from_this();
    // A second call returns success at once, without waiting for the first to finish.
    if (terminal() || close_requested_) co_return Result<void>{};
    // Set before anything is sent, so that run() ends the session instead of reconnecting if the
    // connection drops from here on.
    close_requested_ = true;
    if (core_.state() == SessionState::Connected) {
      // A silent server cannot hold this up: the read timeout drops the
      // connection, which fails the request.
      auto req = submit(OpCode::CloseSession, {});
      auto r = co_await wait(std::move(req));
      // Logged, not returned: the session ends on this side whether or not the server answered.
      if (!r) log::debug(kTarget, "closeSession got no answer: {}", r.error().to_string());
    } else {
      // With no connection there is nobody to tell, so the attempt or pause that run() is waiting
      // in is cut short.
      if (auto a = attempt_.lock()) a->abort();
      pause_timer_.cancel();
    }
    finish(SessionState::Closed);
    log::debug(kTarget, "ZooKeeper session 0x{:x} closed", core_.session_id());
    co_return Result<void>{};
  }

  // First connection; on success the session's background work starts.
  static asio::awaitable<Result<std::shared_ptr<ClientImpl>>> open(asio::any_io_executor ex, ConnectString cs,
                                                                   ClientOptions opts) {
    auto impl = std::make_shared<ClientImpl>(ex, std::move(cs), std::move(opts));
    for (const auto& s : impl->cs_.servers) {
      if (!s.tls) continue;
      auto ctx = make_tls_context(impl->opts_.tls);
      if (!ctx) co_return forward_error(std::move(ctx));
      impl->tls_.emplace(std::move(*ctx));
      break;
    }
    auto r = co_await impl->establish(Clock::now() + impl->opts_.connect_timeout);
    // Whoever listened has a session or a failure now; what it holds (a
    // session's task, say) is let go of.
    impl->opts_.on_connect_progress = nullptr;
    if (!r) co_return forward_error(std::move(r));
    log::debug(kTarget, "ZooKeeper session 0x{:x} opened on {}, timeout {} ms", impl->core_.session_id(),
               impl->cs_.servers[impl->server_index_].to_string(), impl->core_.timeout().count());
    asio::co_spawn(ex, impl->run(), asio::detached);
    co_return impl;
  }

  SessionCore core_;
  std::optional<std::size_t> connected_server_;
  ConnectString cs_;

 private:
  asio::awaitable<Result<void>> attempt(std::size_t index, Clock::time_point until) {
    const ServerAddress& server = cs_.servers[index];
    auto a = std::make_shared<Attempt>(ex_);
    attempt_ = a;
    a->timer.expires_at(until);
    // The watchdog holds its own reference to the attempt, as it may wake after attempt() has
    // returned.
    asio::co_spawn(
        ex_,
        [a]() -> asio::awaitable<void> {
          auto [ec] = co_await a->timer.async_wait(use_nothrow);
          if (!ec && !a->finished) {
            a->timed_out = true;
            a->abort();
          }
        },
        asio::detached);
    auto resp = co_await handshake(*a, server);
    // Both steps are needed: cancelling cannot recall a timer that has already expired and has its
    // handler queued, and the flag makes that handler do nothing. Otherwise it could report a
    // timeout for an attempt that was over.
    a->finished = true;
    a->timer.cancel();
    attempt_.reset();
    // The session may have ended during the handshake. Even a connection that succeeded is then
    // discarded, before the core hears of it.
    if (terminal() || close_requested_) co_return std::unexpected(zk_error(ErrorCode::Closing));
    if (!resp) {
      // The watchdog works by closing the sockets, so the error at hand would merely say that the
      // operation was aborted; the timeout is reported in its place.
      if (a->timed_out)
        co_return std::unexpected(
            zk_error(ErrorCode::ConnectionLoss, "connecting to " + server.to_string() + " timed out"));
      co_return forward_error(std::move(resp));
    }
    // The core learns the granted session before the writer and ticker start, since both question
    // it as soon as they run.
    core_.granted(*resp, Clock::now());
    auto c = std::make_shared<Conn>(std::move(*a->stream), index);
    conn_ = c;
    connected_server_ = index;
    asio::co_spawn(ex_, writer(c), asio::detached);
    asio::co_spawn(ex_, ticker(c), asio::detached);
    co_return Result<void>{};
  }

  // Resolves, connects, sets up TLS where asked, then exchanges the connect request and the
  // credentials. No step has a timeout of its own: the watchdog in attempt() bounds them all
  // together.
  asio::awaitable<Result<ConnectResponse>> handshake(Attempt& a, const ServerAddress& server) {
    const std::string name = server.to_string();
    const std::string port = std::to_string(server.port);
    auto [ec, endpoints] = co_await a.resolver.async_resolve(server.host, port, use_nothrow);
    if (ec) co_return std::unexpected(io_failure(ec, "resolving " + name));
    auto [ec2, ep] = co_await asio::async_connect(a.sock, endpoints, use_nothrow);
    if (ec2) co_return std::unexpected(io_failure(ec2, "connecting to " + name));
    boost::system::error_code ignored;
    // Small requests and pings go out without waiting to be batched. A failure costs speed alone,
    // so it is ignored.
    a.sock.set_option(tcp::no_delay(true), ignored);
    if (!server.tls) {
      a.stream.emplace(std::move(a.sock));
    } else {
      // Verified against the trust settings and the server's name; never
      // downgraded to plain TCP.
      a.stream.emplace(std::move(a.sock), *tls_);
      prepare_tls(*a.stream->tls(), server.host);
      auto [ec4] = co_await a.stream->tls()->async_handshake(asio::ssl::stream_base::client, use_nothrow);
      if (ec4)
        co_return std::unexpected(zk_error(ErrorCode::ConnectionLoss, "TLS handshake with " + name + " failed: " +
                                                                          tls_failure(*a.stream->tls(), ec4)));
    }

    const Bytes out = frame(encode_connect_request(core_.connect_request()));
    auto [ec3, n] = co_await asio::async_write(*a.stream, asio::buffer(out), use_nothrow);
    if (ec3) co_return std::unexpected(io_failure(ec3, "handshake with " + name));
    auto granted = co_await read_handshake_reply(*a.stream, core_.session_id(), name);
    if (!granted || opts_.auth.empty()) co_return granted;
    // Before anything else: a request sent now would run without them.
    auto authed = co_await authenticate(*a.stream, opts_.auth, opts_.max_frame_size, name);
    if (!authed) co_return forward_error(std::move(authed));
    co_return granted;
  }

  // Takes no reference to the object itself, because run() awaits it and holds one.
  asio::awaitable<void> read_loop(std::shared_ptr<Conn> c) {
    const std::string what = "reading from " + cs_.servers[c->server].to_string();
    for (;;) {
      auto f = co_await read_frame(c->sock, opts_.max_frame_size, what);
      // Looked at before the frame: after a drop the read fails merely because the socket was
      // closed, and a frame that still got through must not reach the core.
      if (c->closed) co_return;
      if (!f) {
        drop(c, f.error());
        co_return;
      }
      if (auto r = core_.received(*f, Clock::now()); !r) {
        drop(c, r.error());
        co_return;
      }
    }
  }

  asio::awaitable<void> writer(std::shared_ptr<Conn> c) {
    auto self = shared_from_this();
    for (;;) {
      if (c->closed) co_return;
      // Asked again after each write and each wake-up. A request submitted during a write is
      // therefore picked up by the next round, although cancelling the timer had no effect while
      // nobody was waiting on it.
      const Bytes out = core_.take_output(Clock::now());
      if (out.empty()) {
        // The timer's expiry is the end of time, so this ends by cancellation, from submit(),
        // ticker() or drop(). Cancelling leaves the expiry as it was, and the next wait parks
        // again.
        co_await c->writer_wake.async_wait(use_nothrow);
        continue;
      }
      auto [ec, n] = co_await asio::async_write(c->sock, asio::buffer(out), use_nothrow);
      if (ec) {
        drop(c, io_failure(ec, "writing to " + cs_.servers[c->server].to_string()));
        co_return;
      }
    }
  }

  // Lets the core decide at each wake-up whether the connection has to go, and when to look again.
  // Output the core has by then, such as a ping, is sent by the writer, so that two writes never
  // overlap on the stream.
  asio::awaitable<void> ticker(std::shared_ptr<Conn> c) {
    auto self = shared_from_this();
    for (;;) {
      if (c->closed) co_return;
      auto t = core_.tick(Clock::now(), cs_.servers[c->server].to_string());
      if (t.drop) {
        drop(c, *t.drop);
        co_return;
      }
      if (core_.has_output()) c->writer_wake.cancel();
      c->ticker.expires_at(t.wake_at);
      co_await c->ticker.async_wait(use_nothrow);
    }
  }

  // Fails requests that found no connection within the session timeout.
  asio::awaitable<void> janitor() {
    auto self = shared_from_this();
    for (;;) {
      if (terminal()) co_return;
      janitor_timer_.expires_at(core_.expire_unsent(Clock::now()));
      co_await janitor_timer_.async_wait(use_nothrow);
    }
  }

  // Ends a connection, not the session. Closing the socket makes the pending read fail, so
  // read_loop() returns and run() decides what comes next; cancelling the timers lets the writer
  // and ticker see the flag and end. The first caller wins, and later ones change nothing.
  void drop(const std::shared_ptr<Conn>& c, const ErrorReport& why) {
    if (c->closed) return;
    c->closed = true;
    if (!terminal() && !close_requested_)
      log::info(kTarget, "ZooKeeper connection to {} lost: {}", cs_.servers[c->server].to_string(), why.to_string());
    boost::system::error_code ec;
    c->sock.socket().shutdown(tcp::socket::shutdown_both, ec);
    c->sock.socket().close(ec);
    c->writer_wake.cancel();
    c->ticker.cancel();
  }

  // Ends the session for good. The first final state stays: when run() has already ended it as
  // closed, the same call from close() does nothing.
  void finish(SessionState final_state) {
    if (terminal()) return;
    // The state first: dropping a connection of an ended session is not news.
    core_.finish(final_state);
    connected_server_.reset();
    if (conn_) drop(conn_, zk_error(ErrorCode::Closing));
    conn_.reset();
    if (auto a = attempt_.lock()) a->abort();
    pause_timer_.cancel();
    janitor_timer_.cancel();
  }

  asio::any_io_executor ex_;
  ClientOptions opts_;
  std::size_t server_index_ = 0;
  bool close_requested_ = false;
  std::shared_ptr<Conn> conn_;
  std::weak_ptr<Attempt> attempt_;
  ConnectReasons reasons_;                 // of the establish under way, or the last one
  // Filled by open() if at least one server needs it, so handshake() can rely on it for a TLS
  // server.
  std::optional<asio::ssl::context> tls_;  // for the servers given with "tcp+tls://"
  asio::steady_timer pause_timer_;
  asio::steady_timer janitor_timer_;
};

}  // namespace detail

using detail::ClientImpl;

asio::awaitable<Result<Client>> Client::connect(asio::any_io_executor ex, std::string connect_string,
                                                ClientOptions options) {
  auto cs = parse_connect_string(connect_string);
  if (!cs) co_return forward_error(std::move(cs));
  auto impl = co_await ClientImpl::open(std::move(ex), std::move(*cs), options);
  if (!impl) co_return forward_error(std::move(impl));
  co_return Client(std::move(*impl));
}

Client::Client(Client&&) noexcept = default;
// `old` takes over the session held so far and closes it in the background when it leaves the
// block. Without the self-check, assigning a client to itself would close its own session.
Client& Client::operator=(Client&& other) noexcept {
  if (this != &other) {
    Client old(std::move(*this));
    impl_ = std::move(other.impl_);
  }
  return *this;
}

Client::~Client() {
  // A moved-from client has no session to close.
  if (!impl_) return;
  auto impl = std::move(impl_);
  // Copied before `impl` is moved into the lambda: the order in which call arguments are evaluated
  // is not fixed, so reading it within the call could find an empty pointer. The same holds for
  // `strand` below.
  auto ex = impl->executor();
  // Posted, so that closing starts on the executor and not inside the destructor. The lambda owns
  // the state until close() has taken a reference of its own.
  asio::post(ex, [impl = std::move(impl)]() mutable {
    if (impl->terminal()) return;
    auto strand = impl->executor();
    asio::co_spawn(
        strand, [impl = std::move(impl)]() { return impl->close(); }, asio::detached);
  });
}

asio::awaitable<Result<Bytes>> Client::get_data(std::string path) {
  if (auto v = validate_path(path); !v) co_return forward_error(std::move(v));
  // The client may be dropped while this waits; its state must outlive the wait.
  const auto keep = impl_;
  auto& i = *keep;
  auto req = i.submit(OpCode::GetData, encode_path_request(i.server_path(path), false));
  auto r = co_await i.wait(std::move(req));
  if (!r) co_return std::unexpected(std::move(r).error().context(detail::OpContext{"getData", path}));
  auto d = decode_get_data_response(*r);
  if (!d) co_return std::unexpected(std::move(d).error().context(detail::OpContext{"getData", path}));
  co_return std::move(d->data);
}

// Submits all valid paths before the first wait, so the requests do not wait for one another. A
// reply that comes early stays in its request until its turn. One failure fills its own slot and
// leaves the others alone.
asio::awaitable<std::vector<Result<Bytes>>> Client::get_data_many(std::vector<std::string> paths) {
  const auto keep = impl_;
  auto& i = *keep;
  std::vector<std::shared_ptr<detail::Request>> reqs;
  std::vector<Result<Bytes>> out;
  out.reserve(paths.size());
  for (const auto& p : paths) {
    if (auto v = validate_path(p); !v) {
      // An empty entry keeps both lists in step with the paths. For "/a", "bad", "/b" the requests
      // are r0, null, r2, and slot 1 already holds its error, which the second loop leaves as it
      // is.
      reqs.push_back(nullptr);
      out.emplace_back(std::unexpected(std::move(v).error()));
    } else {
      reqs.push_back(i.submit(OpCode::GetData, encode_path_request(i.server_path(p), false)));
      out.emplace_back(Bytes());
    }
  }
  for (std::size_t k = 0; k < reqs.size(); ++k) {
    if (!reqs[k]) continue;
    auto r = co_await i.wait(std::move(reqs[k]));
    if (!r) {
      out[k] = std::unexpected(std::move(r).error().context(detail::OpContext{"getData", paths[k]}));
      continue;
    }
    auto d = decode_get_data_response(*r);
    if (!d)
      out[k] = std::unexpected(std::move(d).error().context(detail::OpContext{"getData", paths[k]}));
    else
      out[k] = std::move(d->data);
  }
  co_return out;
}

asio::awaitable<Result<std::vector<std::string>>> Client::get_children(std::string path) {
  if (auto v = validate_path(path); !v) co_return forward_error(std::move(v));
  const auto keep = impl_;
  auto& i = *keep;
  auto req = i.submit(OpCode::GetChildren, encode_path_request(i.server_path(path), false));
  auto r = co_await i.wait(std::move(req));
  if (!r) co_return std::unexpected(std::move(r).error().context(detail::OpContext{"getChildren", path}));
  auto d = decode_get_children_response(*r);
  if (!d) co_return std::unexpected(std::move(d).error().context(detail::OpContext{"getChildren", path}));
  co_return std::move(*d);
}

asio::awaitable<Result<std::string>> Client::create(std::string path, Bytes data, std::vector<Acl> acl,
                                                    CreateMode mode) {
  const bool sequential = mode == CreateMode::PersistentSequential || mode == CreateMode::EphemeralSequential;
  // A sequential node's name gets its counter appended, so "/q/" is fine there.
  if (auto v = validate_path(sequential ? path + "1" : path); !v) co_return forward_error(std::move(v));
  // Refused here, before a request is made.
  if (acl.empty()) co_return std::unexpected(zk_error(ErrorCode::InvalidAcl, "empty ACL list"));
  const auto keep = impl_;
  auto& i = *keep;
  auto req = i.submit(OpCode::Create, encode_create_request(i.server_path(path), data, acl, mode));
  auto r = co_await i.wait(std::move(req));
  if (!r) co_return std::unexpected(std::move(r).error().context(detail::OpContext{"create", path}));
  auto created = decode_create_response(*r);
  if (!created) co_return std::unexpected(std::move(created).error().context(detail::OpContext{"create", path}));
  // The server answers with the full path, including the counter of a sequential node. With chroot
  // "/app", "/app/q/0000000003" comes back as "/q/0000000003".
  co_return i.cs_.chroot.to_client(*created);
}

// A version other than -1 must match the node's data version, or the server refuses. Success
// carries no data, so the reply is not decoded.
asio::awaitable<Result<void>> Client::remove(std::string path, std::int32_t version) {
  if (auto v = validate_path(path); !v) co_return forward_error(std::move(v));
  const auto keep = impl_;
  auto& i = *keep;
  auto req = i.submit(OpCode::Delete, encode_delete_request(i.server_path(path), version));
  auto r = co_await i.wait(std::move(req));
  if (!r) co_return std::unexpected(std::move(r).error().context(detail::OpContext{"delete", path}));
  co_return Result<void>{};
}

asio::awaitable<Result<Watch>> Client::add_watch(std::string path, AddWatchMode mode) {
  if (auto v = validate_path(path); !v) co_return forward_error(std::move(v));
  const auto keep = impl_;
  auto& i = *keep;
  auto sp = i.server_path(path);
  // Handed over with the request rather than after the reply, so the core already has it when the
  // first event can arrive. If the request fails, the caller gets no watch.
  auto state = std::make_shared<detail::WatchState>(i.executor(), path, sp, mode);
  auto req = i.submit(OpCode::AddWatch, encode_add_watch_request(sp, mode), state);
  auto r = co_await i.wait(std::move(req));
  if (!r) co_return std::unexpected(std::move(r).error().context(detail::OpContext{"addWatch", path}));
  co_return Watch(std::move(state));
}

// Nothing runs until the result is awaited, so the client must live until then; from that point
// close() holds the state itself.
asio::awaitable<Result<void>> Client::close() { return impl_->close(); }

// This and the getters below read the shared state directly: call them on the client's executor,
// and not on a moved-from client.
SessionState Client::state() const { return impl_->core_.state(); }
std::int64_t Client::session_id() const { return impl_->core_.session_id(); }
// A reference into the session's state, as is connect_string(): copy it if it has to outlive the
// client.
const Bytes& Client::password() const { return impl_->core_.password(); }
std::chrono::milliseconds Client::negotiated_timeout() const { return impl_->core_.timeout(); }
std::optional<std::size_t> Client::connected_server() const { return impl_->connected_server_; }
const ConnectString& Client::connect_string() const { return impl_->cs_; }

}  // namespace kvex::zk
