#pragma once

#include "common.hpp"
#include "kvex/session/session.hpp"

namespace kvex::py_face {

py::object handle_to_py(SessionHandle h);

}  // namespace kvex::py_face
