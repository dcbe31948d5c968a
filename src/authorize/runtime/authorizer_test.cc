/*
 * Tests the authorizer end to end against a small schema of users, documents and read and write
 * actions. A policy pair permits reads but forbids a principal's second read within an hour, so
 * repeated requests show history changing decisions. Stub policy engines, temporal engines and
 * resolvers check how determining policies map to positions, how a builder refuses partitioning,
 * and how resolver answers are typed. Provider cases declare result types and small scripts and
 * check which answers deny with which text; the Convert tests exercise temporal key reuse, decimal
 * rewriting, entity fallback and provider argument paths directly.
 */
#include "src/authorize/runtime/authorizer.h"

#include <optional>
#include <ostream>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "src/api/policy_set.h"
#include "src/api/service_schema.h"
#include "src/authorize/request.h"
#include "src/authorize/runtime/convert.h"
#include "src/authorize/runtime/convert_internal.h"
#include "src/engine/engine.h"
#include "src/extension/provider/declarations.h"

namespace quorrel::authorize {

// Lets test failures print a rule as its id and position, e.g. policy_1@1.
void PrintTo(const QuorrelRuleRef& rule, std::ostream* os);
void PrintTo(const QuorrelRuleRef& rule, std::ostream* os) { *os << rule.policy_id << "@" << rule.index; }

namespace {

using interpreter::Event;
using interpreter::Value;

constexpr const char* kSchema = R"(
entity User = { n?: Long };
entity Doc;
action read, write appliesTo { principal: User, resource: Doc };
)";

// Reads are allowed, except a principal's second read and later ones.
constexpr const char* kPolicies = R"(
permit(principal, action == Action::"read", resource);
forbid(principal, action, resource) when { temporal { count_within(1h, Action::"read"::request{}) > 1 } };
)";

// Lowers the given policies against kSchema and the default service schema; a lowering failure is
// reported as a test failure.
api::Lowered load(std::string_view policies) {
  auto schema = api::PolicySchema::from_cedarschema_str(kSchema);
  auto set = api::LoweredPolicySet::from_str(policies, api::ServiceSchema::defaults(), *schema);
  if (!set) ADD_FAILURE() << set.error().display();
  return std::move(*set).into_lowered();
}

// Defaults to a read of Doc::"d" with no inputs; the action text Action::read has the path Action
// and id read, which decide turns into the uid Action::"read".
Event request(std::string_view principal, std::string_view resource = "Doc::\"d\"", std::string_view json = "{}",
              std::string_view action = "Action::read") {
  auto e = request_event(action, principal, resource, json);
  EXPECT_TRUE(e.has_value());
  return std::move(*e);
}

// The shape of every failed step: no rules, the one message, Deny.
Response deny(std::string text) { return Response{{}, {std::move(text)}, Decision::Deny}; }

TEST(Authorizer, HistoryChangesTheDecisionAndFailedStepsStillCount) {
  Authorizer a = Authorizer::create(load(kPolicies));
  // Alice's first read: one read in the hour, so only the permit determines.
  EXPECT_EQ(a.is_authorized(request("User::\"alice\"")), (Response{{{"policy_0", 0}}, {}, Decision::Allow}));
  // Her second read makes the count 2, above 1, so the forbid at position 1 denies.
  EXPECT_EQ(a.is_authorized(request("User::\"alice\"")), (Response{{{"policy_1", 1}}, {}, Decision::Deny}));
  // Bob's first read is allowed: alice's reads do not count toward him.
  EXPECT_EQ(a.is_authorized(request("User::\"bob\""))->decision, Decision::Allow);
  // A failed step denies, yet the event is in the history.
  EXPECT_EQ(a.is_authorized(request("User::\"carol\"", "nodoc")), deny("decision event has no resource in scope"));
  // Carol's refused read was recorded, so this one is her second and is denied.
  EXPECT_EQ(a.is_authorized(request("User::\"carol\""))->decision, Decision::Deny);
}

TEST(Authorizer, NonDecisionEventsAreRecordedWithoutResponse) {
  Authorizer a = Authorizer::create(load(kPolicies));
  Event response = request("User::\"alice\"");
  // A kind that is not a decision kind is only recorded.
  response.data.set_kind("response");
  EXPECT_EQ(a.is_authorized(std::move(response)), std::nullopt);
}

// Gives the same determining policies to every request.
struct FixedPolicyEngine final : engine::PolicyEngine {
  // Returned as determining policies on every call, whatever the request.
  std::vector<std::string> ids;
  explicit FixedPolicyEngine(std::vector<std::string> i) : ids(std::move(i)) {}
  [[nodiscard]] std::expected<void, error::Error> prepare(const cedar::PolicySet&,
                                                          const cedar::ValidatorSchema&) override {
    return {};
  }
  engine::PolicyDecision is_authorized(const cedar::Request&, const cedar::Entities&) override {
    return {ids, {}, engine::Decision::Allow};
  }
};

// Each determining policy comes with its position in the source: from the
// built-in engine (source order, with gaps and runs), and from an engine that
// answers in any order, with ids the set does not have (left out) or ids the
// set repeats (the first position).
TEST(Authorizer, DeterminingPoliciesKeepTheirPositions) {
  // For alice's read policies 0, 2, 4 and 5 apply; 1 is for writes and 3 for bob.
  Authorizer a = Authorizer::create(load(R"(
permit(principal, action == Action::"read", resource);
permit(principal, action == Action::"write", resource);
permit(principal, action, resource) when { principal == User::"alice" };
permit(principal == User::"bob", action, resource);
permit(principal, action, resource) when { true };
permit(principal, action, resource);
)"));
  EXPECT_EQ(a.is_authorized(request("User::\"alice\""))->rules,
            (std::vector<QuorrelRuleRef>{{"policy_0", 0}, {"policy_2", 2}, {"policy_4", 4}, {"policy_5", 5}}));

  struct Case {
    std::vector<std::string> policy_ids, answer;
    std::vector<QuorrelRuleRef> rules;
  };
  // First case: answers out of order keep their own positions and the unknown nope is dropped.
  // Second case: x repeats at 0 and 2; y is found at 1, the guess 2 then matches x but ids are not
  // unique, so both x answers map to the first position, 0.
  const Case cases[] = {
      {{"policy_0", "policy_1"}, {"policy_1", "policy_0", "nope"}, {{"policy_1", 1}, {"policy_0", 0}}},
      {{"x", "y", "x"}, {"y", "x", "x"}, {{"y", 1}, {"x", 0}, {"x", 0}}},
  };
  for (const Case& c : cases) {
    api::Lowered lowered = load(kPolicies);
    // The ids are replaced after lowering; only the position lookup reads them, as the fixed
    // engine's prepare ignores the policy set.
    lowered.policy_ids = c.policy_ids;
    auto built =
        AuthorizerBuilder{std::move(lowered), std::make_unique<FixedPolicyEngine>(c.answer), nullptr, nullptr, false}
            .build();
    ASSERT_TRUE(built.has_value());
    // The answer is printed on failure so the failing case can be told apart.
    EXPECT_EQ(built->is_authorized(request("User::\"alice\""))->rules, c.rules) << fmt::format("{}", c.answer);
  }
}

TEST(Authorizer, StepFailuresDenyWithTheirText) {
  Authorizer a = Authorizer::create(load(kPolicies));
  // A principal text without the entity form leaves the scope empty.
  EXPECT_EQ(a.is_authorized(request("alice")), deny("decision event has no principal in scope"));
  // 1x has the entity form, so it reaches the scope, but is refused when parsed as a Cedar uid.
  auto bad_type = a.is_authorized(request("1x::\"alice\""));
  ASSERT_EQ(bad_type->errors.size(), 1u);
  EXPECT_TRUE(bad_type->errors[0].starts_with("malformed entity uid `1x::\"alice\"`: ")) << bad_type->errors[0];
  EXPECT_TRUE(bad_type->rules.empty());
  // Inputs whose decimal text is 1e+16 or has five fraction digits fail the context build; the 1.5
  // and null below pass.
  for (const char* json : {R"({"a":1e16})", R"({"a":1.23456})"}) {
    auto r = a.is_authorized(request("User::\"dan\"", "Doc::\"d\"", json));
    ASSERT_EQ(r->errors.size(), 1u);
    EXPECT_TRUE(r->errors[0].starts_with("context build: ")) << r->errors[0];
    EXPECT_EQ(r->decision, Decision::Deny);
  }
  auto fine = a.is_authorized(request("User::\"erin\"", "Doc::\"d\"", R"({"a":1.5,"n":null})"));
  EXPECT_EQ(fine->decision, Decision::Allow) << (fine->errors.empty() ? "" : fine->errors[0]);
  // A request-context member named like a temporal field collides.
  Event collide = request("User::\"fay\"");
  // The first relativized field's name is taken from the lowered set, so the collision holds
  // whatever name lowering chose.
  collide.data.request_context.emplace(a.lowered().relativized_fields.at(0).name, Value::boolean(true));
  auto r = a.is_authorized(std::move(collide));
  EXPECT_TRUE(r->errors.at(0).starts_with("context build: ")) << r->errors[0];
}

TEST(Authorizer, EntityRecordFailures) {
  Authorizer a = Authorizer::create(load(kPolicies));
  struct Case {
    std::string uid;
    interpreter::EntityRecord record;
    std::string prefix;
  };
  // Each case adds one entity record to a read by User::"gil": an unparseable key, a parent with
  // an invalid type, an attribute decimal in exponent form, a type outside the schema, and a key
  // with extra spaces.
  const std::vector<Case> cases = {
      {"bad uid", {}, "bad entity uid `bad uid`: "},
      {"User::\"p\"", {{Value::entity("1x", "g")}, {}}, "bad parent uid `1x::\"g\"`: "},
      {"User::\"p\"", {{}, {{"n", Value::decimal("1e+16")}}}, "entity attribute: "},
      {"Nope::\"p\"", {}, "entity conformance: "},
      // A non-canonical key does not stand for the principal: two entities
      // under one uid.
      {"User::  \"gil\"", {{}, {{"n", Value::long_value(1)}}}, "scope entities: "},
  };
  for (const Case& c : cases) {
    Event e = request("User::\"gil\"");
    e.data.entities.emplace(c.uid, c.record);
    auto r = a.is_authorized(std::move(e));
    ASSERT_EQ(r->errors.size(), 1u) << c.uid;
    EXPECT_TRUE(r->errors[0].starts_with(c.prefix)) << r->errors[0];
  }
}

// A temporal engine that cannot partition and records whether it was prepared.
struct UnpartitionableEngine final : engine::TemporalEngine {
  // Set to true by prepare, so the test can see whether the build got that far.
  bool* prepared;
  explicit UnpartitionableEngine(bool* p) : prepared(p) {}
  [[nodiscard]] std::expected<void, error::Error> prepare(std::span<const api::TemporalField>,
                                                          const cedar::ValidatorSchema&,
                                                          std::span<const api::EventSignature>) override {
    *prepared = true;
    return {};
  }
  void observe(std::shared_ptr<const Event>) override {}
  [[nodiscard]] std::expected<engine::TemporalResults, engine::TemporalEvalError> evaluate() override {
    return engine::TemporalResults{};
  }
  bool supports_partitioning() const override { return false; }
  void set_partition_keys(std::span<const api::PartitionKey>) override {}
};

// The build fails before preparing the temporal engine, so prepared stays false.
TEST(AuthorizerBuilder, PartitioningNeedsAnEngineThatSupportsIt) {
  bool prepared = false;
  api::Lowered lowered = load(kPolicies);
  // kPolicies must yield partition keys, or the build would not reach the partitioning check.
  ASSERT_FALSE(lowered.partition_keys.empty());
  AuthorizerBuilder builder{std::move(lowered), nullptr, std::make_unique<UnpartitionableEngine>(&prepared), nullptr,
                            true};
  auto built = std::move(builder).build();
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().display(),
            "partitioned temporal evaluation requested but the temporal engine does not support partitioning");
  EXPECT_FALSE(prepared);
}

TEST(AuthorizerBuilder, PartitionedLogsSeeOnlyTheirPrincipal) {
  auto built = AuthorizerBuilder{load(kPolicies), nullptr, nullptr, nullptr, true}.build();
  ASSERT_TRUE(built.has_value());
  // Each principal's log holds only its own reads, so a and b each get one allowed read and then a
  // denial.
  EXPECT_EQ(built->is_authorized(request("User::\"a\""))->decision, Decision::Allow);
  EXPECT_EQ(built->is_authorized(request("User::\"b\""))->decision, Decision::Allow);
  EXPECT_EQ(built->is_authorized(request("User::\"a\""))->decision, Decision::Deny);
  EXPECT_EQ(built->is_authorized(request("User::\"b\""))->decision, Decision::Deny);
}

// A provider call the service does not declare, next to a plain permit of
// writes that no provider concerns.
constexpr const char* kProviderPolicies = R"(
permit(principal, action == Action::"read", resource) when { ns::p(principal) == "ok" };
permit(principal, action == Action::"write", resource);
)";
// The denial text when ns::p is undeclared and nothing answers for it.
constexpr const char* kUndeclared =
    "provider `ns::p` was not declared (no entry in the providers declarations), so it has no implementation to "
    "evaluate";

// Like load, but with a service schema built from the given provider declarations.
api::Lowered load_with_providers(std::string_view policies, extension::provider::ProviderDecls decls) {
  auto service = api::ServiceSchemaBuilder{}.provider_decls(std::move(decls)).build();
  if (!service) ADD_FAILURE() << service.error().display();
  auto schema = api::PolicySchema::from_cedarschema_str(kSchema);
  auto set = api::LoweredPolicySet::from_str(policies, *service, *schema);
  if (!set) ADD_FAILURE() << set.error().display();
  return std::move(*set).into_lowered();
}

TEST(Authorizer, UndeclaredProviderDeniesEveryDecision) {
  Authorizer a = Authorizer::create(load(kProviderPolicies));
  // Every decision event evaluates every provider field first, so writes and an action outside the
  // schema are denied with the same text as reads.
  for (const char* action : {"Action::read", "Action::write", "Action::other"}) {
    EXPECT_EQ(a.is_authorized(request("User::\"alice\"", "Doc::\"d\"", "{}", action)), deny(kUndeclared)) << action;
  }
  // Without provider calls nothing is evaluated and writes pass.
  Authorizer plain = Authorizer::create(load("permit(principal, action == Action::\"write\", resource);"));
  EXPECT_EQ(plain.is_authorized(request("User::\"alice\"", "Doc::\"d\"", "{}", "Action::write"))->decision,
            Decision::Allow);
}

// Answers every call with what it was built with and records the calls.
struct FixedResolver final : engine::ProviderResolver {
  // Returned for every call: a value, an error or a refusal.
  engine::ResolverAnswer answer;
  // Owned by the test, so the calls can be checked after the authorizer is done.
  std::vector<std::pair<std::vector<std::string>, std::vector<Value>>>* calls;
  FixedResolver(engine::ResolverAnswer a, decltype(calls) c) : answer(std::move(a)), calls(c) {}
  // Records the path and arguments of each call before answering.
  engine::ResolverAnswer resolve(const engine::ProviderCall& call) override {
    calls->emplace_back(std::vector<std::string>(call.path.begin(), call.path.end()),
                        std::vector<Value>(call.args.begin(), call.args.end()));
    return answer;
  }
};

TEST(Authorizer, ResolverValueErrorAndRefusal) {
  // A declared ns::p takes one string and returns a string; its script answers "ok".
  extension::provider::ProviderDecl declared;
  declared.argument_types.resize(1);
  declared.argument_types[0].type_name = "string";
  declared.result_type.type_name = "string";
  declared.implementation = extension::provider::Implementation{"fn evaluate(who) { \"ok\" }", std::nullopt};
  struct Case {
    const char* name;
    engine::ResolverAnswer answer;
    bool declare;
    Response want;
  };
  // A plain value is used as the answer; an error denies with its text; a refusal of an undeclared
  // provider denies, while a refusal of a declared one runs its script, which answers "ok" and
  // allows. Answers are checked against the declared type, or against text when undeclared.
  const std::vector<Case> cases = {
      {"value", Value::string("ok"), false, Response{{{"policy_0", 0}}, {}, Decision::Allow}},
      {"other value", Value::string("no"), false, Response{{}, {}, Decision::Deny}},
      {"error", engine::ResolverError{"provider backend down"}, true, deny("provider backend down")},
      {"refused, undeclared", engine::ResolverRefused{}, false, deny(kUndeclared)},
      {"declared, wrong type", Value::entity("User", "ok"), true,
       deny("provider `ns::p` returned an Entity where its declaration says string")},
      // An undeclared provider's attribute is text, as the lowering types it.
      {"undeclared, not text", Value::long_value(1), false,
       deny("provider `ns::p` returned a Long where its result is text, since the provider is not declared")},
      {"refused, declared script runs", engine::ResolverRefused{}, true,
       Response{{{"policy_0", 0}}, {}, Decision::Allow}},
  };
  for (const Case& c : cases) {
    extension::provider::ProviderDecls decls;
    if (c.declare) decls["ns::p"] = declared;
    std::vector<std::pair<std::vector<std::string>, std::vector<Value>>> calls;
    auto built = AuthorizerBuilder{load_with_providers(kProviderPolicies, decls), nullptr, nullptr,
                                   std::make_unique<FixedResolver>(c.answer, &calls), false}
                     .build();
    ASSERT_TRUE(built.has_value()) << c.name;
    EXPECT_EQ(built->is_authorized(request("User::\"alice\"")), c.want) << c.name;
    // Each case makes exactly one call, for the path ns, p with alice as the only argument.
    ASSERT_EQ(calls.size(), 1u) << c.name;
    EXPECT_EQ(calls[0].first, (std::vector<std::string>{"ns", "p"})) << c.name;
    EXPECT_EQ(calls[0].second, (std::vector<Value>{Value::entity("User", "alice")})) << c.name;
  }
}

// A parameter type with only its name set.
extension::provider::ParamType declared_type(std::string name) {
  extension::provider::ParamType t;
  t.type_name = std::move(name);
  return t;
}

// A set type whose items have the given element type.
extension::provider::ParamType set_of(extension::provider::ParamType element) {
  extension::provider::ParamType t = declared_type("set");
  t.items = Box<extension::provider::ParamType>(std::move(element));
  return t;
}

// { id: String, score?: Long }
extension::provider::ParamType id_and_score() {
  extension::provider::ParamType t = declared_type("record");
  t.properties.emplace("id", Box<extension::provider::ParamType>(declared_type("string")));
  t.properties.emplace("score", Box<extension::provider::ParamType>(declared_type("integer")));
  // Only id is required, so a record without score still conforms.
  t.required = {"id"};
  return t;
}

// A value of the wrong type must not silently skip the `forbid` that reads
// it: the decision is Deny with the mismatch. Each case permits everything
// and forbids on the provider's value; a value of the declared type lets
// the forbid decide.
TEST(Authorizer, ProviderValueOfTheWrongTypeDenies) {
  using extension::provider::MethodDecl;
  using extension::provider::ParamType;
  // The permit at position 0 alone: the forbid's condition was false.
  const Response allowed{{{"policy_0", 0}}, {}, Decision::Allow};
  // The forbid at position 1 determined a Deny.
  const Response forbidden{{{"policy_1", 1}}, {}, Decision::Deny};
  struct Case {
    const char* name;
    ParamType result;
    std::optional<ParamType> method_result;  // declares the method `m`
    const char* condition;
    const char* script;
    Response want;
  };
  // Types checked here: integer, string, boolean, sets with and without an element type, records
  // with required, optional and undeclared properties, nested values reported with their path, and
  // method chains typed by the method's declaration. An unknown type name such as number is
  // treated as text, and a script with an empty body returns Null.
  const std::vector<Case> cases = {
      {"string where integer", declared_type("integer"), std::nullopt, "ns::v() > 5", "fn evaluate() { \"9\" }",
       deny("provider `ns::v` returned a String where its declaration says integer")},
      {"integer below", declared_type("integer"), std::nullopt, "ns::v() > 5", "fn evaluate() { 3 }", allowed},
      {"integer above", declared_type("integer"), std::nullopt, "ns::v() > 5", "fn evaluate() { 9 }", forbidden},
      {"unit where string", declared_type("string"), std::nullopt, "ns::v() == \"x\"", "fn evaluate() { }",
       deny("provider `ns::v` returned a Null where its declaration says string")},
      {"bool where boolean", declared_type("boolean"), std::nullopt, "ns::v()", "fn evaluate() { true }", forbidden},
      {"long where an unknown name", declared_type("number"), std::nullopt, "ns::v() like \"9*\"",
       "fn evaluate() { 9 }",
       deny("provider `ns::v` returned a Long where its declaration says string (the type name `number` means "
            "text)")},
      {"set element", set_of(declared_type("integer")), std::nullopt, "ns::v() == [7]", "fn evaluate() { [1, \"a\"] }",
       deny("provider `ns::v` returned a String at `[1]` where its declaration says integer")},
      {"set without element type holds text", declared_type("set"), std::nullopt, "ns::v() == [\"a\"]",
       "fn evaluate() { [\"a\", 2] }",
       deny("provider `ns::v` returned a Long at `[1]` where its declaration says string")},
      {"empty set", set_of(declared_type("integer")), std::nullopt, "ns::v() == [7]", "fn evaluate() { [] }", allowed},
      {"record with optional property absent", id_and_score(), std::nullopt, "ns::v().id == \"x\"",
       "fn evaluate() { #{id: \"a\"} }", allowed},
      {"record property", id_and_score(), std::nullopt, "ns::v().id == \"x\"",
       "fn evaluate() { #{id: \"a\", score: \"9\"} }",
       deny("provider `ns::v` returned a String at `.score` where its declaration says integer")},
      {"record without a required property", id_and_score(), std::nullopt, "ns::v().id == \"x\"",
       "fn evaluate() { #{score: 1} }", deny("provider `ns::v` returned a Record without the required property `id`")},
      {"record with an undeclared property", id_and_score(), std::nullopt, "ns::v().id == \"x\"",
       "fn evaluate() { #{id: \"x\", more: 1} }",
       deny("provider `ns::v` returned a Record with the property `more`, which its declaration does not have")},
      {"nested record", set_of(id_and_score()), std::nullopt, "ns::v() == []",
       "fn evaluate() { [#{id: \"a\"}, #{score: 1}] }",
       deny("provider `ns::v` returned a Record at `[1]` without the required property `id`")},
      // A chain is typed by its last method, whatever the provider's own value.
      {"method chain", declared_type("string"), declared_type("integer"), "ns::v().m() > 5",
       "fn evaluate() { 9 } fn m(x) { \"18\" }",
       deny("provider `ns::v` method `m` returned a String where its declaration says integer")},
      {"method chain well typed", declared_type("string"), declared_type("integer"), "ns::v().m() > 5",
       "fn evaluate() { 9 } fn m(x) { x * 2 }", forbidden},
      {"undeclared method", declared_type("integer"), std::nullopt, "ns::v().m() like \"1*\"",
       "fn evaluate() { 9 } fn m(x) { x * 2 }",
       deny("provider `ns::v` method `m` returned a Long where its result is text, since the method is not "
            "declared")},
  };
  for (const Case& c : cases) {
    extension::provider::ProviderDecl decl;
    decl.result_type = c.result;
    // Declares the method m with the case's result type.
    if (c.method_result) decl.methods.emplace("m", MethodDecl{{}, *c.method_result, std::nullopt});
    decl.implementation = extension::provider::Implementation{c.script, std::nullopt};
    extension::provider::ProviderDecls decls;
    decls["ns::v"] = decl;
    // The braces are doubled for fmt; the condition goes inside the forbid's when clause.
    const std::string policies = fmt::format(
        "permit(principal, action, resource);\nforbid(principal, action, resource) when {{ {} }};", c.condition);
    Authorizer a = Authorizer::create(load_with_providers(policies, decls));
    EXPECT_EQ(a.is_authorized(request("User::\"alice\"")), c.want) << c.name;
  }
}

// A resolver's answer for an undeclared provider has the type the lowering
// gave its attribute, text: any other answer would make Cedar skip the
// `forbid` that reads it.
TEST(Authorizer, ResolverAnswerForAnUndeclaredProviderIsText) {
  const Response allowed{{{"policy_0", 0}}, {}, Decision::Allow};
  const Response forbidden{{{"policy_1", 1}}, {}, Decision::Deny};
  struct Case {
    const char* condition;
    Value answer;
    Response want;
  };
  // A Long or a Set for ns::u denies whatever the condition, even one comparing numbers; only a
  // String reaches Cedar, and "9" then matches "9*" while "8" does not.
  const std::vector<Case> cases = {
      {"ns::u() like \"9*\"", Value::long_value(9),
       deny("provider `ns::u` returned a Long where its result is text, since the provider is not declared")},
      {"ns::u() > 5", Value::long_value(3),
       deny("provider `ns::u` returned a Long where its result is text, since the provider is not declared")},
      {"ns::u() == [\"9\"]", Value::set({Value::string("9")}),
       deny("provider `ns::u` returned a Set where its result is text, since the provider is not declared")},
      {"ns::u() like \"9*\"", Value::string("9"), forbidden},
      {"ns::u() like \"9*\"", Value::string("8"), allowed},
  };
  for (const Case& c : cases) {
    const std::string policies = fmt::format(
        "permit(principal, action, resource);\nforbid(principal, action, resource) when {{ {} }};", c.condition);
    std::vector<std::pair<std::vector<std::string>, std::vector<Value>>> calls;
    // The default service schema is used, so ns::u stays undeclared and only the resolver answers.
    auto built =
        AuthorizerBuilder{load(policies), nullptr, nullptr, std::make_unique<FixedResolver>(c.answer, &calls), false}
            .build();
    ASSERT_TRUE(built.has_value()) << c.condition;
    EXPECT_EQ(built->is_authorized(request("User::\"alice\"")), c.want) << c.condition;
  }
}

// Script decimals are written as whole numbers without a point and keep
// trailing zeros; Cedar gets the same number in its own text, and a number
// it cannot hold denies with the provider named.
TEST(Authorizer, DeclaredDecimalProviders) {
  using extension::provider::MethodDecl;
  using extension::provider::ParamType;
  const Response allowed{{{"policy_0", 0}}, {}, Decision::Allow};
  const Response forbidden{{{"policy_1", 1}}, {}, Decision::Deny};
  // A record with one required decimal property, price.
  ParamType priced = declared_type("record");
  priced.properties.emplace("price", Box<ParamType>(declared_type("decimal")));
  priced.required = {"price"};
  struct Case {
    const char* name;
    ParamType result;
    const char* condition;
    const char* script;
    Response want;
  };
  // A script decimal 5 becomes 5.0 in Cedar; 1.25 times 1.200 is 1.5000, equal to 1.5, while 1.25
  // times 1.000 is 1.25000, not 1.5. One third has more than four fraction digits, and
  // 1000000000000000 lies above the range given in the message.
  const std::vector<Case> cases = {
      {"whole number", declared_type("decimal"), "ns::v() == decimal(\"5.0\")",
       "fn evaluate() { parse_decimal(\"5\") }", forbidden},
      {"trailing zeros", declared_type("decimal"), "ns::v() == decimal(\"1.5\")",
       "fn evaluate() { parse_decimal(\"1.25\") * parse_decimal(\"1.200\") }", forbidden},
      {"another number", declared_type("decimal"), "ns::v() == decimal(\"1.5\")",
       "fn evaluate() { parse_decimal(\"1.25\") * parse_decimal(\"1.000\") }", allowed},
      {"negative", declared_type("decimal"), "decimal(\"-0.1\").greaterThan(ns::v())",
       "fn evaluate() { parse_decimal(\"-2.500\") }", forbidden},
      {"in a set", set_of(declared_type("decimal")), "ns::v() == [decimal(\"1.1\"), decimal(\"2.0\")]",
       "fn evaluate() { [parse_decimal(\"1.10\"), parse_decimal(\"2\")] }", forbidden},
      {"in a record", priced, "ns::v().price == decimal(\"2.5\")",
       "fn evaluate() { #{price: parse_decimal(\"2.50\")} }", forbidden},
      {"too many fraction digits", declared_type("decimal"), "ns::v() == decimal(\"1.0\")",
       "fn evaluate() { parse_decimal(\"1\") / parse_decimal(\"3\") }",
       deny("provider `ns::v` returned the decimal 0.3333333333333333333333333333, which a Cedar decimal cannot "
            "hold (at most four fraction digits)")},
      {"out of range", declared_type("decimal"), "ns::v() == decimal(\"1.0\")",
       "fn evaluate() { parse_decimal(\"1000000000000000\") }",
       deny("provider `ns::v` returned the decimal 1000000000000000, which a Cedar decimal cannot hold (its range "
            "is -922337203685477.5808 to 922337203685477.5807)")},
      {"too precise in a set", set_of(declared_type("decimal")), "ns::v() == [decimal(\"2.0\")]",
       "fn evaluate() { [parse_decimal(\"2\"), parse_decimal(\"0.12345\")] }",
       deny("provider `ns::v` returned the decimal 0.12345 at `[1]`, which a Cedar decimal cannot hold (at most "
            "four fraction digits)")},
  };
  for (const Case& c : cases) {
    extension::provider::ProviderDecl decl;
    decl.result_type = c.result;
    decl.implementation = extension::provider::Implementation{c.script, std::nullopt};
    extension::provider::ProviderDecls decls;
    decls["ns::v"] = decl;
    const std::string policies = fmt::format(
        "permit(principal, action, resource);\nforbid(principal, action, resource) when {{ {} }};", c.condition);
    Authorizer a = Authorizer::create(load_with_providers(policies, decls));
    EXPECT_EQ(a.is_authorized(request("User::\"alice\"")), c.want) << c.name;
  }
}

// The key strings follow the names of the results: kept while the list of
// names is the same, made anew for another list, and shared with the
// policy that reads the name.
TEST(Convert, TemporalKeysFollowTheNames) {
  const api::Lowered lowered = load(kPolicies);
  ASSERT_EQ(lowered.relativized_fields.size(), 1u);
  const std::string read = lowered.relativized_fields[0].name;
  // Points at the attribute name inside the policy that reads the relativized field.
  const cedar::Str* in_policy = nullptr;
  for (const cedar::StaticPolicy& p : lowered.policy_set.policies()) {
    // Walks every expression of each policy body depth first, keeping the last GetAttr whose name
    // is the field's.
    std::vector<const cedar::Expr*> todo{&p.body().condition};
    while (!todo.empty()) {
      const cedar::Expr* e = todo.back();
      todo.pop_back();
      if (const auto* get = e->as<cedar::expr::GetAttr>(); get && get->attr.view() == read) in_policy = &get->attr;
      cedar::for_each_child(*e, [&](const cedar::Expr& c) { todo.push_back(&c); });
    }
  }
  ASSERT_NE(in_policy, nullptr);
  using Names = engine::TemporalResults::Names;
  auto texts = [](std::span<const cedar::Str> keys) {
    std::vector<std::string> out;
    for (const cedar::Str& k : keys) out.push_back(k.str());
    return out;
  };
  const auto first = std::make_shared<const Names>(Names{"a", read});
  TemporalKeys keys;
  // The first call makes a key string per name; the one for the policy's name shares the policy's
  // own string.
  const auto span = keys.of(engine::TemporalResults(first, {true, false}), lowered.policy_set);
  const std::vector<cedar::Str> made(span.begin(), span.end());
  EXPECT_EQ(texts(made), (std::vector<std::string>{"a", read}));
  EXPECT_TRUE(made[1].shares(*in_policy));
  // Same Names object, other values: the keys from the first call are returned again.
  const auto again = keys.of(engine::TemporalResults(first, {false, true}), lowered.policy_set);
  EXPECT_TRUE(again[0].shares(made[0]) && again[1].shares(made[1]));
  // A different list of names makes fresh keys.
  const auto other = std::make_shared<const Names>(Names{"b", "c"});
  EXPECT_EQ(texts(keys.of(engine::TemporalResults(other, {true, true}), lowered.policy_set)),
            (std::vector<std::string>{"b", "c"}));
  // Results without names give no keys.
  EXPECT_TRUE(keys.of(engine::TemporalResults(), lowered.policy_set).empty());
  // Back to the first list: its texts again.
  EXPECT_EQ(texts(keys.of(engine::TemporalResults(first, {true, true}), lowered.policy_set)),
            (std::vector<std::string>{"a", read}));
}

// The value Cedar is given: the same number in Cedar's text, wherever the
// declaration puts a decimal; other values are left as they are.
TEST(Convert, ProviderDecimalsInCedarText) {
  using extension::provider::MethodDecl;
  using extension::provider::ParamType;
  ParamType rec = declared_type("record");
  rec.properties.emplace("d", Box<ParamType>(declared_type("decimal")));
  rec.properties.emplace("s", Box<ParamType>(declared_type("string")));
  rec.properties.emplace("ds", Box<ParamType>(set_of(declared_type("decimal"))));
  // Builds a provider field for ns::v with the given result type and, when a method type is given,
  // a call of method m declared with it.
  auto field = [](ParamType result, std::optional<ParamType> method) {
    api::ProviderField f;
    f.invocation.path = {"ns", "v"};
    extension::provider::ProviderDecl decl;
    decl.result_type = std::move(result);
    if (method) {
      decl.methods.emplace("m", MethodDecl{{}, *method, std::nullopt});
      f.methods.push_back(cedarify::MethodCall{"m", {}, {}});
    }
    f.decl = std::move(decl);
    return f;
  };
  struct Case {
    api::ProviderField field;
    Value result;
    Value want;
  };
  // 5 gains a fraction digit, -0.0000 becomes 0.0, trailing zeros are cut down to one fraction
  // digit at least, a method's declared decimal applies though the provider says integer, and in
  // the record only the decimal properties change while the string "1.000" stays.
  const std::vector<Case> cases = {
      {field(declared_type("decimal"), std::nullopt), Value::decimal("5"), Value::decimal("5.0")},
      {field(declared_type("decimal"), std::nullopt), Value::decimal("-0.0000"), Value::decimal("0.0")},
      {field(declared_type("decimal"), std::nullopt), Value::decimal("12.3400"), Value::decimal("12.34")},
      {field(declared_type("integer"), declared_type("decimal")), Value::decimal("7.50"), Value::decimal("7.5")},
      {field(rec, std::nullopt),
       Value::record({{"d", Value::decimal("1.000")},
                      {"ds", Value::set({Value::decimal("2"), Value::decimal("0.25")})},
                      {"s", Value::string("1.000")}}),
       Value::record({{"d", Value::decimal("1.0")},
                      {"ds", Value::set({Value::decimal("2.0"), Value::decimal("0.25")})},
                      {"s", Value::string("1.000")}})},
  };
  for (const Case& c : cases) {
    // A copy, since check_provider_result changes its argument.
    Value result = c.result;
    // check_provider_result rewrites the value in place when it conforms.
    ASSERT_TRUE(check_provider_result(c.field, result).has_value());
    EXPECT_EQ(result, c.want);
  }
  // A text that is no plain decimal (a resolver may answer anything).
  Value odd = Value::decimal("1e3");
  EXPECT_EQ(check_provider_result(field(declared_type("decimal"), std::nullopt), odd),
            std::unexpected(DecisionError("provider `ns::v` returned the decimal 1e3, which a Cedar decimal cannot "
                                          "hold (not a plain decimal number)")));
}

TEST(Convert, ValueToExprFallsBackForEntitiesCedarRefuses) {
  // An entity with an empty type gives the same expression as the entity on the right; null gives
  // the same as the empty string.
  EXPECT_EQ(value_to_expr(Value::entity("", "x")), value_to_expr(Value::entity("Zoret::Gateway", "unknown")));
  EXPECT_EQ(value_to_expr(Value::null()), value_to_expr(Value::string("")));
}

TEST(Convert, ProviderArgumentPaths) {
  interpreter::EventData ev;
  ev.fields.emplace("callerPrincipal", Value::entity("User", "alice"));
  // input is a record in the request context; missing sits at its top level.
  ev.request_context.emplace("input", Value::record({{"amount", Value::long_value(5)}}));
  ev.request_context.emplace("missing", Value::string("top"));
  auto path = [](std::vector<std::string> segs) { return cedarify::Arg{cedarify::Arg::Path{std::move(segs)}}; };
  // A leading context segment is optional; a member absent from input is looked up at the top of
  // the context, else gives null.
  EXPECT_EQ(resolve_provider_arg(path({"context", "input", "amount"}), ev), Value::long_value(5));
  EXPECT_EQ(resolve_provider_arg(path({"input", "amount"}), ev), Value::long_value(5));
  EXPECT_EQ(resolve_provider_arg(path({"input", "missing"}), ev), Value::string("top"));
  EXPECT_EQ(resolve_provider_arg(path({"input", "nothing"}), ev), Value::null());
  // principal reads the callerPrincipal field and its type segment gives the type name; with no
  // callerResource, resource is null, as is the empty path.
  EXPECT_EQ(resolve_provider_arg(path({"principal"}), ev), Value::entity("User", "alice"));
  EXPECT_EQ(resolve_provider_arg(path({"principal", "type"}), ev), Value::string("User"));
  EXPECT_EQ(resolve_provider_arg(path({"resource"}), ev), Value::null());
  EXPECT_EQ(resolve_provider_arg(path({}), ev), Value::null());
}

}  // namespace
}  // namespace quorrel::authorize
