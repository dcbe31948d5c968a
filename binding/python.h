// The binding's one way into the CPython headers, and an owning reference.
//
// Everything in binding/ is built against the limited C API of 3.11
// (Py_LIMITED_API=0x030B0000, set by the build), so one build of the module
// loads into every later 3.x. This header refuses to compile without that
// define, so no file can slip into the full API by including <Python.h> in a
// different way.
//
// Every function of binding/ runs with the interpreter lock held.
#pragma once

#ifndef Py_LIMITED_API
#error "binding/ is built against the limited C API; the build sets Py_LIMITED_API"
#endif

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace quorrel::binding {

// An owned (strong) reference to a Python object, or none. Released on
// destruction, also while a C++ exception unwinds through an entry point.
class Ref {
 public:
  Ref() = default;
  // Takes over `owned`, a new reference (or nullptr).
  explicit Ref(PyObject* owned) noexcept : object_(owned) {}
  // Adds a reference to a borrowed object.
  static Ref borrow(PyObject* borrowed) noexcept {
    Py_XINCREF(borrowed);
    return Ref(borrowed);
  }

  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) {
      Py_XDECREF(object_);
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  ~Ref() { Py_XDECREF(object_); }

  PyObject* get() const noexcept { return object_; }
  // Hands the reference to the caller (e.g. to return it to the interpreter).
  PyObject* release() noexcept { return std::exchange(object_, nullptr); }
  explicit operator bool() const noexcept { return object_ != nullptr; }

 private:
  PyObject* object_ = nullptr;
};

}  // namespace quorrel::binding
