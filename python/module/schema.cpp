// The Python class Schema over the table schema.
#include <pybind11/stl.h>

#include "common.hpp"
#include "kvex/error/utf8.hpp"
#include "kvex/schema/compat.hpp"
#include "kvex/types/logical_type.hpp"

namespace kvex::py_face {
namespace {

// The Result is taken by value so that its contents can be moved out to the caller. The
// dereference is reached only on success, because raise leaves by a C++ exception.
template <class T>
T value_or_raise(Result<T> r) {
  if (!r) raise(PyExc_ValueError, r.error().to_string(), r.error());
  return std::move(*r);
}

// The counterpart for a Result that carries no value. The property setters call it inside write,
// so the exception unwinds through the exclusive lock there.
void check_or_raise(Result<void> r) {
  if (!r) raise(PyExc_ValueError, r.error().to_string(), r.error());
}

// Checks run from the outside in (the name, the container, each item, each item's two texts), so
// the error names the first thing that is wrong. No Schema is built until all of them pass.
Schema make_schema(py::handle name_obj, py::handle cols_obj) {
  std::string name = arg_str(name_obj, "name");
  // A str is a sequence too, so it must be refused before the next check. Otherwise "ab" would
  // fail on its first character not being a tuple, and an empty str would pass as a list of no
  // columns.
  if (PyUnicode_Check(cols_obj.ptr())) raise(PyExc_TypeError, "argument 'cols': Can't extract `str` to `Vec`");
  if (!PySequence_Check(cols_obj.ptr()))
    raise(PyExc_TypeError, std::string("argument 'cols': '") + Py_TYPE(cols_obj.ptr())->tp_name +
                               "' object cannot be converted to 'Sequence'");
  std::vector<std::pair<std::string, std::string>> cols;
  for (auto item : py::reinterpret_borrow<py::sequence>(cols_obj)) {
    // Only tuples will do: ("x", "y") is accepted, while the list ["x", "y"] raises TypeError
    // although it holds the same two texts.
    if (!PyTuple_Check(item.ptr()))
      raise(PyExc_TypeError, std::string("argument 'cols': '") + Py_TYPE(item.ptr())->tp_name +
                                 "' object cannot be converted to 'PyTuple'");
    auto t = py::reinterpret_borrow<py::tuple>(item);
    if (t.size() != 2)
      raise(PyExc_TypeError,
            "argument 'cols': expected tuple of length 2, but got tuple of length " + std::to_string(t.size()));
    cols.emplace_back(arg_str(t[0], "cols"), arg_str(t[1], "cols"));
  }
  auto schema = schema_from_columns(std::move(name), cols);
  // A type string that does not parse is told by the parser's own words.
  if (!schema && schema.error().find<ColumnTypeError>())
    raise(PyExc_ValueError, schema.error().root_cause().message(), schema.error());
  return value_or_raise(std::move(schema));
}

// Turns a str or an os.PathLike object into the bytes of a file name in Python's filesystem
// encoding. Each new reference goes straight into a py::object, so the throwing exits leak
// nothing.
std::string path_arg(py::handle path) {
  PyObject* p = PyOS_FSPath(path.ptr());
  if (p == nullptr) {
    // Keep the protocol's own TypeError, under the argument's name.
    PyErr_Clear();
    raise(PyExc_TypeError, std::string("argument 'path': expected str, bytes or os.PathLike object, not ") +
                               Py_TYPE(path.ptr())->tp_name);
  }
  auto fs = py::reinterpret_steal<py::object>(p);
  // PyOS_FSPath lets bytes through as well as str, so a bytes path gets this far and is refused
  // here.
  if (!PyUnicode_Check(fs.ptr()))
    raise(PyExc_TypeError, std::string("argument 'path': '") + Py_TYPE(fs.ptr())->tp_name +
                               "' object cannot be converted to 'PyString'");
  auto encoded = py::reinterpret_steal<py::object>(PyUnicode_EncodeFSDefault(fs.ptr()));
  if (!encoded) throw py::error_already_set();
  return std::string(PyBytes_AS_STRING(encoded.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.ptr())));
}

// `self` may be an instance that pickle made with __new__ alone; then the
// schema is constructed in place.
void set_state(py::handle self, py::handle state) {
  // Decoding and parsing come before `self` is touched: a bad state raises and leaves the object
  // as it was.
  ByteBuf bytes = arg_byte_seq(state, "state");
  if (auto bad = check_utf8(std::span<const std::uint8_t>(bytes.data(), bytes.size())))
    raise(PyExc_ValueError, bad->message());
  Schema schema =
      value_or_raise(schema_from_json(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
  auto* inst = reinterpret_cast<py::detail::instance*>(self.ptr());
  auto v_h = inst->get_value_and_holder(py::detail::get_type_info(typeid(PySchema)));
  // No holder means that __new__ ran without __init__, so there is no PySchema to assign to or to
  // lock yet.
  if (!v_h.holder_constructed()) {
    // The pointer has to be in place before init_instance, which registers the instance and builds
    // the holder that owns the pointer from then on.
    v_h.value_ptr() = new PySchema(std::move(schema));
    v_h.type->init_instance(inst, nullptr);
    return;
  }
  auto& ps = *v_h.value_ptr<PySchema>();
  // Taken only after parsing, so the exclusive borrow covers just the assignment.
  BorrowFlag::Exclusive lock(ps.borrow);
  ps.schema = std::move(schema);
}

// __setstate__ as a plain CPython method: the binding layer treats any
// __setstate__ as a constructor and would skip it on a constructed object.
PyObject* setstate_entry(PyObject* /*unused*/, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"self", "state", nullptr};
  PyObject* self = nullptr;
  PyObject* state = nullptr;
  // "OO" yields borrowed references, so neither is released here. `self` arrives as an ordinary
  // first argument, put there by the instance method wrapper made in register_schema.
  if (PyArg_ParseTupleAndKeywords(args, kwargs, "OO:__setstate__", const_cast<char**>(kwlist), &self, &state) == 0)
    return nullptr;
  // CPython calls this function directly, without the binding layer's exception translation. A C++
  // exception must therefore end here as a Python error and a null result.
  try {
    // set_state casts the object to pybind11's instance layout unchecked, so this test must come
    // first. It looks at the type alone, so an instance made by __new__ passes.
    if (!py::isinstance<PySchema>(self)) raise(PyExc_TypeError, "__setstate__ needs a Schema");
    set_state(self, state);
  } catch (py::error_already_set& e) {
    // error_already_set is itself a std::exception: were the handlers swapped, a ValueError or
    // TypeError would come out as RuntimeError.
    e.restore();
    return nullptr;
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
    return nullptr;
  }
  Py_RETURN_NONE;
}

// PyCFunction_New keeps a pointer to this definition instead of copying it, so it needs static
// storage.
PyMethodDef g_setstate_def = {"__setstate__",
                              reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(setstate_entry)),
                              METH_VARARGS | METH_KEYWORDS, "__setstate__($self, state)\n--\n\n"};

// The plain `auto` return type makes the result a value, finished before the lock is released. `f`
// must not return a pointer or view into the schema. The const_cast is needed because even a
// reader changes the borrow flag.
template <class F>
auto read(const PySchema& ps, F&& f) {
  BorrowFlag::Shared lock(const_cast<BorrowFlag&>(ps.borrow));
  return f(ps.schema);
}

// Setters convert the Python value before calling this, so a failed conversion never reaches the
// schema and the lock spans only the change.
template <class F>
void write(PySchema& ps, F&& f) {
  BorrowFlag::Exclusive lock(ps.borrow);
  f(ps.schema);
}

}  // namespace

py::object schema_to_py(Schema schema) { return py::cast(PySchema(std::move(schema))); }

// Pickling uses three of these methods together: __getstate__ gives the JSON as bytes,
// __getnewargs__ gives arguments for __new__, and __setstate__ then builds the schema from the
// JSON.
void register_schema(py::module_& m) {
  py::class_<PySchema> cls(m, "Schema", "Schema(name, cols)\n--\n\nKVEX table schema", py::is_final());
  cls.def(py::init([](py::object name, py::object cols) { return PySchema(make_schema(name, cols)); }), py::arg("name"),
          py::arg("cols"), "__init__(self, name, cols)\n--\n\n")
      .def_static(
          "load", [](py::object path) { return PySchema(value_or_raise(load_schema_file(path_arg(path)))); },
          py::arg("path"), "load(path)\n--\n\nCreates a new table schema by loading it from JSON file.")
      .def(
          "to_json", [](const PySchema& s) { return read(s, [](const Schema& v) { return schema_to_json(v); }); },
          "to_json($self)\n--\n\nExports schema as a str in JSON format.")
      .def(
          "indexed_columns",
          [](const PySchema& s) { return read(s, [](const Schema& v) { return v.indexed_columns(); }); },
          "indexed_columns($self)\n--\n\nReturns a list of names of indexed columns.")
      .def("__repr__", [](const PySchema& s) { return read(s, [](const Schema& v) { return v.to_string(); }); })
      .def(
          "__getstate__",
          [](const PySchema& s) {
            // The JSON is copied out under the shared lock; the Python bytes object is made after
            // it is released.
            std::string json = read(s, [](const Schema& v) { return schema_to_json(v); });
            return py::bytes(json);
          },
          "__getstate__($self)\n--\n\n")
      .def(
          "__getnewargs__", [](py::handle) { return py::make_tuple(py::str(""), py::list()); },
          "__getnewargs__($self)\n--\n\n")
      .def(
          "__deepcopy__",
          [](const PySchema& s, py::object memo) {
            // The memo is only type-checked: copy.deepcopy itself records the returned object
            // there.
            if (!PyDict_Check(memo.ptr()))
              raise(PyExc_TypeError, std::string("argument '_memo': '") + Py_TYPE(memo.ptr())->tp_name +
                                         "' object cannot be converted to 'PyDict'");
            return PySchema(read(s, [](const Schema& v) { return v; }));
          },
          py::arg("_memo"), "__deepcopy__($self, _memo)\n--\n\n")
      .def_property_readonly("name",
                             [](const PySchema& s) { return read(s, [](const Schema& v) { return v.name(); }); })
      .def_property_readonly(
          "row_type",
          [](const PySchema& s) { return row_type_to_py(read(s, [](const Schema& v) { return v.rtype(); })); })
      .def_property(
          "cubef", [](const PySchema& s) { return read(s, [](const Schema& v) { return v.cubef().code(); }); },
          [](PySchema& s, py::object val) {
            std::string text = arg_str(val, "val");
            write(s, [&](Schema& v) { check_or_raise(v.set_cubef(text)); });
          })
      .def_property(
          "weights", [](const PySchema& s) { return read(s, [](const Schema& v) { return v.weights(); }); },
          [](PySchema& s, py::object val) {
            std::vector<double> w = arg_f64_seq(val, "val");
            write(s, [&](Schema& v) { check_or_raise(v.set_weights(w)); });
          })
      .def_property(
          "bucket_size", [](const PySchema& s) { return read(s, [](const Schema& v) { return v.bucket_size(); }); },
          [](PySchema& s, py::object val) {
            std::uint32_t n = arg_u32(val, "val");
            write(s, [&](Schema& v) { check_or_raise(v.set_bucket_size(n)); });
          })
      .def_property(
          "intree_size", [](const PySchema& s) { return read(s, [](const Schema& v) { return v.intree_size(); }); },
          [](PySchema& s, py::object val) {
            std::uint32_t n = arg_u32(val, "val");
            write(s, [&](Schema& v) { v.set_intree_size(n); });
          })
      .def_property(
          "page_height", [](const PySchema& s) { return read(s, [](const Schema& v) { return v.page_height(); }); },
          [](PySchema& s, py::object val) {
            std::uint32_t n = arg_u32(val, "val");
            write(s, [&](Schema& v) { v.set_page_height(n); });
          });
  // A builtin function does not bind to an instance when looked up on a class. Without the wrapper
  // below, obj.__setstate__(state) would pass only the state and fail for want of a second
  // argument.
  auto fn = py::reinterpret_steal<py::object>(PyCFunction_New(&g_setstate_def, nullptr));
  if (!fn) throw py::error_already_set();
  cls.attr("__setstate__") = py::reinterpret_steal<py::object>(PyInstanceMethod_New(fn.ptr()));
}

}  // namespace kvex::py_face
