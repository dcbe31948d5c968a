// Compiling a script text into an Ast.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "platform/rhai/ast.h"
#include "platform/rhai/limits.h"

namespace rhai {

struct ParseError {
  std::string message;
  Position pos;
  // The message with its position, as the engine reports it.
  std::string to_string() const;
};

// Parses a whole script. Literals larger than the size limits and nesting
// deeper than the depth limits are compile errors.
[[nodiscard]] std::expected<Ast, ParseError> parse_script(std::string_view text, const Limits& limits);

}  // namespace rhai
