/*
 * Tests inject_pins against a small derived schema under the action path App::Action. `view
 * request` has one scope pin, `edit request` has a scope pin and a context pin, and `view audit`
 * has no pins. The helper p builds a predicate with a fixed span, and kCaller is the binding the
 * caller pin adds, so expected trees are built from the same pieces as the inputs. The tests cover
 * append order, predicates left alone, every evaluated position, repeated calls, macro calls and
 * sharing between copies of a tree.
 */
#include "src/event_schema/pin.h"

#include <vector>

#include <gtest/gtest.h>

#include "src/event_schema/testing.h"
#include "src/extension/temporal/testing.h"

namespace quorrel::event_schema::pin {
namespace {

using namespace testing;                       // NOLINT: the builders are the point of this file
using namespace extension::temporal::testing;  // NOLINT
using extension::temporal::Condition;
using extension::temporal::ConditionKind;
using extension::temporal::Term;
namespace t = quorrel::extension::temporal;
using t::CmpOp;

const std::vector<std::string> kApp = {"App", "Action"};

// Built fresh on each call, so no test can change another's schema.
DerivedEventSchema schema() {
  DerivedEventSchema s;
  s.events = {
      event(kApp, "view", "request", {make_pin({"callerPrincipal"}, {"principal"}, false)}),
      event(
          kApp, "edit", "request",
          {make_pin({"callerPrincipal"}, {"principal"}, false), make_pin({"input", "tenant"}, {"tenant", "id"}, true)}),
      event(kApp, "view", "audit", {}),
  };
  return s;
}

Condition p(const std::string& action, const std::string& kind, std::vector<t::NamedArg> args = {},
            std::vector<std::string> path = kApp) {
  return pred(std::move(path), action, kind, std::move(args), sp(1, 5));
}

const t::NamedArg kCaller = arg("callerPrincipal", scope({"principal"}));

TEST(InjectPins, AppendsOneBindingPerPinAfterTheOwnBindings) {
  // The predicate already binds callerPrincipal itself. The pin bindings are still appended after
  // it, in the event's pin order, and the context pin's field path is joined into `input.tenant`.
  Condition c = p("edit", "request", {arg("callerPrincipal", scope({"resource"}))});
  inject_pins(c, schema());
  EXPECT_EQ(c, p("edit", "request",
                 {arg("callerPrincipal", scope({"resource"})), kCaller, arg("input.tenant", ctx({"tenant", "id"}))}));
}

TEST(InjectPins, LeavesPredicatesWithoutPinnedEventsAlone) {
  // audit has an empty pin list, response and nope are not in the schema, and another action path
  // or an empty one matches nothing; each case is a copy, compared against its own state from
  // before.
  for (Condition c : {p("view", "audit"), p("view", "response"), p("nope", "request"),
                      p("view", "request", {}, {"Other", "Action"}), p("view", "request", {}, {})}) {
    const Condition before = c;
    inject_pins(c, schema());
    EXPECT_EQ(c, before) << t::debug_string(c);
  }
}

TEST(InjectPins, ReachesEveryEvaluatedPredicate) {
  const Span s = sp(0, 9);
  // Builds the same tree with or without kCaller on every predicate. It covers not, or, and,
  // formerly, both operands of since, exists, the count and sum bodies of a comparison, and
  // refinement. Equality then shows each position got exactly one binding.
  auto mk = [&](bool pinned) {
    std::vector<t::NamedArg> args;
    if (pinned) args.push_back(kCaller);
    Condition v = p("view", "request", args);
    return and_(or_(not_(v, s), formerly(v, within(1), s), s),
                and_(since(previous(v, within(1), s), exists(binder("x", {"User"}), v, s), within(1), s),
                     and_(cmp(count({binder("k")}, v, s), CmpOp::Gt, sum("a", {binder("a", {"Long"})}, v, s), s),
                          refinement(v, {arg("f", lng(1))}, s), s),
                     s),
                s);
  };
  Condition c = mk(false);
  inject_pins(c, schema());
  EXPECT_EQ(c, mk(true)) << t::debug_string(c);
  // Twice appends twice.
  Condition once = p("view", "request");
  inject_pins(once, schema());
  inject_pins(once, schema());
  EXPECT_EQ(once, p("view", "request", {kCaller, kCaller}));
}

TEST(InjectPins, SkipsMacroCallsAndDoesNotTouchSharedCopies) {
  const Span s = sp(0, 9);
  Condition call = macro_call("m", {t::CallArg{p("view", "request")}}, s);
  const Condition before_call = call;
  inject_pins(call, schema());
  EXPECT_EQ(call, before_call);
  // A copy shares its subtrees with the original; injecting into the copy
  // must leave the original as it was.
  const Condition original = formerly(p("view", "request"), within(1), s);
  // The copy shares its subtrees with original, so injection must unshare the written path instead
  // of writing through.
  Condition copy = original;
  inject_pins(copy, schema());
  EXPECT_EQ(original, formerly(p("view", "request"), within(1), s));
  EXPECT_EQ(copy, formerly(p("view", "request", {kCaller}), within(1), s));
}

TEST(InjectPins, WritesOnlyIntoSubtreesThatGainPins) {
  const Span s = sp(0, 9);
  const Condition pinned_side = formerly(p("view", "request"), within(1), s);
  const Condition unpinned_side = formerly(p("view", "audit"), within(1), s);
  const Condition original = and_(unpinned_side, pinned_side, s);
  Condition copy = original;
  inject_pins(copy, schema());
  const auto& before = *original.kind.get_if<t::ConditionKind::And>();
  const auto& after = *copy.kind.get_if<t::ConditionKind::And>();
  // The audit side gains no pins, so it is never written and keeps pointing at the original's
  // node.
  EXPECT_TRUE(after.lhs.shares_with(before.lhs));  // nothing to pin: still shared
  EXPECT_FALSE(after.rhs.shares_with(before.rhs));
  // A tree without any pinned event stays shared from the root down.
  Condition untouched = original;
  // With an empty schema the marking pass finds nothing, so no write happens and both sides stay
  // shared.
  inject_pins(untouched, DerivedEventSchema{});
  EXPECT_TRUE(untouched.kind.get_if<t::ConditionKind::And>()->lhs.shares_with(before.lhs));
  EXPECT_TRUE(untouched.kind.get_if<t::ConditionKind::And>()->rhs.shares_with(before.rhs));
}

}  // namespace
}  // namespace quorrel::event_schema::pin
