#include "worker.hpp"
#include "kvex/log/targets.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kvex::py_face {

namespace {

// ---- The worker thread ---------------------------------------------------------

struct LogRecord {
  log::Level level;
  std::string target;
  std::string message;
};

constexpr std::size_t kMaxLogBacklog = 10000;

PyObject* g_log_handler = nullptr;  // kept for the process; touched with the interpreter lock only

class Worker {
 public:
  // Runs `job` on the worker thread with the interpreter lock held. Once the
  // worker is stopped, jobs are dropped unrun: whatever Python references
  // they hold are left as they are, since dropping them would touch Python.
  void push(std::function<void()> job) {
    std::unique_lock lock(mu_);
    if (stopped_) {
      lock.unlock();
      return;  // the job goes here, outside the lock: it may push again
    }
    jobs_.push_back(std::move(job));
    lock.unlock();
    cv_.notify_one();
  }

  void push_log(LogRecord r) {
    std::unique_lock lock(mu_);
    if (stopped_) return;
    if (logs_.size() >= kMaxLogBacklog) {
      ++dropped_;
      return;
    }
    logs_.push_back(std::move(r));
    if (logs_.size() > 1) return;  // a flush is queued already
    jobs_.push_back([this] { flush_logs(); });
    lock.unlock();
    cv_.notify_one();
  }

  // Ends the thread after the jobs queued so far; later jobs are dropped.
  // Called with the interpreter lock released: the thread may wait for it.
  void stop() {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      stopped_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

  Worker() : thread_([this] { run(); }) {}

 private:
  void run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !jobs_.empty() || stopped_; });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      py::gil_scoped_acquire gil;
      job();
      job = nullptr;  // its references go while the lock is held
    }
  }

  void flush_logs() {
    std::deque<LogRecord> batch;
    std::size_t dropped = 0;
    {
      std::lock_guard lock(mu_);
      batch.swap(logs_);
      std::swap(dropped, dropped_);
    }
    if (g_log_handler == nullptr) return;
    try {
      py::list items;
      if (dropped > 0)
        items.append(
            py::make_tuple("warning", std::string(log::targets::kSession),
                           std::to_string(dropped) + " log records were dropped: Python's logging fell behind"));
      for (auto& r : batch) {
        auto message = py::reinterpret_steal<py::object>(
            PyUnicode_DecodeUTF8(r.message.data(), static_cast<Py_ssize_t>(r.message.size()), "replace"));
        if (!message) throw py::error_already_set();
        items.append(py::make_tuple(std::string(log::level_name(r.level)), r.target, message));
      }
      py::reinterpret_borrow<py::object>(g_log_handler)(items);
    } catch (py::error_already_set& e) {
      // A failing handler must not stop the worker: the interpreter reports
      // it as it reports errors in callbacks nobody called directly.
      e.discard_as_unraisable("kvex log handler");
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::deque<LogRecord> logs_;
  std::size_t dropped_ = 0;
  bool stopped_ = false;
  std::thread thread_;
};

// Never destroyed: stop() ends its thread at exit. A forked child makes its
// own and never touches the parent's, whose lock may be held for good.
std::atomic<Worker*> g_worker{nullptr};
std::mutex g_worker_mutex;

Worker& worker() {
  if (Worker* w = g_worker.load(std::memory_order_acquire)) return *w;
  std::lock_guard lock(g_worker_mutex);
  if (Worker* w = g_worker.load(std::memory_order_relaxed)) return *w;
  auto* w = new Worker();
  g_worker.store(w, std::memory_order_release);
  return *w;
}

// ---- Waking an awaiting loop -----------------------------------------------------

// Drops a reference: at once where this thread holds the interpreter lock,
// by the worker otherwise.
void release(PyObject* o) {
  if (o == nullptr) return;
  if (PyGILState_Check()) {
    Py_DECREF(o);
  } else {
    worker().push([o] { Py_DECREF(o); });
  }
}

// What a weak reference refers to, or None once it is gone. Interpreter
// lock held.
py::object referent(PyObject* ref) {
#if PY_VERSION_HEX >= 0x030D0000
  PyObject* obj = nullptr;
  if (PyWeakref_GetRef(ref, &obj) < 0) throw py::error_already_set();
  return obj != nullptr ? py::reinterpret_steal<py::object>(obj) : py::none();
#else
  return py::reinterpret_borrow<py::object>(PyWeakref_GetObject(ref));
#endif
}

// The awaited calls of one asyncio loop whose replies have come. The runtime
// thread that queues the first of a batch writes an event descriptor the
// loop watches (add_reader); the loop then wakes the futures on its own
// thread. So a reply reaches its task with one wake-up and no thread taking
// the interpreter lock for it. A loop that cannot watch descriptors is woken
// through the worker (call_soon_threadsafe) instead.
class LoopWaker : public std::enable_shared_from_this<LoopWaker> {
 public:
  // The waker of `loop`, made on first use and forgotten when the loop is
  // collected. Interpreter lock held.
  static std::shared_ptr<LoopWaker> of(py::handle loop);

  // Queues a call whose reply is ready. Any thread.
  void post(std::shared_ptr<AwaitState> st) {
    std::unique_lock lock(mu_);
    if (shut_) return;
    ready_.push_back(std::move(st));
    if (notified_) return;  // the loop has been told and has not drained yet
    notified_ = true;
    lock.unlock();
    notify();
  }

  LoopWaker(const LoopWaker&) = delete;
  LoopWaker& operator=(const LoopWaker&) = delete;
  LoopWaker() = default;

  ~LoopWaker() {
    if (fd_ >= 0) ::close(fd_);
    release(drain_fn_);
    release(loop_ref_);
  }

 private:
  void notify() {
    if (fd_ >= 0) {
      const std::uint64_t one = 1;
      // EAGAIN only when the counter is full, and then the loop is told already.
      [[maybe_unused]] auto n = ::write(fd_, &one, sizeof one);
      return;
    }
    worker().push([self = shared_from_this()] {
      py::object loop = referent(self->loop_ref_);
      if (loop.is_none()) return;
      PyObject* r = PyObject_CallMethod(loop.ptr(), "call_soon_threadsafe", "O", self->drain_fn_);
      if (r == nullptr) PyErr_Clear();  // the loop is closed: nobody waits any more
      Py_XDECREF(r);
    });
  }

  // Wakes the futures of the calls queued so far. On the loop's thread.
  void drain();

  // The loop is gone: drops what is queued, and queues nothing more.
  void shut() {
    std::vector<std::shared_ptr<AwaitState>> dropped;
    std::lock_guard lock(mu_);
    shut_ = true;
    dropped.swap(ready_);
  }

  std::mutex mu_;
  std::vector<std::shared_ptr<AwaitState>> ready_;
  bool notified_ = false;
  bool shut_ = false;
  int fd_ = -1;                   // the event descriptor the loop watches; -1 if it cannot
  PyObject* loop_ref_ = nullptr;  // a weak reference to the loop
  PyObject* drain_fn_ = nullptr;  // calls drain()
};

// Loops with a waker, by address. Touched with the interpreter lock only; a
// forked child starts a new map and leaves the parent's alone.
using WakerMap = std::unordered_map<PyObject*, std::shared_ptr<LoopWaker>>;
WakerMap* g_wakers = new WakerMap();

}  // namespace

// ---- Awaited calls -------------------------------------------------------------

// The reply as a conversion to run on the awaiting thread, and the waker
// and (weakly) the future to wake. `fut_ref` is only ever touched with the
// interpreter lock held.
struct AwaitState {
  std::mutex mu;
  bool ready = false;
  std::function<py::object()> finish;
  std::function<void()> abandon;
  std::shared_ptr<LoopWaker> waker;
  PyObject* fut_ref = nullptr;

  // The weak reference to the future, for the caller to drop.
  PyObject* take_future() {
    std::lock_guard lock(mu);
    return std::exchange(fut_ref, nullptr);
  }

  // The last owner can be a runtime thread.
  ~AwaitState() { release(fut_ref); }
};

namespace {

std::shared_ptr<LoopWaker> LoopWaker::of(py::handle loop) {
  auto found = g_wakers->find(loop.ptr());
  if (found != g_wakers->end()) return found->second;

  auto w = std::make_shared<LoopWaker>();
  PyObject* key = loop.ptr();
  auto forget = py::cpp_function([key, map = g_wakers](py::handle) {
    auto it = map->find(key);
    if (it == map->end()) return;
    auto gone = std::move(it->second);
    map->erase(it);
    gone->shut();
  });
  w->loop_ref_ = PyWeakref_NewRef(loop.ptr(), forget.ptr());
  if (w->loop_ref_ == nullptr) throw py::error_already_set();
  w->drain_fn_ = py::cpp_function([weak = w->weak_from_this()] {
                   if (auto self = weak.lock()) self->drain();
                 })
                     .release()
                     .ptr();

  const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) raise(PyExc_OSError, std::string("cannot make an event descriptor: ") + std::strerror(errno));
  try {
    loop.attr("add_reader")(fd, py::handle(w->drain_fn_));
    w->fd_ = fd;
  } catch (py::error_already_set& e) {
    ::close(fd);
    if (!e.matches(PyExc_NotImplementedError)) throw;
  }
  (*g_wakers)[key] = w;
  return w;
}

void LoopWaker::drain() {
  if (fd_ >= 0) {
    std::uint64_t count = 0;
    [[maybe_unused]] auto n = ::read(fd_, &count, sizeof count);
  }
  std::vector<std::shared_ptr<AwaitState>> batch;
  {
    std::lock_guard lock(mu_);
    batch.swap(ready_);
    notified_ = false;
  }
  for (auto& st : batch) {
    auto ref = py::reinterpret_steal<py::object>(st->take_future());
    if (!ref) continue;  // the awaiting task gave up
    try {
      py::object fut = referent(ref.ptr());
      if (!fut.is_none() && !fut.attr("done")().cast<bool>()) fut.attr("set_result")(py::none());
    } catch (py::error_already_set& e) {
      e.discard_as_unraisable("kvex waking an awaiting task");
    }
  }
}

}  // namespace

void deliver(const std::shared_ptr<AwaitState>& st, std::function<py::object()> finish) {
  std::shared_ptr<LoopWaker> waker;
  {
    std::lock_guard lock(st->mu);
    st->finish = std::move(finish);
    st->ready = true;
    st->abandon = nullptr;
    waker = st->waker;
  }
  if (waker) waker->post(st);
}

std::shared_ptr<const void> hold_reference(py::handle obj) {
  PyObject* p = obj.ptr();
  Py_INCREF(p);
  return std::shared_ptr<const void>(p, [](const void* q) { release(static_cast<PyObject*>(const_cast<void*>(q))); });
}

void on_abandon(const std::shared_ptr<AwaitState>& st, std::function<void()> abandon) {
  std::lock_guard lock(st->mu);
  if (!st->ready) st->abandon = std::move(abandon);
}

namespace {

struct PyCall {
  std::string name;
  std::string qualname;
  std::function<void(std::shared_ptr<AwaitState>)> start;  // sends the command
  std::shared_ptr<AwaitState> pending;
  enum class State : std::uint8_t { Fresh, Waiting, Done } state = State::Fresh;
  py::object fut;

  // The awaiting task gave up: tell the command, if it has not answered.
  void give_up() {
    state = State::Done;
    fut = py::none();
    start = nullptr;
    if (!pending) return;
    std::function<void()> abandon;
    PyObject* fut_ref = nullptr;
    {
      std::lock_guard lock(pending->mu);
      abandon = std::move(pending->abandon);
      std::swap(fut_ref, pending->fut_ref);
    }
    Py_XDECREF(fut_ref);
    pending.reset();
    if (abandon) abandon();
  }
};

// A StopIteration that carries `value`, as the raised error.
void set_stop(py::handle value) {
  if (value.is_none()) {
    PyErr_SetNone(PyExc_StopIteration);
    return;
  }
  // Made by a call, so that a tuple is the value and not the arguments.
  PyObject* e = PyObject_CallOneArg(PyExc_StopIteration, value.ptr());
  if (e == nullptr) return;
  PyErr_SetObject(PyExc_StopIteration, e);
  Py_DECREF(e);
}

// One step of the awaitable: the future to wait on, or (`done` set) the
// result. Raises the command's error.
py::object step(PyCall& c, py::handle value, bool& done) {
  done = false;
  if (c.state == PyCall::State::Done) raise(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
  if (c.state == PyCall::State::Fresh) {
    if (!value.is_none()) raise(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
    py::object loop = py::module_::import("asyncio").attr("get_running_loop")();
    c.fut = loop.attr("create_future")();
    worker();
    c.pending = std::make_shared<AwaitState>();
    c.pending->waker = LoopWaker::of(loop);
    c.pending->fut_ref = PyWeakref_NewRef(c.fut.ptr(), nullptr);
    if (c.pending->fut_ref == nullptr) throw py::error_already_set();
    c.state = PyCall::State::Waiting;
    auto start = std::move(c.start);
    start(c.pending);
  }
  std::function<py::object()> finish;
  {
    std::lock_guard lock(c.pending->mu);
    if (c.pending->ready) finish = std::move(c.pending->finish);
  }
  if (!finish) {
    c.fut.attr("_asyncio_future_blocking") = true;
    return c.fut;
  }
  c.state = PyCall::State::Done;
  c.fut = py::none();
  Py_XDECREF(c.pending->take_future());
  c.pending.reset();
  done = true;
  return finish();
}

py::object call_send(PyCall& c, py::handle value) {
  bool done = false;
  py::object r = step(c, value, done);
  if (!done) return r;
  set_stop(r);
  throw py::error_already_set();
}

// The steps an awaiting task takes, as type slots: the last one returns its
// result without building an error for it (am_send) or without unwinding
// through the binding layer (tp_iternext), which would cost more than the
// rest of the step.
PyObject* step_slot(PyObject* self, PyObject* value, bool& done) {
  try {
    return step(py::cast<PyCall&>(py::handle(self)), value, done).release().ptr();
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (...) {
    py::detail::try_translate_exceptions();
  }
  done = false;
  return nullptr;
}

PyObject* call_iternext(PyObject* self) {
  bool done = false;
  PyObject* r = step_slot(self, Py_None, done);
  if (!done) return r;
  set_stop(r);
  Py_DECREF(r);
  return nullptr;
}

#if PY_VERSION_HEX >= 0x030A0000
PySendResult call_am_send(PyObject* self, PyObject* value, PyObject** result) {
  bool done = false;
  *result = step_slot(self, value, done);
  if (*result == nullptr) return PYGEN_ERROR;
  return done ? PYGEN_RETURN : PYGEN_NEXT;
}
#endif

py::object call_throw(PyCall& c, py::object typ, py::object val, py::object /*tb*/) {
  c.give_up();
  py::object exc;
  if (PyExceptionInstance_Check(typ.ptr())) {
    exc = typ;
  } else if (PyExceptionClass_Check(typ.ptr())) {
    if (val.is_none())
      exc = typ();
    else if (PyObject_IsInstance(val.ptr(), typ.ptr()) == 1)
      exc = val;
    else
      exc = typ(val);
  } else {
    raise(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException");
  }
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
  throw py::error_already_set();
}

// Puts a read-only attribute into a class's own dictionary, where `type`
// would refuse it (__name__, __qualname__).
template <class F>
void put_instance_attr(py::handle cls, const char* name, F&& getter) {
  py::object prop = py::module_::import("builtins").attr("property")(py::cpp_function(std::forward<F>(getter)));
  PyObject* dict = reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict;
  if (PyDict_SetItemString(dict, name, prop.ptr()) != 0) throw py::error_already_set();
  PyType_Modified(reinterpret_cast<PyTypeObject*>(cls.ptr()));
}

}  // namespace

py::object make_call(std::string name, std::string qualname, std::function<void(std::shared_ptr<AwaitState>)> start) {
  PyCall c;
  c.name = std::move(name);
  c.qualname = std::move(qualname);
  c.start = std::move(start);
  return py::cast(std::move(c));
}

// ---- Log records -----------------------------------------------------------------

void set_log_handler(py::object handler) {
  PyObject* old = g_log_handler;
  g_log_handler = handler.release().ptr();
  Py_XDECREF(old);
}

void forward_log(log::Level level, std::string_view target, std::string_view message) {
  worker().push_log(LogRecord{level, std::string(target), std::string(message)});
}

// ---- Registration ------------------------------------------------------------------

void register_worker(py::module_& m) {
  auto cls = py::class_<PyCall>(m, "_Call", "Awaitable answer of a session command", py::is_final())
                 .def("send", &call_send, py::arg("value"))
                 .def("__next__", [](PyCall& c) { return call_send(c, py::none()); })
                 .def("__iter__", [](py::object self) { return self; })
                 .def("__await__", [](py::object self) { return self; })
                 .def("throw", &call_throw, py::arg("typ"), py::arg("val") = py::none(), py::arg("tb") = py::none())
                 .def("close", [](PyCall& c) { c.give_up(); })
                 .def("__repr__", [](const PyCall& c) { return "<awaitable " + c.qualname + ">"; });
  put_instance_attr(cls, "__name__", [](const PyCall& c) { return c.name; });
  put_instance_attr(cls, "__qualname__", [](const PyCall& c) { return c.qualname; });
  // The type is no name of the module; the reference kept here keeps it
  // registered with the binding.
  cls.inc_ref();
  py::delattr(m, "_Call");
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  type->tp_iternext = &call_iternext;
#if PY_VERSION_HEX >= 0x030A0000
  type->tp_as_async->am_send = &call_am_send;
#endif

  // No driver thread may touch the interpreter once it starts finalising:
  // the worker is stopped and joined while exit handlers run, before that.
  py::module_::import("atexit").attr("register")(py::cpp_function([] {
    if (Worker* w = g_worker.load(std::memory_order_acquire)) {
      py::gil_scoped_release nogil;
      w->stop();
    }
  }));
  // In a forked child the worker thread does not exist: the next use makes
  // a new worker. The old one, and the log handler it held, are left alone;
  // so are the loops' wakers, whose descriptors the parent shares.
  py::module_::import("os").attr("register_at_fork")(py::arg("after_in_child") = py::cpp_function([] {
                                                       g_worker.store(nullptr, std::memory_order_release);
                                                       new (&g_worker_mutex) std::mutex;
                                                       g_wakers = new WakerMap();
                                                     }));
}

}  // namespace kvex::py_face
