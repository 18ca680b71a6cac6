// An Asio read stream over a script of bytes, for the readers written as
// templates over a stream (the ZooKeeper frame reader): each read delivers
// at most the next piece, whose sizes the test chooses, and the stream ends
// (eof) or fails (connection reset) at a chosen byte.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

namespace kvex::testing {

class ScriptedStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  // The size of the next piece, asked before every read that has bytes to give.
  using Pieces = std::function<std::size_t()>;

  ScriptedStream(executor_type ex, std::vector<std::uint8_t> bytes, std::size_t piece = SIZE_MAX)
      : ex_(std::move(ex)), bytes_(std::move(bytes)), pieces_([piece] { return piece; }) {}
  ScriptedStream(executor_type ex, std::vector<std::uint8_t> bytes, Pieces pieces)
      : ex_(std::move(ex)), bytes_(std::move(bytes)), pieces_(std::move(pieces)) {}

  // Reads fail with "connection reset" once `pos` bytes have been delivered.
  ScriptedStream& fail_at(std::size_t pos) {
    fail_ = pos;
    return *this;
  }

  executor_type get_executor() const { return ex_; }
  std::size_t position() const { return pos_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& bufs) {
          boost::system::error_code ec;
          std::size_t n = 0;
          const std::size_t limit = fail_ ? std::min(*fail_, bytes_.size()) : bytes_.size();
          if (boost::asio::buffer_size(bufs) > 0) {
            if (pos_ < limit) {
              const std::size_t take = std::min(limit - pos_, std::max<std::size_t>(1, pieces_()));
              n = boost::asio::buffer_copy(bufs, boost::asio::buffer(bytes_.data() + pos_, take));
              pos_ += n;
            } else {
              if (fail_ && pos_ >= *fail_) {
                ec = boost::asio::error::connection_reset;
              } else {
                ec = boost::asio::error::eof;
              }
            }
          }
          // Completions never run inside the initiating call, as with a socket.
          boost::asio::post(ex_, [h = std::move(handler), ec, n]() mutable { std::move(h)(ec, n); });
        },
        token, buffers);
  }

 private:
  executor_type ex_;
  std::vector<std::uint8_t> bytes_;
  Pieces pieces_;
  std::size_t pos_ = 0;
  std::optional<std::size_t> fail_;
};

}  // namespace kvex::testing
