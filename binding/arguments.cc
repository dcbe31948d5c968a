#include "binding/arguments.h"

namespace quorrel::binding {
namespace detail {

std::string binding_format(std::size_t count, std::size_t required, const char* function) {
  std::string format;
  for (std::size_t i = 0; i < count; ++i) {
    if (i == required) format += '|';
    format += 'O';
  }
  format += ':';
  format += function;
  return format;
}

}  // namespace detail

namespace {

// Raises TypeError "argument '<parameter>': <reason>" with the conversion
// error TypeError(<reason>) as its cause, as `raise ... from` would.
void raise_conversion_error(const char* parameter, PyObject* object) noexcept {
  Ref type_name(PyType_GetName(Py_TYPE(object)));
  if (!type_name) return;
  Ref reason(PyUnicode_FromFormat("'%U' object cannot be converted to 'str'", type_name.get()));
  if (!reason) return;
  Ref cause(PyObject_CallFunctionObjArgs(PyExc_TypeError, reason.get(), nullptr));
  if (!cause) return;
  Ref message(PyUnicode_FromFormat("argument '%s': %U", parameter, reason.get()));
  if (!message) return;
  Ref error(PyObject_CallFunctionObjArgs(PyExc_TypeError, message.get(), nullptr));
  if (!error) return;
  PyException_SetCause(error.get(), cause.release());  // steals the cause
  PyErr_SetObject(PyExc_TypeError, error.get());
}

}  // namespace

bool convert_text(const char* parameter, PyObject* object, std::string_view& out) noexcept {
  if (!PyUnicode_Check(object)) {
    raise_conversion_error(parameter, object);
    return false;
  }
  Py_ssize_t size = 0;
  // Lone surrogates make this fail with the interpreter's UnicodeEncodeError,
  // which is passed on as it is.
  const char* data = PyUnicode_AsUTF8AndSize(object, &size);
  if (data == nullptr) return false;
  out = std::string_view(data, static_cast<std::size_t>(size));
  return true;
}

bool convert_optional_text(const char* parameter, PyObject* object, std::optional<std::string_view>& out) noexcept {
  out.reset();
  if (object == nullptr || object == Py_None) return true;
  std::string_view text;
  if (!convert_text(parameter, object, text)) return false;
  out = text;
  return true;
}

PyObject* new_str(std::string_view text) noexcept {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

}  // namespace quorrel::binding
