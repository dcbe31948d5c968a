// Macro expansion: every macro call of a parsed policy set is replaced by the
// body of its definition with the call's arguments put in for the parameters,
// and the definitions are dropped.
//
// A `def cedar` macro is called by name inside a policy expression; a
// `def temporal` macro inside a `temporal` block, where a condition body stands
// for a condition and an aggregation body for a comparison operand (or the
// argument of another call). Each call copies the body; binders a temporal
// body writes with `$` get one fresh name per call ("t$57": the binder and
// the call's start offset within its block), so expansions never capture each
// other's variables.
//
// After expansion every `temporal` block is checked again, in this order: its
// size (the expansion of nested calls composes bodies, so the tree may grow
// exponentially; a node budget bounds it), its depth, that no macro call,
// parameter or binder reference is left anywhere in it, and the structural
// checks of the temporal language. Policy conditions get the same bounds,
// with two differences: the budget bounds the nodes expansion adds to what
// was written (a written condition is as large as its text), and the depth
// is ast::nesting_depth, where the links of a `||`, `&&`, `+` or `*` chain
// are one level (every later walk follows a chain with a loop). So a loaded
// policy set holds no macro residue, and every later walk stays within the
// nesting limit.
//
// Locations: failures at policy-expression nodes carry their spans; failures
// inside a temporal block are shifted by the block's start into the policy
// text; nodes copied from a macro body take the span of the call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "src/ast/policy.h"
#include "src/macros/registry.h"

namespace quorrel::macros {

// The most nodes an expanded temporal block may hold, and the most nodes
// expansion may add to a policy condition; a shared subtree counts each time
// it occurs.
inline constexpr std::size_t kMaxExpandedNodes = 100000;

// What makes an expansion fail. Each code carries the names and numbers its
// message quotes, in `MacroExpandError::args`, in the order listed.
enum class MacroExpandCode : std::uint8_t {
  kStrayParam,                   // name without `?`
  kStrayBinder,                  // name without `$`
  kStrayCall,                    // the called name
  kStrayWithinParam,             // name
  kStrayBinderSlotParam,         // name
  kStrayBinderSlotBinder,        // name
  kStrayOperandParam,            // name
  kStrayOperandBinder,           // name
  kUnknownTemporalMacro,         // macro name
  kCedarMacroInCondition,        // macro name
  kAggMacroAsCondition,          // macro name
  kCedarMacroInAggregation,      // macro name
  kConditionMacroAsAggregation,  // macro name
  kArity,                        // macro name, declared count, given count
  kUnboundTemporalParam,         // name, macro name
  kWithinArgShape,               // macro name, parameter name
  kBinderArgShape,               // macro name, parameter name
  kTermArgShape,                 // macro name, parameter name
  kConditionArgShape,            // macro name, parameter name
  kBinderAsCondition,            // name
  kRefinementTarget,             // the refined condition's description
  kUnknownFunction,              // called name
  kTemporalMacroInCedar,         // macro name
  kUnboundCedarParam,            // name
  kBlockTooLarge,                // the node budget
  kBlockCheckFailed,             // the temporal check's message
  kConditionTooLarge,            // the node budget
  kConditionTooDeep,             // the nesting limit
};

// One expansion failure with its span. `message()` renders the text a user
// sees, in this one place.
struct MacroExpandError {
  MacroExpandCode code;
  std::vector<std::string> args;
  Span span{};

  [[nodiscard]] std::string message() const;
  // The library's macro error: the rendered message and the span.
  [[nodiscard]] RawMacroError raw() const { return RawMacroError{message(), span}; }
  bool operator==(const MacroExpandError&) const = default;
};

// Checks every definition, expands every clause of every policy, then empties
// the definition list. Changes `set` in place; on failure the set is
// half-expanded and must be discarded.
[[nodiscard]] MacroResult expand(ast::PolicySet& set);

// A predicate with the refinement's fields appended, or the refinement
// message for any other condition.
[[nodiscard]] std::expected<extension::temporal::Condition, RawMacroError> fold_refine(
    extension::temporal::Condition cond, const std::vector<extension::temporal::NamedArg>& fields, Span span);

}  // namespace quorrel::macros
