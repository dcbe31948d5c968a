/*
 * Converts the Cedar scope of a parsed policy into the lowering's own records. Actions become
 * (namespace text, raw id) pairs, and principal and resource constraints are reduced to their
 * entity type. `emit_policy` stores these in the LowerCtx before lowering a policy's clauses.
 */
#include "src/cedarify/lower_ctx.h"
#include "src/cedarify/lower_ctx_internal.h"

#include <type_traits>

namespace quorrel::cedarify {

// Segments are joined with "::": ["a", "b"] gives "a::b". An empty path gives "".
std::string Invocation::name() const {
  std::string out;
  for (const std::string& seg : path) {
    if (!out.empty()) out += "::";
    out += seg;
  }
  return out;
}

// The eid is taken unescaped, so it compares directly with schema action names.
ActionPair uid_action(const cedar::EntityUID& uid) { return {uid.type().name().namespace_string(), uid.eid().str()}; }

ScopedAction scope_action(const cedar::ActionVarConstraint& constraint) {
  if (const auto* eq = std::get_if<cedar::scope::ActionEq>(&constraint)) {
    return ScopedAction{ScopedAction::One{uid_action(*eq->uid)}};
  }
  if (const auto* in = std::get_if<cedar::scope::ActionIn>(&constraint)) {
    ScopedAction::List list;
    for (const auto& uid : in->uids) list.actions.push_back(uid_action(*uid));
    return ScopedAction{std::move(list)};
  }
  // Any other action constraint (no restriction) becomes Any.
  return ScopedAction{ScopedAction::Any{}};
}

ScopeConstraint scope_constraint(const cedar::EntityVarConstraint& constraint) {
  return std::visit(
      [](const auto& c) -> ScopeConstraint {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, cedar::scope::Any>) {
          return ScopeConstraint{ScopeConstraint::None{}};
        } else if constexpr (std::is_same_v<C, cedar::scope::In> || std::is_same_v<C, cedar::scope::Eq>) {
          const auto* uid = std::get_if<cedar::EntityUIDRef>(&c.ref);
          // A reference that holds no uid (a slot) is treated as no constraint.
          if (uid == nullptr) return ScopeConstraint{ScopeConstraint::None{}};
          // `in` and `==` both keep only the type; is_in tells them apart.
          return ScopeConstraint{
              ScopeConstraint::Entity{(*uid)->type().to_string(), std::is_same_v<C, cedar::scope::In>}};
        } else {
          static_assert(std::is_same_v<C, cedar::scope::Is> || std::is_same_v<C, cedar::scope::IsIn>);
          // For `is ... in`, only the type is kept and the entity it is `in` is dropped.
          return ScopeConstraint{ScopeConstraint::Is{c.type->to_string()}};
        }
      },
      constraint);
}

}  // namespace quorrel::cedarify
