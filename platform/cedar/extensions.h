// The registry of Cedar's extension functions: the four constructors
// (called as functions) and the eighteen methods of the decimal, ipaddr,
// datetime and duration types, with their arity and argument types.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace cedar {

enum class CallStyle : std::uint8_t { Function, Method };

struct ExtensionFunction {
  std::string_view name;
  CallStyle style;
  // Argument type names, receiver first for methods: "String", "Long",
  // "Bool" or an extension type ("decimal", "ipaddr", "datetime", "duration").
  std::span<const std::string_view> arg_types;
  std::string_view return_type;
  std::size_t arity() const { return arg_types.size(); }
};

// All 22 extension functions, constructors first.
std::span<const ExtensionFunction> extension_functions();

// The extension function of that (unqualified) name, if any.
const ExtensionFunction* find_extension_function(std::string_view name);

// The six builtin methods that are operators, not extension functions:
// isEmpty, contains, containsAll, containsAny, getTag, hasTag.
std::span<const std::string_view> builtin_method_names();

// The four extension type names.
std::span<const std::string_view> extension_type_names();

}  // namespace cedar
