#include "binding/module/native_authorizer.h"

#include <memory>
#include <new>

#include "binding/arguments.h"
#include "binding/errors.h"
#include "binding/registry.h"
#include "binding/stack.h"
#include "binding/thread.h"
#include "src/entry/entry.h"

namespace quorrel::binding {
namespace {

// The instance layout. The native members are constructed in tp_new and
// destroyed in tp_dealloc; the interpreter only sees the header.
struct NativeAuthorizerObject {
  PyObject_HEAD authorize::Authorizer* authorizer;
  OwnerThread owner;
  bool borrowed;
};

PyObject* the_type = nullptr;

constexpr Signature<3> kConstructor{
    "NativeAuthorizer", {"policy_source", "policy_schema_source", "event_schema_source"}, 2};
constexpr Signature<4> kMethod{"authorize_request", {"action", "principal", "resource", "input_json"}, 4};

PyObject* raise_call_error(const api::CallError& e) {
  return e.input ? raise_error(PyExc_ValueError, e.text) : raise_library_error(e.text);
}

PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  auto texts = bind_text_arguments(kConstructor, args, kwargs);
  if (!texts) return nullptr;
  auto built = with_deep_stack([&] { return api::new_authorizer(*(*texts)[0], *(*texts)[1], (*texts)[2]); });
  if (!built) return raise_call_error(built.error());
  auto authorizer = std::make_unique<authorize::Authorizer>(std::move(*built));
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* self = alloc(type, 0);
  if (self == nullptr) return nullptr;
  auto* object = reinterpret_cast<NativeAuthorizerObject*>(self);
  new (&object->owner) OwnerThread();
  object->borrowed = false;
  object->authorizer = authorizer.release();
  return self;
}

PyObject* new_entry(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  return guard([&] { return construct(type, args, kwargs); });
}

// Freed on any thread: every touch of the instance happens under the
// interpreter lock, so releasing the authorizer from another thread is safe.
// The drop on a foreign thread is still reported, as for any unsendable
// object.
void dealloc(PyObject* self) noexcept {
  guard([&] {
    auto* object = reinterpret_cast<NativeAuthorizerObject*>(self);
    if (!object->owner.is_current()) {
      PyErr_SetString(PyExc_RuntimeError,
                      "quorrel_py_native::NativeAuthorizer is unsendable, but is being dropped on another thread");
      // The instance is being freed, so the report must not hold it.
      PyErr_WriteUnraisable(nullptr);
    }
    delete std::exchange(object->authorizer, nullptr);
  });
  if (PyErr_Occurred()) PyErr_WriteUnraisable(nullptr);
  PyTypeObject* type = Py_TYPE(self);
  auto free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_slot(self);
  Py_DECREF(type);
}

// Steps 2 to 8 of a call, once its arguments are bound: the receiver, the
// owning thread, the borrow, the conversions, the decision.
PyObject* authorize(PyObject* receiver, const std::array<PyObject*, 4>& bound) {
  if (!PyObject_TypeCheck(receiver, reinterpret_cast<PyTypeObject*>(the_type))) {
    Ref type_name(PyType_GetName(Py_TYPE(receiver)));
    if (type_name) {
      PyErr_Format(PyExc_TypeError, "argument 'self': '%U' object cannot be converted to 'NativeAuthorizer'",
                   type_name.get());
    }
    return nullptr;
  }
  auto* object = reinterpret_cast<NativeAuthorizerObject*>(receiver);
  if (!object->owner.is_current()) {
    return raise_panic("quorrel_py_native::NativeAuthorizer is unsendable, but sent to another thread");
  }
  if (object->borrowed) return raise_error(PyExc_RuntimeError, "Already borrowed");
  object->borrowed = true;
  struct Release {
    bool& flag;
    ~Release() { flag = false; }
  } release{object->borrowed};
  api::RequestTexts request;
  std::string_view* fields[] = {&request.action, &request.principal, &request.resource, &request.input_json};
  for (std::size_t i = 0; i < 4; ++i) {
    if (!convert_text(kMethod.parameters[i], bound[i], *fields[i])) return nullptr;
  }
  auto decision = with_deep_stack([&] { return api::authorize_with(*object->authorizer, request); });
  if (!decision) return raise_call_error(decision.error());
  return new_str(*decision);
}

// `instance.authorize_request(...)`: the instance is bound as `self`.
PyObject* bound_method(PyObject* self, PyObject* args, PyObject* kwargs) {
  std::array<PyObject*, 4> bound;
  if (!bind_arguments(kMethod, args, kwargs, bound)) return nullptr;
  return authorize(self, bound);
}

// `NativeAuthorizer.authorize_request(receiver, ...)`: the receiver is the
// first positional argument and is only looked at once the call's arity is
// known to be right. (A method descriptor would check the receiver's type
// before anything else.)
PyObject* unbound_method(PyObject* /*the type*/, PyObject* args, PyObject* kwargs) {
  if (PyTuple_Size(args) < 1) {
    return raise_error(PyExc_TypeError, "unbound method NativeAuthorizer.authorize_request() needs an argument");
  }
  // The bound arguments are borrowed from `rest`, which lives for the call.
  Ref rest(PyTuple_GetSlice(args, 1, PyTuple_Size(args)));
  if (!rest) return nullptr;
  std::array<PyObject*, 4> bound;
  if (!bind_arguments(kMethod, rest.get(), kwargs, bound)) return nullptr;
  return authorize(PyTuple_GetItem(args, 0), bound);
}

// Looked up on an instance, `authorize_request` is the bound method; every
// other name is looked up as usual.
PyMethodDef bound_definition = keywords_method<&bound_method>(
    "authorize_request", "authorize_request($self, action, principal, resource, input_json)\n--\n\n");

PyObject* getattro(PyObject* self, PyObject* name) noexcept {
  if (PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, "authorize_request") == 0) {
    return PyCFunction_NewEx(&bound_definition, self, nullptr);
  }
  return PyObject_GenericGetAttr(self, name);
}

// The class attribute is a static function that takes the receiver as its
// first argument; an instance never reaches it (see getattro).
PyMethodDef static_definition() noexcept {
  PyMethodDef d = keywords_method<&unbound_method>(
      "authorize_request", "authorize_request(self, /, action, principal, resource, input_json)\n--\n\n");
  d.ml_flags |= METH_STATIC;
  return d;
}

PyMethodDef methods[] = {
    static_definition(),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&new_entry)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc)},
    {Py_tp_methods, methods},
    {Py_tp_getattro, reinterpret_cast<void*>(&getattro)},
    {Py_tp_doc,
     const_cast<char*>("NativeAuthorizer(policy_source, policy_schema_source, event_schema_source=None)\n--\n\n")},
    {0, nullptr},
};

// The qualified name gives the class its `__module__`; `__name__` and
// `__qualname__` are "NativeAuthorizer".
PyType_Spec type_desc = {
    "_quorrel_native.NativeAuthorizer",
    static_cast<int>(sizeof(NativeAuthorizerObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    slots,
};

}  // namespace

PyObject* native_authorizer_type() noexcept {
  if (the_type == nullptr) the_type = PyType_FromSpec(&type_desc);
  return the_type == nullptr ? nullptr : Py_NewRef(the_type);
}

}  // namespace quorrel::binding
