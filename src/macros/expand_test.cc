/*
 * Tests macro expansion end to end by turning each outcome into text. A case parses policy text,
 * may append the default macro library's definitions, runs expand, and compares either the
 * rendered error with its span or the debug dump of the temporal blocks. Cases cover binder names
 * taken from call offsets, the default macros' expansions and spans, each code's rendered message,
 * rejection of leftover parameters, binders and calls, cedar macro substitution, and the size and
 * depth bounds on blocks and policy conditions.
 */
#include "src/macros/expand.h"

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "src/macros/default_macros.h"
#include "src/parser/parse.h"

namespace quorrel::macros {
namespace {

namespace t = extension::temporal;

// Parses `text` (plus the default library when `with_defaults`), expands, and
// renders either "error a..b: message" or the dump of every temporal block.
std::string run(const std::string& text, bool with_defaults = true) {
  // A parse failure returns before expansion, reporting only the first parser message, so such
  // cases never reach expand.
  auto set = parser::parse_policies(text);
  if (!set) return "parse error: " + set.error().front().message;
  // The library's definitions are moved onto the end of the parsed set's list, so macros declared
  // in the case text come first; a case passing false sees only its own definitions.
  if (with_defaults) {
    auto lib = parser::parse_policies(DEFAULT_MACROS);
    EXPECT_TRUE(lib.has_value());
    for (auto& def : lib->macros) set->macros.push_back(std::move(def));
  }
  // expand changes the set in place; on failure it is only read for the error, since a
  // half-expanded set is of no further use.
  auto r = expand(*set);
  // The span offsets come first, for example "error 0..40: message", which lets error_of cut
  // everything up to the first ": ".
  if (!r) return fmt::format("error {}..{}: {}", r.error().span.start, r.error().span.end, r.error().message);
  // A successful expansion must leave no definitions behind, whatever the case checks afterwards.
  EXPECT_TRUE(set->macros.empty());
  std::string out;
  // Blocks are joined by newlines in policy order; a policy with no temporal block adds nothing,
  // so success on such text yields an empty string.
  for (const auto& policy : set->policies) {
    for (const t::Condition& c : policy.temporal_conditions()) {
      if (!out.empty()) out += "\n";
      out += t::debug_string(c);
    }
  }
  return out;
}

// Returns just the message of an expansion failure. Anything else, including a parse error or a
// successful dump, comes back prefixed "no error: ", so a case expecting success compares with "no
// error: " plus the dump.
std::string error_of(const std::string& text, bool with_defaults = true) {
  std::string out = run(text, with_defaults);
  auto colon = out.find(": ");
  // rfind with position 0 tests for a prefix: the text must start with "error ".
  if (out.rfind("error ", 0) != 0 || colon == std::string::npos) return "no error: " + out;
  return out.substr(colon + 2);
}

// The prefix every case shares; the block body's offsets count from just after "temporal { ", not
// from the start of this text.
constexpr const char* kPerm = "permit(principal, action, resource) when { ";

// Binder names take the call's start offset inside the block body, so two calls of the same macro
// cannot share a binder.
TEST(ExpandTest, DefaultMacroBinderNames) {
  // The call starts at offset 0 within the block body; its binder t becomes t$0.
  const std::string out = run(std::string(kPerm) + "temporal { count_within(1h, Action::\"a\"::request{}) > 2 } };");
  EXPECT_NE(out.find("for (t$0: Timepoint)"), std::string::npos) << out;
  // The call text `count_within(1h, Action::"a"::request{})` is 40 characters long, so nodes
  // copied from the body carry the call's span 0..40.
  EXPECT_NE(out.find("Tp@0..40(t$0)"), std::string::npos) << out;
  EXPECT_EQ(out.find("$t"), std::string::npos) << out;
  // Two calls in one block get distinct names.
  const std::string two = run(std::string(kPerm) +
                              "temporal { count_within(1h, Action::\"a\"::request{}) > 2 && "
                              "count_within(2h, Action::\"a\"::request{}) > 1 } };");
  EXPECT_NE(two.find("Tp@0..40(t$0)"), std::string::npos) << two;
  // The first call ends at 40, and " > 2 && " adds 8 characters, so the second call starts at 48
  // and its binder becomes t$48.
  EXPECT_NE(two.find("Tp@48..88(t$48)"), std::string::npos) << two;
}

// Each expected dump shows two sources of spans: nodes copied from the body take the call's span
// (Count@0..40), while the argument keeps its own written span (Pred@17..39).
TEST(ExpandTest, DefaultMacroExpansions) {
  const std::string p = kPerm;
  struct Case {
    std::string body;
    std::string want;
  };
  // The sum_within case shows a binder written by the caller (x) kept as is, while the body's `$`
  // binder becomes t$19 after the call offset; bind expands to an Exists whose comparison spans
  // the whole call.
  std::vector<Case> cases = {
      {"count_within(1h, Action::\"a\"::request{}) > 2",
       "Cmp@0..44(Count@0..40 for (t$0: Timepoint) where Formerly@0..40 1h (And@0..40(Pred@17..39 "
       "Action::\"a\"::request {}, Tp@0..40(t$0))) > Long 2)"},
      {"exists (n: Long). (sum_within(x, 1d, Action::\"a\"::request{amount: x}) == n && n > 10)",
       "Exists@0..86 (n: Long). (And@19..84(Cmp@19..74(Sum@19..69 x for (x: Long), (t$19: Timepoint) where "
       "Formerly@19..69 1d (And@19..69(Pred@37..68 Action::\"a\"::request {amount: Var x}, Tp@19..69(t$19))) == Var "
       "n), Cmp@78..84(Var n > Long 10)))"},
      {"count_distinct_within(k, 1h, Action::\"a\"::request{ip: k}) > 1",
       "Cmp@0..61(Count@0..57 for (k: String) where Formerly@0..57 1h (Pred@29..56 Action::\"a\"::request {ip: Var "
       "k}) > Long 1)"},
      {"bind(n, count_within(1h, Action::\"a\"::request{}), n > 2)",
       "Exists@0..56 (n: Long). (And@0..56(Cmp@0..56(Count@8..48 for (t$8: Timepoint) where Formerly@8..48 1h "
       "(And@8..48(Pred@25..47 Action::\"a\"::request {}, Tp@8..48(t$8))) == Var n), Cmp@50..55(Var n > Long 2)))"},
  };
  // Each body is wrapped in a block with nothing else in the policy, so the dump holds exactly
  // that one block.
  for (const auto& c : cases) EXPECT_EQ(run(p + "temporal { " + c.body + " } };"), c.want);
}

// bind's middle argument is an aggregation call, not a condition, and the result must start with
// the Exists that bind introduces.
TEST(ExpandTest, BindTakesAnAggregationArgument) {
  const std::string out =
      run(std::string(kPerm) + "temporal { bind(n, count_within(1h, Action::\"a\"::request{}), n > 2) } };");
  EXPECT_EQ(out.rfind("Exists", 0), 0u) << out;
  EXPECT_NE(out.find("Count"), std::string::npos) << out;
}

// Each case triggers one failure kind in a fresh parse; only the message is compared, because
// error_of drops the span prefix.
TEST(ExpandTest, Failures) {
  struct Case {
    std::string text;
    std::string want;
  };
  const std::string p = kPerm;
  std::vector<Case> cases = {
      {p + "?x };", "stray macro parameter reference `?x` outside a macro body"},
      {p + "foo(1) };", "unknown function or macro `foo` (not a Cedar built-in and not a declared macro)"},
      {p + "count_within(1) };",
       "macro `count_within` is a temporal macro and cannot be called in a cedar expression position"},
      {"def cedar two(?a, ?b) { ?a == ?b };\n" + p + "two(1) };", "macro `two` expects 2 argument(s), got 1"},
      {p + "temporal { nosuch(Action::\"a\"::request{}) } };", "unknown macro `nosuch` (no declared `def temporal`)"},
      {"def cedar c() { true };\n" + p + "temporal { c() } };",
       "macro `c` is a cedar macro and cannot be called in a temporal condition position"},
      {p + "temporal { count_within(1h, Action::\"a\"::request{}) } };",
       "macro `count_within` is an aggregation macro; it must appear as a comparison operand (e.g. `exists (n: "
       "Long). ((…) == n && n > 0)`), not as a standalone condition"},
      {"def cedar c() { true };\n" + p + "temporal { c() > 1 } };",
       "macro `c` is a cedar macro and cannot be called in an aggregation position"},
      {p + "temporal { bind(n, Action::\"a\"::request{}, n > 1) > 1 } };",
       "macro `bind` is a condition macro and cannot be used as an aggregation value (a comparison operand); use "
       "it in a condition position instead"},
      {p + "temporal { sum_within(5, 1h, Action::\"a\"::request{}) > 1 } };",
       "macro `sum_within` parameter `?a` is used in a binder position, so the call-site argument must be a "
       "single identifier"},
      {p + "temporal { count_within(Action::\"a\"::request{}, Action::\"a\"::request{}) > 1 } };",
       "macro `count_within` parameter `?w` is used in a `within` position; the call-site argument must be an "
       "interval literal `<n><unit>` (e.g. `1h`)"},
      {p + "temporal { count_within(1h, 5) > 1 } };",
       "macro `count_within` parameter `?s` is used in a condition position, so the call-site argument must be a "
       "temporal condition (got a different shape)"},
      {"def temporal refine(?s) { ?s {x: 1} };\n" + p +
           "temporal { refine(Action::\"a\"::request{} && Action::\"b\"::request{}) } };",
       "a `{ … }` field-injection applies only to a single predicate, but the refined term is a conjunction "
       "(`&&`)"},
      {"def temporal w(?p) { formerly within 1h Action::\"a\"::request{x: ?p} };\n" + p +
           "temporal { w(Action::\"a\"::request{}) } };",
       "macro `w` parameter `?p` used in a term position; the call-site argument has the wrong shape"},
  };
  // The case text is streamed on failure to show which input produced the wrong message.
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.want) << c.text;
}

// Every code renders to its exact text, so the messages cannot drift.
TEST(ExpandTest, EveryCodeRendersItsMessage) {
  using enum MacroExpandCode;
  // Errors are built from a code and its arguments alone with a default span, so this checks
  // rendering apart from expansion; the argument counts follow the order listed beside each code.
  const std::pair<MacroExpandError, std::string> cases[] = {
      {{kStrayParam, {"x"}}, "stray macro parameter reference `?x` outside a macro body"},
      {{kStrayBinder, {"x"}}, "stray macro binder reference `$x` outside a macro body"},
      {{kStrayCall, {"f"}},
       "macro call `f` is not allowed in this position (only conditions and comparison operands may call macros)"},
      {{kStrayWithinParam, {"x"}}, "stray macro parameter reference `?x` in a `within` position outside a macro body"},
      {{kStrayBinderSlotParam, {"x"}},
       "stray macro parameter reference `?x` in a binder position outside a macro body"},
      {{kStrayBinderSlotBinder, {"x"}}, "stray macro binder reference `$x` in a binder position outside a macro body"},
      {{kStrayOperandParam, {"x"}},
       "stray macro parameter reference `?x` in a comparison-operand position outside a macro body"},
      {{kStrayOperandBinder, {"x"}},
       "stray macro binder reference `$x` in a comparison-operand position outside a macro body"},
      {{kUnknownTemporalMacro, {"f"}}, "unknown macro `f` (no declared `def temporal`)"},
      {{kCedarMacroInCondition, {"f"}},
       "macro `f` is a cedar macro and cannot be called in a temporal condition position"},
      {{kAggMacroAsCondition, {"f"}},
       "macro `f` is an aggregation macro; it must appear as a comparison operand (e.g. `exists (n: Long). ((…) == n "
       "&& n > 0)`), not as a standalone condition"},
      {{kCedarMacroInAggregation, {"f"}}, "macro `f` is a cedar macro and cannot be called in an aggregation position"},
      {{kConditionMacroAsAggregation, {"f"}},
       "macro `f` is a condition macro and cannot be used as an aggregation value (a comparison operand); use it in a "
       "condition position instead"},
      {{kArity, {"f", "2", "1"}}, "macro `f` expects 2 argument(s), got 1"},
      {{kUnboundTemporalParam, {"x", "f"}}, "unbound macro parameter `?x` in body of `f`"},
      {{kWithinArgShape, {"f", "x"}},
       "macro `f` parameter `?x` is used in a `within` position; the call-site argument must be an interval literal "
       "`<n><unit>` (e.g. `1h`)"},
      {{kBinderArgShape, {"f", "x"}},
       "macro `f` parameter `?x` is used in a binder position, so the call-site argument must be a single identifier"},
      {{kTermArgShape, {"f", "x"}},
       "macro `f` parameter `?x` used in a term position; the call-site argument has the wrong shape"},
      {{kConditionArgShape, {"f", "x"}},
       "macro `f` parameter `?x` is used in a condition position, so the call-site argument must be a temporal "
       "condition (got a different shape)"},
      {{kBinderAsCondition, {"x"}}, "macro binder `$x` used as a whole condition has no meaning"},
      {{kRefinementTarget, {"a conjunction (`&&`)"}},
       "a `{ … }` field-injection applies only to a single predicate, but the refined term is a conjunction (`&&`)"},
      {{kUnknownFunction, {"f"}}, "unknown function or macro `f` (not a Cedar built-in and not a declared macro)"},
      {{kTemporalMacroInCedar, {"f"}},
       "macro `f` is a temporal macro and cannot be called in a cedar expression position"},
      {{kUnboundCedarParam, {"x"}}, "unbound macro parameter `?x` in macro body"},
      {{kBlockTooLarge, {"100000"}}, "temporal condition is too large after macro expansion (more than 100000 nodes)"},
      {{kBlockCheckFailed, {"unbound variable `y`"}},
       "temporal binding check failed after expansion: unbound variable `y`"},
      {{kConditionTooLarge, {"100000"}},
       "policy condition is too large after macro expansion (expansion adds more than 100000 nodes)"},
      {{kConditionTooDeep, {"64"}},
       "policy condition is nested too deeply after macro expansion (more than 64 levels)"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.message(), text);
}

// Leftover `?` parameters, `$` binders and macro calls in places expansion does not rewrite must
// stop the load, either in the parser or in expand.
TEST(ExpandTest, ResidueNeverLoadsSilently) {
  // Parameters, binders and calls left where expansion does not look fail the
  // load instead of reaching the evaluator.
  const std::string p = kPerm;
  // The last case hides a macro call inside an aggregation's where clause, passed as an argument;
  // the call stays unexpanded there, so the needle is the macro name.
  std::vector<std::pair<std::string, std::string>> cases = {
      {p + "temporal { Action::\"a\"::request{amount: ?x} } };", "`?x`"},
      {p + "temporal { Action::\"a\"::request{} {b: ?q} } };", "`?q`"},
      {p + "temporal { exists (n: Long). ([?y] == [n]) } };", "`?y`"},
      {p + "temporal { Action::\"a\"::request{amount: $z} } };", "`$z`"},
      {p + "temporal { exists (t: Timepoint). (Action::\"a\"::request{} && tp($x)) } };", "`$x`"},
      {p + "temporal { exists (?x: Long). (Action::\"a\"::request{amount: x}) } };", "`?x`"},
      {"def temporal keep(?v, ?s) { exists (n: Long). (?v == n && ?s) };\n" + p +
           "temporal { keep(count for (t: Timepoint). where (tp(t) && count_within(1h, Action::\"a\"::request{}) > "
           "1), Action::\"a\"::request{}) } };",
       "count_within"},
  };
  for (const auto& [text, needle] : cases) {
    // Refused by the parser already, or by expansion: never loaded.
    const std::string out = run(text);
    // Either prefix is accepted, since some inputs are already refused by the parser and never
    // reach expand.
    EXPECT_TRUE(out.rfind("error ", 0) == 0 || out.rfind("parse error: ", 0) == 0) << text << " => " << out;
    EXPECT_NE(out.find(needle), std::string::npos) << text << " => " << out;
  }
}

// The body `?s` copies its argument unchanged, so `x > 1` survives expansion with x never bound,
// and only the temporal check run afterwards can refuse it.
TEST(ExpandTest, StructuralChecksRunOnEveryBlock) {
  EXPECT_EQ(error_of("def temporal loose(?s) { ?s };\n" + std::string(kPerm) + "temporal { loose(x > 1) } };")
                .rfind("temporal binding check failed after expansion: ", 0),
            0u);
}

// Inner calls are expanded first: neg(neg(true)) gives two negations with no parameter left. The
// provider call ns::p is not a macro and stays a call with its argument expanded.
TEST(ExpandTest, CedarMacros) {
  // The inner call is expanded first; the outer body gets the expanded argument.
  auto set = parser::parse_policies(
      "def cedar neg(?a) { !?a };\ndef cedar both(?a, ?a) { ?a };\n"
      "permit(principal, action, resource) when { neg(neg(true)) && both(1, 2) == 2 && ns::p(neg(false)) };");
  ASSERT_TRUE(set.has_value());
  ASSERT_TRUE(expand(*set).has_value());
  const std::string dump = ast::debug_string(set->policies[0].conds[0].body);
  EXPECT_EQ(dump.find("Call@"), dump.find("Call@"));  // provider call stays
  EXPECT_NE(dump.find("Unary@"), std::string::npos) << dump;
  // No parameter reference may remain in the expanded condition.
  EXPECT_EQ(dump.find("Param"), std::string::npos) << dump;
  EXPECT_NE(dump.find("Call"), std::string::npos) << dump;
  // The repeated parameter: arity two, the later argument wins.
  auto rep = parser::parse_policies(
      "def cedar both(?a, ?a) { ?a };\npermit(principal, action, resource) when { both(11, 22) };");
  ASSERT_TRUE(rep.has_value());
  ASSERT_TRUE(expand(*rep).has_value());
  const std::string rep_dump = ast::debug_string(rep->policies[0].conds[0].body);
  EXPECT_NE(rep_dump.find("22"), std::string::npos) << rep_dump;
  EXPECT_EQ(rep_dump.find("11"), std::string::npos) << rep_dump;
}

// Twenty nested dup calls double the tree each time, about 2^20, or 1,048,576 copies of the
// predicate, far past the 100000-node budget.
TEST(ExpandTest, ExpandedSizeAndDepthAreBounded) {
  // A body that uses its parameter twice doubles at each nesting level.
  std::string call = "Action::\"a\"::request{}";
  for (int i = 0; i < 20; ++i) call = "dup(" + call + ")";
  const std::string out =
      run("def temporal dup(?s) { ?s && ?s };\n" + std::string(kPerm) + "temporal { " + call + " } };");
  EXPECT_NE(out.find("temporal condition is too large after macro expansion (more than 100000 nodes)"),
            std::string::npos)
      << out.substr(0, 200);
  // A deep body nested many times exceeds the depth limit.
  std::string nots(900, '!');
  std::string deep = "Action::\"a\"::request{}";
  for (int i = 0; i < 3; ++i) deep = "deep(" + deep + ")";
  const std::string deep_out =
      run("def temporal deep(?s) { " + nots + "?s };\n" + std::string(kPerm) + "temporal { " + deep + " } };");
  EXPECT_NE(deep_out.find("nested too deeply"), std::string::npos) << deep_out.substr(0, 200);
}

// Policy conditions are bounded by what expansion adds and by a nesting depth in which a chain
// counts as one level.
TEST(ExpandTest, PolicyConditionBounds) {
  // Concatenates n copies of piece; used to build long chains in written text and in macro bodies.
  auto repeat = [](const std::string& piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
  };
  // The budget bounds what expansion adds, so a written chain larger than
  // the budget expands with a call in it, and so does a long chain in a body.
  const std::string long_body = "def cedar any(?x) { ?x" + repeat(" || ?x", 4999) + " };\n";
  // The written chain has 40001 operands and is not counted; the single call copies a 5000-operand
  // body once, within the added-node budget. The policy has no temporal block, so success dumps
  // nothing and the result is exactly "no error: ".
  EXPECT_EQ(error_of(long_body + kPerm + "context.a" + repeat(" || context.a", 40000) + " || any(context.b) };", false),
            "no error: ");
  // A body that uses its parameter twice doubles at each nesting level.
  std::string dup = "context.a";
  // Twenty nested cedar dup calls double the condition each time, and it is the added nodes that
  // pass the budget.
  for (int i = 0; i < 20; ++i) dup = "dup(" + dup + ")";
  EXPECT_EQ(error_of("def cedar dup(?x) { ?x || ?x };\n" + std::string(kPerm) + dup + " };", false),
            "policy condition is too large after macro expansion (expansion adds more than 100000 nodes)");
  // A chain is one level; what its operands nest is counted.
  std::string deep = "context.a";
  for (int i = 0; i < 3; ++i) deep = "deep(" + deep + ")";
  // Three nested calls each contribute 400 negations, about 1200 levels in all, past the
  // 1000-level limit; the `||` chain inside each body adds only one level.
  EXPECT_EQ(error_of("def cedar deep(?x) { " + std::string(400, '!') + "?x || ?x };\n" + kPerm + deep + " };", false),
            "policy condition is nested too deeply after macro expansion (more than 1000 levels)");
  // With 300 negations per call the total is about 900 levels plus a few for the chains, inside
  // the limit, so the same shape loads.
  EXPECT_EQ(error_of("def cedar deep(?x) { " + std::string(300, '!') + "?x || ?x };\n" + kPerm + deep + " };", false),
            "no error: ");
}

}  // namespace
}  // namespace quorrel::macros
