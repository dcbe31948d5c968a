// A set of static policies and templates, each kept in insertion order, with
// unique ids across both.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/cedar/policy.h"

namespace cedar {

// What a static policy's scope asks of the request's principal, action and
// resource where it asks for one uid exactly (`principal == U`, `action ==
// A`): that uid's `uid_hash`, else 0. A request whose uid hashes otherwise
// cannot satisfy the policy, so an authorizer may pass it over without
// reading the policy; equal hashes still need the full check.
struct ScopeHashes {
  std::uint64_t principal = 0, action = 0, resource = 0;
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
  const std::vector<ScopeHashes>& scope_hashes() const { return scope_hashes_; }
  const std::vector<Template>& templates() const { return templates_; }

 private:
  [[nodiscard]] std::expected<void, PolicySetError> claim(const std::string& id);
  std::vector<StaticPolicy> policies_;
  std::vector<ScopeHashes> scope_hashes_;
  std::vector<Template> templates_;
  std::unordered_set<std::string> ids_;
};

}  // namespace cedar
