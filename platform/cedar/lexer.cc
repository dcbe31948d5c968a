/*
 * Splits Cedar text into tokens, one per call. `next` first skips white space and `//` comments,
 * then chooses the token kind from the first byte. Each token's text is a view into the input, so
 * the input must outlive the tokens. `has_invalid_token` drives a fresh lexer to the end and
 * reports whether any token was invalid.
 */
#include "platform/cedar/lexer.h"

#include "platform/base/text.h"
#include "platform/cedar/utf8.h"

namespace cedar::detail {
namespace {

bool ident_start(char c) { return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ident_char(char c) { return ident_start(c) || (c >= '0' && c <= '9'); }
bool digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

void Lexer::skip_trivia() {
  while (pos_ < text_.size()) {
    // A comment runs up to, but not including, the line break; the break is then consumed as white
    // space.
    if (text_.compare(pos_, 2, "//") == 0) {
      while (pos_ < text_.size() && text_[pos_] != '\n' && text_[pos_] != '\r') ++pos_;
      continue;
    }
    std::size_t next = pos_;
    // Decoding a whole code point lets multi-byte Unicode white space be skipped; the position
    // moves only when the code point is white space.
    const char32_t c = decode_utf8(text_, next);
    if (!quorrel::is_white_space(c)) return;
    pos_ = next;
  }
}

Token Lexer::next() {
  skip_trivia();
  const std::size_t start = pos_;
  const auto make = [&](TokenKind kind, std::size_t end) {
    pos_ = end;
    return Token{kind, text_.substr(start, end - start), start};
  };
  // At the end the token is End with empty text, and further calls keep returning End.
  if (pos_ >= text_.size()) return Token{TokenKind::End, {}, start};
  const char c = text_[pos_];
  if (ident_start(c)) {
    std::size_t end = pos_ + 1;
    while (end < text_.size() && ident_char(text_[end])) ++end;
    return make(TokenKind::Ident, end);
  }
  if (digit(c)) {
    std::size_t end = pos_ + 1;
    while (end < text_.size() && digit(text_[end])) ++end;
    return make(TokenKind::Number, end);
  }
  if (c == '"') {
    std::size_t end = pos_ + 1;
    while (end < text_.size()) {
      if (text_[end] == '"') return make(TokenKind::String, end + 1);
      if (text_[end] == '\\') {
        // A backslash at the very end or before a line feed stops the scan, and the string becomes
        // Invalid.
        if (end + 1 >= text_.size() || text_[end + 1] == '\n') break;
        ++end;
        // The escaped code point is decoded whole, so a multi-byte character after a backslash is
        // not split.
        decode_utf8(text_, end);  // the escaped character, whole
        continue;
      }
      ++end;
    }
    // An unterminated string takes the rest of the input as one Invalid token, so lexing stops
    // there.
    return make(TokenKind::Invalid, text_.size());
  }
  if (c == '?') {
    // `?` and an identifier is one token (a slot such as `?principal`, or
    // one Cedar does not know, which is still a token).
    if (pos_ + 1 < text_.size() && ident_start(text_[pos_ + 1])) {
      std::size_t end = pos_ + 2;
      while (end < text_.size() && ident_char(text_[end])) ++end;
      return make(TokenKind::Slot, end);
    }
    return make(TokenKind::Invalid, pos_ + 1);
  }
  // Two-character marks are tried before single ones, so `::` is not read as two `:`.
  for (std::string_view two : {"::", "==", "!=", "<=", ">=", "||", "&&"}) {
    if (text_.compare(pos_, 2, two) == 0) return make(TokenKind::Punct, pos_ + 2);
  }
  static constexpr std::string_view kSingle = "@.,;:()[]{}<>=!+-*/%";
  if (kSingle.find(c) != std::string_view::npos) return make(TokenKind::Punct, pos_ + 1);
  std::size_t end = pos_;
  // An unknown byte is taken with its whole UTF-8 sequence, so `é` is one Invalid token.
  decode_utf8(text_, end);
  return make(TokenKind::Invalid, end);
}

bool has_invalid_token(std::string_view text) {
  Lexer lexer(text);
  for (Token t = lexer.next(); t.kind != TokenKind::End; t = lexer.next()) {
    if (t.kind == TokenKind::Invalid) return true;
  }
  return false;
}

}  // namespace cedar::detail
