// The built-in default macro library: four temporal aggregation macros that
// every policy set can call without declaring them. It is one constant text
// compiled into the library; a service schema without its own library text
// uses it, and a library text of the service replaces it entirely.
#pragma once

#include <string_view>

namespace quorrel::macros {

extern const std::string_view DEFAULT_MACROS;

}  // namespace quorrel::macros
