/*
 * Walks expression trees in preorder with an explicit stack, and uses that walk to collect each
 * temporal block in a policy's clauses.
 */
#include "src/ast/policy.h"

#include <iterator>
#include <variant>

namespace quorrel::ast {

void for_each_node(const Expr& expr, const std::function<void(const Expr&)>& visit) {
  std::vector<const Expr*> stack{&expr};
  std::vector<const Expr*> children;
  while (!stack.empty()) {
    const Expr* node = stack.back();
    stack.pop_back();
    visit(*node);
    children.clear();
    // The children buffer is reused for every node; the loop only clears it.
    for_each_child(*node, [&](const Expr& child) { children.push_back(&child); });
    // Children are pushed in reverse order, so the first child is popped next and the walk follows
    // for_each_child order.
    stack.insert(stack.end(), children.rbegin(), children.rend());
  }
}

std::vector<std::reference_wrapper<const extension::temporal::Condition>> Policy::temporal_conditions() const {
  std::vector<std::reference_wrapper<const extension::temporal::Condition>> out;
  for (const Cond& cond : conds) {
    for_each_node(cond.body, [&](const Expr& e) {
      // Collected in the same walk order as temporal_block_spans, so the two lists match index by
      // index.
      if (const auto* block = e.kind.get_if<ExprKind::TemporalBlock>()) out.emplace_back(block->temporal->condition);
    });
  }
  return out;
}

std::vector<Span> Policy::temporal_block_spans() const {
  std::vector<Span> out;
  for (const Cond& cond : conds) {
    for_each_node(cond.body, [&](const Expr& e) {
      if (e.kind.is<ExprKind::TemporalBlock>()) out.push_back(e.span);
    });
  }
  return out;
}

}  // namespace quorrel::ast
