// Cedar's string escaping in both directions.
//
// Printing: Cedar writes strings, entity ids, annotation values and quoted
// attribute names with Rust's `escape_debug`: \0 \t \n \r \" \' \\ get short
// escapes, a character the runtime does not consider printable becomes
// \u{hex} (lower case, no leading zeros), and a grapheme extender (a
// combining mark) is escaped too when it is the first character of the
// string. Which characters are printable is read off the Cedar 4.13 oracle
// once (escape_table.cc), so our output equals Cedar's on every scalar value.
//
// Reading: `unescape` decodes the body of a Cedar string literal strictly, as
// Cedar does: an escape it does not know is an error, reported as Cedar
// reports it ("the input `\q` is not a valid escape").
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cedar/parse_error.h"

namespace cedar {

// Appends the escaped form of one character. `at_start` applies the
// grapheme-extender rule (Rust's char::escape_debug escapes them always,
// str::escape_debug only for the first character).
void append_escaped_char(std::string& out, char32_t c, bool at_start);

// Rust's str::escape_debug of UTF-8 text, without quotes. Invalid UTF-8 bytes
// are written as U+FFFD.
std::string escape_debug(std::string_view text);

// Appends `"` + escape_debug(text) + `"`.
void append_quoted(std::string& out, std::string_view text);

// Decodes the body (without quotes) of a Cedar string literal. Escapes:
// \n \r \t \\ \0 \' \", \xHH up to 7f, \u{h..} with 1 to 6 hex digits and
// optional underscores after the first digit. Refused: any other escape and a
// bare carriage return; the message names the offending input.
[[nodiscard]] std::expected<std::string, ParseError> unescape(std::string_view body);

// One decoded character of a `like` pattern body: `\*` is a literal star,
// a bare `*` the wildcard.
struct PatternChar {
  char32_t ch;
  bool wildcard;
};
[[nodiscard]] std::expected<std::vector<PatternChar>, ParseError> unescape_pattern(std::string_view body);

}  // namespace cedar
