#include "src/parser/string_literal_internal.h"

#include <cstdint>

#include "platform/base/assert.h"
#include "platform/base/text.h"
#include "platform/base/utf8.h"
#include "src/parser/grammar.h"

namespace quorrel::parser {

std::optional<std::uint32_t> parse_hex_u32(std::string_view text) {
  // One leading '+' is dropped before the hex digits are parsed.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  return parse_hex(text);
}

// Scalar values are at most 0x10FFFF and exclude the surrogate range D800 to DFFF.
bool is_scalar_value(std::uint32_t value) { return value <= 0x10FFFF && !(value >= 0xD800 && value <= 0xDFFF); }

std::string decode_string(std::string_view token) {
  QUORREL_ASSERT(token.size() >= 2, "a string token holds its two quotes");
  // content excludes the two quote characters, which are assumed present rather than checked.
  const std::string_view content = token.substr(1, token.size() - 2);
  std::string out;
  out.reserve(content.size());
  std::size_t i = 0;
  while (i < content.size()) {
    const char c = content[i];
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    if (i + 1 >= content.size()) {  // a lone backslash at the very end
      out += '\\';
      ++i;
      continue;
    }
    const char next = content[i + 1];
    switch (next) {
      case '"':
        out += '"';
        i += 2;
        continue;
      case '\'':
        out += '\'';
        i += 2;
        continue;
      case '*':
        out += '*';
        i += 2;
        continue;
      case '0':
        out += '\0';
        i += 2;
        continue;
      case '\\':
        out += '\\';
        i += 2;
        continue;
      case 'n':
        out += '\n';
        i += 2;
        continue;
      case 'r':
        out += '\r';
        i += 2;
        continue;
      case 't':
        out += '\t';
        i += 2;
        continue;
      case 'u': break;
      default:
        // Unrecognised: keep the backslash; the character after it is
        // copied as an ordinary one (it may be the start of a multi-byte
        // sequence, which is then copied whole).
        out += '\\';
        ++i;
        continue;
    }
    // `\u`
    if (i + 2 >= content.size() || content[i + 2] != '{') {
      out += "\\u";
      i += 2;  // the character after `u` is read as the next one
      continue;
    }
    const std::size_t digits_start = i + 3;
    // The digits run to the first `}`, or to the end of the content when there is none.
    std::size_t close = content.find('}', digits_start);
    const bool closed = close != std::string_view::npos;
    if (!closed) close = content.size();
    const std::string_view digits = content.substr(digits_start, close - digits_start);
    const std::optional<std::uint32_t> value = parse_hex_u32(digits);
    if (value && is_scalar_value(*value)) {
      append_utf8(out, static_cast<char32_t>(*value));
    } else {
      out += "\\u{";
      out += digits;
      out += '}';
    }
    // Resumes after the `}`, or stops at the end when the escape was unclosed.
    i = closed ? close + 1 : close;
  }
  return out;
}

std::optional<peg::NodeRef> sole_string_node(peg::NodeRef node) {
  // Descends while each node has exactly one child; any branching means the node is not a bare
  // string.
  while (true) {
    if (node.is(Rule::string)) return node;
    if (node.child_count() != 1) return std::nullopt;
    node = node.child(0);
  }
}

std::optional<std::string> string_literal_of(peg::NodeRef node) {
  if (auto s = sole_string_node(node)) return decode_string(s->text());
  return std::nullopt;
}

}  // namespace quorrel::parser
