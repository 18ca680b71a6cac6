/*
 * Listens on the loopback address and runs one coroutine that accepts connections, starting
 * another coroutine for each. listen must succeed before serve starts the loop, and stop ends it
 * by closing the acceptor. The Server must be owned by a shared_ptr, since serve, stop and the
 * loop call shared_from_this.
 */
#include "server.hpp"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "connection.hpp"
#include "kvex/log/logger.hpp"
#include "kvex/proto/proto_error.hpp"
#include "kvex/runtime/runtime.hpp"

namespace kvex::devnode {

using asio::awaitable;
using asio::ip::tcp;

Server::Server(std::shared_ptr<NodeState> state, TableLookup lookup, RegistrationsSource registrations,
               ServerLimits limits)
    : state_(std::move(state)),
      lookup_(std::move(lookup)),
      registrations_(std::move(registrations)),
      limits_(limits),
      strand_(make_strand()),
      acceptor_(strand_) {}

Result<std::uint16_t> Server::listen(std::uint16_t port) {
  boost::system::error_code ec;
  const tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), port);
  // Each step runs only if the ones before it left ec clear, so the first failure is the one
  // reported.
  acceptor_.open(ep.protocol(), ec);
  if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor_.bind(ep, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return std::unexpected(ErrorReport::from_io(proto::io_error_from(ec))
                               .context(TextContext{fmt::format("cannot listen on 127.0.0.1:{}", port)}));
  }
  // When port 0 was asked for, this reads back the port the system chose.
  port_ = acceptor_.local_endpoint(ec).port();
  return port_;
}

void Server::serve() {
  asio::co_spawn(
      strand_, [self = shared_from_this()] { return self->accept_loop(); }, asio::detached);
}

void Server::stop() {
  // An acceptor must not be used from two threads at once, so the close runs on the loop's strand;
  // stop returns without waiting for it.
  asio::post(strand_, [self = shared_from_this()] {
    boost::system::error_code ec;
    self->acceptor_.close(ec);
  });
}

awaitable<void> Server::accept_loop() {
  for (;;) {
    // Each connection gets a strand of its own, so they run side by side.
    tcp::socket socket(make_strand());
    auto [ec] = co_await acceptor_.async_accept(socket, asio::as_tuple(asio::use_awaitable));
    // is_open also catches a close that came after an accept had completed but before the loop
    // resumed.
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) co_return;
    if (ec) {
      // Out of descriptors, for instance: wait a little rather than spin.
      log::warn(kLogTarget, "Accepting a connection failed: {}", ec.message());
      asio::steady_timer pause(strand_, std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    boost::system::error_code opt;
    socket.set_option(tcp::no_delay(true), opt);
    const auto id = ++connections_;
    // Taken before the socket is moved into the Connection.
    auto ex = socket.get_executor();
    // The lambda below holds conn, which keeps the Connection alive until run ends.
    auto conn = std::make_shared<Connection>(std::move(socket), shared_from_this(), id);
    asio::co_spawn(
        ex, [conn]() -> awaitable<void> { co_await conn->run(); }, asio::detached);
  }
}

}  // namespace kvex::devnode
