#include "src/ast/policy.h"

#include <iterator>
#include <variant>

namespace quorrel::ast {
namespace {

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// Pushes the children of `node` so that they pop in visiting order.
void push_children(const Expr& node, std::vector<const Expr*>& stack) {
  std::vector<const Expr*> kids;
  std::visit(Overloaded{
                 [](const ExprKind::Lit&) {},
                 [](const ExprKind::Var&) {},
                 [](const ExprKind::Slot&) {},
                 [](const ExprKind::Param&) {},
                 [](const ExprKind::TemporalBlock&) {},
                 [&](const ExprKind::Unary& k) { kids.push_back(k.operand.get()); },
                 [&](const ExprKind::GetAttr& k) { kids.push_back(k.expr.get()); },
                 [&](const ExprKind::Has& k) { kids.push_back(k.expr.get()); },
                 [&](const ExprKind::Like& k) { kids.push_back(k.expr.get()); },
                 [&](const ExprKind::Binary& k) {
                   kids.push_back(k.lhs.get());
                   kids.push_back(k.rhs.get());
                 },
                 [&](const ExprKind::Is& k) {
                   kids.push_back(k.expr.get());
                   if (k.in) kids.push_back(k.in->get());
                 },
                 [&](const ExprKind::If& k) {
                   kids.push_back(k.cond.get());
                   kids.push_back(k.then_expr.get());
                   kids.push_back(k.else_expr.get());
                 },
                 [&](const ExprKind::Set& k) {
                   for (const Expr& e : k.elements) kids.push_back(&e);
                 },
                 [&](const ExprKind::Record& k) {
                   for (const auto& [key, value] : k.entries) kids.push_back(&value);
                 },
                 [&](const ExprKind::Call& k) {
                   for (const Expr& e : k.args) kids.push_back(&e);
                 },
                 [&](const ExprKind::MethodCall& k) {
                   kids.push_back(k.receiver.get());
                   for (const Expr& e : k.args) kids.push_back(&e);
                 },
             },
             node.kind.v);
  stack.insert(stack.end(), kids.rbegin(), kids.rend());
}

}  // namespace

void for_each_node(const Expr& expr, const std::function<void(const Expr&)>& visit) {
  std::vector<const Expr*> stack{&expr};
  while (!stack.empty()) {
    const Expr* node = stack.back();
    stack.pop_back();
    visit(*node);
    push_children(*node, stack);
  }
}

std::vector<std::reference_wrapper<const extension::temporal::Condition>> Policy::temporal_conditions() const {
  std::vector<std::reference_wrapper<const extension::temporal::Condition>> out;
  for (const Cond& cond : conds) {
    for_each_node(cond.body, [&](const Expr& e) {
      if (const auto* block = e.kind.get_if<ExprKind::TemporalBlock>()) out.emplace_back(block->temporal.condition);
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
