// The strict validator's driver: per policy the scope checks, then the
// typechecker once per request environment, then the lints.
#include "platform/cedar/validator/validator.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "platform/base/utf8.h"
#include "platform/cedar/escape.h"
#include "platform/cedar/validator/lints_internal.h"
#include "platform/cedar/validator/request_env_internal.h"
#include "platform/cedar/validator/typecheck_internal.h"
#include "platform/cedar/validator/types_internal.h"
#include "platform/cedar/validator/validator_internal.h"

namespace cedar::validation {

// Computes the Levenshtein distance from the key to each candidate with two rolling rows, and
// keeps the nearest. For example, "Usr" is 1 from "User" (one insertion) and farther from "Group",
// so "User" is returned.
std::optional<std::string> fuzzy_search(std::string_view key, const std::vector<std::string>& candidates) {
  if (key.empty() || candidates.empty()) return std::nullopt;
  // Key and candidates are compared as sequences of decoded characters rather than bytes, so "é"
  // is one step from "e".
  auto chars = [](std::string_view s) {
    std::vector<char32_t> out;
    for (std::size_t i = 0; i < s.size();) out.push_back(quorrel::decode_utf8(s, i));
    return out;
  };
  std::vector<char32_t> a = chars(key);
  std::size_t best = SIZE_MAX;
  const std::string* choice = nullptr;
  std::vector<std::size_t> prev, cur;
  for (const std::string& cand : candidates) {
    std::vector<char32_t> b = chars(cand);
    prev.resize(b.size() + 1);
    cur.resize(b.size() + 1);
    // Row 0 holds the distance from the empty key prefix to each candidate prefix, which is j
    // insertions.
    for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
      // Reaching the empty candidate prefix from i key characters takes i deletions.
      cur[0] = i;
      for (std::size_t j = 1; j <= b.size(); ++j) {
        std::size_t sub = prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
        // The cheapest of a deletion, an insertion, or a substitution (free when the characters
        // match).
        cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, sub});
      }
      // After the swap, prev holds row i, so once the loop ends prev is the full key's row and
      // prev[b.size()] is the distance.
      std::swap(prev, cur);
    }
    std::size_t d = prev[b.size()];
    // A tie goes to the smaller string in byte order, not to the earlier candidate. For example,
    // "zzz" is 4 from both "view" and "edit", and "edit" wins.
    if (d < best || (d == best && choice && cand < *choice)) best = d, choice = &cand;
  }
  // choice is set by the first candidate, since every distance is below SIZE_MAX and candidates is
  // non-empty here.
  return *choice;
}

// Without source text the size is offset + length, so nothing is clamped. With "short" (size 5),
// Loc{3, 100} gives offset 3 and length 2, and Loc{50, 4} gives offset 5 and length 0.
std::vector<Label> labels_of(const std::optional<Loc>& loc) {
  if (!loc) return {};
  std::size_t size = loc->src ? loc->src->size() : loc->offset + loc->length;
  std::size_t off = std::min(loc->offset, size);
  std::size_t len = std::min(loc->length, size - off);
  return {Label{std::nullopt, off, len, loc->src}};
}

namespace {

// ---- Scope checks and the driver ----

quorrel::Box<Expr> box(Expr e) { return quorrel::Box<Expr>(std::move(e)); }

// An entity literal keeps its uid's location, and a slot becomes a slot reference at the slot's
// location.
Expr ref_expr(const EntityReference& r) {
  if (const auto* u = std::get_if<EntityUIDRef>(&r)) return Expr(expr::Lit{*u}, (*u)->loc());
  const Slot& s = std::get<Slot>(r);
  return Expr(expr::SlotRef{s.id}, s.loc);
}

// Turns a principal or resource constraint into the expression the typechecker conjoins with the
// condition. An unconstrained variable becomes `true`, which leaves the conjunction unchanged. `is
// T in r` becomes `v is T && v in r`.
Expr scope_expr(Var v, const EntityVarConstraint& c) {
  switch (tag_of(c)) {
    case EntityVarConstraintTag::Any: return Expr(expr::Lit{true});
    case EntityVarConstraintTag::In:
      return Expr(expr::BinaryApp{BinaryOp::In, box(Expr(expr::VarRef{v})), box(ref_expr(std::get<scope::In>(c).ref))});
    case EntityVarConstraintTag::Eq:
      return Expr(expr::BinaryApp{BinaryOp::Eq, box(Expr(expr::VarRef{v})), box(ref_expr(std::get<scope::Eq>(c).ref))});
    case EntityVarConstraintTag::Is: return Expr(expr::Is{box(Expr(expr::VarRef{v})), *std::get<scope::Is>(c).type});
    case EntityVarConstraintTag::IsIn: {
      const auto& ii = std::get<scope::IsIn>(c);
      return Expr(
          expr::And{box(Expr(expr::Is{box(Expr(expr::VarRef{v})), *ii.type})),
                    box(Expr(expr::BinaryApp{BinaryOp::In, box(Expr(expr::VarRef{v})), box(ref_expr(ii.ref))}))});
    }
  }
  return Expr(expr::Lit{true});
}

// `action == uid` stays an equality, and `action in [...]` becomes `in` against a set literal of
// the listed uids. Any other constraint is `true`.
Expr action_expr(const ActionVarConstraint& c) {
  if (const auto* eq = std::get_if<scope::ActionEq>(&c)) {
    return Expr(expr::BinaryApp{BinaryOp::Eq, box(Expr(expr::VarRef{Var::Action})),
                                box(Expr(expr::Lit{eq->uid}, eq->uid->loc()))});
  }
  if (const auto* in = std::get_if<scope::ActionIn>(&c)) {
    std::vector<Expr> elems;
    for (const auto& u : in->uids) elems.emplace_back(expr::Lit{u}, u->loc());
    return Expr(
        expr::BinaryApp{BinaryOp::In, box(Expr(expr::VarRef{Var::Action})), box(Expr(expr::Set{std::move(elems)}))});
  }
  return Expr(expr::Lit{true});
}

// A uid or entity type named by the policy, with where it is written.
struct UidUse {
  EntityUIDRef uid;
  // Where the uid is written. The labels of the findings about it are built from this location.
  std::optional<Loc> loc;
};
struct TypeUse {
  std::string name;
  std::optional<Loc> loc;
};

// Slots name no uid and are skipped.
void add_uid(const EntityReference& r, std::vector<UidUse>& uids) {
  if (const auto* u = std::get_if<EntityUIDRef>(&r)) uids.push_back({*u, (*u)->loc()});
}

// `is T in r` contributes both its type and its uid.
void collect_scope(const EntityVarConstraint& c, std::vector<UidUse>& uids, std::vector<TypeUse>& types) {
  switch (tag_of(c)) {
    case EntityVarConstraintTag::Any: break;
    case EntityVarConstraintTag::In: add_uid(std::get<scope::In>(c).ref, uids); break;
    case EntityVarConstraintTag::Eq: add_uid(std::get<scope::Eq>(c).ref, uids); break;
    case EntityVarConstraintTag::Is: {
      const auto& t = *std::get<scope::Is>(c).type;
      types.push_back({t.to_string(), t.loc()});
      break;
    }
    case EntityVarConstraintTag::IsIn: {
      const auto& ii = std::get<scope::IsIn>(c);
      types.push_back({ii.type->to_string(), ii.type->loc()});
      add_uid(ii.ref, uids);
      break;
    }
  }
}

// Entity literals and `is` types of the condition, in pre-order.
void collect_condition(const Expr& root, std::vector<UidUse>& uids, std::vector<TypeUse>& types) {
  // An explicit stack instead of recursion, so that very deep conditions do not exhaust the call
  // stack.
  std::vector<const Expr*> stack{&root};
  while (!stack.empty()) {
    const Expr* e = stack.back();
    stack.pop_back();
    switch (e->tag()) {
      case Expr::Tag::Lit:
        if (const auto* u = std::get_if<EntityUIDRef>(&e->as<expr::Lit>()->value)) {
          // Falls back to the literal expression's location when the uid carries none.
          uids.push_back({*u, (*u)->loc() ? (*u)->loc() : e->loc});
        }
        break;
      case Expr::Tag::Is: {
        const EntityType& type = e->as<expr::Is>()->type;
        types.push_back({type.to_string(), type.loc() ? type.loc() : e->loc});
        break;
      }
      // Kinds that name no entity literal or type of their own.
      case Expr::Tag::VarRef:
      case Expr::Tag::SlotRef:
      case Expr::Tag::If:
      case Expr::Tag::And:
      case Expr::Tag::Or:
      case Expr::Tag::UnaryApp:
      case Expr::Tag::BinaryApp:
      case Expr::Tag::ExtensionFunctionApp:
      case Expr::Tag::GetAttr:
      case Expr::Tag::HasAttr:
      case Expr::Tag::Like:
      case Expr::Tag::Set:
      case Expr::Tag::Record: break;
    }
    // Children are pushed in reverse so that the first child is popped first. This keeps the walk
    // in pre-order, which in turn fixes the order of the findings.
    std::vector<const Expr*> kids;
    for_each_child(*e, [&](const Expr& c) { kids.push_back(&c); });
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back(*it);
  }
}

// The entity types a principal or resource constraint admits, for the
// applicable-action check.
// A declared entity type and the types whose entities may be its members.
void types_in(const ValidatorSchema& schema, const std::string& group, std::set<std::string>& out) {
  if (!schema.entity_type(group)) return;
  out.insert(group);
  for (const auto& [name, et] : schema.entity_types()) {
    if (schema.may_be_member(name, group)) out.insert(name);
  }
}

// Answers with names of entity types. An unconstrained variable or a slot admits every type that
// any action allows in that position. `in` of a literal admits the literal's type and every type
// that may be its member, while `==` admits only the literal's type, even when that type is
// undeclared. `is` admits its type only when it is declared.
std::set<std::string> scope_types(const ValidatorSchema& schema, const EntityVarConstraint& c, bool principal) {
  std::set<std::string> out;
  auto all = [&] {
    for (const auto& [uid, a] : schema.actions()) {
      for (const auto& t : principal ? a.principal_types : a.resource_types) out.insert(t);
    }
  };
  auto in_types = [&](const std::string& group) { types_in(schema, group, out); };
  switch (tag_of(c)) {
    case EntityVarConstraintTag::Any: all(); break;
    case EntityVarConstraintTag::In: {
      const auto& r = std::get<scope::In>(c).ref;
      if (const auto* u = std::get_if<EntityUIDRef>(&r))
        in_types((*u)->type().to_string());
      else
        all();
      break;
    }
    case EntityVarConstraintTag::Eq: {
      const auto& r = std::get<scope::Eq>(c).ref;
      if (const auto* u = std::get_if<EntityUIDRef>(&r))
        out.insert((*u)->type().to_string());
      else
        all();
      break;
    }
    case EntityVarConstraintTag::Is: {
      const std::string t = std::get<scope::Is>(c).type->to_string();
      if (schema.entity_type(t)) out.insert(t);
      break;
    }
    case EntityVarConstraintTag::IsIn: {
      // The `is` type, when it may be in the entity (or any entity, for a slot).
      const auto& ii = std::get<scope::IsIn>(c);
      const std::string t = ii.type->to_string();
      if (!schema.entity_type(t)) break;
      const auto* u = std::get_if<EntityUIDRef>(&ii.ref);
      // A slot after `is T in` admits any entity, so only the declaration of T is required.
      if (!u || schema.may_be_member(t, (*u)->type().to_string())) out.insert(t);
      break;
    }
  }
  return out;
}

// An unconstrained action means all declared actions, and `==` means the named action if it is
// declared. `in` means every listed action and its descendants, deduplicated. A single unknown
// listed action empties the result, and then applicable() is false.
std::vector<const ValidatorAction*> scope_actions(const ValidatorSchema& schema, const ActionVarConstraint& c) {
  std::vector<const ValidatorAction*> out;
  if (std::holds_alternative<scope::Any>(c)) {
    for (const auto& [uid, a] : schema.actions()) out.push_back(&a);
  } else if (const auto* eq = std::get_if<scope::ActionEq>(&c)) {
    if (const ValidatorAction* a = schema.action(action_uid_of(*eq->uid))) out.push_back(a);
  } else {
    std::set<ActionUid> wanted;
    for (const auto& u : std::get<scope::ActionIn>(c).uids) {
      const ValidatorAction* a = schema.action(action_uid_of(*u));
      if (!a) return {};
      wanted.insert(a->uid);
      for (auto& d : schema.action_descendants(a->uid)) wanted.insert(std::move(d));
    }
    // The set yields the actions in ActionUid order. Every uid was found in the schema above, so
    // every lookup succeeds.
    for (const auto& uid : wanted) out.push_back(schema.action(uid));
  }
  return out;
}

// True when a single action admits at least one of the principal types and at least one of the
// resource types. Matches drawn from two different actions do not count.
bool applicable(const std::vector<const ValidatorAction*>& actions, const std::set<std::string>& ps,
                const std::set<std::string>& rs) {
  for (const ValidatorAction* a : actions) {
    bool p = std::any_of(a->principal_types.begin(), a->principal_types.end(),
                         [&](const auto& t) { return ps.contains(t); });
    bool r =
        std::any_of(a->resource_types.begin(), a->resource_types.end(), [&](const auto& t) { return rs.contains(t); });
    if (p && r) return true;
  }
  return false;
}

std::vector<Label> policy_labels(const Template& policy) { return labels_of(policy.loc); }

// Findings come in this order: unknown entity types (uids, then `is` types), invalid enum ids,
// unknown actions, and finally the applicability warning. The uids are gathered from principal,
// action, resource and condition, in that order.
void check_scope(const ValidatorSchema& schema, const Template& policy, Sink& errors, std::vector<Finding>& warnings) {
  const std::string& pid = policy.id;
  std::vector<UidUse> uids;
  std::vector<TypeUse> types;
  collect_scope(policy.principal, uids, types);
  if (const auto* eq = std::get_if<scope::ActionEq>(&policy.action)) {
    uids.push_back({eq->uid, eq->uid->loc()});
  } else if (const auto* in = std::get_if<scope::ActionIn>(&policy.action)) {
    for (const auto& u : in->uids) uids.push_back({u, u->loc()});
  }
  collect_scope(policy.resource, uids, types);
  collect_condition(policy.condition, uids, types);

  // Suggestion candidates, gathered only when a name is unknown.
  std::vector<std::string> entity_names, action_names;
  // Action types are skipped here and checked as actions below. The candidate list is built at
  // most once, on the first unknown name.
  auto unknown_type = [&](const std::string& name, const std::optional<Loc>& loc) {
    if (is_action_type_name(name) || schema.entity_type(name)) return;
    if (entity_names.empty()) {
      for (const auto& [known, _] : schema.entity_types()) entity_names.push_back(known);
    }
    auto s = fuzzy_search(name, entity_names);
    errors.add(Finding{FindingKind::UnrecognizedEntityType, pid,
                       fmt::format("for policy `{}`, unrecognized entity type `{}`", pid, name),
                       s ? std::optional<std::string>(fmt::format("did you mean `{}`?", *s)) : std::nullopt,
                       labels_of(loc)});
  };
  // Prefers the location of the type name itself over that of the whole uid.
  for (const auto& u : uids) unknown_type(u.uid->type().to_string(), u.uid->type().loc() ? u.uid->type().loc() : u.loc);
  for (const auto& t : types) unknown_type(t.name, t.loc);

  for (const auto& u : uids) {
    const ValidatorEntityType* et = schema.entity_type(u.uid->type().to_string());
    // Only declared enumerated types are checked. An undeclared type has already been reported
    // above.
    if (!et || !et->enum_ids) continue;
    const auto& ids = *et->enum_ids;
    if (std::find(ids.begin(), ids.end(), u.uid->eid().str()) != ids.end()) continue;
    std::string valid;
    // Lists the declared ids quoted and comma-separated, so ids a and b read `"a", "b"`.
    for (std::size_t i = 0; i < ids.size(); ++i) valid += fmt::format("{}\"{}\"", i ? ", " : "", escape_debug(ids[i]));
    errors.add(Finding{FindingKind::InvalidEnumEntity, pid,
                       fmt::format("for policy `{}`: entity `{}` is of an enumerated entity type, but `\"{}\"` is not "
                                   "declared as a valid eid",
                                   pid, u.uid->to_string(), escape_debug(u.uid->eid().view())),
                       "valid entity eids: " + valid, labels_of(u.loc)});
  }

  for (const auto& u : uids) {
    // Matches on the basename, so namespaced action types such as `NS::Action` are checked as
    // well.
    if (!is_action_type(u.uid->type())) continue;
    if (schema.action(action_uid_of(*u.uid))) continue;
    if (action_names.empty()) {
      for (const auto& [uid, _] : schema.actions()) action_names.push_back(uid.to_string());
    }
    // The suggestion is the declared action whose text is nearest to the
    // unknown action's id (so an empty id gets none).
    std::string text = u.uid->to_string();
    auto s = fuzzy_search(u.uid->eid().view(), action_names);
    errors.add(Finding{
        FindingKind::UnrecognizedActionId, pid, fmt::format("for policy `{}`, unrecognized action `{}`", pid, text),
        s ? std::optional<std::string>(fmt::format("did you mean `{}`?", *s)) : std::nullopt, labels_of(u.loc)});
  }

  // No action whose principal and resource types both meet the scope leads to a warning, not an
  // error.
  auto actions = scope_actions(schema, policy.action);
  auto ps = scope_types(schema, policy.principal, true);
  auto rs = scope_types(schema, policy.resource, false);
  if (!applicable(actions, ps, rs)) {
    // Asks whether widening a `==` literal to that type plus its member types, as `in` would,
    // makes some action applicable. The answer chooses the help text.
    auto eq_as_in = [&](const EntityVarConstraint& c, bool principal) {
      const auto* eq = std::get_if<scope::Eq>(&c);
      const auto* uid = eq ? std::get_if<EntityUIDRef>(&eq->ref) : nullptr;
      if (!uid) return false;
      std::set<std::string> alt;
      types_in(schema, (*uid)->type().to_string(), alt);
      return principal ? applicable(actions, alt, rs) : applicable(actions, ps, alt);
    };
    bool fix_p = eq_as_in(policy.principal, true), fix_r = eq_as_in(policy.resource, false);
    std::optional<std::string> help;
    if (fix_p && fix_r)
      help = "try replacing `==` with `in` in the principal clause and the resource clause";
    else if (fix_p)
      help = "try replacing `==` with `in` in the principal clause";
    else if (fix_r)
      help = "try replacing `==` with `in` in the resource clause";
    warnings.push_back(Finding{FindingKind::InvalidActionApplication, pid,
                               fmt::format("for policy `{}`, unable to find an applicable action given the policy "
                                           "scope constraints",
                                           pid),
                               std::move(help), policy_labels(policy)});
  }
}

}  // namespace

// Errors go straight into the report through a Sink, which drops repeats within this policy.
// Warnings are held back so that they follow in the order: scope, impossible policy, lints.
void validate_policy_strict(const ValidatorSchema& schema, const Template& policy, ValidationReport& report) {
  Sink errors(report.errors);
  std::vector<Finding> warnings;
  check_scope(schema, policy, errors, warnings);

  // Built once per policy and reused for every request environment.
  const Expr scope[3] = {scope_expr(Var::Principal, policy.principal), action_expr(policy.action),
                         scope_expr(Var::Resource, policy.resource)};
  Checker checker(schema, policy.id, errors);
  // Stays true unless some environment ends with a type other than False. A policy with no
  // environments at all therefore also gets the impossible-policy warning.
  bool all_false = true;
  const Caps none;
  for_each_request_env(schema, policy, [&](const Env& env) {
    checker.set_env(env);
    // ((principal && action) && resource) && condition
    Ans acc = checker.expect(scope[0], none, ValidatorType::of(ValidatorTypeKind::Bool));
    acc = checker.and_step(std::move(acc), scope[1], none);
    acc = checker.and_step(std::move(acc), scope[2], none);
    acc = checker.and_step(std::move(acc), policy.condition, none);
    // Only the final type counts. An environment with errors still clears the flag unless it ended
    // as False.
    if (!is_kind(acc.ty, ValidatorTypeKind::False)) all_false = false;
  });
  if (all_false) {
    warnings.push_back(Finding{FindingKind::ImpossiblePolicy, policy.id,
                               fmt::format("for policy `{}`, policy is impossible: the policy expression evaluates to "
                                           "false for all valid requests",
                                           policy.id),
                               std::nullopt, policy_labels(policy)});
  }
  // Lint warnings follow all of the policy's other warnings.
  lint_policy(policy, warnings);
  for (auto& w : warnings) report.warnings.push_back(std::move(w));
}

// Static policies first, then templates, each appending its findings in turn.
ValidationReport validate_strict(const ValidatorSchema& schema, const PolicySet& policies) {
  ValidationReport report;
  for (const StaticPolicy& p : policies.policies()) validate_policy_strict(schema, p.body(), report);
  for (const Template& t : policies.templates()) validate_policy_strict(schema, t, report);
  return report;
}

}  // namespace cedar::validation
