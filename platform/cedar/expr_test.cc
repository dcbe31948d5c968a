/*
 * Tests `Expr`'s iterative copy, equality and destruction, and `first_slot`, on trees made by
 * `ExprBuilder`. Two generators make trees 100,000 levels deep, nested through `&&` and through
 * `!`; these are copied, compared, printed, converted and reassigned. Other tests check that
 * dropping a tree whose children are shared allocates nothing, that copies keep their locations
 * yet change independently, that equality ignores locations, and that slots are found in
 * pre-order.
 */
#include "platform/cedar/expr.h"

#include <gtest/gtest.h>

#include <optional>

#include "platform/base/allocation_counter.h"
#include "platform/cedar/builder.h"
#include "platform/cedar/est.h"
#include "platform/cedar/printer.h"

namespace cedar {
namespace {

// A left-nested chain `context && context && ...` of n links, and a
// right-nested run `!!!...x` of n negations: both far deeper than any stack.
Expr and_chain(std::size_t n) {
  // Each link puts the previous tree on the left, so n links give depth n + 1 and 2n + 1 nodes:
  // 1,000 links give 2,001 nodes.
  const ExprBuilder b;
  Expr e = b.var(Var::Context);
  for (std::size_t i = 0; i < n; ++i) e = b.and_(std::move(e), b.var(Var::Context));
  return e;
}

Expr not_run(std::size_t n) {
  const ExprBuilder b;
  Expr e = b.var(Var::Principal);
  // Each negation wraps the previous expression, so n negations give depth n + 1.
  for (std::size_t i = 0; i < n; ++i) e = b.not_(std::move(e));
  return e;
}

TEST(Expr, DeepTreesAreCopiedComparedPrintedAndDroppedWithoutRecursion) {
  // Deep enough that a recursive walk would overflow an 8 MiB stack.
  constexpr std::size_t kDepth = 100'000;
  for (Expr (*make)(std::size_t) : {&and_chain, &not_run}) {
    Expr deep = make(kDepth);
    Expr copy = deep;
    EXPECT_TRUE(copy == deep);
    // These trees hold only variables, so no slot is found.
    EXPECT_FALSE(first_slot(copy).has_value());
    const std::string text = print_expr(copy);
    EXPECT_GT(text.size(), kDepth);
    EXPECT_GT(expr_to_est(copy).size(), kDepth);
    Expr assigned = ExprBuilder().val(true);
    // Copy assignment builds a full copy first and then moves it into `assigned`.
    assigned = copy;
    assigned = ExprBuilder().val(false);  // drops the deep tree it held
  }
}

TEST(Expr, DroppingATreeThatSharesAChainAllocatesNothing) {
  const quorrel::Box<Expr> chain(and_chain(1000));  // 2,001 nodes
  // Both operands share one box, so the destructor finds neither child unique and moves nothing.
  std::optional<Expr> sharing(expr::And{chain, chain});
  // The counter starts after the tree is built, so it counts only the work done by `reset`.
  quorrel::testing::AllocationCounter allocations;
  sharing.reset();
  EXPECT_EQ(allocations.count(), 0u);
  // Once `sharing` is gone, `chain` is again the only holder of the node.
  EXPECT_TRUE(chain.unique());
}

TEST(Expr, CopiesAreIndependentAndKeepLocations) {
  const SourceText src = make_source("context.a == 1");
  // The range 0 to 14 spans the whole text, so every node built here carries the location of the
  // full expression.
  const ExprBuilder b(Loc::from_range(src, 0, 14));
  Expr original = b.is_eq(b.get_attr(b.var(Var::Context), "a"), b.val(std::int64_t{1}));
  Expr copy = original;
  ASSERT_TRUE(copy.loc.has_value());
  EXPECT_EQ(copy.loc->snippet(), "context.a == 1");
  EXPECT_EQ(copy.loc->src, src);  // the text is shared, not copied
  // Replacing the copy's right child must leave the original untouched.
  std::get<expr::BinaryApp>(copy.kind).right = quorrel::Box<Expr>(b.val(std::int64_t{2}));
  EXPECT_FALSE(copy == original);
  EXPECT_EQ(print_expr(original), "context.a == 1");
}

TEST(Expr, EqualityIgnoresLocationsButNotStructure) {
  const ExprBuilder plain;
  const ExprBuilder located(Loc::from_range(make_source("x"), 0, 1));
  EXPECT_TRUE(plain.var(Var::Action) == located.var(Var::Action));
  EXPECT_FALSE(plain.var(Var::Action) == plain.var(Var::Resource));
  // The two kinds differ, so `same_node` rejects them before the children are compared.
  EXPECT_FALSE(plain.get_attr(plain.var(Var::Context), "a") == plain.has_attr(plain.var(Var::Context), "a"));
  // A literal set keeps its duplicates, so the element counts differ.
  EXPECT_FALSE(plain.set({plain.val(true)}) == plain.set({plain.val(true), plain.val(true)}));
  EXPECT_TRUE(plain.val(EntityUID::make(EntityType(Name::unqualified("U")), "a")) ==
              plain.val(EntityUID::make(EntityType(Name::unqualified("U")), "a")));
}

TEST(Expr, FirstSlotIsFoundInPreOrder) {
  const ExprBuilder b;
  Expr e = b.and_(b.is_eq(b.var(Var::Principal), b.slot(SlotId::Resource)), b.slot(SlotId::Principal));
  // The left operand is searched before the right one, so `?resource` is found before
  // `?principal`.
  EXPECT_EQ(first_slot(e), SlotId::Resource);
}

}  // namespace
}  // namespace cedar
