/*
 * Tests the temporal-extension AST: how intervals and types render, accessors that throw
 * InvariantViolation on placeholders left unexpanded, deep copies through Box, field-by-field
 * equality, and the tree walkers. The helpers var_cmp, pred and left_chain build small conditions.
 * var_of labels a node by its variable name, or by its describe() text otherwise, so walk orders
 * can be compared as lists of strings. Chains of 100,000 to 200,000 links check that building,
 * copying, comparing, dropping and rewriting stay iterative rather than recursing once per level.
 */
#include "src/extension/temporal/ast.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "platform/base/assert.h"

namespace quorrel::extension::temporal {
namespace {

// Builds the comparison `name == value`, a Var on the left and a Long on the right; the span
// defaults to empty.
Condition var_cmp(const std::string& name, std::int64_t value, Span span = {}) {
  return Condition(ConditionKind{ConditionKind::Comparison{Term{Term::Var{name}}, Term{Term::Long{value}}, CmpOp::Eq}},
                   span);
}

// Predicate with a fixed path Ns::Action and fixed "view"/"request" parts; the same span goes on
// both the predicate and its condition.
Condition pred(std::vector<NamedArg> args, Span span = {}) {
  return Condition(ConditionKind{Predicate{{"Ns", "Action"}, "view", "request", std::move(args), span}}, span);
}

TEST(TemporalAstTest, Renderings) {
  EXPECT_EQ((Interval{24, TimeUnit::Hours}.render()), "24h");
  EXPECT_EQ((Interval{-5, TimeUnit::Minutes}.render()), "-5m");
  EXPECT_EQ((Interval{0, TimeUnit::Seconds}.render()), "0s");
  // The most negative count must keep all its digits, so rendering cannot just negate the value
  // and print it with a sign.
  EXPECT_EQ((Interval{INT64_MIN, TimeUnit::Days}.render()), "-9223372036854775808d");
  EXPECT_EQ((Type{Type::Path{{"Ns", "User"}}}.render()), "Ns::User");
  EXPECT_EQ((Type{Type::Path{{"Long"}}}.render()), "Long");
  EXPECT_EQ(Type{Type::Timepoint{}}.render(), "Timepoint");
  // 86400 = 24 * 60 * 60.
  EXPECT_EQ(unit_seconds(TimeUnit::Days), 86400);
}

TEST(TemporalAstTest, AccessorsStopOnUnexpandedPlaceholders) {
  // A Param clause still holds `?w`, so interval() has no value to return and must throw.
  WithinClause param{WithinClause::Param{"w"}};
  try {
    (void)param.interval();
    FAIL();
  } catch (const InvariantViolation& e) {
    EXPECT_STREQ(e.what(), "WithinClause::interval: still a ?w after expansion (parser bug or pre-expansion call)");
  }
  try {
    (void)BinderSlot{BinderSlot::Binder{"b"}}.name();
    FAIL();
  } catch (const InvariantViolation& e) {
    EXPECT_STREQ(e.what(), "BinderSlot::name: still a $b after expansion (parser bug or pre-expansion call)");
  }
  // name() also throws for a Param slot, not just for a Binder slot; only a Name slot yields a
  // string.
  EXPECT_THROW((void)BinderSlot{BinderSlot::Param{"p"}}.name(), InvariantViolation);
  EXPECT_EQ(BinderSlot{BinderSlot::Name{"x"}}.name(), "x");
  EXPECT_EQ((WithinClause{Interval{3, TimeUnit::Hours}}.interval()), (Interval{3, TimeUnit::Hours}));
}

TEST(TemporalAstTest, CopiesAreEqualAndIndependent) {
  Condition inner = pred({{"a", Term{Term::Long{1}}}, {"b", Term{Term::Var{"x"}}}}, {0, 10});
  Condition refined(
      ConditionKind{ConditionKind::Refinement{
          Box<Condition>(inner), {{"c", Term{Term::String{"s"}}}, {"d", Term{Term::Wildcard{}}}}, {0, 20}}},
      {0, 20});
  // The copy must compare equal first; the edits below then show that writing to it leaves the
  // original alone.
  Condition copy = refined;
  EXPECT_EQ(copy, refined);
  auto& ref = *copy.kind.get_if<ConditionKind::Refinement>();
  ref.fields[0].path = "changed";
  // mut() gives a writable body inside the copy; the original's args[1] stays Var "x", as checked
  // below.
  ref.body.mut()->kind.get_if<Predicate>()->args[1].value = Term{Term::Long{7}};
  EXPECT_NE(copy, refined);
  const auto& orig = *refined.kind.get_if<ConditionKind::Refinement>();
  EXPECT_EQ(orig.fields[0].path, "c");
  EXPECT_EQ(orig.fields[1].path, "d");
  EXPECT_EQ(orig.body->kind.get_if<Predicate>()->args[1].value, Term{Term::Var{"x"}});
  EXPECT_EQ(orig.body->kind.get_if<Predicate>()->args[0].path, "a");

  // A sum aggregation copies its slot, binders with types and body.
  AggExpr sum{AggExprKind{AggExprKind::Sum{BinderSlot{BinderSlot::Name{"x"}},
                                           {TypedBinder{BinderSlot{BinderSlot::Name{"x"}}, Type{Type::Path{{"Long"}}}},
                                            TypedBinder{BinderSlot{BinderSlot::Binder{"t"}}, Type{Type::Timepoint{}}}},
                                           Box<Condition>(pred({{"v", Term{Term::Var{"x"}}}}))}},
              {3, 9}};
  Term agg{Term::Agg{Box<AggExpr>(sum)}};
  // clone() must copy the aggregation's boxed AggExpr deeply, as the edits to binders and body
  // below show.
  Term agg_copy = agg.clone();
  EXPECT_EQ(agg_copy, agg);
  auto& s = std::get<AggExprKind::Sum>(agg_copy.get_if<Term::Agg>()->agg.mut()->kind.v);
  s.binders[1].ty = Type{Type::Path{{"Other"}}};
  s.body.mut()->span = {1, 2};
  EXPECT_NE(agg_copy, agg);
  const auto& s0 = std::get<AggExprKind::Sum>(std::as_const(agg).get_if<Term::Agg>()->agg->kind.v);
  EXPECT_EQ(s0.binders[1].ty, Type{Type::Timepoint{}});
  // pred was called without a span, so the original body keeps the default {0, 0}.
  EXPECT_EQ(s0.body->span, (Span{0, 0}));
}

TEST(TemporalAstTest, EqualityLooksAtEveryField) {
  EXPECT_EQ(var_cmp("x", 1, {0, 6}), var_cmp("x", 1, {0, 6}));
  EXPECT_NE(var_cmp("x", 1, {0, 6}), var_cmp("x", 1, {0, 7}));
  EXPECT_NE(var_cmp("x", 1), var_cmp("x", 2));
  Condition f1(ConditionKind{ConditionKind::Formerly{WithinClause{Interval{1, TimeUnit::Hours}},
                                                     Box<Condition>(var_cmp("x", 1))}},
               {});
  // 60 minutes is the same duration as 1 hour, but equality compares count and unit as stored, so
  // f1 != f2.
  Condition f2(ConditionKind{ConditionKind::Formerly{WithinClause{Interval{60, TimeUnit::Minutes}},
                                                     Box<Condition>(var_cmp("x", 1))}},
               {});
  Condition p1(ConditionKind{ConditionKind::Previous{WithinClause{Interval{1, TimeUnit::Hours}},
                                                     Box<Condition>(var_cmp("x", 1))}},
               {});
  EXPECT_NE(f1, f2);
  // Same clause and body, yet Formerly and Previous are different kinds, so the two differ.
  EXPECT_NE(f1, p1);
  EXPECT_EQ(f1, f1.clone());
}

// Long chains: building, copying, comparing and dropping must not recurse
// per link.
TEST(TemporalAstTest, LongChainsAreSafe) {
  // Deep enough that one native stack frame per link would likely overflow.
  constexpr int kLinks = 200000;
  auto make_chain = [] {
    Condition chain = var_cmp("x", 0);
    for (int i = 1; i < kLinks; ++i) {
      chain = Condition(
          ConditionKind{ConditionKind::And{Box<Condition>(std::move(chain)), Box<Condition>(var_cmp("x", i))}},
          {0, static_cast<std::uint64_t>(i)});
    }
    return chain;
  };
  Condition chain = make_chain();
  // Equality must walk all 200,000 links of two chains that share no nodes.
  EXPECT_EQ(make_chain(), chain);  // two separately built chains share nothing
  Condition nots = var_cmp("y", 0);
  for (int i = 0; i < kLinks; ++i) {
    // This chain of nested Nots is only ever destroyed at scope exit, which checks that dropping a
    // deep tree does not recurse.
    nots = Condition(ConditionKind{ConditionKind::Not{Box<Condition>(std::move(nots))}}, {});
  }
  Condition chain_copy = chain;
  EXPECT_EQ(chain_copy, chain);
  // Force private copies down a long stretch of the chain, then compare.
  Condition* node = &chain_copy;
  // Follows the left spine 1000 levels down, calling mut() at each step so every node on the path
  // becomes the copy's own.
  for (int i = 0; i < 1000; ++i) node = node->kind.get_if<ConditionKind::And>()->lhs.mut();
  // A single span change at depth 1000 must be enough to make the chains unequal.
  node->span = {9, 9};
  EXPECT_NE(chain_copy, chain);
  Condition deep_equal = chain;
  // Unsharing a node without changing it must leave equality intact.
  deep_equal.kind.get_if<ConditionKind::And>()->lhs.mut();  // unshare one level
  EXPECT_EQ(deep_equal, chain);
}

TEST(TemporalAstTest, DescribeNamesEveryKind) {
  EXPECT_EQ(var_cmp("x", 1).kind.describe(), "a comparison");
  Condition tp(ConditionKind{ConditionKind::Tp{BinderSlot{BinderSlot::Name{"t"}}}}, {});
  EXPECT_EQ(tp.kind.describe(), "a `tp(…)`");
  Condition param(ConditionKind{ConditionKind::Param{"p", 0}}, {});
  EXPECT_EQ(param.kind.describe(), "an unresolved macro parameter");
}

// `var_cmp("v0") && var_cmp("v1") && ...`, nested to the left, spans [i, i+1].
Condition left_chain(int n) {
  Condition c = var_cmp("v0", 0, {0, 1});
  for (int i = 1; i < n; ++i) {
    c = Condition(ConditionKind{ConditionKind::And{Box<Condition>(std::move(c)),
                                                   Box<Condition>(var_cmp("v" + std::to_string(i), i, {0, 1}))}},
                  {0, static_cast<std::uint64_t>(i + 1)});
  }
  return c;
}

std::string var_of(const Condition& c) {
  const auto* cmp = c.kind.get_if<ConditionKind::Comparison>();
  // Assumes every comparison has a Var on its left, which holds for every node var_cmp builds.
  return cmp != nullptr ? cmp->lhs.get_if<Term::Var>()->name : std::string(c.kind.describe());
}

TEST(TemporalWalkers, ChildrenInFieldOrder) {
  const Condition since(
      ConditionKind{ConditionKind::Since{Box<Condition>(var_cmp("a", 1)), WithinClause{Interval{1, TimeUnit::Days}},
                                         Box<Condition>(var_cmp("b", 2))}},
      {});
  std::vector<std::string> seen;
  // Children come in field order, lhs before rhs; the WithinClause is not a child condition.
  for_each_child(since, [&](const Condition& c) { seen.push_back(var_of(c)); });
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
  seen.clear();
  // A leaf comparison has no child conditions, so the callback never runs.
  for_each_child(var_cmp("leaf", 0), [&](const Condition& c) { seen.push_back(var_of(c)); });
  EXPECT_TRUE(seen.empty());

  // Pre-order over the whole tree.
  seen.clear();
  for_each_condition(left_chain(3), [&](const Condition& c) { seen.push_back(var_of(c)); });
  // Pre-order on ((v0 && v1) && v2): outer And, inner And, then v0, v1, v2.
  EXPECT_EQ(seen, (std::vector<std::string>{"a conjunction (`&&`)", "a conjunction (`&&`)", "v0", "v1", "v2"}));
}

TEST(TemporalWalkers, MapChildrenWritesOnlyThroughTheRewrittenNode) {
  const Condition original = left_chain(3);
  Condition copy = original;
  // The callback takes each child by value and returns its replacement.
  map_children(copy, [](Condition child) {
    child.span = {7, 7};
    return child;
  });
  std::vector<Span> spans;
  for_each_child(copy, [&](const Condition& c) { spans.push_back(c.span); });
  EXPECT_EQ(spans, (std::vector<Span>{{7, 7}, {7, 7}}));
  // Even if copy shared nodes with original, rewriting copy's children must not reach the source.
  EXPECT_EQ(original, left_chain(3));  // the source is untouched
}

TEST(TemporalWalkers, RewriteBottomUpSeesRewrittenChildrenAndRunsIteratively) {
  // Renames every variable and counts the nodes, children before parents.
  std::vector<std::string> order;
  Condition renamed = rewrite_bottom_up(left_chain(3), [&](Condition c) {
    order.push_back(var_of(c));
    // var_of(c) is evaluated before the assignment, so the new name is the old one plus a prime.
    if (auto* cmp = c.kind.get_if<ConditionKind::Comparison>()) cmp->lhs = Term{Term::Var{var_of(c) + "'"}};
    return c;
  });
  // Post-order: each child is rewritten before its parent, giving v0, v1, inner And, v2, outer
  // And.
  EXPECT_EQ(order, (std::vector<std::string>{"v0", "v1", "a conjunction (`&&`)", "v2", "a conjunction (`&&`)"}));
  std::vector<std::string> names;
  for_each_condition(renamed, [&](const Condition& c) {
    if (c.kind.is<ConditionKind::Comparison>()) names.push_back(var_of(c));
  });
  EXPECT_EQ(names, (std::vector<std::string>{"v0'", "v1'", "v2'"}));

  // Far deeper than any native stack would allow per level.
  constexpr int kLinks = 100'000;
  std::size_t visited = 0;
  // The walker must run iteratively, because 100,000 levels would exhaust the native stack if each
  // level recursed.
  Condition deep = rewrite_bottom_up(left_chain(kLinks), [&](Condition c) {
    ++visited;
    return c;
  });
  // n leaves plus n - 1 Ands gives 2n - 1 nodes, which is 199,999 for n = 100,000.
  EXPECT_EQ(visited, 2u * kLinks - 1);
  visited = 0;
  // Counting again on the result shows the rewrite kept every node.
  for_each_condition(deep, [&](const Condition&) { ++visited; });
  EXPECT_EQ(visited, 2u * kLinks - 1);
}

}  // namespace
}  // namespace quorrel::extension::temporal
