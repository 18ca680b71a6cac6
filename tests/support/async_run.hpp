// Runs coroutines to completion on a private io_context, for tests.
#pragma once

#include <chrono>
#include <exception>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace kvex::testing {

class AsyncRunner {
 public:
  boost::asio::io_context& ctx() { return ctx_; }
  boost::asio::any_io_executor executor() { return ctx_.get_executor(); }

  template <class T>
  T run(boost::asio::awaitable<T> aw) {
    std::optional<T> out;
    std::exception_ptr err;
    // Spawned as an optional: co_spawn needs a default-constructible result.
    auto wrapped = [](boost::asio::awaitable<T> a) -> boost::asio::awaitable<std::optional<T>> {
      co_return co_await std::move(a);
    };
    bool done = false;
    boost::asio::co_spawn(ctx_, wrapped(std::move(aw)), [&](std::exception_ptr e, std::optional<T> v) {
      err = e;
      if (!e) out = std::move(v);
      done = true;
    });
    // Until the coroutine is done, then whatever else is ready: work that
    // outlives it (an idle timer parked far ahead, an exchange it let go
    // of) does not hold the caller.
    ctx_.restart();
    while (!done && ctx_.run_one() > 0) {
    }
    ctx_.poll();
    if (err) std::rethrow_exception(err);
    return std::move(*out);
  }

 private:
  boost::asio::io_context ctx_;
};

}  // namespace kvex::testing
