/*
 * Tests the reader's entry points through the messages they return. It covers syntax-error
 * wording, token cutting, merging of display texts, report shapes of every kind, the order of the
 * semantic checks, refusal of sigils in blocks, and integer range. It also covers two different
 * nesting limits on huge inputs, the step budget, agreement between memoised and unmemoised runs,
 * and random text that must always yield a tree or a message. block_message and macro_message
 * reduce a result to "ok" or its message text.
 */
#include "src/extension/temporal/parse.h"
#include "src/extension/temporal/parse_internal.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <random>
#include <string>

#include "platform/base/limits.h"
#include "src/extension/temporal/grammar.h"

namespace quorrel::extension::temporal {
namespace {

// Passes 0 and the body size as the block's start and end; the tests here never read them.
std::string block_message(std::string_view body) {
  auto result = Temporal::parse(body, 0, body.size());
  return result ? "ok" : result.error().message;
}

std::string macro_message(std::string_view body) {
  auto result = parse_macro_body(body);
  return result ? "ok" : result.error().message;
}

// Must match parse.cc's hint byte for byte; the comparisons below are exact.
constexpr std::string_view kLetHint =
    "`let` is not recognized; to bind an aggregation result, use `exists (var: Type). ((count/sum …) == var && …)`";

// Each message is the grammar report run through enhance_temporal_error. For example, "!" fails at
// end of input expecting bang or conjunct, which read "'!'" and "temporal condition". "x == outlet
// y" gets no hint, because `outlet` is not the word `let`.
TEST(TemporalParseTest, SyntaxErrorMessages) {
  const std::pair<std::string, std::string> blocks[] = {
      {"", "unexpected end of input, expected temporal condition"},
      {"   // c", "unexpected end of input, expected temporal condition"},
      {"!", "unexpected end of input, expected '!', temporal condition"},
      {"tp($t) since tp($u)", "unexpected token `tp`, expected 'within' clause"},
      {"formerly tp($t)", "unexpected token `tp`, expected 'within' clause, comparison operator"},
      {"formerly within 1h", "unexpected end of input, expected temporal condition"},
      {"?a ?b", "unexpected token `?b`, expected comparison operator, end of input, field injection block"},
      {"?a == \"abc", "unexpected token `\"abc`, expected value"},
      {"formerly within 5 (?a)", "unexpected token `(`, expected time unit ('s', 'm', 'h', or 'd')"},
      {"[x == 1] == y", "unexpected token `x`"},
      {"x == outlet y", "unexpected token `y`, expected end of input"},
      {"let n = count for (e: Timepoint). where tp(e)", std::string(kLetHint)},
      {"?a && let  n = 1", std::string(kLetHint)},
      {"?a &&\tlet\u00a0", std::string(kLetHint)},
  };
  for (const auto& [text, message] : blocks) EXPECT_EQ(block_message(text), message) << text;
  // The same text is accepted as a block and rejected as a macro body at `>`, where that entry
  // demands end of input.
  EXPECT_EQ(macro_message("tp($t) && ?p"), "unexpected token `&&`, expected end of input");
  EXPECT_EQ(macro_message("count_within(?w, ?s) > 3"), "unexpected token `>`, expected end of input");
  EXPECT_EQ(block_message("count_within(?w, ?s) > 3"), "ok");
  // The hint is 109 characters (113 bytes: two ellipses).
  EXPECT_EQ(kLetHint.size(), 113u);
}

// Each case starts at offset 0. "\"a\\\"b\"" stops at the first following quote, because backslash
// escapes are not honoured.
TEST(TemporalParseTest, Tokens) {
  const std::pair<std::string, std::string> cases[] = {
      {"abc_9!", "abc_9"},
      {"$b.x", "$b"},
      {"? ", "?"},
      {"123abc", "123"},
      {"12.5", "12"},
      {"-5m", "-5"},
      {"- 5", "-"},
      {"-x", "-"},
      {"==1", "=="},
      {"!=", "!="},
      {"<=", "<="},
      {">=", ">="},
      {"::", "::"},
      {"&&", "&&"},
      {"||", "|"},
      {"=>", "="},
      {"= 1", "="},
      {"\xC3\xA9t", "\xC3\xA9"},
      {"\"ab\" x", "\"ab\""},
      {"\"a\\\"b\"", "\"a\\\""},
      {"-", "-"},
      {"\xE2\x80\xA6", "\xE2\x80\xA6"},
  };
  for (const auto& [text, token] : cases) EXPECT_EQ(extract_temporal_token(text, 0), token) << text;
  // At or past the end there is no token, which makes the message read "end of input".
  EXPECT_EQ(extract_temporal_token("ab", 2), std::nullopt);
  EXPECT_EQ(extract_temporal_token("x == y", 5), "y");
  // An unterminated string: the characters that start at offsets 0..20.
  const std::string ascii = "\"" + std::string(29, 'a');
  EXPECT_EQ(extract_temporal_token(ascii, 0), ascii.substr(0, 21));
  // A quote plus 19 bytes fills offsets 0 to 19. The two-byte character starting at offset 20 is
  // taken whole, so the token is 22 bytes long.
  const std::string multi = "\"" + std::string(19, 'a') + "\xC3\xA9" + "bbbb";
  EXPECT_EQ(extract_temporal_token(multi, 0), multi.substr(0, 22));
  EXPECT_EQ(extract_temporal_token("\"ab", 0), "\"ab");
}

TEST(TemporalParseTest, DisplayTextsAndReportsOfAnyShape) {
  // These five rules have only two distinct display texts; the results come out sorted and without
  // repeats.
  const Rule shared[] = {Rule::condition, Rule::conjunct_or_since, Rule::neg_conjunct, Rule::conjunct, Rule::bang};
  EXPECT_EQ(deduplicate_temporal_descriptions(shared), (std::vector<std::string_view>{"'!'", "temporal condition"}));

  // Builds a report by hand in the order offset, expected, unexpected, message, so each branch of
  // enhance_temporal_error can be reached directly.
  auto report = [](std::uint64_t pos, std::vector<peg::RuleId> expected, std::vector<peg::RuleId> unexpected) {
    return peg::Failure{pos, std::move(expected), std::move(unexpected), std::nullopt};
  };
  auto ids = [](std::initializer_list<Rule> rules) {
    std::vector<peg::RuleId> out;
    for (Rule r : rules) out.push_back(static_cast<peg::RuleId>(r));
    return out;
  };
  // In "x y", offset 2 is the `y` and offset 3 is the end of the text.
  const std::string text = "x y";
  EXPECT_EQ(
      enhance_temporal_error(
          report(2, ids({Rule::condition, Rule::conjunct_or_since, Rule::neg_conjunct, Rule::conjunct, Rule::bang}),
                 {}),
          text),
      "unexpected token `y`, expected '!', temporal condition");
  // These four rules give more than three distinct descriptions, so no expected list is printed,
  // with or without a token.
  const auto four = ids({Rule::ident, Rule::integer, Rule::string, Rule::term});
  EXPECT_EQ(enhance_temporal_error(report(2, four, {}), text), "unexpected token `y`");
  EXPECT_EQ(enhance_temporal_error(report(3, four, {}), text), "unexpected end of input");
  // At the end of the text, unexpected rules are listed instead. "'true'" sorts before
  // "identifier" because the quote byte is lower than any letter.
  EXPECT_EQ(enhance_temporal_error(report(3, ids({Rule::EOI}), ids({Rule::kw_true, Rule::ident})), text),
            "unexpected 'true', identifier");
  // When a token exists, a non-empty unexpected set still yields only the token.
  EXPECT_EQ(enhance_temporal_error(report(0, ids({Rule::EOI}), ids({Rule::ident})), text), "unexpected token `x`");
  EXPECT_EQ(enhance_temporal_error(report(0, {}, {}), text), "unexpected token `x`");
  EXPECT_EQ(enhance_temporal_error(report(3, {}, {}), text), "unexpected end of input");
  // A report carrying a message returns it unchanged, even when its offset has a token.
  peg::Failure aborted = report(1, {}, {});
  aborted.message = "input is nested too deeply (more than 1000 levels)";
  EXPECT_EQ(enhance_temporal_error(aborted, text), *aborted.message);
}

// Each body trips a different check. The prefix of each message shows which check reported first.
TEST(TemporalParseTest, ChecksRunInOrder) {
  const std::string exists_msg = block_message("exists (x: Long). x > 3 && y == 1");
  EXPECT_TRUE(exists_msg.starts_with("existential variable `x`")) << exists_msg;
  const std::string chain_msg = block_message("exists (x: T). (x > 3 && A::\"a\"::P{ f: x })");
  EXPECT_TRUE(chain_msg.starts_with("variable `x` is used in a filter")) << chain_msg;
  const std::string free_msg = block_message("A::\"a\"::P{ f: y } && y > 1 && z > 1");
  EXPECT_TRUE(free_msg.starts_with("variable `y` is free")) << free_msg;

  const std::string body = "exists (x: T). (A::\"a\"::P{ f: x } && x > 3)";
  // Arbitrary start and end show that they are copied through. The condition span still runs from
  // 0 to the body size.
  auto ok = Temporal::parse(body, 17, 99);
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  EXPECT_EQ(ok->start, 17u);
  EXPECT_EQ(ok->end, 99u);
  EXPECT_TRUE(ok->condition.kind.is<ConditionKind::Exists>());
  EXPECT_EQ(ok->condition.span, (Span{0, body.size()}));
}

TEST(TemporalParseTest, SigilSlotsInBlocksAreRefused) {
  // The same bodies are refused in a block, where SigilSlots::kRefuse applies, and accepted in a
  // macro body, where only nesting is checked.
  EXPECT_EQ(block_message("exists (?x: T). tp(?x)"),
            "stray macro parameter reference `?x` in a binder position outside a macro body");
  EXPECT_EQ(block_message("tp(?t)"), "stray macro parameter reference `?t` in a binder position outside a macro body");
  EXPECT_EQ(block_message("tp($t)"), "stray macro binder reference `$t` in a binder position outside a macro body");
  // In a macro body they are what the call site fills in.
  EXPECT_EQ(macro_message("exists (?x: T). tp(?x)"), "ok");
}

TEST(TemporalParseTest, IntegersOutOfRange) {
  // Twenty nines exceed the signed 64-bit range, and so does 9223372036854775808, which is one
  // past its maximum. The builder reports both for blocks and for macro bodies alike.
  EXPECT_EQ(block_message("formerly within 99999999999999999999s ?p"),
            "integer literal `99999999999999999999` does not fit in a signed 64-bit integer");
  EXPECT_EQ(macro_message("A::\"a\"::P{ f: 9223372036854775808 }"),
            "integer literal `9223372036854775808` does not fit in a signed 64-bit integer");
}

// Flat and nested input far past the nesting limit ends in a message.
TEST(TemporalParseTest, HugeInputsGiveOrderlyMessages) {
  // Two limits meet here: kMaxNesting on the built tree and kMaxWrittenNesting in the parser. Each
  // has its own message.
  const std::string too_deep =
      fmt::format("temporal condition is nested too deeply (more than {} levels)", kMaxNesting);
  const std::string parser_too_deep = fmt::format(
      "input is nested too deeply (more than {} nested parentheses, brackets, calls, quantifiers or operators)",
      kMaxWrittenNesting);
  // A flat chain is one level however long; a run of negations nests.
  std::string conjuncts = "tp(t)";
  for (int i = 0; i < 100000; ++i) conjuncts += " && t > 1";
  EXPECT_EQ(block_message("exists (t: Timepoint). " + conjuncts), "ok");
  // Dropping the 9 bytes "tp(t) && " leaves a chain that starts at "t > 1", which is valid as a
  // macro body.
  EXPECT_EQ(macro_message(conjuncts.substr(9)), "ok");
  // The checks reach the last conjunct.
  EXPECT_TRUE(block_message("exists (t: Timepoint). " + conjuncts + " && x == 1").starts_with("variable `x` is free"));
  EXPECT_TRUE(block_message("exists (t: Timepoint). exists (u: Timepoint). " + conjuncts + " && u > 1 && tp(u)")
                  .starts_with("variable `u` is used in a filter"));
  // 100000 bangs pass the parser but exceed kMaxNesting in the tree. Parentheses and brackets are
  // stopped by the parser's written-nesting limit.
  EXPECT_EQ(block_message(std::string(100000, '!') + "?p"), too_deep);
  EXPECT_EQ(macro_message("count for (e: E). where " + std::string(100000, '!') + "?p"), too_deep);
  const std::string parens = std::string(100000, '(') + "?p" + std::string(100000, ')');
  EXPECT_EQ(block_message(parens), parser_too_deep);
  EXPECT_EQ(macro_message(parens), parser_too_deep);
  std::string arrays = "x == " + std::string(100000, '[') + std::string(100000, ']');
  EXPECT_EQ(block_message(arrays), parser_too_deep);
  // Within the limits everything parses.
  std::string calls;
  for (int i = 0; i < 60; ++i) calls += "f(";
  calls += "x";
  for (int i = 0; i < 60; ++i) calls += ")";
  EXPECT_EQ(block_message(calls), "ok");
  // One level under kMaxNesting, counting the conjunct, is still accepted.
  std::string nots = std::string(kMaxNesting - 1, '!') + "?p";
  EXPECT_EQ(macro_message(nots), "ok");
}

// Unclosed nested calls replay failed memo entries at every level. The report
// must be the one the unmemoised run gives, at every depth where that run
// still finishes, and deep inputs must get their ordinary message.
TEST(TemporalParseTest, UnclosedNestedCallsReportAsWithoutMemo) {
  // The reference run has no memo and no step limit, so its report is the plain result of
  // backtracking.
  peg::Options off;
  off.memo = peg::MemoMode::Off;
  off.max_steps = UINT64_MAX;
  for (int depth = 1; depth <= 8; ++depth) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += "f(";
    text += "1";
    for (Rule start : {Rule::condition_entry, Rule::temporal_macro_body_entry}) {
      auto memo = TemporalParser::parse(start, text);
      auto plain = TemporalParser::parse(start, text, off);
      ASSERT_FALSE(memo);
      ASSERT_FALSE(plain);
      EXPECT_EQ(memo.error(), plain.error()) << text;
    }
  }
  std::string deep;
  for (int i = 0; i < 40; ++i) deep += "f(";
  deep += "1";
  const std::string message = block_message(deep);
  // At depth 40 the failure must be an ordinary syntax message, not a step-budget or nesting
  // abort.
  EXPECT_EQ(message.find("too complex"), std::string::npos) << message;
  EXPECT_EQ(message.find("nested too deeply"), std::string::npos) << message;
}

// A failing condition nested in `&&` operands under quantifiers: every level
// backs out of its operand and tries the conjunct's other alternatives, which
// must not parse the inner levels again.
TEST(TemporalParseTest, FailingNestedConjunctsStayLinear) {
  peg::Options off;
  off.memo = peg::MemoMode::Off;
  off.max_steps = UINT64_MAX;
  // The innermost `true` cannot follow `&&` without a comparison, so every depth fails. Each level
  // adds a quantifier and a parenthesis.
  auto nested = [](int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += "exists (x: Timepoint). tp(x) && (";
    text += "true";
    for (int i = 0; i < depth; ++i) text += ")";
    return text;
  };
  for (int depth = 1; depth <= 6; ++depth) {
    auto memo = TemporalParser::parse(Rule::condition_entry, nested(depth));
    auto plain = TemporalParser::parse(Rule::condition_entry, nested(depth), off);
    ASSERT_FALSE(memo);
    ASSERT_FALSE(plain);
    EXPECT_EQ(memo.error(), plain.error()) << depth;
  }
  // Deeper inputs still fail with the same syntax message, which shows that retrying at each level
  // stays within the step budget.
  for (int depth : {20, 100}) {
    const std::string message = block_message(nested(depth));
    EXPECT_NE(message.find("expected comparison operator"), std::string::npos) << depth << ": " << message;
  }
  // Past the limit (two counted levels each), the limit is what is reported.
  EXPECT_NE(block_message(nested(140)).find("nested too deeply"), std::string::npos);
}

// The nesting limit counts what the user wrote: at least 256 levels of
// parentheses or temporal operators and 64 nested macro calls are accepted,
// one level more is refused with the limit in those units.
TEST(TemporalParseTest, NestingLimitCountsWrittenLevels) {
  const std::string too_deep = fmt::format(
      "input is nested too deeply (more than {} nested parentheses, brackets, calls, quantifiers or operators)",
      kMaxWrittenNesting);
  // Wraps `inner` in n copies of `open` and `close`. The exists shape has no closer.
  auto nest = [](const std::string& open, const std::string& inner, const std::string& close, std::size_t n) {
    std::string text;
    for (std::size_t i = 0; i < n; ++i) text += open;
    text += inner;
    for (std::size_t i = 0; i < n; ++i) text += close;
    return text;
  };
  struct Shape {
    std::string open, inner, close;
  };
  // Each of the five shapes is accepted at exactly kMaxWrittenNesting levels and refused at one
  // more, with the written-nesting message.
  for (const Shape& shape :
       {Shape{"(", "?p", ")"}, Shape{"formerly within 1h (", "?p", ")"}, Shape{"previous within 1h (", "?p", ")"},
        Shape{"exists (x: T). ", "tp(x)", ""}, Shape{"f(", "?p", ")"}}) {
    const std::size_t levels = kMaxWrittenNesting;
    EXPECT_EQ(macro_message(nest(shape.open, shape.inner, shape.close, levels)), "ok") << shape.open;
    EXPECT_EQ(macro_message(nest(shape.open, shape.inner, shape.close, levels + 1)), too_deep) << shape.open;
  }
  static_assert(kMaxWrittenNesting >= 256);
}

// Valid input within the nesting limit never runs out of parsing steps:
// nest each shape deeper until the nesting limit answers.
TEST(TemporalParseTest, NestingWithinTheLimitStaysWithinTheStepBudget) {
  const std::pair<std::string, std::string> shapes[] = {
      {"count for (e: E). where (", ") > 1"},
      {"(count for (e: E). where ", ") > 1"},
      {"f(count for (e: E). where ", " > 1)"},
      {"(sum e for (e: E). where g(", ") > 1) == x"},
      {"f(", ", 1m)"},
      {"formerly within 1h (", ")"},
      {"exists (x: T). (", ")"},
  };
  for (const auto& [open, close] : shapes) {
    std::string text = "tp(e)";
    std::string message;
    int depth = 0;
    // Wraps the text in one more layer per iteration. The budget message must never appear, and
    // the nesting message must end the loop before 2000 layers.
    for (; depth < 2000; ++depth) {
      text = open + text + close;
      message = macro_message(text);
      ASSERT_EQ(message.find("too complex"), std::string::npos) << depth << ": " << text;
      if (message.find("nested too deeply") != std::string::npos) break;
    }
    EXPECT_LT(depth, 2000) << open;
  }
}

// Whatever the text, both entry points return a tree or a message: no
// assertion fires and nothing is thrown.
TEST(TemporalParseTest, ArbitraryTextGivesATreeOrAMessage) {
  // The tokens include unbalanced quotes, stray high bytes, `let`, sigils in binder positions and
  // oversized integers, so that every error path is reached.
  const std::vector<std::string> tokens = {"f(",
                                           ")",
                                           ",",
                                           "x",
                                           "?p",
                                           "$b",
                                           "&&",
                                           "!",
                                           "==",
                                           "<",
                                           "5m",
                                           "-1",
                                           "99999999999999999999",
                                           "\"s\\\"\"",
                                           "since within 1h",
                                           "formerly within ?w",
                                           "previous within 2d",
                                           "(",
                                           "count for (e: E). where",
                                           "sum e for (e: E), (?t: Timepoint). where",
                                           "tp(t)",
                                           "tp(?t)",
                                           "A::\"a\"::k{",
                                           "}",
                                           "{",
                                           "f: ",
                                           "[",
                                           "]",
                                           "exists (x: T).",
                                           "exists ($x: T).",
                                           "principal",
                                           "context.a",
                                           "decimal(\"1\")",
                                           "_",
                                           "*",
                                           "// c\n",
                                           "let",
                                           "\xC3",
                                           "\xFF",
                                           "\"",
                                           "::",
                                           "."};
  std::mt19937 rng(7);
  std::uniform_int_distribution<std::size_t> pick(0, tokens.size() - 1);
  std::uniform_int_distribution<int> length(1, 16);
  int trees = 0;
  for (int i = 0; i < 4000; ++i) {
    std::string text;
    // About one token in three is followed by a space, so texts vary in spacing as well as in
    // content.
    for (int n = length(rng); n > 0; --n) text += tokens[pick(rng)] + (rng() % 3 == 0 ? " " : "");
    auto block = Temporal::parse(text, 0, text.size());
    auto body = parse_macro_body(text);
    if (block) ++trees;
    // The message must not be empty on failure. An assertion or an exception would abort the test.
    if (!block) {
      EXPECT_FALSE(block.error().message.empty()) << text;
    }
    if (!body) {
      EXPECT_FALSE(body.error().message.empty()) << text;
    }
  }
  EXPECT_GT(trees, 0);
}

}  // namespace
}  // namespace quorrel::extension::temporal
