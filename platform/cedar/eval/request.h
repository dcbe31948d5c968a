// A Cedar request: principal, action and resource uids and the context, a
// record value. Built without a schema.
#pragma once

#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "platform/cedar/eval/error.h"
#include "platform/cedar/eval/value.h"
#include "platform/cedar/expr.h"

namespace cedar {

struct Request {
  EntityUIDRef principal, action, resource;
  Value context = Value::record({});
};

// Evaluates a restricted expression: literals, sets, records and calls of
// the extension constructors on literal arguments. Anything else is refused
// ("expression is not a restricted expression: ..."). Nesting past the
// limit is refused.
[[nodiscard]] std::expected<Value, EvalError> eval_restricted(const Expr& e);

// The context from (name, expression) pairs, in order; a repeated name is
// refused ("duplicate key `{name}` in context").
[[nodiscard]] std::expected<Value, EvalError> context_from_pairs(
    const std::vector<std::pair<std::string, Expr>>& pairs);

}  // namespace cedar
