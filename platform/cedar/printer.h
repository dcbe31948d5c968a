// Cedar policy text of a policy built as a tree, exactly as Cedar 4.13 prints
// it (its EST printer): annotations sorted by key, one per line; the head
// `permit(principal, action, resource)` with the scope constraints; the whole
// condition in one ` when { ... }`; then `;`.
//
// Parenthesisation: an operand is parenthesized unless it is a literal, a
// variable, a slot, a set, a record, an attribute access, a builtin method
// call or an extension call. Negative numbers always print as `(-5)`; a
// negation prints as `-(x)`. In `&&`, `||`, `+`, `-` and `*` chains the left
// operand stays bare when it has the same operator.
//
// Printing is iterative (an explicit work stack), so any depth is safe. The
// printer can also report where each expression node's text lies, without
// the parentheses around it.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/cedar/expr.h"
#include "platform/cedar/policy.h"
#include "platform/cedar/policy_set.h"

namespace cedar {

struct NodeSpan {
  const Expr* node;
  std::size_t offset;
  std::size_t length;
};

struct PrintedPolicy {
  std::string text;
  std::vector<NodeSpan> spans;  // one per expression node of the condition
};

std::string print_expr(const Expr& e);
std::string print_policy(const Template& policy);
PrintedPolicy print_policy_with_spans(const Template& policy);
// Every static policy in insertion order, joined by single line feeds; no
// trailing line feed; "" for an empty set.
std::string print_policy_set(const PolicySet& set);

// `principal`, `principal == User::"a"`, `principal is T in ?principal`, ...
std::string print_entity_constraint(std::string_view var, const EntityVarConstraint& c);
std::string print_action_constraint(const ActionVarConstraint& c);

}  // namespace cedar
