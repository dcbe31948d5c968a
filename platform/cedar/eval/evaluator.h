// The Cedar expression evaluator, with Cedar's semantics and error texts.
//
// Evaluation walks the tree recursively only where the source nests: a
// chain of nodes whose first-evaluated child continues the chain (`a && b
// && c`, `a + b + c`, `e.a.b.c`, `!!x`) is evaluated in a loop, so flat
// chains of any length are safe. Real nesting (sets, records, `if`,
// arguments, right operands) is bounded by the nesting limit; past it the
// evaluation fails with "recursion limit reached".
#pragma once

#include <expected>

#include "platform/cedar/eval/entities.h"
#include "platform/cedar/eval/error.h"
#include "platform/cedar/eval/request.h"
#include "platform/cedar/eval/value.h"
#include "platform/cedar/expr.h"
#include "platform/cedar/policy.h"

namespace cedar {

class Evaluator {
 public:
  // The request and entities must outlive the evaluator.
  Evaluator(const Request& request, const Entities& entities) : request_(request), entities_(entities) {}

  std::expected<Value, EvalError> eval(const Expr& e) const { return eval_at(e, 0); }

  // Whether the policy's scope matches the request and its condition
  // evaluates to true; an error when the condition (reached) fails or is
  // not a Boolean.
  std::expected<bool, EvalError> satisfied(const Template& policy) const;

 private:
  std::expected<Value, EvalError> eval_at(const Expr& e, std::size_t depth) const;
  std::expected<Value, EvalError> eval_leaf(const Expr& e, std::size_t depth) const;
  std::expected<Value, EvalError> apply_step(const Expr& node, Value acc, std::size_t depth) const;
  bool in_uid(const EntityUID& uid, const EntityUID& group) const;

  const Request& request_;
  const Entities& entities_;
};

// Calls an extension function by its unqualified name on evaluated
// arguments, with Cedar's checks (arity, argument types) and texts.
std::expected<Value, EvalError> call_extension(std::string_view name, std::vector<Value> args);

}  // namespace cedar
