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
  // passed over on the uids' numbers alone, without reading the policy. Where
  // the numbers are equal, so are the uids, and that part is met.
  const std::uint32_t principal = policies.scope_uid_number(*request.principal);
  const std::uint32_t action = policies.scope_uid_number(*request.action);
  const std::uint32_t resource = policies.scope_uid_number(*request.resource);
  const std::vector<StaticPolicy>& all = policies.policies();
  const std::vector<ScopeUids>& numbers = policies.scope_uids();
  for (std::size_t i = 0; i < all.size(); ++i) {
    const ScopeUids& n = numbers[i];
    if ((n.principal != 0 && n.principal != principal) || (n.action != 0 && n.action != action) ||
        (n.resource != 0 && n.resource != resource)) {
      continue;
    }
    const StaticPolicy& p = all[i];
    auto sat = evaluator.satisfied(p.body(), {n.principal != 0, n.action != 0, n.resource != 0});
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
