// Argument binding and conversion shared by every callable of the module.
//
// A call is handled in two steps:
//   1. bind: the positional and keyword arguments are matched to the
//      parameter list. Every parameter is positional-or-keyword, the first
//      `required` ones are required and the rest default to None. Arity and
//      keyword problems raise TypeError in the interpreter's own wording
//      (the binding is done by PyArg_ParseTupleAndKeywords), before any
//      argument is converted.
//   2. convert: each parameter in parameter order; the first failure raises
//      and the later arguments are not looked at. A text must be a str (a
//      subclass is fine; bytes and everything else are refused with
//      TypeError "argument '<name>': '<type>' object cannot be converted to
//      'str'", whose __cause__ is the conversion error); a str holding a lone
//      surrogate raises the interpreter's own UnicodeEncodeError unchanged.
//      A defaulted parameter that is absent or None is "not given".
//
// Converted texts are views of the UTF-8 form CPython caches inside the str
// object: they hold any byte, NUL included, and stay valid while the argument
// objects do, i.e. for the whole call.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "binding/python.h"

namespace quorrel::binding {

// The parameter list of one callable. `function` names it in the binding
// errors ("lower_to_cedar() takes at most 3 arguments (4 given)").
template <std::size_t N>
struct Signature {
  const char* function;
  std::array<const char*, N> parameters;
  std::size_t required;
};

namespace detail {
// The PyArg_ParseTupleAndKeywords format: one "O" per parameter, "|" before
// the first defaulted one, then ":" and the function name.
std::string binding_format(std::size_t count, std::size_t required, const char* function);
}  // namespace detail

// Step 1. On success `out` holds the bound objects (borrowed; nullptr for an
// absent defaulted parameter) and true is returned; otherwise TypeError is set.
template <std::size_t N>
bool bind_arguments(const Signature<N>& signature, PyObject* args, PyObject* kwargs, std::array<PyObject*, N>& out) {
  static_assert(N > 0, "a callable without parameters uses METH_NOARGS");
  const std::string format = detail::binding_format(N, signature.required, signature.function);
  // The interpreter's prototype takes char** although it never writes to it.
  std::array<char*, N + 1> keywords{};
  for (std::size_t i = 0; i < N; ++i) keywords[i] = const_cast<char*>(signature.parameters[i]);
  out.fill(nullptr);
  return std::apply(
      [&](auto&... slot) {
        return PyArg_ParseTupleAndKeywords(args, kwargs, format.c_str(), keywords.data(), &slot...) != 0;
      },
      out);
}

// Step 2 for a required text parameter. Returns false with the exception set.
bool convert_text(const char* parameter, PyObject* object, std::string_view& out) noexcept;

// Step 2 for a defaulted text parameter: absent (nullptr) or None leaves `out`
// empty. Returns false with the exception set.
bool convert_optional_text(const char* parameter, PyObject* object, std::optional<std::string_view>& out) noexcept;

// The converted arguments of a callable whose parameters are all texts:
// required ones always hold a value, defaulted ones only when given.
template <std::size_t N>
using TextArguments = std::array<std::optional<std::string_view>, N>;

// Steps 1 and 2 for a callable whose parameters are all texts (every function
// of the module, the NativeAuthorizer constructor and its method). Returns
// nothing with the exception set on failure.
template <std::size_t N>
std::optional<TextArguments<N>> bind_text_arguments(const Signature<N>& signature, PyObject* args, PyObject* kwargs) {
  std::array<PyObject*, N> bound;
  if (!bind_arguments(signature, args, kwargs, bound)) return std::nullopt;
  TextArguments<N> texts;
  for (std::size_t i = 0; i < N; ++i) {
    if (i < signature.required) {
      std::string_view text;
      if (!convert_text(signature.parameters[i], bound[i], text)) return std::nullopt;
      texts[i] = text;
    } else if (!convert_optional_text(signature.parameters[i], bound[i], texts[i])) {
      return std::nullopt;
    }
  }
  return texts;
}

// A new str holding `text`, which must be valid UTF-8 (a library result);
// nullptr with UnicodeDecodeError set otherwise.
PyObject* new_str(std::string_view text) noexcept;

}  // namespace quorrel::binding
