/*
 * Builds, parses and prints Cedar names and entity types. Parsing goes from the whole-text
 * invalid-token scan to `read_name_segments` for the `A::B` syntax, then to `name_of_segments` for
 * reserved words, then to `from_ids` for the `__cedar` check. So a syntax error is reported before
 * any refusal of an identifier. The namespace path is a shared immutable vector that copies and
 * `with_loc` reuse. Equality compares segments and ordering compares display text; neither looks
 * at the location.
 */
#include "platform/cedar/name.h"

#include <fmt/format.h>

#include "platform/base/assert.h"
#include "platform/base/try.h"
#include "platform/cedar/lexer.h"

namespace cedar {
namespace {

ParseError reserved_name_error(std::string_view display) {
  return ParseError{fmt::format("The name `{}` contains `__cedar`, which is reserved", display), std::nullopt};
}

bool is_punct(const detail::Token& token, std::string_view text) {
  return token.kind == detail::TokenKind::Punct && token.text == text;
}

}  // namespace

[[nodiscard]] std::expected<Name, ParseError> Name::from_ids(std::vector<Id> path, Id basename,
                                                             std::optional<Loc> loc) {
  Name name(std::make_shared<const std::vector<Id>>(std::move(path)), std::move(basename), std::move(loc));
  // The basename and every path segment are checked for `__cedar`, and the message uses the full
  // display form, e.g. `X::__cedar::Y`.
  bool reserved = name.basename_.view() == "__cedar";
  for (const Id& segment : *name.path_) reserved = reserved || segment.view() == "__cedar";
  if (reserved) return std::unexpected(reserved_name_error(name.to_string()));
  return name;
}

[[nodiscard]] std::expected<Name, ParseError> Name::from_segments(std::span<const std::string> path,
                                                                  std::string_view basename, std::optional<Loc> loc) {
  std::vector<Id> ids;
  ids.reserve(path.size());
  for (const std::string& segment : path) {
    // Each segment goes through the full `Id::parse`, so white space around a segment is accepted
    // and dropped; the first refused segment, path before basename, ends the build.
    auto id = QUORREL_TRY(Id::parse(segment));
    ids.push_back(std::move(id));
  }
  auto base = QUORREL_TRY(Id::parse(basename));
  return from_ids(std::move(ids), std::move(base), std::move(loc));
}

namespace detail {

[[nodiscard]] std::expected<std::vector<std::string_view>, ParseError> read_name_segments(Lexer& lexer, Token& after,
                                                                                          bool uid) {
  std::vector<std::string_view> segments;
  Token first = lexer.next();
  if (first.kind != TokenKind::Ident) return std::unexpected(unexpected(first));
  segments.push_back(first.text);
  Token token = lexer.next();
  // `if`, `true` and `false` alone start an expression in Cedar's grammar,
  // which then finds the input ended.
  if (token.kind == TokenKind::End && !uid && (first.text == "if" || first.text == "true" || first.text == "false")) {
    return std::unexpected(unexpected(token));
  }
  while (is_punct(token, "::")) {
    Token segment = lexer.next();
    // For a uid, a string after `::` ends the type name, and the string token is handed back in
    // `after` for the uid reader.
    if (uid && segment.kind == TokenKind::String) {
      after = segment;
      return segments;
    }
    if (segment.kind != TokenKind::Ident) return std::unexpected(unexpected(segment));
    segments.push_back(segment.text);
    token = lexer.next();
  }
  // A uid's id string only ever follows a `::`.
  if (uid) return std::unexpected(unexpected(token));
  after = token;
  return segments;
}

[[nodiscard]] std::expected<Name, ParseError> name_of_segments(std::span<const std::string_view> segments,
                                                               std::optional<Loc> loc) {
  // The basename is checked before the path, as Cedar does.
  if (is_reserved_id(segments.back())) return std::unexpected(reserved_id_error(segments.back()));
  // Then the segments are checked in order from the first.
  for (std::string_view segment : segments) {
    if (is_reserved_id(segment)) return std::unexpected(reserved_id_error(segment));
  }
  std::vector<Id> ids;
  // All segments but the last form the path. They were lexed as identifiers and none is reserved,
  // so the `from_valid` asserts hold.
  for (std::size_t i = 0; i + 1 < segments.size(); ++i) ids.push_back(Id::from_valid(segments[i]));
  return Name::from_ids(std::move(ids), Id::from_valid(segments.back()), std::move(loc));
}

}  // namespace detail

// Syntax errors come before refusals of the segments, as in Cedar, which
// checks identifiers only once the whole text has parsed.
[[nodiscard]] std::expected<Name, ParseError> Name::parse(std::string_view text) {
  // An invalid token anywhere is reported ahead of any syntax error, e.g. `A::é` gives "invalid
  // token".
  if (detail::has_invalid_token(text)) return std::unexpected(ParseError{"invalid token", std::nullopt});
  detail::Lexer lexer(text);
  detail::Token after{detail::TokenKind::End, {}, 0};
  auto segments = QUORREL_TRY(detail::read_name_segments(lexer, after, false));
  // Any token after the name is refused, e.g. `A B` gives "unexpected token `B`".
  if (after.kind != detail::TokenKind::End) return std::unexpected(detail::unexpected(after));
  return detail::name_of_segments(segments, std::nullopt);
}

[[nodiscard]] std::expected<Name, ParseError> Name::parse_normalized(std::string_view text) {
  auto name = parse(text);
  QUORREL_TRY(name);
  // The text is compared with the display form, so `A :: B` parses but is refused here.
  if (name->to_string() != text) return std::unexpected(detail::not_normalized("Name", text));
  return name;
}

Name Name::unqualified(std::string_view basename) {
  // The path is a new empty vector and `from_valid` asserts the basename is valid; unlike
  // `from_ids`, no `__cedar` check is made.
  return Name(std::make_shared<const std::vector<Id>>(), Id::from_valid(basename), std::nullopt);
}

Name Name::with_loc(std::optional<Loc> loc) const { return Name(path_, basename_, std::move(loc)); }

std::string Name::to_string() const {
  std::string out;
  for (const Id& segment : *path_) {
    out += segment.view();
    out += "::";
  }
  out += basename_.view();
  return out;
}

std::string Name::namespace_string() const {
  std::string out;
  for (const Id& segment : *path_) {
    // The separator goes only between segments, so `A::B::C` gives `A::B`, and an unqualified name
    // gives an empty string.
    if (!out.empty()) out += "::";
    out += segment.view();
  }
  return out;
}

bool operator==(const Name& a, const Name& b) {
  // When two names share one path, pointer equality settles it; otherwise the Id vectors are
  // compared element by element.
  return a.basename_ == b.basename_ && (a.path_ == b.path_ || *a.path_ == *b.path_);
}

std::strong_ordering operator<=>(const Name& a, const Name& b) {
  // Order by display text, which is how Cedar sorts names.
  return a.to_string() <=> b.to_string();
}

[[nodiscard]] std::expected<EntityType, ParseError> EntityType::parse(std::string_view text) {
  auto name = QUORREL_TRY(Name::parse(text));
  return EntityType(std::move(name));
}

[[nodiscard]] std::expected<EntityType, ParseError> EntityType::parse_normalized(std::string_view text) {
  auto name = QUORREL_TRY(Name::parse_normalized(text));
  return EntityType(std::move(name));
}

}  // namespace cedar
