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
#include <type_traits>
#include <vector>

#include "platform/base/try.h"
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

  [[nodiscard]] std::expected<Value, EvalError> eval(const Expr& e) const { return eval_at(e, 0); }

  // Whether the policy's scope matches the request and its condition
  // evaluates to true; an error when the condition (reached) fails or is
  // not a Boolean.
  [[nodiscard]] std::expected<bool, EvalError> satisfied(const Template& policy) const;

  // Parts of a policy's scope the caller has found met (an `==` constraint
  // on a uid equal to the request's); they are not checked again.
  struct ScopeMet {
    bool principal = false, action = false, resource = false;
  };
  [[nodiscard]] std::expected<bool, EvalError> satisfied(const Template& policy, ScopeMet met) const;

 private:
  [[nodiscard]] std::expected<Value, EvalError> eval_at(const Expr& e, std::size_t depth) const;
  [[nodiscard]] std::expected<Value, EvalError> eval_leaf(const Expr& e, std::size_t depth) const;
  [[nodiscard]] std::expected<Value, EvalError> apply_step(const Expr& node, Value acc, std::size_t depth) const;

  // One step per chain kind: the node applied to `acc`, the value of its
  // first-evaluated child. `depth` is the node's own.
  [[nodiscard]] std::expected<Value, EvalError> step(const expr::And& k, Value acc, std::size_t depth) const;
  [[nodiscard]] std::expected<Value, EvalError> step(const expr::Or& k, Value acc, std::size_t depth) const;
  [[nodiscard]] std::expected<Value, EvalError> step(const expr::UnaryApp& k, Value acc, std::size_t depth) const;
  [[nodiscard]] std::expected<Value, EvalError> step(const expr::BinaryApp& k, Value acc, std::size_t depth) const;
  [[nodiscard]] std::expected<Value, EvalError> step(const expr::GetAttr& k, Value acc, std::size_t depth) const;
  [[nodiscard]] std::expected<Value, EvalError> step(const expr::HasAttr& k, Value acc, std::size_t depth) const;
  [[nodiscard]] std::expected<Value, EvalError> step(const expr::Like& k, Value acc, std::size_t depth) const;
  [[nodiscard]] std::expected<Value, EvalError> step(const expr::Is& k, Value acc, std::size_t depth) const;

  // The parts of those steps that two kinds or operators share.
  [[nodiscard]] std::expected<Value, EvalError> short_circuit(bool is_and, const Expr& right, Value acc,
                                                              std::size_t depth) const;
  [[nodiscard]] std::expected<Value, EvalError> attr_access(bool has, const Str& attr, const PositionHint& hint,
                                                            const Value& acc) const;
  [[nodiscard]] std::expected<Value, EvalError> in_hierarchy(const Value& l, const Value& r) const;
  [[nodiscard]] std::expected<Value, EvalError> tag_access(bool has, const Value& l, const Value& r) const;
  bool in_uid(const EntityUID& uid, const EntityUID& group) const;

  const Request& request_;
  const Entities& entities_;
};

namespace detail {
// Calls an extension function by its unqualified name on evaluated
// arguments, with Cedar's checks (arity, argument types) and texts.
[[nodiscard]] std::expected<Value, EvalError> call_extension(std::string_view name, std::vector<Value> args);
}  // namespace detail

// Builds the value of a set, record or extension call from its children,
// each evaluated by `child` (the caller's recursion, which keeps its own depth
// accounting); the first child error is the result.
template <class Node, class Child>
[[nodiscard]] std::expected<Value, EvalError> eval_compound(const Node& k, Child&& child) {
  if constexpr (std::is_same_v<Node, expr::Record>) {
    ValueRecord entries;
    entries.reserve(k.entries.size());
    for (const auto& [key, x] : k.entries) {
      auto v = QUORREL_TRY(child(x));
      entries.emplace_back(key, std::move(v));
    }
    return Value::record(std::move(entries));
  } else {
    static_assert(std::is_same_v<Node, expr::Set> || std::is_same_v<Node, expr::ExtensionFunctionApp>);
    const auto& xs = [&]() -> const auto& {
      if constexpr (std::is_same_v<Node, expr::Set>)
        return k.elems;
      else
        return k.args;
    }
    ();
    std::vector<Value> vals;
    vals.reserve(xs.size());
    for (const Expr& x : xs) {
      auto v = QUORREL_TRY(child(x));
      vals.push_back(std::move(v));
    }
    if constexpr (std::is_same_v<Node, expr::Set>)
      return Value::set(std::move(vals));
    else
      return detail::call_extension(k.fn.basename().view(), std::move(vals));
  }
}

}  // namespace cedar
