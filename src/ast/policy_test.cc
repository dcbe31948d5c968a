/*
 * Tests for for_each_node over Expr trees. One test builds a tree that mixes the child-holding
 * kinds If, Binary, MethodCall, Record, Set and Is, and checks the exact visiting order. The other
 * checks that a very deep chain of Unary nodes is walked in full. Both observe only the sequence
 * of nodes handed to the callback.
 */
#include "src/ast/policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorrel::ast {
namespace {

Expr leaf(std::string name) { return Expr(ExprKind{ExprKind::Param{std::move(name)}}, Span{}); }
Box<Expr> box(Expr e) { return Box<Expr>(std::move(e)); }

// Records each visited node as one string: a Param leaf by its name, any other node by its kind's
// name, so leaves and inner nodes can be told apart in one flat list.
std::vector<std::string> visit_order(const Expr& root) {
  std::vector<std::string> out;
  for_each_node(root, [&](const Expr& e) {
    if (const auto* p = e.kind.get_if<ExprKind::Param>()) {
      out.push_back(p->name);
    } else {
      out.push_back(std::string(e.kind.name()));
    }
  });
  return out;
}

TEST(ForEachNode, VisitsDepthFirstInTheFixedChildOrder) {
  // The entries are a std::map, so they are kept by key, not by insertion order: "a" (ra) is
  // visited before "z" (rz) although z was added first.
  std::map<std::string, Expr> entries;
  entries.emplace("z", leaf("rz"));
  entries.emplace("a", leaf("ra"));
  std::vector<Expr> args;
  args.push_back(leaf("arg1"));
  args.push_back(Expr(ExprKind{ExprKind::Record{std::move(entries)}}, Span{}));
  std::vector<Expr> elements;
  elements.push_back(leaf("s1"));
  elements.push_back(Expr(
      ExprKind{ExprKind::Is{box(leaf("is")), Box<cedar::EntityType>(cedar::EntityType(cedar::Name::unqualified("T"))),
                            box(leaf("in"))}},
      Span{}));
  const Expr root(ExprKind{ExprKind::If{
                      box(Expr(ExprKind{ExprKind::Binary{BinaryOp::And, box(leaf("l")), box(leaf("r"))}}, Span{})),
                      box(Expr(ExprKind{ExprKind::MethodCall{box(leaf("recv")), "m", std::move(args)}}, Span{})),
                      box(Expr(ExprKind{ExprKind::Set{std::move(elements)}}, Span{}))}},
                  Span{});
  EXPECT_EQ(visit_order(root), (std::vector<std::string>{"If", "Binary", "l", "r", "MethodCall", "recv", "arg1",
                                                         "Record", "ra", "rz", "Set", "s1", "Is", "is", "in"}));
}

TEST(ForEachNode, WalksLongChainsWithoutRecursion) {
  Expr chain = leaf("x");
  // Each pass wraps the previous chain in one Not, so the final tree has 200000 Unary nodes above
  // the leaf x, which is why the count must be 200001.
  for (int i = 0; i < 200000; ++i) {
    chain = Expr(ExprKind{ExprKind::Unary{UnaryOp::Not, box(std::move(chain))}}, Span{});
  }
  std::size_t count = 0;
  for_each_node(chain, [&](const Expr&) { ++count; });
  EXPECT_EQ(count, 200001u);
}

}  // namespace
}  // namespace quorrel::ast
