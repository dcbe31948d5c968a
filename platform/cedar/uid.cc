/*
 * Parses Cedar entity uids from text, prints them back and hashes them. parse lexes the text,
 * reads the type's name segments, then requires exactly one string literal followed by the end of
 * input, and unescapes that literal to give the id. to_string quotes the id again, and uid_hash
 * folds the same type and id texts into one nonzero number.
 */
#include "platform/cedar/uid.h"

#include <functional>

#include "platform/base/try.h"
#include "platform/cedar/escape.h"
#include "platform/cedar/lexer.h"

namespace cedar {

// A pre-scan for invalid tokens runs before lexing; each QUORREL_TRY step yields its value or
// leaves with that step's ParseError.
[[nodiscard]] std::expected<EntityUID, ParseError> EntityUID::parse(std::string_view text) {
  if (detail::has_invalid_token(text)) return std::unexpected(ParseError{"invalid token", std::nullopt});
  detail::Lexer lexer(text);
  detail::Token after{detail::TokenKind::End, {}, 0};
  auto segments = QUORREL_TRY(detail::read_name_segments(lexer, after, true));
  // The token that ended the name must be the quoted id, and only End may follow it, so `A::"x" y`
  // fails.
  if (after.kind != detail::TokenKind::String) return std::unexpected(detail::unexpected(after));
  const detail::Token end = lexer.next();
  if (end.kind != detail::TokenKind::End) return std::unexpected(detail::unexpected(end));
  auto name = QUORREL_TRY(detail::name_of_segments(segments, std::nullopt));
  // The string token's text keeps its quotes; substr drops the first and last byte before
  // unescaping.
  auto id = QUORREL_TRY(unescape(after.text.substr(1, after.text.size() - 2)));
  return EntityUID(EntityType(std::move(name)), Str(std::move(id)));
}

std::uint64_t uid_hash(const EntityUID& uid) {
  // The texts are hashed one by one and folded; two uids may collide, so a
  // caller compares the uids themselves after equal hashes.
  constexpr std::hash<std::string_view> h;
  std::uint64_t out = h(uid.type().name().basename().view());
  for (const Id& seg : uid.type().name().path()) out = out * 31 + h(seg.view());
  out = out * 1000003 ^ h(uid.eid().view());
  return out == 0 ? 1 : out;
}

std::string EntityUID::to_string() const {
  std::string out = type_.to_string();
  out += "::";
  append_quoted(out, eid_.view());
  return out;
}

}  // namespace cedar
