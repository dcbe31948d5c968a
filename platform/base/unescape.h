// Lenient decoding of backslash escapes, shared by every reader of quoted
// text in the system's own formats (temporal literals, entity uid texts, the
// trace reader). It never fails: an escape it cannot decode is kept as written.
//
//   \" \' \\ \0 \n \r \t      the usual characters
//   \u{hex}                    a Unicode scalar value (1+ hex digits, optional
//                              leading '+'); anything else between the braces
//                              is kept literally, as is \u{ with no closing }
//   \xH or \xHH                the code point U+0000..U+00FF
//   any other \c               kept as the two characters
//   a trailing lone backslash  kept
#pragma once

#include <string>
#include <string_view>

namespace quorrel {

std::string unescape(std::string_view text);

}  // namespace quorrel
