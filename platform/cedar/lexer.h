// The token level of Cedar text, enough to read identifiers, names and entity
// uids the way Cedar's own parser does (and to report its refusal texts).
// White space is Unicode White_Space; `//` starts a comment that ends at a
// line feed or carriage return. An identifier is [_A-Za-z][_A-Za-z0-9]*, a
// number [0-9]+, a string a double-quoted run in which a backslash takes the
// next character with it (but not a line feed), a slot `?` and an
// identifier. Anything else that is not a known punctuation mark is an
// invalid token.
#pragma once

#include <cstddef>
#include <string_view>

namespace cedar::detail {

enum class TokenKind { End, Ident, Number, String, Punct, Slot, Invalid };

struct Token {
  TokenKind kind;
  std::string_view text;  // raw source text of the token
  std::size_t offset;
};

// Whether any token of the text is invalid. Cedar reads all tokens before
// it parses, so an invalid token is reported before any syntax error.
bool has_invalid_token(std::string_view text);

class Lexer {
 public:
  explicit Lexer(std::string_view text) : text_(text) {}
  Token next();

 private:
  void skip_trivia();
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace cedar::detail
