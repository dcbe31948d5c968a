/*
 * Converts between text and Cedar's escaped string form in both directions. Printing passes each
 * decoded character to append_escaped_char. That function uses the short escapes, then the
 * generated range tables through in_ranges, with the start-only table applied to the first
 * character. Reading runs walk over a literal body: each escape goes to decode_escape and each
 * result goes to a sink. unescape collects UTF-8 text, unescape_pattern collects characters
 * flagged as wildcard or not, and both stop at the first error.
 */
#include "platform/cedar/escape.h"
#include "platform/cedar/escape_internal.h"

#include <algorithm>

#include <fmt/format.h>

#include "platform/base/text.h"
#include "platform/base/try.h"
#include "platform/cedar/escape_table.h"
#include "platform/cedar/utf8.h"

namespace cedar {
namespace {

bool in_ranges(std::span<const detail::CodePointRange> ranges, char32_t c) {
  // upper_bound finds the first range starting after c, so the range before it is the only
  // candidate. With ranges [10,1F] and [30,3F], c=35 lands on [30,3F] and is inside. c=25 lands on
  // [10,1F] and is past its end. The ranges must be sorted and disjoint.
  auto it = std::upper_bound(ranges.begin(), ranges.end(), c,
                             [](char32_t v, const detail::CodePointRange& r) { return v < r.first; });
  // c lies below the start of the first range.
  if (it == ranges.begin()) return false;
  --it;
  return c >= it->first && c <= it->last;
}

bool is_hex(char32_t c) { return quorrel::hex_digit_value(c) >= 0; }

unsigned hex_value(char32_t c) { return static_cast<unsigned>(quorrel::hex_digit_value(c)); }

ParseError bad_escape(std::string_view input) {
  return ParseError{fmt::format("the input `{}` is not a valid escape", input), std::nullopt};
}

// Decodes one backslash escape starting at body[start] == '\\'. On success
// `pos` is past the escape.
[[nodiscard]] std::expected<char32_t, ParseError> decode_escape(std::string_view body, std::size_t start,
                                                                std::size_t& pos, bool pattern, bool& star) {
  // star is reset so every exit other than \* leaves it false.
  star = false;
  pos = start + 1;
  // The error quotes everything from the backslash to the last character read. For example, \xg1
  // fails on g and reports \xg.
  const auto fail = [&](std::size_t end) { return std::unexpected(bad_escape(body.substr(start, end - start))); };
  // A backslash ending the body is reported as "\".
  if (pos >= body.size()) return fail(pos);
  const char32_t c = decode_utf8(body, pos);
  switch (c) {
    case 'n': return U'\n';
    case 'r': return U'\r';
    case 't': return U'\t';
    case '\\': return U'\\';
    case '0': return U'\0';
    case '\'': return U'\'';
    case '"': return U'"';
    case '*':
      if (pattern) {
        star = true;
        return U'*';
      }
      return fail(pos);
    case 'x': {
      unsigned value = 0;
      for (int i = 0; i < 2; ++i) {
        if (pos >= body.size()) return fail(pos);
        const char32_t h = decode_utf8(body, pos);
        if (!is_hex(h)) return fail(pos);
        value = value * 16 + hex_value(h);
      }
      // Exactly two digits are read, and only ASCII values pass, so \x80 is refused.
      if (value > 0x7F) return fail(pos);
      return static_cast<char32_t>(value);
    }
    case 'u': {
      if (pos >= body.size()) return fail(pos);
      if (decode_utf8(body, pos) != '{') return fail(pos);
      if (pos >= body.size()) return fail(pos);
      char32_t first = decode_utf8(body, pos);
      if (first == '_' || first == '}' || !is_hex(first)) return fail(pos);
      std::uint32_t value = hex_value(first);
      int digits = 1;
      while (true) {
        if (pos >= body.size()) return fail(pos);
        const char32_t h = decode_utf8(body, pos);
        if (h == '_') continue;
        if (h == '}') {
          if (digits > 6 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return fail(pos);
          return static_cast<char32_t>(value);
        }
        if (!is_hex(h)) return fail(pos);
        ++digits;
        // Digits past the sixth are counted but not added, so value cannot overflow before the
        // check above.
        if (digits <= 6) value = value * 16 + hex_value(h);
      }
    }
    default: return fail(pos);
  }
}

template <typename Sink>
[[nodiscard]] std::expected<void, ParseError> walk(std::string_view body, bool pattern, Sink&& sink) {
  std::size_t pos = 0;
  while (pos < body.size()) {
    const std::size_t start = pos;
    const char32_t c = decode_utf8(body, pos);
    if (c == '\\') {
      bool star = false;
      auto decoded = QUORREL_TRY(decode_escape(body, start, pos, pattern, star));
      sink(decoded, /*wildcard=*/false);
    } else if (c == '\r') {
      // A bare carriage return is refused and reported as that one character.
      return std::unexpected(bad_escape(body.substr(start, pos - start)));
    } else {
      // Only in a pattern is an unescaped '*' the wildcard. An escaped star reaches the sink above
      // with false.
      sink(c, pattern && c == '*');
    }
  }
  return {};
}

}  // namespace

bool is_printable(char32_t c) {
  switch (c) {
    case '\0':
    case '\t':
    case '\n':
    case '\r':
    case '"':
    case '\'':
    case '\\': return false;
    // Any other character is printable unless the generated table lists it.
    default: return !in_ranges(detail::escaped_ranges(), c);
  }
}

bool is_escaped_at_start(char32_t c) { return in_ranges(detail::escaped_at_start_ranges(), c); }

void append_escaped_char(std::string& out, char32_t c, bool at_start) {
  switch (c) {
    case '\0': out += "\\0"; return;
    case '\t': out += "\\t"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '"': out += "\\\""; return;
    case '\'': out += "\\'"; return;
    case '\\': out += "\\\\"; return;
    default: break;
  }
  if (in_ranges(detail::escaped_ranges(), c) || (at_start && is_escaped_at_start(c))) {
    fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(c));
  } else {
    append_utf8(out, c);
  }
}

std::string escape_debug(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Only the character at byte 0 gets the start rule.
    const bool first = pos == 0;
    append_escaped_char(out, decode_utf8(text, pos), first);
  }
  return out;
}

void append_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  out += escape_debug(text);
  out.push_back('"');
}

[[nodiscard]] std::expected<std::string, ParseError> unescape(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  // The pattern flag is false, so \* is refused here.
  auto done = walk(body, false, [&](char32_t c, bool) { append_utf8(out, c); });
  QUORREL_TRY(done);
  return out;
}

[[nodiscard]] std::expected<std::vector<PatternChar>, ParseError> unescape_pattern(std::string_view body) {
  std::vector<PatternChar> out;
  auto done = walk(body, true, [&](char32_t c, bool wildcard) { out.push_back({c, wildcard}); });
  QUORREL_TRY(done);
  return out;
}

}  // namespace cedar
