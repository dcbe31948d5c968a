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

Request request() { return Request{uid("User::\"alice\""), uid("Action::\"view\""), uid("Doc::\"d\""), Value::record({})}; }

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
  EXPECT_EQ(ctx.error(), "context build: duplicate key `a` in context");
  auto bad = build_context({{"d", b.call_extension_fn(Name::unqualified("decimal"), [&] {
                              std::vector<Expr> a;
                              a.push_back(b.val(Str("1e+16")));
                              return a;
                            }())}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(parse_uid_checked("User::").error().substr(0, 27), "malformed entity uid `User:");
}

}  // namespace
}  // namespace cedar
