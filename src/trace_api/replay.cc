/*
 * Replays a recorded trace. The trace is parsed into events, and a reader failure becomes
 * `Error::TraceParse`. Each event is then fed in order to one authorizer created from the lowered
 * set. Each event that yields a response adds one line with its timestamp, its index among all
 * events and the decision.
 */
#include "src/trace_api/replay.h"

#include <fmt/format.h>

#include "src/authorize/runtime/authorizer.h"
#include "src/interpreter/log_parse.h"

namespace quorrel::trace_api {

std::expected<std::string, error::Error> replay_log(api::Lowered lowered, std::string_view trace) {
  auto events = interpreter::log_parse::parse_trace(trace);
  if (!events) return std::unexpected(error::Error{error::Error::TraceParse{std::move(events.error())}});
  authorize::Authorizer authorizer = authorize::Authorizer::create(std::move(lowered));
  std::string out;
  for (std::size_t i = 0; i < events->size(); ++i) {
    // The timestamp is read before the event is moved into the authorizer, because the moved-from
    // event is not used afterwards.
    const std::int64_t timestamp = (*events)[i].timestamp;
    auto response = authorizer.is_authorized(std::move((*events)[i]));
    // An event without a response writes no line but still uses up its index, so `i` counts every
    // event.
    if (!response) continue;
    // The separator goes before every line but the first, so the text never ends in a newline.
    if (!out.empty()) out += '\n';
    out += fmt::format("@{} (time point {}): {}", timestamp, i,
                       response->decision == authorize::Decision::Allow ? "true" : "false");
  }
  return out;
}

}  // namespace quorrel::trace_api
