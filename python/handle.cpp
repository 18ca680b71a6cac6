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
  int value;
};

constexpr const char* kStatusNames[] = {"Connected", "Disconnected", "CoordinatorError", "SessionEnded"};

PyObject* g_status_type = nullptr;  // kept for the life of the process

py::object status_member(int v) { return py::reinterpret_borrow<py::object>(g_status_type).attr(kStatusNames[v]); }

int status_value(const LoopStatus& s) {
  switch (s.kind) {
    case LoopStatus::Kind::Connected: return 0;
    case LoopStatus::Kind::Disconnected: return 1;
    case LoopStatus::Kind::Failed: return 2;
    case LoopStatus::Kind::Stopped: return 3;
  }
  return 1;
}

// ---- Replies as Python objects ------------------------------------------------

[[noreturn]] void raise_schema_error(SchemaCommandError e) { raise(PyExc_ConnectionError, to_string(e)); }

py::object nodes_to_py(const SchemaReply<std::vector<Node>>& r) {
  if (!r) raise_schema_error(r.error());
  py::list out;
  for (const auto& n : *r) out.append(py::str(n.address));
  return out;
}

py::object tables_to_py(SchemaReply<std::vector<Schema>> r) {
  if (!r) raise_schema_error(r.error());
  py::list out;
  for (auto& s : *r) out.append(schema_to_py(std::move(s)));
  return out;
}

py::object bool_to_py(const SchemaReply<bool>& r) {
  if (!r) raise_schema_error(r.error());
  return py::bool_(*r);
}

py::object table_schema_to_py(SchemaReply<std::vector<Schema>> r, const std::string& name) {
  if (!r) raise_schema_error(r.error());
  for (auto& s : *r)
    if (s.name() == name) return schema_to_py(std::move(s));
  return py::none();
}

py::object range_to_py(RangeReply r) {
  if (!r) raise(PyExc_RuntimeError, r.error().to_string());
  return rows_to_py(std::move(*r));
}

// The outcome of insert_bytes, made without the interpreter lock.
struct InsertOutcome {
  enum class Kind : std::uint8_t { Inserted, BadArgument, Failed } kind;
  std::uint64_t count = 0;
  std::string text;
};

py::object insert_to_py(const InsertOutcome& o) {
  switch (o.kind) {
    case InsertOutcome::Kind::Inserted: return py::int_(o.count);
    case InsertOutcome::Kind::BadArgument: raise(PyExc_ValueError, o.text);
    case InsertOutcome::Kind::Failed: break;
  }
  raise(PyExc_ConnectionError, o.text);
}

InsertOutcome inserted(const DataReply<std::uint64_t>& r) {
  if (!r) return {InsertOutcome::Kind::Failed, 0, to_string(r.error())};
  return {InsertOutcome::Kind::Inserted, *r, {}};
}

// Looks the table up in the list and builds its rows; nothing when it is
// ready to send.
std::variant<InsertOutcome, Rows> rows_for_insert(SchemaReply<std::vector<Schema>> tables, const std::string& table,
                                                  ByteBuf& data) {
  if (!tables) return InsertOutcome{InsertOutcome::Kind::Failed, 0, to_string(tables.error())};
  for (const auto& s : *tables) {
    if (s.name() != table) continue;
    auto rows = Rows::from_bytes(s.rtype(), std::move(data));
    if (!rows) return InsertOutcome{InsertOutcome::Kind::BadArgument, 0, std::string(rows_error_text(rows.error()))};
    return std::move(*rows);
  }
  return InsertOutcome{InsertOutcome::Kind::BadArgument, 0, "Unknown table: " + table};
}

// ---- Waking awaiting event loops ----------------------------------------------

struct Pending;

// The waker thread's work: resume the loop awaiting `wake`, then drop the
// Python references in `release`.
struct WakeJob {
  std::shared_ptr<Pending> wake;
  std::vector<PyObject*> release;
};

class Waker {
 public:
  static Waker& get() {
    static Waker* w = new Waker();  // never destroyed: its thread lives until the process ends
    return *w;
  }
  void push(WakeJob job) {
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
  }

 private:
  Waker() {
    std::thread([this] { run(); }).detach();
  }
  void run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<WakeJob> jobs_;
};

// One awaited call: the reply as a conversion to run on the awaiting thread,
// and the loop and future to wake. The Python references are only ever
// touched with the lock held: by the awaiting thread or the waker.
struct Pending {
  std::mutex mu;
  bool ready = false;
  std::function<py::object()> finish;
  PyObject* loop = nullptr;
  PyObject* fut = nullptr;

  ~Pending() {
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
void deliver(const std::shared_ptr<Pending>& p, std::function<py::object()> finish) {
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
      cv_.wait(lock, [&] { return !jobs_.empty(); });
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    if (Py_IsInitialized() == 0) continue;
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
  std::function<void(std::shared_ptr<Pending>)> start;  // sends the command
  std::shared_ptr<Pending> pending;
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
    c.pending = std::make_shared<Pending>();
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

py::object make_call(const char* name, std::function<void(std::shared_ptr<Pending>)> start) {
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
auto reply_to(std::shared_ptr<Pending> p, Convert convert) {
  return [p = std::move(p), convert](T reply) mutable {
    deliver(p, [convert, r = std::make_shared<T>(std::move(reply))]() { return convert(std::move(*r)); });
  };
}

void insert_async(const SessionHandle& h, std::string table, ByteBuf data, std::shared_ptr<Pending> p) {
  auto finish = [p](InsertOutcome o) { deliver(p, [o = std::move(o)]() { return insert_to_py(o); }); };
  h.list_tables([h, table = std::move(table), data = std::make_shared<ByteBuf>(std::move(data)),
                 finish](SchemaReply<std::vector<Schema>> tables) mutable {
    auto ready = rows_for_insert(std::move(tables), table, *data);
    if (auto* o = std::get_if<InsertOutcome>(&ready)) return finish(std::move(*o));
    h.insert_rows(std::move(table), std::move(std::get<Rows>(ready)),
                  [finish](DataReply<std::uint64_t> r) { finish(inserted(r)); });
  });
}

py::object insert_blocking(const SessionHandle& h, std::string table, ByteBuf data) {
  auto ready = rows_for_insert(h.list_tables(), table, data);
  if (auto* o = std::get_if<InsertOutcome>(&ready)) return insert_to_py(*o);
  return insert_to_py(inserted(h.insert_rows(std::move(table), std::move(std::get<Rows>(ready)))));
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
      [](const PyHandle& h) { return nodes_to_py(h.handle.list_nodes()); },
      [](const PyHandle& h) {
        return make_call("async_list_nodes", [h = h.handle](std::shared_ptr<Pending> p) {
          h.list_nodes(reply_to<SchemaReply<std::vector<Node>>>(p, [](auto r) { return nodes_to_py(r); }));
        });
      },
      "Returns a list of all live KVEX server nodes asynchronously");

  pair(
      "list_tables", "", "Returns a list of all table schemas present in the KVEX cluster",
      [](const PyHandle& h) { return tables_to_py(h.handle.list_tables()); },
      [](const PyHandle& h) {
        return make_call("async_list_tables", [h = h.handle](std::shared_ptr<Pending> p) {
          h.list_tables(
              reply_to<SchemaReply<std::vector<Schema>>>(p, [](auto r) { return tables_to_py(std::move(r)); }));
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
        return bool_to_py(h.handle.create_table(schema_arg(schema)));
      },
      [schema_arg](const PyHandle& h, py::object schema) {
        return make_call("async_create_table", [h = h.handle, s = schema_arg(schema)](std::shared_ptr<Pending> p) {
          h.create_table(s, reply_to<SchemaReply<bool>>(p, [](auto r) { return bool_to_py(r); }));
        });
      },
      "Creates a new table in the KVEX cluster asynchronously");

  pair(
      "drop_table", ", table", "Drops a table from the KVEX cluster",
      [](const PyHandle& h, py::object table) { return bool_to_py(h.handle.drop_table(arg_str(table, "table"))); },
      [](const PyHandle& h, py::object table) {
        return make_call("async_drop_table", [h = h.handle, t = arg_str(table, "table")](std::shared_ptr<Pending> p) {
          h.drop_table(t, reply_to<SchemaReply<bool>>(p, [](auto r) { return bool_to_py(r); }));
        });
      },
      "Drops a table from the KVEX cluster asynchronously");

  pair(
      "table_schema", ", table", "Returns the schema of a table (if there is such a table)",
      [](const PyHandle& h, py::object table) {
        std::string name = arg_str(table, "table");
        return table_schema_to_py(h.handle.list_tables(), name);
      },
      [](const PyHandle& h, py::object table) {
        return make_call("async_table_schema", [h = h.handle, t = arg_str(table, "table")](std::shared_ptr<Pending> p) {
          h.list_tables(reply_to<SchemaReply<std::vector<Schema>>>(
              p, [t](auto r) { return table_schema_to_py(std::move(r), t); }));
        });
      },
      "Returns the schema of a table (if there is such a table) asynchronously");

  pair(
      "range_query", ", table, hrects", "Executes a range query on a table",
      [](const PyHandle& h, py::object table, py::object hrects) {
        std::string t = arg_str(table, "table");
        auto boxes = arg_hrects(hrects, "hrects");
        return range_to_py(h.handle.range_query(std::move(t), std::move(boxes)));
      },
      [](const PyHandle& h, py::object table, py::object hrects) {
        std::string t = arg_str(table, "table");
        auto boxes = arg_hrects(hrects, "hrects");
        return make_call("async_range_query", [h = h.handle, t = std::move(t),
                                               boxes = std::move(boxes)](std::shared_ptr<Pending> p) {
          h.range_query(t, boxes, reply_to<RangeReply>(p, [](auto r) { return range_to_py(std::move(r)); }));
        });
      },
      "Executes a range query on a table asynchronously");

  pair(
      "insert_bytes", ", table, row_data", "Inserts rows (as raw bytes) into a table",
      [](const PyHandle& h, py::object table, py::object row_data) {
        std::string t = arg_str(table, "table");
        ByteBuf data = arg_byte_seq(row_data, "row_data");
        return insert_blocking(h.handle, std::move(t), std::move(data));
      },
      [](const PyHandle& h, py::object table, py::object row_data) {
        std::string t = arg_str(table, "table");
        auto data = std::make_shared<ByteBuf>(arg_byte_seq(row_data, "row_data"));
        return make_call("async_insert_bytes", [h = h.handle, t = std::move(t), data](std::shared_ptr<Pending> p) {
          insert_async(h, t, std::move(*data), std::move(p));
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
      [](const PyHandle& h) { return status_member(status_value(h.handle.status())); },
      [](const PyHandle& h) {
        return make_call("async_status", [h = h.handle](std::shared_ptr<Pending> p) {
          h.status(reply_to<LoopStatus>(p, [](auto r) { return status_member(status_value(r)); }));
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
        return make_call("async_stop", [h = h.handle](std::shared_ptr<Pending> p) {
          h.stop();
          deliver(p, [] { return py::none(); });
        });
      },
      "Stop the KVEX client session asynchronously");

  cls.def("__bool__", [](const PyHandle& h) { return h.handle.status().kind == LoopStatus::Kind::Connected; });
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
  g_wake_fn = py::cpp_function([](py::object fut) {
                if (!fut.attr("done")().cast<bool>()) fut.attr("set_result")(py::none());
              })
                  .release()
                  .ptr();
}

}  // namespace kvex::py_face
