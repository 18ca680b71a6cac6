// The extension module `_kvex_driver_py`.
#include <limits>

#include "common.hpp"
#include "kvex.h"
#include "kvex/log/logger.hpp"
#include "worker.hpp"

namespace py = pybind11;
using namespace kvex::py_face;

PYBIND11_MODULE(_kvex_driver_py, m) {
  // Docstrings carry their own text signatures ("name($self, ...)\n--\n\n").
  py::options options;
  // Without this, pybind11 would put its own signature line first, CPython would find no
  // `__text_signature__`, and publish_methods would skip the method.
  options.disable_function_signatures();

  m.doc() = "Client driver for KVEX";
  register_worker(m);
  register_config(m);
  register_handle(m);
  register_status(m);
  register_rows(m);
  register_schema(m);
  // Runs after the register calls above, since `m.attr` raises for a class not yet in the module.
  for (const char* cls : {"SessionConfig", "SessionHandle", "SessionStatus", "RowIter", "Rows", "RowType", "Schema"})
    publish_methods(m.attr(cls));
  m.def(
      "set_log_level",
      [](py::object verbosity) {
        std::uint8_t v = arg_u8(verbosity, "verbosity");
        // `_start_stderr_log` goes through the same init, so a call after it can raise here too.
        if (!kvex::log::init(v)) raise(PyExc_RuntimeError, "The logger is already set");
      },
      py::arg("verbosity"), "set_log_level(verbosity)\n--\n\nSets the log level for the module");
  m.attr("LOG_DEBUG") = 2;
  m.attr("LOG_ERR") = 0;
  m.attr("LOG_INFO") = 1;
  m.attr("LOG_TRACE") = 3;
  constexpr double kMax = std::numeric_limits<double>::max();
  // The bounds are the largest finite doubles, not infinities.
  m.attr("RANGE_ALL") = py::make_tuple(-kMax, kMax);
  m.attr("__version__") = kvex_version();
  register_test_helpers(m);
  register_private(m);
}
