// The extension module `_kvex_driver_py`.
#include <pybind11/pybind11.h>

namespace py = pybind11;

PYBIND11_MODULE(_kvex_driver_py, m) {
  m.doc() = "Client driver for KVEX";
  m.attr("__version__") = "0.4.0";
}
