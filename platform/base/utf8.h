// UTF-8 decoding and encoding shared by every reader of text. Text from
// outside may hold invalid UTF-8: decoding never reads past the end, and a
// byte that does not start a well-formed character is reported as such.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorrel {

// Decodes the character at `i` (which must be inside the text) into `cp`:
// its length in bytes, or 0 when the bytes there are not a well-formed
// character (overlong forms, surrogates and values past U+10FFFF included).
std::size_t decode_utf8_at(std::string_view text, std::size_t i, char32_t& cp);

// Decodes the character at `pos` and advances `pos` past it. A malformed or
// truncated sequence yields U+FFFD and advances by one byte.
char32_t decode_utf8(std::string_view text, std::size_t& pos);

// Appends the UTF-8 encoding of a Unicode scalar value.
void append_utf8(std::string& out, char32_t cp);

}  // namespace quorrel
