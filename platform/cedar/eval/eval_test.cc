#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/cedar/builder.h"
#include "platform/cedar/eval/api.h"
#include "platform/cedar/eval/authorizer.h"
#include "platform/cedar/eval/evaluator.h"

namespace cedar {
namespace {

EntityUIDRef uid(std::string_view text) { return *parse_uid_checked(text); }

StaticPolicy policy(std::string id, Effect effect, Expr cond) {
  Template t;
  t.id = std::move(id);
  t.effect = effect;
  t.condition = std::move(cond);
  return *StaticPolicy::from_template(std::move(t));
}

Request request() {
  return Request{uid("User::\"alice\""), uid("Action::\"view\""), uid("Doc::\"d\""), Value::record({})};
}

TEST(Authorizer, ForbidOverridesPermitAndErrorsAreSkipped) {
  ExprBuilder b;
  PolicySet set;
  ASSERT_TRUE(set.add(policy("p", Effect::Permit, b.val(true))).has_value());
  ASSERT_TRUE(set.add(policy("f_err", Effect::Forbid, b.add(b.val(std::int64_t{1}), b.val(Str("a"))))).has_value());
  Entities entities;
  Response r = is_authorized(request(), set, entities);
  EXPECT_EQ(r.decision, Decision::Allow);
  EXPECT_EQ(r.reason, std::vector<std::string>{"p"});
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_EQ(r.errors[0].to_string(), "error while evaluating policy `f_err`: type error: expected long, got string");

  ASSERT_TRUE(set.add(policy("f", Effect::Forbid, b.val(true))).has_value());
  r = is_authorized(request(), set, entities);
  EXPECT_EQ(r.decision, Decision::Deny);
  EXPECT_EQ(r.reason, std::vector<std::string>{"f"});
}

TEST(Evaluator, HierarchyAndMissingEntities) {
  auto ents = Entities::from_entities({Entity::make(uid("User::\"alice\""), {}, {uid("Group::\"a\"")}),
                                       Entity::make(uid("Group::\"a\""), {}, {uid("Group::\"b\"")})});
  ASSERT_TRUE(ents.has_value());
  Request req = request();
  Evaluator ev(req, *ents);
  ExprBuilder b;
  EXPECT_EQ(*ev.eval(b.is_in(b.var(Var::Principal), b.val(uid("Group::\"b\"")))), Value(true));
  Entities none;
  Evaluator ev2(req, none);
  EXPECT_EQ(*ev2.eval(b.is_in(b.var(Var::Principal), b.val(uid("Group::\"b\"")))), Value(false));
  EXPECT_EQ(ev2.eval(b.get_attr(b.var(Var::Principal), "x")).error().message,
            "entity `User::\"alice\"` does not exist");
}

TEST(Evaluator, SetsCompareAsSets) {
  ExprBuilder b;
  auto set = [&](std::vector<std::int64_t> xs) {
    std::vector<Expr> elems;
    for (auto x : xs) elems.push_back(b.val(x));
    return b.set(std::move(elems));
  };
  Entities none;
  Request req = request();
  Evaluator ev(req, none);
  EXPECT_EQ(*ev.eval(b.is_eq(set({1, 2}), set({2, 1, 1}))), Value(true));
}

TEST(Evaluator, LongChainsDoNotRecurse) {
  ExprBuilder b;
  Expr e = b.val(std::int64_t{0});
  for (int i = 0; i < 50000; ++i) e = b.add(std::move(e), b.val(std::int64_t{1}));
  Entities none;
  Request req = request();
  EXPECT_EQ(*Evaluator(req, none).eval(e), Value(std::int64_t{50000}));
}

TEST(Entities, DuplicatesAndIdenticalReadds) {
  Entities set;
  ASSERT_TRUE(set.add_entities({Entity::make(uid("User::\"alice\""), {}, {})}).has_value());
  EXPECT_TRUE(set.add_entities({Entity::make(uid("User::\"alice\""), {}, {})}).has_value());
  auto r = set.add_entities({Entity::make(uid("User::\"alice\""), {{Str("a"), Value(true)}}, {})});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "duplicate entity entry `User::\"alice\"`");
}

TEST(Api, ContextRefusesRepeatedNames) {
  ExprBuilder b;
  auto ctx = build_context({{"a", b.val(true)}, {"a", b.val(false)}});
  ASSERT_FALSE(ctx.has_value());
  EXPECT_EQ(ctx.error().message, "context build: duplicate key `a` in context");
  auto bad = build_context({{"d", b.call_extension_fn(Name::unqualified("decimal"), [&] {
                               std::vector<Expr> a;
                               a.push_back(b.val(Str("1e+16")));
                               return a;
                             }())}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(parse_uid_checked("User::").error().message.substr(0, 27), "malformed entity uid `User:");
}

TEST(Api, EntityRecordFailures) {
  ExprBuilder b;
  auto decimal = [&](std::string text) {
    std::vector<Expr> args;
    args.push_back(b.val(Str(std::move(text))));
    return b.call_extension_fn(Name::unqualified("decimal"), std::move(args));
  };
  struct Case {
    EntityInput input;
    std::string error;
  } cases[] = {
      {{"User::alice", {}, {}, {}}, "bad entity uid `User::alice`: "},
      {{"User::\"a\"", {}, {"Group::"}, {}}, "bad parent uid `Group::`: "},
      {{"User::\"a\"", {{"d", decimal("1.23456")}}, {}, {}},
       "entity attribute: failed to evaluate attribute `d` of `User::\"a\"`: error while evaluating `decimal` "
       "extension function: too many digits after the decimal in `1.23456`"},
  };
  for (const auto& c : cases) {
    auto e = build_entity(c.input);
    ASSERT_FALSE(e.has_value()) << c.input.uid_text;
    EXPECT_EQ(e.error().message.substr(0, c.error.size()), c.error);
  }
}

TEST(Api, ScopeEntities) {
  ExprBuilder b;
  const EntityUID alice = *uid("User::\"a\"");
  // Principal and resource the same uid: the bare entity is added once.
  auto same = build_entities({}, alice, alice, nullptr);
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->size(), 1u);
  // A record under a non-canonical key does not stand for the scope entity;
  // with attributes it collides with the bare one.
  std::vector<EntityInput> records{{"User :: \"a\"", {{"x", b.val(true)}}, {}, {}}};
  auto clash = build_entities(records, alice, *uid("Doc::\"d\""), nullptr);
  ASSERT_FALSE(clash.has_value());
  EXPECT_EQ(clash.error().message, "scope entities: duplicate entity entry `User::\"a\"`");
}

TEST(Api, ValueToExprReadsBack) {
  const Value values[] = {
      Value(true),
      Value(std::int64_t{INT64_MIN}),
      Value(Str("a\"b")),
      Value(uid("Ns::User::\"x\"")),
      Value(Decimal{INT64_MIN}),
      Value(Decimal{-5000}),
      Value(*parse_ipaddr("10.0.0.1/24")),
      Value(*parse_ipaddr("ff02::1")),
      Value(Datetime{-1}),
      Value(Duration{INT64_MIN}),
      Value::set({Value(std::int64_t{2}), Value(std::int64_t{1})}),
      Value::record({{Str("b"), Value::set({})}, {Str("a"), Value::record({})}}),
  };
  for (const Value& v : values) {
    auto back = eval_restricted(value_to_expr(v));
    ASSERT_TRUE(back.has_value()) << value_to_string(v) << ": " << back.error().message;
    EXPECT_EQ(*back, v) << value_to_string(v);
  }
}

// The clauses of a policy are joined to the right, `c1 && (c2 && c3)`: any
// number of them is evaluated, with the usual short circuit and type errors.
TEST(Evaluator, LongRightNestedConjunctions) {
  ExprBuilder b;
  auto chain = [&](Expr last) {
    Expr e = std::move(last);
    for (int i = 0; i < 5000; ++i) e = b.and_(b.is_eq(b.val(std::int64_t{1}), b.val(std::int64_t{1})), std::move(e));
    return e;
  };
  Entities none;
  Request req = request();
  Evaluator ev(req, none);
  EXPECT_EQ(*ev.eval(chain(b.val(true))), Value(true));
  EXPECT_EQ(*ev.eval(chain(b.val(false))), Value(false));
  auto wrong = ev.eval(chain(b.val(std::int64_t{1})));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message, "type error: expected bool, got long");
  // A false link ends the walk before the ill-typed operand.
  EXPECT_EQ(*ev.eval(b.and_(b.val(true),
                            b.and_(b.is_eq(b.val(std::int64_t{1}), b.val(std::int64_t{2})), b.val(std::int64_t{1})))),
            Value(false));
  EXPECT_EQ(*ev.eval(b.or_(b.is_eq(b.val(std::int64_t{1}), b.val(std::int64_t{2})),
                           b.or_(b.is_eq(b.val(std::int64_t{1}), b.val(std::int64_t{1})), b.val(std::int64_t{1})))),
            Value(true));
}

TEST(Evaluator, DeepNestingFailsInOrder) {
  ExprBuilder b;
  Expr deep = b.val(true);
  for (int i = 0; i < 5000; ++i) {
    std::vector<Expr> elems;
    elems.push_back(std::move(deep));
    deep = b.set(std::move(elems));
  }
  Entities none;
  Request req = request();
  auto r = Evaluator(req, none).eval(deep);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "recursion limit reached");
  auto restricted = eval_restricted(deep);
  ASSERT_FALSE(restricted.has_value());
  EXPECT_EQ(restricted.error().message, "recursion limit reached");
}

TEST(Entities, CyclesAreRefusedAndLeaveTheSetUnchanged) {
  Entities set;
  ASSERT_TRUE(set.add_entities({Entity::make(uid("G::\"a\""), {}, {uid("G::\"b\"")})}).has_value());
  auto r = set.add_entities({Entity::make(uid("G::\"b\""), {}, {uid("G::\"a\"")})});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message,
            "transitive closure computation/enforcement error: input graph has a cycle containing vertex `G::\"a\"`");
  EXPECT_EQ(set.size(), 1u);
  EXPECT_EQ(set.find(*uid("G::\"b\"")), nullptr);
}

// Ancestors are walked on demand: a long chain, a chain of diamonds (each
// entity with its parent and grandparent, where a walk without a visited set
// would take exponential time) and a ring refused by its smallest uid.
TEST(Entities, LongHierarchies) {
  constexpr int kLength = 20000;
  auto g = [](int i) { return uid(fmt::format("G::\"e{}\"", i)); };
  auto chain = [&](bool diamonds, std::vector<EntityUIDRef> top) {
    std::vector<Entity> out;
    for (int i = 0; i <= kLength; ++i) {
      std::vector<EntityUIDRef> parents = i < kLength ? std::vector<EntityUIDRef>{g(i + 1)} : top;
      if (diamonds && i + 2 <= kLength) parents.push_back(g(i + 2));
      out.push_back(Entity::make(g(i), {}, std::move(parents)));
    }
    return out;
  };
  for (bool diamonds : {false, true}) {
    auto set = Entities::from_entities(chain(diamonds, {uid("G::\"outside\"")}));
    ASSERT_TRUE(set.has_value());
    EXPECT_TRUE(set->is_ancestor(*g(0), *g(kLength)));
    EXPECT_TRUE(set->is_ancestor(*g(0), *uid("G::\"outside\"")));
    EXPECT_TRUE(set->is_ancestor(*g(kLength - 1), *g(kLength)));
    EXPECT_FALSE(set->is_ancestor(*g(kLength), *g(0)));
    EXPECT_FALSE(set->is_ancestor(*g(5), *g(5)));
    EXPECT_FALSE(set->is_ancestor(*g(0), *uid("G::\"nope\"")));
    EXPECT_FALSE(set->is_ancestor(*uid("G::\"outside\""), *g(0)));
  }
  Entities ring;
  auto r = ring.add_entities(chain(false, {g(7)}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message,
            "transitive closure computation/enforcement error: input graph has a cycle containing vertex `G::\"e10\"`");
  EXPECT_EQ(ring.size(), 0u);
}

}  // namespace
}  // namespace cedar
