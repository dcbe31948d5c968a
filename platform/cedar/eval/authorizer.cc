#include "platform/cedar/eval/authorizer.h"

#include <cstdint>

#include <fmt/format.h>

#include "platform/cedar/eval/evaluator.h"

namespace cedar {

std::string PolicyError::to_string() const {
  return fmt::format("error while evaluating policy `{}`: {}", policy_id, error.message);
}

Response is_authorized(const Request& request, const PolicySet& policies, const Entities& entities) {
  const Evaluator evaluator(request, entities);
  Response out;
  std::vector<std::string> permits, forbids;
  // A policy whose scope names another uid than the request's is not
  // satisfied and cannot fail (a static policy's scope has no slots): it is
  // passed over on its hashes alone, without reading the policy.
  const std::uint64_t principal = uid_hash(*request.principal);
  const std::uint64_t action = uid_hash(*request.action);
  const std::uint64_t resource = uid_hash(*request.resource);
  const std::vector<StaticPolicy>& all = policies.policies();
  const std::vector<ScopeHashes>& hashes = policies.scope_hashes();
  for (std::size_t i = 0; i < all.size(); ++i) {
    const ScopeHashes& h = hashes[i];
    if ((h.principal != 0 && h.principal != principal) || (h.action != 0 && h.action != action) ||
        (h.resource != 0 && h.resource != resource)) {
      continue;
    }
    const StaticPolicy& p = all[i];
    auto sat = evaluator.satisfied(p.body());
    if (!sat) {
      out.errors.push_back(PolicyError{p.id(), std::move(sat.error())});
      continue;
    }
    if (!*sat) continue;
    (p.body().effect == Effect::Forbid ? forbids : permits).push_back(p.id());
  }
  if (!forbids.empty()) {
    out.decision = Decision::Deny;
    out.reason = std::move(forbids);
  } else if (!permits.empty()) {
    out.decision = Decision::Allow;
    out.reason = std::move(permits);
  }
  return out;
}

}  // namespace cedar
