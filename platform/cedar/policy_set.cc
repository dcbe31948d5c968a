#include "platform/cedar/policy_set.h"

#include <fmt/format.h>
#include "platform/base/try.h"

namespace cedar {
namespace {

std::uint64_t exact_uid_hash(const EntityVarConstraint& c) {
  const auto* eq = std::get_if<scope::Eq>(&c);
  if (!eq) return 0;
  const auto* uid = std::get_if<EntityUIDRef>(&eq->ref);
  return uid ? uid_hash(**uid) : 0;
}

ScopeHashes scope_hashes_of(const Template& t) {
  ScopeHashes out;
  out.principal = exact_uid_hash(t.principal);
  if (const auto* eq = std::get_if<scope::ActionEq>(&t.action)) out.action = uid_hash(*eq->uid);
  out.resource = exact_uid_hash(t.resource);
  return out;
}

}  // namespace

[[nodiscard]] std::expected<void, PolicySetError> PolicySet::claim(const std::string& id) {
  if (!ids_.insert(id).second)
    return std::unexpected(PolicySetError{fmt::format("duplicate template or policy id `{}`", id)});
  return {};
}

[[nodiscard]] std::expected<void, PolicySetError> PolicySet::add(StaticPolicy policy) {
  QUORREL_TRY(claim(policy.id()));
  scope_hashes_.push_back(scope_hashes_of(policy.body()));
  policies_.push_back(std::move(policy));
  return {};
}

[[nodiscard]] std::expected<void, PolicySetError> PolicySet::add_template(Template t) {
  QUORREL_TRY(claim(t.id));
  templates_.push_back(std::move(t));
  return {};
}

}  // namespace cedar
