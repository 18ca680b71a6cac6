// A timer parked at "never", cancelled to wake every coroutine waiting on
// it: a condition variable for coroutines on one executor, whose waits can
// be cancelled without harm.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kvex::detail {

class Signal {
 public:
  explicit Signal(boost::asio::any_io_executor ex) : t_(ex, boost::asio::steady_timer::time_point::max()) {}
  void notify() { t_.cancel(); }
  boost::asio::awaitable<void> wait() {
    boost::system::error_code ec;
    co_await t_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  }

 private:
  boost::asio::steady_timer t_;
};

}  // namespace kvex::detail
