#include "src/extension/temporal/check.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <regex>
#include <string>

#include "platform/base/limits.h"
#include "src/extension/temporal/builder.h"
#include "src/extension/temporal/grammar.h"

namespace quorrel::extension::temporal {
namespace {

// The unchecked tree of a block body. `P{ f: x }` in the cases below is short
// for the predicate `A::"a"::P{ f: x }`.
Condition tree(std::string text) {
  for (std::string_view name : {"P{", "Q{", "R{"}) {
    for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 12)) {
      if (at == 0 || text[at - 1] != ':') text.replace(at, 0, "A::\"a\"::");
    }
  }
  auto parsed = TemporalParser::parse(Rule::condition_entry, text);
  if (!parsed) ADD_FAILURE() << "does not parse: " << text;
  TreeBuilder builder;
  return builder.build_condition(*parsed->root().first_child(Rule::condition));
}

std::string outcome(const CheckResult& r) { return r ? "ok" : r.error(); }

std::string condition_outcome(const std::string& text, SigilSlots sigils = SigilSlots::kAllow) {
  return outcome(check_condition(tree(text), VarSet{}, sigils));
}

// The variable a message names: the text between its first two backquotes.
std::string named(const std::string& message) {
  std::size_t open = message.find('`');
  if (open == std::string::npos) return message;
  return message.substr(open + 1, message.find('`', open + 1) - open - 1);
}

TEST(TemporalCheckTest, MessageTexts) {
  EXPECT_EQ(condition_outcome("exists (principal: User). P{ f: principal }"),
            "`principal` is a reserved word and cannot be used as a binder name; `principal`, `action`, `resource`, "
            "and `context` are the Cedar request variables — rename the `exists` / `for` / `tp` variable");
  EXPECT_EQ(condition_outcome("P{ f: (count for (x: T). where Q{ g: x }) }"),
            "an aggregate (`sum`/`count`) may appear only as the immediate operand of a comparison, not as a "
            "predicate-argument value or nested in another term");
  EXPECT_EQ(condition_outcome("(sum y for (x: T). where Q{ g: x }) > 3"),
            "aggregation sums `y`, which is not one of its `for` binders (x); the summed variable must appear in the "
            "`for` list (the sum is computed over the `for` columns)");
  EXPECT_EQ(condition_outcome("(count for (x: T). where Q{ g: z }) > 1"),
            "variable `z` is used in the aggregation body but is bound by neither the `for` list (x) nor an "
            "enclosing binder; add it to the `for` list");
  EXPECT_EQ(condition_outcome("(count for (x: T), (y: U). where Q{ g: x }) > 1"),
            "`for`-variable `y` does not occur in the aggregation body (x, y); a group-by variable must be used in "
            "the `where` body, otherwise the grouping ranges over an unbounded domain");
  EXPECT_EQ(condition_outcome("(count for (x: T). where !Q{ g: x }) > 1"),
            "aggregation `for`-variable `x` is not range-restricted by any positive atom in the `where` body; bind "
            "it with a predicate field (`P{ f: x }`), a `tp(x)`, or an equality (`(count …) == x`) — an occurrence "
            "under a negation or in the left operand of a `since` does not restrict");
  EXPECT_EQ(condition_outcome("exists (x: Long). x > 3"),
            "existential variable `x` is not range-restricted by any positive atom in the `exists` body; bind it "
            "with a predicate field (`P{ f: x }`), a `tp(x)`, or an equality (`(count …) == x`)");
  EXPECT_EQ(outcome(check_leaf_closed(tree("P{ f: b, g: a }"))),
            "variable `a` is free in this temporal condition (bound by no `exists` binder or aggregation `for` "
            "list); a temporal condition must be closed — wrap it as `exists (a: <type>). (…)`, or use `*` to "
            "match any value");
  EXPECT_EQ(outcome(check_demands(tree("x > 3 since within 1h P{ f: y }"))),
            "variable `x` is used in the left operand of a `since` but is restricted neither by the `since` anchor "
            "(its right operand) nor by a preceding conjunct; the left of a `since` is a per-step condition and "
            "cannot bind `x` — restrict it in the anchor or in a conjunct before the `since`");
  EXPECT_EQ(outcome(check_demands(tree("x > 3 && P{ f: x }"))),
            "variable `x` is used in a filter (a comparison or negation) that is not range-restricted by a "
            "preceding conjunct; place a conjunct that binds `x` (a predicate, `tp`, or a binding equality) "
            "before it");
  EXPECT_EQ(outcome(check_demands(tree("(count for (y: T). where Q{ g: y, h: z }) == n && R{ f: z }"))),
            "the equality binding `n` reads `z` inside its aggregate operand (`z` is used in the aggregation body "
            "but not bound by its `for` list), and `z` is not range-restricted by a preceding conjunct; place the "
            "conjunct that binds `z` before the equality, widening the `exists` scope if needed");
}

TEST(TemporalCheckTest, CheckCondition) {
  struct Case {
    std::string text;
    std::string result;  // "ok", or "<what is violated> <name>"
  };
  const Case cases[] = {
      {"tp(context)", "reserved_binder_name context"},
      {"tp(?t)", "ok"},
      {"(count for (action: T). where tp(action)) > 1", "reserved_binder_name action"},
      {"exists (x: Long). (P{ f: x } && x > 3)", "ok"},
      {"exists (x: Long). ?c", "ok"},
      {"exists (x: T). x == 5", "ok"},
      {"exists (x: T). (formerly within 1h P{ f: x })", "ok"},
      {"exists (x: T). (!P{ f: x })", "exists_variable_not_restricted x"},
      {"exists (x: T). (?q since within 1h P{ f: 1 } && P{ g: x } since within 1h ?r)", "ok"},
      {"exists (x: T). (P{ g: x } since within 1h P{ f: 1 })", "exists_variable_not_restricted x"},
      {"x == [(count for (x: T). where Q{ g: x })]", "nested_aggregation"},
      {"(count for (x: T). where Q{ g: x }) > 3", "ok"},
      {"(count for (x: T). where Q{ g: z }) > 1", "unbound_in_aggregation_body z"},
      {"exists (z: U). (R{ h: z } && (count for (x: T). where Q{ g: z }) > 1)", "unused_for_variable x"},
      {"exists (z: U). (R{ h: z } && (count for (x: T). where Q{ g: z, f: x }) > 1)", "ok"},
      {"(count for (?x: T). where Q{ g: zz }) > 1", "ok"},
      {"(sum $s for (x: T). where !Q{ g: y }) > 1", "ok"},
      {"m(1) > 3", "ok"},
      {"3 < (count for (x: T). where Q{ g: x } && (count for (y: T). where Q{ g: y, h: x }) > 1)", "ok"},
      {"3 < (count for (x: T). where Q{ g: x } && (count for (y: T). where Q{ g: y, h: w }) > 1)", "unbound_in_aggregation_body w"},
      {"(sum x for (x: Long), (t: Timepoint). where Q{ v: x } && tp(t)) > 1", "ok"},
  };
  for (const auto& c : cases) {
    const std::string r = condition_outcome(c.text);
    std::string got = r == "ok" ? "ok" : "?";
    if (r.starts_with("`") && r.find("reserved word") != std::string::npos) got = "reserved_binder_name " + named(r);
    else if (r.starts_with("an aggregate")) got = "nested_aggregation";
    else if (r.starts_with("aggregation sums")) got = "summed_variable_not_bound " + named(r);
    else if (r.find("used in the aggregation body") != std::string::npos) got = "unbound_in_aggregation_body " + named(r);
    else if (r.starts_with("`for`-variable")) got = "unused_for_variable " + named(r.substr(5));
    else if (r.starts_with("aggregation `for`")) got = "for_variable_not_restricted " + named(r.substr(13));
    else if (r.starts_with("existential")) got = "exists_variable_not_restricted " + named(r);
    EXPECT_EQ(got, c.result) << c.text << "\n" << r;
  }
}

TEST(TemporalCheckTest, SigilBinderSlotsOutsideMacroBodies) {
  const std::pair<std::string, std::string> cases[] = {
      {"exists (?x: T). tp(?x)", "?x"},
      {"tp(?t)", "?t"},
      {"tp($t)", "$t"},
      {"exists (y: T). (P{ f: y } && exists ($x: T). P{ f: 1 })", "$x"},
      {"(count for (x: T), (?y: T). where Q{ g: x }) > 1", "?y"},
      {"(sum ?s for (?y: T). where Q{ g: x }) > 1", "?s"},
  };
  for (const auto& [text, slot] : cases) {
    const std::string kind = slot[0] == '$' ? "binder" : "parameter";
    EXPECT_EQ(condition_outcome(text, SigilSlots::kRefuse),
              "stray macro " + kind + " reference `" + slot + "` in a binder position outside a macro body")
        << text;
  }
  // Before expansion (the default) they pass; an `exists` still checks its body.
  EXPECT_EQ(condition_outcome("exists (?x: T). tp(?x)"), "ok");
  EXPECT_EQ(named(condition_outcome("exists (?x: T). tp(context)")), "context");
}

TEST(TemporalCheckTest, LeafClosed) {
  EXPECT_EQ(named(outcome(check_leaf_closed(tree("P{ f: b, g: a }")))), "a");
  EXPECT_EQ(outcome(check_leaf_closed(tree("exists (a: T). exists (b: T). P{ f: b, g: a }"))), "ok");
  EXPECT_EQ(outcome(check_leaf_closed(tree("?p {f: y} && (count for (x: T). where Q{ g: x }) > 1"))).substr(0, 13),
            "variable `y` ");
  EXPECT_EQ(outcome(check_leaf_closed(tree("(count for (x: T). where Q{ g: x }) > 1 && m(z)"))), "ok");
}

TEST(TemporalCheckTest, BindingOrder) {
  struct Case {
    std::string text;
    std::string result;  // "ok", or "<what is violated> <names>"
  };
  const Case cases[] = {
      {"P{ f: x } && x > 3", "ok"},
      {"x > 3 && P{ f: x }", "unbound_in_filter x"},
      {"!Q{ g: x } && P{ f: x }", "unbound_in_filter x"},
      {"P{ f: x } && !Q{ g: x }", "ok"},
      {"x == 5 && x > 3", "ok"},
      {"x == y && P{ f: x, g: y }", "unbound_in_filter x"},
      {"(count for (y: T). where Q{ g: y, h: z }) == n && R{ f: z }", "equality_reads_unbound n z"},
      {"R{ f: z } && (count for (y: T). where Q{ g: y, h: z }) == n", "ok"},
      {"Q{ g: x } since within 1h P{ f: x }", "ok"},
      {"x > 3 since within 1h P{ f: y }", "unbound_in_since_left x"},
      {"P{ f: x } && (x > 3 since within 1h Q{ g: 1 })", "ok"},
      {"exists (x: T). (x > 3 && P{ f: x })", "unbound_in_filter x"},
      {"P{ f: x } && exists (x: T). (x > 3 && P{ f: x })", "unbound_in_filter x"},
      {"formerly within 1h (x > 3 && P{ f: x })", "unbound_in_filter x"},
      {"formerly within 1h (!P{ f: x })", "unbound_in_filter x"},
      {"previous within 1h (formerly within 1h ?p)", "ok"},
      {"x > 3 && ?c", "ok"},
      {"P{ f: x } && (count for (y: T). where y > x && Q{ g: y }) > 1", "unbound_in_filter y"},
      {"P{ f: x } && (count for (y: T). where Q{ g: y } && y > x) > 1", "ok"},
      {"P{ f: x } && (count for (x: T). where x > 1 && Q{ g: x }) > 1", "unbound_in_filter x"},
      {"!(P{ f: x } && x > 1)", "unbound_in_filter x"},
      {"P{ f: y } && !(x > y && P{ f: x })", "unbound_in_filter x"},
      {"exists (x: T). x > 3", "unbound_in_filter x"},
  };
  for (const auto& c : cases) {
    const std::string r = outcome(check_chain(tree(c.text), VarSet{}));
    std::string got = r == "ok" ? "ok" : "?";
    if (r.find("left operand of a `since`") != std::string::npos) got = "unbound_in_since_left " + named(r);
    else if (r.find("used in a filter") != std::string::npos) got = "unbound_in_filter " + named(r);
    else if (r.starts_with("the equality binding")) {
      std::size_t second = r.find('`', r.find('`', r.find('`') + 1) + 1);
      got = "equality_reads_unbound " + named(r) + " " + named(r.substr(second));
    }
    EXPECT_EQ(got, c.result) << c.text << "\n" << r;
  }
  // An enclosing chain's bindings reach a nested chain.
  EXPECT_EQ(outcome(check_chain(tree("x > 3"), VarSet{"x"})), "ok");
  // Nesting to the right gives the same conjuncts and the same result.
  Condition left = tree("x > 3 && P{ f: x } && Q{ g: 1 }");
  Condition right = tree("x > 3 && (P{ f: x } && Q{ g: 1 })");
  ASSERT_EQ(flatten_and(left).size(), 3u);
  ASSERT_EQ(flatten_and(right).size(), 3u);
  auto without_spans = [](const Condition* c) { return std::regex_replace(debug_string(*c), std::regex("@[0-9.]+"), ""); };
  for (int i = 0; i < 3; ++i) EXPECT_EQ(without_spans(flatten_and(left)[i]), without_spans(flatten_and(right)[i]));
  EXPECT_EQ(outcome(check_chain(left, {})), outcome(check_chain(right, {})));
  EXPECT_EQ(flatten_and(tree("?a")).size(), 1u);
}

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
  EXPECT_EQ(eq_restricted_var(Term{Term::ContextField{{"a"}}}, var("x")), "x");
  EXPECT_EQ(eq_restricted_var(var("x"), var("y")), std::nullopt);
  EXPECT_EQ(eq_restricted_var(var("x"), Term{Term::Wildcard{}}), std::nullopt);
  EXPECT_EQ(fmt_for_vars({TypedBinder{BinderSlot{BinderSlot::Name{"x"}}, Type{Type::Timepoint{}}},
                          TypedBinder{BinderSlot{BinderSlot::Param{"y"}}, Type{Type::Timepoint{}}},
                          TypedBinder{BinderSlot{BinderSlot::Binder{"z"}}, Type{Type::Timepoint{}}}}),
            "x, ?y, $z");
}

TEST(TemporalCheckTest, NestingDepth) {
  EXPECT_EQ(nesting_depth(tree("?a")), 1u);
  EXPECT_EQ(nesting_depth(tree("x == 1")), 2u);
  EXPECT_EQ(nesting_depth(tree("?a && !?b")), 3u);
  EXPECT_EQ(nesting_depth(tree("x == [[1]]")), 4u);
  EXPECT_EQ(nesting_depth(tree("x == (count for (e: E). where tp(e))")), 4u);
  std::string chain = "?a";
  for (std::size_t i = 0; i < kMaxNesting; ++i) chain += " && ?a";
  EXPECT_EQ(nesting_depth(tree(chain)), kMaxNesting + 1);
  EXPECT_EQ(check_nesting(tree(chain)).error(),
            fmt::format("temporal condition is nested too deeply (more than {} levels)", kMaxNesting));
  chain.resize(chain.size() - 6);
  EXPECT_TRUE(check_nesting(tree(chain)).has_value());
}

}  // namespace
}  // namespace quorrel::extension::temporal
