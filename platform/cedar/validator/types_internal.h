// What the typechecker computes for an expression (its type, whether it
// checked without errors, the capabilities it proves), and the small
// questions about types and action names the validator's parts share.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "platform/cedar/schema/validator_schema.h"
#include "platform/cedar/uid.h"

namespace cedar::validation {

using Caps = std::set<std::string>;

// The type an answer carries: absent, owned, or borrowed from the schema.
// Types the schema holds (the context record, attribute and tag types) are
// borrowed, never copied: the schema outlives the check, and a context record
// may hold an attribute per hoisted policy field, so copying it for every
// request environment of every policy made validation quadratic in the number
// of policies. A type built during the check is owned by value.
class TypeRef {
 public:
  TypeRef() = default;
  TypeRef(std::nullopt_t) {}
  TypeRef(ValidatorType t) : owned_(std::move(t)) {}
  TypeRef(std::optional<ValidatorType> t) : owned_(std::move(t)) {}
  static TypeRef borrow(const ValidatorType& t) {
    TypeRef r;
    r.borrowed_ = &t;
    return r;
  }
  // A type inside this one (an attribute's type): borrowed when this one is,
  // else a copy.
  TypeRef part(const ValidatorType& inside) const { return borrowed_ ? borrow(inside) : TypeRef(inside); }

  bool has_value() const { return borrowed_ || owned_; }
  explicit operator bool() const { return has_value(); }
  const ValidatorType& operator*() const { return borrowed_ ? *borrowed_ : *owned_; }
  const ValidatorType* operator->() const { return &**this; }
  // The type by value, moved out when owned.
  ValidatorType take() && { return borrowed_ ? *borrowed_ : std::move(*owned_); }

 private:
  std::optional<ValidatorType> owned_;
  const ValidatorType* borrowed_ = nullptr;
};

struct Ans {
  TypeRef ty;
  bool ok = true;
  Caps caps;
};

inline ValidatorType T(ValidatorTypeKind k) { return ValidatorType::of(k); }
inline bool is_kind(const TypeRef& t, ValidatorTypeKind k) { return t && t->kind == k; }

inline bool is_action_type(const EntityType& t) { return t.name().basename().view() == "Action"; }
inline bool is_action_type_name(std::string_view t) {
  return t == "Action" || (t.size() > 8 && t.substr(t.size() - 8) == "::Action");
}

inline Caps caps_union(const Caps& a, const Caps& b) {
  Caps out = a;
  out.insert(b.begin(), b.end());
  return out;
}
inline Caps caps_intersection(const Caps& a, const Caps& b) {
  Caps out;
  for (const auto& c : a) {
    if (b.contains(c)) out.insert(c);
  }
  return out;
}

inline ActionUid action_uid_of(const EntityUID& u) { return ActionUid{u.type().to_string(), u.eid().str()}; }

}  // namespace cedar::validation
