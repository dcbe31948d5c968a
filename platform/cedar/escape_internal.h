// Steps of string escaping shared by the files of this folder; not for use
// outside it.
#pragma once

namespace cedar {

// True when Cedar prints `c` as itself inside a string (not at its start).
bool is_printable(char32_t c);

// True when Cedar escapes `c` as the first character of a string although it
// is printable elsewhere (the grapheme extenders).
bool is_escaped_at_start(char32_t c);

}  // namespace cedar
