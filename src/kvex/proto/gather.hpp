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
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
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

// Runs `op` on `ex` and waits for it on the caller's executor, so that the
// two share nothing but what `op` owns. The caller's cancellation reaches
// `op` on `ex`; the caller then goes on at once, as gather does, and `op`
// ends on its own. An exception that leaves `op` is its failure.
template <class T>
asio::awaitable<Result<T>> run_on(asio::any_io_executor ex, Operation<T> op) {
  auto home = co_await asio::this_coro::executor;
  // A cancellation that came before the wait below must still reach `op`.
  co_await asio::this_coro::throw_if_cancelled(false);
  struct State {
    explicit State(asio::any_io_executor home) : done(std::move(home), asio::steady_timer::time_point::max()) {}
    asio::steady_timer done;           // the caller's
    std::optional<Result<T>> result;   // the caller's
    asio::cancellation_signal cancel;  // emitted on `ex`
    bool ended = false;                // `ex`'s: `op` has returned
  };
  auto st = std::make_shared<State>(home);
  auto body = [](std::shared_ptr<State> st, asio::any_io_executor home, Operation<T> op) -> asio::awaitable<void> {
    std::optional<Result<T>> r;
    try {
      auto v = co_await op();
      r.emplace(std::move(v));
    } catch (const std::exception& x) {
      r.emplace(fail(TextContext{x.what()}));
    } catch (...) {
      r.emplace(fail(TextContext{"unknown failure"}));
    }
    st->ended = true;
    asio::post(home, [st, r = std::move(*r)]() mutable {
      st->result = std::move(r);
      st->done.cancel();
    });
  };
  // The completion handler holds the state: the spawned coroutine clears its
  // cancellation slot, which lives in the signal, each time it resumes, up to
  // its very end, so the signal must outlast it even when the caller is gone.
  asio::co_spawn(ex, body(st, home, std::move(op)),
                 asio::bind_cancellation_slot(st->cancel.slot(), [st](const std::exception_ptr&) {}));
  while (!st->result) {
    const auto before = co_await asio::this_coro::cancellation_state;
    if (before.cancelled() == asio::cancellation_type::none)
      (void)co_await st->done.async_wait(asio::as_tuple(asio::use_awaitable));
    if (st->result) break;
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) {
      asio::post(ex, [st] {
        if (!st->ended) st->cancel.emit(asio::cancellation_type::terminal);
      });
      co_return fail(Cancelled{});
    }
  }
  co_return std::move(*st->result);
}

}  // namespace kvex::proto
