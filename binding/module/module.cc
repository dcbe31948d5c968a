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
// member's name to `__all__`. Every member carries a docstring: the text
// signature ("name(parameters)\n--\n\n", which the interpreter turns into
// `__text_signature__`) followed by a summary.
#include <cstdint>

#include "binding/arguments.h"
#include "binding/errors.h"
#include "binding/module/native_authorizer.h"
#include "binding/python.h"
#include "binding/registry.h"
#include "binding/stack.h"
#include "src/entry/entry.h"

namespace quorrel::binding {
namespace {

constexpr const char* kModuleName = "_quorrel_native";

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    kModuleName,
    "Quorrel authorization policies: Cedar-like policies with temporal conditions\n"
    "over a log of past events.\n\n"
    "Every function takes texts: the policies, the service's Cedar schema and an\n"
    "event schema (None selects the built-in default). A policy set that does not\n"
    "load raises RuntimeError; a broken internal invariant raises PanicException.",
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

PyObject* raise_call_error(const api::CallError& e) {
  return e.input ? raise_error(PyExc_ValueError, e.text) : raise_library_error(e.text);
}

constexpr Signature<3> kLowerToCedar{
    "lower_to_cedar", {"policy_source", "policy_schema_source", "event_schema_source"}, 2};
constexpr Signature<3> kCedarSchema{
    "cedar_schema", {"policy_source", "policy_schema_source", "event_schema_source"}, 2};
constexpr Signature<3> kValidatePolicy{
    "validate_policy", {"policy_source", "policy_schema_source", "event_schema_source"}, 2};
constexpr Signature<4> kReplay{
    "replay", {"policy_source", "policy_schema_source", "trace_source", "event_schema_source"}, 3};
constexpr Signature<7> kAuthorizeRequest{
    "authorize_request",
    {"policy_source", "policy_schema_source", "action", "principal", "resource", "input_json", "event_schema_source"},
    6};

PyObject* text_result(const std::expected<std::string, api::CallError>& r) {
  return r ? new_str(*r) : raise_call_error(r.error());
}

PyObject* lower_to_cedar(PyObject*, PyObject* args, PyObject* kwargs) {
  auto t = bind_text_arguments(kLowerToCedar, args, kwargs);
  if (!t) return nullptr;
  return text_result(with_deep_stack([&] { return api::lower_to_cedar(*(*t)[0], *(*t)[1], (*t)[2]); }));
}

PyObject* cedar_schema(PyObject*, PyObject* args, PyObject* kwargs) {
  auto t = bind_text_arguments(kCedarSchema, args, kwargs);
  if (!t) return nullptr;
  return text_result(with_deep_stack([&] { return api::cedar_schema(*(*t)[0], *(*t)[1], (*t)[2]); }));
}

PyObject* str_list(const std::vector<std::string>& texts) {
  Ref list(PyList_New(0));
  if (!list) return nullptr;
  for (const std::string& text : texts) {
    Ref item(new_str(text));
    if (!item || PyList_Append(list.get(), item.get()) != 0) return nullptr;
  }
  return list.release();
}

PyObject* validate_policy(PyObject*, PyObject* args, PyObject* kwargs) {
  auto t = bind_text_arguments(kValidatePolicy, args, kwargs);
  if (!t) return nullptr;
  auto report = with_deep_stack([&] { return api::validate_policy(*(*t)[0], *(*t)[1], (*t)[2]); });
  if (!report) return raise_call_error(report.error());
  Ref dict(PyDict_New());
  if (!dict) return nullptr;
  if (PyDict_SetItemString(dict.get(), "passed", report->passed ? Py_True : Py_False) != 0) return nullptr;
  Ref errors(str_list(report->errors));
  if (!errors || PyDict_SetItemString(dict.get(), "errors", errors.get()) != 0) return nullptr;
  Ref warnings(str_list(report->warnings));
  if (!warnings || PyDict_SetItemString(dict.get(), "warnings", warnings.get()) != 0) return nullptr;
  return dict.release();
}

PyObject* replay(PyObject*, PyObject* args, PyObject* kwargs) {
  auto t = bind_text_arguments(kReplay, args, kwargs);
  if (!t) return nullptr;
  return text_result(with_deep_stack([&] { return api::replay(*(*t)[0], *(*t)[1], *(*t)[2], (*t)[3]); }));
}

PyObject* authorize_request(PyObject*, PyObject* args, PyObject* kwargs) {
  auto t = bind_text_arguments(kAuthorizeRequest, args, kwargs);
  if (!t) return nullptr;
  auto decision = with_deep_stack([&] {
    return api::authorize_request(*(*t)[0], *(*t)[1], {*(*t)[2], *(*t)[3], *(*t)[4], *(*t)[5]}, (*t)[6]);
  });
  return decision ? new_str(*decision) : raise_call_error(decision.error());
}

// The members in their registration order.
bool add_members(PyObject* module) {
  if (!add_member(module, "NativeAuthorizer", native_authorizer_type())) return false;
  static PyMethodDef definitions[] = {
      no_arguments_method<&native_available>("native_available",
                                             "native_available()\n--\n\n"
                                             "Return True: the native engine is built in and loaded."),
      keywords_method<&lower_to_cedar>(
          "lower_to_cedar",
          "lower_to_cedar(policy_source, policy_schema_source, event_schema_source=None)\n--\n\n"
          "Return the Cedar policies the policy set lowers to, one per line.\n\n"
          "Each temporal block becomes a Boolean context attribute. Raises\n"
          "RuntimeError when the policies or a schema do not load."),
      keywords_method<&cedar_schema>(
          "cedar_schema",
          "cedar_schema(policy_source, policy_schema_source, event_schema_source=None)\n--\n\n"
          "Return the Cedar schema with the context attributes the lowering adds.\n\n"
          "Raises RuntimeError when the policies or a schema do not load."),
      keywords_method<&validate_policy>(
          "validate_policy",
          "validate_policy(policy_source, policy_schema_source, event_schema_source=None)\n--\n\n"
          "Validate the policy set against the Cedar schema and the event schema.\n\n"
          "Returns {'passed': bool, 'errors': [str], 'warnings': [str]}. Raises\n"
          "RuntimeError when the policies or a schema do not load."),
      keywords_method<&replay>(
          "replay",
          "replay(policy_source, policy_schema_source, trace_source, event_schema_source=None)\n--\n\n"
          "Feed a trace's events to a fresh authorizer; return one line per decision.\n\n"
          "Each line reads '@TIMESTAMP (time point I): true' (Allow) or '... false'\n"
          "(Deny). Raises RuntimeError naming the first line that does not read."),
      keywords_method<&authorize_request>(
          "authorize_request",
          "authorize_request(policy_source, policy_schema_source, action, principal, resource, input_json, "
          "event_schema_source=None)\n--\n\n"
          "Decide one request with a fresh authorizer (no history).\n\n"
          "Returns 'Allow', 'Deny' or 'NoDecision'. The action is written 'Action::read'\n"
          "(the id unquoted), principal and resource as 'User::\"alice\"'; input_json is\n"
          "a JSON object (ValueError otherwise) whose members become context.input."),
  };
  for (PyMethodDef& definition : definitions) {
    if (!add_function(module, &definition)) return false;
  }
  // Created before the module by initialise(); named so that callers can
  // write `except _quorrel_native.PanicException`. It stays out of `__all__`,
  // which names the module's seven entry points.
  return PyModule_AddObjectRef(module, "PanicException", panic_exception_type()) == 0;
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

// The entry point the import system looks up by name in the shared object.
PyMODINIT_FUNC PyInit__quorrel_native();
PyMODINIT_FUNC PyInit__quorrel_native() {
  return quorrel::binding::guard([] { return quorrel::binding::initialise(); });
}
