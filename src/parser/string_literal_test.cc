#include "src/parser/string_literal_internal.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/base/assert.h"
#include "src/parser/grammar.h"

namespace quorrel::parser {
namespace {

using namespace std::string_literals;

// Each token is written with its quotes. The expected value is what the decoder keeps after
// dropping them and resolving escapes.
TEST(DecodeString, Table) {
  struct Case {
    std::string token;
    std::string value;
  };
  const Case cases[] = {
      {R"("")", ""},
      {R"("abc")", "abc"},
      {R"("a\"b")", "a\"b"},
      {R"("it\'s")", "it's"},
      {R"("\\")", "\\"},
      {R"("a\*b")", "a*b"},
      {R"("\n\r\t\0")", "\n\r\t\0"s},
      {R"("\u{41}")", "A"},
      {R"("\u{+41}")", "A"},
      {R"("\u{0041}")", "A"},
      {R"("\u{000000041}")", "A"},
      {R"("\u{1F600}")", "\xF0\x9F\x98\x80"},
      {R"("\u{D800}")", R"(\u{D800})"},
      {R"("\u{110000}")", R"(\u{110000})"},
      {R"("\u{}")", R"(\u{})"},
      {R"("\u{-41}")", R"(\u{-41})"},
      {R"("\u{++41}")", R"(\u{++41})"},
      {R"("\u{4 1}")", R"(\u{4 1})"},
      {R"("\u{zz}")", R"(\u{zz})"},
      {R"("\u{100000000}")", R"(\u{100000000})"},
      {R"("\u{41")", "A"},
      {R"("\u{zz")", R"(\u{zz})"},
      {R"("\u0041")", R"(\u0041)"},
      {"\"\\u\\n\"", "\\u\n"},
      {R"("\u")", R"(\u)"},
      {R"("\x41")", R"(\x41)"},
      {R"("\q")", R"(\q)"},
      {R"("\$")", R"(\$)"},
      {R"("a\\")", "a\\"},
      {"\"\\\xC3\xA9\"", "\\\xC3\xA9"},  // backslash before a two-byte character
      {"\"caf\xC3\xA9\"", "caf\xC3\xA9"},
  };
  // Streaming the token names the failing case in the report.
  for (const Case& c : cases) EXPECT_EQ(decode_string(c.token), c.value) << c.token;
}

TEST(DecodeString, ContentEndingInBackslashKeepsIt) {
  // Not producible by the grammar, but the decoder stays total.
  EXPECT_EQ(decode_string("\"a\\\""), "a\\");
}

// A lone quote is shorter than the two quotes the decoder requires, so its assertion throws
// InvariantViolation.
TEST(DecodeString, RefusesATextWithoutQuotes) { EXPECT_THROW(decode_string("\""), InvariantViolation); }

// Only a chain of single children ending in one `string` node yields a value. A unary minus,
// binary operator, member access, call, conditional or identifier yields none.
TEST(StringLiteralOf, OnlyASingleLiteralChainGivesAValue) {
  struct Case {
    std::string expr;
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {R"("a")", "a"},
      {R"(("a"))", "a"},
      {R"(( ( "a\tb" ) ))", "a\tb"},
      {R"("a" + "b")", std::nullopt},
      {R"(-"a")", std::nullopt},
      {R"("a".b)", std::nullopt},
      {R"(f("a"))", std::nullopt},
      {R"(if c then "a" else "b")", std::nullopt},
      {"k", std::nullopt},
  };
  for (const Case& c : cases) {
    // Each text is parsed with the same entry rule as a whole expression body, and its `expr`
    // child is checked.
    auto tree = QuorrelParser::parse(Rule::expr_entry, c.expr);
    ASSERT_TRUE(tree) << c.expr;
    auto expr = tree->root().first_child(Rule::expr);
    ASSERT_TRUE(expr);
    EXPECT_EQ(string_literal_of(*expr), c.value) << c.expr;
  }
}

}  // namespace
}  // namespace quorrel::parser
