// A TCP proxy on loopback between a client under test and a ZooKeeper
// server, to cut or freeze the network without touching the server:
//   Up       bytes flow;
//   Down     every connection is closed and new ones are closed at once
//            (a partition: the server lives on and expires idle sessions);
//   Stalled  connections stay open but no byte moves (a frozen peer).
// It runs on its own thread and io_context.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>

namespace kvex::testing {

class ZooKeeperProxy {
 public:
  enum class Mode { Up, Down, Stalled };

  explicit ZooKeeperProxy(std::uint16_t upstream_port)
      : upstream_port_(upstream_port),
        acceptor_(ioc_, {boost::asio::ip::make_address("127.0.0.1"), 0}),
        guard_(ioc_.get_executor()) {
    port_ = acceptor_.local_endpoint().port();
    boost::asio::co_spawn(ioc_, accept_loop(), boost::asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~ZooKeeperProxy() {
    boost::asio::post(ioc_, [this] {
      boost::system::error_code ec;
      acceptor_.close(ec);
      for (auto& p : pairs_) p->close();
      pairs_.clear();
      guard_.reset();
      ioc_.stop();
    });
    thread_.join();
  }
  ZooKeeperProxy(const ZooKeeperProxy&) = delete;
  ZooKeeperProxy& operator=(const ZooKeeperProxy&) = delete;

  std::uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Takes effect before it returns.
  void set_mode(Mode m) {
    std::promise<void> done;
    boost::asio::post(ioc_, [&] {
      mode_ = m;
      if (m == Mode::Down) {
        for (auto& p : pairs_) p->close();
        pairs_.clear();
      }
      done.set_value();
    });
    done.get_future().wait();
  }

 private:
  using tcp = boost::asio::ip::tcp;
  static constexpr auto nothrow = boost::asio::as_tuple(boost::asio::use_awaitable);

  struct Pair {
    explicit Pair(boost::asio::io_context& ioc) : client(ioc), server(ioc) {}
    void close() {
      boost::system::error_code ec;
      client.close(ec);
      server.close(ec);
    }
    tcp::socket client;
    tcp::socket server;
  };

  boost::asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(nothrow);
      if (ec) co_return;
      if (mode_ == Mode::Down) continue;  // closed as it goes out of scope
      auto p = std::make_shared<Pair>(ioc_);
      p->client = std::move(sock);
      auto [ec2] =
          co_await p->server.async_connect({boost::asio::ip::make_address("127.0.0.1"), upstream_port_}, nothrow);
      if (ec2 || mode_ == Mode::Down) {
        p->close();
        continue;
      }
      pairs_.insert(p);
      boost::asio::co_spawn(ioc_, pump(p, p->client, p->server), boost::asio::detached);
      boost::asio::co_spawn(ioc_, pump(p, p->server, p->client), boost::asio::detached);
    }
  }

  boost::asio::awaitable<void> pump(std::shared_ptr<Pair> p, tcp::socket& from, tcp::socket& to) {
    std::array<char, 16384> buf;
    boost::asio::steady_timer wait(ioc_);
    for (;;) {
      auto [ec, n] = co_await from.async_read_some(boost::asio::buffer(buf), nothrow);
      // Hold what was read while stalled; a drop closes the sockets meanwhile.
      while (!ec && mode_ == Mode::Stalled) {
        wait.expires_after(std::chrono::milliseconds(10));
        co_await wait.async_wait(nothrow);
      }
      if (ec || !to.is_open()) break;
      auto [ec2, m] = co_await boost::asio::async_write(to, boost::asio::buffer(buf.data(), n), nothrow);
      if (ec2) break;
    }
    p->close();
    pairs_.erase(p);
  }

  std::uint16_t upstream_port_;
  boost::asio::io_context ioc_;
  tcp::acceptor acceptor_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::uint16_t port_ = 0;
  Mode mode_ = Mode::Up;  // touched on the proxy's thread only
  std::set<std::shared_ptr<Pair>> pairs_;
  std::thread thread_;
};

}  // namespace kvex::testing
