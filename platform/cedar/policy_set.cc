/*
 * Adds static policies and templates under one shared id namespace, and numbers every uid that a
 * static policy's scope asks for exactly. add claims the id first; it then numbers the principal,
 * action and resource uids and appends a ScopeUids entry next to the policy, so both vectors keep
 * the same length and order. Numbers start at 1 and are found by hash followed by a full
 * comparison, which leaves 0 free to mean "no number".
 */
#include "platform/cedar/policy_set.h"

#include <fmt/format.h>
#include "platform/base/try.h"

namespace cedar {
namespace {

const EntityUIDRef* exact_uid(const EntityVarConstraint& c) {
  const auto* eq = std::get_if<scope::Eq>(&c);
  return eq ? std::get_if<EntityUIDRef>(&eq->ref) : nullptr;
}

}  // namespace

// The uid numbered n sits at numbered_[n - 1]; comparing against it settles hash collisions, since
// one hash may hold several numbers.
std::uint32_t PolicySet::scope_uid_number(const EntityUID& uid) const {
  if (numbered_.empty()) return 0;
  auto [from, to] = numbers_by_hash_.equal_range(uid_hash(uid));
  for (auto it = from; it != to; ++it) {
    if (*numbered_[it->second - 1] == uid) return it->second;
  }
  return 0;
}

// An equal uid already numbered keeps its number, so two policies asking for the same uid share
// it; e.g. the first new uid gets 1, the second 2.
std::uint32_t PolicySet::number_scope_uid(const EntityUIDRef& uid) {
  if (std::uint32_t known = scope_uid_number(*uid)) return known;
  numbered_.push_back(uid);
  const auto number = static_cast<std::uint32_t>(numbered_.size());
  numbers_by_hash_.emplace(uid_hash(*uid), number);
  return number;
}

// Inserting into ids_ both tests and reserves the id, and templates share ids_ with policies.
[[nodiscard]] std::expected<void, PolicySetError> PolicySet::claim(const std::string& id) {
  if (!ids_.insert(id).second)
    return std::unexpected(PolicySetError{fmt::format("duplicate template or policy id `{}`", id)});
  return {};
}

[[nodiscard]] std::expected<void, PolicySetError> PolicySet::add(StaticPolicy policy) {
  // Claiming comes first, so a duplicate id returns before any uid is numbered or any vector
  // grows.
  QUORREL_TRY(claim(policy.id()));
  const Template& t = policy.body();
  ScopeUids numbers;
  if (const EntityUIDRef* uid = exact_uid(t.principal)) numbers.principal = number_scope_uid(*uid);
  if (const auto* eq = std::get_if<scope::ActionEq>(&t.action)) numbers.action = number_scope_uid(eq->uid);
  if (const EntityUIDRef* uid = exact_uid(t.resource)) numbers.resource = number_scope_uid(*uid);
  scope_uids_.push_back(numbers);
  policies_.push_back(std::move(policy));
  return {};
}

[[nodiscard]] std::expected<void, PolicySetError> PolicySet::add_template(Template t) {
  QUORREL_TRY(claim(t.id));
  templates_.push_back(std::move(t));
  return {};
}

}  // namespace cedar
