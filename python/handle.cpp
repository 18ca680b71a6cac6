// SessionHandle and SessionStatus, and the awaitables of the async_ methods.
//
// Replies of the callback calls arrive on runtime threads, which must never
// take the interpreter lock: a runtime thread waiting for it could stall a
// session while a blocking caller holds the lock waiting for that session.
// So a callback only stores the C++ reply and queues a wake-up; one waker
// thread takes the lock and asks the awaiting loop (call_soon_threadsafe) to
// resume the task, which converts the reply on the loop's own thread.
#include "handle.hpp"

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace kvex::py_face {
namespace {

// ---- SessionStatus ----------------------------------------------------------

struct PyStatus {
  // An index into kStatusNames, 0 to 3; the name lookups do not check it.
  int value;
};

// The order is fixed by the numbers status_value returns, and __bool__ relies on position 0 being
// Connected. A new name needs a matching case there and a higher bound in the loop of
// register_status.
constexpr const char* kStatusNames[] = {"Connected", "Disconnected", "CoordinatorError", "SessionEnded"};

PyObject* g_status_type = nullptr;  // kept for the life of the process

// Fetches the member stored on the class instead of making a new object, so repeated calls give
// the same one and "is" comparisons work. Needs register_status to have run, since g_status_type
// is null until then.
py::object status_member(int v) { return py::reinterpret_borrow<py::object>(g_status_type).attr(kStatusNames[v]); }

int status_value(const LoopStatus& s) {
  switch (s.kind) {
    case LoopStatus::Kind::Connected: return 0;
    case LoopStatus::Kind::Disconnected: return 1;
    case LoopStatus::Kind::Failed: return 2;
    case LoopStatus::Kind::Stopped: return 3;
  }
  // Reached only by a kind outside the cases above; it keeps the result a valid index.
  return 1;
}

// ---- Replies as Python objects ------------------------------------------------

// The exception of a failed command: the code the module has always raised
// where the failure has one; otherwise `other` for the kinds of bad input
// (ValueError in most methods) with the session's report.
[[noreturn]] void raise_failure(const SessionError& e, PyObject* other = PyExc_ValueError) {
  // The first match decides, so the order matters: a report that holds both a command code and a
  // rows error becomes ConnectionError, not ValueError. The parameter other is used only when none
  // of the four lookups finds anything.
  if (const auto* c = e.report.find<SchemaCommandFailure>()) raise(PyExc_ConnectionError, to_string(c->code));
  if (const auto* d = e.report.find<DataCommandFailure>()) raise(PyExc_ConnectionError, to_string(d->code));
  if (const auto* s = e.server()) raise(PyExc_RuntimeError, s->to_string());
  if (const auto* r = e.report.find<RowsErrorContext>()) raise(PyExc_ValueError, r->message());
  raise(other, e.to_string());
}

py::object nodes_to_py(const Reply<std::vector<Node>>& r) {
  if (!r) raise_failure(r.error());
  py::list out;
  for (const auto& n : *r) out.append(py::str(n.address));
  return out;
}

// The reply is taken by value so that each schema can be moved into its Python object instead of
// copied.
py::object tables_to_py(Reply<std::vector<Schema>> r) {
  if (!r) raise_failure(r.error());
  py::list out;
  for (auto& s : *r) out.append(schema_to_py(std::move(s)));
  return out;
}

py::object bool_to_py(const Reply<bool>& r) {
  // Only a failed reply raises; a successful reply that carries false is returned as False.
  if (!r) raise_failure(r.error());
  return py::bool_(*r);
}

py::object table_schema_to_py(Reply<Schema> r) {
  if (r) return schema_to_py(std::move(*r));
  const auto kind = r.error().kind;
  // These two kinds mean there is no schema to give, so the caller gets None and can test for a
  // table without catching an exception. Other failures still raise.
  if (kind == ErrorKind::UnknownTable || kind == ErrorKind::TableUnavailable) return py::none();
  raise_failure(r.error());
}

py::object range_to_py(Reply<Rows> r) {
  // Replaces only the fallback type: a rows error in the report still raises ValueError here.
  if (!r) raise_failure(r.error(), PyExc_RuntimeError);
  return rows_to_py(std::move(*r));
}

py::object insert_to_py(const Reply<std::uint64_t>& r) {
  if (r) return py::int_(*r);
  // The table lookup comes first, and a stopped session has always
  // answered it.
  if (r.error().kind == ErrorKind::SessionEnded)
    raise(PyExc_ConnectionError, to_string(SchemaCommandError::ConnectionClosed));
  raise_failure(r.error());
}

// ---- Waking awaiting event loops ----------------------------------------------

struct AwaitState;

// The waker thread's work: resume the loop awaiting `wake`, then drop the
// Python references in `release`.
struct WakeJob {
  std::shared_ptr<AwaitState> wake;
  std::vector<PyObject*> release;
};

class Waker {
 public:
  static Waker& get() {
    static Waker* w = new Waker();  // never destroyed: stop() ends its thread
    return *w;
  }
  void push(WakeJob job) {
    std::unique_lock lock(mu_);
    if (stopped_) {
      // The interpreter is going away: the job's references are left as
      // they are, since dropping them would touch Python. The job itself
      // goes after the lock is released, as a AwaitState it holds may push.
      lock.unlock();
      job.release.clear();
      return;
    }
    jobs_.push_back(std::move(job));
    lock.unlock();
    cv_.notify_one();
  }
  // Ends the thread after the jobs queued so far; later jobs are dropped.
  // Called at interpreter exit, before finalisation starts, with the
  // interpreter lock released: the thread may be waiting for it.
  void stop() {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      stopped_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  Waker() : thread_([this] { run(); }) {}
  void run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<WakeJob> jobs_;
  bool stopped_ = false;
  std::thread thread_;
};

// One awaited call: the reply as a conversion to run on the awaiting thread,
// and the loop and future to wake. The Python references are only ever
// touched with the lock held: by the awaiting thread or the waker.
struct AwaitState {
  std::mutex mu;
  bool ready = false;
  std::function<py::object()> finish;
  PyObject* loop = nullptr;
  PyObject* fut = nullptr;

  ~AwaitState() {
    // The last owner can be a runtime thread: hand the references over.
    if (loop != nullptr || fut != nullptr) {
      WakeJob job;
      if (loop != nullptr) job.release.push_back(loop);
      if (fut != nullptr) job.release.push_back(fut);
      Waker::get().push(std::move(job));
    }
  }
};

// Runs on a runtime thread: no Python here.
void deliver(const std::shared_ptr<AwaitState>& p, std::function<py::object()> finish) {
  {
    std::lock_guard lock(p->mu);
    p->finish = std::move(finish);
    p->ready = true;
  }
  Waker::get().push(WakeJob{p, {}});
}

PyObject* g_wake_fn = nullptr;  // sets a future's result unless it is done already

void Waker::run() {
  for (;;) {
    WakeJob job;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return !jobs_.empty() || stopped_; });
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    py::gil_scoped_acquire gil;
    if (job.wake) {
      PyObject* loop = nullptr;
      PyObject* fut = nullptr;
      {
        std::lock_guard lock(job.wake->mu);
        std::swap(loop, job.wake->loop);
        std::swap(fut, job.wake->fut);
      }
      if (loop != nullptr && fut != nullptr) {
        PyObject* r = PyObject_CallMethod(loop, "call_soon_threadsafe", "OO", g_wake_fn, fut);
        if (r == nullptr) PyErr_Clear();  // the loop is closed: nobody waits any more
        Py_XDECREF(r);
      }
      Py_XDECREF(loop);
      Py_XDECREF(fut);
      job.wake.reset();
    }
    for (PyObject* o : job.release) Py_DECREF(o);
  }
}

// ---- The awaitable --------------------------------------------------------------

struct PyCall {
  std::string name;
  std::string qualname;
  std::function<void(std::shared_ptr<AwaitState>)> start;  // sends the command
  std::shared_ptr<AwaitState> pending;
  enum class State : std::uint8_t { Fresh, Waiting, Done } state = State::Fresh;
  py::object fut;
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
    Waker::get();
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
  c.state = PyCall::State::Done;
  c.fut = py::none();
  c.start = nullptr;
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

void register_call(py::module_& m) {
  auto cls = py::class_<PyCall>(m, "_Call", "Awaitable answer of a SessionHandle async_ method", py::is_final())
                 .def("send", &call_send, py::arg("value"))
                 .def("__next__", [](PyCall& c) { return call_send(c, py::none()); })
                 .def("__iter__", [](py::object self) { return self; })
                 .def("__await__", [](py::object self) { return self; })
                 .def("throw", &call_throw, py::arg("typ"), py::arg("val") = py::none(), py::arg("tb") = py::none())
                 .def("close",
                      [](PyCall& c) {
                        c.state = PyCall::State::Done;
                        c.fut = py::none();
                        c.start = nullptr;
                      })
                 .def("__repr__", [](const PyCall& c) { return "<awaitable " + c.qualname + ">"; });
  put_instance_attr(cls, "__name__", [](const PyCall& c) { return c.name; });
  put_instance_attr(cls, "__qualname__", [](const PyCall& c) { return c.qualname; });
  // The type is no name of the module; the reference kept here keeps it
  // registered with the binding.
  cls.inc_ref();
  py::delattr(m, "_Call");
}

py::object make_call(const char* name, std::function<void(std::shared_ptr<AwaitState>)> start) {
  PyCall c;
  c.name = name;
  c.qualname = std::string("SessionHandle.") + name;
  c.start = std::move(start);
  return py::cast(std::move(c));
}

// ---- SessionHandle ----------------------------------------------------------------

struct PyHandle {
  SessionHandle handle;
};

template <class T, class Convert>
auto reply_to(std::shared_ptr<AwaitState> p, Convert convert) {
  return [p = std::move(p), convert](T reply) mutable {
    deliver(p, [convert, r = std::make_shared<T>(std::move(reply))]() { return convert(std::move(*r)); });
  };
}

constexpr const char* kNotImplemented[] = {"insert_rows", "insert_numpy", "insert_pandas", "insert_polars"};

}  // namespace

py::object handle_to_py(SessionHandle h) { return py::cast(PyHandle{std::move(h)}); }

void register_handle(py::module_& m) {
  register_call(m);
  py::class_<PyHandle> cls(m, "SessionHandle", "Handle through which users can interact with the KVEX client session",
                           py::is_final());

  auto pair = [&](const char* name, const std::string& params, const std::string& doc, auto blocking, auto async,
                  const std::string& async_doc) {
    std::string sig_params = "($self" + params + ")";
    std::string async_name = std::string("async_") + name;
    cls.def(name, blocking, sig_doc(name + sig_params, doc));
    cls.def(async_name.c_str(), async, sig_doc(async_name + sig_params, async_doc));
  };

  pair(
      "list_nodes", "", "Returns a list of all live KVEX server nodes",
      [](const PyHandle& h) { return nodes_to_py(h.handle.list_nodes().wait()); },
      [](const PyHandle& h) {
        return make_call("async_list_nodes", [h = h.handle](std::shared_ptr<AwaitState> p) {
          h.list_nodes().on_ready(reply_to<Reply<std::vector<Node>>>(p, [](auto r) { return nodes_to_py(r); }));
        });
      },
      "Returns a list of all live KVEX server nodes asynchronously");

  pair(
      "list_tables", "", "Returns a list of all table schemas present in the KVEX cluster",
      [](const PyHandle& h) { return tables_to_py(h.handle.list_tables().wait()); },
      [](const PyHandle& h) {
        return make_call("async_list_tables", [h = h.handle](std::shared_ptr<AwaitState> p) {
          h.list_tables().on_ready(
              reply_to<Reply<std::vector<Schema>>>(p, [](auto r) { return tables_to_py(std::move(r)); }));
        });
      },
      "Returns a list of all table schemas present in the KVEX cluster asynchronously");

  auto schema_arg = [](py::handle obj) {
    if (!py::isinstance<PySchema>(obj))
      raise(PyExc_TypeError, std::string("argument 'schema': '") + Py_TYPE(obj.ptr())->tp_name +
                                 "' object cannot be converted to 'Schema'");
    auto& ps = obj.cast<PySchema&>();
    BorrowFlag::Shared lock(ps.borrow);
    return ps.schema;
  };

  pair(
      "create_table", ", schema", "Creates a new table in the KVEX cluster",
      [schema_arg](const PyHandle& h, py::object schema) {
        return bool_to_py(h.handle.create_table(schema_arg(schema)).wait());
      },
      [schema_arg](const PyHandle& h, py::object schema) {
        return make_call("async_create_table", [h = h.handle, s = schema_arg(schema)](std::shared_ptr<AwaitState> p) {
          h.create_table(s).on_ready(reply_to<Reply<bool>>(p, [](auto r) { return bool_to_py(r); }));
        });
      },
      "Creates a new table in the KVEX cluster asynchronously");

  pair(
      "drop_table", ", table", "Drops a table from the KVEX cluster",
      [](const PyHandle& h, py::object table) {
        return bool_to_py(h.handle.drop_table(arg_str(table, "table")).wait());
      },
      [](const PyHandle& h, py::object table) {
        return make_call("async_drop_table", [h = h.handle, t = arg_str(table, "table")](std::shared_ptr<AwaitState> p) {
          h.drop_table(t).on_ready(reply_to<Reply<bool>>(p, [](auto r) { return bool_to_py(r); }));
        });
      },
      "Drops a table from the KVEX cluster asynchronously");

  pair(
      "table_schema", ", table", "Returns the schema of a table (if there is such a table)",
      [](const PyHandle& h, py::object table) {
        return table_schema_to_py(h.handle.table_schema(arg_str(table, "table")).wait());
      },
      [](const PyHandle& h, py::object table) {
        return make_call("async_table_schema",
                         [h = h.handle, t = arg_str(table, "table")](std::shared_ptr<AwaitState> p) {
                           h.table_schema(t).on_ready(
                               reply_to<Reply<Schema>>(p, [](auto r) { return table_schema_to_py(std::move(r)); }));
                         });
      },
      "Returns the schema of a table (if there is such a table) asynchronously");

  pair(
      "range_query", ", table, hrects", "Executes a range query on a table",
      [](const PyHandle& h, py::object table, py::object hrects) {
        std::string t = arg_str(table, "table");
        auto boxes = arg_hrects(hrects, "hrects");
        return range_to_py(h.handle.range_query(std::move(t), std::move(boxes)).wait());
      },
      [](const PyHandle& h, py::object table, py::object hrects) {
        std::string t = arg_str(table, "table");
        auto boxes = arg_hrects(hrects, "hrects");
        return make_call("async_range_query", [h = h.handle, t = std::move(t),
                                               boxes = std::move(boxes)](std::shared_ptr<AwaitState> p) {
          h.range_query(t, boxes).on_ready(reply_to<Reply<Rows>>(p, [](auto r) { return range_to_py(std::move(r)); }));
        });
      },
      "Executes a range query on a table asynchronously");

  pair(
      "insert_bytes", ", table, row_data", "Inserts rows (as raw bytes) into a table",
      [](const PyHandle& h, py::object table, py::object row_data) {
        std::string t = arg_str(table, "table");
        ByteBuf data = arg_byte_seq(row_data, "row_data");
        return insert_to_py(h.handle.insert_bytes(std::move(t), std::move(data)).wait());
      },
      [](const PyHandle& h, py::object table, py::object row_data) {
        std::string t = arg_str(table, "table");
        auto data = std::make_shared<ByteBuf>(arg_byte_seq(row_data, "row_data"));
        return make_call("async_insert_bytes", [h = h.handle, t = std::move(t), data](std::shared_ptr<AwaitState> p) {
          h.insert_bytes(t, std::move(*data))
              .on_ready(reply_to<Reply<std::uint64_t>>(p, [](auto r) { return insert_to_py(r); }));
        });
      },
      "Inserts rows (as raw bytes) into a table asynchronously");

  for (const char* what : kNotImplemented) {
    std::string async_name = std::string("async_") + what;
    std::string message = async_name + " is not yet implemented";
    auto refuse = [message](const PyHandle&, py::object) -> py::object { raise(PyExc_NotImplementedError, message); };
    cls.def(what, refuse, sig_doc(std::string(what) + "($self, table)", "Not yet implemented"));
    cls.def(async_name.c_str(), refuse, sig_doc(async_name + "($self, _table)", "Not yet implemented"));
  }

  pair(
      "status", "", "Get the KVEX client session status, returns SessionStatus enum",
      [](const PyHandle& h) { return status_member(status_value(h.handle.status().wait())); },
      [](const PyHandle& h) {
        return make_call("async_status", [h = h.handle](std::shared_ptr<AwaitState> p) {
          h.status().on_ready(reply_to<LoopStatus>(p, [](auto r) { return status_member(status_value(r)); }));
        });
      },
      "Gets the KVEX client session status asynchronously, returns SessionStatus enum");

  pair(
      "stop", "", "Stop the KVEX client session",
      [](const PyHandle& h) {
        h.handle.stop();
        return py::none();
      },
      [](const PyHandle& h) {
        return make_call("async_stop", [h = h.handle](std::shared_ptr<AwaitState> p) {
          h.stop();
          deliver(p, [] { return py::none(); });
        });
      },
      "Stop the KVEX client session asynchronously");

  cls.def("__bool__",
          [](const PyHandle& h) { return h.handle.status().wait().kind == LoopStatus::Kind::Connected; });
}

void register_status(py::module_& m) {
  py::class_<PyStatus> cls(m, "SessionStatus", "KVEX client session status", py::is_final());
  cls.def("__int__", [](const PyStatus& s) { return s.value; })
      .def("__bool__", [](const PyStatus& s) { return s.value == 0; })
      .def("__hash__", [](const PyStatus& s) { return s.value; })
      .def("__repr__", [](const PyStatus& s) { return std::string("SessionStatus.") + kStatusNames[s.value]; })
      .def("__eq__",
           [](const PyStatus& s, py::object other) -> py::object {
             if (!py::isinstance<PyStatus>(other)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
             return py::bool_(s.value == other.cast<const PyStatus&>().value);
           })
      .def("__ne__", [](const PyStatus& s, py::object other) -> py::object {
        if (!py::isinstance<PyStatus>(other)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
        return py::bool_(s.value != other.cast<const PyStatus&>().value);
      });
  for (const char* op : {"__lt__", "__le__", "__gt__", "__ge__"})
    cls.def(op, [](const PyStatus&, py::object) { return py::reinterpret_borrow<py::object>(Py_NotImplemented); });
  for (int v = 0; v < 4; ++v) cls.attr(kStatusNames[v]) = py::cast(PyStatus{v});
  g_status_type = cls.ptr();
  Py_INCREF(g_status_type);
  // No driver thread may touch the interpreter once it starts finalising:
  // the waker is stopped and joined while exit handlers run, before that.
  py::module_::import("atexit").attr("register")(py::cpp_function([] {
    py::gil_scoped_release nogil;
    Waker::get().stop();
  }));
  g_wake_fn = py::cpp_function([](py::object fut) {
                if (!fut.attr("done")().cast<bool>()) fut.attr("set_result")(py::none());
              })
                  .release()
                  .ptr();
}

}  // namespace kvex::py_face
