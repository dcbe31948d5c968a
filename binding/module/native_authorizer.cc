#include "binding/module/native_authorizer.h"

#include <memory>
#include <new>
#include <string_view>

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
// known to be right.
PyObject* unbound_method(PyObject* args, PyObject* kwargs) {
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

constexpr const char* kMethodDoc =
    "authorize_request($self, action, principal, resource, input_json)\n--\n\n"
    "Decide one request and log it; return 'Allow', 'Deny' or 'NoDecision'.\n\n"
    "The arguments are those of the module's authorize_request. Every request\n"
    "logged before, denied ones included, counts in temporal conditions.";

// What an instance's `authorize_request` is: a builtin method bound to it.
PyMethodDef bound_definition = keywords_method<&bound_method>("authorize_request", kMethodDoc);

// The class attribute `authorize_request`: a method descriptor of our own.
// The interpreter's method descriptor checks the receiver's type before the
// call's arity and with its own message; this one is called with the
// receiver as its first argument and checks it in the body (unbound_method).
// Looked up on an instance it gives the bound method; looked up on the class,
// itself. It has no `__set__`, so introspection lists it among the class's
// methods, with `__name__`, `__qualname__`, `__objclass__` and the text
// signature of a method. It holds no state: its one instance lives in the
// class's dictionary for the life of the process.
PyObject* descriptor_type = nullptr;

PyObject* descriptor_get(PyObject* self, PyObject* instance, PyObject* /*owner*/) noexcept {
  return guard([&]() -> PyObject* {
    if (instance == nullptr || instance == Py_None) return Py_NewRef(self);
    return PyCFunction_NewEx(&bound_definition, instance, nullptr);
  });
}

PyObject* descriptor_call(PyObject* /*self*/, PyObject* args, PyObject* kwargs) noexcept {
  return guard([&] { return unbound_method(args, kwargs); });
}

PyObject* descriptor_repr(PyObject* /*self*/) noexcept {
  return guard([&] { return new_str("<method 'authorize_request' of 'NativeAuthorizer' objects>"); });
}

void descriptor_dealloc(PyObject* self) noexcept {
  PyTypeObject* type = Py_TYPE(self);
  auto free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_slot(self);
  Py_DECREF(type);
}

PyObject* get_name(PyObject*, void*) noexcept {
  return guard([&] { return new_str("authorize_request"); });
}
PyObject* get_qualname(PyObject*, void*) noexcept {
  return guard([&] { return new_str("NativeAuthorizer.authorize_request"); });
}
// The part of the signature text after the name, as the interpreter derives
// it for its own builtins.
PyObject* get_text_signature(PyObject*, void*) noexcept {
  return guard([&] { return new_str("($self, action, principal, resource, input_json)"); });
}
// The docstring after the text signature, as the interpreter derives
// `__doc__` for its own builtins.
PyObject* get_doc(PyObject*, void*) noexcept {
  return guard([&] {
    constexpr std::string_view kDoc = kMethodDoc;
    return new_str(kDoc.substr(kDoc.find("\n--\n\n") + 5));
  });
}
PyObject* get_objclass(PyObject*, void*) noexcept { return Py_NewRef(the_type); }

PyGetSetDef descriptor_getset[] = {
    {"__name__", &get_name, nullptr, nullptr, nullptr},
    {"__qualname__", &get_qualname, nullptr, nullptr, nullptr},
    {"__text_signature__", &get_text_signature, nullptr, nullptr, nullptr},
    {"__doc__", &get_doc, nullptr, nullptr, nullptr},
    {"__objclass__", &get_objclass, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot descriptor_slots[] = {
    {Py_tp_descr_get, reinterpret_cast<void*>(&descriptor_get)},
    {Py_tp_call, reinterpret_cast<void*>(&descriptor_call)},
    {Py_tp_repr, reinterpret_cast<void*>(&descriptor_repr)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&descriptor_dealloc)},
    {Py_tp_getset, descriptor_getset},
    {0, nullptr},
};

PyType_Spec descriptor_desc = {
    "_quorrel_native.method_descriptor",
    0,
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    descriptor_slots,
};

// Puts the descriptor into the class's dictionary. A class made by PyType_FromSpec
// only gets the interpreter's own descriptors from its method table, and an
// immutable class refuses attribute assignment; so the descriptor goes into
// the dictionary itself, right after the class is made and before anything
// else can see it, and the class's attribute cache is told.
bool add_method(PyObject* type) noexcept {
  if (descriptor_type == nullptr) descriptor_type = PyType_FromSpec(&descriptor_desc);
  if (descriptor_type == nullptr) return false;
  auto alloc =
      reinterpret_cast<allocfunc>(PyType_GetSlot(reinterpret_cast<PyTypeObject*>(descriptor_type), Py_tp_alloc));
  Ref descriptor(alloc(reinterpret_cast<PyTypeObject*>(descriptor_type), 0));
  if (!descriptor) return false;
  Ref dict(PyObject_GenericGetDict(type, nullptr));
  if (!dict) return false;
  if (PyDict_SetItemString(dict.get(), "authorize_request", descriptor.get()) < 0) return false;
  PyType_Modified(reinterpret_cast<PyTypeObject*>(type));
  return true;
}

PyType_Slot slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&new_entry)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc)},
    {Py_tp_doc,
     const_cast<char*>("NativeAuthorizer(policy_source, policy_schema_source, event_schema_source=None)\n--\n\n"
                       "An authorizer that keeps every request it decides in its event log.\n\n"
                       "Its requests all have timestamp 0, so windows do not expire between\n"
                       "them. It belongs to the thread that made it; another thread's call\n"
                       "raises PanicException. Raises RuntimeError when the policies or a\n"
                       "schema do not load.")},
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
  if (the_type == nullptr) {
    Ref made(PyType_FromSpec(&type_desc));
    if (!made || !add_method(made.get())) return nullptr;
    the_type = made.release();
  }
  return Py_NewRef(the_type);
}

}  // namespace quorrel::binding
