// pybind11 makes every function a builtin bound to its own function record,
// so Python sees a `__self__` on it: inspect.signature() and help() then take
// the "$self" of our text signatures as already bound and drop a parameter
// from every method (and fail on bound methods without parameters). The
// methods that publish a "($self, ...)" signature are therefore re-published
// as ordinary CPython method descriptors, like those of built-in types, that
// forward each call to the pybind11 function with the instance in front;
// static methods become plain static functions that forward their calls.
#include <array>
#include <string>
#include <utility>
#include <vector>

#include "common.hpp"

namespace kvex::py_face {
namespace {

constexpr std::size_t kMaxMethods = 96;
using FastCallWithKeywords = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
// The pybind11 functions, one per published method; kept for the process.
std::array<PyObject*, kMaxMethods> g_targets{};
std::size_t g_used = 0;

PyObject* call_with_self(PyObject* fn, PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Py_ssize_t total = nargs + (kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0);
  // One free slot in front, so the callee may use it (ARGUMENTS_OFFSET).
  std::array<PyObject*, 10> small;
  std::vector<PyObject*> large;
  PyObject** all = small.data();
  if (static_cast<std::size_t>(total) + 2 > small.size()) {
    large.resize(static_cast<std::size_t>(total) + 2);
    all = large.data();
  }
  all[0] = nullptr;
  all[1] = self;
  for (Py_ssize_t i = 0; i < total; ++i) all[i + 2] = args[i];
  return PyObject_Vectorcall(fn, all + 1, static_cast<std::size_t>(nargs + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                             kwnames);
}

template <std::size_t I>
PyObject* forward(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_with_self(g_targets[I], self, args, nargs, kwnames);
}

// Static methods: the same call without an instance. Published without a
// bound object, help() no longer shows them "from" pybind11's record type.
template <std::size_t I>
PyObject* forward_static(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return PyObject_Vectorcall(g_targets[I], args, static_cast<std::size_t>(nargs), kwnames);
}

template <std::size_t... I>
constexpr std::array<FastCallWithKeywords, kMaxMethods> make_forwarders(std::index_sequence<I...>) {
  return {&forward<I>...};
}
template <std::size_t... I>
constexpr std::array<FastCallWithKeywords, kMaxMethods> make_static_forwarders(std::index_sequence<I...>) {
  return {&forward_static<I>...};
}
constexpr auto kForwarders = make_forwarders(std::make_index_sequence<kMaxMethods>{});
constexpr auto kStaticForwarders = make_static_forwarders(std::make_index_sequence<kMaxMethods>{});

}  // namespace

void publish_methods(py::handle cls) {
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  struct Found {
    std::string name;
    py::object fn;
    bool is_static;
  };
  std::vector<Found> found;
  for (auto [key, value] : py::reinterpret_borrow<py::dict>(type->tp_dict)) {
    const bool is_static = Py_IS_TYPE(value.ptr(), &PyStaticMethod_Type);
    if (!is_static && !PyInstanceMethod_Check(value.ptr())) continue;
    py::object fn = is_static ? value.attr("__func__")
                              : py::reinterpret_borrow<py::object>(PyInstanceMethod_GET_FUNCTION(value.ptr()));
    if (!PyCFunction_Check(fn.ptr())) continue;
    py::object sig = py::getattr(fn, "__text_signature__", py::none());
    if (!py::isinstance<py::str>(sig)) continue;
    if (is_static == (sig.cast<std::string>().rfind("($self", 0) == 0)) continue;
    found.push_back({key.cast<std::string>(), std::move(fn), is_static});
  }
  for (auto& [name, fn, is_static] : found) {
    if (g_used == kMaxMethods) throw std::logic_error("too many methods to publish");
    const std::size_t i = g_used++;
    g_targets[i] = fn.inc_ref().ptr();
    py::object doc = fn.attr("__doc__");
    const std::string text = doc.is_none() ? std::string() : doc.cast<std::string>();
    const std::string sig = fn.attr("__text_signature__").cast<std::string>();
    const FastCallWithKeywords call = is_static ? kStaticForwarders[i] : kForwarders[i];
    // Names and docstrings must outlive the method definitions.
    auto* def = new PyMethodDef{(new std::string(name))->c_str(),
                                reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(call)),
                                METH_FASTCALL | METH_KEYWORDS, sig_doc(name + sig, text)};
    py::object published;
    if (is_static) {
      py::object func = py::reinterpret_steal<py::object>(PyCFunction_NewEx(def, nullptr, nullptr));
      if (!func) throw py::error_already_set();
      published = py::reinterpret_steal<py::object>(PyStaticMethod_New(func.ptr()));
    } else {
      published = py::reinterpret_steal<py::object>(PyDescr_NewMethod(type, def));
    }
    if (!published) throw py::error_already_set();
    if (PyObject_SetAttrString(cls.ptr(), name.c_str(), published.ptr()) != 0) throw py::error_already_set();
  }
}

}  // namespace kvex::py_face
