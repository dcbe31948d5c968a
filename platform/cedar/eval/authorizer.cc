#include "platform/cedar/eval/authorizer.h"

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
  for (const StaticPolicy& p : policies.policies()) {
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
