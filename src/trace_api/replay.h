// Trace replay: a recorded history run through a fresh authorizer, one line
// per decision event.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "src/api/lower.h"
#include "src/error/error.h"

namespace quorrel::trace_api {

// "@{timestamp} (time point {index}): {true|false}" per decision event, the
// index counting every event of the trace from 0, lines joined by "\n" with
// none after the last. A trace the reader refuses gives Error::TraceParse.
[[nodiscard]] std::expected<std::string, error::Error> replay_log(api::Lowered lowered, std::string_view trace);

}  // namespace quorrel::trace_api
