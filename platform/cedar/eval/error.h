// The failure of a Cedar runtime operation: Cedar's display text and, where
// Cedar gives one, its help text.
#pragma once

#include <optional>
#include <string>

namespace cedar {

struct EvalError {
  std::string message;
  std::optional<std::string> help;

  friend bool operator==(const EvalError&, const EvalError&) = default;
};

}  // namespace cedar
