// Steps of the policy reader shared by the files of this folder; not for use outside it.
//
// Parse-error messages of the policy language: turning a failed grammar run
// into one sentence.
//
// The message quotes the token at the failure position, recognises four
// frequent writing errors (a scope without its parenthesis, a macro without
// its parameter list, a condition body without `when`/`unless`, a policy
// without its `;`), and otherwise names what was expected by the rules'
// display texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/peg/parser.h"

namespace quorrel::parser {

// The token at byte `offset` of `text`: an identifier or keyword, a `?` slot,
// a digit run, a string literal (cut after 21 bytes when unterminated), one of
// the two-character operators `:: == != <= >= || &&`, or else one character.
// Nothing at or past the end, or off a character boundary.
std::optional<std::string> extract_token(std::string_view text, std::size_t offset);

// The message for a failed run over `text` (the policy text, or the body of a
// `def cedar` definition). A custom message of the runtime is returned as is.
std::string format_parse_error(const peg::Failure& failure, std::string_view text);

}  // namespace quorrel::parser
