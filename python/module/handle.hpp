#pragma once

#include "common.hpp"
#include "kvex/session/session.hpp"

namespace kvex::py_face {

py::object handle_to_py(SessionHandle h);

// The number the faces give a status: SessionStatus's int, kvex.Status's value.
int status_number(LoopStatus::Kind k);

}  // namespace kvex::py_face
