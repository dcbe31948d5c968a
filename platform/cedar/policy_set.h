// A set of static policies and templates, each kept in insertion order, with
// unique ids across both.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/cedar/policy.h"

namespace cedar {

// What a static policy's scope asks of the request's principal, action and
// resource where it asks for one uid exactly (`principal == U`, `action ==
// A`): that uid's number in its set (`PolicySet::scope_uid_number`), else 0.
// Equal uids have one number, so a request whose uid has another number (or
// none) cannot satisfy the policy, and one with the same number meets that
// part of the scope: an authorizer decides both without reading the policy.
struct ScopeUids {
  std::uint32_t principal = 0, action = 0, resource = 0;
};

class PolicySet {
 public:
  // Refused with "duplicate template or policy id `{id}`" when the id is taken.
  [[nodiscard]] std::expected<void, PolicySetError> add(StaticPolicy policy);
  [[nodiscard]] std::expected<void, PolicySetError> add_template(Template t);

  // Holds neither static policies nor templates.
  bool is_empty() const { return policies_.empty() && templates_.empty(); }
  const std::vector<StaticPolicy>& policies() const { return policies_; }
  // One per static policy, in the same order.
  const std::vector<ScopeUids>& scope_uids() const { return scope_uids_; }
  // The number of a uid some static policy's scope asks for exactly (from 1),
  // or 0 when none does.
  std::uint32_t scope_uid_number(const EntityUID& uid) const;
  const std::vector<Template>& templates() const { return templates_; }

 private:
  [[nodiscard]] std::expected<void, PolicySetError> claim(const std::string& id);
  [[nodiscard]] std::uint32_t number_scope_uid(const EntityUIDRef& uid);
  std::vector<StaticPolicy> policies_;
  std::vector<ScopeUids> scope_uids_;
  // The uids scopes ask for exactly, numbered from 1 in the order met, and
  // their numbers by `uid_hash` (several where hashes collide).
  std::vector<EntityUIDRef> numbered_;
  std::unordered_multimap<std::uint64_t, std::uint32_t> numbers_by_hash_;
  std::vector<Template> templates_;
  std::unordered_set<std::string> ids_;
};

}  // namespace cedar
