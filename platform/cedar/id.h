// Cedar identifiers.
//
// `Id` is an identifier that may name a type, a namespace segment or an
// extension function: [_A-Za-z][_A-Za-z0-9]* except the reserved words
// `true false if then else in is like has`. `AnyId` is the identifier of an
// annotation key, where reserved words are allowed (`@if("x")`).
//
// Parsing follows Cedar's identifier reader: white space and `//` comments
// may surround the token, and the refusal texts are Cedar's own
// ("unexpected token `1`", "unexpected end of input", "invalid token",
// "this identifier is reserved and cannot be used: if"). The normalized
// readers also refuse any text that is not exactly the identifier.
#pragma once

#include <compare>
#include <expected>
#include <string>
#include <string_view>

#include "platform/cedar/parse_error.h"

namespace cedar {

// [_A-Za-z][_A-Za-z0-9]* (ASCII).
bool is_identifier(std::string_view text);

// The words Cedar refuses as an `Id`: true false if then else in is like has.
bool is_reserved_id(std::string_view text);

// The words the printer cannot write as a bare attribute name or record key:
// the reserved ids and `__cedar`.
bool needs_quoting_as_attr(std::string_view text);

class Id {
 public:
  [[nodiscard]] static std::expected<Id, ParseError> parse(std::string_view text);
  [[nodiscard]] static std::expected<Id, ParseError> parse_normalized(std::string_view text);

  // For names fixed in the code; asserts that `text` is a valid Id.
  static Id from_valid(std::string_view text);

  const std::string& str() const { return text_; }
  std::string_view view() const { return text_; }

  friend bool operator==(const Id&, const Id&) = default;
  friend std::strong_ordering operator<=>(const Id& a, const Id& b) { return a.text_ <=> b.text_; }

 private:
  explicit Id(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

class AnyId {
 public:
  [[nodiscard]] static std::expected<AnyId, ParseError> parse(std::string_view text);

  const std::string& str() const { return text_; }
  std::string_view view() const { return text_; }

  friend bool operator==(const AnyId&, const AnyId&) = default;
  friend std::strong_ordering operator<=>(const AnyId& a, const AnyId& b) { return a.text_ <=> b.text_; }

 private:
  explicit AnyId(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

namespace detail {
// "unexpected token `{}`", "unexpected end of input" or "invalid token" for
// a token that does not fit.
struct Token;
ParseError unexpected(const Token& token);
ParseError reserved_id_error(std::string_view word);
ParseError not_normalized(std::string_view what, std::string_view text);
}  // namespace detail

}  // namespace cedar
