// The Python class SessionConfig.
#include "kvex/session/config.hpp"
#include "common.hpp"
#include "handle.hpp"

namespace kvex::py_face {
namespace {

struct PyConfig {
  explicit PyConfig(SessionConfig c) : config(std::move(c)) {}
  PyConfig(PyConfig&& o) noexcept : config(std::move(o.config)) {}
  SessionConfig config;
  BorrowFlag borrow;
};

}  // namespace

void register_config(py::module_& m) {
  py::class_<PyConfig>(m, "SessionConfig",
                       "SessionConfig(conn_str)\n--\n\nA configuration object to create new KVEX client sessions",
                       py::is_final())
      .def(py::init([](py::object conn_str) { return PyConfig(SessionConfig(arg_str(conn_str, "conn_str"))); }),
           py::arg("conn_str"), "__init__(self, conn_str)\n--\n\n")
      .def(
          "liveness_all_nodes_live",
          [](py::object self) {
            auto& c = self.cast<PyConfig&>();
            BorrowFlag::Exclusive lock(c.borrow);
            c.config.liveness_all_nodes_live();
            return self;
          },
          "liveness_all_nodes_live($self)\n--\n\nSets the liveness check algorithm to the AllNodesLive (all N nodes "
          "should be alive).")
      .def(
          "liveness_every_shard_covered",
          [](py::object self) {
            auto& c = self.cast<PyConfig&>();
            BorrowFlag::Exclusive lock(c.borrow);
            c.config.liveness_every_shard_covered();
            return self;
          },
          "liveness_every_shard_covered($self)\n--\n\nSets the liveness check algorithm to the EveryShardCovered "
          "(Every data shard must be covered by some node).")
      .def(
          "build",
          [](PyConfig& c) {
            SessionConfig copy = [&] {
              BorrowFlag::Shared lock(c.borrow);
              return c.config;
            }();
            return handle_to_py(start_session(copy));
          },
          "build($self)\n--\n\nStarts the session with the given configuration and returns a SessionHandle.")
      .def("__str__",
           [](PyConfig& c) {
             BorrowFlag::Shared lock(c.borrow);
             return c.config.to_string();
           })
      .def("__repr__", [](PyConfig& c) {
        BorrowFlag::Shared lock(c.borrow);
        return c.config.to_string();
      });
}

}  // namespace kvex::py_face
