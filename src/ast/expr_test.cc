/*
 * Tests the expression tree's copy, equality, debug text, operator codes, nesting depth and
 * bottom-up fold, and the tags of MacroBody. Builder helpers wrap each node kind with a span that
 * defaults to empty. sample() builds one tree that the copy and equality tests clone and then
 * change in place through get_if and mut(). The chain tests build kChain-link trees to check that
 * copy, compare, drop, depth and fold all finish at that depth.
 */
#include "src/ast/expr.h"
#include "src/ast/expr_internal.h"

#include <gtest/gtest.h>

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/allocation_counter.h"
#include "platform/cedar/uid.h"
#include "src/ast/macro_body.h"

namespace quorrel::ast {
namespace {

namespace temporal = extension::temporal;

// Each builder moves its children into Box<Expr> parts; the default Span{} prints as @0..0 in
// debug_string, as the DebugString test expects.
Expr lit(cedar::Literal value, Span span = {}) { return Expr(ExprKind{ExprKind::Lit{std::move(value)}}, span); }
Expr var(cedar::Var v, Span span = {}) { return Expr(ExprKind{ExprKind::Var{v}}, span); }
Expr param(std::string name, Span span = {}) { return Expr(ExprKind{ExprKind::Param{std::move(name)}}, span); }
Expr binary(BinaryOp op, Expr lhs, Expr rhs, Span span = {}) {
  return Expr(ExprKind{ExprKind::Binary{op, Box<Expr>(std::move(lhs)), Box<Expr>(std::move(rhs))}}, span);
}
Expr unary(UnaryOp op, Expr operand, Span span = {}) {
  return Expr(ExprKind{ExprKind::Unary{op, Box<Expr>(std::move(operand))}}, span);
}
Expr get_attr(Expr e, std::string attr, Span span = {}) {
  return Expr(ExprKind{ExprKind::GetAttr{Box<Expr>(std::move(e)), std::move(attr)}}, span);
}
Expr set(std::vector<Expr> elements, Span span = {}) {
  return Expr(ExprKind{ExprKind::Set{std::move(elements)}}, span);
}

// A type name that fails to parse is reported as a test failure together with the text.
cedar::EntityType entity_type(std::string_view text) {
  auto t = cedar::EntityType::parse(text);
  EXPECT_TRUE(t.has_value()) << text;
  return *t;
}

// Returns a reference-counted handle; EntityUidsAreSharedByTheCopy counts its holders.
cedar::EntityUIDRef uid(std::string_view type, std::string_view id) {
  return cedar::EntityUID::make(entity_type(type), cedar::Str(id));
}

// The `in` operand is boxed only when one is given, so std::nullopt makes an Is node with no `in`
// part.
Expr is(Expr e, std::string_view type, std::optional<Expr> in, Span span = {}) {
  std::optional<Box<Expr>> boxed;
  if (in) boxed.emplace(std::move(*in));
  return Expr(
      ExprKind{ExprKind::Is{Box<Expr>(std::move(e)), Box<cedar::EntityType>(entity_type(type)), std::move(boxed)}},
      span);
}

// Each call builds an equal value, so tests compare against a fresh call; the last constructor
// argument is the end that the equality test bumps to 46.
temporal::Temporal temporal_block() {
  using namespace temporal;
  Condition cond(ConditionKind{ConditionKind::Comparison{Term{Term::Var{"x"}}, Term{Term::Long{3}}, CmpOp::Gt}},
                 Span{0, 5});
  return Temporal{std::move(cond), 40, 45};
}

// One tree with every kind of node.
Expr sample() {
  // Inserted as b, a, if, but std::map keeps keys sorted, so the record iterates as a, b, if.
  std::map<std::string, Expr> entries;
  entries.emplace("b", lit(std::int64_t{2}, {30, 31}));
  entries.emplace("a", set({}, {25, 27}));
  entries.emplace("if", param("p", {33, 35}));
  std::vector<Expr> args;
  args.push_back(lit(cedar::Str("s"), {50, 53}));
  args.push_back(Expr(ExprKind{ExprKind::Slot{cedar::SlotId::Resource}}, {54, 63}));
  Expr call(ExprKind{ExprKind::Call{"Ns::provider", std::move(args)}}, {40, 64});
  Expr method(ExprKind{ExprKind::MethodCall{Box<Expr>(std::move(call)), "lookup", {}}}, {40, 73});
  Expr like(ExprKind{ExprKind::Like{Box<Expr>(var(cedar::Var::Context, {80, 87})),
                                    {cedar::PatternElem::literal('a'), cedar::PatternElem::wildcard()}}},
            {80, 97});
  Expr has(ExprKind{ExprKind::Has{Box<Expr>(var(cedar::Var::Principal, {100, 109})), {"a", "b"}}}, {100, 119});
  // has, like and method are passed as lvalues, so the If node boxes copies of them.
  Expr cond(ExprKind{ExprKind::If{Box<Expr>(has), Box<Expr>(like), Box<Expr>(method)}}, {0, 120});
  // Tests reach elements by position: 0 is the If, 1 the Record, 2 the Is with `in`, 4 the
  // temporal block, and 6 the GetAttr.
  std::vector<Expr> elements;
  elements.push_back(std::move(cond));
  elements.push_back(Expr(ExprKind{ExprKind::Record{std::move(entries)}}, {20, 36}));
  elements.push_back(is(var(cedar::Var::Resource), "Ns::Photo", lit(uid("Album", "a")), {130, 160}));
  elements.push_back(is(var(cedar::Var::Resource), "Photo", std::nullopt, {161, 178}));
  elements.push_back(Expr(ExprKind{ExprKind::TemporalBlock{Box<temporal::Temporal>(temporal_block())}}, {31, 46}));
  elements.push_back(unary(UnaryOp::Not, binary(BinaryOp::In, var(cedar::Var::Action), lit(uid("Action", "view")))));
  elements.push_back(get_attr(var(cedar::Var::Context), "x", {180, 189}));
  return set(std::move(elements), {0, 200});
}

TEST(ExprTest, CopiesAreEqualAndIndependent) {
  const Expr original = sample();
  Expr copy = original.clone();
  EXPECT_EQ(copy, original);
  EXPECT_EQ(debug_string(copy), debug_string(original));

  // Rename the parameter and replace a child in the copy; the original keeps
  // its own.
  auto& elements = copy.kind.get_if<ExprKind::Set>()->elements;
  auto& record = elements[1].kind.get_if<ExprKind::Record>()->entries;
  record.at("if").kind.get_if<ExprKind::Param>()->name = "q";
  auto& cond = *elements[0].kind.get_if<ExprKind::If>();
  *cond.then_expr.mut() = lit(true);
  cond.else_expr.mut()->kind.get_if<ExprKind::MethodCall>()->method = "other";
  auto& block = *elements[4].kind.get_if<ExprKind::TemporalBlock>()->temporal.mut();
  block.condition.kind.get_if<temporal::ConditionKind::Comparison>()->rhs = temporal::Term{temporal::Term::Long{4}};
  EXPECT_NE(copy, original);
  const auto& orig_elements = original.kind.get_if<ExprKind::Set>()->elements;
  EXPECT_EQ(orig_elements[1].kind.get_if<ExprKind::Record>()->entries.at("if").kind.get_if<ExprKind::Param>()->name,
            "p");
  const auto& orig_cond = *orig_elements[0].kind.get_if<ExprKind::If>();
  EXPECT_TRUE(orig_cond.then_expr->kind.is<ExprKind::Like>());
  EXPECT_EQ(orig_cond.else_expr->kind.get_if<ExprKind::MethodCall>()->method, "lookup");
  EXPECT_EQ(*orig_elements[4].kind.get_if<ExprKind::TemporalBlock>()->temporal, temporal_block());
  // The original must still print exactly like a newly built sample.
  EXPECT_EQ(debug_string(original), debug_string(sample()));
}

TEST(ExprTest, EqualityLooksAtEveryPartAndSpan) {
  const Expr base = sample();
  // Each variant changes exactly one thing: the outer span's end, the `in` of element 2, the
  // attribute of element 6, the temporal block's end, or the number of elements.
  std::vector<Expr> variants;
  {
    Expr e = base.clone();
    e.span.end = 201;
    variants.push_back(std::move(e));
  }
  {
    Expr e = base.clone();
    e.kind.get_if<ExprKind::Set>()->elements[2].kind.get_if<ExprKind::Is>()->in.reset();
    variants.push_back(std::move(e));
  }
  {
    Expr e = base.clone();
    e.kind.get_if<ExprKind::Set>()->elements[6].kind.get_if<ExprKind::GetAttr>()->attr = "y";
    variants.push_back(std::move(e));
  }
  {
    Expr e = base.clone();
    auto& t = *e.kind.get_if<ExprKind::Set>()->elements[4].kind.get_if<ExprKind::TemporalBlock>()->temporal.mut();
    t.end = 46;
    variants.push_back(std::move(e));
  }
  {
    Expr e = base.clone();
    e.kind.get_if<ExprKind::Set>()->elements.pop_back();
    variants.push_back(std::move(e));
  }
  for (const Expr& v : variants) EXPECT_NE(v, base) << debug_string(v);
  // Literals compare by value: a separately made uid with the same type and id
  // is equal.
  EXPECT_EQ(lit(uid("User", "a")), lit(uid("User", "a")));
  EXPECT_NE(lit(uid("User", "a")), lit(uid("User", "b")));
  // Literals of different kinds are unequal, even for 1 and true.
  EXPECT_NE(lit(std::int64_t{1}), lit(true));
}

TEST(ExprTest, EntityUidsAreSharedByTheCopy) {
  cedar::EntityUIDRef shared = uid("Ns::User", "alice");
  std::optional<Expr> source = lit(shared, {0, 17});
  Expr copy = source->clone();
  // Three handles exist before this reset: this local one, the one in the source literal, and the
  // one in the copy. After it, two remain.
  shared.reset();
  const auto* copied = std::get_if<cedar::EntityUIDRef>(&copy.kind.get_if<ExprKind::Lit>()->value);
  const auto* original = std::get_if<cedar::EntityUIDRef>(&source->kind.get_if<ExprKind::Lit>()->value);
  ASSERT_NE(copied, nullptr);
  ASSERT_NE(original, nullptr);
  EXPECT_EQ(copied->get(), original->get());
  // Both literals point at the same uid object, which shows the clone did not make a new uid.
  EXPECT_EQ(copied->use_count(), 2);
  // With the source literal gone, the copy holds the only handle, and the uid is still readable.
  source.reset();
  EXPECT_EQ(copied->use_count(), 1);
  // The id is printed in double quotes after the type path.
  EXPECT_EQ((*copied)->to_string(), "Ns::User::\"alice\"");
}

TEST(ExprTest, IsTypeSharesItsNamespacePathAndLocation) {
  auto src = cedar::make_source("resource is Ns::Photo");
  // Bytes 12..21 of "resource is Ns::Photo" skip "resource " (9) and "is " (3), then cover the 9
  // bytes of "Ns::Photo"; snippet() reads that range back.
  cedar::EntityType type = entity_type("Ns::Photo").with_loc(cedar::Loc::from_range(src, 12, 21));
  Expr e(ExprKind{ExprKind::Is{Box<Expr>(var(cedar::Var::Resource)), Box<cedar::EntityType>(type), std::nullopt}},
         {0, 21});
  Expr copy = e.clone();
  const auto& a = *e.kind.get_if<ExprKind::Is>()->entity_type;
  const auto& b = *copy.kind.get_if<ExprKind::Is>()->entity_type;
  // The copy's type name shares its namespace path object with the original's.
  EXPECT_EQ(a.name().shared_path(), b.name().shared_path());
  ASSERT_TRUE(b.loc().has_value());
  EXPECT_EQ(b.loc()->src, src);
  EXPECT_EQ(b.loc()->snippet(), "Ns::Photo");
  EXPECT_FALSE(copy.kind.get_if<ExprKind::Is>()->in.has_value());
}

TEST(ExprTest, EmptyListsAndRecordOrder) {
  // Empty lists and records must survive a clone and print the same.
  for (const Expr& e : {set({}), Expr(ExprKind{ExprKind::Record{}}, {}), Expr(ExprKind{ExprKind::Call{"m", {}}}, {})}) {
    Expr copy = e.clone();
    EXPECT_EQ(copy, e);
    EXPECT_EQ(debug_string(copy), debug_string(e));
  }
  std::map<std::string, Expr> entries;
  // The keys cover upper case, a two-byte UTF-8 character, a prefix ("a" before "aa") and the
  // empty string.
  for (std::string key : {"b", "a", "B", "\xc3\xa9", "aa", ""}) entries.emplace(key, lit(true));
  Expr record(ExprKind{ExprKind::Record{std::move(entries)}}, {});
  Expr copy = record.clone();
  std::vector<std::string> keys;
  for (const auto& [key, value] : copy.kind.get_if<ExprKind::Record>()->entries) keys.push_back(key);
  // std::string compares bytes as unsigned char, so "" comes first, 'B' (0x42) sorts before 'a',
  // and the 0xc3 lead byte sorts after 'b'.
  EXPECT_EQ(keys, (std::vector<std::string>{"", "B", "a", "aa", "b", "\xc3\xa9"}));

  std::vector<Expr> list;
  list.push_back(param("a"));
  list.push_back(param("b"));
  std::vector<Expr> copied = clone_list(list);
  EXPECT_EQ(copied, list);
  // clone_list allocates exactly the source length: two elements give a capacity of 2.
  EXPECT_EQ(copied.capacity(), 2u);
}

TEST(ExprTest, DebugString) {
  Expr e = binary(BinaryOp::And, var(cedar::Var::Principal, {0, 9}), lit(true, {13, 17}), {0, 17});
  // The format is Kind@start..end(parts), with children printed recursively in the same form.
  EXPECT_EQ(debug_string(e), "Binary@0..17(And, Var@0..9(principal), Lit@13..17(true))");
  EXPECT_EQ(debug_string(is(var(cedar::Var::Resource), "A::B", lit(uid("G", "g")))),
            "Is@0..0(Var@0..0(resource), A::B, in Lit@0..0(G::\"g\"))");
  // A Param prints with its `?`, and an attribute name is quoted, so the space stays visible.
  EXPECT_EQ(debug_string(get_attr(param("x"), "a b")), "GetAttr@0..0(Param@0..0(?x), \"a b\")");
  // A quote inside a string literal is escaped with a backslash in the output.
  EXPECT_EQ(debug_string(lit(cedar::Str("q\""))), "Lit@0..0(\"q\\\"\")");
}

TEST(ExprTest, OperatorCodes) {
  // Pins the numeric codes of both operator enums and the variant index of Param; reordering
  // either enum or the ExprKind alternatives breaks this test.
  EXPECT_EQ(static_cast<int>(UnaryOp::Ip), 6);
  EXPECT_EQ(static_cast<int>(BinaryOp::In), 11);
  EXPECT_EQ(static_cast<int>(BinaryOp::DurationSince), 19);
  EXPECT_EQ(op_name(UnaryOp::ToMilliseconds), "ToMilliseconds");
  EXPECT_EQ(op_name(BinaryOp::GreaterThanOrEqual), "GreaterThanOrEqual");
  EXPECT_EQ(ExprKind{ExprKind::Param{"x"}}.v.index(), 15u);
}

// Chains as deep as flat input makes them: copy, compare and drop must not
// recurse per link.
constexpr int kChain = 100000;

TEST(ExprTest, DroppingATreeThatSharesAChainAllocatesNothing) {
  Expr e = var(cedar::Var::Context);
  // Builds a 1000-link left-leaning Or chain.
  for (int i = 0; i < 1000; ++i) e = binary(BinaryOp::Or, std::move(e), lit(true), {});
  const Box<Expr> chain(std::move(e));
  // chain is passed twice as an lvalue, so both operands hold the same box.
  std::optional<Expr> sharing(Expr(ExprKind{ExprKind::Binary{BinaryOp::And, chain, chain}}, {}));
  quorrel::testing::AllocationCounter allocations;
  // Dropping the And node must not allocate. Afterwards the test's `chain` is the box's only
  // holder.
  sharing.reset();
  EXPECT_EQ(allocations.count(), 0u);
  EXPECT_TRUE(chain.unique());
}

TEST(ExprTest, LongChainsCopyCompareAndDropWithoutRecursion) {
  std::vector<Expr> chains;
  {
    Expr e = var(cedar::Var::Context);
    // Each link gets its own span end, so the copy and the comparison also have to carry the spans
    // of all 100000 links.
    for (int i = 0; i < kChain; ++i) e = binary(BinaryOp::Or, std::move(e), lit(true), {0, std::uint64_t(i)});
    chains.push_back(std::move(e));
  }
  {
    Expr e = var(cedar::Var::Context);
    for (int i = 0; i < kChain; ++i) e = unary(UnaryOp::Not, std::move(e));
    chains.push_back(std::move(e));
  }
  {
    Expr e = var(cedar::Var::Context);
    for (int i = 0; i < kChain; ++i) e = get_attr(std::move(e), "a");
    chains.push_back(std::move(e));
  }
  {
    // Nested lists hold their elements by value.
    Expr e = var(cedar::Var::Context);
    for (int i = 0; i < kChain; ++i) {
      std::vector<Expr> one;
      one.push_back(std::move(e));
      e = set(std::move(one));
    }
    chains.push_back(std::move(e));
  }
  {
    Expr e = var(cedar::Var::Context);
    for (int i = 0; i < kChain; ++i) {
      std::map<std::string, Expr> one;
      one.emplace("k", std::move(e));
      e = Expr(ExprKind{ExprKind::Record{std::move(one)}}, {});
    }
    chains.push_back(std::move(e));
  }
  // Each chain is checked the same way: a clone must compare equal, and a clone changed only at
  // its deepest node must not.
  for (const Expr& chain : chains) {
    Expr copy = chain.clone();
    EXPECT_TRUE(copy == chain);
    // A copy that differs only at the bottom of the chain.
    Expr changed = chain.clone();
    Expr* node = &changed;
    // Follows the one child of Unary, GetAttr, Set and Record nodes, or the lhs of a Binary, down
    // to the bottom Var, which has no child here.
    while (true) {
      Expr* next = nullptr;
      if (auto* b = node->kind.get_if<ExprKind::Binary>()) next = b->lhs.mut();
      if (auto* u = node->kind.get_if<ExprKind::Unary>()) next = u->operand.mut();
      if (auto* g = node->kind.get_if<ExprKind::GetAttr>()) next = g->expr.mut();
      if (auto* s = node->kind.get_if<ExprKind::Set>()) next = &s->elements[0];
      if (auto* r = node->kind.get_if<ExprKind::Record>()) next = &r->entries.begin()->second;
      if (next == nullptr) break;
      node = next;
    }
    // Replacing the bottom Var with another variable changes only the deepest node.
    node->kind = ExprKind{ExprKind::Var{cedar::Var::Principal}};
    EXPECT_FALSE(changed == chain);
    // Changing `changed` must leave the separate copy equal to the chain.
    EXPECT_TRUE(copy == chain);
  }
  // Dropping: the copies share nothing with what is dropped first.
  chains.clear();
}

TEST(ExprTest, NestingDepthCountsAChainAsOneLevel) {
  const Expr a = var(cedar::Var::Context);
  // Builds the left-leaning `a op1 a op2 a ...`, applying ops in order.
  auto chain = [&](std::vector<BinaryOp> ops) {
    Expr e = a;
    for (BinaryOp op : ops) e = binary(op, std::move(e), a);
    return e;
  };
  struct Case {
    const char* what;
    Expr expr;
    std::size_t depth;
  };
  std::vector<Case> cases;
  // Depth counts a leaf as 1. A spine of chaining operators adds one level, so `a || a || a` is 2.
  // A different operator on top, a comparison, a right-hand nest or a unary each adds another
  // level.
  cases.push_back({"a leaf", a, 1});
  cases.push_back({"a || a || a", chain({BinaryOp::Or, BinaryOp::Or}), 2});
  cases.push_back({"a + a - a", chain({BinaryOp::Add, BinaryOp::Sub}), 2});
  cases.push_back({"(a || a) && a", chain({BinaryOp::Or, BinaryOp::And}), 3});
  cases.push_back({"(a * a) + a", chain({BinaryOp::Mul, BinaryOp::Add}), 3});
  cases.push_back({"(a < a) < a: comparisons do not chain", chain({BinaryOp::Lt, BinaryOp::Lt}), 3});
  cases.push_back({"a || (a || a): the right operand nests", binary(BinaryOp::Or, a, binary(BinaryOp::Or, a, a)), 3});
  cases.push_back({"!!a", unary(UnaryOp::Not, unary(UnaryOp::Not, a)), 3});
  Expr long_chain = a;
  for (int i = 0; i < kChain; ++i) long_chain = binary(BinaryOp::And, std::move(long_chain), unary(UnaryOp::Not, a));
  // The 100000-link && spine counts once, each `!a` adds a level, and the leaf adds one more: 1 +
  // 1 + 1 = 3.
  cases.push_back({"a && !a && ... && !a", std::move(long_chain), 3});
  for (const Case& c : cases) EXPECT_EQ(nesting_depth(c.expr), c.depth) << c.what;
}

TEST(ExprTest, FoldBottomUpVisitsChildrenFirstAndStopsAtTheFirstError) {
  // `!(a || ?p) || ?q`, folded into the texts of its leaves.
  const Expr tree = binary(
      BinaryOp::Or, unary(UnaryOp::Not, binary(BinaryOp::Or, var(cedar::Var::Principal), param("p"))), param("q"));
  std::vector<std::string> visited;
  // Turns a Var into "v" and a Param into "?name"; any other node concatenates its children's
  // values in order.
  auto leaves = [&](const Expr& e, std::span<std::string> children) -> std::expected<std::string, std::string> {
    visited.push_back(std::string(e.kind.name()));
    if (const auto* p = e.kind.get_if<ExprKind::Param>()) return "?" + p->name;
    std::string out;
    for (const std::string& child : children) out += child;
    return e.kind.is<ExprKind::Var>() ? "v" : out;
  };
  auto all = [](const Expr&) { return true; };
  // Children are folded before their parent, left before right. The inner Binary yields "v?p", the
  // Unary passes it up, and the root appends "?q".
  EXPECT_EQ((fold_bottom_up<std::string, std::string>(tree, all, leaves)), "v?p?q");
  EXPECT_EQ(visited, (std::vector<std::string>{"Var", "Param", "Binary", "Unary", "Param", "Binary"}));
  // A node not descended into gets no values; its children are not visited.
  visited.clear();
  auto not_under_unary = [](const Expr& e) { return !e.kind.is<ExprKind::Unary>(); };
  // The Unary is still visited, but it is not descended into, so it gets no child values and
  // yields "". The result is only "?q".
  EXPECT_EQ((fold_bottom_up<std::string, std::string>(tree, not_under_unary, leaves)), "?q");
  EXPECT_EQ(visited, (std::vector<std::string>{"Unary", "Param", "Binary"}));
  // The first failure in that order ends the walk.
  visited.clear();
  auto refuse_params = [&](const Expr& e, std::span<std::string> children) -> std::expected<std::string, std::string> {
    if (const auto* p = e.kind.get_if<ExprKind::Param>()) return std::unexpected(p->name);
    return leaves(e, children);
  };
  EXPECT_EQ((fold_bottom_up<std::string, std::string>(tree, all, refuse_params)), std::unexpected("p"));
  // Var is visited first. The Param ?p then fails before `leaves` is called for it, so nothing
  // after Var is recorded, and the error carries the name "p".
  EXPECT_EQ(visited, (std::vector<std::string>{"Var"}));
  // A chain far deeper than the native stack allows a recursive fold.
  Expr chain = var(cedar::Var::Context);
  for (int i = 0; i < kChain; ++i) chain = binary(BinaryOp::Or, std::move(chain), lit(true));
  auto count = [](const Expr&, std::span<std::size_t> children) -> std::expected<std::size_t, std::string> {
    std::size_t n = 1;
    for (std::size_t c : children) n += c;
    return n;
  };
  // Each link adds one Binary and one Lit to the bottom Var: 100000 * 2 + 1 nodes.
  EXPECT_EQ((fold_bottom_up<std::size_t, std::string>(chain, all, count)), std::size_t(2 * kChain + 1));
}

TEST(MacroBodyTest, TemporalFormsKeepTheirTags) {
  using namespace temporal;
  Condition cond(ConditionKind{ConditionKind::Param{"p", 0}}, Span{0, 2});
  // from_temporal keeps a Condition under tag 1 and an AggExpr under tag 2.
  MacroBody c = MacroBody::from_temporal(std::variant<Condition, AggExpr>(std::in_place_type<Condition>, cond));
  EXPECT_TRUE(c.is<MacroBody::TemporalCondition>());
  EXPECT_EQ(*c.get_if<MacroBody::TemporalCondition>(), cond);
  AggExpr agg{AggExprKind{AggExprKind::Count{{}, Box<Condition>(cond)}}, Span{0, 9}};
  MacroBody a = MacroBody::from_temporal(std::variant<Condition, AggExpr>(std::in_place_type<AggExpr>, agg));
  EXPECT_TRUE(a.is<MacroBody::TemporalAgg>());
  MacroBody e{param("x")};
  EXPECT_TRUE(e.is<MacroBody::Cedar>());
  // clone copies the whole variant, so renaming the copy's parameter leaves e's parameter as "x".
  MacroBody copy = e.clone();
  EXPECT_EQ(copy, e);
  copy.get_if<MacroBody::Cedar>()->kind.get_if<ExprKind::Param>()->name = "y";
  EXPECT_EQ(e.get_if<MacroBody::Cedar>()->kind.get_if<ExprKind::Param>()->name, "x");
}

}  // namespace
}  // namespace quorrel::ast
