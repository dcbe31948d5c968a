/*
 * Registers module members and keeps the module's `__all__` list in registration order, creating
 * it on the first registration.
 */
#include "binding/registry.h"

namespace quorrel::binding {

bool add_member(PyObject* module, const char* name, PyObject* object) noexcept {
  // Taken into a Ref at once so the object is released on every failure path.
  Ref member(object);
  if (!member) return false;
  PyObject* dict = PyModule_GetDict(module);  // borrowed
  if (dict == nullptr) return false;
  PyObject* all = PyDict_GetItemString(dict, "__all__");  // borrowed
  Ref created;
  if (all == nullptr) {
    created = Ref(PyList_New(0));
    if (!created) return false;
    if (PyModule_AddObjectRef(module, "__all__", created.get()) < 0) return false;
    all = created.get();
  }
  // The name is appended to `__all__` only after the member itself is added.
  if (PyModule_AddObjectRef(module, name, member.get()) < 0) return false;
  Ref member_name(PyUnicode_FromString(name));
  if (!member_name) return false;
  return PyList_Append(all, member_name.get()) == 0;
}

bool add_function(PyObject* module, PyMethodDef* definition) noexcept {
  Ref module_name(PyModule_GetNameObject(module));
  if (!module_name) return false;
  // A null from PyCFunction_NewEx reaches add_member, which reports the failure.
  return add_member(module, definition->ml_name, PyCFunction_NewEx(definition, nullptr, module_name.get()));
}

}  // namespace quorrel::binding
