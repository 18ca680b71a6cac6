// SessionHandle and SessionStatus, and the awaitables of the async_ methods
// (made and woken by the worker, worker.hpp).
#include "handle.hpp"

#include <functional>

#include "worker.hpp"

namespace kvex::py_face {
namespace {

// ---- SessionStatus ----------------------------------------------------------

// A member: the status's number (its int).
struct PyStatus {
  int value;
};

// The name of the member of number `v`, one of the session's statuses.
const char* member_name(int v) { return kStatuses[*status_of_number(static_cast<std::uint8_t>(v))].member; }

PyObject* g_status_type = nullptr;  // kept for the life of the process

py::object status_member(int v) { return py::reinterpret_borrow<py::object>(g_status_type).attr(member_name(v)); }

// ---- Replies as Python objects ------------------------------------------------

// The exception of a failed command: the code the module has always raised
// where the failure has one; otherwise `other` for the kinds of bad input
// (ValueError in most methods) with the session's report. Each carries the
// whole report as its note where that says more.
[[noreturn]] void raise_failure(const SessionError& e, PyObject* other = PyExc_ValueError) {
  if (const auto* c = e.report.find<SchemaCommandFailure>()) raise(PyExc_ConnectionError, to_string(c->code), e.report);
  if (const auto* d = e.report.find<DataCommandFailure>()) raise(PyExc_ConnectionError, to_string(d->code), e.report);
  if (const auto* s = e.server()) raise(PyExc_RuntimeError, s->to_string(), e.report);
  if (const auto* r = e.report.find<RowsErrorContext>()) raise(PyExc_ValueError, r->message(), e.report);
  raise(other, e.to_string(), e.report);
}

py::object nodes_to_py(const Reply<std::vector<Node>>& r) {
  if (!r) raise_failure(r.error());
  py::list out;
  for (const auto& n : *r) out.append(py::str(n.address));
  return out;
}

py::object tables_to_py(Reply<std::vector<Schema>> r) {
  if (!r) raise_failure(r.error());
  py::list out;
  for (auto& s : *r) out.append(schema_to_py(std::move(s)));
  return out;
}

py::object bool_to_py(const Reply<bool>& r) {
  if (!r) raise_failure(r.error());
  return py::bool_(*r);
}

py::object table_schema_to_py(Reply<Schema> r) {
  if (r) return schema_to_py(std::move(*r));
  const auto kind = r.error().kind;
  if (kind == ErrorKind::UnknownTable || kind == ErrorKind::TableUnavailable) return py::none();
  raise_failure(r.error());
}

py::object range_to_py(Reply<Rows> r) {
  // Boxes the table cannot take are the caller's input, as a malformed box
  // list is.
  if (!r)
    raise_failure(r.error(), r.error().kind == ErrorKind::InvalidArgument ? PyExc_ValueError : PyExc_RuntimeError);
  return rows_to_py(std::move(*r));
}

py::object insert_to_py(const Reply<std::uint64_t>& r) {
  if (r) return py::int_(*r);
  // The table lookup comes first, and a stopped session has always
  // answered it.
  if (r.error().kind == ErrorKind::SessionEnded)
    raise(PyExc_ConnectionError, to_string(SchemaCommandError::ConnectionClosed), r.error().report);
  raise_failure(r.error());
}

// ---- SessionHandle ----------------------------------------------------------------

struct PyHandle {
  SessionHandle handle;
};

py::object make_call(const char* name, std::function<void(std::shared_ptr<AwaitState>)> start) {
  return py_face::make_call(name, std::string("SessionHandle.") + name, std::move(start));
}

constexpr const char* kNotImplemented[] = {"insert_rows", "insert_numpy", "insert_pandas", "insert_polars"};

}  // namespace

py::object handle_to_py(SessionHandle h) { return py::cast(PyHandle{std::move(h)}); }

int status_number(LoopStatus::Kind k) { return kStatuses[static_cast<std::size_t>(k)].number; }

void register_handle(py::module_& m) {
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

  pair(
      "create_table", ", schema", "Creates a new table in the KVEX cluster",
      [](const PyHandle& h, py::object schema) {
        return bool_to_py(h.handle.create_table(schema_arg(schema, "schema")).wait());
      },
      [](const PyHandle& h, py::object schema) {
        return make_call("async_create_table",
                         [h = h.handle, s = schema_arg(schema, "schema")](std::shared_ptr<AwaitState> p) {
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
        return make_call("async_drop_table",
                         [h = h.handle, t = arg_str(table, "table")](std::shared_ptr<AwaitState> p) {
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
        if (PyBytes_Check(row_data.ptr())) {
          // The caller waits holding the interpreter lock and bytes never
          // change: they are sent from where they lie. The reference keeps
          // them for exchanges that outlive the reply.
          const auto* p = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(row_data.ptr()));
          BorrowedBytes data{{p, static_cast<std::size_t>(PyBytes_GET_SIZE(row_data.ptr()))}, hold_reference(row_data)};
          return insert_to_py(h.handle.insert_borrowed(std::move(t), std::move(data)).wait());
        }
        ByteBuf data = arg_byte_seq(row_data, "row_data");
        return insert_to_py(h.handle.insert_bytes(std::move(t), std::move(data)).wait());
      },
      [](const PyHandle& h, py::object table, py::object row_data) {
        std::string t = arg_str(table, "table");
        auto data = std::make_shared<ByteBuf>(arg_byte_seq(row_data, "row_data"));
        return make_call("async_insert_bytes", [h = h.handle, t = std::move(t), data](std::shared_ptr<AwaitState> p) {
          h.insert_bytes(t, std::move(*data)).on_ready(reply_to<Reply<std::uint64_t>>(p, [](auto r) {
            return insert_to_py(r);
          }));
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
      [](const PyHandle& h) { return status_member(status_number(h.handle.status().wait().kind)); },
      [](const PyHandle& h) {
        return make_call("async_status", [h = h.handle](std::shared_ptr<AwaitState> p) {
          h.status().on_ready(reply_to<LoopStatus>(p, [](auto r) { return status_member(status_number(r.kind)); }));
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

  cls.def("__bool__", [](const PyHandle& h) { return h.handle.status().wait().kind == LoopStatus::Kind::Connected; });
}

void register_status(py::module_& m) {
  py::class_<PyStatus> cls(m, "SessionStatus", "KVEX client session status", py::is_final());
  cls.def("__int__", [](const PyStatus& s) { return s.value; })
      .def("__bool__", [](const PyStatus& s) { return s.value == 0; })
      .def("__hash__", [](const PyStatus& s) { return s.value; })
      .def("__repr__", [](const PyStatus& s) { return std::string("SessionStatus.") + member_name(s.value); })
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
  // In the order of their numbers.
  for (int v = 0; v < static_cast<int>(kStatusCount); ++v) cls.attr(member_name(v)) = py::cast(PyStatus{v});
  g_status_type = cls.ptr();
  Py_INCREF(g_status_type);
}

}  // namespace kvex::py_face
