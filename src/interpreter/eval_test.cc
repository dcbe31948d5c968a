/*
 * Exercises the temporal evaluator through its public entry points and the internal helpers
 * `resolve_term_at` and `project_dedup`. Traces are built from the trace text format by `trace_of`
 * and `stamps`. `holds` runs boolean mode and `matches` runs occurrence matching, both at the
 * newest timepoint unless told otherwise. The tests cover window arithmetic at the int64 limits,
 * operator semantics, predicate and term resolution, how request environments and their filtered
 * restrictions are built, binding and aggregate rules, the deliberate differences between the two
 * modes, very deep conditions, and the exact messages of broken invariants. Relativized and parsed
 * conditions are also checked against the same evaluator.
 */
#include "src/interpreter/eval.h"
#include "src/interpreter/eval_internal.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "platform/base/assert.h"
#include "platform/base/limits.h"
#include "src/extension/temporal/testing.h"
#include "src/interpreter/log_parse.h"
#include "src/interpreter/testing.h"

namespace quorrel::interpreter::eval {
namespace {

using namespace extension::temporal::testing;  // NOLINT: the condition builders read as a small language
using extension::temporal::CmpOp;
using extension::temporal::Condition;
using extension::temporal::ConditionKind;
using extension::temporal::Term;
using extension::temporal::TimeUnit;
namespace t = quorrel::extension::temporal;

// A trace in the trace text format.
Trace trace_of(std::string_view text) {
  // A parse error is reported through the EXPECT with its message, and the helper then falls back
  // to an empty trace so the failing case is attributed to this call.
  auto events = log_parse::parse_trace(text);
  EXPECT_TRUE(events.has_value()) << events.error().message;
  return Trace(events ? std::move(*events) : std::vector<Event>{});
}

// A trace of events A::"P"::k() or A::"Q"::k() at the given timestamps.
Trace stamps(const std::vector<std::int64_t>& ts, const std::vector<const char*>& actions) {
  // `actions[k]` is read for each stamp, so both vectors must have the same length; stamps({0, 1},
  // {"P", "Q"}) yields the two lines `@0 A::"P"::k()` and `@1 A::"Q"::k()`.
  std::string text;
  for (std::size_t k = 0; k < ts.size(); ++k) {
    text += fmt::format("@{} A::\"{}\"::k()\n", ts[k], actions[k]);
  }
  return trace_of(text);
}

// Without `at` this evaluates at the newest timepoint, trace.size() - 1. The default empty
// environment leaves every variable unbound and every context or scope path missing.
bool holds(const Trace& trace, const Condition& cond, std::optional<std::size_t> at = {}, const Env& env = {}) {
  return eval_condition(trace, at.value_or(trace.size() - 1), env, cond);
}

Value L(std::int64_t n) { return Value::long_value(n); }

// ---------------------------------------------------------------------------

TEST(WindowTest, Table) {
  // The window test is inclusive: a gap equal to the length passes. The gap and the length are
  // both computed with saturation, so the extreme stamps and lengths below cannot wrap around.
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::string name;
    Trace trace;
    Condition cond;
    bool expect;
  };
  // In "later stamp skipped", now is index 2 at time 8. The event stamped 10 is later than now and
  // is skipped, and P at 5 has gap 3, which is within 3. In "gap saturates", kMax - kMin saturates
  // to kMax, which exceeds one day; with a length of kMax days, the length saturates to kMax too
  // and the gap fits.
  const Case cases[] = {
      {"zero window, equal stamps", stamps({0, 0, 0}, {"P", "Q", "Q"}), formerly(pred("P"), within(0)), true},
      {"zero window, earlier stamp", stamps({0, 1}, {"P", "Q"}), formerly(pred("P"), within(0)), false},
      {"later stamp skipped, scan goes on", stamps({5, 10, 8}, {"P", "Q", "Q"}), formerly(pred("P"), within(3)), true},
      {"later stamp never qualifies", stamps({5, 10, 8}, {"P", "P", "Q"}), formerly(pred("P"), within(2)), false},
      {"previous beyond the window", stamps({0, 100}, {"P", "Q"}), previous(pred("P"), within(99)), false},
      {"previous at the window's edge", stamps({0, 100}, {"P", "Q"}), previous(pred("P"), within(100)), true},
      {"minutes count 60 seconds", stamps({0, 120}, {"P", "Q"}), previous(pred("P"), within(2, TimeUnit::Minutes)),
       true},
      {"negative window admits none", stamps({0, 0}, {"P", "P"}), formerly(pred("P"), within(-1)), false},
      {"negative window, since", stamps({0}, {"P"}), since(pred("Q"), pred("P"), within(-1)), false},
      {"gap saturates", stamps({kMin, kMax}, {"P", "Q"}), formerly(pred("P"), within(1, TimeUnit::Days)), false},
      {"gap and length saturate", stamps({kMin, kMax}, {"P", "Q"}), formerly(pred("P"), within(kMax, TimeUnit::Days)),
       true},
      {"negative length saturates low", stamps({0, 0}, {"P", "Q"}), formerly(pred("P"), within(kMin, TimeUnit::Days)),
       false},
  };
  // Every case is checked in both modes, with an empty environment in each: a non-empty match list
  // must agree with the boolean result.
  for (const Case& c : cases) {
    EXPECT_EQ(holds(c.trace, c.cond), c.expect) << c.name;
    // Matching mode applies the same window test.
    EXPECT_EQ(!match_occurrences(c.trace, c.trace.size() - 1, {}, c.cond).empty(), c.expect) << c.name;
  }
}

TEST(EvalTest, TemporalOperators) {
  // Three timepoints stamped 0, 1 and 2; only the action differs between the traces, so these
  // tests never depend on windows.
  Trace pqq = stamps({0, 1, 2}, {"P", "Q", "Q"});
  Trace pqp = stamps({0, 1, 2}, {"P", "Q", "P"});
  Trace pxq = stamps({0, 1, 2}, {"P", "X", "Q"});
  EXPECT_FALSE(holds(pqq, previous(pred("P")), 0));
  EXPECT_TRUE(holds(pqq, previous(pred("P")), 1));
  EXPECT_FALSE(holds(pqq, previous(pred("P")), 2));
  // At index 0 the only event is P itself, so formerly holds there only because the current
  // timepoint is part of its range.
  EXPECT_TRUE(holds(pqq, formerly(pred("P")), 0));  // the current timepoint counts
  EXPECT_TRUE(holds(pqq, formerly(pred("P"))));
  EXPECT_FALSE(holds(pqq, formerly(pred("X"))));
  EXPECT_TRUE(holds(pqq, since(pred("Q"), pred("P"))));
  // At index 0 the anchor P is the current event, so no event lies strictly between it and now,
  // and the lhs X is never tested.
  EXPECT_TRUE(holds(pqq, since(pred("X"), pred("P")), 0));  // anchor at i asks nothing of lhs
  EXPECT_FALSE(holds(pxq, since(pred("Q"), pred("P"))));
  EXPECT_TRUE(holds(pqp, since(pred("X"), pred("P"))));  // the newest anchor is now
  EXPECT_TRUE(holds(pqq, not_(previous(pred("P")))));
  // Two nots cancel: the result equals previous(P) at index 2, which is false because index 1 is
  // Q.
  EXPECT_FALSE(holds(pqq, not_(not_(previous(pred("P"))))));
  EXPECT_TRUE(holds(pqq, or_(pred("X"), pred("Q"))));
  EXPECT_FALSE(holds(pqq, or_(pred("X"), pred("P"))));
  EXPECT_TRUE(holds(pqq, and_(pred("Q"), previous(pred("Q")))));
  // At index 2, previous(previous(Q)) looks at index 0, which is P, so the conjunction fails
  // although its first conjunct holds.
  EXPECT_FALSE(holds(pqq, and_(pred("Q"), previous(previous(pred("Q"))))));
}

TEST(EvalTest, PredicatesAndTerms) {
  // One event carries all the sources a term can read: scope with an entity principal and a plain
  // resource 7, the principal's entity attributes including a nested record, a request context
  // with a decimal, a record and a list, and predicate fields of several types.
  Trace trace = trace_of(
      R"(@0 scope(principal: User::"al", resource: 7) entities(User::"al": {dept: "eng", geo: {c: "fr"}}) request_context(amount: 1.5, n: 3, geo: {country: "fr"}, list: [1, 2]) Ns::Act::"view"::req(a: 5, b: 5, c: 6, d: 1.50, r: {x: "fr"}, u: User::"al"))");
  // Built from event 0 so that the ctx(...) and scope(...) terms below resolve against this
  // event's context and scope.
  const Env env = request_env(trace, 0);
  // The lambda defaults to the event's own path Ns::Act, id "view" and kind "req", so each case
  // changes only the part it tests; the final empty member is left default.
  auto ns_pred = [](std::vector<t::NamedArg> args, std::vector<std::string> path = {"Ns", "Act"},
                    std::string action = "view", std::string kind = "req") {
    return cond(ConditionKind{t::Predicate{std::move(path), std::move(action), std::move(kind), std::move(args), {}}});
  };
  struct Case {
    std::string name;
    Condition cond;
    bool expect;
  };
  // Some worked cases: "context pin" fails because field c is 6 while context n is 3; "same
  // variable, different fields" binds x to 5 from a and then meets 6 in c; "decimal field by
  // domain equality" matches 1.50 against 1.5; a missing value makes both == and != false; and "tp
  // unbound" holds because boolean mode lets tp bind its variable freely.
  const Case cases[] = {
      {"action, kind and path", ns_pred({}), true},
      {"other path", ns_pred({}, {"Act"}), false},
      {"other id", ns_pred({}, {"Ns", "Act"}, "edit"), false},
      {"other kind", ns_pred({}, {"Ns", "Act"}, "view", "resp"), false},
      {"literal field", ns_pred({arg("a", lng(5))}), true},
      {"literal mismatch", ns_pred({arg("a", lng(6))}), false},
      {"decimal field by domain equality", ns_pred({arg("d", dec("1.5"))}), true},
      {"dotted path", ns_pred({arg("r.x", str("fr"))}), true},
      {"dotted path into a non-record", ns_pred({arg("a.x", wild())}), false},
      {"wildcard on a present field", ns_pred({arg("a", wild())}), true},
      {"wildcard on a missing field", ns_pred({arg("zz", wild())}), false},
      {"same variable, equal fields", ns_pred({arg("a", var("x")), arg("b", var("x"))}), true},
      {"same variable, different fields", ns_pred({arg("a", var("x")), arg("c", var("x"))}), false},
      {"context pin", ns_pred({arg("c", ctx({"n"})), arg("a", lng(5))}), false},
      {"context pin holds", ns_pred({arg("r.x", ctx({"geo", "country"}))}), true},
      {"scope pin", ns_pred({arg("u", scope({"principal"}))}), true},
      {"missing pin value", ns_pred({arg("a", ctx({"missing"}))}), false},
      {"entity literal", ns_pred({arg("u", ent("User", "al"))}), true},
      {"bound variable filters", and_(ns_pred({arg("a", var("x"))}), cmp(var("x"), CmpOp::Gt, lng(3))), true},
      {"bound variable filters out", and_(ns_pred({arg("a", var("x"))}), cmp(var("x"), CmpOp::Gt, lng(5))), false},
      {"context decimal is never ordered", cmp(ctx({"amount"}), CmpOp::Lt, lng(5)), false},
      {"long ordering", cmp(ctx({"n"}), CmpOp::Le, lng(3)), true},
      {"missing key: ==", eq(ctx({"missing"}), lng(1)), false},
      {"missing key: !=", cmp(ctx({"missing"}), CmpOp::Ne, lng(1)), false},
      {"record whole", eq(ctx({"geo"}), ctx({"geo"})), true},
      {"record by path", eq(ctx({"geo", "country"}), str("fr")), true},
      {"array literal", eq(ctx({"list"}), Term{Term::Array{{lng(1), lng(2)}}}), true},
      {"array with a missing element", cmp(Term{Term::Array{{lng(1), ctx({"nope"})}}}, CmpOp::Ne, lng(0)), false},
      {"principal attribute", eq(scope({"principal", "dept"}), str("eng")), true},
      {"principal nested attribute", eq(scope({"principal", "geo", "c"}), str("fr")), true},
      {"principal id and type",
       and_(eq(scope({"principal", "id"}), str("al")), eq(scope({"principal", "type"}), str("User"))), true},
      {"non-entity resource", eq(scope({"resource"}), lng(7)), true},
      {"unbound variable", eq(var("x"), lng(1)), false},
      {"wildcard term has no value", eq(wild(), wild()), false},
      {"tp unbound", tp("t"), true},
  };
  for (const Case& c : cases) EXPECT_EQ(holds(trace, c.cond, 0, env), c.expect) << c.name;

  // tp holds against a bound variable only when it holds the current index as a Long: L(0) passes
  // at index 0, while L(1) and the string "0" fail.
  EXPECT_TRUE(holds(trace, tp("t"), 0, Env{{"t", L(0)}}));
  EXPECT_FALSE(holds(trace, tp("t"), 0, Env{{"t", L(1)}}));
  EXPECT_FALSE(holds(trace, tp("t"), 0, Env{{"t", Value::string("0")}}));
  // A pre-bound variable acts as a literal inside a predicate argument: with x = 6 field a, which
  // is 5, fails, and with x = 5 it matches.
  EXPECT_FALSE(holds(trace, ns_pred({arg("a", var("x"))}), 0, Env{{"x", L(6)}}));
  EXPECT_TRUE(holds(trace, ns_pred({arg("a", var("x"))}), 0, Env{{"x", L(5)}}));
  // exists ignores an outer binding of its own name.
  EXPECT_TRUE(holds(trace, exists(binder("x", {"Long"}), ns_pred({arg("a", var("x"))})), 0, Env{{"x", L(6)}}));

  // The predicate's new bindings, in name order.
  auto bound = match_predicate(
      trace, 0, env,
      std::get<t::Predicate>(ns_pred({arg("c", var("y")), arg("a", var("x")), arg("b", var("x"))}).kind.v));
  ASSERT_TRUE(bound.has_value());
  EXPECT_EQ(*bound, (NewBindings{{"x", L(5)}, {"y", L(6)}}));
}

TEST(EvalTest, RequestEnvironment) {
  // Event 1 mixes the awkward cases: an entity id with an escaped quote, an entity attribute that
  // is itself named "id", a context key containing a dot, and a record "a" whose path "a.b" is
  // spelled like that key.
  Trace trace = trace_of(
      R"(@0 A::"x"::k()
@1 scope(principal: User::"a\"b", resource: Doc::"d") entities(User::"a\"b": {dept: "eng", id: {v: 1}}) request_context(amount: 2, geo: {country: "fr", city: {name: "x"}}, "a.b": 1, a: {b: 2}) A::"x"::k())");
  // The expected keys show how each name is formed. The dotted context key is quoted as
  // `context."a.b"`, while the record path gives a plain `context.a.b`. The principal's attribute
  // "id" replaces the entity id, and it is still expanded further as `@principal.id.v`.
  Env env = request_env(trace, 1);
  std::vector<std::string> keys;
  for (const auto& [k, v] : env) keys.push_back(k);
  EXPECT_THAT(keys,
              testing::UnorderedElementsAre("context.amount", "context.geo", "context.geo.country", "context.geo.city",
                                            "context.geo.city.name", "context.\"a.b\"", "context.a", "context.a.b",
                                            "@principal", "@principal.dept", "@principal.id", "@principal.id.v",
                                            "@principal.type", "@resource", "@resource.id", "@resource.type"));
  EXPECT_EQ(env.at("@principal.id"), Value::record({{"v", L(1)}}));  // the attribute wins
  EXPECT_EQ(env.at("@principal.type"), Value::string("User"));
  EXPECT_EQ(env.at("@resource.id"), Value::string("d"));
  EXPECT_EQ(env.at("context.geo.city.name"), Value::string("x"));
  // Event 0 has no scope and no request context, so its environment has no entries at all.
  EXPECT_TRUE(request_env(trace, 0).empty());

  // Entries hold the context's records themselves, not copies: building the
  // environment of a deeply nested context stays linear.
  const Value& geo = trace.at(1).data.request_context.at("geo");
  EXPECT_EQ(env.at("context.geo").as_record(), geo.as_record());
  EXPECT_EQ(env.at("context.geo.city").as_record(), geo.as_record()->at("city").as_record());

  // The count follows from the nesting: "context.input", "context.input.deep", and one entry for
  // each of the 1000 nested "n" levels, which makes 1002.
  Value deep = L(0);
  for (int k = 0; k < 1000; ++k) deep = Value::record({{"n", deep}});
  Event event = Event::builder("view", "request").request_context("input", "deep", deep).build();
  Trace deep_trace;
  deep_trace.push(std::move(event));
  Env deep_env = request_env(deep_trace, 0);
  EXPECT_EQ(deep_env.size(), 1002u);
  EXPECT_EQ(deep_env.at("context.input.deep").as_record(), deep.as_record());
}

TEST(EvalTest, KeysMayCoincide) {
  // A context key with a dot and a record path coincide; the later insertion
  // wins: "a" sorts before "a.b", so the key "a.b" overwrites the path.
  Event e = Event::from_action_parts({"A"}, "x", "k");
  // Both names reach the same environment key "context.a.b"; the expectation below pins the winner
  // to the dotted key's value 1, not the record field's 2.
  e.data.request_context.emplace("a.b", L(1));
  e.data.request_context.emplace("a", Value::record({{"b", L(2)}}));
  Trace trace;
  trace.push(std::move(e));
  EXPECT_EQ(request_env(trace, 0).at("context.a.b"), L(1));
}

TEST(EvalTest, FilteredRequestEnvironmentIsTheRestriction) {
  // The environment built for a set of names holds exactly the full one's
  // entries under those names: same values, same winner where two coincide.
  Trace trace = trace_of(
      R"(@0 scope(principal: User::"a", resource: Doc::"d") entities(User::"a": {dept: "eng", id: {v: 1}}) request_context(geo: {country: "fr", city: {name: "x"}}, a: {b: 2}) A::"x"::k())");
  Event coinciding = Event::from_action_parts({"A"}, "x", "k");
  coinciding.data.request_context.emplace("a.b", L(1));
  coinciding.data.request_context.emplace("a", Value::record({{"b", L(2)}}));
  trace.push(std::move(coinciding));
  // The filters cover the boundary cases. An empty filter gives an empty environment.
  // "context.missing" is absent from the full environment and therefore from the restriction. The
  // names on the last row are proper prefixes of real names, and they must not match those names.
  const std::vector<std::vector<std::string>> filters = {
      {},
      {"@principal"},
      {"@principal.id", "@principal.type"},  // the attribute "id" wins over the entity's id
      {"@principal.id.v", "@resource.type"},
      {"context.geo.city.name"},
      {"context.geo", "context.a.b", "context.missing"},
      {"context.ge", "@princ", "context"},  // prefixes of names are other names
  };
  // Event 0 covers scope and entity seeding, and event 1 covers the coinciding keys, so every
  // filter is checked against both events.
  for (std::size_t at : {0u, 1u}) {
    const Env full = request_env(trace, at);
    for (const auto& names : filters) {
      Env want;
      for (const std::string& name : names) {
        // The expected restriction is taken straight from the full environment, so any difference
        // in value or winner shows up as an inequality.
        if (auto it = full.find(name); it != full.end()) want.emplace(name, it->second);
      }
      EXPECT_EQ(request_env(trace, at, EnvFilter(names)), want)
          << "event " << at << ", first name " << (names.empty() ? "" : names.front());
    }
  }
}

// ---------------------------------------------------------------------------
// Occurrence matching.

std::vector<Bindings> matches(const Trace& trace, const Condition& cond, const Env& env = {}) {
  // Runs occurrence matching at the newest timepoint; an empty result means the condition does not
  // hold there.
  return match_occurrences(trace, trace.size() - 1, env, cond);
}

// The comparison is positional and needs equal sizes, so it checks the order of binding sets as
// well as their contents, using `same_bindings` for each pair.
MATCHER_P(SameSets, expected, "") {
  if (arg.size() != expected.size()) return false;
  for (std::size_t k = 0; k < arg.size(); ++k) {
    if (!same_bindings(arg[k], expected[k])) return false;
  }
  return true;
}

TEST(MatchTest, BindingRules) {
  // P with a = 1 at 0, X at 1, P with a = 2 at 2, and P with a = 1 at 3; index 3 is "now" for
  // `matches`.
  Trace trace = trace_of("@0 A::\"P\"::k(a: 1)\n@1 A::\"X\"::k()\n@2 A::\"P\"::k(a: 2)\n@3 A::\"P\"::k(a: 1)\n");
  using Sets = std::vector<Bindings>;
  // An equality with one unbound variable binds that variable to the other side's value, whichever
  // side the variable is on.
  EXPECT_THAT(matches(trace, eq(var("x"), lng(5))), SameSets(Sets{{{"x", L(5)}}}));
  EXPECT_THAT(matches(trace, eq(lng(5), var("x"))), SameSets(Sets{{{"x", L(5)}}}));
  // Two unbound variables, or an unbound variable against a missing value, give no value to bind,
  // so there is no match.
  EXPECT_THAT(matches(trace, eq(var("x"), var("y"))), SameSets(Sets{}));
  EXPECT_THAT(matches(trace, eq(var("x"), ctx({"missing"}))), SameSets(Sets{}));
  // When the variable is already bound and the test passes, the match reports one empty binding
  // set: the condition holds but adds no names.
  EXPECT_THAT(matches(trace, eq(var("x"), lng(5)), Env{{"x", L(5)}}), SameSets(Sets{{}}));
  EXPECT_THAT(matches(trace, cmp(var("x"), CmpOp::Gt, lng(5)), Env{{"x", L(6)}}), SameSets(Sets{{}}));
  EXPECT_FALSE(holds(trace, exists(binder("x", {"Long"}), eq(var("x"), ctx({"missing"})))));
  // In matching mode tp binds its variable to the current index, 3. An outer binding to 3 still
  // yields that binding, while an outer binding to 2 yields nothing.
  EXPECT_THAT(matches(trace, tp("t")), SameSets(Sets{{{"t", L(3)}}}));
  EXPECT_THAT(matches(trace, tp("t"), Env{{"t", L(3)}}), SameSets(Sets{{{"t", L(3)}}}));
  EXPECT_THAT(matches(trace, tp("t"), Env{{"t", L(2)}}), SameSets(Sets{}));
  // Negation yields a single empty set when its body has no match at index 3 (X), and no set when
  // the body matches (P).
  EXPECT_THAT(matches(trace, not_(pred("X"))), SameSets(Sets{{}}));
  EXPECT_THAT(matches(trace, not_(pred("P"))), SameSets(Sets{}));

  // formerly: every match at every timepoint, ascending, with repeats.
  EXPECT_THAT(matches(trace, formerly(pred("P", {arg("a", var("x"))}))),
              SameSets(Sets{{{"x", L(1)}}, {{"x", L(2)}}, {{"x", L(1)}}}));
  // since: each distinct anchor binding once.
  Trace anchors = trace_of("@0 A::\"P\"::k(a: 1)\n@1 A::\"P\"::k(a: 1)\n@2 A::\"Q\"::k()\n");
  // Both anchors bind x to 1, and the lhs Q holds at index 2, so the duplicate anchor binding
  // collapses to one set.
  EXPECT_THAT(matches(anchors, since(pred("Q"), pred("P", {arg("a", var("x"))}))), SameSets(Sets{{{"x", L(1)}}}));
  // or: the left matches, then the right's new ones.
  EXPECT_THAT(matches(trace, or_(formerly(pred("P", {arg("a", var("x"))})), eq(var("x"), lng(2)))),
              SameSets(Sets{{{"x", L(1)}}, {{"x", L(2)}}, {{"x", L(1)}}}));
  // The left gives x = 7. The right's formerly gives 1, 2, 1, and only the values not already in
  // the result are appended, which leaves 7, 1, 2. In the previous case, the right's x = 2 was
  // dropped for the same reason.
  EXPECT_THAT(matches(trace, or_(eq(var("x"), lng(7)), formerly(pred("P", {arg("a", var("x"))})))),
              SameSets(Sets{{{"x", L(7)}}, {{"x", L(1)}}, {{"x", L(2)}}}));
  // exists removes its own binder and shadows an outer binding.
  EXPECT_THAT(matches(trace, exists(binder("x", {"Long"}), and_(formerly(pred("P", {arg("a", var("x"))})), tp("t"))),
                      Env{{"x", L(9)}}),
              SameSets(Sets{{{"t", L(3)}}}));
  // && appends the right's new names after the left's.
  EXPECT_THAT(matches(trace, and_(pred("P", {arg("a", var("x"))}), tp("t"))),
              SameSets(Sets{{{"x", L(1)}, {"t", L(3)}}}));
}

TEST(MatchTest, ConjunctionCombinesInBindingOrder) {
  // Two timepoints, P at 0 and Q at 1; the predicates in these cases bind nothing, so the sets
  // come only from equality and tp.
  Trace trace = stamps({0, 1}, {"P", "Q"});
  using Sets = std::vector<Bindings>;
  // The right side is matched under the left's bindings: `x == 1` then holds
  // without binding, `y == 2` binds y after x.
  EXPECT_THAT(matches(trace, and_(eq(var("x"), lng(1)), or_(eq(var("x"), lng(1)), eq(var("y"), lng(2))))),
              SameSets(Sets{{{"x", L(1)}}, {{"x", L(1)}, {"y", L(2)}}}));
  // A name the right reports again with an equal value is not repeated.
  EXPECT_THAT(matches(trace, and_(tp("t"), tp("t"))), SameSets(Sets{{{"t", L(1)}}}));
  // No duplicates are removed across left matches.
  Trace twice = trace_of("@0 A::\"P\"::k(a: 1)\n@1 A::\"P\"::k(a: 1)\n");
  // At index 1 formerly yields x = 1 from both timepoints, and both sets survive the conjunction
  // with P, so the result keeps the repeat.
  EXPECT_THAT(matches(twice, and_(formerly(pred("P", {arg("a", var("x"))})), pred("P"))),
              SameSets(Sets{{{"x", L(1)}}, {{"x", L(1)}}}));
}

TEST(MatchTest, Aggregates) {
  // Values 5, 5, 7 at P timepoints 0, 2 and 3, with X at 1 and 4; aggregates are evaluated at
  // index 4.
  Trace trace = trace_of(
      "@0 A::\"P\"::k(v: 5)\n@1 A::\"X\"::k()\n@2 A::\"P\"::k(v: 5)\n@3 A::\"P\"::k(v: 7)\n"
      "@4 A::\"X\"::k()\n");
  // Aggregates are resolved through `resolve_term_at` with an empty environment at the newest
  // timepoint, and the result is compared as a Long.
  auto count_is = [&](const Term& agg, std::int64_t n) {
    return resolve_term_at({}, trace, trace.size() - 1, agg) == L(n);
  };
  // Timepoints bound by tp inside formerly: three distinct ones.
  EXPECT_TRUE(count_is(count({binder("t")}, formerly(and_(pred("P"), tp("t")))), 3));
  // A body that binds no for-binder: one empty combination, or none.
  EXPECT_TRUE(count_is(count({binder("t")}, formerly(pred("P"))), 1));
  EXPECT_TRUE(count_is(count({binder("t")}, formerly(pred("Z"))), 0));
  // Distinct values, not matches.
  EXPECT_TRUE(count_is(count({binder("v", {"Long"})}, formerly(pred("P", {arg("v", var("v"))}))), 2));
  EXPECT_TRUE(count_is(sum("v", {binder("v", {"Long"})}, formerly(pred("P", {arg("v", var("v"))}))), 12));
  EXPECT_TRUE(count_is(
      sum("v", {binder("v", {"Long"}), binder("t")}, formerly(and_(pred("P", {arg("v", var("v"))}), tp("t")))), 17));
  // An outer binding of a for-binder is ignored.
  EXPECT_EQ(resolve_term_at(Env{{"v", L(5)}}, trace, 4,
                            count({binder("v", {"Long"})}, formerly(pred("P", {arg("v", var("v"))})))),
            L(2));

  // The count named by an exists over a Long binder.
  Condition named = exists(
      binder("n", {"Long"}),
      and_(eq(var("n"), count({binder("t")}, formerly(and_(pred("P"), tp("t"))))), cmp(var("n"), CmpOp::Ge, lng(3))));
  EXPECT_TRUE(holds(trace, named));
  EXPECT_TRUE(holds(trace, cmp(count({binder("t")}, formerly(and_(pred("P"), tp("t")))), CmpOp::Eq, lng(3))));
}

TEST(MatchTest, SumIsExactAndClampedOnce) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // All events share timestamp 0 and each case uses distinct values, because equal values would
  // collapse in the per-v deduplication and be summed once.
  auto sum_of = [](std::vector<std::string> values) {
    std::string text;
    for (const std::string& v : values) text += "@0 A::\"P\"::k(v: " + v + ")\n";
    Trace trace = trace_of(text);
    return resolve_term_at({}, trace, trace.size() - 1,
                           sum("v", {binder("v", {"Long"})}, formerly(pred("P", {arg("v", var("v"))}))));
  };
  // The sum is exact before clamping: kMax + 10 - 20 passes above kMax on the way but ends at kMax
  // - 10. Only the final total is clamped, so kMax + 10 gives kMax and kMin - 1 gives kMin.
  EXPECT_EQ(sum_of({std::to_string(kMax), "10", "-20"}), L(kMax - 10));
  EXPECT_EQ(sum_of({std::to_string(kMax), "10"}), L(kMax));
  EXPECT_EQ(sum_of({std::to_string(kMin), "-1"}), L(kMin));
  // Non-Long values bound to v contribute nothing: two decimals sum to 0, and a string next to 3
  // leaves 3.
  EXPECT_EQ(sum_of({"1.5", "2.5"}), L(0));  // decimals add nothing
  EXPECT_EQ(sum_of({"\"x\"", "3"}), L(3));
  // With no matching event there is nothing to add, and the sum is 0 rather than missing.
  Trace none = stamps({0}, {"X"});
  EXPECT_EQ(resolve_term_at({}, none, 0, sum("v", {binder("v", {"Long"})}, formerly(pred("P", {arg("v", var("v"))})))),
            L(0));
}

TEST(MatchTest, ProjectDedup) {
  // The first set names a twice, and its projection keeps the first value, 1. The second set lists
  // b before a, and its projection follows binder order. The third set's decimal 1.00 is
  // domain-equal to the second's 1.0 and is dropped. The fourth set has neither binder and
  // projects to the empty set. A Long 1 and a decimal 1.0 stay distinct.
  std::vector<Bindings> sets = {
      {{"a", L(1)}, {"b", L(2)}, {"a", L(3)}},
      {{"b", L(2)}, {"a", Value::decimal("1.0")}},
      {{"a", Value::decimal("1.00")}, {"b", L(2)}},
      {{"c", L(1)}},
  };
  std::vector<Bindings> out = project_dedup(sets, {binder("a", {"Long"}), binder("b", {"Long"})});
  EXPECT_THAT(out, SameSets(std::vector<Bindings>{
                       {{"a", L(1)}, {"b", L(2)}}, {{"a", Value::decimal("1.0")}, {"b", L(2)}}, {}}));
}

// The two modes differ on purpose: bindings flow through every && and into
// the lhs of since only in matching mode.
TEST(ModeTest, BooleanAndMatchingDiffer) {
  // Both events carry a = 5, and index 0 (the P event) is used throughout.
  Trace trace = trace_of("@0 A::\"P\"::k(a: 5)\n@1 A::\"Q\"::k(a: 5)\n");
  // The outer && has a conjunction, not a predicate, on its left. In boolean mode x therefore does
  // not reach `x > 3` and that test is false, while under exists the matcher carries x = 5 through
  // both conjunctions.
  Condition chained = and_(and_(pred("P", {arg("a", var("x"))}), pred("P")), cmp(var("x"), CmpOp::Gt, lng(3)));
  EXPECT_FALSE(holds(trace, chained, 0));
  EXPECT_TRUE(holds(trace, exists(binder("x", {"Long"}), chained), 0));
  EXPECT_FALSE(holds(trace,
                     exists(binder("x", {"Long"}),
                            and_(and_(pred("P", {arg("a", var("x"))}), pred("P")), cmp(var("x"), CmpOp::Gt, lng(5)))),
                     0));

  // lhs reads the anchor's variable: unbound in boolean mode (binds freely),
  // bound to the anchor's value in matching mode.
  Trace differ = trace_of("@0 A::\"P\"::k(a: 5)\n@1 A::\"Q\"::k(a: 6)\n");
  // The anchor P binds x to 5 at index 0, while the lhs Q at index 1 has a = 6. Boolean mode
  // evaluates the lhs with x unbound, so x binds to 6 and the condition holds. Matching mode
  // requires a == 5 and fails, and it succeeds on `same`, where both fields are 5.
  Condition anchored = since(pred("Q", {arg("a", var("x"))}), pred("P", {arg("a", var("x"))}));
  EXPECT_TRUE(holds(differ, anchored));
  EXPECT_FALSE(holds(differ, exists(binder("x", {"Long"}), anchored)));
  Trace same = trace_of("@0 A::\"P\"::k(a: 5)\n@1 A::\"Q\"::k(a: 5)\n");
  EXPECT_TRUE(holds(same, exists(binder("x", {"Long"}), anchored)));
}

TEST(EvalTest, LongChainsDoNotRecursePerLink) {
  // A one-event trace with P, so every link of the chains below is a P that holds at index 0.
  Trace trace = stamps({0}, {"P"});
  Condition chain = pred("P");
  // The chain has 100001 predicates nested to the left. It holds, and it yields one empty binding
  // set, because its predicates bind nothing.
  for (int k = 0; k < 100000; ++k) chain = and_(std::move(chain), pred("P"));
  EXPECT_TRUE(holds(trace, chain));
  EXPECT_EQ(matches(trace, chain).size(), 1u);
  Condition nots = pred("P");
  // The odd count of 100001 nots negates P, which holds, so the condition is false.
  for (int k = 0; k < 100001; ++k) nots = not_(std::move(nots));
  EXPECT_FALSE(holds(trace, nots));
}

TEST(EvalTest, BrokenInvariantsStopTheCall) {
  Trace trace = stamps({0}, {"P"});
  // Returns the message of a thrown InvariantViolation, or "no stop" when the call returns
  // normally; any other exception propagates out of the lambda.
  auto message_of = [&](auto&& f) -> std::string {
    try {
      f();
    } catch (const InvariantViolation& e) {
      return e.what();
    }
    return "no stop";
  };
  auto eval_msg = [&](const Condition& c) { return message_of([&] { holds(trace, c); }); };
  auto match_msg = [&](const Condition& c) { return message_of([&] { matches(trace, c); }); };
  // Each of these constructs must be replaced by expansion before evaluation. They are built here
  // directly to reach the check in both entry points; a Param whose second member is 1 is reported
  // with the `$` sigil.
  Condition call = cond(ConditionKind{t::Call{"m", {}, {}}});
  Condition param = cond(ConditionKind{ConditionKind::Param{"p", 0}});
  Condition binder = cond(ConditionKind{ConditionKind::Param{"b", 1}});
  Condition refinement = cond(ConditionKind{ConditionKind::Refinement{Box<Condition>(pred("P")), {}, {}}});
  EXPECT_EQ(eval_msg(call), "eval reached unresolved macro call `m` \u2014 expansion did not run");
  EXPECT_EQ(eval_msg(param), "eval reached unresolved condition sigil `?p` \u2014 expansion did not run");
  EXPECT_EQ(eval_msg(binder), "eval reached unresolved condition sigil `$b` \u2014 expansion did not run");
  EXPECT_EQ(eval_msg(refinement), "eval reached an unfolded field-injection refinement \u2014 expansion did not run");
  EXPECT_EQ(match_msg(call), "match_occurrences reached unresolved macro call `m` \u2014 expansion did not run");
  EXPECT_EQ(match_msg(param), "match_occurrences reached unresolved condition sigil `?p` \u2014 expansion did not run");
  EXPECT_EQ(match_msg(refinement),
            "match_occurrences reached an unfolded field-injection refinement \u2014 expansion did "
            "not run");
  // With field a missing, argument matching fails before the term is resolved, so the unexpanded
  // param is never reached; the next case adds the field and reaches it.
  EXPECT_EQ(eval_msg(pred("P", {arg("a", Term{Term::Param{"w"}})})), "no stop");  // field missing
  Trace with_a = trace_of("@0 A::\"P\"::k(a: 1)");
  EXPECT_EQ(message_of([&] { holds(with_a, pred("P", {arg("a", Term{Term::Param{"w"}})})); }),
            "resolve_term reached unresolved macro param `?w` \u2014 expansion did not run");
  EXPECT_EQ(eval_msg(eq(Term{Term::BinderRef{"b"}}, lng(1))),
            "resolve_term reached unresolved macro binder `$b` \u2014 expansion did not run");
  // An aggregate is accepted only as a comparison operand; inside a predicate argument it reaches
  // `resolve_term`, which throws.
  EXPECT_EQ(message_of([&] { holds(with_a, pred("P", {arg("a", count({}, pred("P")))})); }),
            "resolve_term reached an aggregate outside a comparison operand \u2014 validation did "
            "not run or admitted an aggregate in a non-operand position");
  // The aggregate's body is an unexpanded call, reported as eval's own error once the comparison
  // evaluates the aggregate.
  Term agg_call{Term::Agg{Box<t::AggExpr>(t::AggExpr{t::AggExprKind{t::Call{"c", {}, {}}}, {}})}};
  EXPECT_EQ(eval_msg(eq(agg_call, lng(1))), "eval reached unresolved macro call `c` \u2014 expansion did not run");
  EXPECT_EQ(eval_msg(formerly(pred("P"), t::WithinClause{t::WithinClause::Param{"w"}})),
            "WithinClause::interval: still a ?w after expansion (parser bug or pre-expansion call)");
  Condition sigil_tp = cond(ConditionKind{ConditionKind::Tp{t::BinderSlot{t::BinderSlot::Binder{"b"}}}});
  EXPECT_EQ(eval_msg(sigil_tp), "BinderSlot::name: still a $b after expansion (parser bug or pre-expansion call)");
  // Index 1 lies outside a one-event trace, for evaluation as well as for environment building.
  EXPECT_THAT(message_of([&] { eval_condition(trace, 1, {}, pred("P")); }), testing::HasSubstr("index out of range"));
  EXPECT_THAT(message_of([&] { request_env(trace, 5); }), testing::HasSubstr("index out of range"));
}

// ---------------------------------------------------------------------------
// Conditions in the shape the relativization to the requesting principal
// gives them, over a log that interleaves two principals: the past-time
// operators then speak about the principal's own events only.

class RelativizedTest : public testing::Test {
 protected:
  // An event of action Req by `who` with input.q = `q`; every event is at
  // timestamp 0.
  static std::string line(const char* who, const char* q) {
    // The doubled braces are fmt escapes for the literal record braces, and every line uses
    // timestamp 0, so the one-hour windows below never exclude an event.
    return fmt::format(
        "@0 scope(principal: User::\"{0}\") Action::\"Req\"::request(callerPrincipal: "
        "User::\"{0}\", input: {{q: \"{1}\"}})\n",
        who, q);
  }
  static Trace log(const std::vector<std::pair<const char*, const char*>>& rows) {
    std::string text;
    for (const auto& [who, q] : rows) text += line(who, q);
    return trace_of(text);
  }

  // Req(q: "a") with the principal pin injected.
  static Condition req(const char* q) {
    // The request with the pin `callerPrincipal == @principal` on top of the q value; @principal
    // comes from the environment of the newest event.
    return cond(ConditionKind{t::Predicate{
        {"Action"}, "Req", "request", {arg("input.q", str(q)), arg("callerPrincipal", scope({"principal"}))}, {}}});
  }
  static Condition mu_branch(const char* kind) {
    // Pins a single kind of Req event to the principal; `mu` accepts the request or the response
    // kind.
    return cond(
        ConditionKind{t::Predicate{{"Action"}, "Req", kind, {arg("callerPrincipal", scope({"principal"}))}, {}}});
  }
  // The own-event condition over two derived events.
  static Condition mu() { return or_(mu_branch("request"), mu_branch("response")); }

  static t::WithinClause w() { return within(1, TimeUnit::Hours); }
  static Condition own_previous(const Condition& body) { return relativized_previous(mu(), body, w()); }
  static Condition own_since(const Condition& lhs, const Condition& anchor) {
    return relativized_since(mu(), lhs, anchor, w());
  }
};

TEST_F(RelativizedTest, PlainAndRelativized) {
  // In `ab`, bob's event sits between alice's, so the plain previous sees q "b" while the
  // relativized one reaches alice's "a". In `anchored`, bob's "bad" breaks the plain since, while
  // in `broken` alice's own "bad" breaks both forms.
  Trace ab = log({{"alice", "a"}, {"bob", "b"}, {"alice", "now"}});
  Trace anchored = log({{"alice", "anchor"}, {"alice", "ok"}, {"bob", "bad"}, {"alice", "ok"}});
  Trace broken = log({{"alice", "anchor"}, {"alice", "bad"}, {"alice", "ok"}});
  struct Case {
    std::string name;
    const Trace& trace;
    Condition plain;
    Condition relativized;
    bool plain_holds;
    bool relativized_holds;
  };
  const Case cases[] = {
      {"previous skips other principals", ab, previous(req("a"), w()), own_previous(req("a")), false, true},
      {"formerly keeps the pin", ab, formerly(req("b"), w()), formerly(req("b"), w()), false, false},
      {"since ignores other principals", anchored, since(req("ok"), req("anchor"), w()),
       own_since(req("ok"), req("anchor")), false, true},
      {"since still sees own events", broken, since(req("ok"), req("anchor"), w()), own_since(req("ok"), req("anchor")),
       false, false},
  };
  for (const Case& c : cases) {
    // The environment comes from the newest event, always alice's here, so the pin inside `req`
    // and `mu` compares against alice.
    const std::size_t now = c.trace.size() - 1;
    Env env = request_env(c.trace, now);
    EXPECT_EQ(eval_condition(c.trace, now, env, c.plain), c.plain_holds) << c.name;
    EXPECT_EQ(eval_condition(c.trace, now, env, c.relativized), c.relativized_holds) << c.name;
  }
  // The previous own event must itself satisfy the body.
  Trace own_last = log({{"alice", "a"}, {"alice", "x"}, {"bob", "a"}, {"alice", "now"}});
  Env env = request_env(own_last, 3);
  EXPECT_FALSE(eval_condition(own_last, 3, env, own_previous(req("a"))));
  EXPECT_TRUE(eval_condition(own_last, 3, env, own_previous(req("x"))));
}

}  // namespace
}  // namespace quorrel::interpreter::eval

namespace quorrel::interpreter::eval {
namespace {
using namespace extension::temporal::testing;  // NOLINT
using extension::temporal::CmpOp;
using extension::temporal::Condition;
using extension::temporal::ConditionKind;
using extension::temporal::Term;
using extension::temporal::TimeUnit;
namespace t = quorrel::extension::temporal;

// Conditions nested as deep as the parsers admit evaluate in both modes.
TEST(EvalTest, NestingAtTheLimit) {
  // One event, so that each level is evaluated once.
  Trace trace = trace_of("@0 A::\"P\"::k(a: 1)\n");
  // Field a = 1 binds x. Each wrapper preserves truth on a one-event trace: formerly and since see
  // the current event, exists rebinds x, `or` falls through the false Q, and `and` adds a true P.
  Condition cond = pred("P", {arg("a", var("x"))});
  for (std::size_t k = 0; k < kMaxNesting; ++k) {
    switch (k % 5) {
      case 0: cond = formerly(std::move(cond)); break;
      case 1: cond = exists(binder("x", {"Long"}), std::move(cond)); break;
      case 2: cond = or_(pred("Q"), std::move(cond)); break;
      case 3: cond = and_(pred("P"), std::move(cond)); break;
      default: cond = since(pred("P"), std::move(cond)); break;
    }
  }
  EXPECT_TRUE(holds(trace, cond));
  EXPECT_FALSE(matches(trace, cond).empty());
}

// Conditions written in the temporal language, parsed and checked by its
// parser, then evaluated at the newest event.
TEST(EvalTest, ParsedConditions) {
  // The textual counterparts of earlier table cases, written so the parser's within clauses,
  // binders and aggregates reach the evaluator unchanged.
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const std::string pvq = "@5 A::\"P\"::k(v: 5)\n@10 A::\"Q\"::k()\n@8 A::\"Q\"::k()\n";
  // The first event's string field holds an escaped quote, which the last case matches. The
  // distinct v values 2 and 3 give a count of 2 and a sum of 5, and the P timepoints 0, 1 and 3
  // give a tp count of 3.
  const std::string three =
      "@0 A::\"P\"::k(v: 2, s: \"a\\\"b\")\n@1 A::\"P\"::k(v: 2)\n@2 A::\"X\"::k()\n"
      "@3 A::\"P\"::k(v: 3)\n";
  const std::string extremes = fmt::format("@{} A::\"P\"::k()\n@{} A::\"Q\"::k()\n", kMin, kMax);
  struct Case {
    std::string trace;
    std::string condition;
    bool expect;
  };
  const Case cases[] = {
      {"@0 A::\"P\"::k()\n@0 A::\"Q\"::k()\n@0 A::\"Q\"::k()", R"(formerly within 0s A::"P"::k{})", true},
      {pvq, R"(formerly within 3s A::"P"::k{})", true},
      {"@0 A::\"P\"::k()\n@100 A::\"Q\"::k()", R"(previous within 99s A::"P"::k{})", false},
      {pvq, R"(formerly within -1s A::"Q"::k{})", false},
      {extremes, R"(formerly within 1d A::"P"::k{})", false},
      {extremes, R"(formerly within 9223372036854775807d A::"P"::k{})", true},
      {pvq, R"(A::"Q"::k{} since within 1h A::"P"::k{ v: 5 })", true},
      {pvq, R"(A::"Q"::k{} since within 1h A::"P"::k{ v: 6 })", false},
      {three, R"(exists (x: Long). (x == 5))", true},
      {three, R"(exists (x: Long). (x == context.missing))", false},
      {three, R"((count for (t: Timepoint). where formerly within 1h (A::"P"::k{} && tp(t))) == 3)", true},
      {three, R"((count for (v: Long). where formerly within 1h A::"P"::k{ v: v }) == 2)", true},
      {three, R"(exists (n: Long). ((sum v for (v: Long). where formerly within 1h A::"P"::k{ v: v }) == n && n == 5))",
       true},
      {three, R"(exists (x: Long). (A::"P"::k{ v: x } && x > 2))", true},
      {three, R"(exists (x: Long). (A::"P"::k{ v: x } && x > 3))", false},
      {three, R"(formerly within 1h A::"P"::k{ s: "a\"b" })", true},
  };
  for (const Case& c : cases) {
    // The condition is parsed over its whole text, from offset 0 to its size; a parse failure
    // stops the test with the parser's message.
    auto parsed = t::Temporal::parse(c.condition, 0, c.condition.size());
    ASSERT_TRUE(parsed.has_value()) << c.condition << ": " << parsed.error().message;
    Trace trace = trace_of(c.trace);
    const std::size_t now = trace.size() - 1;
    // Each condition is evaluated at the newest event, under that event's request environment.
    EXPECT_EQ(eval_condition(trace, now, request_env(trace, now), parsed->condition), c.expect) << c.condition;
  }
}

}  // namespace
}  // namespace quorrel::interpreter::eval
