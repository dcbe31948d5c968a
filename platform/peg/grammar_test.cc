/*
 * Checks that GrammarBuilder::build records the rule tables a Grammar exposes and throws
 * quorrel::InvariantViolation for each malformed grammar in a table of cases. It also checks that
 * build accepts right recursion and repetition whose operand consumes input. Every case goes
 * through build(), which fixes rules 0 and 1 as EOI and WHITESPACE and fills in any letter rule
 * the edit did not claim.
 */
#include "platform/peg/grammar.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/base/assert.h"

namespace peg {
namespace {

// Rule ids follow declaration order, so EOI is 0 and WHITESPACE is 1, the value whitespace_rule()
// is expected to return below.
enum class R : std::uint8_t { EOI, WHITESPACE, a, b, c };

// Builds a five-rule grammar; `edit` may replace rules 2..4 (defaults: a =
// "a", b = "b", c = "c") or break anything else.
Grammar build(const std::function<void(GrammarBuilder&)>& edit, std::vector<R> skip_defaults = {}) {
  GrammarBuilder b(5);
  b.rule(R::EOI, "EOI", "end of input", Kind::Normal, eoi());
  b.rule(R::WHITESPACE, "WHITESPACE", "whitespace", Kind::SilentAtomic, lit(" "));
  edit(b);
  // A rule listed in skip_defaults is left to the edit. Listing it without defining it is how the
  // "rule left undefined" case fails, and defining a rule that is not listed defines it twice.
  auto has = [&](R r) { return std::find(skip_defaults.begin(), skip_defaults.end(), r) != skip_defaults.end(); };
  if (!has(R::a)) b.rule(R::a, "a", "'a'", Kind::Normal, lit("a"));
  if (!has(R::b)) b.rule(R::b, "b", "'b'", Kind::Normal, lit("b"));
  if (!has(R::c)) b.rule(R::c, "c", "'c'", Kind::Normal, lit("c"));
  return std::move(b).build();
}

TEST(GrammarTest, TablesAndNames) {
  Grammar g = build(
      [](GrammarBuilder& b) {
        b.rule(R::a, "a", "letter a", Kind::CompoundAtomic, seq(ref(R::b), star(ref(R::c))));
        b.memoize(R::a);
      },
      {R::a});
  EXPECT_EQ(g.rule_count(), 5u);
  EXPECT_EQ(g.name(R::a), "a");
  EXPECT_EQ(g.display(R::a), "letter a");
  EXPECT_EQ(g.kind(R::a), Kind::CompoundAtomic);
  EXPECT_TRUE(g.memoized_id(rule_id(R::a)));
  EXPECT_FALSE(g.memoized_id(rule_id(R::b)));
  EXPECT_EQ(g.whitespace_rule(), 1);
  // No rule is named COMMENT here, so the comment rule is reported as -1.
  EXPECT_EQ(g.comment_rule(), -1);
}

TEST(GrammarTest, RejectsMalformedTables) {
  struct Bad {
    std::string what;
    std::function<void(GrammarBuilder&)> edit;
    std::vector<R> replaced;
  };
  const std::vector<Bad> cases = {
      {"repetition of an option",
       [](GrammarBuilder& b) { b.rule(R::a, "a", "", Kind::Normal, star(opt(lit("x")))); },
       {R::a}},
      {"repetition of a lookahead",
       [](GrammarBuilder& b) { b.rule(R::a, "a", "", Kind::Normal, plus(pos(lit("x")))); },
       {R::a}},
      {"repetition of a nullable rule",
       [](GrammarBuilder& b) {
         // b matches empty (an optional, then a star), so star(ref(b)) could loop without progress
         // even though its operand is only a rule reference.
         b.rule(R::a, "a", "", Kind::Normal, star(ref(R::b)));
         b.rule(R::b, "b", "", Kind::Normal, seq(opt(lit("x")), star(lit("y"))));
       },
       {R::a, R::b}},
      {"direct left recursion",
       [](GrammarBuilder& b) { b.rule(R::a, "a", "", Kind::Normal, seq(ref(R::a), lit("x"))); },
       {R::a}},
      {"left recursion through a nullable prefix and another rule",
       [](GrammarBuilder& b) {
         // Neither opt(x) nor the negative lookahead consumes input, so a reaches itself through b
         // at the same position.
         b.rule(R::a, "a", "", Kind::Normal, seq(opt(lit("x")), ref(R::b)));
         b.rule(R::b, "b", "", Kind::Normal, choice(lit("y"), seq(neg(lit("z")), ref(R::a))));
       },
       {R::a, R::b}},
      {"reference past the table", [](GrammarBuilder& b) { b.rule(R::a, "a", "", Kind::Normal, ref_id(9)); }, {R::a}},
      {"eoi() outside rule 0",
       [](GrammarBuilder& b) { b.rule(R::a, "a", "", Kind::Normal, seq(lit("a"), eoi())); },
       {R::a}},
      {"non-ASCII range", [](GrammarBuilder& b) { b.rule(R::a, "a", "", Kind::Normal, range('a', '\xe9')); }, {R::a}},
      {"reversed range", [](GrammarBuilder& b) { b.rule(R::a, "a", "", Kind::Normal, range('z', 'a')); }, {R::a}},
      {"rule defined twice",
       [](GrammarBuilder& b) { b.rule(R::WHITESPACE, "WHITESPACE", "", Kind::SilentAtomic, lit("\t")); },
       {}},
      {"silent-atomic ordinary rule",
       [](GrammarBuilder& b) { b.rule(R::a, "a", "", Kind::SilentAtomic, lit("a")); },
       {R::a}},
      {"normal WHITESPACE", [](GrammarBuilder& b) { b.rule(R::a, "WHITESPACE", "", Kind::Normal, lit("\t")); }, {R::a}},
      {"second COMMENT",
       [](GrammarBuilder& b) {
         // Two rules carry the name COMMENT under different ids.
         b.rule(R::a, "COMMENT", "", Kind::Silent, lit("#"));
         b.rule(R::b, "COMMENT", "", Kind::Silent, lit("%"));
       },
       {R::a, R::b}},
      {"COMMENT that can match empty",
       [](GrammarBuilder& b) { b.rule(R::a, "COMMENT", "", Kind::Silent, opt(lit("#"))); },
       {R::a}},
      {"rule left undefined", [](GrammarBuilder&) {}, {R::c}},
  };
  for (const Bad& c : cases) {
    EXPECT_THROW(build(c.edit, c.replaced), quorrel::InvariantViolation) << c.what;
  }
  // This case needs its own builder, since build() always defines rule 0 with eoi().
  EXPECT_THROW(
      [] {
        GrammarBuilder b(2);
        // Rule 0 is named EOI but its body is a literal, not eoi().
        b.rule(R::EOI, "EOI", "", Kind::Normal, lit("x"));
        b.rule(R::WHITESPACE, "WHITESPACE", "", Kind::Silent, lit(" "));
        return std::move(b).build();
      }(),
      quorrel::InvariantViolation)
      << "rule 0 is EOI with eoi()";
}

TEST(GrammarTest, AcceptsRightRecursionAndGuardedRepetition) {
  EXPECT_NO_THROW(build(
      [](GrammarBuilder& b) {
        // The recursive reference follows a literal that consumes input, so this is right
        // recursion.
        b.rule(R::a, "a", "", Kind::Normal, seq(lit("("), opt(ref(R::a)), lit(")")));
        // Each iteration must match c even when the optional minus is absent, so the operand never
        // matches empty.
        b.rule(R::b, "b", "", Kind::Normal, star(seq(opt(lit("-")), ref(R::c))));
      },
      {R::a, R::b}));
}

}  // namespace
}  // namespace peg
