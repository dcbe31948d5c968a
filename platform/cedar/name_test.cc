/*
 * Tests that the identifier, name and entity-uid readers give Cedar's exact refusal texts, and
 * that names and uids print back to text that reads the same. The table-driven cases pass each
 * input through a reader and compare `outcome`, which is `ok` or the error message. A final
 * randomized test feeds fixed-seed noise to every reader and requires that accepted names and uids
 * round-trip through `to_string`.
 */
#include "platform/cedar/name.h"

#include <gtest/gtest.h>

#include "platform/cedar/escape.h"
#include "platform/cedar/id.h"
#include "platform/cedar/uid.h"

namespace cedar {
namespace {

template <typename T>
std::string outcome(const std::expected<T, ParseError>& r) {
  // Collapsing success to `ok` lets accepted and refused inputs share one table of expected
  // strings.
  if (r) return "ok";
  return r.error().message;
}

TEST(Id, RefusalTextsMatchCedar) {
  // Reserved words, lexing failures and stray tokens each map to one message; `__cedar` is a plain
  // identifier here, and white space or a comment around the token is accepted.
  const std::pair<std::string, std::string> cases[] = {
      {"if", "this identifier is reserved and cannot be used: if"},
      {"true", "this identifier is reserved and cannot be used: true"},
      {"has", "this identifier is reserved and cannot be used: has"},
      {"1a", "unexpected token `1`"},
      {"", "unexpected end of input"},
      {"\u00e9", "invalid token"},
      {"A::B", "unexpected token `::`"},
      {"A B", "unexpected token `B`"},
      {"a-b", "unexpected token `-`"},
      {"@", "unexpected token `@`"},
      {"|", "invalid token"},
      {"principal", "ok"},
      {"__cedar", "ok"},
      {"_", "ok"},
      {" A // note", "ok"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(outcome(Id::parse(text)), want) << text;
  // The message quotes the original text, so it ends with two spaces before `A`.
  EXPECT_EQ(outcome(Id::parse_normalized(" A")), "`Id` needs to be normalized (e.g., whitespace removed):  A");
}

TEST(AnyId, AcceptsReservedWords) {
  // Annotation keys accept reserved words and `__cedar` but keep the character rule and the
  // single-token rule.
  EXPECT_EQ(AnyId::parse("if").value().str(), "if");
  EXPECT_EQ(AnyId::parse("__cedar").value().str(), "__cedar");
  EXPECT_EQ(outcome(AnyId::parse("1")), "unexpected token `1`");
  EXPECT_EQ(outcome(AnyId::parse("a b")), "unexpected token `b`");
}

TEST(Name, ParseRefusalTextsMatchCedar) {
  // `if` and `true` alone report end of input, following Cedar's expression grammar, while `then`
  // is refused as reserved; `A::__cedar::if` shows that reserved words are checked before
  // `__cedar`.
  const std::pair<std::string, std::string> cases[] = {
      {"A::B::C", "ok"},
      {"if", "unexpected end of input"},
      {"true", "unexpected end of input"},
      {"then", "this identifier is reserved and cannot be used: then"},
      {"A::true", "this identifier is reserved and cannot be used: true"},
      {"if::A", "this identifier is reserved and cannot be used: if"},
      {"if A", "unexpected token `A`"},
      {"A::", "unexpected end of input"},
      {"::A", "unexpected token `::`"},
      {"A:B", "unexpected token `:`"},
      {"A:::B", "unexpected token `:`"},
      {"A::\"b\"", "unexpected token `\"b\"`"},
      {"A::?principal", "unexpected token `?principal`"},
      {"A::0x1", "unexpected token `0`"},
      {"A::\u00e9", "invalid token"},
      {"A::!=", "unexpected token `!=`"},
      {"__cedar", "The name `__cedar` contains `__cedar`, which is reserved"},
      {"X::__cedar::Y", "The name `X::__cedar::Y` contains `__cedar`, which is reserved"},
      {"A::__cedar::if", "this identifier is reserved and cannot be used: if"},
      {"A :: B", "ok"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(outcome(Name::parse(text)), want) << text;
  // The spaced form that `parse` accepts above is refused here, and a reserved word is still
  // reported as reserved, because that refusal comes before the normalization comparison.
  EXPECT_EQ(outcome(Name::parse_normalized("A :: B")),
            "`Name` needs to be normalized (e.g., whitespace removed): A :: B");
  EXPECT_EQ(outcome(Name::parse_normalized("A::if")), "this identifier is reserved and cannot be used: if");
  EXPECT_EQ(Name::parse_normalized("Ns::User").value().to_string(), "Ns::User");
}

TEST(Name, FromSegments) {
  const std::vector<std::string> ns = {"Ns"};
  auto name = Name::from_segments(ns, "Photo");
  ASSERT_TRUE(name.has_value());
  EXPECT_EQ(name->to_string(), "Ns::Photo");
  EXPECT_EQ(name->namespace_string(), "Ns");
  EXPECT_EQ(outcome(Name::from_segments(ns, "if")), "this identifier is reserved and cannot be used: if");
  // An empty segment fails in `Id::parse` on the lexer's End token.
  EXPECT_EQ(outcome(Name::from_segments(std::vector<std::string>{""}, "A")), "unexpected end of input");
  EXPECT_EQ(outcome(Name::from_segments(std::vector<std::string>{"1x"}, "A")), "unexpected token `1`");
  EXPECT_EQ(outcome(Name::from_segments(std::vector<std::string>{"__cedar"}, "X")),
            "The name `__cedar::X` contains `__cedar`, which is reserved");
  // Copies share the namespace path; locations do not affect equality.
  Name located = name->with_loc(Loc::from_range(make_source("Ns::Photo"), 0, 9));
  // This checks for the same pointer, not just equal contents.
  EXPECT_EQ(located.shared_path(), name->shared_path());
  EXPECT_EQ(located, *name);
}

TEST(EntityUID, ParsesAndPrints) {
  auto uid = EntityUID::parse("Ns :: User :: // c\n \"a\\\"b\\u{e9}\"");
  ASSERT_TRUE(uid.has_value()) << uid.error().message;
  EXPECT_EQ(uid->type().to_string(), "Ns::User");
  EXPECT_EQ(uid->eid().view(), "a\"b\u00e9");
  // Printing escapes the quote again but writes `é` as raw UTF-8.
  EXPECT_EQ(uid->to_string(), "Ns::User::\"a\\\"b\u00e9\"");
  EXPECT_EQ(EntityUID::parse("User::\"\"").value().eid().view(), "");
  const std::pair<std::string, std::string> refusals[] = {
      {"User::\"a\\u{d800}\"", "the input `\\u{d800}` is not a valid escape"},
      {"User", "unexpected end of input"},
      {"User::", "unexpected end of input"},
      {"User::\"a\" x", "unexpected token `x`"},
      {"User::\"a", "invalid token"},
      {"\"a\"", "unexpected token `\"a\"`"},
      {"if::\"a\"", "this identifier is reserved and cannot be used: if"},
      {"__cedar::\"a\"", "The name `__cedar` contains `__cedar`, which is reserved"},
  };
  for (const auto& [text, want] : refusals) EXPECT_EQ(outcome(EntityUID::parse(text)), want) << text;
}

TEST(EntityUID, WithLocSharesTypeAndKeepsEquality) {
  const SourceText src = make_source("permit(principal == User::\"u\", action, resource);");
  auto uid = EntityUID::make(EntityType(Name::unqualified("User")), Str("u"));
  // Offsets 20 to 29 select `User::"u"` in the policy text.
  EntityUIDRef located = euid_with_loc(*uid, src, 20, 29);
  ASSERT_TRUE(located->loc().has_value());
  EXPECT_EQ(located->loc()->snippet(), "User::\"u\"");
  EXPECT_EQ(*located, *uid);
  // Making the located copy leaves the original without a location.
  EXPECT_FALSE(uid->loc().has_value());
}

}  // namespace
}  // namespace cedar

namespace cedar {
namespace {

// Arbitrary bytes never crash the readers; whatever they accept prints back
// as text they accept again with the same meaning.
TEST(Readers, ArbitraryInputIsRefusedOrRoundTrips) {
  // The fixed seed and the multiply-add step give every run the same inputs; `next` returns the
  // top eight bits of the state.
  std::uint32_t state = 12345;
  const auto next = [&] {
    state = state * 1664525u + 1013904223u;
    return state >> 24;
  };
  // The alphabet favours characters that matter to the lexer and the escapes: identifier
  // characters, colons, quotes, backslashes, braces, `?`, `/` and line breaks.
  const std::string alphabet = "A_z9:\"\\u{}x ?/\n\r\t.";
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    for (std::size_t n = next() % 24; n > 0; --n) {
      // About one character in four is a raw byte from 0 to 255, which can be invalid or partial
      // UTF-8.
      text.push_back(next() % 4 == 0 ? static_cast<char>(next()) : alphabet[next() % alphabet.size()]);
    }
    (void)Id::parse(text);
    (void)AnyId::parse(text);
    if (auto name = Name::parse(text)) {
      // The reparsed name must equal the original; equality ignores the location.
      EXPECT_EQ(Name::parse(name->to_string()).value(), *name);
    }
    if (auto uid = EntityUID::parse(text)) {
      EXPECT_EQ(EntityUID::parse(uid->to_string()).value(), *uid) << text;
    }
    (void)unescape(text);
    (void)unescape_pattern(text);
  }
}

}  // namespace
}  // namespace cedar
