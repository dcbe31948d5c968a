/*
 * Turns one parsed policy into one Cedar static policy and adds it to the set under construction.
 * Before any clause is lowered it resets the shared LowerCtx's per-policy state, so the hoisted
 * temporal and provider fields that `lower_expr` records carry this policy's id and count up from
 * zero. The scope constraints it stores in the context are the ones the hoisted fields are tagged
 * with. Every failure comes back as a Lowering error with the policy's span.
 */
#include "src/cedarify/emit.h"
#include "src/cedarify/lower_ctx_internal.h"
#include "src/cedarify/lower_expr_internal.h"

#include <optional>
#include <utility>
#include <vector>

#include "platform/base/assert.h"
#include "platform/base/try.h"

namespace quorrel::cedarify {

Lowering<void> emit_policy(const ast::Policy& policy, const std::string& id, LowerCtx& ctx, cedar::PolicySet& set) {
  ctx.policy_id = id;
  // The counter restarts for each policy, so generated attribute names are numbered per policy in
  // clause order.
  ctx.counter = 0;
  const ScopedAction scope = scope_action(policy.scope.action);
  ctx.principal = scope_constraint(policy.scope.principal);
  ctx.resource = scope_constraint(policy.scope.resource);

  const cedar::Loc loc = at(ctx.src, policy.span.start, policy.span.end);
  const cedar::ExprBuilder b(loc);
  // Clauses are lowered in source order (the hoisting numbers follow it) and
  // joined as Cedar joins them, grouped to the right: c1 && (c2 && c3). The
  // grouping decides how strict validation types a policy whose earlier
  // clause is ill-typed.
  std::vector<cedar::Expr> contributions;
  contributions.reserve(policy.conds.size());
  for (const ast::Cond& cond : policy.conds) {
    auto lowered = QUORREL_TRY(lower_expr(cond.body, scope, ctx, ctx.src));
    contributions.push_back(cond.kind == ast::CondKind::Unless ? b.not_(std::move(lowered)) : std::move(lowered));
  }
  std::optional<cedar::Expr> condition;
  // Walking backwards nests each clause around what is already built: for [c1, c2, c3], condition
  // becomes c3, then c2 && c3, then c1 && (c2 && c3).
  for (auto it = contributions.rbegin(); it != contributions.rend(); ++it) {
    condition = condition ? b.and_(std::move(*it), std::move(*condition)) : std::move(*it);
  }

  cedar::Template t;
  t.id = id;
  t.loc = loc;
  for (const ast::Annotation& a : policy.annotations) {
    auto key = cedar::AnyId::parse(a.key);
    // A key that does not parse as an identifier, or whose parsed text differs from what was
    // written, is dropped. insert_or_assign lets a repeated key keep the later value.
    if (!key || key->str() != a.key) continue;
    t.annotations.insert_or_assign(*key, cedar::Annotation{cedar::Str(a.value.value_or("")), std::nullopt});
  }
  t.effect = policy.effect;
  t.principal = policy.scope.principal;
  t.action = policy.scope.action;
  t.resource = policy.scope.resource;
  // A policy with no clauses gets the condition `true`.
  t.condition = condition ? std::move(*condition) : b.val(true);

  auto static_policy = cedar::StaticPolicy::from_template(std::move(t));
  if (!static_policy) {
    return std::unexpected(RawCedarifyError{
        "policy is not static (contains a template slot): " + static_policy.error().message, policy.span});
  }
  auto added = set.add(std::move(*static_policy));
  // Ids come from the caller, so two policies given the same id would stop here.
  QUORREL_ASSERT(added.has_value(), "the lowering's policy ids are unique");
  return {};
}

}  // namespace quorrel::cedarify
