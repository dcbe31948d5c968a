// How failures cross from the library into Python.
//
// The library reports ordinary failures as values; the entry points turn
// them into Python exceptions with the helpers below (a library `Error` is a
// RuntimeError carrying its display text as the single argument). The one
// C++ exception of the codebase, quorrel::InvariantViolation, marks a broken
// internal invariant: it reaches Python as the panic exception, a class
// deriving directly from BaseException so that `except Exception` handlers do
// not swallow it. Its report goes to standard error before it is raised.
//
// Every function the interpreter calls (module initialiser, functions,
// methods, slots) runs its body inside guard(), so no C++ exception ever
// unwinds into the interpreter:
//   quorrel::InvariantViolation -> panic exception with the invariant text
//   std::bad_alloc              -> MemoryError
//   any other std::exception    -> panic exception with what()
//   anything else               -> panic exception
#pragma once

#include <cstddef>
#include <string_view>
#include <type_traits>

#include "binding/python.h"

namespace quorrel::binding {

// Creates the panic exception class "<module_name>.PanicException", with its
// docstring (once per process; later calls keep the first class). Modules
// expose it by adding panic_exception_type() as a member. `module_name` must
// have static storage; it also prefixes the panic report. Returns false with
// a Python exception set when creation fails.
bool init_panic_exception(const char* module_name) noexcept;

// The panic exception class (borrowed), or nullptr before
// init_panic_exception succeeded.
PyObject* panic_exception_type() noexcept;

// Writes "<module> panicked: <message>" to standard error, then sets the
// panic exception with `message` as its only argument. Returns nullptr so an
// entry point can `return raise_panic(...)`.
std::nullptr_t raise_panic(std::string_view message) noexcept;

// Sets RuntimeError with the library error's display text as its single
// argument.
std::nullptr_t raise_library_error(std::string_view display_text) noexcept;

// Sets an exception of class `type` with `message` as its single argument.
// The text is decoded as UTF-8 with replacement characters, so a message that
// quotes a cut piece of source still raises the intended exception.
std::nullptr_t raise_error(PyObject* type, std::string_view message) noexcept;

// Maps the exception being handled to a Python exception (table above).
// Call only from inside a catch block.
void set_error_from_current_exception() noexcept;

// Runs `body` and returns its result; if it throws, sets the Python exception
// and returns the interpreter's failure value for the result type: nullptr
// for a pointer, -1 for int, nothing for void (the caller of a void slot,
// such as tp_dealloc, checks PyErr_Occurred itself).
template <typename Body>
auto guard(Body&& body) noexcept -> std::invoke_result_t<Body&> {
  using Result = std::invoke_result_t<Body&>;
  static_assert(std::is_void_v<Result> || std::is_pointer_v<Result> || std::is_same_v<Result, int>,
                "an entry point returns a pointer, int or nothing");
  try {
    return body();
  } catch (...) {
    set_error_from_current_exception();
    if constexpr (std::is_pointer_v<Result>) {
      return nullptr;
    } else if constexpr (std::is_same_v<Result, int>) {
      return -1;
    }
  }
}

}  // namespace quorrel::binding
