// Text primitives shared by every reader of outside text: the Unicode
// White_Space set, trimming it from UTF-8 text, and hex digits. Each has one
// definition here so that every reader agrees on what is space and what is a
// digit. All functions are total on any byte string: a byte that is not part
// of a well-formed UTF-8 character is never white space.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorrel {

// Whether `c` has the Unicode White_Space property (25 code points).
constexpr bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// `text` without the White_Space characters at its start, its end, or both.
// The results are views into `text`.
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);
std::string_view trim(std::string_view text);

// The value of a hex digit of either case, or -1 for any other character.
constexpr int hex_digit_value(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}

// Reads one or more hex digits (either case, nothing else) as a number.
// Nothing when `digits` is empty, holds another character, or is worth more
// than 0xFFFFFFFF (leading zeros do not count against that).
std::optional<std::uint32_t> parse_hex(std::string_view digits);

// Argument i of a coded message, empty when the code was given fewer: every
// stage that renders {code, args} errors reads its arguments through this.
inline const std::string& message_arg(std::span<const std::string> args, std::size_t i) {
  static const std::string kNone;
  return i < args.size() ? args[i] : kNone;
}

}  // namespace quorrel
