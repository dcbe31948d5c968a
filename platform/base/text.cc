#include "platform/base/text.h"

#include <cstddef>

#include "platform/base/utf8.h"

namespace quorrel {
namespace {

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The length of the White_Space character that starts at `i`, or 0.
std::size_t space_at(std::string_view text, std::size_t i) {
  char32_t cp = 0;
  const std::size_t len = decode_utf8_at(text, i, cp);
  return len != 0 && is_white_space(cp) ? len : 0;
}

}  // namespace

std::string_view trim_start(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t len = space_at(text, i);
    if (len == 0) break;
    i += len;
  }
  return text.substr(i);
}

std::string_view trim_end(std::string_view text) {
  while (!text.empty()) {
    // The start of the last character: back over at most three continuation
    // bytes. A character that does not end exactly at the end is not space.
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && is_continuation_byte(text[start])) --start;
    const std::size_t len = space_at(text, start);
    if (len == 0 || start + len != text.size()) break;
    text.remove_suffix(len);
  }
  return text;
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

std::optional<std::uint32_t> parse_hex(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    const int d = hex_digit_value(static_cast<unsigned char>(c));
    if (d < 0) return std::nullopt;
    value = value * 16 + static_cast<std::uint64_t>(d);
    if (value > 0xFFFFFFFFu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace quorrel
