// Work that needs the interpreter, done for threads that must not take it.
//
// Runtime threads never take the interpreter lock: one waiting for it could
// stall a session while a blocking caller holds the lock waiting for that
// session. Replies of awaited calls and log records arrive on those threads,
// so they only queue them:
//  - a reply queues with the asyncio loop that awaits it, and the first of a
//    batch writes an event descriptor that loop watches; the loop then wakes
//    the awaiting tasks, which convert their replies on its own thread;
//  - one worker thread takes the lock to drop Python references whose last
//    owner was a runtime thread, to hand log records to the handler the
//    `kvex` package installed, and to wake a loop that cannot watch
//    descriptors (call_soon_threadsafe).
// The worker is stopped and joined while the interpreter runs its exit
// handlers (no driver thread touches it once it finalises), and made anew
// in a forked child, where the parent's worker thread does not exist.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common.hpp"
#include "kvex/log/logger.hpp"

namespace kvex::py_face {

// One awaited call; made when the awaitable is first awaited.
struct AwaitState;

// Hands an awaited call its reply: a conversion that runs on the awaiting
// loop's thread and returns the result or raises. Any thread.
void deliver(const std::shared_ptr<AwaitState>& st, std::function<py::object()> finish);

// What a runtime thread should run to stop work the awaiting task gave up
// on (it was cancelled or closed before the reply came). Set by `start`.
void on_abandon(const std::shared_ptr<AwaitState>& st, std::function<void()> abandon);

// An awaitable with the coroutine protocol, awaitable once, named `name`
// (`qualname` in reprs). Nothing is sent until it is awaited: then `start`
// runs, with the state that `deliver` completes.
py::object make_call(std::string name, std::string qualname, std::function<void(std::shared_ptr<AwaitState>)> start);

// A callback for a core Pending reply: delivers `convert(reply)`.
template <class T, class Convert>
auto reply_to(std::shared_ptr<AwaitState> st, Convert convert) {
  return [st = std::move(st), convert](T reply) mutable {
    deliver(st, [convert, r = std::make_shared<T>(std::move(reply))]() { return convert(std::move(*r)); });
  };
}

// A new reference to `obj` whose last owner may be any thread: it is given
// back at once where that thread holds the interpreter lock, and by the
// worker otherwise. Call with the lock held.
std::shared_ptr<const void> hold_reference(py::handle obj);

// Log records for Python: `handler` is called on the worker thread with a
// list of (level name, target, message) tuples. Records beyond a bounded
// backlog are dropped (and counted in the next batch's first record).
void set_log_handler(py::object handler);
void forward_log(log::Level level, std::string_view target, std::string_view message);

// The awaitable type, the exit hook and the fork hook.
void register_worker(py::module_& m);

}  // namespace kvex::py_face
