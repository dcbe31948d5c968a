// The built-in default event schema: request, response and error events for
// every action, each pinned on `callerPrincipal`, so that temporal conditions
// see only the current request's principal. The service schema falls back to
// this text when no event-schema text is given. It is the one copy of the text
// in the library; its bytes are pinned by a test.
#pragma once

#include <string_view>

namespace quorrel::event_schema {

extern const std::string_view DEFAULT_EVENT_SCHEMA;

}  // namespace quorrel::event_schema
