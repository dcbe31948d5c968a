// Event-predicate validation: every event predicate of a temporal condition
// must name a derived event, and every field binding of it a declared leaf
// field of that event. The first problem found is returned as one message.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/event_schema/derive.h"
#include "src/extension/temporal/ast.h"

namespace quorrel::event_schema::validate {

// The first problem, depth first and left to right, or nothing. Read-only.
std::optional<std::string> validate_condition(const extension::temporal::Condition& condition,
                                              const DerivedEventSchema& schema);

}  // namespace quorrel::event_schema::validate
