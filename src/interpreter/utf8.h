// Strict UTF-8 decoding for the readers of this module. Text from outside may
// hold invalid UTF-8; callers treat a byte that does not start a well-formed
// character as an opaque byte.
#pragma once

#include <cstddef>
#include <string_view>

namespace quorrel::interpreter {

// Decodes the character at `i` into `cp`: its length in bytes, or 0 when the
// bytes there are not a well-formed character (overlong forms, surrogates and
// values past U+10FFFF included). `i` must be inside the text.
inline std::size_t decode_utf8_at(std::string_view s, std::size_t i, char32_t& cp) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t len;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

}  // namespace quorrel::interpreter
