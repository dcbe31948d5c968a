// Warnings for text that may not read as it runs (BIDI control characters,
// characters unfit for identifiers, mixed scripts) in a policy's strings and
// identifiers.
#pragma once

#include <vector>

#include "platform/cedar/policy.h"
#include "platform/cedar/validator/validator.h"

namespace cedar::validation {

// Appends the policy's text warnings to `out`, in the order the texts are
// written.
void lint_policy(const Template& policy, std::vector<Finding>& out);

}  // namespace cedar::validation
