// Runs several asynchronous operations at once on the caller's executor and
// gathers their results in the order given. The first failure ends the whole
// operation at once: the others are cancelled and no longer awaited, so
// whatever they use must be owned by them (shared pointers), not borrowed
// from the caller's frame.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kvex/error/error_report.hpp"

namespace kvex::proto {

namespace asio = boost::asio;

// The gather itself was cancelled by its caller.
struct Cancelled {
  std::string message() const { return "operation cancelled"; }
};

template <class T>
using Operation = std::function<asio::awaitable<Result<T>>()>;

template <class T>
asio::awaitable<Result<std::vector<T>>> gather(std::vector<Operation<T>> ops) {
  auto ex = co_await asio::this_coro::executor;
  struct State {
    explicit State(asio::any_io_executor ex, std::size_t n)
        : done(ex, asio::steady_timer::time_point::max()), results(n), cancels(n) {}
    asio::steady_timer done;
    std::vector<std::optional<Result<T>>> results;
    std::vector<asio::cancellation_signal> cancels;
    std::size_t pending = 0;
    std::optional<ErrorReport> failure;
    void cancel_all() {
      for (std::size_t i = 0; i < results.size(); ++i)
        if (!results[i]) cancels[i].emit(asio::cancellation_type::terminal);
    }
  };
  auto st = std::make_shared<State>(ex, ops.size());
  st->pending = ops.size();
  for (std::size_t i = 0; i < ops.size(); ++i) {
    // Spawned as an optional: co_spawn needs a default-constructible result.
    auto op = [f = std::move(ops[i])]() -> asio::awaitable<std::optional<Result<T>>> { co_return co_await f(); };
    asio::co_spawn(ex, std::move(op),
                   asio::bind_cancellation_slot(
                       st->cancels[i].slot(), [st, i](std::exception_ptr e, std::optional<Result<T>> res) {
                         Result<T> r = e || !res ? Result<T>(fail(TextContext{"operation ended without a result"}))
                                                 : std::move(*res);
                         if (e) {
                           try {
                             std::rethrow_exception(e);
                           } catch (const std::exception& x) {
                             r = fail(TextContext{x.what()});
                           } catch (...) {
                             r = fail(TextContext{"unknown failure"});
                           }
                         }
                         --st->pending;
                         if (!r && !st->failure) {
                           st->failure = r.error();
                           st->results[i] = std::move(r);
                           st->cancel_all();
                           st->done.cancel();
                           return;
                         }
                         st->results[i] = std::move(r);
                         if (st->pending == 0) st->done.cancel();
                       }));
  }
  while (st->pending > 0 && !st->failure) {
    (void)co_await st->done.async_wait(asio::as_tuple(asio::use_awaitable));
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) {
      st->cancel_all();
      co_return fail(Cancelled{});
    }
  }
  if (st->failure) co_return std::unexpected(std::move(*st->failure));
  std::vector<T> out;
  out.reserve(st->results.size());
  for (auto& r : st->results) out.push_back(std::move(**r));
  co_return out;
}

}  // namespace kvex::proto
