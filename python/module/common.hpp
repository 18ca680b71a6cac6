// Shared pieces of the extension module: argument extraction with messages
// that name the argument, raising Python exceptions, docstrings with text
// signatures, and the borrow flag that guards objects Python can mutate.
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kvex/error/error_report.hpp"
#include "kvex/proto/messages.hpp"
#include "kvex/rows/rows.hpp"
#include "kvex/schema/schema.hpp"

namespace kvex::py_face {

namespace py = pybind11;

// Raises `type` with `message`; never returns.
[[noreturn]] void raise(PyObject* type, const std::string& message);

// The same for a failure with a report: `message` stays the exception's
// text (the module's fixed texts among them), and the whole report, every
// frame newest first, is its note where it says more than the message, so a
// traceback shows the cause too.
[[noreturn]] void raise(PyObject* type, const std::string& message, const ErrorReport& report);

// Adds `note` to the exception `exc` as add_note does (by hand on Pythons
// before 3.11, which have no add_note but print __notes__ all the same).
void add_note(py::handle exc, const std::string& note);

// A docstring in CPython's text-signature form: "sig\n--\n\ntext". The
// strings live as long as the process, as the function records point at them.
const char* sig_doc(const std::string& signature, const std::string& text);

// Arguments. A str is never taken as a sequence.
std::string arg_str(py::handle obj, const char* name);
std::vector<double> arg_f64_seq(py::handle obj, const char* name);
ByteBuf arg_byte_seq(py::handle obj, const char* name);
std::vector<Hrect> arg_hrects(py::handle obj, const char* name);
std::uint32_t arg_u32(py::handle obj, const char* name);
std::uint8_t arg_u8(py::handle obj, const char* name);

// Readers take shared borrows, writers an exclusive one; a conflicting borrow
// raises instead of waiting.
class BorrowFlag {
 public:
  class Shared {
   public:
    explicit Shared(BorrowFlag& f);
    ~Shared() { f_.state_.fetch_sub(1, std::memory_order_release); }
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;

   private:
    BorrowFlag& f_;
  };
  class Exclusive {
   public:
    explicit Exclusive(BorrowFlag& f);
    ~Exclusive() { f_.state_.store(0, std::memory_order_release); }
    Exclusive(const Exclusive&) = delete;
    Exclusive& operator=(const Exclusive&) = delete;

   private:
    BorrowFlag& f_;
  };

 private:
  std::atomic<std::int64_t> state_{0};  // readers, or -1 for the writer
};

// Python objects of the driver's values.
struct PyRowType {
  RowType rtype;
};

// The last hold on a small result is let go with the interpreter lock
// released: its memory goes back to the allocator (which may wait for the
// threads that read it) at this thread's next wait, not while other
// Python threads wait for the lock. Large ones go at once, as nothing
// bounds how long a thread may go without another wait.
void release_later(std::shared_ptr<const Rows> rows) noexcept;
// Lets go of this thread's held-back results; with the lock released.
void release_held() noexcept;

struct PyRows {
  explicit PyRows(std::shared_ptr<const Rows> r) : rows(std::move(r)) {}
  PyRows(PyRows&&) noexcept = default;
  PyRows(const PyRows&) = default;
  PyRows& operator=(PyRows&&) noexcept = default;
  PyRows& operator=(const PyRows&) = default;
  ~PyRows() {
    if (rows) release_later(std::move(rows));
  }
  std::shared_ptr<const Rows> rows;
};

struct PySchema {
  explicit PySchema(Schema s) : schema(std::move(s)) {}
  PySchema(PySchema&& o) noexcept : schema(std::move(o.schema)) {}
  Schema schema;
  BorrowFlag borrow;
};

// A Schema argument (copied under a shared borrow); TypeError otherwise.
Schema schema_arg(py::handle obj, const char* name);

py::object rows_to_py(Rows rows);
py::object row_type_to_py(RowType rt);
py::object schema_to_py(Schema schema);

void register_config(py::module_& m);
void register_handle(py::module_& m);
void register_status(py::module_& m);
void register_rows(py::module_& m);
void register_schema(py::module_& m);
void register_test_helpers(py::module_& m);
// The private names the kvex package is built on.
void register_private(py::module_& m);

// Re-publishes the methods of a registered class whose text signature begins
// with "($self" as CPython method descriptors, and its static methods as
// plain functions, so inspect and help() show their parameters as written.
void publish_methods(py::handle cls);

}  // namespace kvex::py_face
