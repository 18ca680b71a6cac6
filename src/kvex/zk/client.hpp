// Our asynchronous ZooKeeper client (servers 3.6 and later).
//
// Everything runs as coroutines on the executor given to `connect`, which
// must be a strand (or a single-threaded context): the session engine passes
// its own strand, so the client's state needs no locks. Every member function
// must be called from that executor.
//
// The client keeps one session alive across connections: it pings at a
// third of the negotiated timeout, drops a connection that stays silent for
// two thirds of it, and reconnects to the next server of the connect string
// with the same session id, password and last zxid seen, re-registering its
// persistent watches. Requests in flight when a connection drops fail with
// ConnectionLoss; requests made while it reconnects wait for the new
// connection up to the session timeout. Each watch hears Disconnected on a
// lost connection and SyncConnected once it is back (persistent watches miss
// the changes made in between, so their owner must reload). An expired
// session (the server says so, or no server was heard for 4/3 of the
// timeout) fails every later request with SessionExpired and ends every
// watch with an Expired event. Credentials given in the options are sent
// after every handshake, before any request; a server refusing them ends
// the session the same way, with AuthFailed. `close` sends closeSession and never
// reconnects; dropping the client closes it in the background.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kvex/error/error_report.hpp"
#include "kvex/zk/auth.hpp"
#include "kvex/zk/connect_string.hpp"
#include "kvex/zk/error.hpp"
#include "kvex/zk/records.hpp"
#include "kvex/zk/session_core.hpp"
#include "kvex/zk/stream.hpp"
#include "kvex/zk/watch.hpp"

namespace kvex::zk {

namespace asio = boost::asio;

// Why each server of the connect string could not be connected when it was
// last tried, while the client looks for a session: what a caller that
// gives up waiting can tell its user.
struct ConnectReasons {
  std::vector<ServerAddress> servers;               // the connect string's, in its order
  std::vector<std::optional<std::string>> reasons;  // per server: its last failed attempt's text
  // "connecting to a:1: Connection refused; b:2: no answer yet"
  std::string to_string() const;
};

struct ClientOptions {
  // Asked of the server, which clamps it to its own bounds.
  std::chrono::milliseconds session_timeout{10000};
  // How long `connect` keeps trying the servers for a first session.
  std::chrono::milliseconds connect_timeout{10000};
  // Declare the session expired after 4/3 of the timeout without hearing
  // any server, rather than retrying until a server says so.
  bool local_expiry = true;
  // Largest reply frame accepted, so a broken peer cannot make us allocate
  // without bound.
  std::size_t max_frame_size = 4u << 20;
  // How the servers given with "tcp+tls://" are verified, and the client
  // certificate shown to them.
  TlsOptions tls;
  // Sent on every connection, new or again, and answered before any other
  // request ("addauth"): kept for the session's life, never logged.
  std::vector<AuthInfo> auth;
  // Told how `connect` goes while it looks for a first session: before the
  // first attempt and after every failed one, on the client's executor.
  // Never called once connected (it is let go of then).
  std::function<void(const ConnectReasons&)> on_connect_progress;
};

namespace detail {
class ClientImpl;
}

class Client {
 public:
  // Parses the connect string and opens a session on the first server that
  // answers, trying them in order. When none does in time, the failure
  // gives every server's last reason. Servers given with "tcp+tls://" are
  // reached over TLS, their certificate checked against the trust settings
  // and their name (or address); a server that fails the check is never
  // reached over plain TCP instead.
  static asio::awaitable<Result<Client>> connect(asio::any_io_executor ex, std::string connect_string,
                                                 ClientOptions options);
  // The same with the default options. (Not a default argument: gcc 12
  // destroys a coroutine's class-type default argument wrongly.)
  static asio::awaitable<Result<Client>> connect(asio::any_io_executor ex, std::string connect_string) {
    return connect(std::move(ex), std::move(connect_string), ClientOptions{});
  }

  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  // Closes the session in the background.
  ~Client();

  // Paths are relative to the chroot and checked before anything is sent.
  asio::awaitable<Result<Bytes>> get_data(std::string path);
  // One request per path, all sent at once; the results in the paths' order.
  asio::awaitable<std::vector<Result<Bytes>>> get_data_many(std::vector<std::string> paths);
  asio::awaitable<Result<std::vector<std::string>>> get_children(std::string path);
  // The created node's path, relative to the chroot.
  asio::awaitable<Result<std::string>> create(std::string path, Bytes data, std::vector<Acl> acl,
                                              CreateMode mode = CreateMode::Persistent);
  // version -1 deletes any version.
  asio::awaitable<Result<void>> remove(std::string path, std::int32_t version = -1);
  // The path need not exist. The watch lives as long as the session.
  asio::awaitable<Result<Watch>> add_watch(std::string path, AddWatchMode mode);
  // Sends closeSession and ends the session; later requests fail with Closing.
  asio::awaitable<Result<void>> close();

  SessionState state() const;
  std::int64_t session_id() const;
  const Bytes& password() const;
  std::chrono::milliseconds negotiated_timeout() const;
  // Index in the connect string of the server the session is connected to.
  std::optional<std::size_t> connected_server() const;
  const ConnectString& connect_string() const;

 private:
  explicit Client(std::shared_ptr<detail::ClientImpl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<detail::ClientImpl> impl_;
};

// Text of a session state, for logs.
std::string to_string(SessionState s);

}  // namespace kvex::zk
