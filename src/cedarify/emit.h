// Policy emission: one parsed policy becomes one Cedar static policy in the
// policy set under construction, its conditions lowered (hoisting their
// temporal blocks and provider calls into the LowerCtx) and conjoined.
#pragma once

#include <string>

#include "platform/cedar/policy_set.h"
#include "src/ast/policy.h"
#include "src/cedarify/lower_expr.h"

namespace quorrel::cedarify {

// Sets the per-policy state of `ctx` (id, counter 0, scope constraints),
// lowers the clauses in order (`unless` negated), conjoins them left to right
// with the folding builder (`true` without clauses), keeps the annotations
// whose key is an identifier (a repeated key keeps the later value) and adds
// the policy. A template slot anywhere refuses the policy.
[[nodiscard]] Lowering<void> emit_policy(const ast::Policy& policy, const std::string& id, LowerCtx& ctx,
                                         cedar::PolicySet& set);

}  // namespace quorrel::cedarify
