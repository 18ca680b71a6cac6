#include "common.hpp"

#include <deque>
#include <mutex>

namespace kvex::py_face {

void raise(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  throw py::error_already_set();
}

void raise(PyObject* type, const std::string& message, const ErrorReport& report) {
  auto text = py::reinterpret_steal<py::object>(
      PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
  if (!text) throw py::error_already_set();
  auto exc = py::reinterpret_steal<py::object>(PyObject_CallOneArg(type, text.ptr()));
  if (!exc) throw py::error_already_set();
  // A report that says no more than the message would only repeat it.
  if (std::string full = report.to_string_full(); full != message) add_note(exc, full);
  PyErr_SetObject(type, exc.ptr());
  throw py::error_already_set();
}

void add_note(py::handle exc, const std::string& note) {
  if (py::hasattr(exc, "add_note")) {
    exc.attr("add_note")(note);
    return;
  }
  py::object notes = py::getattr(exc, "__notes__", py::none());
  if (notes.is_none()) {
    notes = py::list();
    exc.attr("__notes__") = notes;
  }
  notes.attr("append")(note);
}

const char* sig_doc(const std::string& signature, const std::string& text) {
  static std::mutex mu;
  static std::deque<std::string> kept;  // never freed: function records keep pointers
  std::lock_guard lock(mu);
  kept.push_back(signature + "\n--\n\n" + text);
  return kept.back().c_str();
}

namespace {

std::string type_name(py::handle obj) { return Py_TYPE(obj.ptr())->tp_name; }

[[noreturn]] void type_error(const char* name, const std::string& what) {
  raise(PyExc_TypeError, std::string("argument '") + name + "': " + what);
}

// Only type errors carry the argument's name; range errors keep the
// conversion's own text.
[[noreturn]] void overflow() { raise(PyExc_OverflowError, "out of range integral type conversion attempted"); }

// The items of a sequence argument; a str is refused.
py::sequence arg_seq(py::handle obj, const char* name, const char* what) {
  if (PyUnicode_Check(obj.ptr())) type_error(name, std::string("Can't extract `str` to ") + what);
  if (!PySequence_Check(obj.ptr()))
    type_error(name, "'" + type_name(obj) + "' object cannot be converted to 'Sequence'");
  return py::reinterpret_borrow<py::sequence>(obj);
}

double item_f64(py::handle obj, const char* name) {
  if (!PyFloat_Check(obj.ptr()) && !PyLong_Check(obj.ptr()))
    type_error(name, "'" + type_name(obj) + "' object cannot be interpreted as a float");
  double v = PyFloat_AsDouble(obj.ptr());
  if (v == -1.0 && PyErr_Occurred()) {
    // An int too large for a double.
    PyErr_Clear();
    raise(PyExc_OverflowError, "int too large to convert to float");
  }
  return v;
}

// An integer argument as a signed 64-bit value; beyond that the interpreter's
// own overflow message stands.
long long arg_i64(py::handle obj, const char* name) {
  if (!PyLong_Check(obj.ptr()) || PyBool_Check(obj.ptr())) {
    if (PyBool_Check(obj.ptr())) return obj.ptr() == Py_True ? 1 : 0;
    type_error(name, "'" + type_name(obj) + "' object cannot be interpreted as an integer");
  }
  int overflowed = 0;
  long long v = PyLong_AsLongLongAndOverflow(obj.ptr(), &overflowed);
  if (overflowed != 0) raise(PyExc_OverflowError, "Python int too large to convert to C long");
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  return v;
}

}  // namespace

std::string arg_str(py::handle obj, const char* name) {
  if (!PyUnicode_Check(obj.ptr())) type_error(name, "'" + type_name(obj) + "' object cannot be converted to 'str'");
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(obj.ptr(), &n);
  if (p == nullptr) throw py::error_already_set();  // lone surrogates
  return std::string(p, static_cast<std::size_t>(n));
}

std::vector<double> arg_f64_seq(py::handle obj, const char* name) {
  auto seq = arg_seq(obj, name, "`Vec`");
  std::vector<double> out;
  out.reserve(py::len(seq));
  for (auto item : seq) out.push_back(item_f64(item, name));
  return out;
}

ByteBuf arg_byte_seq(py::handle obj, const char* name) {
  if (PyBytes_Check(obj.ptr())) {
    auto* p = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(obj.ptr()));
    return ByteBuf(p, p + PyBytes_GET_SIZE(obj.ptr()));
  }
  if (PyByteArray_Check(obj.ptr())) {
    auto* p = reinterpret_cast<const std::uint8_t*>(PyByteArray_AS_STRING(obj.ptr()));
    return ByteBuf(p, p + PyByteArray_GET_SIZE(obj.ptr()));
  }
  auto seq = arg_seq(obj, name, "`Vec`");
  ByteBuf out;
  out.reserve(py::len(seq));
  for (auto item : seq) {
    long long v = arg_i64(item, name);
    if (v < 0 || v > 255) overflow();
    out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

std::vector<Hrect> arg_hrects(py::handle obj, const char* name) {
  auto seq = arg_seq(obj, name, "`Vec`");
  std::vector<Hrect> out;
  out.reserve(py::len(seq));
  for (auto rect : seq) {
    Hrect h;
    for (auto pair : arg_seq(rect, name, "`Vec`")) {
      auto p = arg_seq(pair, name, "`tuple`");
      if (py::len(p) != 2)
        type_error(name, "expected a (lower, upper) pair, got a sequence of length " + std::to_string(py::len(p)));
      h.bounds.push_back(item_f64(p[0], name));
      h.bounds.push_back(item_f64(p[1], name));
    }
    out.push_back(std::move(h));
  }
  return out;
}

std::uint32_t arg_u32(py::handle obj, const char* name) {
  long long v = arg_i64(obj, name);
  if (v < 0 || v > 4294967295LL) overflow();
  return static_cast<std::uint32_t>(v);
}

std::uint8_t arg_u8(py::handle obj, const char* name) {
  long long v = arg_i64(obj, name);
  if (v < 0 || v > 255) overflow();
  return static_cast<std::uint8_t>(v);
}

BorrowFlag::Shared::Shared(BorrowFlag& f) : f_(f) {
  auto cur = f_.state_.load(std::memory_order_relaxed);
  do {
    if (cur < 0) raise(PyExc_RuntimeError, "Already mutably borrowed");
  } while (!f_.state_.compare_exchange_weak(cur, cur + 1, std::memory_order_acquire));
}

BorrowFlag::Exclusive::Exclusive(BorrowFlag& f) : f_(f) {
  std::int64_t expected = 0;
  if (!f_.state_.compare_exchange_strong(expected, -1, std::memory_order_acquire))
    raise(PyExc_RuntimeError, "Already borrowed");
}

}  // namespace kvex::py_face
