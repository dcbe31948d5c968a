/*
 * Tests the temporal grammar through TemporalParser::parse. It checks failure reports: their
 * offset, their set of expected rules, an empty unexpected set and no message. It checks lists of
 * accepted and rejected texts for both entry rules, node spans around skipped spaces and comments,
 * and the display names of rules. It also checks that the default, Off and All memo modes give
 * identical trees and identical reports on random token soups. tree_of renders a whole tree with
 * peg::debug_string, and node_text cuts out the text of one node.
 */
#include "src/extension/temporal/grammar.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace quorrel::extension::temporal {
namespace {

// Turns a braced list into a vector so each ReportCase can spell its expected rules inline.
std::vector<Rule> rules(std::initializer_list<Rule> list) { return list; }

// One failing parse: the entry rule, the input, the offset the report must carry, and the rules it
// must list, in any order.
struct ReportCase {
  Rule entry;
  std::string text;
  std::uint64_t pos;
  std::vector<Rule> expected;
};

// Worked cases: "!" fails at 1, where another bang or a conjunct could follow. "formerly within
// 1h" fails at 18, its full length, wanting an atom. "?a == \"abc" fails at 6, the opening quote,
// because the unterminated string is not a term.
TEST(TemporalGrammarTest, FailureReports) {
  const ReportCase cases[] = {
      {Rule::condition_entry, "", 0, rules({Rule::neg_conjunct})},
      {Rule::condition_entry, "   // c", 7, rules({Rule::neg_conjunct})},
      {Rule::condition_entry, "!", 1, rules({Rule::bang, Rule::conjunct})},
      {Rule::condition_entry, "tp($t) since tp($u)", 13, rules({Rule::within})},
      {Rule::condition_entry, "formerly tp($t)", 9, rules({Rule::cmp_op, Rule::within})},
      {Rule::condition_entry, "formerly ?a", 9, rules({Rule::cmp_op, Rule::within})},
      {Rule::condition_entry, "formerly within 1h", 18, rules({Rule::atom})},
      {Rule::condition_entry, "?a ?b", 3, rules({Rule::EOI, Rule::field_block, Rule::cmp_op})},
      {Rule::condition_entry, "?a == \"abc", 6, rules({Rule::term})},
      {Rule::condition_entry, "formerly within 5 (?a)", 18, rules({Rule::time_unit})},
      {Rule::condition_entry, "x == outlet y", 12, rules({Rule::EOI})},
      {Rule::condition_entry, "let n = count for (e: Timepoint). where tp(e)", 4, rules({Rule::cmp_op})},
      {Rule::temporal_macro_body_entry, "tp($t) && ?p", 7, rules({Rule::EOI})},
      {Rule::temporal_macro_body_entry, "count_within(?w, ?s) > 3", 21, rules({Rule::EOI})},
  };
  // Every case must fail. SCOPED_TRACE names the text in any assertion that trips inside the loop.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto result = TemporalParser::parse(c.entry, c.text);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().pos, c.pos);
    std::vector<Rule> expected = c.expected;
    // The report's rules come back in ascending order, so the case's list is sorted before the
    // comparison.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(result.error().expected_as<Rule>(), expected);
    // Ordinary grammar failures fill only `expected`. The unexpected set and the message stay
    // empty; the message is only set when a limit aborts the run.
    EXPECT_TRUE(result.error().unexpected.empty());
    EXPECT_FALSE(result.error().message.has_value());
  }
  // A value that succeeded through `ident` leaves its failed alternatives
  // recorded: all fourteen others at offset 1.
  auto soup = TemporalParser::parse(Rule::condition_entry, "[x == 1] == y");
  // The report sits at offset 1, just after '[', where the `x` was read.
  ASSERT_FALSE(soup.has_value());
  EXPECT_EQ(soup.error().pos, 1u);
  EXPECT_EQ(soup.error().expected.size(), 14u);
}

TEST(TemporalGrammarTest, AcceptsAndRejects) {
  // The accepted texts show several things. Spaces between a keyword and a duration are optional
  // ("formerlywithin", "within1h"), and a unit may stand apart ("1 h", "5 min"). Durations may be
  // negative or a `?` parameter. Comments end at a newline. A parenthesised count may be compared,
  // and calls nest freely as arguments.
  const std::string accepted[] = {
      "?a&&?b",
      "?a && ?b",
      "?a // note\n&& ?b",
      "?a // end",
      "!!?p",
      "! ! ?p",
      "formerlywithin 1h ?a",
      "formerly within1h ?a",
      "formerly within 1 h ?a",
      "formerly within -5m ?a",
      "formerly within ?w ?a",
      "formerly (?a)",
      "formerly within 5 min (?a)",
      "formerly within 1h (!?a)",
      "formerly within 1h ?a since within 1h ?b",
      "(?a && ?b) since within 5m ?c",
      "exists (since: Timepoint). tp(since)",
      "exists(x: T). tp(x)",
      "tp ( $t )",
      "tpx($t)",
      "tp($t) == 1",
      "true_1 == True",
      "x == -5",
      "x == 007",
      "countfor (e: E). where x == 1 > 1",
      "(count for (e: E). where x == 1) >= 2",
      "(f(x))",
      "a<=b",
      "a != b",
      "A::B::\"act\"::started { k: 1 }",
      "A::\"act\"::started {}",
      "A::\"a\"::k{a: 1, b.c: ?p} {x: 1} {}",
      "?p { a: 1 }",
      "f()",
      "f(?w, 5m, x, \"s\", g(y), x == 1, count for (e: E). where x == 1)",
      "x == [1, \"a\", x, [true]]",
      "x == []",
      "x == context . a",
      "x == principal.a.b",
      "x == \"a\\\"b\"",
      "x == \"line\nbreak\"",
      "x == decimal ( \"1.5\" )",
      "x == f(y)",
      "x == decimal(\"1.5\")",
      "?a since within 5m ?c",
  };
  // Each text must parse from condition_entry; `<< text` names the one that fails.
  for (const auto& text : accepted) {
    EXPECT_TRUE(TemporalParser::parse(Rule::condition_entry, text).has_value()) << text;
  }
  // The rejected texts show several things. The operand of `formerly within` must be a plain atom
  // or a parenthesised condition, and `formerly` needs its `within` clause. Trailing commas are
  // refused, and so is a chain of `==` or of `since`. A bare aggregation or a bare activity path
  // is refused as a condition. Form feed, vertical tab and block comments are not skipped. An
  // operator may not be split ("< =").
  const std::string rejected[] = {
      "!",
      "formerly within 1h !?a",
      "formerly within 1h formerly within 1h ?a",
      "formerly within 1h exists (x: T). ?a",
      "formerly within 1h f(x) == 3",
      "formerly within 1h ?p == 3",
      "?a since within 5m ?b since within 5m ?c",
      "formerly ?a",
      "formerly within 5M ?a",
      "formerly within 1h30m ?a",
      "A::\"act\"::started",
      "x == A::\"act\"::started",
      "A::\"a\"::k{a: 1,}",
      "f(x,)",
      "x == [1, 2,]",
      "x == [x == 1]",
      "A::\"a\"::k{a: x == 1}",
      "?1",
      "$1 == 1",
      "? p",
      "?\xC3\xA9",
      "x == - 5",
      "x == +5",
      "?a \f&& ?b",
      "?a \v&& ?b",
      "?a \xC2\xA0&& ?b",
      "?a /* x */",
      "a < = b",
      "a = b",
      "a <> b",
      "a == b == c",
      "x.y == 1",
      "count for (e: E). where x == 1",
      "x == count for (e: E) where x == 1",
      "(x: \"T\")",
      "   ",
  };
  for (const auto& text : rejected) {
    EXPECT_FALSE(TemporalParser::parse(Rule::condition_entry, text).has_value()) << text;
  }
  // Macro bodies: the aggregation alternative is tried first and not retried.
  for (const std::string text : {"count for ($t: Timepoint). where tp($t)", "?p && tp($t)", "3 < count_within(?w, ?s)",
                                 "(count_within(?w, ?s) > 3)", "f(x)"}) {
    // Each of these five must parse as a macro body.
    EXPECT_TRUE(TemporalParser::parse(Rule::temporal_macro_body_entry, text).has_value()) << text;
  }
  // In a macro body, once an alternative has matched a prefix, the entry demands end of input. The
  // report cases show "tp($t) && ?p" failing at 7 and "count_within(?w, ?s) > 3" failing at 21,
  // both expecting EOI.
  for (const std::string text : {"tp($t) && ?p", "count_within(?w, ?s) > 3"}) {
    EXPECT_FALSE(TemporalParser::parse(Rule::temporal_macro_body_entry, text).has_value()) << text;
  }
}

// The rendering `rule[start,end](children)` of the whole tree.
std::string tree_of(Rule entry, std::string_view text) {
  // "failed" is returned instead of a tree, so a parse failure shows up as a plain string mismatch
  // in the assertion.
  auto result = TemporalParser::parse(entry, text);
  if (!result) return "failed";
  return peg::debug_string(temporal_grammar(), *result);
}

// The text of the first node of a rule that starts at `start`.
std::string node_text(std::string_view text, Rule rule, std::uint64_t start = 0) {
  auto result = TemporalParser::parse(Rule::condition_entry, text);
  if (!result) return "failed";
  // Nodes are scanned in stored order and the first one matching both rule and start wins. "none"
  // tells "no such node" apart from "failed".
  for (const auto& node : result->nodes()) {
    if (node.rule() == static_cast<peg::RuleId>(rule) && node.start() == start) {
      return std::string(text.substr(node.start(), node.end() - node.start()));
    }
  }
  return "none";
}

// A node's span can include trailing spaces or a comment when its rule consumed them. For example,
// the first conjunct of "tp($t) && ?p" is "tp($t) ", space included. A lone conjunct_or_since
// stops before trailing spaces that its enclosing condition does cover. "principal" keeps its
// following space, but "principal.a" ends at the `a`.
TEST(TemporalGrammarTest, SpansFollowTheSkipRules) {
  EXPECT_EQ(node_text("tp($t) && ?p", Rule::conjunct_or_since), "tp($t) ");
  EXPECT_EQ(node_text("tp($t) && ?p", Rule::conjunct_or_since, 10), "?p");
  EXPECT_EQ(node_text("?p since within 5m ?q", Rule::refinable), "?p ");
  EXPECT_EQ(node_text("tp($t) since within 1h tp($u)  ", Rule::conjunct_or_since), "tp($t) since within 1h tp($u)");
  EXPECT_EQ(node_text("tp($t) since within 1h tp($u)  ", Rule::condition), "tp($t) since within 1h tp($u)  ");
  EXPECT_EQ(node_text("?q && tp($t) since within 1h tp($u)  ", Rule::condition), "?q && tp($t) since within 1h tp($u)");
  EXPECT_EQ(node_text("principal == x", Rule::scope_field), "principal ");
  EXPECT_EQ(node_text("principal.a == x", Rule::scope_field), "principal.a");
  EXPECT_EQ(node_text("?a // end", Rule::refinable), "?a // end");
  // The rendering shows each bang as its own one-byte node. EOI is an empty node at offset 4,
  // beside the condition.
  EXPECT_EQ(tree_of(Rule::condition_entry, "!!?p"),
            "condition_entry[0,4](condition[0,4](conjunct_or_since[0,4](neg_conjunct[0,4](bang[0,1] bang[1,2] "
            "conjunct[2,4](refinable[2,4](sigil_cond[2,4](param_ref[2,4])))))) EOI[4,4])");
}

// Display texts are what error messages print, while rule names are identifiers. The count check
// ties the grammar to kRuleCount.
TEST(TemporalGrammarTest, DisplayTexts) {
  EXPECT_EQ(temporal_rule_display(Rule::EOI), "end of input");
  EXPECT_EQ(temporal_rule_display(Rule::time_unit), "time unit ('s', 'm', 'h', or 'd')");
  EXPECT_EQ(temporal_rule_display(Rule::scope_root), "'principal' or 'resource'");
  EXPECT_EQ(temporal_rule_display(Rule::wildcard), "'*'");
  EXPECT_EQ(temporal_rule_name(Rule::agg_expr), "agg_expr");
  EXPECT_EQ(temporal_grammar().rule_count(), kRuleCount);
}

// Memoisation of `call` must not change any tree or report. Random token
// soups exercise failures at every depth.
TEST(TemporalGrammarTest, MemoOnAndOffAgree) {
  // The tokens mix complete constructs with unbalanced openers and closers, so soups fail at many
  // different depths.
  const std::vector<std::string> tokens = {"f(",
                                           "g(",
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
                                           "1",
                                           "\"s\"",
                                           "since within 1h",
                                           "formerly within 2d",
                                           "(",
                                           "count for (e: E). where",
                                           "sum e for (e: E). where",
                                           "tp(t)",
                                           "A::\"a\"::k{",
                                           "}",
                                           "{",
                                           "f: ",
                                           "[",
                                           "]",
                                           "exists (x: T).",
                                           "principal",
                                           "context.a",
                                           " ",
                                           "decimal(\"1\")",
                                           "_",
                                           "*",
                                           "// c\n",
                                           "true"};
  // A fixed seed makes every run produce the same 3000 texts.
  std::mt19937 rng(20261213);
  std::uniform_int_distribution<std::size_t> pick(0, tokens.size() - 1);
  // Each text joins 1 to 14 tokens.
  std::uniform_int_distribution<int> length(1, 14);
  peg::Options off;
  off.memo = peg::MemoMode::Off;
  peg::Options all;
  all.memo = peg::MemoMode::All;
  int accepted = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string text;
    for (int n = length(rng); n > 0; --n) text += tokens[pick(rng)];
    // Each text is parsed three times per entry rule: with default options, with memo Off and with
    // memo All. Off is the reference.
    for (Rule entry : {Rule::condition_entry, Rule::temporal_macro_body_entry}) {
      auto memo = TemporalParser::parse(entry, text);
      auto plain = TemporalParser::parse(entry, text, off);
      auto every = TemporalParser::parse(entry, text, all);
      ASSERT_EQ(memo.has_value(), plain.has_value()) << text;
      ASSERT_EQ(every.has_value(), plain.has_value()) << text;
      if (memo) {
        ++accepted;
        // Trees are compared through their full debug rendering, so rules, offsets and child order
        // must all match.
        ASSERT_EQ(peg::debug_string(temporal_grammar(), *memo), peg::debug_string(temporal_grammar(), *plain)) << text;
        ASSERT_EQ(peg::debug_string(temporal_grammar(), *every), peg::debug_string(temporal_grammar(), *plain)) << text;
      } else {
        // Failures are compared whole: offset, both rule sets and message.
        ASSERT_EQ(memo.error(), plain.error()) << text;
        ASSERT_EQ(every.error(), plain.error()) << text;
      }
    }
  }
  EXPECT_GT(accepted, 30);  // the soups reach the success paths too
}

}  // namespace
}  // namespace quorrel::extension::temporal
