// A storage node on loopback that plays a script: it accepts connections on
// 127.0.0.1 and runs a handler per connection with plain blocking socket
// calls, on a thread of its own. For tests of real connections, timeouts and
// failures; it is not a mock of our code.
#pragma once

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

namespace kvex::testing {

struct FakeRequest {
  std::array<std::uint8_t, 16> guid{};
  std::uint64_t guid_lo() const {
    std::uint64_t v;
    std::memcpy(&v, guid.data(), 8);
    return v;
  }
  std::uint32_t opcode = 0;
  std::vector<std::uint8_t> body;
};

class FakeNode {
 public:
  using tcp = boost::asio::ip::tcp;
  using Handler = std::function<void(tcp::socket&)>;

  // `concurrent`: each connection is served on a thread of its own, so a
  // client with several connections is answered on all at once.
  explicit FakeNode(Handler h, bool concurrent = false)
      : acceptor_(io_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)),
        handler_(std::move(h)),
        concurrent_(concurrent) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeNode() {
    stop_ = true;
    {
      std::lock_guard lock(mu_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    // Wake a blocking accept.
    boost::system::error_code ec;
    tcp::socket s(io_);
    s.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port_), ec);
    thread_.join();
    for (auto& t : workers_) t.join();
  }

  std::uint16_t port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int accepted() const { return accepted_; }

  // Reads one request frame; nothing at the end of the stream.
  static std::optional<FakeRequest> read_request(tcp::socket& s) {
    std::array<std::uint8_t, 24> h;
    boost::system::error_code ec;
    boost::asio::read(s, boost::asio::buffer(h), ec);
    if (ec) return std::nullopt;
    FakeRequest r;
    std::memcpy(r.guid.data(), h.data(), 16);
    std::uint32_t size;
    std::memcpy(&size, h.data() + 16, 4);
    std::memcpy(&r.opcode, h.data() + 20, 4);
    r.body.resize(size - 4);
    boost::asio::read(s, boost::asio::buffer(r.body), ec);
    if (ec) return std::nullopt;
    return r;
  }

  static std::vector<std::uint8_t> frame(const FakeRequest& req, const std::vector<std::uint8_t>& body) {
    std::vector<std::uint8_t> out(req.guid.begin(), req.guid.end());
    const auto size = static_cast<std::uint32_t>(body.size());
    const auto* p = reinterpret_cast<const std::uint8_t*>(&size);
    out.insert(out.end(), p, p + 4);
    out.insert(out.end(), body.begin(), body.end());
    return out;
  }

  // The header of an answer that declares a body of `size` bytes, and the
  // first bytes of that body.
  static std::vector<std::uint8_t> frame_declaring(const FakeRequest& req, std::uint32_t size,
                                                   const std::vector<std::uint8_t>& start) {
    std::vector<std::uint8_t> out = frame(req, start);
    std::memcpy(out.data() + 16, &size, 4);
    return out;
  }

  static void respond(tcp::socket& s, const FakeRequest& req, const std::vector<std::uint8_t>& body) {
    boost::system::error_code ec;
    boost::asio::write(s, boost::asio::buffer(frame(req, body)), ec);
  }

  // Sends the bytes one at a time with a pause before each.
  static void trickle(tcp::socket& s, const std::vector<std::uint8_t>& bytes, std::chrono::milliseconds pause) {
    boost::system::error_code ec;
    for (auto b : bytes) {
      std::this_thread::sleep_for(pause);
      boost::asio::write(s, boost::asio::buffer(&b, 1), ec);
      if (ec) return;
    }
  }

  // Blocks until the peer closes the connection (or the node is torn down).
  static bool wait_for_close(tcp::socket& s) {
    std::array<std::uint8_t, 256> buf;
    boost::system::error_code ec;
    while (!ec) s.read_some(boost::asio::buffer(buf), ec);
    return ec == boost::asio::error::eof;
  }

 private:
  void serve() {
    while (!stop_) {
      boost::system::error_code ec;
      tcp::socket s(io_);
      acceptor_.accept(s, ec);
      if (ec || stop_) return;
      ++accepted_;
      s.set_option(tcp::no_delay(true), ec);
      {
        std::lock_guard lock(mu_);
        fds_.push_back(s.native_handle());
      }
      if (concurrent_) {
        workers_.emplace_back([this, s = std::move(s)]() mutable { serve_one(s); });
      } else {
        serve_one(s);
      }
    }
  }

  void serve_one(tcp::socket& s) {
    const int fd = s.native_handle();
    handler_(s);
    std::lock_guard lock(mu_);
    std::erase(fds_, fd);
  }

  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  Handler handler_;
  bool concurrent_ = false;
  std::vector<std::thread> workers_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::vector<int> fds_;
};

// A loopback port with nothing listening on it.
inline std::uint16_t closed_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

}  // namespace kvex::testing
