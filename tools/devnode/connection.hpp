// One client connection: requests are read and answered one after another.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "kvex/error/error_report.hpp"
#include "kvex/proto/reader.hpp"
#include "server.hpp"
#include "wire.hpp"

namespace kvex::devnode {

// Buffered reads from the socket; reads of at least the buffer's size go
// straight to the caller's memory. The end of the stream reads as 0 bytes.
class ConnReader final : public proto::ByteReader {
 public:
  static constexpr std::size_t kCapacity = 65536;
  explicit ConnReader(asio::ip::tcp::socket& s) : socket_(s), buf_(kCapacity) {}
  asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> dst) override;

 private:
  asio::ip::tcp::socket& socket_;
  ByteBuf buf_;
  std::size_t pos_ = 0, fill_ = 0;
};

class Connection {
 public:
  Connection(asio::ip::tcp::socket socket, std::shared_ptr<Server> server, std::uint64_t id);
  asio::awaitable<void> run();

 private:
  // False when the peer closed the connection between requests.
  asio::awaitable<Result<bool>> serve_one();
  asio::awaitable<Result<void>> on_insert(const RequestHeader& h);
  asio::awaitable<Result<void>> on_delete(const RequestHeader& h);
  asio::awaitable<Result<void>> on_range(const RequestHeader& h, proto::RangeLayout layout);

  asio::awaitable<std::shared_ptr<Table>> find_table(const std::string& name);
  // The registered nodes the answer to a request that has arrived rests on:
  // read after it came, never older than what its sender knew.
  asio::awaitable<Result<Registrations>> registrations();
  asio::awaitable<Result<ByteBuf>> read_body(std::uint32_t size);
  asio::awaitable<Result<void>> skip(std::uint64_t n);

  // Queues bytes for the next gather-write: small pieces are copied into a
  // fixed staging buffer, larger ones are written from where they lie and
  // must stay there until the next flush. False, queuing nothing, when the
  // batch is full and must be flushed first.
  bool queue(std::span<const std::uint8_t> bytes);
  // queue(), flushing first when needed.
  asio::awaitable<Result<void>> emit(std::span<const std::uint8_t> bytes);
  asio::awaitable<Result<void>> flush();
  asio::awaitable<Result<void>> answer_fixed(const RequestHeader& h, std::span<const std::uint8_t> body);

  asio::ip::tcp::socket socket_;
  std::shared_ptr<Server> server_;
  std::uint64_t id_;
  std::uint64_t opened_term_;  // the node's term when it was accepted
  std::string peer_;
  ConnReader reader_;
  ByteBuf staging_;
  std::vector<asio::const_buffer> pieces_;
};

}  // namespace kvex::devnode
