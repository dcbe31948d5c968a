// The request event of a caller's request: the action, principal and
// resource texts and a JSON object of inputs become the one event of kind
// "request" that the authorizer observes.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "src/authorize/json.h"
#include "src/interpreter/value.h"

namespace quorrel::authorize {

// A request input that is refused: `input_json` is no JSON text (the JSON
// reader's message) or not a JSON object. Callers report it as the caller's
// mistake (the Python binding raises ValueError with the message).
struct InputError {
  explicit InputError(std::string message) : message(std::move(message)) {}
  // Implicit, so the JSON reader's refusal travels up as an InputError.
  InputError(JsonError error) : message(std::move(error.message)) {}
  std::string message;
  friend bool operator==(const InputError&, const InputError&) = default;
};

// The request event: kind "request", timestamp 0, the action text split into
// type path and id, no entity records. A principal or resource text in the
// entity form Type::"id" sets the scope entry and the field "callerPrincipal"
// or "callerResource"; any other text leaves both unset (the authorizer
// decides what that means). Every member of the `input_json` object, converted
// to its runtime value, goes into the record under "input" of both the fields
// and the request context; an empty object adds neither.
//
// The event is returned by value: the caller moves it into the log.
[[nodiscard]] std::expected<interpreter::Event, InputError> request_event(std::string_view action,
                                                                          std::string_view principal,
                                                                          std::string_view resource,
                                                                          std::string_view input_json);

}  // namespace quorrel::authorize
