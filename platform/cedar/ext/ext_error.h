// The failure of an extension constructor or method: Cedar's message and,
// where Cedar gives one, its help text. The evaluator prefixes the message
// with "error while evaluating `{function}` extension function: ".
#pragma once

#include <optional>
#include <string>

namespace cedar {

struct ExtError {
  std::string message;
  std::optional<std::string> help;

  friend bool operator==(const ExtError&, const ExtError&) = default;
};

}  // namespace cedar
