// Steps of lowering shared by the files of this folder; not for use outside
// it.
#pragma once

#include "src/cedarify/lower_ctx.h"

namespace quorrel::cedarify {

// An action uid as (namespace text, raw id).
ActionPair uid_action(const cedar::EntityUID& uid);
ScopedAction scope_action(const cedar::ActionVarConstraint& constraint);
ScopeConstraint scope_constraint(const cedar::EntityVarConstraint& constraint);

}  // namespace quorrel::cedarify
