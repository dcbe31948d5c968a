// The EST: Cedar's JSON form of a policy (the form `policyToJson` gives and
// `policyToText` prints). The writer is iterative, like the printer, so any
// depth is safe. The differential tests compare it with the Cedar engine's.
//
// The reader is a test helper: it builds a policy tree node for node from an
// EST, without the builder's rewrites, and desugars the EST-only forms the way
// Cedar does when it turns an EST into a policy (`!=`, `>`, `>=`, `is ... in`
// in expressions, several or `unless` clauses, no clause at all).
#pragma once

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/cedar/expr.h"
#include "platform/cedar/policy.h"

namespace cedar {

// EST JSON text of a policy: its one condition as a single `when` clause,
// annotations omitted when there are none.
std::string policy_to_est(const Template& policy);
std::string expr_to_est(const Expr& e);

[[nodiscard]] std::expected<Template, std::string> policy_from_est(const nlohmann::json& est);
[[nodiscard]] std::expected<Expr, std::string> expr_from_est(const nlohmann::json& est);

}  // namespace cedar
