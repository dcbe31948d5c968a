// Steps of the event log reader shared by the files of this folder; not for use outside it.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/interpreter/log_parse.h"

namespace quorrel::interpreter::log_parse {

// Reads an event head such as Ns::Action::"view"::request.
[[nodiscard]] std::expected<EventHead, TraceError> parse_event_head(std::string_view head);

// Reads one logged value at a nesting depth.
[[nodiscard]] std::expected<Value, TraceError> parse_value_depth(std::string_view text, std::size_t depth);
// Reads an argument list `name: value, ...`; names are kept as written.
[[nodiscard]] std::expected<Fields, TraceError> parse_args(std::string_view text);

// The scanners below track double quotes (inside them a backslash takes the
// next character along) and, outside quotes, a depth that ( [ { raise and
// ) ] } lower.

// The pieces between commas outside quotes at depth 0, untrimmed. An empty
// text gives one empty piece.
std::vector<std::string_view> split_top_level(std::string_view text);
// The texts before and after the first colon outside quotes at depth 0.
std::optional<std::pair<std::string_view, std::string_view>> split_top_level_once(std::string_view text);
// Given the text after an opening parenthesis, the position of its matching
// closing parenthesis.
std::optional<std::size_t> matching_paren(std::string_view text);

// The text trimmed, without one opening and one closing double quote, and
// unescaped.
std::string unquote(std::string_view text);

}  // namespace quorrel::interpreter::log_parse
