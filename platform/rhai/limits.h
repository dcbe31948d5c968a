// The engine's resource limits. Zero means unlimited where noted.
#pragma once

#include <cstddef>
#include <cstdint>

namespace rhai {

struct Limits {
  std::uint64_t max_operations = 0;  // per run; 0: unlimited
  std::size_t max_call_levels = 64;  // nested script function calls
  std::size_t max_modules = SIZE_MAX;
  // Data sizes. A value's sizes include the arguments bound into its function
  // pointers (each one an array element). The variables that closures of a
  // run captured are held until the run ends, so they count together as one
  // more value: their number and their contents stay within these limits.
  std::size_t max_string_size = 0;  // bytes; 0: unlimited
  std::size_t max_array_size = 0;   // elements, nested arrays included; 0: unlimited
  std::size_t max_map_size = 0;     // properties, nested maps included; 0: unlimited
  // Nesting of expressions and blocks, at the top level and inside function
  // bodies. Never unlimited: evaluation recurses along the tree.
  std::size_t max_expr_depth = 64;
  std::size_t max_function_expr_depth = 32;
};

}  // namespace rhai
