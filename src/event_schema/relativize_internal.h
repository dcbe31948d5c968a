// Steps of the relativizing rewrite shared by the files of this folder; not for use outside it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/event_schema/relativize.h"

namespace quorrel::event_schema::relativize {

// A context pin fed from the same path it pins, or `callerPrincipal` fed from
// `principal`, or `callerResource` fed from `resource`.
bool is_symmetric(const Pin& pin);
// Whether every way through the condition passes an event predicate (which,
// with its injected pins, matches only the current request's events).
bool implies_mine(const extension::temporal::Condition& condition);

}  // namespace quorrel::event_schema::relativize
