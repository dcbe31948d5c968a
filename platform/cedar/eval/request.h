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

// As `context_from_pairs` over the pairs and the `known` entries together,
// where the known entries are values already (sorted by name, names unique)
// and so cannot fail: a name twice is refused (the smallest such name), then
// the pairs are evaluated in order. The known entries are moved into the
// context, which keeps their key strings; room reserved in `known` for the
// pairs saves a copy of it.
[[nodiscard]] std::expected<Value, EvalError> context_from_parts(const std::vector<std::pair<std::string, Expr>>& pairs,
                                                                 ValueRecord known);

}  // namespace cedar
