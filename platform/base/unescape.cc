#include "platform/base/unescape.h"

#include <cstdint>
#include <optional>

#include "platform/base/text.h"
#include "platform/base/utf8.h"

namespace quorrel {
namespace {

// The value of the text between the braces of \u{...}, when it names a
// Unicode scalar value.
std::optional<char32_t> braced_scalar(std::string_view digits) {
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  const std::optional<std::uint32_t> value = parse_hex(digits);
  // Surrogates and values above U+10FFFF are not scalar values, so the caller keeps such an escape
  // as written.
  if (!value || *value > 0x10FFFF || (*value >= 0xD800 && *value <= 0xDFFF)) return std::nullopt;
  return static_cast<char32_t>(*value);
}

}  // namespace

// Escapes are ASCII, so the text is walked byte by byte: a byte of a
// multi-byte character is never a backslash and is copied as it is.
std::string unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    // A backslash as the last byte has no escape letter after it and is copied like any other
    // byte.
    if (c != '\\' || i + 1 == text.size()) {
      out.push_back(c);
      ++i;
      continue;
    }
    char e = text[i + 1];
    switch (e) {
      case '"':
        out.push_back('"');
        i += 2;
        continue;
      case '\'':
        out.push_back('\'');
        i += 2;
        continue;
      case '\\':
        out.push_back('\\');
        i += 2;
        continue;
      case '0':
        out.push_back('\0');
        i += 2;
        continue;
      case 'n':
        out.push_back('\n');
        i += 2;
        continue;
      case 'r':
        out.push_back('\r');
        i += 2;
        continue;
      case 't':
        out.push_back('\t');
        i += 2;
        continue;
      case 'u': {
        if (i + 2 >= text.size() || text[i + 2] != '{') {
          out.append("\\u");
          i += 2;
          continue;
        }
        std::size_t close = text.find('}', i + 3);
        // With no closing brace, the rest of the text is kept verbatim and the scan ends.
        if (close == std::string_view::npos) {
          out.append(text.substr(i));
          i = text.size();
          continue;
        }
        if (auto cp = braced_scalar(text.substr(i + 3, close - (i + 3)))) {
          append_utf8(out, *cp);
        } else {
          out.append(text.substr(i, close + 1 - i));
        }
        i = close + 1;
        continue;
      }
      case 'x': {
        // \xe9 yields U+00E9, written as the two UTF-8 bytes C3 A9. \x4g uses one digit, giving
        // U+0004, and leaves 'g' for the next pass.
        int d1 = i + 2 < text.size() ? hex_digit_value(text[i + 2]) : -1;
        if (d1 < 0) {
          out.append("\\x");
          i += 2;
          continue;
        }
        int d2 = i + 3 < text.size() ? hex_digit_value(text[i + 3]) : -1;
        char32_t cp = d2 < 0 ? static_cast<char32_t>(d1) : static_cast<char32_t>(d1 * 16 + d2);
        append_utf8(out, cp);
        i += d2 < 0 ? 3 : 4;
        continue;
      }
      default:
        out.push_back('\\');
        out.push_back(e);
        i += 2;
        continue;
    }
  }
  return out;
}

}  // namespace quorrel
