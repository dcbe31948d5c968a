// Reading an EST back into a policy tree, for tests only (the system itself
// never reads Cedar's JSON policy form). It builds the tree node for node,
// without the builder's rewrites, and desugars the EST-only forms the way
// Cedar does when it turns an EST into a policy (`!=`, `>`, `>=`, `is ... in`
// in expressions, several or `unless` clauses, no clause at all).
#pragma once

#include <expected>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "platform/cedar/expr.h"
#include "platform/cedar/policy.h"

namespace cedar {

// Why an EST is refused: a short text naming what is missing or malformed.
struct EstError {
  std::string message;

  friend bool operator==(const EstError&, const EstError&) = default;
};

[[nodiscard]] std::expected<Template, EstError> policy_from_est(const nlohmann::json& est);
[[nodiscard]] std::expected<Expr, EstError> expr_from_est(const nlohmann::json& est);

}  // namespace cedar
