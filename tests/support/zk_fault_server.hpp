// A ZooKeeper server that answers every request the client makes, and can
// fail its transport at any one step of a conversation.
//
// A step is one frame: read from the client (a request) or written to it
// (a reply). Pings are answered but are not steps, so that a conversation
// has the same steps however often the client pings. A fault names the
// connection (0 for the first accepted), the step and what happens there:
// the connection closes when the request arrives, unanswered, or before the
// reply is written, or after half of it was written, or the server falls
// silent and only reads.
// Every later connection is served without fault, granting the session
// asked for, so a client can always come back.
//
// Run once without a fault, a conversation records its steps; a test then
// reruns it with a fault at each step in turn (see `faults_for`).
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kvex/zk/records.hpp"
#include "support/zk_frames.hpp"

namespace kvex::testing {

enum class FaultMode { CloseBeforeRead, CloseBeforeWrite, HalfReplyThenClose, SilentBeforeWrite };

inline const char* to_string(FaultMode m) {
  switch (m) {
    case FaultMode::CloseBeforeRead: return "close before reading";
    case FaultMode::CloseBeforeWrite: return "close before replying";
    case FaultMode::HalfReplyThenClose: return "half a reply, then close";
    case FaultMode::SilentBeforeWrite: return "silent before replying";
  }
  return "?";
}

struct Fault {
  int connection = 0;
  int step = 0;
  FaultMode mode = FaultMode::CloseBeforeRead;
  std::string to_string() const {
    return "connection " + std::to_string(connection) + ", step " + std::to_string(step) + ": " +
           kvex::testing::to_string(mode);
  }
};

// One step as the server saw it.
struct ZkStep {
  bool read = false;  // a request read; otherwise a reply written
  std::int32_t op = 0;
  std::string path;  // of requests on one path
};

class FaultyZooKeeper {
 public:
  static constexpr std::int64_t kSession = 0x5e55;

  // `drop_first_after`: connection 0 closes once it has gone through that
  // many steps (-1: never), so that a conversation can go on over a
  // reconnect.
  explicit FaultyZooKeeper(std::optional<Fault> fault = std::nullopt, int drop_first_after = -1)
      : fault_(fault),
        drop_first_after_(drop_first_after),
        acceptor_(ioc_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    boost::asio::co_spawn(ioc_, accept_loop(), boost::asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~FaultyZooKeeper() {
    ioc_.stop();
    thread_.join();
  }
  FaultyZooKeeper(const FaultyZooKeeper&) = delete;
  FaultyZooKeeper& operator=(const FaultyZooKeeper&) = delete;

  std::string address() const { return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  int connections() const { return accepted_; }
  // Connections the server has not closed and the client has not hung up.
  int open() const { return open_; }
  std::vector<std::vector<ZkStep>> steps() const {
    std::lock_guard lock(mu_);
    return steps_;
  }
  // The paths of every SetWatches2 of connection `c`, persistent ones first.
  std::vector<std::string> rewatched(int c) const {
    std::lock_guard lock(mu_);
    return c < static_cast<int>(rewatched_.size()) ? rewatched_[c] : std::vector<std::string>{};
  }

 private:
  using tcp = boost::asio::ip::tcp;
  using Bytes = zk::Bytes;
  static constexpr auto nothrow = boost::asio::as_tuple(boost::asio::use_awaitable);

  struct Conn {
    tcp::socket sock;
    int index;
    int step = 0;
    bool done = false;
  };

  boost::asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(nothrow);
      if (ec) co_return;
      const int index = accepted_++;
      {
        std::lock_guard lock(mu_);
        steps_.emplace_back();
        rewatched_.emplace_back();
      }
      ++open_;
      boost::asio::co_spawn(
          ioc_,
          [this, s = std::move(sock), index]() mutable -> boost::asio::awaitable<void> {
            Conn c{std::move(s), index};
            co_await serve(c);
            boost::system::error_code ignored;
            c.sock.close(ignored);
            --open_;
          },
          boost::asio::detached);
    }
  }

  std::optional<FaultMode> fault_here(const Conn& c) const {
    if (fault_ && fault_->connection == c.index && fault_->step == c.step) return fault_->mode;
    return std::nullopt;
  }

  void record(Conn& c, ZkStep s) {
    std::lock_guard lock(mu_);
    steps_[c.index].push_back(std::move(s));
    ++c.step;
  }

  boost::asio::awaitable<std::optional<Bytes>> read_raw(Conn& c) {
    std::array<std::uint8_t, 4> head{};
    auto [ec, n] = co_await boost::asio::async_read(c.sock, boost::asio::buffer(head), nothrow);
    if (ec) co_return std::nullopt;
    zk::jute::Reader in(head);
    const auto len = *in.read_int();
    if (len < 0 || len > (1 << 20)) co_return std::nullopt;
    Bytes payload(static_cast<std::size_t>(len));
    auto [ec2, m] = co_await boost::asio::async_read(c.sock, boost::asio::buffer(payload), nothrow);
    if (ec2) co_return std::nullopt;
    co_return payload;
  }

  // The next request that is a step (pings are answered on the way). With
  // the fault here, the connection closes once the client has sent that
  // request, unanswered: the client has then always asked it, whatever the
  // timing.
  boost::asio::awaitable<std::optional<Bytes>> read_step(Conn& c) {
    for (;;) {
      if (c.done) co_return std::nullopt;
      auto f = co_await read_raw(c);
      if (!f) co_return std::nullopt;
      if (c.step > 0 && f->size() >= 8) {
        zk::jute::Reader in(*f);
        if (*in.read_int() == zk::kPingXid) {
          if (!co_await write_raw(c, reply_payload(zk::kPingXid, 0, {}))) co_return std::nullopt;
          continue;
        }
      }
      if (fault_here(c) == FaultMode::CloseBeforeRead) co_return std::nullopt;
      co_return f;
    }
  }

  boost::asio::awaitable<bool> write_raw(Conn& c, const Bytes& payload) {
    const Bytes f = zk::frame(payload);
    auto [ec, n] = co_await boost::asio::async_write(c.sock, boost::asio::buffer(f), nothrow);
    co_return !ec;
  }

  // Writes a reply that is a step, unless the fault is here.
  boost::asio::awaitable<bool> write_step(Conn& c, const Bytes& payload, ZkStep what) {
    if (auto m = fault_here(c)) {
      if (*m == FaultMode::HalfReplyThenClose) {
        const Bytes f = zk::frame(payload);
        co_await boost::asio::async_write(c.sock, boost::asio::buffer(f.data(), f.size() / 2), nothrow);
      } else if (*m == FaultMode::SilentBeforeWrite) {
        // Reads and drops whatever comes, pings included, until the client
        // hangs up.
        while (co_await read_raw(c)) {
        }
      }
      co_return false;
    }
    if (!co_await write_raw(c, payload)) co_return false;
    record(c, std::move(what));
    if (c.index == 0 && drop_first_after_ >= 0 && c.step >= drop_first_after_) c.done = true;
    co_return true;
  }

  static Bytes reply_payload(std::int32_t xid, std::int64_t zxid, const Bytes& body) {
    return zk_reply(xid, zxid, 0, body);
  }

  static Bytes stat_body() { return Bytes(68, 0); }

  boost::asio::awaitable<void> serve(Conn& c) {
    // The handshake: every session asked for is granted.
    auto req = co_await read_step(c);
    if (!req) co_return;
    zk::jute::Reader in(*req);
    (void)in.read_int();
    (void)in.read_long();
    const auto timeout = in.read_int().value_or(3000);
    record(c, ZkStep{true, 0, "connect"});
    zk::jute::Writer grant;
    grant.write_int(0);
    grant.write_int(timeout);
    grant.write_long(kSession);
    grant.write_buffer(Bytes(16, 7));
    grant.write_bool(false);
    // (Steps are made before the co_await: gcc 12 destroys braced
    // temporaries in an awaited expression twice.)
    ZkStep granted{false, 0, "connect"};
    if (!co_await write_step(c, std::move(grant).take(), std::move(granted))) co_return;
    std::int64_t zxid = 0x100;
    for (;;) {
      auto f = co_await read_step(c);
      if (!f || f->size() < 8) co_return;
      zk::jute::Reader r(*f);
      const auto xid = *r.read_int();
      const auto op = *r.read_int();
      std::string path;
      Bytes body;
      switch (static_cast<zk::OpCode>(op)) {
        case zk::OpCode::GetData:
          path = r.read_string().value_or(std::nullopt).value_or("");
          {
            zk::jute::Writer w;
            w.write_buffer(Bytes{'v'});
            w.write_raw(stat_body());
            body = std::move(w).take();
          }
          break;
        case zk::OpCode::GetChildren:
          path = r.read_string().value_or(std::nullopt).value_or("");
          {
            zk::jute::Writer w;
            w.write_strings(std::vector<std::string>{"a", "b"});
            body = std::move(w).take();
          }
          break;
        case zk::OpCode::Create:
          path = r.read_string().value_or(std::nullopt).value_or("");
          {
            zk::jute::Writer w;
            w.write_string(path);
            body = std::move(w).take();
          }
          break;
        case zk::OpCode::Delete:
        case zk::OpCode::AddWatch: path = r.read_string().value_or(std::nullopt).value_or(""); break;
        case zk::OpCode::SetWatches2: {
          (void)r.read_long();
          std::vector<std::string> paths;
          for (int list = 0; list < 5; ++list) {
            auto l = r.read_strings("watches");
            if (l) paths.insert(paths.end(), l->begin(), l->end());
          }
          std::lock_guard lock(mu_);
          rewatched_[c.index] = paths;
          break;
        }
        default: break;
      }
      record(c, ZkStep{true, op, path});
      ZkStep replied{false, op, path};
      ++zxid;
      if (!co_await write_step(c, reply_payload(xid, zxid, body), std::move(replied))) co_return;
      if (op == static_cast<std::int32_t>(zk::OpCode::CloseSession)) co_return;
    }
  }

  std::optional<Fault> fault_;
  int drop_first_after_;
  boost::asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::atomic<int> accepted_{0};
  std::atomic<int> open_{0};
  mutable std::mutex mu_;
  std::vector<std::vector<ZkStep>> steps_;
  std::vector<std::vector<std::string>> rewatched_;
  std::thread thread_;
};

// Every fault worth trying at the steps of a clean run's connection `c`:
// closing before each request is read; closing, cutting or falling silent
// before each reply.
inline std::vector<Fault> faults_for(const std::vector<ZkStep>& steps, int c) {
  std::vector<Fault> out;
  for (int i = 0; i < static_cast<int>(steps.size()); ++i) {
    if (steps[i].read) {
      out.push_back({c, i, FaultMode::CloseBeforeRead});
    } else {
      for (auto m : {FaultMode::CloseBeforeWrite, FaultMode::HalfReplyThenClose, FaultMode::SilentBeforeWrite})
        out.push_back({c, i, m});
    }
  }
  return out;
}

}  // namespace kvex::testing
