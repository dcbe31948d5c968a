// Steps of the policy reader shared by the files of this folder; not for use outside it.
//
// Small text operations the policy parse-error formatter builds its messages
// from. They look at the raw policy text after a failure position; none of them
// skips comments, and all of them are total on any byte string (a byte that
// does not start a valid UTF-8 sequence counts as a one-byte character).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorrel::parser {

// Cuts `text` at separators (Unicode white space, "(" and ")"). Only the first
// three separators cut, so there are at most four pieces, the last being the
// uncut rest; two separators in a row yield an empty piece, which still uses up
// one cut. Empty pieces are dropped. The pieces are views into `text`.
std::vector<std::string_view> split_pieces(std::string_view text);

// The first character of `text` (one to four bytes) as a new text; empty when
// `text` is empty.
std::string char_text(std::string_view text);

// The text the formatter shows where the input ended: "end of input".
std::string end_of_input_text();

// The token of a string literal that starts at the beginning of `text` (which
// begins with a double quote): up to and including the next double quote, with
// no regard to backslashes. Without a closing quote, the characters that start
// at byte offsets 0 to 20 (so the cut falls at the first character boundary
// at or after 21 bytes), or the whole text when that is shorter.
std::string_view string_token(std::string_view text);

}  // namespace quorrel::parser
