// The typechecker's signatures of Cedar's extension functions: the four
// constructors (called as functions) and the methods of decimal, ipaddr,
// datetime and duration, with argument types (receiver first for methods)
// and result type. Type names: "Bool", "Long", "String" or an extension type.
#pragma once

#include <span>
#include <string_view>

namespace cedar::validation {

struct ExtSignature {
  std::string_view name;
  bool constructor;
  std::span<const std::string_view> args;
  std::string_view result;
};

// The signature of the extension function of that unqualified name, if any.
const ExtSignature* find_ext_signature(std::string_view name);

}  // namespace cedar::validation
