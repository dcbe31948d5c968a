#include "platform/cedar/validator/request_env_internal.h"

#include <vector>

#include "platform/cedar/validator/types_internal.h"

namespace cedar::validation {

namespace {

// The entity types a template's slot is checked with, for a principal or
// resource of type `var`: that type for `== ?slot`; for `in ?slot` (also
// after `is`) every declared type an entity of type `var` may be in; a null
// entry (any entity type) when the constraint holds no slot.
std::vector<const std::string*> slot_types(const ValidatorSchema& schema, const EntityVarConstraint& c,
                                           const std::string& var) {
  const EntityReference* ref = nullptr;
  bool eq = false;
  if (const auto* e = std::get_if<scope::Eq>(&c)) ref = &e->ref, eq = true;
  if (const auto* in = std::get_if<scope::In>(&c)) ref = &in->ref;
  if (const auto* ii = std::get_if<scope::IsIn>(&c)) ref = &ii->ref;
  if (!ref || !std::holds_alternative<Slot>(*ref)) return {nullptr};
  if (eq) return {&var};
  std::vector<const std::string*> out;
  for (const auto& [name, _] : schema.entity_types()) {
    if (schema.may_be_member(var, name)) out.push_back(&name);
  }
  return out;
}

}  // namespace

void for_each_request_env(const ValidatorSchema& schema, const Template& policy,
                          const std::function<void(const Env& env)>& f) {
  // Environments the action scope or an `is` scope rules out type as false
  // at once, with no findings (those parts of the scope hold only variables
  // and literals); they are skipped without building their types.
  // An action scope naming an undeclared action has no type and rules out
  // nothing: every environment is checked.
  bool unknown_action = false;
  if (const auto* eq = std::get_if<scope::ActionEq>(&policy.action)) {
    unknown_action = !schema.action(action_uid_of(*eq->uid));
  } else if (const auto* in = std::get_if<scope::ActionIn>(&policy.action)) {
    for (const auto& u : in->uids) unknown_action = unknown_action || !schema.action(action_uid_of(*u));
  }
  auto action_admitted = [&](const ValidatorAction& a) {
    if (unknown_action) return true;
    if (const auto* eq = std::get_if<scope::ActionEq>(&policy.action)) return action_uid_of(*eq->uid) == a.uid;
    if (const auto* in = std::get_if<scope::ActionIn>(&policy.action)) {
      for (const auto& u : in->uids) {
        ActionUid id = action_uid_of(*u);
        if (id == a.uid) return true;
        if (schema.action_is_descendant(a.uid, id)) return true;
      }
      return false;
    }
    return true;
  };
  auto type_admitted = [](const EntityVarConstraint& c, const std::string& t) {
    if (const auto* is = std::get_if<scope::Is>(&c)) return is->type->to_string() == t;
    if (const auto* ii = std::get_if<scope::IsIn>(&c)) return ii->type->to_string() == t;
    return true;
  };
  for (const auto& [uid, action] : schema.actions()) {
    if (!action_admitted(action)) continue;
    for (const std::string& p : action.principal_types) {
      if (!type_admitted(policy.principal, p)) continue;
      for (const std::string& r : action.resource_types) {
        if (!type_admitted(policy.resource, r)) continue;
        for (const std::string* ps : slot_types(schema, policy.principal, p)) {
          for (const std::string* rs : slot_types(schema, policy.resource, r)) {
            Env env{&p, &action, &r, ps, rs};
            f(env);
          }
        }
      }
    }
  }
}

}  // namespace cedar::validation
