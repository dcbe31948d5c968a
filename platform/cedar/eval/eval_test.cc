/*
 * Tests of the authorizer, evaluator, hinted record lookup, entity store and API builders. Several
 * compare a fast path against a plain reference run on the same input: planned policies against
 * the evaluator on every policy, the hinted lookup against the unhinted one, and
 * `context_from_parts` against `context_from_pairs`. Others use large inputs (a 50000-term sum,
 * 5000 nested sets, 5000 chained conjunctions, 20000-entity chains) to show the work is done
 * without deep recursion and without exponential walks, and check Cedar's exact error texts.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/cedar/builder.h"
#include "platform/cedar/eval/api.h"
#include "platform/cedar/eval/authorizer.h"
#include "platform/cedar/eval/evaluator.h"
#include "platform/cedar/eval/value_internal.h"

namespace cedar {
namespace {

// Dereferences without checking, so it is only for literal uid texts known to parse.
EntityUIDRef uid(std::string_view text) { return *parse_uid_checked(text); }

// Only id, effect and condition are set; the scope is left as `Template` gives it by default.
StaticPolicy policy(std::string id, Effect effect, Expr cond) {
  Template t;
  t.id = std::move(id);
  t.effect = effect;
  t.condition = std::move(cond);
  return *StaticPolicy::from_template(std::move(t));
}

// Every test starts from this request, alice viewing `Doc::"d"` with an empty record context, and
// changes fields of its copy.
Request request() {
  return Request{uid("User::\"alice\""), uid("Action::\"view\""), uid("Doc::\"d\""), Value::record({})};
}

// The failing forbid adds a long and a string, so it is skipped and reported while the permit
// still allows; once a satisfied forbid is present the reasons switch to the forbids alone.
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

// A policy whose scope names one uid is passed over on the uid's number when
// the request names another, and that part of its scope is met when the
// request names the same: the location must not count, the namespace must.
// An `in` constraint is met through the hierarchy (alice is in Group
// "staff", Doc "d" in Folder "root"), never by the uid's number.
TEST(Authorizer, ScopeUidsMatchByTypeAndIdOnly) {
  const SourceText src = make_source("User::\"alice\" Action::\"view\"");
  // Attaches a location in `src` to a uid so the cases can show that a located uid matches an
  // unlocated one.
  auto located = [&](std::string_view text) { return uid(text)->with_loc(Loc::from_range(src, 0, 14)); };
  struct Case {
    std::string name;
    EntityVarConstraint principal;
    ActionVarConstraint action;
    EntityVarConstraint resource;
    Decision decision;
  };
  // The first cases each use `Eq` against a uid differing from the request's only in location, id,
  // namespace or type; the `In` cases need the hierarchy built below.
  const Case cases[] = {
      {"principal located", scope::Eq{located("User::\"alice\"")}, scope::Any{}, scope::Any{}, Decision::Allow},
      {"principal other id", scope::Eq{uid("User::\"bob\"")}, scope::Any{}, scope::Any{}, Decision::Deny},
      {"principal namespaced", scope::Eq{uid("Ns::User::\"alice\"")}, scope::Any{}, scope::Any{}, Decision::Deny},
      {"action located", scope::Any{}, scope::ActionEq{located("Action::\"view\"")}, scope::Any{}, Decision::Allow},
      {"action other", scope::Any{}, scope::ActionEq{uid("Action::\"edit\"")}, scope::Any{}, Decision::Deny},
      {"resource", scope::Any{}, scope::Any{}, scope::Eq{uid("Doc::\"d\"")}, Decision::Allow},
      {"resource other type", scope::Any{}, scope::Any{}, scope::Eq{uid("Folder::\"d\"")}, Decision::Deny},
      {"resource in", scope::Any{}, scope::Any{}, scope::In{uid("Doc::\"d\"")}, Decision::Allow},
      {"principal in parent", scope::In{uid("Group::\"staff\"")}, scope::Any{}, scope::Any{}, Decision::Allow},
      {"principal in other", scope::In{uid("Group::\"admins\"")}, scope::Any{}, scope::Any{}, Decision::Deny},
      {"resource in parent", scope::Any{}, scope::Any{}, scope::In{uid("Folder::\"root\"")}, Decision::Allow},
      {"resource in other", scope::Any{}, scope::Any{}, scope::In{uid("Folder::\"tmp\"")}, Decision::Deny},
  };
  // Each policy alone, then all in one set (whose uids are numbered together).
  PolicySet all;
  // The names of the allowing cases in the order they are added; the combined set's reasons must
  // equal this list exactly.
  std::vector<std::string> allowing;
  std::vector<Entity> hierarchy;
  // `Group::"staff"` is a parent but not in the set, so `principal in Group::"staff"` holds only
  // through the entity's absent parent link.
  hierarchy.push_back(Entity::make(uid("User::\"alice\""), {}, {uid("Group::\"staff\"")}));
  hierarchy.push_back(Entity::make(uid("Group::\"admins\""), {}, {}));
  hierarchy.push_back(Entity::make(uid("Doc::\"d\""), {}, {uid("Folder::\"root\"")}));
  const Entities entities = *Entities::from_entities(std::move(hierarchy));
  // Each case runs alone first, then goes into `all`, where all the cases' uids are numbered
  // together and must still match.
  for (const Case& c : cases) {
    Template t;
    t.id = c.name;
    t.principal = c.principal;
    t.action = c.action;
    t.resource = c.resource;
    PolicySet set;
    ASSERT_TRUE(set.add(*StaticPolicy::from_template(t)).has_value());
    EXPECT_EQ(is_authorized(request(), set, entities).decision, c.decision) << c.name;
    ASSERT_TRUE(all.add(*StaticPolicy::from_template(std::move(t))).has_value());
    if (c.decision == Decision::Allow) allowing.push_back(c.name);
  }
  EXPECT_EQ(is_authorized(request(), all, entities).reason, allowing);
}

// Policies the authorizer decides from their plans (`true`, `context.<attr>`
// under an open or numbered scope) get the decision, reasons and errors the
// evaluator gives them, whatever the context holds; a context lookup whose
// hint a previous request left is as good as a fresh one.
TEST(Authorizer, PlannedPoliciesAsEvaluated) {
  // The shapes cover each plan condition: a literal `true` under an open and an `Eq` scope, a
  // literal `false`, `context.a` and `context.b` under open, `Eq` and `In` scopes, and
  // `principal.a`, which cannot be decided from a plan and fails with no entities.
  ExprBuilder b;
  struct Shape {
    Effect effect;
    EntityVarConstraint principal;
    Expr condition;
  };
  std::vector<Shape> shapes;
  shapes.push_back({Effect::Permit, scope::Any{}, b.val(true)});
  shapes.push_back({Effect::Permit, scope::Eq{uid("User::\"alice\"")}, b.val(true)});
  shapes.push_back({Effect::Permit, scope::Any{}, b.val(false)});
  shapes.push_back({Effect::Permit, scope::Any{}, b.get_attr(b.var(Var::Context), "a")});
  shapes.push_back({Effect::Forbid, scope::Eq{uid("User::\"alice\"")}, b.get_attr(b.var(Var::Context), "b")});
  shapes.push_back({Effect::Forbid, scope::In{uid("User::\"alice\"")}, b.get_attr(b.var(Var::Context), "a")});
  shapes.push_back({Effect::Permit, scope::Any{}, b.get_attr(b.var(Var::Principal), "a")});
  PolicySet set;
  for (std::size_t i = 0; i < shapes.size(); ++i) {
    Template t;
    t.id = fmt::format("p{}", i);
    t.effect = shapes[i].effect;
    t.principal = shapes[i].principal;
    t.condition = shapes[i].condition;
    ASSERT_TRUE(set.add(*StaticPolicy::from_template(std::move(t))).has_value());
  }
  // The contexts give a missing attribute, true and false Booleans, a long where a Boolean is
  // expected, extra keys that move `b` to another position, and a string; the attributes'
  // positions change from one request to the next.
  const std::vector<ValueRecord> contexts = {
      {},
      {{Str("a"), Value(true)}, {Str("b"), Value(false)}},
      {{Str("a"), Value(false)}, {Str("b"), Value(true)}},
      {{Str("a"), Value(std::int64_t{1})}},
      {{Str("0"), Value(true)}, {Str("1"), Value(true)}, {Str("b"), Value(true)}},
      {{Str("a"), Value(true)}, {Str("b"), Value(Str("x"))}, {Str("c"), Value(true)}},
  };
  Entities none;
  for (const ValueRecord& ctx : contexts) {
    // Alice meets the `Eq` scopes and bob does not, so each context is tried both with the scoped
    // policies considered and passed over.
    for (const char* who : {"User::\"alice\"", "User::\"bob\""}) {
      Request req = request();
      req.principal = uid(who);
      req.context = Value::record(ctx);
      const Response got = is_authorized(req, set, none);
      // The evaluator on every policy, as an authorizer without plans.
      const Evaluator evaluator(req, none);
      std::vector<std::string> permits, forbids, errors;
      for (const StaticPolicy& p : set.policies()) {
        auto sat = evaluator.satisfied(p.body());
        if (!sat)
          errors.push_back(PolicyError{p.id(), sat.error()}.to_string());
        else if (*sat)
          (p.body().effect == Effect::Forbid ? forbids : permits).push_back(p.id());
      }
      const std::string where = fmt::format("{} with {}", who, value_to_string(req.context));
      // The reference applies the decision rule directly: allow only with a satisfied permit and
      // no satisfied forbid, reasons from the forbids when there are any.
      EXPECT_EQ(got.decision, forbids.empty() && !permits.empty() ? Decision::Allow : Decision::Deny) << where;
      EXPECT_EQ(got.reason, forbids.empty() ? permits : forbids) << where;
      std::vector<std::string> got_errors;
      for (const PolicyError& e : got.errors) got_errors.push_back(e.to_string());
      EXPECT_EQ(got_errors, errors) << where;
    }
  }
}

// The hinted lookup finds what the search finds, whatever position the hint
// holds: first, last, missing keys (before, between and after the keys), in
// small and big records, with the hint left by another record's layout.
TEST(Values, HintedRecordLookupAgreesWithSearch) {
  // Keys are the prefix and an even number padded to five digits: `k00000`, `k00002`, and so on,
  // so odd numbers like `k00001` and `k00003` fall between keys.
  auto record = [](std::size_t n, std::string_view prefix) {
    ValueRecord r;
    for (std::size_t i = 0; i < n; ++i)
      r.emplace_back(Str(fmt::format("{}{:05}", prefix, i * 2)), Value(std::int64_t(i)));
    return r;
  };
  const std::vector<ValueRecord> records = {record(0, "k"),    record(1, "k"),
                                            record(2, "k"),    record(7, "k"),
                                            record(5000, "k"), record(5000, "policy_with_a_long_shared_prefix_")};
  // From each non-empty record, the first, last and middle keys, which put the hint at both ends
  // and inside.
  std::vector<std::string> keys;
  for (const ValueRecord& r : records) {
    if (r.empty()) continue;
    keys.push_back(r.front().first.str());
    keys.push_back(r.back().first.str());
    keys.push_back(r[r.size() / 2].first.str());
  }
  // Missing keys: `a` sorts before every `k` key, the odd ones fall between, and `k99999` and `z`
  // sort after the last `k09998`.
  for (std::string missing : {"", "a", "k00001", "k00003", "k99999", "z"}) keys.push_back(missing);
  for (const std::string& key : keys) {
    const Str k(key);
    // One hint per key is shared across all records and both passes, so almost every lookup starts
    // from a position another record left.
    PositionHint hint;
    // Each record in turn, twice: the second pass starts from the hint the
    // first left, the first from the one the record before left.
    for (int pass = 0; pass < 2; ++pass) {
      for (const ValueRecord& r : records) {
        EXPECT_EQ(record_find(r, k, hint), record_find(r, key)) << key << " in a record of " << r.size();
      }
    }
    // A hint far beyond any record's size must still give the plain lookup's answer.
    hint.set(UINT32_MAX);
    EXPECT_EQ(record_find(records[4], k, hint), record_find(records[4], key)) << key;
  }
  // A key sharing the record's buffer is found at the hint.
  PositionHint hint;
  const ValueRecord& big = records[5];
  // The key given is the record's own entry; the lookup leaves the hint at 4321 and a second
  // lookup from it finds the same entry.
  EXPECT_EQ(record_find(big, big[4321].first, hint), &big[4321].second);
  EXPECT_EQ(hint.get(), 4321u);
  EXPECT_EQ(record_find(big, big[4321].first, hint), &big[4321].second);
}

TEST(Evaluator, HierarchyAndMissingEntities) {
  // `Group::"b"` is only a parent of `Group::"a"` and is not in the set, yet alice is in it
  // through the chain alice, a, b.
  auto ents = Entities::from_entities({Entity::make(uid("User::\"alice\""), {}, {uid("Group::\"a\"")}),
                                       Entity::make(uid("Group::\"a\""), {}, {uid("Group::\"b\"")})});
  ASSERT_TRUE(ents.has_value());
  Request req = request();
  Evaluator ev(req, *ents);
  ExprBuilder b;
  EXPECT_EQ(*ev.eval(b.is_in(b.var(Var::Principal), b.val(uid("Group::\"b\"")))), Value(true));
  Entities none;
  // With no entities the same `in` is false, and reading an attribute of the principal fails
  // because the entity does not exist.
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
  // Order and repeats do not count: `{1, 2}` equals `{2, 1, 1}`.
  EXPECT_EQ(*ev.eval(b.is_eq(set({1, 2}), set({2, 1, 1}))), Value(true));
}

TEST(Evaluator, LongChainsDoNotRecurse) {
  ExprBuilder b;
  Expr e = b.val(std::int64_t{0});
  // Each step wraps the previous sum as the left operand, giving a tree 50000 levels deep that
  // must be evaluated without one native call per level.
  for (int i = 0; i < 50000; ++i) e = b.add(std::move(e), b.val(std::int64_t{1}));
  Entities none;
  Request req = request();
  EXPECT_EQ(*Evaluator(req, none).eval(e), Value(std::int64_t{50000}));
}

TEST(Entities, DuplicatesAndIdenticalReadds) {
  Entities set;
  // Re-adding an identical alice passes; a third alice carrying attribute `a` differs and is
  // refused with the duplicate text.
  ASSERT_TRUE(set.add_entities({Entity::make(uid("User::\"alice\""), {}, {})}).has_value());
  EXPECT_TRUE(set.add_entities({Entity::make(uid("User::\"alice\""), {}, {})}).has_value());
  auto r = set.add_entities({Entity::make(uid("User::\"alice\""), {{Str("a"), Value(true)}}, {})});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "duplicate entity entry `User::\"alice\"`");
}

TEST(Api, ContextRefusesRepeatedNames) {
  ExprBuilder b;
  // The repeated name `a` is refused even though the two values differ.
  auto ctx = build_context({{"a", b.val(true)}, {"a", b.val(false)}});
  ASSERT_FALSE(ctx.has_value());
  EXPECT_EQ(ctx.error().message, "context build: duplicate key `a` in context");
  // `decimal("1e+16")` is not a valid decimal literal, so building this context fails.
  auto bad = build_context({{"d", b.call_extension_fn(Name::unqualified("decimal"), [&] {
                               std::vector<Expr> a;
                               a.push_back(b.val(Str("1e+16")));
                               return a;
                             }())}});
  ASSERT_FALSE(bad.has_value());
  // Only the prefix is compared; the parser's own text follows it.
  EXPECT_EQ(parse_uid_checked("User::").error().message.substr(0, 27), "malformed entity uid `User:");
}

// A context from expressions and entries already evaluated is the context
// of all of them as expressions: the same record, the same refusal (the
// smallest repeated name, before any evaluation) and the same first failure.
TEST(Api, ContextFromPartsAsFromPairs) {
  // The reference puts the pairs first and each known name as a `true` expression after them, then
  // builds the context from all of them as expressions.
  ExprBuilder b;
  auto failing = [&] {
    std::vector<Expr> a;
    a.push_back(b.val(Str("1e+16")));
    return b.call_extension_fn(Name::unqualified("decimal"), std::move(a));
  };
  using Pairs = std::vector<std::pair<std::string, Expr>>;
  struct Case {
    std::string name;
    Pairs pairs;
    std::vector<std::string> known;  // each true
  };
  std::vector<Case> cases;
  // Known entries with no pairs, and an empty context, give the same record through both paths.
  cases.push_back({"no pairs", {}, {"a", "b"}});
  cases.push_back({"nothing known", {}, {}});
  cases.push_back({"only pairs, out of order", {}, {}});
  cases.back().pairs.emplace_back("z", b.val(std::int64_t{1}));
  cases.back().pairs.emplace_back("a", b.val(std::int64_t{2}));
  // Pairs `f`, `a`, `d` land before, between and after the known `c` and `e`, so the merge must
  // interleave them.
  cases.push_back({"pairs before, between and after", {}, {"c", "e"}});
  for (std::string n : {"f", "a", "d"}) cases.back().pairs.emplace_back(n, b.val(Str(n)));
  cases.push_back({"a pair repeats a known name", {}, {"a", "m"}});
  cases.back().pairs.emplace_back("m", b.val(false));
  // Known `b` and `x` with pairs `x`, `c`, `c`, `b` repeat `b`, `c` and `x`; both paths must name
  // `b`, the smallest.
  cases.push_back({"the smallest repeat is reported", {}, {"b", "x"}});
  for (std::string n : {"x", "c", "c", "b"}) cases.back().pairs.emplace_back(n, b.val(false));
  // `k` is both a pair and a known name and `d` fails to evaluate; the refusal for the repeat must
  // come first.
  cases.push_back({"a repeat before a failure", {}, {"k"}});
  cases.back().pairs.emplace_back("d", failing());
  cases.back().pairs.emplace_back("k", b.val(true));
  // `z` fails and `a` succeeds; the failure comes first in order, not in key order.
  cases.push_back({"the first failure in order", {}, {"k"}});
  cases.back().pairs.emplace_back("z", failing());
  cases.back().pairs.emplace_back("a", b.is_eq(b.val(true), b.val(true)));
  for (const Case& c : cases) {
    Pairs all;
    ValueRecord known;
    for (const auto& [n, x] : c.pairs) all.emplace_back(n, x);
    for (const std::string& n : c.known) {
      all.emplace_back(n, b.val(true));
      known.emplace_back(Str(n), Value(true));
    }
    auto expected = context_from_pairs(all);
    auto got = context_from_parts(c.pairs, std::move(known));
    ASSERT_EQ(got.has_value(), expected.has_value()) << c.name;
    // Records are compared through their display text.
    if (got)
      EXPECT_EQ(value_to_string(*got), value_to_string(*expected)) << c.name;
    else
      EXPECT_EQ(got.error().message, expected.error().message) << c.name;
  }
}

TEST(Api, EntityRecordFailures) {
  ExprBuilder b;
  // Builds a `decimal(...)` call on a string literal.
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
  // Extremes and awkward cases: the smallest long, decimal and duration, a quote inside a string,
  // a namespaced uid, IPv4 with a prefix length, IPv6, a negative datetime, and a set and a record
  // given out of order.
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
  // Each of 5000 steps puts `1 == 1 &&` in front of the chain, so the last operand sits 5000
  // levels deep and decides the result.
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
  // Each of 5000 steps wraps the expression in a one-element set, which is deep enough for both
  // the evaluator and the restricted evaluator to stop with the same limit error.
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
  // `G::"a"` with parent b is fine while b is absent; adding b with parent a closes the cycle a,
  // b, a, named by its smallest uid `G::"a"`.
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
  // `g(i)` is `G::"e{i}"`; entity i has parent i+1, the last one has the `top` parents, and with
  // diamonds each also has grandparent i+2.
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
    // `top` is a uid outside the set, so the chain's last entity keeps it as an absent parent.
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
  // With `top` pointing back at `e7`, entities e7 to e20000 form a ring; the batch is refused as a
  // whole and the set stays empty.
  auto r = ring.add_entities(chain(false, {g(7)}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message,
            "transitive closure computation/enforcement error: input graph has a cycle containing vertex `G::\"e10\"`");
  EXPECT_EQ(ring.size(), 0u);
}

}  // namespace
}  // namespace cedar
