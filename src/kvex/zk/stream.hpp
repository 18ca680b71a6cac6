// The byte stream of one connection to a ZooKeeper server: plain TCP, or TLS
// over TCP for a server given with "tcp+tls://". It is an Asio stream, so
// the frame readers and the writers take it as they take a socket.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/system/error_code.hpp>

#include "kvex/error/error_report.hpp"
#include "kvex/zk/tls_options.hpp"

namespace kvex::zk {

class Stream {
 public:
  using tcp = boost::asio::ip::tcp;
  using Tls = boost::asio::ssl::stream<tcp::socket>;
  using executor_type = boost::asio::any_io_executor;

  explicit Stream(tcp::socket s) : v_(std::in_place_index<0>, std::move(s)) {}
  Stream(tcp::socket s, boost::asio::ssl::context& ctx) : v_(std::in_place_index<1>, std::move(s), ctx) {}

  executor_type get_executor() { return socket().get_executor(); }
  // The TCP socket underneath (for options, shutdown and close).
  tcp::socket& socket() { return v_.index() == 0 ? std::get<0>(v_) : std::get<1>(v_).next_layer(); }
  // The TLS layer, for a TLS connection.
  Tls* tls() { return std::get_if<1>(&v_); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          if (Tls* t = tls())
            t->async_read_some(b, std::move(handler));
          else
            std::get<0>(v_).async_read_some(b, std::move(handler));
        },
        token, buffers);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          if (Tls* t = tls())
            t->async_write_some(b, std::move(handler));
          else
            std::get<0>(v_).async_write_some(b, std::move(handler));
        },
        token, buffers);
  }

 private:
  std::variant<tcp::socket, Tls> v_;
};

// A client context that verifies the server's certificate chain (TLS 1.2 or
// later); the host name is checked per connection (see start_tls). A file
// that cannot be read fails naming it and the reason.
Result<boost::asio::ssl::context> make_tls_context(const TlsOptions& o);

// Sets up `t` for `host` before its handshake: the name sent to the server
// (SNI, for names only) and the check that the certificate is for `host`,
// a name or an IP address.
void prepare_tls(Stream::Tls& t, const std::string& host);

// Why the handshake with the server failed, in words: the certificate
// check's reason when it was the check that failed.
std::string tls_failure(Stream::Tls& t, const boost::system::error_code& ec);

}  // namespace kvex::zk
