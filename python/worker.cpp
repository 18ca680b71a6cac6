#include "worker.hpp"
#include "kvex/log/targets.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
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

PyObject* g_wake_fn = nullptr;  // sets a future's result unless it is done already

}  // namespace

// ---- Awaited calls -------------------------------------------------------------

// The reply as a conversion to run on the awaiting thread, and the loop and
// future to wake. The Python references are only ever touched with the
// interpreter lock held: by the awaiting thread or the worker.
struct AwaitState {
  std::mutex mu;
  bool ready = false;
  std::function<py::object()> finish;
  std::function<void()> abandon;
  PyObject* loop = nullptr;
  PyObject* fut = nullptr;

  ~AwaitState() {
    // The last owner can be a runtime thread: hand the references over.
    if (loop != nullptr || fut != nullptr) {
      worker().push([loop = loop, fut = fut] {
        Py_XDECREF(loop);
        Py_XDECREF(fut);
      });
    }
  }
};

void deliver(const std::shared_ptr<AwaitState>& st, std::function<py::object()> finish) {
  {
    std::lock_guard lock(st->mu);
    st->finish = std::move(finish);
    st->ready = true;
    st->abandon = nullptr;
  }
  worker().push([st] {
    PyObject* loop = nullptr;
    PyObject* fut = nullptr;
    {
      std::lock_guard lock(st->mu);
      std::swap(loop, st->loop);
      std::swap(fut, st->fut);
    }
    if (loop != nullptr && fut != nullptr) {
      PyObject* r = PyObject_CallMethod(loop, "call_soon_threadsafe", "OO", g_wake_fn, fut);
      if (r == nullptr) PyErr_Clear();  // the loop is closed: nobody waits any more
      Py_XDECREF(r);
    }
    Py_XDECREF(loop);
    Py_XDECREF(fut);
  });
}

std::shared_ptr<const void> hold_reference(py::handle obj) {
  PyObject* p = obj.ptr();
  Py_INCREF(p);
  return std::shared_ptr<const void>(p, [](const void* q) {
    auto* o = static_cast<PyObject*>(const_cast<void*>(q));
    if (PyGILState_Check()) {
      Py_DECREF(o);
    } else {
      worker().push([o] { Py_DECREF(o); });
    }
  });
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
    {
      std::lock_guard lock(pending->mu);
      abandon = std::move(pending->abandon);
    }
    pending.reset();
    if (abandon) abandon();
  }
};

[[noreturn]] void stop_with(py::object value) {
  PyObject* e = PyObject_CallOneArg(PyExc_StopIteration, value.ptr());
  if (e == nullptr) throw py::error_already_set();
  PyErr_SetObject(PyExc_StopIteration, e);
  Py_DECREF(e);
  throw py::error_already_set();
}

py::object call_send(PyCall& c, py::handle value) {
  if (c.state == PyCall::State::Done) raise(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
  if (c.state == PyCall::State::Fresh) {
    if (!value.is_none()) raise(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
    py::object loop = py::module_::import("asyncio").attr("get_running_loop")();
    c.fut = loop.attr("create_future")();
    worker();
    c.pending = std::make_shared<AwaitState>();
    c.pending->loop = loop.release().ptr();
    c.pending->fut = py::object(c.fut).release().ptr();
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
  c.pending.reset();
  stop_with(finish());
}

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

  g_wake_fn = py::cpp_function([](py::object fut) {
                if (!fut.attr("done")().cast<bool>()) fut.attr("set_result")(py::none());
              })
                  .release()
                  .ptr();
  // No driver thread may touch the interpreter once it starts finalising:
  // the worker is stopped and joined while exit handlers run, before that.
  py::module_::import("atexit").attr("register")(py::cpp_function([] {
    if (Worker* w = g_worker.load(std::memory_order_acquire)) {
      py::gil_scoped_release nogil;
      w->stop();
    }
  }));
  // In a forked child the worker thread does not exist: the next use makes
  // a new worker. The old one, and the log handler it held, are left alone.
  py::module_::import("os").attr("register_at_fork")(py::arg("after_in_child") = py::cpp_function([] {
                                                       g_worker.store(nullptr, std::memory_order_release);
                                                       new (&g_worker_mutex) std::mutex;
                                                     }));
}

}  // namespace kvex::py_face
