/*
 * Tests for the temporal condition checks. Each case parses block-body text into a tree with
 * tree(), runs one check and compares the first violation, or its absence, with an expected
 * CheckError. Most tests are tables of (text, expected) pairs, and a failing case streams its
 * text. The tests cover message rendering, check_condition with sigil slots allowed and refused,
 * check_leaf_closed, binding order in check_chain, the sigil and equality helpers, and nesting
 * depth.
 */
#include "src/extension/temporal/check.h"
#include "src/extension/temporal/check_internal.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <optional>
#include <ostream>
#include <regex>
#include <string>

#include "platform/base/limits.h"
#include "src/extension/temporal/builder.h"
#include "src/extension/temporal/grammar.h"

namespace quorrel::extension::temporal {

// Failing expectations show the code, its arguments and the message.
void PrintTo(const CheckError& error, std::ostream* os);
// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// CheckError. The code prints as its integer value, followed by the arguments joined by ", " and
// the rendered message.
void PrintTo(const CheckError& error, std::ostream* os) {
  *os << "code " << static_cast<int>(error.code) << " {" << fmt::format("{}", fmt::join(error.args, ", "))
      << "}: " << error.message();
}

namespace {

// The unchecked tree of a block body. `P{ f: x }` in the cases below is short
// for the predicate `A::"a"::P{ f: x }`.
Condition tree(std::string text) {
  // Each short name gets the `A::"a"::` prefix, which is 8 characters long. After an insertion at
  // `at`, the name itself sits at at+8, so the search resumes at at+12, past both the prefix and
  // the name. Since neither "Q{" nor "R{" occurs in the prefix, the order of the three names does
  // not matter.
  for (std::string_view name : {"P{", "Q{", "R{"}) {
    for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 12)) {
      // A name already preceded by ':' is qualified in the text and is left as written.
      if (at == 0 || text[at - 1] != ':') text.replace(at, 0, "A::\"a\"::");
    }
  }
  // The text is parsed from the condition_entry rule, and a parse failure is reported together
  // with the text. The builder then receives the first `condition` child of the parse root.
  auto parsed = TemporalParser::parse(Rule::condition_entry, text);
  if (!parsed) ADD_FAILURE() << "does not parse: " << text;
  TreeBuilder builder;
  return builder.build_condition(*parsed->root().first_child(Rule::condition));
}

using enum CheckCode;

// What a check found: nothing, or the first violation.
using Found = std::optional<CheckError>;
// An empty optional means "no violation", so success and failure cases compare through the same
// EXPECT_EQ.
const Found kOk;

Found found(const CheckResult& r) { return r ? kOk : Found(r.error()); }

// The scope is empty, so every variable must be bound inside the text itself. The default kAllow
// treats the tree as one not yet expanded.
Found condition_found(const std::string& text, SigilSlots sigils = SigilSlots::kAllow) {
  return found(check_condition(tree(text), VarSet{}, sigils));
}

// Every code renders to its exact text, so the messages cannot drift.
TEST(TemporalCheckTest, EveryCodeRendersItsMessage) {
  // The kNestedTooDeeply text is built from kMaxNesting, so this case follows the limit if it
  // changes.
  const std::pair<CheckError, std::string> cases[] = {
      {{kReservedBinderName, {"principal"}},
       "`principal` is a reserved word and cannot be used as a binder name; `principal`, `action`, `resource`, "
       "and `context` are the Cedar request variables — rename the `exists` / `for` / `tp` variable"},
      {{kNestedAggregation, {}},
       "an aggregate (`sum`/`count`) may appear only as the immediate operand of a comparison, not as a "
       "predicate-argument value or nested in another term"},
      {{kStrayMacroParameter, {"?x"}},
       "stray macro parameter reference `?x` in a binder position outside a macro body"},
      {{kStrayMacroBinder, {"$x"}}, "stray macro binder reference `$x` in a binder position outside a macro body"},
      {{kSummedVariableNotBound, {"y", "x"}},
       "aggregation sums `y`, which is not one of its `for` binders (x); the summed variable must appear in the "
       "`for` list (the sum is computed over the `for` columns)"},
      {{kUnboundInAggregationBody, {"z", "x"}},
       "variable `z` is used in the aggregation body but is bound by neither the `for` list (x) nor an "
       "enclosing binder; add it to the `for` list"},
      {{kUnusedForVariable, {"y", "x, y"}},
       "`for`-variable `y` does not occur in the aggregation body (x, y); a group-by variable must be used in "
       "the `where` body, otherwise the grouping ranges over an unbounded domain"},
      {{kForVariableNotRestricted, {"x"}},
       "aggregation `for`-variable `x` is not range-restricted by any positive atom in the `where` body; bind "
       "it with a predicate field (`P{ f: x }`), a `tp(x)`, or an equality (`(count …) == x`) — an occurrence "
       "under a negation or in the left operand of a `since` does not restrict"},
      {{kExistsVariableNotRestricted, {"x"}},
       "existential variable `x` is not range-restricted by any positive atom in the `exists` body; bind it "
       "with a predicate field (`P{ f: x }`), a `tp(x)`, or an equality (`(count …) == x`)"},
      {{kFreeVariable, {"a"}},
       "variable `a` is free in this temporal condition (bound by no `exists` binder or aggregation `for` "
       "list); a temporal condition must be closed — wrap it as `exists (a: <type>). (…)`, or use `*` to "
       "match any value"},
      {{kUnboundInSinceLeft, {"x"}},
       "variable `x` is used in the left operand of a `since` but is restricted neither by the `since` anchor "
       "(its right operand) nor by a preceding conjunct; the left of a `since` is a per-step condition and "
       "cannot bind `x` — restrict it in the anchor or in a conjunct before the `since`"},
      {{kUnboundInFilter, {"x"}},
       "variable `x` is used in a filter (a comparison or negation) that is not range-restricted by a "
       "preceding conjunct; place a conjunct that binds `x` (a predicate, `tp`, or a binding equality) "
       "before it"},
      {{kEqualityReadsUnbound, {"n", "z"}},
       "the equality binding `n` reads `z` inside its aggregate operand (`z` is used in the aggregation body "
       "but not bound by its `for` list), and `z` is not range-restricted by a preceding conjunct; place the "
       "conjunct that binds `z` before the equality, widening the `exists` scope if needed"},
      {{kNestedTooDeeply, {}},
       fmt::format("temporal condition is nested too deeply (more than {} levels)", kMaxNesting)},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.message(), text);
}

// Only binding by a positive atom or by an equality with a non-variable counts. `x == 5` restricts
// x, but `x > 3`, `!P{ f: x }` and the left operand of a `since` do not. A sum's variable must be
// a `for` binder, and each `for` variable must occur in the body. Under kAllow, aggregations with
// `?x` or `$s` slots pass whatever their body holds. The unbound `w` of the inner aggregation is
// reported with the outer `for` list (x), so the outer aggregation's check finds it first.
TEST(TemporalCheckTest, CheckCondition) {
  const std::pair<std::string, Found> cases[] = {
      {"exists (principal: User). P{ f: principal }", CheckError{kReservedBinderName, {"principal"}}},
      {"tp(context)", CheckError{kReservedBinderName, {"context"}}},
      {"tp(?t)", kOk},
      {"(count for (action: T). where tp(action)) > 1", CheckError{kReservedBinderName, {"action"}}},
      {"exists (x: Long). (P{ f: x } && x > 3)", kOk},
      {"exists (x: Long). ?c", kOk},
      {"exists (x: T). x == 5", kOk},
      {"exists (x: T). (formerly within 1h P{ f: x })", kOk},
      {"exists (x: Long). x > 3", CheckError{kExistsVariableNotRestricted, {"x"}}},
      {"exists (x: T). (!P{ f: x })", CheckError{kExistsVariableNotRestricted, {"x"}}},
      {"exists (x: T). (?q since within 1h P{ f: 1 } && P{ g: x } since within 1h ?r)", kOk},
      {"exists (x: T). (P{ g: x } since within 1h P{ f: 1 })", CheckError{kExistsVariableNotRestricted, {"x"}}},
      {"x == [(count for (x: T). where Q{ g: x })]", CheckError{kNestedAggregation, {}}},
      {"P{ f: (count for (x: T). where Q{ g: x }) }", CheckError{kNestedAggregation, {}}},
      {"(count for (x: T). where Q{ g: x }) > 3", kOk},
      {"(sum y for (x: T). where Q{ g: x }) > 3", CheckError{kSummedVariableNotBound, {"y", "x"}}},
      {"(count for (x: T). where Q{ g: z }) > 1", CheckError{kUnboundInAggregationBody, {"z", "x"}}},
      {"(count for (x: T), (y: U). where Q{ g: x }) > 1", CheckError{kUnusedForVariable, {"y", "x, y"}}},
      {"exists (z: U). (R{ h: z } && (count for (x: T). where Q{ g: z }) > 1)",
       CheckError{kUnusedForVariable, {"x", "x"}}},
      {"exists (z: U). (R{ h: z } && (count for (x: T). where Q{ g: z, f: x }) > 1)", kOk},
      {"(count for (x: T). where !Q{ g: x }) > 1", CheckError{kForVariableNotRestricted, {"x"}}},
      {"(count for (?x: T). where Q{ g: zz }) > 1", kOk},
      {"(sum $s for (x: T). where !Q{ g: y }) > 1", kOk},
      {"m(1) > 3", kOk},
      {"3 < (count for (x: T). where Q{ g: x } && (count for (y: T). where Q{ g: y, h: x }) > 1)", kOk},
      {"3 < (count for (x: T). where Q{ g: x } && (count for (y: T). where Q{ g: y, h: w }) > 1)",
       CheckError{kUnboundInAggregationBody, {"w", "x"}}},
      {"(sum x for (x: Long), (t: Timepoint). where Q{ v: x } && tp(t)) > 1", kOk},
  };
  // Streaming the text names the failing row.
  for (const auto& [text, want] : cases) EXPECT_EQ(condition_found(text), want) << text;
}

// With kRefuse, the first sigil slot found is reported. In `sum ?s for (?y: T)` the summed slot
// `?s` comes before the binder `?y`. An `exists` nested inside a chain is reached as well.
TEST(TemporalCheckTest, SigilBinderSlotsOutsideMacroBodies) {
  const std::pair<std::string, CheckError> cases[] = {
      {"exists (?x: T). tp(?x)", {kStrayMacroParameter, {"?x"}}},
      {"tp(?t)", {kStrayMacroParameter, {"?t"}}},
      {"tp($t)", {kStrayMacroBinder, {"$t"}}},
      {"exists (y: T). (P{ f: y } && exists ($x: T). P{ f: 1 })", {kStrayMacroBinder, {"$x"}}},
      {"(count for (x: T), (?y: T). where Q{ g: x }) > 1", {kStrayMacroParameter, {"?y"}}},
      {"(sum ?s for (?y: T). where Q{ g: x }) > 1", {kStrayMacroParameter, {"?s"}}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(condition_found(text, SigilSlots::kRefuse), want) << text;
  // Before expansion (the default) they pass; an `exists` still checks its body.
  EXPECT_EQ(condition_found("exists (?x: T). tp(?x)"), kOk);
  // The reserved-name rule applies to a `tp` slot, not only to binder names.
  EXPECT_EQ(condition_found("exists (?x: T). tp(context)"), (CheckError{kReservedBinderName, {"context"}}));
}

// The expected variable is the smallest name of the free set, which is why `a` comes before `b`. A
// variable that appears only as the argument of the macro call `m(z)` is not reported as free.
TEST(TemporalCheckTest, LeafClosed) {
  const std::pair<std::string, Found> cases[] = {
      {"P{ f: b, g: a }", CheckError{kFreeVariable, {"a"}}},  // the smallest name
      {"exists (a: T). exists (b: T). P{ f: b, g: a }", kOk},
      {"?p {f: y} && (count for (x: T). where Q{ g: x }) > 1", CheckError{kFreeVariable, {"y"}}},
      {"(count for (x: T). where Q{ g: x }) > 1 && m(z)", kOk},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(found(check_leaf_closed(tree(text))), want) << text;
}

// Conjuncts are checked left to right against the variables bound by earlier ones. `x == 5` binds
// x for `x > 3`, but `x == y` binds neither variable. In `(count …) == n`, the equality binds n
// but reads z from its aggregate body, so z must be bound earlier. `exists (x: T). x > 3` fails
// here as a filter, whereas check_condition reports it as unrestricted. An aggregation's own `x`
// is not bound by an outer `P{ f: x }`. A negated conjunction is a single filter, so bindings
// inside it do not precede its own reads.
TEST(TemporalCheckTest, BindingOrder) {
  const std::pair<std::string, Found> cases[] = {
      {"P{ f: x } && x > 3", kOk},
      {"x > 3 && P{ f: x }", CheckError{kUnboundInFilter, {"x"}}},
      {"!Q{ g: x } && P{ f: x }", CheckError{kUnboundInFilter, {"x"}}},
      {"P{ f: x } && !Q{ g: x }", kOk},
      {"x == 5 && x > 3", kOk},
      {"x == y && P{ f: x, g: y }", CheckError{kUnboundInFilter, {"x"}}},
      {"(count for (y: T). where Q{ g: y, h: z }) == n && R{ f: z }", CheckError{kEqualityReadsUnbound, {"n", "z"}}},
      {"R{ f: z } && (count for (y: T). where Q{ g: y, h: z }) == n", kOk},
      {"Q{ g: x } since within 1h P{ f: x }", kOk},
      {"x > 3 since within 1h P{ f: y }", CheckError{kUnboundInSinceLeft, {"x"}}},
      {"P{ f: x } && (x > 3 since within 1h Q{ g: 1 })", kOk},
      {"exists (x: T). (x > 3 && P{ f: x })", CheckError{kUnboundInFilter, {"x"}}},
      {"P{ f: x } && exists (x: T). (x > 3 && P{ f: x })", CheckError{kUnboundInFilter, {"x"}}},
      {"formerly within 1h (x > 3 && P{ f: x })", CheckError{kUnboundInFilter, {"x"}}},
      {"formerly within 1h (!P{ f: x })", CheckError{kUnboundInFilter, {"x"}}},
      {"previous within 1h (formerly within 1h ?p)", kOk},
      {"x > 3 && ?c", kOk},
      {"P{ f: x } && (count for (y: T). where y > x && Q{ g: y }) > 1", CheckError{kUnboundInFilter, {"y"}}},
      {"P{ f: x } && (count for (y: T). where Q{ g: y } && y > x) > 1", kOk},
      {"P{ f: x } && (count for (x: T). where x > 1 && Q{ g: x }) > 1", CheckError{kUnboundInFilter, {"x"}}},
      {"!(P{ f: x } && x > 1)", CheckError{kUnboundInFilter, {"x"}}},
      {"P{ f: y } && !(x > y && P{ f: x })", CheckError{kUnboundInFilter, {"x"}}},
      {"exists (x: T). x > 3", CheckError{kUnboundInFilter, {"x"}}},
  };
  // Nothing is bound from outside, so each text must bind its variables in order.
  for (const auto& [text, want] : cases) EXPECT_EQ(found(check_chain(tree(text), VarSet{})), want) << text;
  // An enclosing chain's bindings reach a nested chain.
  EXPECT_EQ(found(check_chain(tree("x > 3"), VarSet{"x"})), kOk);
  // Nesting to the right gives the same conjuncts and the same result.
  Condition left = tree("x > 3 && P{ f: x } && Q{ g: 1 }");
  // The two trees differ only in how the `&&` operands group.
  Condition right = tree("x > 3 && (P{ f: x } && Q{ g: 1 })");
  // ASSERT stops the test before the indexing below whenever a count differs.
  ASSERT_EQ(flatten_and(left).size(), 3u);
  ASSERT_EQ(flatten_and(right).size(), 3u);
  // The trees come from different texts, so their source positions differ. The positions are
  // stripped from debug_string before comparing.
  auto without_spans = [](const Condition* c) {
    return std::regex_replace(debug_string(*c), std::regex("@[0-9.]+"), "");
  };
  for (int i = 0; i < 3; ++i) EXPECT_EQ(without_spans(flatten_and(left)[i]), without_spans(flatten_and(right)[i]));
  // Both trees fail at `x > 3`, the first conjunct, with the same error.
  EXPECT_EQ(found(check_chain(left, {})), found(check_chain(right, {})));
  // A condition that is not an `&&` flattens to itself as a single conjunct.
  EXPECT_EQ(flatten_and(tree("?a")).size(), 1u);
}

// Parameters count as sigils, and so do binders inside arrays, macro calls such as `f(1)`, and
// field lists. A window `?w` and an `exists` binder slot do not. Inside an aggregation, a `$t` in
// the body counts, but a `$e` in the `for` slot does not.
TEST(TemporalCheckTest, SigilsAndEqualities) {
  EXPECT_TRUE(body_has_sigil(tree("x == ?p")));
  EXPECT_TRUE(body_has_sigil(tree("x == [1, $b]")));
  EXPECT_TRUE(body_has_sigil(tree("x == f(1)")));
  EXPECT_TRUE(body_has_sigil(tree("P{ f: 1 } {g: ?v}")));
  EXPECT_FALSE(body_has_sigil(tree("formerly within ?w P{ f: 1 }")));
  EXPECT_FALSE(body_has_sigil(tree("exists (?x: T). P{ f: 1 }")));
  EXPECT_TRUE(body_has_sigil(tree("x == (count for (e: E). where tp($t))")));
  EXPECT_FALSE(body_has_sigil(tree("x == (count for ($e: E). where tp(e))")));
  auto var = [](const char* n) { return Term{Term::Var{n}}; };
  EXPECT_EQ(eq_restricted_var(var("x"), Term{Term::Long{5}}), "x");
  // A context field on the left is the non-variable side, so the variable on the right is the one
  // bound.
  EXPECT_EQ(eq_restricted_var(Term{Term::ContextField{{"a"}}}, var("x")), "x");
  EXPECT_EQ(eq_restricted_var(var("x"), var("y")), std::nullopt);
  EXPECT_EQ(eq_restricted_var(var("x"), Term{Term::Wildcard{}}), std::nullopt);
  // Names are rendered as written, parameters with `?` and binders with `$`. The types do not
  // appear in the text.
  EXPECT_EQ(fmt_for_vars({TypedBinder{BinderSlot{BinderSlot::Name{"x"}}, Type{Type::Timepoint{}}},
                          TypedBinder{BinderSlot{BinderSlot::Param{"y"}}, Type{Type::Timepoint{}}},
                          TypedBinder{BinderSlot{BinderSlot::Binder{"z"}}, Type{Type::Timepoint{}}}}),
            "x, ?y, $z");
}

// Levels count one per condition, term and aggregation. `x == 1` is 2: the comparison plus its
// term. `?a && !?b` is 3: the chain, then `!`, then `?b`. `x == [[1]]` is 4: the comparison, two
// arrays and `1`. The aggregation case is 4: the comparison, the aggregation, `tp(e)` and `e`.
TEST(TemporalCheckTest, NestingDepth) {
  EXPECT_EQ(nesting_depth(tree("?a")), 1u);
  EXPECT_EQ(nesting_depth(tree("x == 1")), 2u);
  EXPECT_EQ(nesting_depth(tree("?a && !?b")), 3u);
  EXPECT_EQ(nesting_depth(tree("x == [[1]]")), 4u);
  EXPECT_EQ(nesting_depth(tree("x == (count for (e: E). where tp(e))")), 4u);
  // The links of a chain stand at the chain's level; an operand, and a chain
  // written as the right operand of another, one level down.
  std::string chain = "?a";
  // The chain has 10·kMaxNesting + 1 links, yet its depth is 2 (the chain plus its right
  // operands), so check_nesting accepts it.
  for (std::size_t i = 0; i < 10 * kMaxNesting; ++i) chain += " && ?a";
  EXPECT_EQ(nesting_depth(tree(chain)), 2u);
  EXPECT_TRUE(check_nesting(tree(chain)).has_value());
  EXPECT_EQ(nesting_depth(tree("(?a && ?b) && ?c")), 2u);
  EXPECT_EQ(nesting_depth(tree("?a && (?b && ?c)")), 3u);
  // The `!` does not continue the chain, so it stands at level 2. The chain inside it is at 3 and
  // its operands are at 4.
  EXPECT_EQ(nesting_depth(tree("!(?a && ?b && ?c) && ?d")), 4u);
  // Negations nest, one level per `!`.
  const std::string negations = std::string(kMaxNesting, '!') + "?a";
  EXPECT_EQ(nesting_depth(tree(negations)), kMaxNesting + 1);
  EXPECT_EQ(found(check_nesting(tree(negations))), (CheckError{kNestedTooDeeply, {}}));
  EXPECT_TRUE(check_nesting(tree(negations.substr(1))).has_value());
}

}  // namespace
}  // namespace quorrel::extension::temporal
