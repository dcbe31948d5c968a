/*
 * Implements the text helpers the parse-error formatter uses, stepping through the text one
 * decoded UTF-8 character at a time, so every cut, piece and token ends on a character boundary.
 */
#include "src/parser/error_text_internal.h"

#include <cstddef>
#include <cstdint>

#include "platform/base/text.h"
#include "platform/base/utf8.h"

namespace quorrel::parser {
namespace {

// The character at the start of `text`: its code point and byte length.
// Malformed or truncated sequences decode as one byte (U+FFFD).
struct Decoded {
  char32_t code;
  std::size_t length;
};

Decoded decode(std::string_view text) {
  std::size_t length = 0;
  // decode_utf8 returns the code point and reports the byte length through its out parameter.
  const char32_t code = decode_utf8(text, length);
  return {code, length};
}

bool is_separator(char32_t c) { return c == '(' || c == ')' || is_white_space(c); }

}  // namespace

std::vector<std::string_view> split_pieces(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t piece_start = 0;
  std::size_t pos = 0;
  int cuts = 0;
  // After the third cut the loop stops, and the rest, separators included, becomes the last piece
  // below.
  while (pos < text.size() && cuts < 3) {
    const Decoded d = decode(text.substr(pos));
    if (is_separator(d.code)) {
      if (pos > piece_start) pieces.push_back(text.substr(piece_start, pos - piece_start));
      ++cuts;
      // Skips the separator's bytes. After two separators in a row, pos then equals piece_start at
      // the next one, so no empty piece is pushed but a cut is still used.
      piece_start = pos + d.length;
    }
    pos += d.length;
  }
  if (piece_start < text.size()) pieces.push_back(text.substr(piece_start));
  return pieces;
}

std::string char_text(std::string_view text) {
  if (text.empty()) return {};
  return std::string(text.substr(0, decode(text).length));
}

std::string end_of_input_text() { return "end of input"; }

std::string_view string_token(std::string_view text) {
  if (text.empty()) return text;
  // The search starts at 1 to pass over the opening quote.
  const std::size_t close = text.find('"', 1);
  if (close != std::string_view::npos) return text.substr(0, close + 1);
  std::size_t pos = 0;
  while (pos < text.size() && pos <= 20) pos += decode(text.substr(pos)).length;
  return text.substr(0, pos < text.size() ? pos : text.size());
}

}  // namespace quorrel::parser
