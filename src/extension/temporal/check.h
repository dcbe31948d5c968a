// Structural checks of temporal conditions.
//
// A condition can parse and still be meaningless: a binder named like a Cedar
// request variable, an aggregation used elsewhere than as a comparison operand,
// a variable ranging over an unbounded domain, a variable bound by nothing, or
// a filter that reads a variable before the `&&` chain has bound it. Each check
// returns the first violation as a CheckError and never changes the tree.
//
// Callers: Temporal::parse runs check_nesting, check_condition (refusing sigil
// binder slots), check_leaf_closed and check_chain on every freshly parsed
// block; macro expansion runs check_condition, check_leaf_closed and
// check_demands again on every expanded block.
//
// Variable sets are ordered by byte-wise comparison of the names, so "the
// first variable" of a set is its smallest name. The walks recurse once per
// level of the tree; run check_nesting first on trees of unknown depth.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "src/extension/temporal/ast.h"

namespace quorrel::extension::temporal {

// The rule a condition breaks. Each code carries the names its message
// quotes, in `CheckError::args`, in the order listed.
enum class CheckCode : std::uint8_t {
  kReservedBinderName,           // binder
  kNestedAggregation,            // (none)
  kStrayMacroParameter,          // the slot as written (`?x`)
  kStrayMacroBinder,             // the slot as written (`$x`)
  kSummedVariableNotBound,       // summed variable, the `for` binders as written
  kUnboundInAggregationBody,     // variable, the `for` binders as written
  kUnusedForVariable,            // variable, the `for` binders as written
  kForVariableNotRestricted,     // variable
  kExistsVariableNotRestricted,  // variable
  kFreeVariable,                 // variable
  kUnboundInSinceLeft,           // variable
  kUnboundInFilter,              // variable
  kEqualityReadsUnbound,         // the variable the equality binds, the one it reads
  kNestedTooDeeply,              // (none; the limit is quorrel::kMaxNesting)
};

// The first violation a check finds. Tests compare codes and arguments;
// `message()` renders the text a user sees, in this one place.
struct CheckError {
  CheckCode code;
  std::vector<std::string> args;

  [[nodiscard]] std::string message() const;
  bool operator==(const CheckError&) const = default;
};

// Success, or the first violation.
using CheckResult = std::expected<void, CheckError>;

// A set of variable names in ascending byte order.
using VarSet = std::set<std::string>;

// What check_condition does with an `exists`, `tp`, `sum` or `for` binder slot
// that still holds a macro parameter (`?x`) or macro binder (`$x`).
//   kAllow:  pass them (a tree before expansion; aggregations with such slots
//            are not examined further).
//   kRefuse: refuse them with "stray macro parameter reference `?x` in a
//            binder position outside a macro body" ("stray macro binder
//            reference `$x` ..." for a binder). A `temporal` block in
//            policy text is never expanded, so such a slot would otherwise
//            reach the evaluator.
enum class SigilSlots : std::uint8_t { kAllow, kRefuse };

// Binder names, exists/aggregation placement, range restriction.
[[nodiscard]] CheckResult check_condition(const Condition& cond, const VarSet& scope,
                                          SigilSlots sigils = SigilSlots::kAllow);
// Fails when the condition has a free variable (the smallest one).
[[nodiscard]] CheckResult check_leaf_closed(const Condition& cond);

// Binding order along `&&` chains (filters, `since` left operands, binding
// equalities); `bound` holds the variables bound by enclosing chains.
[[nodiscard]] CheckResult check_chain(const Condition& cond, const VarSet& bound);
// check_chain with nothing bound: the check macro expansion runs.
[[nodiscard]] CheckResult check_demands(const Condition& cond);

// Refuses a tree deeper than quorrel::kMaxNesting with "temporal condition is
// nested too deeply (more than N levels)". A node stands one level below its
// parent, except the left operand that continues its parent's `&&` or `||`
// chain (continues_chain, ast.h), which stands at the parent's level: a chain
// is one level however long, and every walk follows it with a loop. A run of
// negations `!!...!p` nests one level per `!`.
[[nodiscard]] CheckResult check_nesting(const Condition& cond);
[[nodiscard]] CheckResult check_nesting(const AggExpr& agg);

// The conjuncts of an `&&` tree, left to right, however it nests. Iterative.
std::vector<const Condition*> flatten_and(const Condition& cond);

}  // namespace quorrel::extension::temporal
