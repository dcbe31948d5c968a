// The EST: Cedar's JSON form of a policy (the form `policyToJson` gives and
// `policyToText` prints). The writer is iterative, like the printer, so any
// depth is safe. The differential tests compare it with the Cedar engine's.
// The reader, a test helper, is in est_reader.h.
#pragma once

#include <string>

#include "platform/cedar/expr.h"
#include "platform/cedar/policy.h"

namespace cedar {

// EST JSON text of a policy: its one condition as a single `when` clause,
// annotations omitted when there are none.
std::string policy_to_est(const Template& policy);
std::string expr_to_est(const Expr& e);

}  // namespace cedar
