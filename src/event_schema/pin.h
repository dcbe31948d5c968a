// Pin injection: every event predicate of a temporal condition that names a
// derived event gets one field binding per pin of that event, binding the
// pinned field to the request value the pin names (`callerPrincipal:
// principal`, `f: context.x`). With the default event schema this ties every
// predicate to the current request's principal.
#pragma once

#include "src/event_schema/derive.h"
#include "src/extension/temporal/ast.h"

namespace quorrel::event_schema::pin {

// Appends the bindings in place, after the predicate's own, in the event's pin
// order. Predicates that name no derived event, macro calls and windows are
// left alone. Running it twice appends twice.
void inject_pins(extension::temporal::Condition& condition, const DerivedEventSchema& schema);

// The binding a pin adds to a predicate: the field path joined by "." bound to
// the pin's source (a context field or a scope field).
extension::temporal::NamedArg pin_binding(const std::vector<std::string>& field_path,
                                          const std::vector<std::string>& source_path, bool is_context);

}  // namespace quorrel::event_schema::pin
