// The native side of the `kvex` package: a session whose blocking calls
// release the interpreter lock while they wait (and stop for Ctrl-C and for
// a time limit), whose awaitables can be cancelled, and whose failures are
// raised as the package's exception classes, chosen by the failure's kind;
// the data of inserts handed to the core's packing (buffers where they lie,
// Python objects read value by value into the core's terms, Arrow capsules);
// and the bridge from the driver's log to Python's `logging`. The rules stay
// in the core (which values a column takes, how columns are matched, when a
// session has decided, what a number of seconds means): this file waits,
// reads Python's objects for the core and translates what comes back.
#include <atomic>
#include <chrono>
#include <cmath>
#include <optional>

#include <fmt/format.h>
#include <boost/asio/post.hpp>

#include "common.hpp"
#include "handle.hpp"
#include "kvex/error/utf8.hpp"
#include "kvex/log/logger.hpp"
#include "kvex/rows/arrow.hpp"
#include "kvex/rows/pack.hpp"
#include "kvex/runtime/runtime.hpp"
#include "kvex/session/call_progress.hpp"
#include "kvex/session/scan.hpp"
#include "kvex/session/scan_arrow.hpp"
#include "kvex/session/session.hpp"
#include "worker.hpp"

namespace kvex::py_face {
namespace {

using Clock = std::chrono::steady_clock;

// ---- Exceptions -------------------------------------------------------------------

// The package's exception classes by kind name ("Unavailable", ...), and
// "Timeout"; set once when the package is imported.
PyObject* g_classes = nullptr;

py::object error_class(const char* name) {
  if (g_classes == nullptr) raise(PyExc_RuntimeError, "the kvex package did not set its exception classes");
  PyObject* cls = PyDict_GetItemString(g_classes, name);  // borrowed
  if (cls == nullptr) raise(PyExc_RuntimeError, std::string("no kvex exception class for ") + name);
  return py::reinterpret_borrow<py::object>(cls);
}

[[noreturn]] void raise_as(const char* kind, const std::string& text, std::optional<std::uint32_t> status,
                           const std::string& message) {
  py::object exc = error_class(kind)(text);
  exc.attr("kind") = kind;
  exc.attr("status") = status ? py::object(py::int_(*status)) : py::object(py::none());
  exc.attr("message") = message;
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
  throw py::error_already_set();
}

[[noreturn]] void raise_error(const SessionError& e) {
  const std::string text = e.to_string();
  const ServerError* server = e.server();
  // A node's own message when a node answered; the report's line otherwise.
  const bool from_node = e.kind == ErrorKind::Server || e.kind == ErrorKind::UnknownTable;
  const std::string message = from_node && server ? shown(server->server_message()) : text;
  std::optional<std::uint32_t> status;
  if (server) {
    status = server->code();
  } else if (e.kind == ErrorKind::UnknownTable) {
    status = static_cast<std::uint32_t>(StatusCode::ExternalUnknownTable);  // what a node answers
  }
  raise_as(to_string(e.kind), text, status, message);
}

// `why`, when there is one, is what the session knew when the time ran out.
[[noreturn]] void raise_timeout(double seconds, const char* what, const std::string& why = {}) {
  std::string text = fmt::format("no answer to {} within {} s", what, seconds);
  if (!why.empty()) text += ": " + why;
  raise_as("Timeout", text, std::nullopt, text);
}

// ---- Waiting -----------------------------------------------------------------------

// How often a blocking wait looks at Python's signal flags: Ctrl-C is felt
// within this.
constexpr auto kSignalPoll = std::chrono::milliseconds(50);

// A time limit in seconds, named `name` in what it raises; None is none.
std::optional<double> arg_timeout(py::handle obj, const char* name = "timeout") {
  if (obj.is_none()) return std::nullopt;
  if (!PyFloat_Check(obj.ptr()) && !PyLong_Check(obj.ptr()))
    raise(PyExc_TypeError, std::string("argument '") + name + "': '" + Py_TYPE(obj.ptr())->tp_name +
                               "' object cannot be interpreted as a number of seconds");
  const double t = PyFloat_AsDouble(obj.ptr());
  if (t == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  if (!(t >= 0) || std::isinf(t))
    raise(PyExc_ValueError, std::string("argument '") + name + "': must be a finite number of seconds >= 0");
  return t;
}

// A duration setting in seconds, above 0; None keeps the default.
std::optional<Duration> arg_duration(py::handle obj, const char* name) {
  auto t = arg_timeout(obj, name);
  if (!t) return std::nullopt;
  auto d = Duration::from_seconds(*t);
  if (!d) raise(PyExc_ValueError, std::string("argument '") + name + "': must be above 0");
  return d;
}

// The session bounds every call by the call's own time and answers Timeout
// at its end itself; a blocking wait gives it this moment more.
constexpr double kAnswerGrace = 0.25;

CallOptions call_options(std::optional<double> timeout) {
  // A limit past what a count of nanoseconds holds (about 292 years) is no
  // limit: the session's call_timeout bounds the call anyway.
  constexpr double kMostSeconds = 9.0e9;
  CallOptions o;
  if (timeout && *timeout < kMostSeconds)
    o.timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(*timeout));
  return o;
}

// A call's progress as Python holds it (_Progress).
struct PyProgress {
  std::shared_ptr<CallProgress> progress = std::make_shared<CallProgress>();
};

CallOptions progress_options(std::optional<double> limit, const py::object& progress) {
  auto o = call_options(limit);
  if (!progress.is_none()) {
    if (!py::isinstance<PyProgress>(progress)) raise(PyExc_TypeError, "argument 'progress': a _Progress or None");
    o.progress = progress.cast<PyProgress&>().progress;
  }
  return o;
}

// Waits for `p` with the interpreter lock released, for at most `limit`
// seconds (none: for as long as it takes); nothing when the limit passed.
// Python's signal handlers run meanwhile, every kSignalPoll: one that raises
// (Ctrl-C) ends the wait with its exception. Both ends abandon `p`: the
// session skips a command it has not started, and drops a late answer.
// `tick`, when given, is called with the lock every kProgressEvery while
// the wait lasts: one that raises ends the wait with its exception.
constexpr auto kProgressEvery = std::chrono::milliseconds(100);

//
// `send()` makes the command's Pending, and is called once, with the lock
// released, where the wait begins: threads that share the interpreter
// are not held up while the command goes into the session's channel. It
// must touch no Python object.
//
// Taking the lock back: a thread that finds it held sleeps until the holder
// lets go, and being woken costs tens of microseconds on virtual machines,
// several times what a caller of ours holds it for between two calls. So a
// waiter whose answer has come first waits, polling, while another of
// these waits has just taken the lock back and not yet let go of it again,
// for at most kTurnPoll after that one took it; the waiters that do so
// take the lock in turn. A holder that lets go by other means (Python code
// that sleeps) costs a waiter at most kTurnPoll.
constexpr auto kTurnPoll = std::chrono::microseconds(10);

// When the last of these waits took the lock back (nanoseconds of the
// steady clock), or 0 once it has let go of it again in one of them.
std::atomic<std::int64_t> g_turn_since{0};

std::int64_t turn_now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// With the lock released, before taking it back: waits for the turn of
// the wait that holds it (see above), and claims the next one.
void await_turn() {
  std::int64_t since = g_turn_since.load(std::memory_order_acquire);
  for (;;) {
    if (since == 0) {
      if (g_turn_since.compare_exchange_weak(since, turn_now(), std::memory_order_acq_rel)) return;
      continue;
    }
    if (turn_now() - since > std::chrono::nanoseconds(kTurnPoll).count()) {
      g_turn_since.store(turn_now(), std::memory_order_release);
      return;
    }
    cpu_relax();
    since = g_turn_since.load(std::memory_order_acquire);
  }
}

template <class T, class Send>
std::optional<T> wait_sent(Send send, std::optional<double> limit, const py::object& tick = {}) {
  // A limit of more than about a century is none: the clock cannot count so far.
  const auto deadline =
      limit && *limit < 3e9
          ? Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*limit))
          : Clock::time_point::max();
  auto next_tick = Clock::now() + kProgressEvery;
  std::optional<Pending<T>> sent;
  for (;;) {
    std::optional<T> r;
    {
      py::gil_scoped_release nogil;
      g_turn_since.store(0, std::memory_order_release);  // let go of
      release_held();
      if (!sent) sent.emplace(send());
      const auto left = deadline - Clock::now();
      r = sent->wait_for(
          std::max<Clock::duration>(std::min<Clock::duration>(left, kSignalPoll), Clock::duration::zero()));
      await_turn();
    }
    const Pending<T>& p = *sent;
    if (r) return r;
    if (PyErr_CheckSignals() != 0) {
      p.abandon();
      throw py::error_already_set();
    }
    if (tick && !tick.is_none() && Clock::now() >= next_tick) {
      next_tick = Clock::now() + kProgressEvery;
      try {
        tick();
      } catch (...) {
        p.abandon();
        throw;
      }
    }
    if (Clock::now() >= deadline) {
      p.abandon();
      return std::nullopt;
    }
  }
}

template <class T>
std::optional<T> wait_released(const Pending<T>& p, std::optional<double> limit, const py::object& tick = {}) {
  return wait_sent<T>([&p] { return p; }, limit, tick);
}

// A command's reply, waited for as above; Timeout when the limit passed.
template <class T>
T wait_reply(const Pending<T>& p, double timeout, const char* what, const py::object& tick = {}) {
  auto r = wait_released(p, timeout, tick);
  if (!r) raise_timeout(timeout, what);
  return std::move(*r);
}

template <class T>
T value_or_raise(Reply<T> r) {
  if (!r) raise_error(r.error());
  return std::move(*r);
}

// ---- Conversions ---------------------------------------------------------------

// Rows that `_pack_columns` made for an insert: their bytes go to the
// insert as they are, once. Rows that already lay in the table's layout in
// the caller's buffers are not copied: `borrowed` points into them, and
// `buffers` holds them (the buffer views are given back with the
// interpreter lock, when this object goes).
struct PyPacked {
  ByteBuf bytes;
  std::span<const std::uint8_t> borrowed;
  std::shared_ptr<void> buffers;
  bool taken = false;
};

// The rows an insert sends: its own bytes, or bytes borrowed where they lie.
struct InsertData {
  ByteBuf bytes;
  std::optional<BorrowedBytes> borrowed;
};

InsertData arg_rows(py::handle obj, const char* name) {
  if (py::isinstance<PyPacked>(obj)) {
    auto& p = obj.cast<PyPacked&>();
    if (p.taken)
      raise(PyExc_ValueError, std::string("argument '") + name + "': these packed rows were inserted already");
    p.taken = true;
    // The reference keeps the packed object, and so the caller's buffers,
    // for exchanges that outlive the reply.
    if (p.buffers) return {{}, BorrowedBytes{p.borrowed, hold_reference(obj)}};
    return {std::move(p.bytes), std::nullopt};
  }
  if (PyBytes_Check(obj.ptr())) {
    // bytes never change: sent from where they lie.
    const auto* p = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(obj.ptr()));
    return {{}, BorrowedBytes{{p, static_cast<std::size_t>(PyBytes_GET_SIZE(obj.ptr()))}, hold_reference(obj)}};
  }
  if (!PyObject_CheckBuffer(obj.ptr()) || PyUnicode_Check(obj.ptr()))
    raise(PyExc_TypeError,
          std::string("argument '") + name + "': '" + Py_TYPE(obj.ptr())->tp_name + "' object is not bytes-like");
  // Other buffers may change once the call has returned, while a late
  // exchange could still read them: they are copied.
  Py_buffer view;
  if (PyObject_GetBuffer(obj.ptr(), &view, PyBUF_C_CONTIGUOUS) != 0) throw py::error_already_set();
  const auto* p = static_cast<const std::uint8_t*>(view.buf);
  ByteBuf out(p, p + view.len);
  PyBuffer_Release(&view);
  return {std::move(out), std::nullopt};
}

// Giving a buffer's memory back costs about a tenth of a millisecond a MiB
// (every page unmapped, on every core that ran the process), which would
// delay the reply of the insert that sent it by as much again as sending
// took; from this size on the buffer goes on a runtime thread instead, kept
// there for the next packing (give_back_rows) or freed.
constexpr std::size_t kFreeElsewhereBytes = std::size_t{8} << 20;

Pending<Reply<std::uint64_t>> send_insert(const SessionHandle& h, std::string table, InsertData data,
                                          const CallOptions& opts) {
  if (data.borrowed) return h.insert_borrowed(std::move(table), std::move(*data.borrowed), opts);
  if (data.bytes.size() < kFreeElsewhereBytes) return h.insert_bytes(std::move(table), std::move(data.bytes), opts);
  auto* buf = new ByteBuf(std::move(data.bytes));
  std::shared_ptr<const void> owner(buf, [](ByteBuf* b) {
    asio::post(runtime(), [b] {
      give_back_rows(std::move(*b));
      delete b;
    });
  });
  return h.insert_borrowed(std::move(table), BorrowedBytes{*buf, std::move(owner)}, opts);
}

py::object nodes_to_py(std::vector<Node> nodes) {
  py::list out;
  for (auto& n : nodes) out.append(py::make_tuple(n.index, n.address));
  return out;
}

// (N, [(index, address), ...]): N is 0 before the view was first read.
py::object cluster_nodes_to_py(ClusterNodes c) { return py::make_tuple(c.size, nodes_to_py(std::move(c.nodes))); }

py::object schemas_to_py(std::vector<Schema> schemas) {
  py::list out;
  for (auto& s : schemas) out.append(schema_to_py(std::move(s)));
  return out;
}

// (status number, reason, whether the session is still connecting).
py::object status_to_py(const LoopStatus& s) { return py::make_tuple(status_number(s.kind), s.text, s.connecting); }

// ---- The session -------------------------------------------------------------------

struct PySession {
  SessionHandle handle;
  double call_timeout;  // the session's bound on a call, in seconds

  // How long a blocking call waits: the call's own time (or the session's),
  // and a moment more, since the session answers Timeout itself at the end
  // of it; the wait ends then even should the session be kept from answering.
  double wait_limit(std::optional<double> limit) const { return (limit ? *limit : call_timeout) + kAnswerGrace; }

  // A command's reply as a Python value, blocking.
  template <class T, class Convert>
  py::object blocking(Pending<Reply<T>> p, std::optional<double> limit, const char* what, Convert convert,
                      const py::object& tick = {}) const {
    return convert(value_or_raise(wait_reply(p, wait_limit(limit), what, tick)));
  }
  // The same, the command sent by `send()` with the interpreter lock
  // released (see wait_sent).
  template <class T, class Send, class Convert>
  py::object blocking_sent(Send send, std::optional<double> limit, const char* what, Convert convert,
                           const py::object& tick = {}) const {
    const double timeout = wait_limit(limit);
    auto r = wait_sent<Reply<T>>(std::move(send), timeout, tick);
    if (!r) raise_timeout(timeout, what);
    return convert(value_or_raise(std::move(*r)));
  }

  // The same as an awaitable; cancelling it abandons the command.
  template <class T, class Send, class Convert>
  static py::object awaitable(const char* name, Send send, Convert convert) {
    return make_call(name, std::string("Session.") + name, [send, convert](std::shared_ptr<AwaitState> st) {
      Pending<Reply<T>> p = send();
      on_abandon(st, [p] { p.abandon(); });
      p.on_ready(reply_to<Reply<T>>(st, [convert](Reply<T> r) { return convert(value_or_raise(std::move(r))); }));
    });
  }
};

template <class T>
py::object same(T v) {
  return py::cast(std::move(v));
}

// ZooKeeper credentials, read straight from the caller's str or bytes into
// memory that is wiped when they go: no other copy is made on the way.
zk::AuthInfo auth_info(py::handle scheme, py::handle credentials) {
  zk::AuthInfo a{arg_str(scheme, "zk_auth scheme"), {}};
  if (a.scheme.empty()) raise(PyExc_ValueError, "zk_auth: the scheme is empty");
  char* p = nullptr;
  Py_ssize_t n = 0;
  if (PyBytes_Check(credentials.ptr())) {
    if (PyBytes_AsStringAndSize(credentials.ptr(), &p, &n) != 0) throw py::error_already_set();
  } else if (PyUnicode_Check(credentials.ptr())) {
    const char* utf8 = PyUnicode_AsUTF8AndSize(credentials.ptr(), &n);
    if (utf8 == nullptr) throw py::error_already_set();  // lone surrogates
    p = const_cast<char*>(utf8);
  } else {
    raise(PyExc_TypeError,
          std::string("zk_auth credentials must be str or bytes, not ") + Py_TYPE(credentials.ptr())->tp_name);
  }
  a.credentials = zk::SecretBytes(std::string_view(p, static_cast<std::size_t>(n)));
  return a;
}

void register_session(py::module_& m) {
  py::class_<PySession> cls(m, "_Session", "A session of the kvex package (private)", py::is_final());
  cls.def(py::init([](py::object conn, py::object liveness, py::object response_timeout, py::object call_timeout,
                      py::object tls_ca_file, py::object tls_cert_file, py::object tls_key_file, py::object auth_scheme,
                      py::object auth_credentials, py::object schema_acl, py::object proto_version,
                      py::object zk_session_timeout) {
            SessionConfig cfg(arg_str(conn, "connect_string"));
            if (!auth_scheme.is_none()) cfg.zk_auth.push_back(auth_info(auth_scheme, auth_credentials));
            if (!schema_acl.is_none()) {
              auto acl = zk::parse_acl(arg_str(schema_acl, "schema_acl"));
              if (!acl) raise(PyExc_ValueError, "schema_acl: " + acl.error().to_string());
              cfg.schema_acl = std::move(*acl);
            }
            auto path = [](py::object v, const char* name) { return v.is_none() ? std::string() : arg_str(v, name); };
            cfg.zk_tls = zk::TlsOptions{path(tls_ca_file, "tls_ca_file"), path(tls_cert_file, "tls_cert_file"),
                                        path(tls_key_file, "tls_key_file")};
            if (cfg.zk_tls.cert_file.empty() != cfg.zk_tls.key_file.empty())
              raise(PyExc_ValueError, "tls_cert_file and tls_key_file go together: give both or neither");
            cfg.keep_serving();
            // The older protocol, for tests that read both (none: the newer).
            if (!proto_version.is_none()) {
              switch (arg_u8(proto_version, "proto_version")) {
                case 0: cfg.proto_version = ProtoVersion::V1_0; break;
                case 1: cfg.proto_version = ProtoVersion::V1_1; break;
                default: raise(PyExc_ValueError, "argument 'proto_version': 0 (1.0) or 1 (1.1)");
              }
            }
            switch (arg_u8(liveness, "liveness")) {
              case 0: cfg.liveness_every_shard_covered(); break;
              case 1: cfg.liveness_all_nodes_live(); break;
              default: raise(PyExc_ValueError, "argument 'liveness': 0 (covered) or 1 (all)");
            }
            if (auto t = arg_duration(response_timeout, "response_timeout")) cfg.resp_timeout = *t;
            if (auto t = arg_duration(call_timeout, "call_timeout")) cfg.call_timeout = *t;
            if (auto t = arg_duration(zk_session_timeout, "zk_session_timeout")) cfg.zk_session_timeout = *t;
            const auto bound = std::chrono::duration<double>(cfg.call_timeout.to_chrono()).count();
            return PySession{start_session(cfg), bound};
          }),
          py::arg("connect_string"), py::arg("liveness"), py::arg("response_timeout"), py::arg("call_timeout"),
          py::arg("tls_ca_file") = py::none(), py::arg("tls_cert_file") = py::none(),
          py::arg("tls_key_file") = py::none(), py::arg("auth_scheme") = py::none(),
          py::arg("auth_credentials") = py::none(), py::arg("schema_acl") = py::none(),
          py::arg("proto_version") = py::none(), py::arg("zk_session_timeout") = py::none());

  // As the session published it last: at once, whatever it is doing.
  cls.def("status", [](PySession& s) { return status_to_py(s.handle.status_now()); });
  // The session's first decision (connected, or why not), as its status
  // then: woken by the decision itself, or a Timeout that says why the
  // ZooKeeper servers did not answer, when the session knows.
  cls.def("wait_started", [](PySession& s, py::object timeout) {
    const auto limit = arg_timeout(timeout, "connect_timeout");
    auto decided = wait_released(s.handle.decided(), limit);
    if (!decided) raise_timeout(*limit, "connect", s.handle.status_now().text);
    return status_to_py(*decided);
  });
  // The same for an asyncio loop, woken as the awaited calls are; the
  // awaiting task bounds the wait, and cancelling it ends only the wait.
  cls.def("decided_async", [](PySession& s) {
    return make_call("decided", "Session.decided", [h = s.handle](std::shared_ptr<AwaitState> st) {
      Pending<LoopStatus> p = h.decided();
      on_abandon(st, [p] { p.abandon(); });
      p.on_ready(reply_to<LoopStatus>(st, [](LoopStatus decided) { return status_to_py(decided); }));
    });
  });
  cls.def("close", [](PySession& s) { s.handle.stop(); });
  // What the session has counted: at once, whatever it is doing.
  cls.def("metrics_json", [](PySession& s) { return to_json(s.handle.metrics()); });
  cls.def("metrics_text", [](PySession& s) { return to_prometheus(s.handle.metrics()); });

  cls.def("nodes", [](PySession& s, py::object t) {
    return s.blocking(s.handle.list_nodes(), arg_timeout(t), "nodes", nodes_to_py);
  });
  cls.def("cluster_nodes", [](PySession& s, py::object t) {
    return s.blocking(s.handle.cluster_nodes(), arg_timeout(t), "nodes", cluster_nodes_to_py);
  });
  cls.def("tables", [](PySession& s, py::object t) {
    return s.blocking(s.handle.list_tables(), arg_timeout(t), "tables", schemas_to_py);
  });
  cls.def("schema", [](PySession& s, py::object name, py::object t) {
    return s.blocking(s.handle.table_schema(arg_str(name, "name")), arg_timeout(t), "schema", schema_to_py);
  });
  cls.def("create_table", [](PySession& s, py::object schema, py::object t) {
    auto limit = arg_timeout(t);
    return s.blocking(s.handle.create_table(schema_arg(schema, "schema"), call_options(limit)), limit, "create_table",
                      same<bool>);
  });
  cls.def("drop_table", [](PySession& s, py::object name, py::object t) {
    auto limit = arg_timeout(t);
    return s.blocking(s.handle.drop_table(arg_str(name, "name"), call_options(limit)), limit, "drop_table", same<bool>);
  });
  // `progress` (a _Progress, or None) counts how far the call has come;
  // `tick` is called every 100 ms while it waits.
  cls.def(
      "query",
      [](PySession& s, py::object table, py::object boxes, py::object t, py::object progress, py::object tick) {
        auto name = arg_str(table, "table");
        auto b = arg_hrects(boxes, "boxes");
        auto limit = arg_timeout(t);
        auto send = [&s, &name, &b, opts = progress_options(limit, progress)] {
          return s.handle.range_query(std::move(name), std::move(b), opts);
        };
        return s.blocking_sent<Rows>(send, limit, "query", rows_to_py, tick);
      },
      py::arg("table"), py::arg("boxes"), py::arg("timeout") = py::none(), py::arg("progress") = py::none(),
      py::arg("tick") = py::none());
  cls.def(
      "insert",
      [](PySession& s, py::object table, py::object data, py::object t, py::object progress, py::object tick) {
        auto name = arg_str(table, "table");
        auto rows = arg_rows(data, "data");
        auto limit = arg_timeout(t);
        return s.blocking(send_insert(s.handle, std::move(name), std::move(rows), progress_options(limit, progress)),
                          limit, "insert", same<std::uint64_t>, tick);
      },
      py::arg("table"), py::arg("data"), py::arg("timeout") = py::none(), py::arg("progress") = py::none(),
      py::arg("tick") = py::none());
  cls.def(
      "delete",
      [](PySession& s, py::object table, py::object boxes, py::object t, py::object progress, py::object tick) {
        auto name = arg_str(table, "table");
        auto b = arg_hrects(boxes, "boxes");
        auto limit = arg_timeout(t);
        return s.blocking(s.handle.delete_rows(std::move(name), std::move(b), progress_options(limit, progress)), limit,
                          "delete", same<std::uint64_t>, tick);
      },
      py::arg("table"), py::arg("boxes"), py::arg("timeout") = py::none(), py::arg("progress") = py::none(),
      py::arg("tick") = py::none());

  // Awaitables: arguments are checked now, the command is sent when awaited.
  cls.def("nodes_async", [](PySession& s) {
    return PySession::awaitable<std::vector<Node>>(
        "nodes", [h = s.handle] { return h.list_nodes(); }, nodes_to_py);
  });
  cls.def("tables_async", [](PySession& s) {
    return PySession::awaitable<std::vector<Schema>>(
        "tables", [h = s.handle] { return h.list_tables(); }, schemas_to_py);
  });
  cls.def("schema_async", [](PySession& s, py::object name) {
    return PySession::awaitable<Schema>(
        "schema", [h = s.handle, n = arg_str(name, "name")] { return h.table_schema(n); }, schema_to_py);
  });
  cls.def("create_table_async", [](PySession& s, py::object schema, py::object t) {
    return PySession::awaitable<bool>(
        "create_table",
        [h = s.handle, sc = schema_arg(schema, "schema"), o = call_options(arg_timeout(t))] {
          return h.create_table(sc, o);
        },
        same<bool>);
  });
  cls.def("drop_table_async", [](PySession& s, py::object name, py::object t) {
    return PySession::awaitable<bool>(
        "drop_table",
        [h = s.handle, n = arg_str(name, "name"), o = call_options(arg_timeout(t))] { return h.drop_table(n, o); },
        same<bool>);
  });
  cls.def(
      "query_async",
      [](PySession& s, py::object table, py::object boxes, py::object t, py::object progress) {
        return PySession::awaitable<Rows>(
            "query",
            [h = s.handle, n = arg_str(table, "table"), b = arg_hrects(boxes, "boxes"),
             o = progress_options(arg_timeout(t), progress)] { return h.range_query(n, b, o); },
            rows_to_py);
      },
      py::arg("table"), py::arg("boxes"), py::arg("timeout") = py::none(), py::arg("progress") = py::none());
  cls.def(
      "insert_async",
      [](PySession& s, py::object table, py::object data, py::object t, py::object progress) {
        auto rows = std::make_shared<InsertData>(arg_rows(data, "data"));
        return PySession::awaitable<std::uint64_t>(
            "insert",
            [h = s.handle, n = arg_str(table, "table"), rows, o = progress_options(arg_timeout(t), progress)] {
              return send_insert(h, n, std::move(*rows), o);
            },
            same<std::uint64_t>);
      },
      py::arg("table"), py::arg("data"), py::arg("timeout") = py::none(), py::arg("progress") = py::none());
  cls.def(
      "delete_async",
      [](PySession& s, py::object table, py::object boxes, py::object t, py::object progress) {
        return PySession::awaitable<std::uint64_t>(
            "delete",
            [h = s.handle, n = arg_str(table, "table"), b = arg_hrects(boxes, "boxes"),
             o = progress_options(arg_timeout(t), progress)] { return h.delete_rows(n, b, o); },
            same<std::uint64_t>);
      },
      py::arg("table"), py::arg("boxes"), py::arg("timeout") = py::none(), py::arg("progress") = py::none());
}

// ---- The log bridge -------------------------------------------------------------------

void register_logging(py::module_& m) {
  // Levels per target ((target, level name) pairs; "" is the default), from
  // the package's reading of Python's logger levels. The first call also
  // starts forwarding records, to `handler`.
  m.def("_set_log_levels", [](py::object levels, py::object handler) {
    log::Filter f(log::Level::Off);
    for (auto item : py::iter(levels)) {
      auto pair = py::reinterpret_borrow<py::tuple>(item);
      auto level = log::parse_level(arg_str(pair[1], "levels"));
      if (!level) raise(PyExc_ValueError, "unknown level: " + arg_str(pair[1], "levels"));
      auto target = arg_str(pair[0], "levels");
      if (target.empty()) {
        f = log::Filter(*level);
      } else {
        f.set(std::move(target), *level);
      }
    }
    if (!handler.is_none()) set_log_handler(handler);
    if (!log::set_forwarder(&forward_log, f)) log::set_forward_filter(std::move(f));
  });
  // KVEX_LOG set: the driver's own output to standard error, as the module's
  // set_log_level starts it (nothing if it runs already).
  m.def("_start_stderr_log", [] { return log::init(0); });
}

}  // namespace

Schema schema_arg(py::handle obj, const char* name) {
  if (!py::isinstance<PySchema>(obj))
    raise(PyExc_TypeError, std::string("argument '") + name + "': '" + Py_TYPE(obj.ptr())->tp_name +
                               "' object cannot be converted to 'Schema'");
  auto& ps = obj.cast<PySchema&>();
  BorrowFlag::Shared lock(ps.borrow);
  return ps.schema;
}

// One source column as the package describes it: (column, kind, bytes,
// buffer, offset, stride, second, valid buffer or None, valid offset, valid
// stride); kind is "b", "i", "u" or "f". Or Python objects, one a row: (column,
// "o", sequence, position): the sequence's items are the values, or with a
// position of 0 or more, rows whose item at that position is the value.
struct SourceView {
  ColumnSource source;
  Py_buffer data{};
  Py_buffer valid{};
  bool has_data = false, has_valid = false;
  // The objects' values as the core reads them: 8 bytes and a kind each.
  ByteBuf values;
  ByteBuf kinds;
  SourceView() = default;
  SourceView(const SourceView&) = delete;
  SourceView& operator=(const SourceView&) = delete;
  ~SourceView() {
    if (has_data) PyBuffer_Release(&data);
    if (has_valid) PyBuffer_Release(&valid);
  }
};

// Whether `count` items of `item` bytes at offset + r * stride (r below
// count), each with a second item `second` bytes on, lie within `len`.
bool within(std::size_t len, std::ptrdiff_t offset, std::ptrdiff_t stride, std::ptrdiff_t second, std::size_t item,
            std::size_t count) {
  if (count == 0) return true;
  if (offset < 0 || second < 0 || stride < 0) return false;
  // offset + (count - 1) * stride + second + item <= len, without overflow.
  const auto off = static_cast<std::size_t>(offset), st = static_cast<std::size_t>(stride),
             sec = static_cast<std::size_t>(second);
  if (off > len || sec > len || item > len || off + sec + item > len) return false;
  const std::size_t room = len - off - sec - item;
  return st == 0 || count - 1 <= room / st;
}

[[noreturn]] void raise_invalid_rows(const ErrorReport& e) {
  const std::string text = e.to_string();
  raise_as("InvalidRows", text, std::nullopt, text);
}

[[noreturn]] void refuse(const Column& c, std::size_t row, std::string why) {
  raise_invalid_rows(ErrorReport(PackError{c.name, row, std::move(why)}));
}

// A value as a message shows it: its repr, cut where it is long.
std::string shown_object(py::handle o) {
  PyObject* r = PyObject_Repr(o.ptr());
  if (r == nullptr) {
    PyErr_Clear();
    return std::string("a ") + Py_TYPE(o.ptr())->tp_name;
  }
  std::string text = py::reinterpret_steal<py::str>(r).cast<std::string>();
  return shown(text);
}

bool is_numpy(py::handle o, std::initializer_list<std::string_view> names) {
  const std::string_view type = Py_TYPE(o.ptr())->tp_name;
  for (auto n : names)
    if (type == n) return true;
  return false;
}

// One Python value in the core's terms: its kind and 8 bytes. Booleans,
// integers (Python's and NumPy's) and floats (Python's, and NumPy's exact
// ones) are numbers; None is a null; anything else, text among it, is
// refused here, in the core's words.
void read_value(py::handle o, const Column& c, std::size_t row, std::uint8_t* kind, std::uint8_t* bytes) {
  PyObject* p = o.ptr();
  if (p == Py_None) {
    *kind = static_cast<std::uint8_t>(ValueKind::Null);
    return;
  }
  if (PyBool_Check(p) || is_numpy(o, {"numpy.bool_", "numpy.bool"})) {
    const int truth = PyObject_IsTrue(p);
    if (truth < 0) throw py::error_already_set();
    *kind = static_cast<std::uint8_t>(ValueKind::Bool);
    store_le(bytes, static_cast<std::uint64_t>(truth));
    return;
  }
  if (PyFloat_Check(p) || is_numpy(o, {"numpy.float16", "numpy.float32", "numpy.float64"})) {
    const double d = PyFloat_AsDouble(p);
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    *kind = static_cast<std::uint8_t>(ValueKind::Float);
    store_le(bytes, d);
    return;
  }
  if (PyLong_Check(p) || (PyIndex_Check(p) && !PyUnicode_Check(p))) {
    py::object n = py::reinterpret_steal<py::object>(PyNumber_Index(p));
    if (!n) throw py::error_already_set();
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow == 0) {
      *kind = static_cast<std::uint8_t>(ValueKind::Int);
      store_le(bytes, static_cast<std::int64_t>(v));
      return;
    }
    if (overflow > 0) {
      const unsigned long long u = PyLong_AsUnsignedLongLong(n.ptr());
      if (!(u == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
        *kind = static_cast<std::uint8_t>(ValueKind::Uint);
        store_le(bytes, static_cast<std::uint64_t>(u));
        return;
      }
      PyErr_Clear();
    }
    // Past 64 bits: no column holds it.
    refuse(c, row, not_held(py::str(n).cast<std::string>(), c.logical_type));
  }
  const bool want_bool = c.phys.kind == PhysKind::Bool;
  refuse(c, row,
         fmt::format("a {} column takes {}, not {} ({})", c.logical_type.to_string(),
                     want_bool ? "booleans" : "numbers", Py_TYPE(p)->tp_name, shown_object(o)));
}

bool is_pair_column(const Column& c) {
  return c.phys.kind == PhysKind::IPair || c.phys.kind == PhysKind::UPair || c.phys.kind == PhysKind::FPair;
}

// Reads a column of Python objects into `v`, with the interpreter lock held.
void read_objects(SourceView& v, const Column& c, const py::sequence& seq, Py_ssize_t position, std::size_t rows) {
  if (static_cast<std::size_t>(py::len(seq)) != rows)
    raise(PyExc_ValueError, "a packing source of objects holds another number of rows");
  const bool pair = is_pair_column(c);
  const std::size_t per_row = pair ? 2 : 1;
  v.values.resize(rows * per_row * 8);
  v.kinds.resize(rows * per_row);
  for (std::size_t r = 0; r < rows; ++r) {
    py::object item = seq[r];
    if (position >= 0) item = item[py::int_(position)];
    std::uint8_t* kind = v.kinds.data() + r * per_row;
    std::uint8_t* bytes = v.values.data() + r * per_row * 8;
    if (!pair) {
      read_value(item, c, r, kind, bytes);
      continue;
    }
    if (item.is_none()) {
      kind[0] = kind[1] = static_cast<std::uint8_t>(ValueKind::Null);
      continue;
    }
    const bool sequence = PySequence_Check(item.ptr()) && !PyUnicode_Check(item.ptr()) && !PyBytes_Check(item.ptr()) &&
                          !PyByteArray_Check(item.ptr());
    const Py_ssize_t len = sequence ? PySequence_Size(item.ptr()) : -1;
    if (len < 0) PyErr_Clear();
    if (len != 2)
      refuse(c, r,
             fmt::format("a {} column takes pairs of values, not {} ({})", c.logical_type.to_string(),
                         Py_TYPE(item.ptr())->tp_name, shown_object(item)));
    py::sequence two = py::reinterpret_borrow<py::sequence>(item);
    read_value(two[0], c, r, kind, bytes);
    read_value(two[1], c, r, kind + 1, bytes + 8);
  }
  ColumnSource& s = v.source;
  s.kinds = v.kinds.data();
  s.kind_stride = static_cast<std::ptrdiff_t>(per_row);
  s.data = v.values.data();
  s.stride = static_cast<std::ptrdiff_t>(per_row * 8);
  s.second = pair ? 8 : 0;
  s.bytes = 8;
}

// The table's row type and what its schema refuses besides: the row type of
// a Schema, or a RowType given alone (held to no rules).
struct Target {
  RowType rtype;
  PackRules rules;
};

Target target_of(py::handle obj) {
  if (py::isinstance<PySchema>(obj)) {
    auto& ps = obj.cast<PySchema&>();
    BorrowFlag::Shared lock(ps.borrow);
    return Target{ps.schema.rtype(), PackRules{ps.schema.dimensions()}};
  }
  return Target{obj.cast<const PyRowType&>().rtype, {}};
}

py::object pack_columns_py(py::handle table, const py::list& sources, std::size_t rows) {
  const Target target = target_of(table);
  const RowType& rt = target.rtype;
  std::vector<std::unique_ptr<SourceView>> views;
  for (py::handle item : sources) {
    auto t = py::reinterpret_borrow<py::tuple>(item);
    auto v = std::make_unique<SourceView>();
    ColumnSource& s = v->source;
    if (t.size() == 4 && t[1].cast<std::string>() == "o") {
      s.column = t[0].cast<std::size_t>();
      if (s.column >= rt.num_columns()) raise(PyExc_ValueError, "a packing source names no column of the table");
      read_objects(*v, rt.column(s.column), py::reinterpret_borrow<py::sequence>(t[2]), t[3].cast<Py_ssize_t>(), rows);
      views.push_back(std::move(v));
      continue;
    }
    if (t.size() != 10) raise(PyExc_ValueError, "a packing source is a tuple of 10 items");
    s.column = t[0].cast<std::size_t>();
    const auto kind = t[1].cast<std::string>();
    s.kind = kind == "b"   ? SourceKind::Bool
             : kind == "i" ? SourceKind::Int
             : kind == "u" ? SourceKind::Uint
             : kind == "f" ? SourceKind::Float
                           : (raise(PyExc_ValueError, "a packing source's kind is b, i, u or f"), SourceKind::Int);
    s.bytes = t[2].cast<std::uint8_t>();
    if (PyObject_GetBuffer(t[3].ptr(), &v->data, PyBUF_SIMPLE) != 0) throw py::error_already_set();
    v->has_data = true;
    const auto offset = t[4].cast<std::ptrdiff_t>();
    s.stride = t[5].cast<std::ptrdiff_t>();
    s.second = t[6].cast<std::ptrdiff_t>();
    if (!within(static_cast<std::size_t>(v->data.len), offset, s.stride, s.second, s.bytes, rows))
      raise(PyExc_ValueError, "a packing source reaches past its buffer");
    s.data = static_cast<const std::uint8_t*>(v->data.buf) + offset;
    if (!t[7].is_none()) {
      if (PyObject_GetBuffer(t[7].ptr(), &v->valid, PyBUF_SIMPLE) != 0) throw py::error_already_set();
      v->has_valid = true;
      const auto voffset = t[8].cast<std::ptrdiff_t>();
      s.valid_stride = t[9].cast<std::ptrdiff_t>();
      if (!within(static_cast<std::size_t>(v->valid.len), voffset, s.valid_stride, 0, 1, rows))
        raise(PyExc_ValueError, "a packing source's validity reaches past its buffer");
      s.valid = static_cast<const std::uint8_t*>(v->valid.buf) + voffset;
    }
    views.push_back(std::move(v));
  }
  std::vector<ColumnSource> cols;
  for (const auto& v : views) cols.push_back(v->source);
  // Records that are the table's rows byte for byte (a structured array of
  // the table's own layout) are only checked, and sent from where they lie.
  std::optional<std::span<const std::uint8_t>> in_place;
  Result<ByteBuf> packed = [&]() -> Result<ByteBuf> {
    py::gil_scoped_release nogil;
    if (rows > 0) in_place = packed_in_place(rt, cols, rows);
    if (!in_place) return pack_columns(rt, cols, rows, target.rules);
    auto ok = check_packed(rt, *in_place, target.rules);
    if (!ok) return forward_error(std::move(ok));
    return ByteBuf{};
  }();
  if (!packed) raise_invalid_rows(packed.error());
  if (in_place) return py::cast(PyPacked{{}, *in_place, std::make_shared<decltype(views)>(std::move(views))});
  return py::cast(PyPacked{std::move(*packed)});
}

// The position among `names` of the column that fills each of the table's,
// as the core matches columns by name (the Arrow path matches so too).
py::list match_columns_py(py::handle table, const py::list& names) {
  const Target target = target_of(table);
  std::vector<std::string> given;
  given.reserve(names.size());
  for (py::handle n : names) given.push_back(arg_str(n, "names"));
  const std::vector<std::string_view> views(given.begin(), given.end());
  auto matched = match_columns(target.rtype, views);
  if (!matched) raise_invalid_rows(matched.error());
  py::list out;
  for (std::size_t j : *matched) out.append(j);
  return out;
}

// Rows given packed (bytes, or rows packed before), held to the schema's
// rules as packed columns are.
void check_packed_py(py::handle schema, py::handle data) {
  if (!py::isinstance<PySchema>(schema)) raise(PyExc_TypeError, "_check_packed takes a Schema");
  const Target target = target_of(schema);
  if (py::isinstance<PyPacked>(data)) return;     // packed here, under the same rules
  if (!PyObject_CheckBuffer(data.ptr())) return;  // the insert says what it is
  Py_buffer view;
  if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_C_CONTIGUOUS) != 0) throw py::error_already_set();
  Result<void> ok = [&] {
    py::gil_scoped_release nogil;
    return check_packed(target.rtype, {static_cast<const std::uint8_t*>(view.buf), static_cast<std::size_t>(view.len)},
                        target.rules);
  }();
  PyBuffer_Release(&view);
  if (!ok) raise_invalid_rows(ok.error());
}

// ---- Arrow ------------------------------------------------------------------------------

// The Arrow PyCapsule interface's capsule names.
constexpr const char* kStreamCapsule = "arrow_array_stream";
constexpr const char* kSchemaCapsule = "arrow_schema";
constexpr const char* kArrayCapsule = "arrow_array";

// A capsule owns its struct; a consumer that moves the contents out leaves
// it released, and then only the struct itself is freed.
template <class T>
void free_capsule(PyObject* capsule, const char* name) {
  auto* p = static_cast<T*>(PyCapsule_GetPointer(capsule, name));
  if (p == nullptr) {
    PyErr_WriteUnraisable(capsule);
    return;
  }
  if (p->release != nullptr) p->release(p);
  delete p;
}

py::object arrow_stream_py(const PyRows& rows, std::size_t max_rows) {
  auto stream = std::make_unique<ArrowArrayStream>();
  export_arrow_stream(rows.rows, max_rows, stream.get());
  PyObject* cap = PyCapsule_New(stream.get(), kStreamCapsule,
                                [](PyObject* c) { free_capsule<ArrowArrayStream>(c, kStreamCapsule); });
  if (cap == nullptr) {
    stream->release(stream.get());
    throw py::error_already_set();
  }
  stream.release();
  return py::reinterpret_steal<py::object>(cap);
}

py::object arrow_schema_py(const PyRowType& rt) {
  auto schema = std::make_unique<ArrowSchema>();
  export_arrow_schema(rt.rtype, schema.get());
  PyObject* cap =
      PyCapsule_New(schema.get(), kSchemaCapsule, [](PyObject* c) { free_capsule<ArrowSchema>(c, kSchemaCapsule); });
  if (cap == nullptr) {
    schema->release(schema.get());
    throw py::error_already_set();
  }
  schema.release();
  return py::reinterpret_steal<py::object>(cap);
}

template <class T>
T* capsule_pointer(py::handle obj, const char* name) {
  auto* p = static_cast<T*>(PyCapsule_GetPointer(obj.ptr(), name));
  if (p == nullptr) throw py::error_already_set();
  if (p->release == nullptr) raise(PyExc_ValueError, std::string("the ") + name + " capsule was already consumed");
  return p;
}

// Data with the Arrow PyCapsule interface, packed in `rt`'s layout: its
// stream (or its one array) is read with the interpreter lock held, since a
// producer may need it, and packed without.
py::object pack_arrow_py(py::handle table, py::object data) {
  const Target target = target_of(table);
  ArrowBatches batches;
  if (py::hasattr(data, "__arrow_c_stream__")) {
    py::object cap = data.attr("__arrow_c_stream__")();
    auto* stream = capsule_pointer<ArrowArrayStream>(cap, kStreamCapsule);
    ArrowArrayStream taken = *stream;
    stream->release = nullptr;
    auto read = ArrowBatches::read_stream(&taken);
    if (!read) raise_invalid_rows(read.error());
    batches = std::move(*read);
  } else {
    py::tuple pair = data.attr("__arrow_c_array__")();
    if (pair.size() != 2) raise(PyExc_TypeError, "__arrow_c_array__ did not give a (schema, array) pair");
    auto* schema = capsule_pointer<ArrowSchema>(pair[0], kSchemaCapsule);
    auto* array = capsule_pointer<ArrowArray>(pair[1], kArrayCapsule);
    // Both are moved out: their capsules are left released.
    ArrowSchema schema_copy = *schema;
    schema->release = nullptr;
    batches = ArrowBatches::take(&schema_copy, array);
  }
  Result<ByteBuf> packed = [&] {
    py::gil_scoped_release nogil;
    return pack_arrow(target.rtype, batches, target.rules);
  }();
  if (!packed) raise_invalid_rows(packed.error());
  return py::cast(PyPacked{std::move(*packed)});
}

// Where a query's rows came from: a tuple a node (index, address, rows,
// bytes, query id, execution time, first and last byte in seconds).
py::list rows_sources_py(const PyRows& rows) {
  py::list out;
  for (const auto& a : rows.rows->sources())
    out.append(py::make_tuple(a.index, a.address, a.rows, a.bytes, a.query_id, a.exec_time,
                              std::chrono::duration<double>(a.first_byte).count(),
                              std::chrono::duration<double>(a.last_byte).count()));
  return out;
}

void register_packing(py::module_& m) {
  m.def("_rows_sources", &rows_sources_py, py::arg("rows"));
  m.def("_arrow_stream", &arrow_stream_py, py::arg("rows"), py::arg("max_rows"));
  m.def("_arrow_schema", &arrow_schema_py, py::arg("row_type"));
  m.def("_pack_arrow", &pack_arrow_py, py::arg("table"), py::arg("data"));
  py::class_<PyPacked>(m, "_Packed", "Rows packed for an insert (private)", py::is_final())
      .def("__len__", [](const PyPacked& p) { return p.buffers ? p.borrowed.size() : p.bytes.size(); })
      // Whether the rows are sent from the caller's buffers, where they lie.
      .def_property_readonly("in_place", [](const PyPacked& p) { return p.buffers != nullptr; });
  m.def("_match_columns", &match_columns_py);
  m.def("_pack_columns", &pack_columns_py);
  m.def("_check_packed", &check_packed_py);
}

// ---- Scans ------------------------------------------------------------------------------

// A scan for the package's Scan: batches as Arrow capsules, waited for with
// the interpreter lock released and Ctrl-C felt as the blocking calls feel
// it. The adapter serves one consumer at a time, so the waits take turns;
// close never waits for them, so it ends a wait that is under way.
struct PyScan {
  std::shared_ptr<ArrowScan> scan;
  std::shared_ptr<std::mutex> turn = std::make_shared<std::mutex>();
};

// Runs `step` (which waits at most the duration it is given) until it has a
// value or `limit` seconds have passed (none: until it has one). A signal
// handler that raises closes the scan and ends the wait with its exception.
template <class F>
auto scan_wait(PyScan& s, std::optional<double> limit, F step) -> decltype(step(std::chrono::nanoseconds{})) {
  const auto deadline =
      limit && *limit < 3e9
          ? Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*limit))
          : Clock::time_point::max();
  for (;;) {
    decltype(step(std::chrono::nanoseconds{})) r;
    {
      py::gil_scoped_release nogil;
      std::lock_guard lock(*s.turn);
      const auto left = std::max<Clock::duration>(deadline - Clock::now(), Clock::duration::zero());
      r = step(std::chrono::duration_cast<std::chrono::nanoseconds>(std::min<Clock::duration>(left, kSignalPoll)));
    }
    if (r) return r;
    if (PyErr_CheckSignals() != 0) {
      s.scan->close();
      throw py::error_already_set();
    }
    if (Clock::now() >= deadline) return r;
  }
}

template <class T>
py::object capsule_of(std::unique_ptr<T> p, const char* name) {
  PyObject* cap = PyCapsule_New(p.get(), name, [](PyObject* c) {
    const char* n = PyCapsule_GetName(c);
    free_capsule<T>(c, n);
  });
  if (cap == nullptr) {
    if (p->release != nullptr) p->release(p.get());
    throw py::error_already_set();
  }
  p.release();
  return py::reinterpret_steal<py::object>(cap);
}

// The batches' schema once the scan has started; None when it has not
// within `limit` seconds (None: no limit).
py::object schema_capsule(PyScan& s, py::object limit) {
  auto schema = std::make_unique<ArrowSchema>();
  schema->release = nullptr;
  auto r = scan_wait(s, arg_timeout(limit, "limit"),
                     [&](std::chrono::nanoseconds d) { return s.scan->schema_for(d, schema.get()); });
  if (!r) return py::none();
  if (!*r) raise_error(r->error());
  return capsule_of(std::move(schema), kSchemaCapsule);
}

py::object optional_int(const std::optional<std::uint64_t>& v) { return v ? py::object(py::int_(*v)) : py::none(); }
py::object optional_seconds(const std::optional<std::chrono::nanoseconds>& v) {
  return v ? py::object(py::float_(std::chrono::duration<double>(*v).count())) : py::none();
}

// (rows_done, rows_total, bytes_done, bytes_total, elapsed, done, nodes),
// each node (index, address, rows, bytes, rows_total, bytes_total, query_id,
// exec_time, first_byte, last_byte, done); unknowns are None, times seconds.
py::object progress_to_py(const ScanProgress& p) {
  py::list nodes;
  for (const auto& n : p.nodes)
    nodes.append(
        py::make_tuple(n.index, n.address, n.rows, n.bytes, optional_int(n.rows_total), optional_int(n.bytes_total),
                       n.query_id ? py::object(py::str(shown(*n.query_id))) : py::none(), optional_int(n.exec_time),
                       optional_seconds(n.first_byte), optional_seconds(n.last_byte), n.done));
  return py::make_tuple(p.rows_done, optional_int(p.rows_total), p.bytes_done, optional_int(p.bytes_total),
                        std::chrono::duration<double>(p.elapsed).count(), p.done, nodes);
}

// Starts a scan. `schema` is the table's as the caller read it just now:
// the columns named are checked against it before anything is sent.
// `then`: further lists of boxes, the scan's later parts (None: none).
py::object scan_py(PySession& s, py::object table, py::object boxes, py::object schema, py::object columns,
                   py::object batch_rows, py::object timeout, py::object then) {
  auto name = arg_str(table, "table");
  auto b = arg_hrects(boxes, "boxes");
  ScanOptions opts;
  if (!then.is_none())
    for (py::handle part : then) opts.then.push_back(arg_hrects(part, "boxes"));
  std::optional<std::vector<std::string>> names;
  if (!columns.is_none()) {
    names.emplace();
    for (py::handle c : columns) names->push_back(arg_str(c, "columns"));
    const Schema sc = schema_arg(schema, "schema");
    auto keep = project_columns(sc.rtype(), *names, name);
    if (!keep) raise_error(keep.error());
  }
  opts.batch_rows = batch_rows.cast<std::uint64_t>();
  if (auto t = arg_timeout(timeout); t && *t < 9.0e9)
    opts.timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(*t));
  return py::cast(PyScan{std::make_shared<ArrowScan>(s.handle.scan(name, std::move(b), opts), name, std::move(names))});
}

void register_scan(py::module_& m) {
  py::class_<PyScan> cls(m, "_Scan", "A scan of the kvex package (private)", py::is_final());
  // The schema capsule of the batches, once the scan has started.
  cls.def("schema", &schema_capsule, py::arg("limit") = py::none());
  // The next batch as (schema capsule, array capsule); None at the clean
  // end; False when none came within `limit` seconds (None: no limit).
  cls.def("next", [](PyScan& s, py::object limit) -> py::object {
    auto array = std::make_unique<ArrowArray>();
    auto r = scan_wait(s, arg_timeout(limit, "limit"),
                       [&](std::chrono::nanoseconds d) { return s.scan->next_for(d, array.get()); });
    if (!r) return py::bool_(false);
    if (!*r) raise_error(r->error());
    if (!**r) return py::none();
    py::object batch = capsule_of(std::move(array), kArrayCapsule);
    auto schema = std::make_unique<ArrowSchema>();
    // Started, so at once.
    auto made = s.scan->schema_for(std::chrono::nanoseconds::zero(), schema.get());
    if (!made || !*made) raise(PyExc_RuntimeError, "a scan that gave a batch has no schema");
    return py::make_tuple(capsule_of(std::move(schema), kSchemaCapsule), batch);
  });
  // The rest of the scan as an Arrow C stream capsule; its consumer blocks
  // in it (most release the interpreter lock while they read).
  cls.def("stream", [](PyScan& s) {
    auto stream = std::make_unique<ArrowArrayStream>();
    export_scan_stream(s.scan, stream.get());
    return capsule_of(std::move(stream), kStreamCapsule);
  });
  // Awaited by an asyncio loop until `next` (or `schema`) may answer at
  // once; it answers None. Woken as the awaited calls are, by the thread
  // that queued the batch (or started or ended the scan).
  cls.def("ready_async", [](PyScan& s) {
    return make_call("ready", "Scan.ready", [scan = s.scan](std::shared_ptr<AwaitState> st) {
      scan->when_ready([st] { deliver(st, [] { return py::none(); }); });
    });
  });
  cls.def("progress", [](PyScan& s) { return progress_to_py(s.scan->progress()); });
  py::class_<PyProgress>(m, "_Progress", "How far a call has come (private)", py::is_final())
      .def(py::init<>())
      .def("snapshot", [](const PyProgress& p) { return progress_to_py(p.progress->snapshot()); });
  cls.def_property_readonly("rows_delivered", [](PyScan& s) { return s.scan->rows_delivered(); });
  cls.def("close", [](PyScan& s) { s.scan->close(); });
  // Made by the session's scan; registered after the session's class.
  auto session = py::reinterpret_borrow<py::class_<PySession>>(m.attr("_Session"));
  session.def("scan", &scan_py, py::arg("table"), py::arg("boxes"), py::arg("schema"), py::arg("columns"),
              py::arg("batch_rows"), py::arg("timeout"), py::arg("then") = py::none());
}

// ---- Events -------------------------------------------------------------------------

// One subscription to a session's events (_Events): taken blocking, with
// the interpreter lock released, or awaited, woken as the awaited calls are.
struct PyEvents {
  std::shared_ptr<detail::EventSubscription> sub;
};

// (kind number, time in seconds since the epoch, node index or None, node
// address or None, table or None, detail or None, events missed before it).
py::object event_to_py(const SessionEvent& e) {
  auto text_or_none = [](const std::string& t) -> py::object {
    if (t.empty()) return py::none();
    return py::reinterpret_steal<py::object>(
        PyUnicode_DecodeUTF8(t.data(), static_cast<Py_ssize_t>(t.size()), "replace"));
  };
  const double time = std::chrono::duration<double>(e.time.time_since_epoch()).count();
  return py::make_tuple(static_cast<int>(e.kind), time,
                        e.node_index ? py::object(py::int_(*e.node_index)) : py::object(py::none()),
                        e.node_index ? text_or_none(e.node_address) : py::object(py::none()), text_or_none(e.table),
                        text_or_none(e.detail), e.missed);
}

void register_events(py::module_& m) {
  py::class_<PyEvents> cls(m, "_Events", "A subscription to a session's events (private)", py::is_final());
  // The next event, waiting at most `timeout` seconds (None: until there
  // is one); None when the limit passed or the subscription is finished.
  // Ctrl-C ends the wait with its exception.
  cls.def("next", [](PyEvents& ev, py::object timeout) -> py::object {
    const auto limit = arg_timeout(timeout);
    const auto deadline =
        limit && *limit < 3e9
            ? Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*limit))
            : Clock::time_point::max();
    for (;;) {
      std::optional<SessionEvent> e;
      {
        py::gil_scoped_release nogil;
        const auto left = std::max<Clock::duration>(deadline - Clock::now(), Clock::duration::zero());
        e = ev.sub->next(std::min<Clock::duration>(left, kSignalPoll));
      }
      if (e) return event_to_py(*e);
      if (ev.sub->finished() || Clock::now() >= deadline) return py::none();
      if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
  });
  // The same as an awaitable: None once finished. Cancelling it leaves the
  // events queued for the next.
  cls.def("next_async", [](PyEvents& ev) {
    return make_call("next", "Events.next", [sub = ev.sub](std::shared_ptr<AwaitState> st) {
      // Weak: the subscription holds this until it runs.
      std::weak_ptr<detail::EventSubscription> weak = sub;
      on_abandon(st, [weak] {
        if (auto s = weak.lock()) s->on_ready({});
      });
      sub->on_ready([st, weak] {
        deliver(st, [weak]() -> py::object {
          auto s = weak.lock();
          if (!s) return py::none();
          auto e = s->try_next();
          return e ? event_to_py(*e) : py::object(py::none());
        });
      });
    });
  });
  cls.def("finished", [](const PyEvents& ev) { return ev.sub->finished(); });
  cls.def("missed", [](const PyEvents& ev) { return ev.sub->missed(); });
  cls.def("close", [](PyEvents& ev) { ev.sub->close(); });
  auto session = py::reinterpret_borrow<py::class_<PySession>>(m.attr("_Session"));
  session.def(
      "events", [](PySession& s, std::size_t capacity) { return PyEvents{s.handle.subscribe_events(capacity)}; },
      py::arg("capacity") = detail::EventHub::kDefaultCapacity);
}

void register_private(py::module_& m) {
  register_session(m);
  register_events(m);
  register_scan(m);
  register_packing(m);
  register_logging(m);
  m.def("_set_error_classes", [](py::dict classes) {
    Py_XDECREF(g_classes);
    g_classes = classes.release().ptr();
  });
}

}  // namespace kvex::py_face
