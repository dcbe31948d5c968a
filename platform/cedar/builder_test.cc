/*
 * Checks ExprBuilder's rewrites by printing built expressions. It walks a built tree to confirm
 * that every node carries the builder's location. It also checks that records come out sorted by
 * key and that a repeated key is refused with the expected message.
 */
#include "platform/cedar/builder.h"

#include <gtest/gtest.h>

#include "platform/cedar/printer.h"

namespace cedar {
namespace {

// Builds context.<name>.
Expr attr(const ExprBuilder& b, std::string_view name) { return b.get_attr(b.var(Var::Context), Str(name)); }

TEST(ExprBuilder, RewritesAsCedarsBuilderDoes) {
  const ExprBuilder b;
  const Expr x = attr(b, "x");
  const Expr y = attr(b, "y");
  struct Case {
    Expr built;
    std::string printed;
  };
  // The first three cases fold two literals. The next two leave one literal beside a non-literal
  // unfolded. The rest show the negated comparisons and the `is ... in` conjunction.
  const Case cases[] = {
      {b.and_(b.val(true), b.val(false)), "false"},
      {b.or_(b.val(true), b.val(false)), "true"},
      {b.or_(b.val(false), b.val(false)), "false"},
      {b.and_(b.is_eq(b.var(Var::Principal), x), b.val(false)), "(principal == context.x) && false"},
      {b.or_(b.val(true), x), "true || context.x"},
      {b.noteq(x, y), "!(context.x == context.y)"},
      {b.greater(x, y), "!(context.x <= context.y)"},
      {b.greatereq(x, y), "!(context.x < context.y)"},
      {b.is_in_entity_type(b.var(Var::Resource), EntityType(Name::parse("Ns::Photo").value()),
                           b.val(EntityUID::make(EntityType(Name::unqualified("Album")), "a"))),
       "(resource is Ns::Photo) && (resource in Album::\"a\")"},
  };
  for (const Case& c : cases) EXPECT_EQ(print_expr(c.built), c.printed);
}

TEST(ExprBuilder, AttributePathHasIsALeftFoldedConjunction) {
  const SourceText src = make_source("principal has a.b.c");
  const ExprBuilder b(Loc::from_range(src, 0, src->size()));
  const Str path[] = {"a", "b", "c"};
  Expr e = b.has_attr_path(b.var(Var::Principal), path);
  EXPECT_EQ(print_expr(e), "(principal has a) && (principal.a has b) && (principal.a.b has c)");
  // Every node built carries the builder's location.
  std::vector<const Expr*> todo{&e};
  std::size_t nodes = 0;
  // A depth-first walk over an explicit stack of node pointers.
  while (!todo.empty()) {
    const Expr* n = todo.back();
    todo.pop_back();
    ++nodes;
    ASSERT_TRUE(n->loc.has_value());
    EXPECT_EQ(n->loc->snippet(), "principal has a.b.c");
    for_each_child(*n, [&](const Expr& c) { todo.push_back(&c); });
  }
  // The tree has two And nodes, three has tests, three attribute reads and three principal
  // references, which makes 11.
  EXPECT_EQ(nodes, 11u);
  const Str one[] = {"a"};
  // A one-name path is a plain has test with no conjunction.
  EXPECT_EQ(print_expr(b.has_attr_path(b.var(Var::Context), one)), "context has a");
}

TEST(ExprBuilder, RecordsAreSortedAndRefuseDuplicateKeys) {
  const ExprBuilder b;
  std::vector<std::pair<Str, Expr>> entries;
  entries.emplace_back("b", b.val(std::int64_t{1}));
  entries.emplace_back("a b", b.val(std::int64_t{2}));
  entries.emplace_back("A", b.val(std::int64_t{3}));
  auto r = b.record(std::move(entries));
  ASSERT_TRUE(r.has_value());
  // Keys sort by bytes: "A" (0x41) comes before "a b", which comes before "b". The key with a
  // space prints quoted.
  EXPECT_EQ(print_expr(*r), "{A: 3, \"a b\": 2, b: 1}");

  std::vector<std::pair<Str, Expr>> dup;
  dup.emplace_back("a", b.val(std::int64_t{1}));
  dup.emplace_back("a", b.val(std::int64_t{2}));
  auto refused = b.record(std::move(dup));
  ASSERT_FALSE(refused.has_value());
  // The default context completes the message.
  EXPECT_EQ(refused.error().message, "duplicate key `a` in record literal");
}

}  // namespace
}  // namespace cedar
