/*
 * Tests the parse-error messages: extract_token is checked against a table of offsets, and
 * format_parse_error is checked both on failures from real grammar runs and on hand-built
 * peg::Failure values. Real runs go through message_for, which parses from a chosen start rule.
 * Hand-built failures fix the position and rule lists directly, so each branch of the generic
 * message can be reached without crafting input text.
 */
#include "src/parser/errors_internal.h"

#include <gtest/gtest.h>

#include <string>

#include "src/parser/grammar.h"

namespace quorrel::parser {
namespace {

// Returns "<parsed>" when the text parses, so a case that unexpectedly succeeds fails with a
// readable mismatch instead of formatting a failure that does not exist.
std::string message_for(std::string_view text, Rule start = Rule::policies) {
  auto tree = QuorrelParser::parse(start, text);
  if (tree) return "<parsed>";
  return format_parse_error(tree.error(), text);
}

TEST(ExtractToken, Table) {
  struct Case {
    std::string text;
    std::size_t offset;
    std::optional<std::string> token;
  };
  // The unterminated literal keeps 21 bytes, the quote plus twenty letters. `=>` yields only `=`
  // because it is not one of the listed two-character operators. Offset 1 falls inside the
  // two-byte é, and offsets 3 and 7 are at and past the end of "abc".
  const Case cases[] = {
      {"abc_9!", 0, "abc_9"},
      {"x permit(", 2, "permit"},
      {"? x", 0, "?"},
      {"?limit)", 0, "?limit"},
      {"123abc", 0, "123"},
      {R"("ab" x)", 0, R"("ab")"},
      {R"("a\"b")", 0, R"("a\")"},
      {"\"abcdefghijklmnopqrstuvwxyz", 0, "\"abcdefghijklmnopqrst"},
      {"\"abc", 0, "\"abc"},
      {"::x", 0, "::"},
      {"==1", 0, "=="},
      {"!=", 0, "!="},
      {"<=", 0, "<="},
      {">=", 0, ">="},
      {"||", 0, "||"},
      {"&&", 0, "&&"},
      {"=>", 0, "="},
      {"{", 0, "{"},
      {"\xC3\xA9t\xC3\xA9", 0, "\xC3\xA9"},
      {"\xC3\xA9", 1, std::nullopt},  // not on a character boundary
      {"abc", 3, std::nullopt},
      {"abc", 7, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(extract_token(c.text, c.offset), c.token) << c.text;
}

TEST(FormatParseError, SpecialCases) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Each expected string is the whole message, so any change of wording in a special case shows up
  // here.
  const Case cases[] = {
      {"permit(principal, action, resource)",
       "unexpected end of input; expected `;` to end the policy, or `when`/`unless` to add a condition"},
      // Comments are not skipped when looking back for the `)`.
      {"permit(principal, action, resource)  // done\n", "unexpected end of input, expected identifier"},
      {"permit(principal, action, resource) { true };",
       "expected `when` or `unless` before `{`; condition bodies must be preceded by a keyword"},
      {"permit principal, action, resource);", "expected `(` after `permit` to begin the scope, found `principal`"},
      {"forbid \"abc", "expected `(` after `forbid` to begin the scope, found `\"abc`"},
      {"permit   ", "expected `(` after `permit` to begin the scope, found `end of input`"},
      {"def cedar m {x};", "expected `(` after macro name `m`, found `{`"},
      {"def cedar m", "expected `(` after macro name `m`, found `end of input`"},
  };
  for (const Case& c : cases) EXPECT_EQ(message_for(c.text), c.message) << c.text;
}

TEST(FormatParseError, SpecialCasesGiveWayToTheGenericMessage) {
  // The macro name is followed by its parenthesis: the failure lies elsewhere.
  EXPECT_EQ(message_for("def cedar m(?x) {x"),
            "unexpected token `def`, expected `permit`, `forbid`, or a macro definition");
  // A `{` that does not follow a `)`.
  EXPECT_EQ(message_for("permit(principal) when { x } {"), message_for("permit(principal) when { x } {"));
  // The `{` after a finished condition does not follow a `)`, so the condition-body case must not
  // fire, and the generic message quotes the `{` instead.
  EXPECT_NE(message_for("permit(principal) when { x } {").find("unexpected token `{`"), std::string::npos);
}

TEST(FormatParseError, GenericMessages) {
  // Fills only the position and the rule ids and leaves message unset, so the generic path runs.
  auto failure = [](std::uint64_t pos, std::vector<Rule> expected, std::vector<Rule> unexpected = {}) {
    peg::Failure f;
    f.pos = pos;
    for (Rule r : expected) f.expected.push_back(peg::rule_id(r));
    for (Rule r : unexpected) f.unexpected.push_back(peg::rule_id(r));
    return f;
  };
  // Offset 4 is the end of this four-byte text, so failures there read "end of input", while
  // offset 0 quotes the token `x`.
  const std::string text = "x + ";
  // Rules sharing a display text count once.
  EXPECT_EQ(format_parse_error(failure(4, {Rule::expr, Rule::or_}), text),
            "unexpected end of input, expected expression");
  EXPECT_EQ(format_parse_error(failure(0, {Rule::number, Rule::string}), text),
            "unexpected token `x`, expected number, string literal");
  // Four distinct texts or more: the list is left out.
  EXPECT_EQ(format_parse_error(failure(0, {Rule::number, Rule::string, Rule::name, Rule::list, Rule::record}), text),
            "unexpected token `x`");
  // Four distinct texts are already enough to drop the list, even at end of input.
  EXPECT_EQ(format_parse_error(failure(4, {Rule::number, Rule::string, Rule::name, Rule::record}), text),
            "unexpected end of input");
  EXPECT_EQ(format_parse_error(failure(0, {}), text), "unexpected token `x`");
  EXPECT_EQ(format_parse_error(failure(4, {}), text), "unexpected end of input");
  // Unexpected rules win over expected ones.
  EXPECT_EQ(format_parse_error(failure(0, {Rule::number}, {Rule::kw_if}), text), "unexpected token `x`");
  // The unexpected rules are listed in order with duplicates kept and EOI shown as end of input,
  // unlike the expected list, which counts shared texts once.
  EXPECT_EQ(format_parse_error(failure(4, {Rule::number}, {Rule::kw_if, Rule::EOI, Rule::kw_if}), text),
            "unexpected 'if', end of input, 'if'");
  // A custom message of the runtime passes through.
  peg::Failure aborted;
  aborted.message = "input is nested too deeply (more than 1000 levels)";
  EXPECT_EQ(format_parse_error(aborted, text), *aborted.message);
}

}  // namespace
}  // namespace quorrel::parser
