#include "binding/errors.h"

#include <cstdio>
#include <exception>
#include <new>
#include <string>

#include "platform/base/assert.h"

namespace quorrel::binding {
namespace {

// Process-wide, created once and never released: an exception class must
// outlive every exception object of it, and those can outlive the module.
PyObject* panic_type = nullptr;
const char* panic_module = "";

constexpr const char* kPanicDoc =
    "A broken internal invariant of the native library ended the call.\n\n"
    "It derives from BaseException, so `except Exception` does not catch it.\n"
    "Its argument is the message, also written to standard error.";

constexpr std::string_view kUnknownException = "an unknown C++ exception reached the Python boundary";

// A new str of `text`; invalid UTF-8 becomes U+FFFD instead of failing.
PyObject* lenient_str(std::string_view text) noexcept {
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

void write_panic_report(std::string_view message) noexcept {
  // Straight to the process's standard error (not sys.stderr): the report
  // must get out even when Python-level streams are replaced or broken.
  std::fputs(panic_module, stderr);
  std::fputs(" panicked: ", stderr);
  std::fwrite(message.data(), 1, message.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

}  // namespace

bool init_panic_exception(const char* module_name) noexcept {
  if (panic_type != nullptr) return true;
  std::string qualified;
  try {
    qualified = std::string(module_name) + ".PanicException";
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return false;
  }
  panic_type = PyErr_NewExceptionWithDoc(qualified.c_str(), kPanicDoc, PyExc_BaseException, nullptr);
  if (panic_type == nullptr) return false;
  panic_module = module_name;
  return true;
}

PyObject* panic_exception_type() noexcept { return panic_type; }

std::nullptr_t raise_panic(std::string_view message) noexcept {
  write_panic_report(message);
  // Before init the module cannot have run any entry point but its
  // initialiser; SystemError still stops that call instead of crashing.
  return raise_error(panic_type != nullptr ? panic_type : PyExc_SystemError, message);
}

std::nullptr_t raise_library_error(std::string_view display_text) noexcept {
  return raise_error(PyExc_RuntimeError, display_text);
}

std::nullptr_t raise_error(PyObject* type, std::string_view message) noexcept {
  Ref text(lenient_str(message));
  if (!text) return nullptr;  // MemoryError is set
  // A str value (never a tuple) becomes the exception's single argument.
  PyErr_SetObject(type, text.get());
  return nullptr;
}

void set_error_from_current_exception() noexcept {
  // The C++ failure decides the outcome; a Python error the body may have
  // left pending is dropped so no API below runs with an error set.
  PyErr_Clear();
  try {
    throw;
  } catch (const InvariantViolation& violation) {
    raise_panic(violation.what());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& error) {
    raise_panic(error.what());
  } catch (...) {
    raise_panic(kUnknownException);
  }
}

}  // namespace quorrel::binding
