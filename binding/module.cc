// The module `_quorrel_native`: its initialiser and its members.
//
// Single-phase initialisation, built once per process. The first interpreter
// that imports the module owns it: a repeated initialisation there (a
// re-import after the module left sys.modules, importlib.reload) returns the
// very same module object, and an import from any other interpreter of the
// process raises ImportError. The module keeps no per-module state, so m_size
// is 0 rather than -1: with -1 the interpreter would hand later importers a
// copy of the first module's namespace without calling the initialiser, and
// neither rule above could be kept.
//
// Members are registered in a fixed order, and each registration appends the
// member's name to `__all__`.
#include <cstdint>

#include "binding/errors.h"
#include "binding/python.h"
#include "binding/registry.h"

namespace quorrel::binding {
namespace {

constexpr const char* kModuleName = "_quorrel_native";

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    kModuleName,
    "",  // the module's documentation is empty
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// The module object, one strong reference held for the life of the process,
// and the interpreter that built it.
PyObject* the_module = nullptr;
std::int64_t owner_interpreter = -1;

PyObject* native_available(PyObject* /*module*/) { Py_RETURN_TRUE; }

// The members in their registration order.
bool add_members(PyObject* module) {
  static PyMethodDef native_available_definition =
      no_arguments_method<&native_available>("native_available", "native_available()\n--\n\n");
  return add_function(module, &native_available_definition);
}

PyObject* initialise() {
  const std::int64_t interpreter = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (interpreter < 0) return nullptr;
  if (the_module != nullptr) {
    if (interpreter != owner_interpreter) {
      PyErr_SetString(PyExc_ImportError,
                      "_quorrel_native can only be imported by the first interpreter that imported it; "
                      "sub-interpreters are not supported");
      return nullptr;
    }
    return Py_NewRef(the_module);
  }
  if (!init_panic_exception(kModuleName)) return nullptr;
  Ref module(PyModule_Create(&module_definition));
  if (!module) return nullptr;
  // A member that fails to register fails the import; the half-built module
  // is dropped and the next import starts over.
  if (!add_members(module.get())) return nullptr;
  the_module = Py_NewRef(module.get());
  owner_interpreter = interpreter;
  return module.release();
}

}  // namespace
}  // namespace quorrel::binding

PyMODINIT_FUNC PyInit__quorrel_native() {
  return quorrel::binding::guard([] { return quorrel::binding::initialise(); });
}
