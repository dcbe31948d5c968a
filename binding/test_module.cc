// `_quorrel_binding_test`: a test-only module that exercises the binding
// machinery through the same paths the real module's callables take, so the
// Python tests can reach argument binding, conversion and failure mapping
// before the library functions exist. Built beside `_quorrel_native` for the
// test suite only; it is never shipped and never part of `_quorrel_native`.
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

#include "binding/arguments.h"
#include "binding/errors.h"
#include "binding/python.h"
#include "binding/registry.h"
#include "binding/thread.h"
#include "platform/base/assert.h"

namespace quorrel::binding {
namespace {

constexpr const char* kModuleName = "_quorrel_binding_test";
constexpr const char* kThreadCapsule = "_quorrel_binding_test.OwnerThread";

// The converted texts as a tuple: str for a given text, None otherwise.
template <std::size_t N>
PyObject* texts_tuple(const TextArguments<N>& texts) {
  Ref tuple(PyTuple_New(N));
  if (!tuple) return nullptr;
  for (std::size_t i = 0; i < N; ++i) {
    PyObject* item = texts[i] ? new_str(*texts[i]) : Py_NewRef(Py_None);
    if (item == nullptr) return nullptr;
    PyTuple_SetItem(tuple.get(), static_cast<Py_ssize_t>(i), item);  // steals item
  }
  return tuple.release();
}

template <const auto& Sig>
PyObject* echo(PyObject*, PyObject* args, PyObject* kwargs) {
  auto texts = bind_text_arguments(Sig, args, kwargs);
  if (!texts) return nullptr;
  return texts_tuple(*texts);
}

// The shapes of the real callables.
constexpr Signature<3> kLowerLike{"lower_like", {"policy_source", "policy_schema_source", "event_schema_source"}, 2};
constexpr Signature<4> kReplayLike{
    "replay_like", {"policy_source", "policy_schema_source", "trace_source", "event_schema_source"}, 3};
constexpr Signature<7> kAuthorizeLike{
    "authorize_like",
    {"policy_source", "policy_schema_source", "action", "principal", "resource", "input_json", "event_schema_source"},
    6};
constexpr Signature<4> kMethodLike{"method_like", {"action", "principal", "resource", "input_json"}, 4};

// The one text argument of the failure helpers.
std::optional<std::string_view> message_argument(const char* function, PyObject* args, PyObject* kwargs) {
  const Signature<1> signature{function, {"message"}, 1};
  auto texts = bind_text_arguments(signature, args, kwargs);
  if (!texts) return std::nullopt;
  return (*texts)[0];
}

PyObject* invariant(PyObject*, PyObject* args, PyObject* kwargs) {
  auto message = message_argument("invariant", args, kwargs);
  if (!message) return nullptr;
  QUORREL_ASSERT(false, std::string(*message));
  return nullptr;
}

PyObject* std_exception(PyObject*, PyObject* args, PyObject* kwargs) {
  auto message = message_argument("std_exception", args, kwargs);
  if (!message) return nullptr;
  throw std::runtime_error(std::string(*message));
}

PyObject* library_error(PyObject*, PyObject* args, PyObject* kwargs) {
  auto message = message_argument("library_error", args, kwargs);
  if (!message) return nullptr;
  return raise_library_error(*message);
}

PyObject* bad_alloc(PyObject*) { throw std::bad_alloc(); }

PyObject* unknown_exception(PyObject*) { throw 42; }

// An exception thrown while Python objects are held: they are released
// while the exception unwinds, and the panic still reaches Python.
PyObject* invariant_holding_objects(PyObject*) {
  Ref held(PyList_New(0));
  if (!held) return nullptr;
  QUORREL_ASSERT(PyList_Size(held.get()) == 1, "a fresh list holds one item");
  return held.release();
}

void free_owner_thread(PyObject* capsule) {
  delete static_cast<OwnerThread*>(PyCapsule_GetPointer(capsule, kThreadCapsule));
}

// A capsule that remembers the calling thread.
PyObject* owner_thread(PyObject*) {
  auto owner = std::make_unique<OwnerThread>();
  PyObject* capsule = PyCapsule_New(owner.get(), kThreadCapsule, &free_owner_thread);
  if (capsule != nullptr) owner.release();
  return capsule;
}

// Whether the caller runs on the thread that made the capsule.
PyObject* on_owner_thread(PyObject*, PyObject* args, PyObject* kwargs) {
  const Signature<1> signature{"on_owner_thread", {"owner"}, 1};
  std::array<PyObject*, 1> bound;
  if (!bind_arguments(signature, args, kwargs, bound)) return nullptr;
  auto* owner = static_cast<OwnerThread*>(PyCapsule_GetPointer(bound[0], kThreadCapsule));
  if (owner == nullptr) return nullptr;
  return PyBool_FromLong(owner->is_current());
}

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT, kModuleName, "", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

bool add_members(PyObject* module) {
  static PyMethodDef definitions[] = {
      keywords_method<&echo<kLowerLike>>(
          "lower_like", "lower_like(policy_source, policy_schema_source, event_schema_source=None)\n--\n\n"),
      keywords_method<&echo<kReplayLike>>(
          "replay_like",
          "replay_like(policy_source, policy_schema_source, trace_source, event_schema_source=None)\n--\n\n"),
      keywords_method<&echo<kAuthorizeLike>>(
          "authorize_like",
          "authorize_like(policy_source, policy_schema_source, action, principal, resource, input_json, "
          "event_schema_source=None)\n--\n\n"),
      keywords_method<&echo<kMethodLike>>("method_like",
                                          "method_like(action, principal, resource, input_json)\n--\n\n"),
      keywords_method<&invariant>("invariant", "invariant(message)\n--\n\n"),
      keywords_method<&std_exception>("std_exception", "std_exception(message)\n--\n\n"),
      keywords_method<&library_error>("library_error", "library_error(message)\n--\n\n"),
      no_arguments_method<&bad_alloc>("bad_alloc", "bad_alloc()\n--\n\n"),
      no_arguments_method<&unknown_exception>("unknown_exception", "unknown_exception()\n--\n\n"),
      no_arguments_method<&invariant_holding_objects>("invariant_holding_objects",
                                                      "invariant_holding_objects()\n--\n\n"),
      no_arguments_method<&owner_thread>("owner_thread", "owner_thread()\n--\n\n"),
      keywords_method<&on_owner_thread>("on_owner_thread", "on_owner_thread(owner)\n--\n\n"),
  };
  for (PyMethodDef& definition : definitions) {
    if (!add_function(module, &definition)) return false;
  }
  // Exposed here (never in `_quorrel_native`) so the tests can name the class.
  return add_member(module, "PanicException", Py_NewRef(panic_exception_type()));
}

PyObject* initialise() {
  if (!init_panic_exception(kModuleName)) return nullptr;
  Ref module(PyModule_Create(&module_definition));
  if (!module || !add_members(module.get())) return nullptr;
  return module.release();
}

}  // namespace
}  // namespace quorrel::binding

// The entry point the import system looks up by name in the shared object.
PyMODINIT_FUNC PyInit__quorrel_binding_test();
PyMODINIT_FUNC PyInit__quorrel_binding_test() {
  return quorrel::binding::guard([] { return quorrel::binding::initialise(); });
}
