// The refusal of a Cedar text reader (identifiers, names, uids, escapes):
// Cedar's own display text of the first error, with its help when it has one.
#pragma once

#include <optional>
#include <string>

namespace cedar {

struct ParseError {
  std::string message;
  std::optional<std::string> help;

  friend bool operator==(const ParseError&, const ParseError&) = default;
};

}  // namespace cedar
