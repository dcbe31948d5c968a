// Building a module: its members, its `__all__`, and the method tables of
// the callables, with every callable's body run under guard().
//
// A callable's ml_doc starts with its text signature,
// "name(parameters)\n--\n\n", which the interpreter turns into
// `__text_signature__`; what follows becomes `__doc__` (None when nothing
// follows).
#pragma once

#include "binding/errors.h"
#include "binding/python.h"

namespace quorrel::binding {

// Adds `object` (a new reference, consumed in every case; nullptr means its
// creation failed and the error is already set) to `module` under `name`, and
// appends `name` to the module's list `__all__`, creating the list on the
// first registration. Returns false with an exception set on failure.
bool add_member(PyObject* module, const char* name, PyObject* object) noexcept;

// Creates a builtin function from `definition` (static storage: the function
// points into it for the life of the process), with `__module__` set to the
// module's name, and registers it with add_member.
bool add_function(PyObject* module, PyMethodDef* definition) noexcept;

using KeywordsBody = PyObject* (*)(PyObject* self, PyObject* args, PyObject* kwargs);
using NoArgumentsBody = PyObject* (*)(PyObject* self);

namespace detail {

template <KeywordsBody Body>
PyObject* keywords_entry(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  return guard([&] { return Body(self, args, kwargs); });
}

template <NoArgumentsBody Body>
PyObject* no_arguments_entry(PyObject* self, PyObject* /*always null*/) noexcept {
  return guard([&] { return Body(self); });
}

// PyMethodDef stores every calling convention as PyCFunction; the detour
// through a plain function pointer type keeps -Wcast-function-type quiet.
template <typename Function>
PyCFunction as_cfunction(Function function) noexcept {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

}  // namespace detail

// A callable taking positional-or-keyword arguments; Body binds them itself
// (bind_arguments / bind_text_arguments).
template <KeywordsBody Body>
PyMethodDef keywords_method(const char* name, const char* text_signature_doc) noexcept {
  return {name, detail::as_cfunction(&detail::keywords_entry<Body>), METH_VARARGS | METH_KEYWORDS, text_signature_doc};
}

// A callable taking no arguments at all; the interpreter refuses any
// argument, keyword included, with its own TypeError.
template <NoArgumentsBody Body>
PyMethodDef no_arguments_method(const char* name, const char* text_signature_doc) noexcept {
  return {name, detail::as_cfunction(&detail::no_arguments_entry<Body>), METH_NOARGS, text_signature_doc};
}

}  // namespace quorrel::binding
