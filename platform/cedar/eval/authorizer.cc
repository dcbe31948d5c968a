#include "platform/cedar/eval/authorizer.h"

#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "platform/cedar/eval/evaluator.h"
#include "platform/cedar/eval/value_internal.h"

namespace cedar {

std::string PolicyError::to_string() const {
  return fmt::format("error while evaluating policy `{}`: {}", policy_id, error.message);
}

Response is_authorized(const Request& request, const PolicySet& policies, const Entities& entities) {
  const Evaluator evaluator(request, entities);
  Response out;
  // The satisfied policies by position; only the side that determines the
  // decision has its ids copied into the response, once, at the end.
  std::vector<std::size_t> permits, forbids;
  // A policy whose scope names another uid than the request's is not
  // satisfied and cannot fail (a static policy's scope has no slots): it is
  // passed over on the uids' numbers alone, without reading the policy. Where
  // the numbers are equal, so are the uids, and that part is met.
  const std::uint32_t principal = policies.scope_uid_number(*request.principal);
  const std::uint32_t action = policies.scope_uid_number(*request.action);
  const std::uint32_t resource = policies.scope_uid_number(*request.resource);
  const std::vector<StaticPolicy>& all = policies.policies();
  const std::vector<PolicyPlan>& plans = policies.plans();
  const ValueRecord* context = request.context.as_record();
  for (std::size_t i = 0; i < all.size(); ++i) {
    const PolicyPlan& plan = plans[i];
    const ScopeUids& n = plan.uids;
    if ((n.principal != 0 && n.principal != principal) || (n.action != 0 && n.action != action) ||
        (n.resource != 0 && n.resource != resource)) {
      continue;
    }
    // The scope is met. A condition of the plan is decided here when its
    // evaluation cannot fail: `true`, or a Boolean found in the context (a
    // missing attribute or another value fails, with the evaluator's text).
    std::optional<bool> decided;
    switch (plan.condition) {
      case PolicyPlan::Condition::True: decided = true; break;
      case PolicyPlan::Condition::ContextAttr:
        if (context) {
          const Value* v = record_find(*context, plan.attr, plan.hint);
          if (const bool* b = v ? v->as_bool() : nullptr) decided = *b;
        }
        break;
      case PolicyPlan::Condition::Other: break;
    }
    if (decided) {
      if (*decided) (plan.effect == Effect::Forbid ? forbids : permits).push_back(i);
      continue;
    }
    const StaticPolicy& p = all[i];
    auto sat = evaluator.satisfied(p.body(), {n.principal != 0, n.action != 0, n.resource != 0});
    if (!sat) {
      out.errors.push_back(PolicyError{p.id(), std::move(sat.error())});
      continue;
    }
    if (!*sat) continue;
    (p.body().effect == Effect::Forbid ? forbids : permits).push_back(i);
  }
  const std::vector<std::size_t>& determining = forbids.empty() ? permits : forbids;
  out.decision = forbids.empty() && !permits.empty() ? Decision::Allow : Decision::Deny;
  out.reason.reserve(determining.size());
  for (std::size_t i : determining) out.reason.push_back(all[i].id());
  return out;
}

}  // namespace cedar
