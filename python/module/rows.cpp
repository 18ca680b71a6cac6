// Rows, RowIter and RowType, and the conversions of a result into Python
// objects. Values are built with the CPython API directly: a large result is
// millions of small objects, and every layer between costs a multiple.
#include <pybind11/gil_safe_call_once.h>

#include <cstring>

#include "common.hpp"
#include "embedded_scripts.hpp"
#include "kvex/error/utf8.hpp"
#include "kvex/rows/column_value.hpp"
#include "kvex/rows/columns.hpp"
#include "kvex/types/logical_type.hpp"
#include "kvex/util/huge_pages.hpp"

namespace kvex::py_face {
namespace {

// Our tuples hold only numbers, texts, bytes, None and tuples of numbers:
// they can never be part of a reference cycle, so the collector need not
// watch them (it would find that out itself, after walking millions of them).
PyObject* untracked(PyObject* tuple) {
  if (tuple != nullptr) PyObject_GC_UnTrack(tuple);
  return tuple;
}

// A new reference, or null with a Python error set.
PyObject* value_to_py(std::span<const std::uint8_t> row, const RowType& rt, std::size_t i) {
  ColumnValue v = read_column(row, rt, i);
  switch (v.kind) {
    case ColumnValue::Kind::Null: Py_RETURN_NONE;
    case ColumnValue::Kind::Bool: return PyBool_FromLong(v.b ? 1 : 0);
    case ColumnValue::Kind::Int: return PyLong_FromLongLong(v.i[0]);
    case ColumnValue::Kind::Uint: return PyLong_FromUnsignedLongLong(v.u[0]);
    case ColumnValue::Kind::Float: return PyFloat_FromDouble(v.f[0]);
    case ColumnValue::Kind::IPair:
      return untracked(Py_BuildValue("(LL)", static_cast<long long>(v.i[0]), static_cast<long long>(v.i[1])));
    case ColumnValue::Kind::UPair:
      return untracked(
          Py_BuildValue("(KK)", static_cast<unsigned long long>(v.u[0]), static_cast<unsigned long long>(v.u[1])));
    case ColumnValue::Kind::FPair: return untracked(Py_BuildValue("(dd)", v.f[0], v.f[1]));
    case ColumnValue::Kind::Bytes: {
      auto* p = reinterpret_cast<const char*>(v.bytes.data());
      auto n = static_cast<Py_ssize_t>(v.bytes.size());
      if (rt.column(i).logical_type.category() != TypeCategory::Str) return PyBytes_FromStringAndSize(p, n);
      if (auto bad = check_utf8(v.bytes)) {
        PyErr_SetString(PyExc_RuntimeError, bad->message().c_str());
        return nullptr;
      }
      return PyUnicode_DecodeUTF8(p, n, "strict");
    }
    case ColumnValue::Kind::BadIndex:
    case ColumnValue::Kind::Malformed: break;
  }
  PyErr_SetString(PyExc_RuntimeError, "malformed row");
  return nullptr;
}

// Columns of 8 and 16 bits hold at most 65,536 distinct values: in a large
// result each value's int object is made once and shared by every row that
// holds it (ints are immutable), instead of one new object per row.
class SmallIntCache {
 public:
  SmallIntCache() : slots_(65536, nullptr) {}
  ~SmallIntCache() {
    for (PyObject* o : slots_) Py_XDECREF(o);
  }
  SmallIntCache(const SmallIntCache&) = delete;
  SmallIntCache& operator=(const SmallIntCache&) = delete;

  // A new reference to the int `v`, which lies in -32768..65535 and is
  // stored at `slot`.
  PyObject* get(long v, std::uint16_t slot) {
    PyObject*& o = slots_[slot];
    if (o == nullptr) {
      o = PyLong_FromLong(v);
      if (o == nullptr) return nullptr;
    }
    Py_INCREF(o);
    return o;
  }

 private:
  std::vector<PyObject*> slots_;
};

// Below this many rows a cache costs more than the objects it saves.
constexpr std::size_t kSmallIntCacheMinRows = 16384;

// How to read one column quickly: fixed-size scalars are loaded in place,
// everything else goes through read_column.
struct ColumnPlan {
  enum class Kind : std::uint8_t { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64, Bool, Other } kind;
  std::size_t offset;
  bool nullable;
  SmallIntCache* ints = nullptr;  // for I8, I16 and U16 columns of large results
};

std::vector<ColumnPlan> plan_for(const RowType& rt) {
  std::vector<ColumnPlan> plan;
  plan.reserve(rt.num_columns());
  for (const auto& c : rt.columns()) {
    using K = ColumnPlan::Kind;
    K k = K::Other;
    const auto w = c.phys.width;
    switch (c.phys.kind) {
      case PhysKind::Int: k = w == 8 ? K::I8 : w == 16 ? K::I16 : w == 32 ? K::I32 : w == 64 ? K::I64 : K::Other; break;
      case PhysKind::Uint:
        k = w == 8 ? K::U8 : w == 16 ? K::U16 : w == 32 ? K::U32 : w == 64 ? K::U64 : K::Other;
        break;
      case PhysKind::Float: k = w == 32 ? K::F32 : w == 64 ? K::F64 : K::Other; break;
      case PhysKind::Bool: k = K::Bool; break;
      default: break;
    }
    plan.push_back({k, c.offset, c.nullable});
  }
  return plan;
}

PyObject* planned_value(std::span<const std::uint8_t> row, const RowType& rt, const ColumnPlan& c, std::size_t i) {
  using K = ColumnPlan::Kind;
  const std::uint8_t* p = row.data() + c.offset;
  switch (c.kind) {
    case K::I8: {
      const std::int8_t v = static_cast<std::int8_t>(*p);
      return c.ints != nullptr ? c.ints->get(v, *p) : PyLong_FromLong(v);
    }
    case K::I16: {
      const auto v = load_le<std::int16_t>(p);
      return c.ints != nullptr ? c.ints->get(v, static_cast<std::uint16_t>(v)) : PyLong_FromLong(v);
    }
    case K::I32: return PyLong_FromLong(load_le<std::int32_t>(p));
    case K::I64: return PyLong_FromLongLong(load_le<std::int64_t>(p));
    case K::U8: return PyLong_FromLong(*p);
    case K::U16: {
      const auto v = load_le<std::uint16_t>(p);
      return c.ints != nullptr ? c.ints->get(v, v) : PyLong_FromLong(v);
    }
    case K::U32: return PyLong_FromUnsignedLong(load_le<std::uint32_t>(p));
    case K::U64: return PyLong_FromUnsignedLongLong(load_le<std::uint64_t>(p));
    case K::F32: return PyFloat_FromDouble(load_le<float>(p));
    case K::F64: return PyFloat_FromDouble(load_le<double>(p));
    case K::Bool: return PyBool_FromLong(*p != 0 ? 1 : 0);
    case K::Other: break;
  }
  return value_to_py(row, rt, i);
}

// The row as a tuple, each column read as its plan says.
PyObject* tuple_by_plan(std::span<const std::uint8_t> row, const RowType& rt, const std::vector<ColumnPlan>& plan) {
  const auto n = plan.size();
  PyObject* t = PyTuple_New(static_cast<Py_ssize_t>(n));
  if (t == nullptr) return nullptr;
  for (std::size_t i = 0; i < n; ++i) {
    const ColumnPlan& c = plan[i];
    PyObject* v;
    if (c.nullable && rt.is_null(row, i)) {
      Py_INCREF(Py_None);
      v = Py_None;
    } else {
      v = planned_value(row, rt, c, i);
    }
    if (v == nullptr) {
      Py_DECREF(t);
      return nullptr;
    }
    PyTuple_SET_ITEM(t, static_cast<Py_ssize_t>(i), v);
  }
  return untracked(t);
}

// The row as a tuple. Rows too short for their fixed part take the checked
// reader for every column, which reports them.
PyObject* planned_tuple(std::span<const std::uint8_t> row, const RowType& rt, const std::vector<ColumnPlan>& plan) {
  if (row.size() >= rt.row_size()) return tuple_by_plan(row, rt, plan);
  const std::vector<ColumnPlan> checked(rt.num_columns(), ColumnPlan{ColumnPlan::Kind::Other, 0, false});
  return tuple_by_plan(row, rt, checked);
}

// Building millions of tuples would otherwise start a collection every few
// hundred allocations, each walking the growing list.
class GcPause {
 public:
#if PY_VERSION_HEX >= 0x030A0000
  GcPause() : was_enabled_(PyGC_Disable() != 0) {}
  ~GcPause() {
    if (was_enabled_) PyGC_Enable();
  }
#else
  GcPause() : was_enabled_(false) {}
  ~GcPause() = default;
#endif
  GcPause(const GcPause&) = delete;
  GcPause& operator=(const GcPause&) = delete;

 private:
  bool was_enabled_;
};

py::object to_list(const Rows& rows) {
  const auto& rt = rows.rtype();
  auto plan = plan_for(rt);
  std::vector<std::unique_ptr<SmallIntCache>> caches;
  if (rows.len() >= kSmallIntCacheMinRows) {
    using K = ColumnPlan::Kind;
    for (auto& c : plan) {
      if (c.kind != K::I8 && c.kind != K::I16 && c.kind != K::U16) continue;
      c.ints = caches.emplace_back(std::make_unique<SmallIntCache>()).get();
    }
  }
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(rows.len()));
  if (list == nullptr) throw py::error_already_set();
  GcPause pause;
  Py_ssize_t k = 0;
  for (const auto& part : rows.buffers()) {
    for (std::size_t r = 0, n = part.num_rows(); r < n; ++r) {
      PyObject* t = planned_tuple(part.row(r), rt, plan);
      if (t == nullptr) {
        Py_DECREF(list);
        throw py::error_already_set();
      }
      PyList_SET_ITEM(list, k++, t);
    }
  }
  return py::reinterpret_steal<py::object>(list);
}

// The export is written straight into the new bytes object. A large one is
// a fresh mapping from the allocator; where huge pages are wanted, asking
// for them before the first write saves one page fault per 4 KiB.
py::object to_bytes(const Rows& rows) {
  auto size = rows.export_size();
  if (!size) raise(PyExc_ValueError, size.error().to_string(), size.error());
  PyObject* out = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(*size));
  if (out == nullptr) throw py::error_already_set();
  auto* data = reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(out));
  advise_huge_pages(data, *size);
  rows.export_into({data, *size});
  return py::reinterpret_steal<py::object>(out);
}

// One embedded conversion script: loaded once per process; a failure to load
// is kept and raised again by every later call. `fn` is the function the
// module's own conversion calls; `module` holds the script's others.
struct LoadedScript {
  py::object module;
  py::object fn;
  py::object error;  // the exception instance when loading failed
};

LoadedScript load_script(const char* source, const char* file, const char* module, const char* fn_name) {
  LoadedScript out;
  try {
    py::object code = py::module_::import("builtins").attr("compile")(source, file, "exec");
    py::object mod = py::module_::import("types").attr("ModuleType")(module);
    py::dict globals = mod.attr("__dict__");
    globals["__builtins__"] = py::module_::import("builtins");
    py::module_::import("builtins").attr("exec")(code, globals);
    out.fn = mod.attr(fn_name);
    out.module = mod;
  } catch (py::error_already_set& e) {
    out.error = e.value();
  }
  return out;
}

const LoadedScript& loaded(py::gil_safe_call_once_and_store<LoadedScript>& once, const char* source, const char* file,
                           const char* module, const char* fn_name) {
  const LoadedScript& s =
      once.call_once_and_store_result([&] { return load_script(source, file, module, fn_name); }).get_stored();
  if (s.error) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(s.error.ptr())), s.error.ptr());
    throw py::error_already_set();
  }
  return s;
}

// Each script is loaded by whichever of its conversions comes first.
PYBIND11_CONSTINIT py::gil_safe_call_once_and_store<LoadedScript> g_numpy_script;
PYBIND11_CONSTINIT py::gil_safe_call_once_and_store<LoadedScript> g_pandas_script;

const LoadedScript& numpy_script() {
  return loaded(g_numpy_script, kToNumpyScript, "to_numpy.py", "to_numpy", "to_np_arr");
}
const LoadedScript& pandas_script() {
  return loaded(g_pandas_script, kToPandasScript, "to_pandas.py", "to_pandas", "to_pd_df");
}

// The bytes of a result's export where they already lie, lent out as a
// read-only buffer that keeps the rows alive.
struct PyExportView {
  std::shared_ptr<const Rows> rows;
  std::span<const std::uint8_t> bytes;
};

// Bytes made for one conversion (a column's values), handed to NumPy as a
// writable buffer that the array keeps: nobody else holds them.
struct PyOwnedBytes {
  ByteBuf bytes;
};

// The export in `layout` for a NumPy array: a read-only view of the rows'
// own memory where they lie as the export would (see
// Rows::exported_in_place), else a copy into a new bytes object.
py::object export_for_numpy(const std::shared_ptr<const Rows>& rows, ExportLayout layout) {
  if (auto in_place = rows->exported_in_place(layout)) return py::memoryview(py::cast(PyExportView{rows, *in_place}));
  if (layout == ExportLayout::Packed) return to_bytes(*rows);
  auto size = rows->export_size(layout);
  if (!size) raise(PyExc_ValueError, size.error().to_string(), size.error());
  PyObject* out = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(*size));
  if (out == nullptr) throw py::error_already_set();
  auto* data = reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(out));
  advise_huge_pages(data, *size);
  {
    // Only our own bytes are touched: other Python threads may run meanwhile.
    py::gil_scoped_release nogil;
    rows->export_into({data, *size}, layout);
  }
  return py::reinterpret_steal<py::object>(out);
}

// Every column of the rows on its own (see export_columns), as writable
// buffers in column order.
py::list columns_for_numpy(const Rows& rows) {
  Result<std::vector<ByteBuf>> cols = [&] {
    py::gil_scoped_release nogil;
    return export_columns(rows);
  }();
  if (!cols) raise(PyExc_ValueError, cols.error().to_string(), cols.error());
  py::list out;
  for (auto& c : *cols) out.append(py::cast(PyOwnedBytes{std::move(c)}));
  return out;
}

// How each column comes out of to_numpy and to_pandas, for both scripts:
// the NumPy type of its values ("object" for values NumPy holds as Python
// objects: text, blobs, geometries, ...) and whether each value is a pair
// of them (ranges and changes).
const char* numpy_scalar(const ScalarType& s) {
  switch (s.kind()) {
    case ScalarKind::Bool: return "bool";
    case ScalarKind::Int:
      switch (s.width()) {
        case 8: return "int8";
        case 16: return "int16";
        case 32: return "int32";
        default: return "int64";
      }
    case ScalarKind::Uint:
      switch (s.width()) {
        case 8: return "uint8";
        case 16: return "uint16";
        case 32: return "uint32";
        default: return "uint64";
      }
    case ScalarKind::Float: return s.width() == 32 ? "float32" : "float64";
    // Times as their seconds: "epoch" whole ones, "ts" and "tp" with a fraction.
    case ScalarKind::Timestamp: return s.is_float() ? "float64" : "uint32";
    case ScalarKind::TimePeriod: return "float64";
  }
  return "object";
}

py::list numpy_types(const RowType& rt) {
  py::list out;
  for (const auto& c : rt.columns()) {
    const LogicalType& t = c.logical_type;
    switch (t.category()) {
      case TypeCategory::Scalar: out.append(py::make_tuple(numpy_scalar(t.scalar_type()), false)); break;
      case TypeCategory::Range:
      case TypeCategory::Change: out.append(py::make_tuple(numpy_scalar(t.scalar_type()), true)); break;
      default: out.append(py::make_tuple("object", false)); break;
    }
  }
  return out;
}

// Where each column lies in a row, in column order, for a NumPy type of
// the rows as they lie.
py::list column_offsets(const RowType& rt) {
  py::list out;
  for (const auto& c : rt.columns()) out.append(c.offset);
  return out;
}

struct PyRowIter {
  std::shared_ptr<const Rows> rows;
  std::vector<ColumnPlan> plan;
  std::size_t part = 0;
  std::size_t row = 0;
};

}  // namespace

py::object row_type_to_py(RowType rt) { return py::cast(PyRowType{std::move(rt)}); }

py::object rows_to_py(Rows rows) { return py::cast(PyRows(std::make_shared<const Rows>(std::move(rows)))); }

namespace {
// This thread's held-back results, and the bytes they hold.
struct Held {
  std::vector<std::shared_ptr<const Rows>> rows;
  std::size_t bytes = 0;
};
thread_local Held t_held;
constexpr std::size_t kHeldBytes = 1 << 20;
constexpr std::size_t kHeldResults = 64;

std::size_t bytes_of(const Rows& r) {
  std::size_t n = 0;
  for (const auto& b : r.buffers()) n += b.row_data.size() + (b.row_offs ? b.row_offs->size() * 4 : 0);
  return n;
}
}  // namespace

void release_later(std::shared_ptr<const Rows> rows) noexcept {
  // Shared elsewhere (an array over it): letting go only counts down.
  if (rows.use_count() != 1) return;
  const std::size_t n = bytes_of(*rows);
  auto& held = t_held;
  if (n > kHeldBytes || held.bytes + n > kHeldBytes || held.rows.size() >= kHeldResults) return;
  try {
    held.rows.push_back(std::move(rows));
    held.bytes += n;
  } catch (...) {
    // No room to hold it back: it goes now.
  }
}

void release_held() noexcept {
  auto& held = t_held;
  held.rows.clear();
  held.bytes = 0;
}

void register_rows(py::module_& m) {
  py::class_<PyRowIter>(m, "RowIter", "Python iterator over Rows", py::is_final())
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", [](PyRowIter& it) -> py::object {
        const auto& bufs = it.rows->buffers();
        while (it.part < bufs.size() && it.row >= bufs[it.part].num_rows()) {
          ++it.part;
          it.row = 0;
        }
        if (it.part >= bufs.size()) throw py::stop_iteration();
        PyObject* t = planned_tuple(bufs[it.part].row(it.row), it.rows->rtype(), it.plan);
        if (t == nullptr) throw py::error_already_set();
        ++it.row;
        return py::reinterpret_steal<py::object>(t);
      });

  py::class_<PyRows>(m, "Rows", "VORN query result rows", py::is_final())
      .def("__repr__", [](const PyRows& r) { return r.rows->to_string(); })
      .def("__len__", [](const PyRows& r) { return r.rows->len(); })
      .def("__iter__",
           [](const PyRows& r) {
             return PyRowIter{r.rows, plan_for(r.rows->rtype())};
           })
      .def_property_readonly(
          "row_type", [](const PyRows& r) { return row_type_to_py(r.rows->rtype()); }, "Row type of rows")
      .def(
          "to_list", [](const PyRows& r) { return to_list(*r.rows); },
          sig_doc("to_list($self)", "Converts rows to a Python list of tuples of appropriate Python data types"))
      .def(
          "to_bytes", [](const PyRows& r) { return to_bytes(*r.rows); },
          sig_doc("to_bytes($self)",
                  "Converts rows to Python bytes (little-endian) if all data types are non-nullable and of fixed "
                  "size"))
      .def(
          "to_numpy",
          [](py::handle self) {
            auto rows = self.cast<const PyRows&>().rows;
            py::cpp_function exported([rows] { return export_for_numpy(rows, ExportLayout::Packed); });
            return numpy_script().fn(self, exported, numpy_types(rows->rtype()));
          },
          sig_doc("to_numpy($self)", "Converts rows to a NumPy array of appropriate NumPy data types (requires numpy)"))
      .def(
          "to_pandas",
          [](py::handle self) {
            auto rows = self.cast<const PyRows&>().rows;
            py::cpp_function columns([rows] { return columns_for_numpy(*rows); });
            return pandas_script().fn(self, numpy_types(rows->rtype()), columns);
          },
          sig_doc("to_pandas($self)",
                  "Converts rows to a Pandas dataframe of appropriate NumPy/Pandas data types (requires pandas)"));

  // The kvex package's to_numpy(): the rows as they lie (see to_np_rows in
  // the NumPy script), from the result's own memory where it is one run.
  m.def(
      "_rows_to_numpy",
      [](py::handle rows_obj) {
        auto rows = rows_obj.cast<const PyRows&>().rows;
        py::cpp_function as_rows([rows] { return export_for_numpy(rows, ExportLayout::Rows); });
        py::cpp_function packed([rows] { return export_for_numpy(rows, ExportLayout::Packed); });
        const RowType& rt = rows->rtype();
        return numpy_script().module.attr("to_np_rows")(rows_obj, as_rows, packed, numpy_types(rt), column_offsets(rt));
      },
      py::arg("rows"));

  py::class_<PyExportView>(m, "_RowsExport", "Read-only bytes of rows (private)", py::buffer_protocol(), py::is_final())
      .def_buffer([](const PyExportView& v) {
        return py::buffer_info(const_cast<std::uint8_t*>(v.bytes.data()), 1,
                               py::format_descriptor<std::uint8_t>::format(), 1,
                               {static_cast<py::ssize_t>(v.bytes.size())}, {py::ssize_t{1}}, /*readonly=*/true);
      });

  py::class_<PyOwnedBytes>(m, "_ColumnBytes", "A column's values (private)", py::buffer_protocol(), py::is_final())
      .def_buffer([](PyOwnedBytes& v) {
        // An empty column still needs an address for the buffer protocol.
        static std::uint8_t none = 0;
        return py::buffer_info(v.bytes.empty() ? &none : v.bytes.data(), 1,
                               py::format_descriptor<std::uint8_t>::format(), 1,
                               {static_cast<py::ssize_t>(v.bytes.size())}, {py::ssize_t{1}}, /*readonly=*/false);
      });

  py::class_<PyRowType>(m, "RowType", "", py::is_final())
      .def("__repr__", [](const PyRowType& t) { return t.rtype.to_string(); })
      .def("__len__", [](const PyRowType& t) { return t.rtype.num_columns(); })
      .def_property_readonly("row_size", [](const PyRowType& t) { return t.rtype.row_size(); })
      .def_property_readonly(
          "unaligned_size",
          [](const PyRowType& t) { return t.rtype.num_columns() == 0 ? 0 : t.rtype.unaligned_size(); })
      .def_property_readonly("columns",
                             [](const PyRowType& t) {
                               py::list out;
                               for (const auto& c : t.rtype.columns())
                                 out.append(py::make_tuple(c.name, c.logical_type.to_string(), c.nullable));
                               return out;
                             })
      .def(
          "any_nullable", [](const PyRowType& t) { return t.rtype.any_nullable(); },
          sig_doc("any_nullable($self)", "Returns whether any of the columns can have a null value"))
      .def(
          "is_varlen", [](const PyRowType& t) { return t.rtype.any_varlen(); },
          sig_doc("is_varlen($self)", "Returns whether any of the columns has variable length"));
}

void register_test_helpers(py::module_& m) {
  // Results without a cluster, for the test suite and the benchmarks: Rows
  // from a row type and the rows' bytes.
  m.def(
      "_rows_for_tests",
      [](py::object name, py::object cols, py::object rows) {
        std::vector<ColumnSpec> specs;
        for (auto c : py::iter(cols)) {
          if (!PySequence_Check(c.ptr()) || PyUnicode_Check(c.ptr()) || py::len(c) != 3)
            raise(PyExc_TypeError, "argument 'cols': each column is a (name, type, nullable) triple");
          auto t = py::reinterpret_borrow<py::sequence>(c);
          auto type = parse_type(arg_str(t[1], "cols"));
          if (!type) raise(PyExc_ValueError, type.error().message());
          specs.push_back(ColumnSpec{arg_str(t[0], "cols"), std::move(*type), PyObject_IsTrue(t[2].ptr()) == 1});
        }
        auto rt = RowType::make(arg_str(name, "name"), std::move(specs));
        if (!rt) raise(PyExc_ValueError, rt.error().to_string());
        // Either one bytes-like object holding every row of a fixed-size
        // row type, or a sequence with the bytes of each row.
        if (PyObject_CheckBuffer(rows.ptr())) {
          // Only a C-contiguous buffer is its bytes back to back; a strided
          // view is refused (BufferError) instead of read past.
          Py_buffer view;
          if (PyObject_GetBuffer(rows.ptr(), &view, PyBUF_C_CONTIGUOUS) != 0) throw py::error_already_set();
          const auto* p = static_cast<const std::uint8_t*>(view.buf);
          ByteBuf bytes(p, p + view.len);
          PyBuffer_Release(&view);
          auto made = Rows::from_bytes(std::move(*rt), std::move(bytes));
          if (!made) raise(PyExc_ValueError, std::string(rows_error_text(made.error())));
          return rows_to_py(std::move(*made));
        }
        Rows out = Rows::empty(std::move(*rt));
        for (auto r : py::reinterpret_borrow<py::sequence>(rows)) {
          ByteBuf bytes = arg_byte_seq(r, "rows");
          auto dst = out.append_row(bytes.size());
          std::memcpy(dst.data(), bytes.data(), bytes.size());
        }
        return rows_to_py(std::move(out));
      },
      py::arg("name"), py::arg("cols"), py::arg("rows"));
}

}  // namespace kvex::py_face
