// The Cedar authorizer: Allow iff some permit is satisfied and no forbid is
// satisfied. A policy whose evaluation fails is skipped and its error is
// reported. The determining policies are the satisfied forbids on a Deny
// with any, else the satisfied permits (none on a default Deny).
#pragma once

#include <string>
#include <vector>

#include "platform/cedar/eval/entities.h"
#include "platform/cedar/eval/error.h"
#include "platform/cedar/eval/request.h"
#include "platform/cedar/policy_set.h"

namespace cedar {

enum class Decision : std::uint8_t { Allow = 0, Deny = 1 };

struct PolicyError {
  std::string policy_id;
  EvalError error;

  // "error while evaluating policy `{id}`: {error}"
  std::string to_string() const;
};

struct Response {
  Decision decision = Decision::Deny;
  std::vector<std::string> reason;  // determining policy ids, in policy set order
  std::vector<PolicyError> errors;  // in policy set order
};

// Decides the request against the static policies of the set (templates
// without links are not policies and are never evaluated).
Response is_authorized(const Request& request, const PolicySet& policies, const Entities& entities);

}  // namespace cedar
