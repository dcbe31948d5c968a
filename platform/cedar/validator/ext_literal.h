// Validation of the string literals given to the extension constructors
// (`decimal`, `ip`, `datetime`, `duration`): the validator rejects a literal
// the constructor would refuse at run time, with Cedar's text and help.
// The formats:
//   decimal   -?D+.D{1,4}, within -922337203685477.5808 .. 922337203685477.5807
//   ip        IPv4 dotted quad (no leading zeros) or IPv6, optional /prefix
//   datetime  YYYY-MM-DD, optionally THH:MM:SS then Z, .SSSZ, (+|-)HHMM or .SSS(+|-)HHMM
//   duration  -? then quantity-unit pairs in the order d h m s ms, each at most once
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace cedar::validation {

struct ExtLiteralError {
  std::string message;  // "failed to parse as a decimal value: `\"1\"`"
  std::string help;
};

// Nothing when `text` is a valid argument of the constructor `name` (or the
// name is not a constructor).
std::optional<ExtLiteralError> check_extension_literal(std::string_view name, std::string_view text);

}  // namespace cedar::validation
