/*
 * Checks the relativizing rewrite piece by piece: which pins count as symmetric and universal, the
 * shape and depth of the own-event condition MU, and the exact trees that `formerly`, `previous`
 * and `since` become. Expected trees are built with the shared builders and compared by value, and
 * `debug_string` dumps are printed on a mismatch. Further tests trace how fresh names are numbered
 * across nested operators and within one context. Others measure a result as a DAG, to show that
 * nested operators stay small when shared. Most rewrite tests use one derived event with the
 * caller pin, so there MU is a single predicate.
 */
#include "src/event_schema/relativize.h"
#include "src/event_schema/relativize_internal.h"

#include <functional>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "src/event_schema/testing.h"
#include "src/extension/temporal/testing.h"

namespace quorrel::event_schema::relativize {
namespace {

using namespace testing;                       // NOLINT: the builders are the point of this file
using namespace extension::temporal::testing;  // NOLINT
using extension::temporal::Condition;
using extension::temporal::ConditionKind;
using extension::temporal::Term;
namespace t = quorrel::extension::temporal;
using t::CmpOp;

const std::vector<std::string> kApp = {"App", "Action"};

// A non-context pin from `callerPrincipal` to `principal`, one of the two non-context forms
// `is_symmetric` accepts.
Pin caller_pin() { return make_pin({"callerPrincipal"}, {"principal"}, false); }

// Builds n events of action `view`, cycling kinds request, response, error. For n = 5 that gives
// request, response, error, request, response. Each carries only the caller pin, so
// `universal_pins` returns exactly that pin.
std::vector<DerivedEvent> events_with_caller_pin(std::size_t n) {
  const std::vector<std::string> kinds = {"request", "response", "error"};
  std::vector<DerivedEvent> events;
  for (std::size_t i = 0; i < n; ++i) events.push_back(event(kApp, "view", kinds[i % 3], {caller_pin()}));
  return events;
}

// The pinned predicate MU builds for one event.
Condition mine(const std::string& kind, Span s) {
  // What `mu_branch` yields for one event when the caller pin is the only universal pin: the
  // event's predicate with one argument, `callerPrincipal` bound to the scope field `principal`.
  return pred(kApp, "view", kind, {arg("callerPrincipal", scope({"principal"}))}, s);
}

std::string dump(const Condition& c) { return t::debug_string(c); }

TEST(UniversalPins, SymmetricPins) {
  struct Case {
    Pin pin;
    bool symmetric;
  };
  // Non-context pins must match a name pair exactly. For example, `{"caller","Principal"}` joins
  // to `caller.Principal`, not `callerPrincipal`. Context pins need equal paths. The last case
  // fails because, as a context pin, its field path and source path differ.
  const std::vector<Case> cases = {
      {make_pin({"callerPrincipal"}, {"principal"}, false), true},
      {make_pin({"callerResource"}, {"resource"}, false), true},
      {make_pin({"callerPrincipal"}, {"resource"}, false), false},
      {make_pin({"callerPrincipal"}, {"principal", "id"}, false), false},
      {make_pin({"caller", "Principal"}, {"principal"}, false), false},
      {make_pin({"input", "tenant"}, {"input", "tenant"}, true), true},
      {make_pin({"input", "tenant"}, {"input", "org"}, true), false},
      {make_pin({"callerPrincipal"}, {"principal"}, true), false},
  };
  for (const Case& c : cases) {
    // The first field-path segment is streamed to tell which case failed.
    EXPECT_EQ(is_symmetric(c.pin), c.symmetric) << c.pin.field_path[0];
  }
}

TEST(UniversalPins, SelectedWhenEveryEventCarriesThem) {
  const Pin caller = caller_pin();
  const Pin tenant = make_pin({"input", "tenant"}, {"input", "tenant"}, true);
  const Pin asym = make_pin({"owner"}, {"resource", "owner"}, false);
  // With no events there is no first event to take pins from.
  EXPECT_TRUE(universal_pins({}).empty());
  // The first event's order; asymmetric pins and pins missing elsewhere drop.
  std::vector<DerivedEvent> events = {
      event(kApp, "a", "request", {asym, tenant, caller}),
      event(kApp, "a", "error", {caller, tenant}),
      event(kApp, "b", "request", {caller, asym, tenant}),
  };
  // Order follows the first event, which lists `asym, tenant, caller`. `asym` is not symmetric,
  // and the other two appear in all three events, so the result is tenant then caller.
  EXPECT_EQ(universal_pins(events), (std::vector<UniversalPin>{{{"input", "tenant"}, {"input", "tenant"}, true},
                                                               {{"callerPrincipal"}, {"principal"}, false}}));
  // An event with no pins means no pin is found in every event.
  events.push_back(event(kApp, "c", "request", {}));
  EXPECT_TRUE(universal_pins(events).empty());
  // Equality is over all three fields.
  EXPECT_TRUE(universal_pins({event(kApp, "a", "request", {caller}),
                              event(kApp, "a", "error", {make_pin({"callerPrincipal"}, {"principal"}, true)})})
                  .empty());
}

TEST(Relativize, OwnEventCondition) {
  const Span s = sp(3, 9);
  {
    auto events = events_with_caller_pin(1);
    auto pins = universal_pins(events);
    Cx cx(events, pins);
    // With one event, no `||` is built: MU is that event's predicate.
    EXPECT_EQ(cx.mu(s), mine("request", s));
  }
  {
    auto events = events_with_caller_pin(3);
    auto pins = universal_pins(events);
    Cx cx(events, pins);
    // Three branches pair as [r||p, e], then [(r||p)||e], which is left grouping.
    EXPECT_EQ(cx.mu(s), or_(or_(mine("request", s), mine("response", s), s), mine("error", s), s));
  }
  {
    // Two pins, one of them a context pin, in the pins' order.
    std::vector<DerivedEvent> events = {
        event(kApp, "view", "request", {caller_pin(), make_pin({"input", "t"}, {"input", "t"}, true)})};
    auto pins = universal_pins(events);
    Cx cx(events, pins);
    EXPECT_EQ(cx.mu(s), pred(kApp, "view", "request",
                             {arg("callerPrincipal", scope({"principal"})), arg("input.t", ctx({"input", "t"}))}, s));
  }
  {
    std::vector<DerivedEvent> none;
    std::vector<UniversalPin> pins;
    Cx cx(none, pins);
    // `mu_box` asserts that events exist. Its assertion surfaces here as an `InvariantViolation`.
    EXPECT_THROW(cx.mu(s), InvariantViolation);
  }
  {
    // Branches are joined pairwise: as deep as the logarithm of the number of
    // events (a schema may have thousands of actions), in event order.
    auto events = events_with_caller_pin(5);
    auto pins = universal_pins(events);
    Cx cx(events, pins);
    const Condition r = mine("request", s), p = mine("response", s), e = mine("error", s);
    // Five branches r,p,e,r,p pair as [r||p, e||r, p], then [(r||p)||(e||r), p], then one node. An
    // odd leftover moves up a level unpaired.
    EXPECT_EQ(cx.mu(s), or_(or_(or_(r, p, s), or_(e, r, s), s), p, s));
    auto many = events_with_caller_pin(5000);
    auto many_pins = universal_pins(many);
    Cx wide(many, many_pins);
    const Condition wide_mu = wide.mu(s);
    std::size_t depth = 0;
    // Follows left children only. At every level the first element is paired, so this chain is as
    // long as the number of pairing rounds.
    for (const Condition* c = &wide_mu; const auto* o = c->kind.get_if<t::ConditionKind::Or>(); c = o->lhs.get()) {
      ++depth;
    }
    // 5000 halves with rounding up through 2500, 1250, 625, 313, 157, 79, 40, 20, 10, 5, 3 and 2
    // to 1, which is 13 rounds.
    EXPECT_EQ(depth, 13u);
  }
}

// One event with the caller pin, so MU for any span is just `mine("request", span)`.
class RelativizeShapes : public ::testing::Test {
 protected:
  std::vector<DerivedEvent> events = events_with_caller_pin(1);
  std::vector<UniversalPin> pins = universal_pins(events);

  // A new Cx for each call, so fresh names restart at 0 in every rewrite.
  Condition rewrite(const Condition& c) {
    Cx cx(events, pins);
    return cx.rewrite(c);
  }
  Condition mu(Span s) { return mine("request", s); }
};

TEST_F(RelativizeShapes, Formerly) {
  const Condition p = pred(kApp, "view", "request", {}, sp(20, 30));
  // A predicate body is one's own already.
  EXPECT_EQ(rewrite(formerly(p, within(1), sp(0, 30))), formerly(p, within(1), sp(0, 30)));
  // A comparison body gets MU in front, built for the body's span.
  const Condition a3 = cmp(var("a"), CmpOp::Lt, lng(3), sp(20, 25));
  // MU takes the body's span (20, 25), not the span of the `formerly` node (0, 25).
  EXPECT_EQ(rewrite(formerly(a3, within(2, t::TimeUnit::Days), sp(0, 25))),
            formerly(and_(mu(sp(20, 25)), a3, sp(20, 25)), within(2, t::TimeUnit::Days), sp(0, 25)));
  // `&&` with a predicate operand and `exists` over one need no guard; a
  // negation does.
  const Condition both = and_(a3, p, sp(20, 30));
  // An `&&` needs only one operand that implies one's own event, and `p` is one. An `exists`
  // defers to its body. A `!` never implies it, so the negation below is guarded.
  EXPECT_EQ(rewrite(formerly(both, within(1), sp(0, 30))), formerly(both, within(1), sp(0, 30)));
  const Condition ex = exists(binder("x", {"User"}), p, sp(20, 30));
  EXPECT_EQ(rewrite(formerly(ex, within(1), sp(0, 30))), formerly(ex, within(1), sp(0, 30)));
  const Condition neg = not_(p, sp(19, 30));
  EXPECT_EQ(rewrite(formerly(neg, within(1), sp(0, 30))),
            formerly(and_(mu(sp(19, 30)), neg, sp(19, 30)), within(1), sp(0, 30)));
}

// The body is a predicate, so B is `p` unguarded. Names are drawn in the order ti0, tj1, tk2. F2
// uses MU for the operator's span `s`, not the body's span.
TEST_F(RelativizeShapes, Previous) {
  const Span s = sp(0, 40);
  const Condition p = pred(kApp, "view", "request", {}, sp(20, 40));
  const Condition b = p;
  const Condition f1 = formerly(and_(b, tp("__pin_tj1", s), s), within(1), s);
  const Condition f2 = formerly(and_(mu(s), tp("__pin_tk2", s), s), within(1), s);
  const Condition e = exists(binder("__pin_tk2"),
                             ands({f2, f1, tp("__pin_ti0", s), cmp(var("__pin_tj1"), CmpOp::Lt, var("__pin_tk2"), s),
                                   cmp(var("__pin_tk2"), CmpOp::Lt, var("__pin_ti0"), s)},
                                  s),
                             s);
  const Condition expected = exists(
      binder("__pin_ti0"),
      exists(binder("__pin_tj1"),
             ands({tp("__pin_ti0", s), f1, cmp(var("__pin_tj1"), CmpOp::Lt, var("__pin_ti0"), s), not_(e, s)}, s), s),
      s);
  const Condition got = rewrite(previous(p, within(1), s));
  EXPECT_EQ(got, expected) << dump(got) << "\n" << dump(expected);
}

// The count scheme of `lhs since W anchor` for an already rewritten lhs A and
// guarded anchor B, with names numbered from `n`.
Condition since_scheme(const Condition& a, const Condition& b, const Condition& mu, Span s, int n) {
  auto name = [n](const char* role, int k) { return std::string("__pin_") + role + std::to_string(n + k); };
  const std::string ti = name("ti", 0), tj = name("tj", 1), ka = name("tk_all", 2), kl = name("tk_left", 3),
                    na = name("n", 4), nl = name("n", 5);
  const Condition fa = formerly(and_(b, tp(tj, s), s), within(1), s);
  const Condition ca = ands({formerly(and_(mu, tp(ka, s), s), within(1), s), fa, tp(ti, s),
                             cmp(var(tj), CmpOp::Lt, var(ka), s), cmp(var(ka), CmpOp::Le, var(ti), s)},
                            s);
  const Condition cl = ands({formerly(ands({mu, a, tp(kl, s)}, s), within(1), s), fa, tp(ti, s),
                             cmp(var(tj), CmpOp::Lt, var(kl), s), cmp(var(kl), CmpOp::Le, var(ti), s)},
                            s);
  return exists(binder(ti),
                exists(binder(tj),
                       exists(binder(na, {"Long"}),
                              exists(binder(nl, {"Long"}),
                                     ands({tp(ti, s), fa, cmp(count({binder(ka)}, ca, s), CmpOp::Eq, var(na), s),
                                           cmp(count({binder(kl)}, cl, s), CmpOp::Eq, var(nl), s),
                                           cmp(var(na), CmpOp::Eq, var(nl), s)},
                                          s),
                                     s),
                              s),
                       s),
                s);
}

TEST_F(RelativizeShapes, Since) {
  const Span s = sp(0, 50);
  const Condition p = pred(kApp, "view", "request", {}, sp(0, 10));
  const Condition q = pred(kApp, "view", "request", {arg("x", lng(1))}, sp(30, 50));
  const Condition a3 = cmp(var("a"), CmpOp::Lt, lng(3), sp(1, 6));
  {  // P since W Q: P is no negation, so the count scheme.
    // `q` is a predicate, so the anchor is B = q with no guard, and MU inside the counts is built
    // for the operator's span.
    const Condition got = rewrite(since(p, q, within(1), s));
    const Condition expected = since_scheme(p, q, mu(s), s, 0);
    EXPECT_EQ(got, expected) << dump(got) << "\n" << dump(expected);
  }
  {  // !P since W Q stays a plain since.
    const Condition got = rewrite(since(not_(p, sp(0, 11)), q, within(1), s));
    // The inner predicate implies one's own event, so the rewrite keeps a plain `since` and draws
    // no fresh names. The new `!` node takes the since's span `s` in place of its own (0, 11).
    EXPECT_EQ(got, since(not_(p, s), q, within(1), s)) << dump(got);
  }
  {  // !(a < 3) since W Q: the negated body is not one's own, so counts; the
     // lhs is rewritten but not guarded, the anchor guarded.
    const Condition lhs = not_(a3, sp(0, 7));
    const Condition anchor = cmp(var("b"), CmpOp::Eq, lng(1), sp(30, 50));
    const Condition got = rewrite(since(lhs, anchor, within(1), s));
    // The anchor is guarded with MU for its own span (30, 50), while MU in the counts uses `s`.
    // The lhs passes through unchanged, because a comparison without aggregates is copied.
    const Condition expected = since_scheme(lhs, and_(mu(sp(30, 50)), anchor, sp(30, 50)), mu(s), s, 0);
    EXPECT_EQ(got, expected) << dump(got) << "\n" << dump(expected);
  }
}

TEST_F(RelativizeShapes, OtherKindsKeepTheirShape) {
  const Condition p = pred(kApp, "view", "request", {}, sp(5, 9));
  const Condition a3 = cmp(var("a"), CmpOp::Lt, lng(3), sp(10, 15));
  const Condition guarded_a3 = and_(mu(sp(10, 15)), a3, sp(10, 15));
  // Unchanged kinds.
  for (const Condition& c :
       {p, tp("t", sp(1, 2)), a3, macro_call("m", {t::CallArg{formerly(a3, within(1), sp(0, 1))}}, sp(0, 9)),
        cond(ConditionKind::Param{"p", 0}, sp(0, 2))}) {
    // A macro call is copied whole, so the `formerly` in its argument stays unguarded.
    EXPECT_EQ(rewrite(c), c) << dump(c);
  }
  // Conjunction, disjunction, negation, exists and refinement keep their
  // shape and spans; an exists body is rewritten but not guarded.
  const Condition f = formerly(a3, within(1), sp(0, 15));
  const Condition rf = formerly(guarded_a3, within(1), sp(0, 15));
  EXPECT_EQ(rewrite(and_(f, p, sp(0, 20))), and_(rf, p, sp(0, 20)));
  EXPECT_EQ(rewrite(or_(p, f, sp(0, 20))), or_(p, rf, sp(0, 20)));
  EXPECT_EQ(rewrite(not_(f, sp(0, 20))), not_(rf, sp(0, 20)));
  // The `exists` body is rewritten but not passed through `guard_mine`, so `a3` stays bare.
  EXPECT_EQ(rewrite(exists(binder("u", {"User"}), a3, sp(0, 20))), exists(binder("u", {"User"}), a3, sp(0, 20)));
  EXPECT_EQ(rewrite(refinement(f, {arg("k", lng(1))}, sp(0, 20))), refinement(rf, {arg("k", lng(1))}, sp(0, 20)));
  // Aggregates compared in a condition have their where bodies rewritten; so
  // do those inside arrays.
  const Condition counted = cmp(count({binder("k")}, f, sp(0, 15)), CmpOp::Gt, lng(2), sp(0, 20));
  // `rewrite_term` rebuilds a count with its body rewritten, so the inner `formerly` gains its
  // guard.
  EXPECT_EQ(rewrite(counted), cmp(count({binder("k")}, rf, sp(0, 15)), CmpOp::Gt, lng(2), sp(0, 20)));
  const Condition summed =
      cmp(Term{Term::Array{{sum("v", {binder("v", {"Long"})}, f, sp(0, 15)), lng(1)}}}, CmpOp::Eq, var("z"), sp(0, 20));
  // `rewrite_term` recurses into array items. The sum's body is rewritten, and the `lng(1)` item
  // is cloned.
  EXPECT_EQ(rewrite(summed), cmp(Term{Term::Array{{sum("v", {binder("v", {"Long"})}, rf, sp(0, 15)), lng(1)}}},
                                 CmpOp::Eq, var("z"), sp(0, 20)));
}

// The names of every exists binder of a tree (shared nodes visited once).
void binder_names(const Condition& c, std::set<std::string>& out, std::unordered_set<const Condition*>& seen) {
  if (!seen.insert(&c).second) return;
  const ConditionKind& k = c.kind;
  auto visit = [&](const Box<Condition>& child) { binder_names(*child, out, seen); };
  if (const auto* x = k.get_if<ConditionKind::And>()) {
    visit(x->lhs);
    visit(x->rhs);
  }
  if (const auto* x = k.get_if<ConditionKind::Or>()) {
    visit(x->lhs);
    visit(x->rhs);
  }
  if (const auto* x = k.get_if<ConditionKind::Not>()) visit(x->inner);
  if (const auto* x = k.get_if<ConditionKind::Formerly>()) visit(x->body);
  if (const auto* x = k.get_if<ConditionKind::Since>()) {
    visit(x->lhs);
    visit(x->anchor);
  }
  if (const auto* x = k.get_if<ConditionKind::Exists>()) {
    out.insert(x->binder.slot.name());
    visit(x->body);
  }
  if (const auto* x = k.get_if<ConditionKind::Comparison>()) {
    for (const Term* term : {&x->lhs, &x->rhs}) {
      if (const auto* agg = term->get_if<Term::Agg>()) {
        if (const auto* c2 = agg->agg->kind.get_if<t::AggExprKind::Count>()) {
          out.insert(c2->binders[0].slot.name());
          visit(c2->body);
        }
      }
    }
  }
}

// Expects an outer `exists` and dereferences without a check.
std::string top_binder(const Condition& c) { return c.kind.get_if<ConditionKind::Exists>()->binder.slot.name(); }

TEST_F(RelativizeShapes, FreshNamesNumberInsideOutAnchorFirst) {
  const Span s = sp(0, 9);
  const Condition x = cmp(var("x"), CmpOp::Eq, lng(1), s);
  const Condition y = cmp(var("y"), CmpOp::Eq, lng(2), s);
  {
    Cx cx(events, pins);
    // The anchor is rewritten first and takes ti0, tj1 and tk2. The lhs `x` is no negation, so the
    // count scheme takes ti3, tj4, tk_all5, tk_left6, n7 and n8, which gives a counter of 9.
    Condition got = cx.rewrite(since(x, previous(y, within(1), s), within(1), s));
    EXPECT_EQ(cx.counter(), 9u);
    EXPECT_EQ(top_binder(got), "__pin_ti3");
    std::set<std::string> names;
    std::unordered_set<const Condition*> seen;
    binder_names(got, names, seen);
    EXPECT_EQ(names, (std::set<std::string>{"__pin_ti0", "__pin_tj1", "__pin_tk2", "__pin_ti3", "__pin_tj4",
                                            "__pin_tk_all5", "__pin_tk_left6", "__pin_n7", "__pin_n8"}));
  }
  {
    Cx cx(events, pins);
    // Anchor `previous` takes 0 to 2, lhs `previous` takes 3 to 5 (ti3, tj4, tk5), and the since
    // scheme takes 6 to 11 (ti6 up to n11), which gives 12.
    Condition got = cx.rewrite(since(previous(x, within(1), s), previous(y, within(1), s), within(1), s));
    EXPECT_EQ(cx.counter(), 12u);
    EXPECT_EQ(top_binder(got), "__pin_ti6");
    std::set<std::string> names;
    std::unordered_set<const Condition*> seen;
    binder_names(got, names, seen);
    EXPECT_TRUE(names.count("__pin_ti0") && names.count("__pin_tk2") && names.count("__pin_ti3") &&
                names.count("__pin_tk5") && names.count("__pin_n11"));
  }
  {  // Each field starts again at 0; one Cx numbers on across calls.
    Cx cx(events, pins);
    EXPECT_EQ(top_binder(cx.rewrite(previous(y, within(1), s))), "__pin_ti0");
    // The counter lives in the Cx, so a second rewrite starts where the first stopped, at 3.
    EXPECT_EQ(top_binder(cx.rewrite(previous(y, within(1), s))), "__pin_ti3");
  }
}

// Distinct nodes reachable, and the size the tree would have unshared.
struct Size {
  std::size_t distinct = 0;
  double unshared = 0;
};

// Memoizes by node address. A shared node's subtree size is added at every reference, which gives
// the tree size, while the memo holds each node once. That size grows exponentially with nesting,
// hence a double.
double measure(const Condition& c, std::unordered_map<const Condition*, double>& memo) {
  if (auto it = memo.find(&c); it != memo.end()) return it->second;
  double n = 1;
  const ConditionKind& k = c.kind;
  auto child = [&](const Box<Condition>& b) { n += measure(*b, memo); };
  if (const auto* x = k.get_if<ConditionKind::And>()) {
    child(x->lhs);
    child(x->rhs);
  }
  if (const auto* x = k.get_if<ConditionKind::Or>()) {
    child(x->lhs);
    child(x->rhs);
  }
  if (const auto* x = k.get_if<ConditionKind::Not>()) child(x->inner);
  if (const auto* x = k.get_if<ConditionKind::Formerly>()) child(x->body);
  if (const auto* x = k.get_if<ConditionKind::Previous>()) child(x->body);
  if (const auto* x = k.get_if<ConditionKind::Since>()) {
    child(x->lhs);
    child(x->anchor);
  }
  if (const auto* x = k.get_if<ConditionKind::Exists>()) child(x->body);
  if (const auto* x = k.get_if<ConditionKind::Comparison>()) {
    for (const Term* term : {&x->lhs, &x->rhs}) {
      if (const auto* agg = term->get_if<Term::Agg>()) {
        if (const auto* cnt = agg->agg->kind.get_if<t::AggExprKind::Count>()) child(cnt->body);
      }
    }
  }
  memo.emplace(&c, n);
  return n;
}

Size size_of(const Condition& c) {
  std::unordered_map<const Condition*, double> memo;
  double unshared = measure(c, memo);
  // The memo's size is the number of distinct reachable nodes it saw.
  return Size{memo.size(), unshared};
}

TEST_F(RelativizeShapes, NestedOperatorsShareInsteadOfGrowingExponentially) {
  const Span s = sp(0, 9);
  Condition prev = cmp(var("x"), CmpOp::Eq, lng(1), s);
  Condition since_chain = prev;
  // Twenty levels: each `previous` wraps the one before, and each `since` uses the previous chain
  // as its anchor, with a comparison lhs that forces the count scheme.
  for (int i = 0; i < 20; ++i) {
    prev = previous(prev, within(1), s);
    since_chain = since(cmp(var("y"), CmpOp::Eq, lng(i), s), since_chain, within(1), s);
  }
  for (const Condition* input : {&prev, &since_chain}) {
    Cx cx(events, pins);
    const Condition out = cx.rewrite(*input);
    const Size size = size_of(out);
    // As a tree the result would hold millions of nodes; shared, a few per level.
    EXPECT_GT(size.unshared, 1e6);
    EXPECT_LT(size.distinct, 20u * 40u);
  }
}

}  // namespace
}  // namespace quorrel::event_schema::relativize
