/*
 * Defines a Python class whose instances each own one authorizer, tied to the thread that created
 * them. tp_new binds three texts, builds the authorizer, then allocates the instance and
 * constructs its native members in place; tp_dealloc deletes the authorizer and frees the memory.
 * authorize_request binds four arguments, checks the receiver's type, its owning thread and a
 * borrow flag, converts the texts and returns the authorizer's decision as a string. The class
 * object is made on first request and cached in the_type.
 */
#include "binding/native_authorizer.h"

#include <memory>
#include <new>

#include "binding/arguments.h"
#include "binding/errors.h"
#include "binding/registry.h"
#include "binding/stack.h"
#include "binding/thread.h"
#include "src/api/entry.h"

namespace quorrel::binding {
namespace {

// The instance layout. The native members are constructed in tp_new and
// destroyed in tp_dealloc; the interpreter only sees the header.
struct NativeAuthorizerObject {
  PyObject_HEAD
  authorize::Authorizer* authorizer;
  // Records the creating thread; each call and the deallocation compare against it with
  // is_current.
  OwnerThread owner;
  // True only while an authorize_request call is running, so a re-entrant call on the same
  // instance raises "Already borrowed".
  bool borrowed;
};

// Held for the life of the process; authorize_request checks receivers against it.
PyObject* the_type = nullptr;

constexpr Signature<3> kConstructor{
    "NativeAuthorizer", {"policy_source", "policy_schema_source", "event_schema_source"}, 2};
constexpr Signature<4> kMethod{"authorize_request", {"action", "principal", "resource", "input_json"}, 4};

// Errors caused by the caller's input become ValueError; all others go through
// raise_library_error.
PyObject* raise_call_error(const api::CallError& e) {
  return e.input ? raise_error(PyExc_ValueError, e.text) : raise_library_error(e.text);
}

PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  auto texts = bind_text_arguments(kConstructor, args, kwargs);
  if (!texts) return nullptr;
  // The first two texts are dereferenced; the event schema text is passed on as it is, so an
  // absent one reaches new_authorizer unchanged.
  auto built = with_deep_stack([&] { return api::new_authorizer(*(*texts)[0], *(*texts)[1], (*texts)[2]); });
  if (!built) return raise_call_error(built.error());
  // The authorizer is built before allocation, so a policy set that fails to load never yields a
  // half-made instance; if alloc fails, the unique_ptr frees it.
  auto authorizer = std::make_unique<authorize::Authorizer>(std::move(*built));
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* self = alloc(type, 0);
  if (self == nullptr) return nullptr;
  auto* object = reinterpret_cast<NativeAuthorizerObject*>(self);
  // The allocator hands back raw memory, so owner is constructed in place here, on the creating
  // thread.
  new (&object->owner) OwnerThread();
  object->borrowed = false;
  // Ownership passes to the instance only once every other member is set.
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
  // Any error left after guard is reported as unraisable, since dealloc cannot return a failure.
  if (PyErr_Occurred()) PyErr_WriteUnraisable(nullptr);
  PyTypeObject* type = Py_TYPE(self);
  auto free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_slot(self);
  // An instance of a heap type holds a reference to its type, dropped only after the memory is
  // freed.
  Py_DECREF(type);
}

PyObject* authorize_request(PyObject* self, PyObject* args, PyObject* kwargs) {
  std::array<PyObject*, 4> bound;
  if (!bind_arguments(kMethod, args, kwargs, bound)) return nullptr;
  // Called through the class, self can be any object, so its type is checked before the cast.
  if (!PyObject_TypeCheck(self, reinterpret_cast<PyTypeObject*>(the_type))) {
    return raise_error(PyExc_TypeError, "'self' object cannot be converted to 'NativeAuthorizer'");
  }
  auto* object = reinterpret_cast<NativeAuthorizerObject*>(self);
  if (!object->owner.is_current()) {
    return raise_panic("quorrel_py_native::NativeAuthorizer is unsendable, but sent to another thread");
  }
  if (object->borrowed) return raise_error(PyExc_RuntimeError, "Already borrowed");
  object->borrowed = true;
  // The destructor clears the flag on every return path, conversion and decision failures
  // included.
  struct Release {
    bool& flag;
    ~Release() { flag = false; }
  } release{object->borrowed};
  api::RequestTexts request;
  // The fields are listed in kMethod's parameter order; the loop index pairs each with its bound
  // argument.
  std::string_view* fields[] = {&request.action, &request.principal, &request.resource, &request.input_json};
  for (std::size_t i = 0; i < 4; ++i) {
    if (!convert_text(kMethod.parameters[i], bound[i], *fields[i])) return nullptr;
  }
  auto decision = with_deep_stack([&] { return api::authorize_with(*object->authorizer, request); });
  if (!decision) return raise_call_error(decision.error());
  return new_str(*decision);
}

PyMethodDef methods[] = {
    keywords_method<&authorize_request>("authorize_request",
                                        "authorize_request($self, action, principal, resource, input_json)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&new_entry)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc)},
    {Py_tp_methods, methods},
    {Py_tp_doc,
     const_cast<char*>("NativeAuthorizer(policy_source, policy_schema_source, event_schema_source=None)\n--\n\n")},
    {0, nullptr},
};

PyType_Spec type_desc = {
    "NativeAuthorizer",
    static_cast<int>(sizeof(NativeAuthorizerObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    slots,
};

}  // namespace

PyObject* native_authorizer_type() noexcept {
  // A failed creation leaves the_type null, so the next call tries again.
  if (the_type == nullptr) the_type = PyType_FromSpec(&type_desc);
  return the_type == nullptr ? nullptr : Py_NewRef(the_type);
}

}  // namespace quorrel::binding
