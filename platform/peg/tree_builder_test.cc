#include "platform/peg/tree_builder.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace peg {
namespace {

enum class R : std::uint8_t { EOI, sum, num, plus };

// Only the names matter: the trees below are built by hand.
Grammar toy() {
  GrammarBuilder b(4);
  b.rule(R::EOI, "EOI", "end of input", Kind::Normal, eoi());
  b.rule(R::sum, "sum", "sum", Kind::Normal, lit("x"));
  b.rule(R::num, "num", "number", Kind::Normal, lit("x"));
  b.rule(R::plus, "plus", "plus", Kind::Normal, lit("x"));
  return std::move(b).build();
}

// `1+22`, built the way a reader transcribing `sum = num (plus num)*` would,
// with an iteration given back: the tree holds only what was kept, each
// node's children in source order.
TEST(TreeBuilder, LaysOutTheKeptNodesWithChildrenInOrder) {
  const std::string text = "1+22";
  const Grammar g = toy();
  TreeBuilder b;
  const std::size_t sum = b.size();
  b.leaf(rule_id(R::num), 0, 1);
  b.leaf(rule_id(R::plus), 1, 2);
  b.leaf(rule_id(R::num), 2, 4);
  const std::size_t given_back = b.size();
  b.leaf(rule_id(R::plus), 4, 4);
  b.truncate(given_back);
  b.close(rule_id(R::sum), 0, 4, sum);
  ParseTree tree = b.finish(text);
  EXPECT_EQ(debug_string(g, tree), "sum[0,4](num[0,1] plus[1,2] num[2,4])");
  EXPECT_EQ(tree.root().child(2).text(), "22");

  // A second tree in the first one's storage.
  b.recycle(std::move(tree));
  const std::size_t outer = b.size();
  const std::size_t inner = b.size();
  b.leaf(rule_id(R::num), 0, 1);
  b.close(rule_id(R::sum), 0, 1, inner);
  b.leaf(rule_id(R::plus), 1, 2);
  b.close(rule_id(R::sum), 0, 2, outer);
  EXPECT_EQ(debug_string(g, b.finish(text)), "sum[0,2](sum[0,1](num[0,1]) plus[1,2])");
}

// Subtrees side by side at several depths: the layout goes back up to the
// right sibling after each subtree, and every node keeps its own children.
TEST(TreeBuilder, LaysOutSiblingSubtreesAtEveryDepth) {
  const std::string text = "1+2+3+4";
  const Grammar g = toy();
  TreeBuilder b;
  // sum(sum(num plus sum(num plus num)) plus sum(num))
  const std::size_t top = b.size();
  const std::size_t left = b.size();
  b.leaf(rule_id(R::num), 0, 1);
  b.leaf(rule_id(R::plus), 1, 2);
  const std::size_t inner = b.size();
  b.leaf(rule_id(R::num), 2, 3);
  b.leaf(rule_id(R::plus), 3, 4);
  b.leaf(rule_id(R::num), 4, 5);
  b.close(rule_id(R::sum), 2, 5, inner);
  b.close(rule_id(R::sum), 0, 5, left);
  b.leaf(rule_id(R::plus), 5, 6);
  const std::size_t right = b.size();
  b.leaf(rule_id(R::num), 6, 7);
  b.close(rule_id(R::sum), 6, 7, right);
  b.close(rule_id(R::sum), 0, 7, top);
  const ParseTree tree = b.finish(text);
  EXPECT_EQ(
      debug_string(g, tree),
      "sum[0,7](sum[0,5](num[0,1] plus[1,2] sum[2,5](num[2,3] plus[3,4] num[4,5])) plus[5,6] sum[6,7](num[6,7]))");
  EXPECT_EQ(tree.root().child(0).child(2).child(2).text(), "3");
  EXPECT_EQ(tree.root().child(2).child(0).text(), "4");
}

// A lease is given back, emptied, on every exit; a lease taken while the
// thread's others are lent is a distinct object.
TEST(ThreadLease, IsGivenBackEmptiedEvenWhenTheScopeThrows) {
  TreeBuilder* first = nullptr;
  try {
    const ThreadLease<TreeBuilder> lease;
    first = &*lease;
    lease->leaf(0, 0, 1);
    {
      const ThreadLease<TreeBuilder> nested;
      EXPECT_NE(&*nested, first);
    }
    throw std::runtime_error("stop");
  } catch (const std::runtime_error&) {
  }
  const ThreadLease<TreeBuilder> again;
  EXPECT_EQ(&*again, first);
  EXPECT_EQ(again->size(), 0u);
}

}  // namespace
}  // namespace peg
