/*
 * Tests escaping in both directions. escape_debug is checked against recorded outputs and invalid
 * UTF-8, and a sweep of every scalar value ties append_escaped_char to is_printable and
 * is_escaped_at_start. Then unescape is checked on accepted and refused bodies with exact
 * messages, along with unescape_pattern's star handling. Finally, Pattern matching and printing
 * are checked through a helper that builds patterns from UTF-32 text.
 */
#include "platform/cedar/escape.h"
#include "platform/cedar/escape_internal.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/cedar/pattern.h"
#include "platform/cedar/utf8.h"

namespace cedar {
namespace {

using namespace std::literals;

TEST(EscapeDebug, MatchesRecordedOracleOutputs) {
  struct Case {
    std::string input;
    std::string printed;
  };
  const Case cases[] = {
      {"", ""},
      {"abc", "abc"},
      {"a\"b\\c'd\te\nf\0g\u00a0h\u2028i\u200bj\ue000k\u00e9n\u0303\u0301 x"s,
       "a\\\"b\\\\c\\'d\\te\\nf\\0g\\u{a0}h\\u{2028}i\\u{200b}j\\u{e000}k\u00e9n\u0303\u0301 x"},
      // A combining mark is escaped only as the first character.
      {"\u0301abc", "\\u{301}abc"},
      {"\u0301\u0301", "\\u{301}\u0301"},
      {"\r\x01\x7f\u00ad", "\\r\\u{1}\\u{7f}\\u{ad}"},
      // Unassigned and private-use code points.
      {"\U0010ffff\U000f0000", "\\u{10ffff}\\u{f0000}"},
      {"\U0001F600", "\U0001F600"},
  };
  // The expected text is streamed so a failure names its case.
  for (const Case& c : cases) EXPECT_EQ(escape_debug(c.input), c.printed) << c.printed;
}

TEST(EscapeDebug, InvalidUtf8BecomesReplacementCharacter) {
  EXPECT_EQ(escape_debug("a\xff"
                         "b"),
            "a\ufffd"
            "b");
  // A three-byte lead with one byte after it: each of the two bytes becomes its own U+FFFD.
  EXPECT_EQ(escape_debug("\xe2\x82"), "\ufffd\ufffd");            // truncated sequence
  // These bytes would encode U+D800. The expected output replaces each of the three bytes.
  EXPECT_EQ(escape_debug("\xed\xa0\x80"), "\ufffd\ufffd\ufffd");  // encoded surrogate
}

TEST(EscapeDebug, PrintableAgreesWithEscaping) {
  // Every scalar value: escaped in the middle of a string exactly when not
  // printable, and at the start also when it is a grapheme extender.
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    // Surrogates are not scalar values and are skipped.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string mid, start;
    append_escaped_char(mid, c, false);
    append_escaped_char(start, c, true);
    std::string bare;
    append_utf8(bare, c);
    // ASSERT stops at the first mismatch rather than repeating it across the rest of the sweep.
    ASSERT_EQ(mid == bare, is_printable(c)) << std::hex << static_cast<unsigned>(c);
    // At the start, the bare form is allowed only for printable characters that are not grapheme
    // extenders.
    ASSERT_EQ(start == bare, is_printable(c) && !is_escaped_at_start(c)) << std::hex << static_cast<unsigned>(c);
  }
}

TEST(Unescape, DecodesCedarEscapes) {
  EXPECT_EQ(unescape(R"(a\"b\\c\'d\te\nf\0g\rh)").value(), "a\"b\\c'd\te\nf\0g\rh"s);
  EXPECT_EQ(unescape(R"(\x41\x7f)").value(), "A\x7f");
  EXPECT_EQ(unescape(R"(\u{41}\u{4_1}\u{1F600}\u{10ffff})").value(), "AA\U0001F600\U0010ffff");
  EXPECT_EQ(unescape("line\nfeed\ttab").value(), "line\nfeed\ttab");
  EXPECT_EQ(unescape("").value(), "");
}

TEST(Unescape, RefusesWithTheOffendingInput) {
  // Texts recorded from the oracle ("the input `...` is not a valid escape").
  const std::pair<std::string, std::string> cases[] = {
      {R"(a\u{d800})", R"(\u{d800})"},
      {R"(\x80)", R"(\x80)"},
      {R"(\x4)", R"(\x4)"},
      {R"(\u{_41})", R"(\u{_)"},
      {R"(\u41)", R"(\u4)"},
      {R"(\q)", R"(\q)"},
      {R"(\*)", R"(\*)"},
      {R"(\u{})", R"(\u{})"},
      {R"(\u{1234567})", R"(\u{1234567})"},
      {R"(\u{110000})", R"(\u{110000})"},
      {R"(\u{41)", R"(\u{41)"},
      {R"(a\qb\zc)", R"(\q)"},
      {"a\rb", "\r"},
      {"\\", "\\"},
      {R"(\xg1)", R"(\xg)"},
      {R"(\u{4 1})", R"(\u{4 )"},
  };
  for (const auto& [body, input] : cases) {
    auto r = unescape(body);
    ASSERT_FALSE(r.has_value()) << body;
    EXPECT_EQ(r.error().message, "the input `" + input + "` is not a valid escape") << body;
  }
}

TEST(Unescape, PatternsKnowTheEscapedStar) {
  auto p = unescape_pattern(R"(a*\*\u{e9})");
  ASSERT_TRUE(p.has_value());
  ASSERT_EQ(p->size(), 4u);
  EXPECT_FALSE((*p)[0].wildcard);
  EXPECT_TRUE((*p)[1].wildcard);
  EXPECT_FALSE((*p)[2].wildcard);
  EXPECT_EQ((*p)[2].ch, U'*');
  EXPECT_EQ((*p)[3].ch, U'\u00e9');
}

// Here '#' builds a literal star, because '*' builds the wildcard.
Pattern make_pattern(std::u32string_view text) {
  // '*' is the wildcard, '#' a literal star.
  std::vector<PatternElem> elems;
  for (char32_t c : text) {
    if (c == '*')
      elems.push_back(PatternElem::wildcard());
    else
      elems.push_back(PatternElem::literal(c == '#' ? U'*' : c));
  }
  return Pattern(std::move(elems));
}

TEST(Pattern, Matches) {
  struct Case {
    std::u32string_view pattern;
    std::string text;
    bool match;
  };
  const Case cases[] = {
      {U"", "", true},
      {U"", "a", false},
      {U"*", "", true},
      {U"*", "anything", true},
      {U"a*c", "abc", true},
      {U"a*c", "abcd", false},
      {U"a*c", "ac", true},
      {U"*a*b*", "xxaxxbxx", true},
      {U"*a*b*", "xxbxxaxx", false},
      {U"#", "*", true},
      {U"#", "a", false},
      {U"\u00e9*", "\u00e9t\u00e9", true},
      {U"a?c", "abc", false},
      {U"**", "x", true},
      {U"a*a*a*a*a*b", std::string(200, 'a'), false},
  };
  // The last case holds many wildcards against 200 'a's with no final b, and must come out false.
  for (const Case& c : cases) EXPECT_EQ(make_pattern(c.pattern).matches(c.text), c.match) << c.text;
}

TEST(Pattern, PrintsEveryCharacterEscapedOnItsOwn) {
  // Recorded: context like "a\u{301}*\u{301}\*" — combining marks are escaped
  // anywhere in a pattern, unlike in a string.
  EXPECT_EQ(make_pattern(U"a\u0301*\u0301#").to_string(), "a\\u{301}*\\u{301}\\*");
  EXPECT_EQ(make_pattern(U"a*#\\\"\n\0\u00e9\u00a0"sv).to_string(), "a*\\*\\\\\\\"\\n\\0\u00e9\\u{a0}");
}

}  // namespace
}  // namespace cedar
