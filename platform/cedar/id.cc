/*
 * Classifies and reads Cedar identifiers. The predicates test the bare character rule and the
 * reserved-word list, and `needs_quoting_as_attr` combines them. Each parser runs the lexer twice:
 * once over the whole text to report any invalid token, then token by token to demand exactly one
 * identifier followed by the end. `Id` also refuses reserved words, and its normalized reader
 * refuses any text that differs from the identifier it read. The `detail` builders make the
 * refusal texts that the name reader shares.
 */
#include "platform/cedar/id.h"

#include <array>

#include <fmt/format.h>

#include "platform/base/assert.h"
#include "platform/base/try.h"
#include "platform/cedar/lexer.h"

namespace cedar {

bool is_identifier(std::string_view text) {
  if (text.empty()) return false;
  const auto start = [](char c) { return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  // The first character may not be a digit, so `1a` is refused here while `a1` passes the loop
  // below.
  if (!start(text[0])) return false;
  for (char c : text.substr(1)) {
    if (!start(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

bool is_reserved_id(std::string_view text) {
  static constexpr std::array<std::string_view, 9> kReserved = {"true", "false", "if",   "then", "else",
                                                                "in",   "is",    "like", "has"};
  for (std::string_view word : kReserved) {
    if (text == word) return true;
  }
  return false;
}

bool needs_quoting_as_attr(std::string_view text) {
  // `__cedar` is a valid, unreserved identifier that still needs quoting, so it is listed on its
  // own.
  return !is_identifier(text) || is_reserved_id(text) || text == "__cedar";
}

namespace detail {

ParseError unexpected(const Token& token) {
  switch (token.kind) {
    case TokenKind::End: return ParseError{"unexpected end of input", std::nullopt};
    case TokenKind::Invalid: return ParseError{"invalid token", std::nullopt};
    case TokenKind::Ident:
    case TokenKind::Number:
    case TokenKind::String:
    case TokenKind::Punct:
    // These kinds fall through to the generic message quoting the token's raw text, e.g. a Number
    // token `1` gives "unexpected token `1`".
    case TokenKind::Slot: break;
  }
  return ParseError{fmt::format("unexpected token `{}`", token.text), std::nullopt};
}

ParseError reserved_id_error(std::string_view word) {
  return ParseError{fmt::format("this identifier is reserved and cannot be used: {}", word), std::nullopt};
}

ParseError not_normalized(std::string_view what, std::string_view text) {
  return ParseError{fmt::format("`{}` needs to be normalized (e.g., whitespace removed): {}", what, text),
                    std::nullopt};
}

}  // namespace detail

namespace {

// One identifier token and then the end.
[[nodiscard]] std::expected<std::string_view, ParseError> read_single_ident(std::string_view text) {
  // The scan over the whole text runs first, so `1 |` reports the invalid `|` rather than the
  // unexpected `1`.
  if (detail::has_invalid_token(text)) return std::unexpected(ParseError{"invalid token", std::nullopt});
  detail::Lexer lexer(text);
  const detail::Token first = lexer.next();
  if (first.kind != detail::TokenKind::Ident) return std::unexpected(detail::unexpected(first));
  const detail::Token rest = lexer.next();
  if (rest.kind != detail::TokenKind::End) return std::unexpected(detail::unexpected(rest));
  return first.text;
}

}  // namespace

[[nodiscard]] std::expected<Id, ParseError> Id::parse(std::string_view text) {
  auto ident = QUORREL_TRY(read_single_ident(text));
  if (is_reserved_id(ident)) return std::unexpected(detail::reserved_id_error(ident));
  return Id(std::string(ident));
}

[[nodiscard]] std::expected<Id, ParseError> Id::parse_normalized(std::string_view text) {
  auto id = parse(text);
  QUORREL_TRY(id);
  // Comparing the parsed view with the input catches surrounding white space or comments: ` A`
  // parses to `A`, which differs, so it is refused.
  if (id->view() != text) return std::unexpected(detail::not_normalized("Id", text));
  return id;
}

Id Id::from_valid(std::string_view text) {
  QUORREL_ASSERT(is_identifier(text) && !is_reserved_id(text), "a fixed Cedar identifier is valid");
  return Id(std::string(text));
}

[[nodiscard]] std::expected<AnyId, ParseError> AnyId::parse(std::string_view text) {
  // There is no reserved-word check here, so `if` is accepted.
  auto ident = QUORREL_TRY(read_single_ident(text));
  return AnyId(std::string(ident));
}

}  // namespace cedar
