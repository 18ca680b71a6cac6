#include "server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "kvex/error/server_error.hpp"
#include "kvex/error/utf8.hpp"
#include "kvex/log/logger.hpp"
#include "wire.hpp"

namespace kvex::benchnode {

namespace {

constexpr std::string_view kConnTarget = "kvex_benchnode::conn";
// Table names are ZooKeeper node names, far shorter than this.
constexpr std::uint32_t kMaxTableName = 64 * 1024;

struct ListenFailed {
  std::string text;
  std::string message() const { return text; }
};

// Reads a connection's requests through a buffer, so that a small request
// takes one read; skipped bytes are dropped by the kernel without being
// copied out (MSG_TRUNC).
class FdReader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}

  // False at the end of the stream or on an error; `clean_end` tells an end
  // before the first byte from one inside the bytes asked for.
  bool read_exact(std::uint8_t* dst, std::size_t n, bool* clean_end = nullptr) {
    if (clean_end) *clean_end = false;
    bool first = true;
    while (n > 0) {
      if (pos_ == fill_) {
        if (n >= buf_.size()) {
          const ssize_t r = recv_some(dst, n);
          if (r <= 0) return end(r, first, clean_end);
          dst += r;
          n -= static_cast<std::size_t>(r);
          first = false;
          continue;
        }
        pos_ = fill_ = 0;
        const ssize_t r = recv_some(buf_.data(), buf_.size());
        if (r <= 0) return end(r, first, clean_end);
        fill_ = static_cast<std::size_t>(r);
      }
      const std::size_t k = std::min(n, fill_ - pos_);
      std::memcpy(dst, buf_.data() + pos_, k);
      pos_ += k;
      dst += k;
      n -= k;
      first = false;
    }
    return true;
  }

  bool skip(std::uint64_t n) {
    const std::size_t buffered = std::min<std::uint64_t>(n, fill_ - pos_);
    pos_ += buffered;
    n -= buffered;
    while (n > 0) {
      // The kernel writes nothing with MSG_TRUNC, but the buffer named is
      // one that could hold what is asked for.
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(n, buf_.size()));
      const ssize_t r = ::recv(fd_, buf_.data(), want, MSG_TRUNC);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      n -= static_cast<std::uint64_t>(r);
    }
    return true;
  }

 private:
  ssize_t recv_some(std::uint8_t* dst, std::size_t n) {
    for (;;) {
      const ssize_t r = ::recv(fd_, dst, n, 0);
      if (r >= 0 || errno != EINTR) return r;
    }
  }
  static bool end(ssize_t r, bool first, bool* clean_end) {
    if (clean_end) *clean_end = r == 0 && first;
    return false;
  }

  int fd_;
  std::array<std::uint8_t, 65536> buf_{};
  std::size_t pos_ = 0, fill_ = 0;
};

bool write_all(int fd, iovec* iov, int n) {
  while (n > 0) {
    const ssize_t w = ::writev(fd, iov, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    auto left = static_cast<std::size_t>(w);
    while (n > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --n;
    }
    if (n > 0) {
      iov->iov_base = static_cast<std::uint8_t*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return true;
}

// `size` bytes of the file from `from` on.
bool send_file(int fd, int file, std::size_t size, std::size_t from = 0) {
  auto at = static_cast<off_t>(from);
  const std::size_t end = from + size;
  while (static_cast<std::size_t>(at) < end) {
    const std::size_t want = std::min<std::size_t>(end - static_cast<std::size_t>(at), std::size_t{1} << 30);
    const ssize_t w = ::sendfile(fd, file, &at, want);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
  }
  return true;
}

// Bytes from memory; with `more`, the kernel may hold them back for what
// follows (the socket has Nagle's algorithm off).
bool send_bytes(int fd, std::span<const std::uint8_t> bytes, bool more) {
  for (std::size_t at = 0; at < bytes.size();) {
    const ssize_t w = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    at += static_cast<std::size_t>(w);
  }
  return true;
}

class Connection {
 public:
  Connection(int fd, Tables& tables, const ClusterSize& size, const ServerOptions& o)
      : fd_(fd), reader_(fd), tables_(tables), size_(size), o_(o) {}

  // One request and its answer; false when the connection must end.
  bool serve_one() {
    std::array<std::uint8_t, devnode::kRequestHeaderSize> raw;
    bool clean = false;
    if (!reader_.read_exact(raw.data(), raw.size(), &clean)) {
      if (!clean) log::debug(kConnTarget, "Connection closed inside a request header");
      return false;
    }
    const devnode::RequestHeader h = devnode::parse_request_header(raw);
    if (h.size < 4) {
      log::warn(kConnTarget, "Request size {} leaves no room for its opcode: closing", h.size);
      return false;
    }
    if (o_.request_delay.count() > 0) std::this_thread::sleep_for(o_.request_delay);
    switch (h.opcode) {
      case proto::OP_INSERT: return on_insert(h);
      case proto::OP_DELETE: return on_delete(h);
      case proto::OP_RANGE_QUERY_V1_0: return on_range(h, proto::RangeLayout::A);
      case proto::OP_RANGE_QUERY_V1_1: return on_range(h, proto::RangeLayout::B);
      default: log::warn(kConnTarget, "Unknown opcode {}: closing", h.opcode); return false;
    }
  }

 private:
  bool answer(const devnode::RequestHeader& h, std::span<const std::uint8_t> body) {
    auto head = devnode::response_header(h.guid, static_cast<std::uint32_t>(body.size()));
    iovec iov[2] = {{head.data(), head.size()}, {const_cast<std::uint8_t*>(body.data()), body.size()}};
    return write_all(fd_, iov, body.empty() ? 1 : 2);
  }

  bool answer_body(const devnode::RequestHeader& h, const AnswerBody& body) {
    const auto bytes = body.bytes();
    if (o_.send == SendMethod::Writev || bytes.size() < o_.sendfile_min) return answer(h, bytes);
    const auto head = devnode::response_header(h.guid, static_cast<std::uint32_t>(bytes.size()));
    // The header goes out with the first pages of the file.
    for (std::size_t at = 0; at < head.size();) {
      const ssize_t w = ::send(fd_, head.data() + at, head.size() - at, MSG_MORE);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      at += static_cast<std::size_t>(w);
    }
    return send_file(fd_, body.fd(), bytes.size());
  }

  // An answer made as it goes out: the block's pieces go by sendfile from
  // its memory file where they are the shared block's own bytes, the rest
  // (and every piece with exact numbering, which rewrites them) from memory.
  bool answer_generated(const devnode::RequestHeader& h, const GeneratedAnswer& g) {
    if (g.refusal()) return answer(h, *g.refusal());
    const auto head = devnode::response_header(h.guid, g.stated_size());
    if (!send_bytes(fd_, head, true)) return false;
    AnswerCursor cursor(g);
    while (const auto piece = cursor.next()) {
      const bool by_file =
          piece->block_offset && o_.send == SendMethod::Sendfile && piece->bytes.size() >= o_.sendfile_min;
      const bool sent =
          by_file ? send_file(fd_, g.block().fd(), piece->bytes.size(), static_cast<std::size_t>(*piece->block_offset))
                  : send_bytes(fd_, piece->bytes, !piece->last);
      // A reader that went away ends the answer, and the connection.
      if (!sent) {
        log::debug(kConnTarget, "Connection lost in the middle of an answer: {}",
                   std::system_category().message(errno));
        return false;
      }
    }
    return true;
  }

  // The body of a delete or a range query: false when it cannot be read.
  std::optional<devnode::BoxRequest> read_boxes(std::uint32_t size) {
    // Grown as the bytes arrive: a client that announces a large body but
    // sends little makes the node hold little.
    ByteBuf body;
    while (body.size() < size) {
      const std::size_t at = body.size();
      const std::size_t n = std::min<std::size_t>(size - at, std::size_t{1} << 20);
      body.resize(at + n);
      if (!reader_.read_exact(body.data() + at, n)) return std::nullopt;
    }
    auto req = devnode::parse_box_request(body);
    if (!req) {
      log::warn(kConnTarget, "{}: closing", req.error().to_string());
      return std::nullopt;
    }
    return std::move(*req);
  }

  bool on_insert(const devnode::RequestHeader& h) {
    const std::uint32_t size = h.body_size();
    std::array<std::uint8_t, 4> answer_bytes;
    store_le(answer_bytes.data(), std::int32_t{-1});
    if (size < 12) {
      log::warn(kConnTarget, "Insert body of {} bytes: closing", size);
      return false;
    }
    std::array<std::uint8_t, 4> word;
    if (!reader_.read_exact(word.data(), 4)) return false;
    const std::uint32_t name_len = load_le<std::uint32_t>(word.data());
    if (name_len > size - 12) {
      log::warn(kConnTarget, "Table name of {} bytes in an insert body of {}: closing", name_len, size);
      return false;
    }
    if (name_len > kMaxTableName) {
      // No table has such a name; the node does not hold it to say so.
      log::warn(kConnTarget, "Insert refused: a table name of {} bytes", name_len);
      if (!reader_.skip(std::uint64_t{size} - 4)) return false;
      return answer(h, answer_bytes);
    }
    std::string name(name_len, '\0');
    if (!reader_.read_exact(reinterpret_cast<std::uint8_t*>(name.data()), name.size())) return false;
    std::array<std::uint8_t, 8> counts;
    if (!reader_.read_exact(counts.data(), counts.size())) return false;
    const std::uint32_t count = load_le<std::uint32_t>(counts.data());
    const std::uint32_t row_size = load_le<std::uint32_t>(counts.data() + 4);
    const std::uint64_t rest = std::uint64_t{size} - 12 - name_len;
    const auto table = tables_.find(name);
    std::string why;
    const std::size_t rs = table ? table->rtype().row_size() : 0;
    if (!table) {
      why = "unknown table";
    } else if (rs == 0) {
      why = "the table has no columns";
    } else if (row_size != rs) {
      why = fmt::format("rows of {} bytes, the table's have {}", row_size, rs);
    } else if (std::uint64_t{count} * rs != rest) {
      why = fmt::format("{} rows of {} bytes in {} bytes of row data", count, rs, rest);
    } else if (count > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
      why = fmt::format("{} rows cannot be counted in the answer", count);
    }
    // The rows are dropped as they come: the node keeps none.
    if (!reader_.skip(rest)) return false;
    if (!why.empty()) {
      log::warn(kConnTarget, "Insert into {} refused: {}", utf8_lossy(name), why);
    } else {
      const std::uint64_t share = insert_share(count, o_.index, size_());
      store_le(answer_bytes.data(), static_cast<std::int32_t>(share));
    }
    return answer(h, answer_bytes);
  }

  bool on_delete(const devnode::RequestHeader& h) {
    std::array<std::uint8_t, 8> answer_bytes;
    store_le(answer_bytes.data(), std::int64_t{-1});
    const std::uint32_t size = h.body_size();
    if (size > o_.max_box_body) {
      log::warn(kConnTarget, "Delete refused: a body of {} bytes is over the limit of {}", size, o_.max_box_body);
      if (!reader_.skip(size)) return false;
      return answer(h, answer_bytes);
    }
    auto req = read_boxes(size);
    if (!req) return false;
    if (tables_.find(req->table)) {
      // Nothing is kept, so nothing is deleted.
      store_le(answer_bytes.data(), std::int64_t{0});
    } else {
      log::warn(kConnTarget, "Delete from {} refused: unknown table", utf8_lossy(req->table));
    }
    return answer(h, answer_bytes);
  }

  bool on_range(const devnode::RequestHeader& h, proto::RangeLayout layout) {
    const std::uint32_t size = h.body_size();
    const std::string query_id = fmt::format("benchnode-{}", o_.index);
    if (size > o_.max_box_body) {
      if (!reader_.skip(size)) return false;
      return answer(
          h, error_answer(layout, static_cast<std::uint32_t>(StatusCode::ClientQueryTooLong),
                          fmt::format("a range query of {} bytes is over the limit of {}", size, o_.max_box_body),
                          query_id));
    }
    auto req = read_boxes(size);
    if (!req) return false;
    const auto table = tables_.find(req->table);
    if (!table)
      return answer(h, error_answer(layout, static_cast<std::uint32_t>(StatusCode::ExternalUnknownTable),
                                    utf8_lossy(req->table), query_id));
    if (table->generates()) {
      const auto& made = table->generated(layout);
      if (!made) {
        log::error(kConnTarget, "The answer for {} could not be made: {}", table->name(), made.error().to_string());
        return answer(h, error_answer(layout, static_cast<std::uint32_t>(StatusCode::InternalProcessing),
                                      made.error().to_string(), query_id));
      }
      return answer_generated(h, *made);
    }
    const auto& body = table->body(layout);
    if (!body) {
      log::error(kConnTarget, "The answer for {} could not be built: {}", table->name(), body.error().to_string());
      return answer(h, error_answer(layout, static_cast<std::uint32_t>(StatusCode::InternalProcessing),
                                    body.error().to_string(), query_id));
    }
    return answer_body(h, *body);
  }

  int fd_;
  FdReader reader_;
  Tables& tables_;
  const ClusterSize& size_;
  const ServerOptions& o_;
};

}  // namespace

std::uint64_t insert_share(std::uint64_t count, std::int32_t index, std::uint64_t nodes) {
  if (nodes == 0 || index < 0 || static_cast<std::uint64_t>(index) >= nodes) return 0;
  // The remainder goes one row each to the first nodes.
  return count / nodes + (static_cast<std::uint64_t>(index) < count % nodes ? 1 : 0);
}

void serve_connection(int fd, Tables& tables, const ClusterSize& size, const ServerOptions& options) {
  // A write to a socket whose reader went away raises SIGPIPE in the
  // writing thread (sendfile and writev take no MSG_NOSIGNAL); blocked
  // here, it stays pending on this thread and the write fails with EPIPE,
  // whatever the process does with the signal.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  Connection conn(fd, tables, size, options);
  while (conn.serve_one()) {
  }
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

Server::Server(std::shared_ptr<Tables> tables, ClusterSize size, ServerOptions options)
    : tables_(std::move(tables)), size_(std::move(size)), options_(options) {}

Server::~Server() {
  stop();
  if (acceptor_.joinable()) acceptor_.join();
}

Result<std::uint16_t> Server::start(std::uint16_t port) {
  auto failed = [&](const char* what) {
    const std::string text =
        fmt::format("cannot listen on 127.0.0.1:{}: {}: {}", port, what, std::system_category().message(errno));
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
    return fail(ListenFailed{text});
  };
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) return failed("socket");
  const int one = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return failed("bind");
  if (::listen(listener_, SOMAXCONN) != 0) return failed("listen");
  socklen_t len = sizeof addr;
  if (::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return failed("getsockname");
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
  return port_;
}

void Server::stop() {
  if (stopping_.exchange(true) || listener_ < 0) return;
  // Wakes the accept call, which then sees stopping_.
  ::shutdown(listener_, SHUT_RDWR);
}

void Server::accept_loop() {
  for (;;) {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (stopping_) {
      if (fd >= 0) ::close(fd);
      break;
    }
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // Out of descriptors, for instance: wait a little rather than spin.
      log::warn(kConnTarget, "Accepting a connection failed: {}", std::system_category().message(errno));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Each connection holds what it uses: it may outlive the server.
    live_->fetch_add(1);
    std::thread([fd, tables = tables_, size = size_, o = options_, live = live_] {
      serve_connection(fd, *tables, size, o);
      live->fetch_sub(1);
    }).detach();
  }
  ::close(listener_);
  listener_ = -1;
}

}  // namespace kvex::benchnode
