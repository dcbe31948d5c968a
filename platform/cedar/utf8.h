// Small UTF-8 helpers for the Cedar layer. Text from outside may hold invalid
// UTF-8; decoding never reads past the end and reports each bad byte as
// U+FFFD, so no input can make a reader go out of bounds.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace cedar {

// Decodes the character at `pos` and advances `pos` past it. An invalid or
// truncated sequence yields U+FFFD and advances by one byte.
char32_t decode_utf8(std::string_view text, std::size_t& pos);

// Appends the UTF-8 encoding of a Unicode scalar value.
void append_utf8(std::string& out, char32_t cp);

}  // namespace cedar
