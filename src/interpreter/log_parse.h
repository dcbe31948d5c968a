// The trace text reader and the logged value syntax.
//
// A trace is line oriented: one event per non-blank line,
//
//   @12 scope(principal: User::"alice") entities(User::"alice": {dept: "eng"}
//       in [Group::"g"]) request_context(channel: "web")
//       App::Action::"view"::request(doc: Doc::"d1", size: 3)
//
// (on one line): a timestamp, then optional scope, entities and request
// context sections in that order, then the event head and its arguments.
// Values are written in a small syntax (null, booleans, integers, decimals,
// strings, entity refs, [sets] and {records}) nested at most
// kMaxLoggedValueDepth deep. The reader is strict: the first bad line ends
// the read with "line N: message".
//
// Every operation here is a pure function of its text.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/unescape.h"
#include "src/interpreter/value.h"

namespace quorrel::interpreter::log_parse {

using quorrel::unescape;

// The deepest a logged value may nest: a value read directly by a trace line
// is at depth 0, elements and field values one deeper than their container.
inline constexpr std::size_t kMaxLoggedValueDepth = 128;

// Why a trace text is refused. From `parse_trace`: "line N: message" for the
// first bad line; from the steps reading one line, the message alone.
struct TraceError {
  std::string message;

  friend bool operator==(const TraceError&, const TraceError&) = default;
};

// Reads a whole trace: its events in line order, or "line N: message" for
// the first bad line (N counts every line from 1, blank ones included).
[[nodiscard]] std::expected<std::vector<Event>, TraceError> parse_trace(std::string_view text);

using EventHead = ActionHead;

}  // namespace quorrel::interpreter::log_parse
