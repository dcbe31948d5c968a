/*
 * Holds the built-in event schema as a raw string literal and exposes it as a string view over
 * exactly its bytes. The text declares request, response and error events for every action, each
 * spreading the action's inputs and pinning `callerPrincipal` to the request principal; only the
 * request event is a decision event.
 */
#include "src/event_schema/default_event_schema.h"

namespace quorrel::event_schema {

// Byte-exact: 31 lines, each ending in a line feed (the last one included);
// the dash in the fifth line is U+2014.
constexpr char kDefaultEventSchemaText[] = R"schema(// Pinned event schema (DEFAULT).
//
// request/response/error with a universal symmetric pin on callerPrincipal.
// Every temporal predicate is automatically correlated to the current
// request's principal — events from other principals are invisible.
// This gives per-principal key-local semantics.

decision event <A>::request {
    ...inputs(A),
    pin callerPrincipal: principalType(A) = principal,
    callerResource:    resourceType(A),
    requestId:         String,
    sessionId:         String,
}

event <A>::response {
    ...inputs(A),
    ...outputs(A),
    pin callerPrincipal: principalType(A) = principal,
    callerResource:    resourceType(A),
    requestId:         String,
    sessionId:         String,
}

event <A>::error {
    ...inputs(A),
    pin callerPrincipal: principalType(A) = principal,
    callerResource:    resourceType(A),
    requestId:         String,
    sessionId:         String,
}
)schema";

// The length is `sizeof - 1` to drop the literal's terminating NUL, so the view covers exactly the
// schema text, final line feed included.
const std::string_view DEFAULT_EVENT_SCHEMA(kDefaultEventSchemaText, sizeof(kDefaultEventSchemaText) - 1);

}  // namespace quorrel::event_schema
