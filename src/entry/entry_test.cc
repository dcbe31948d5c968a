#include "src/entry/entry.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <functional>
#include <memory>
#include <string>

#include "src/engine/engine.h"
#include "src/entry/entry_internal.h"
#include "src/validator/validator.h"

namespace quorrel::api {
namespace {

constexpr const char* kSchema = R"(
entity User;
entity Doc;
action read appliesTo { principal: User, resource: Doc };
)";

// Deny when the same principal made a request before.
constexpr const char* kOncePerPrincipal = R"(
permit(principal, action == Action::"read", resource);
forbid(principal, action, resource) when { temporal { count_within(1h, Action::"read"::request{}) > 1 } };
)";

RequestTexts read_by(std::string_view principal, std::string_view json = "{}") {
  return {"Action::read", principal, "Doc::\"d\"", json};
}

TEST(Entry, FunctionForgetsWhileAKeptAuthorizerRemembers) {
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(authorize_request(kOncePerPrincipal, kSchema, read_by("User::\"a\""), std::nullopt), "Allow");
  }
  auto authorizer = new_authorizer(kOncePerPrincipal, kSchema, std::nullopt);
  ASSERT_TRUE(authorizer.has_value());
  EXPECT_EQ(authorize_with(*authorizer, read_by("User::\"a\"", "[]")),
            std::unexpected(CallError{"input_json must be a JSON object", true}));
  EXPECT_EQ(authorize_with(*authorizer, read_by("User::\"a\"")), "Allow");
  EXPECT_EQ(authorize_with(*authorizer, read_by("User::\"a\"")), "Deny");
  // A Deny from a failed step still counts.
  auto other = new_authorizer(kOncePerPrincipal, kSchema, std::nullopt);
  EXPECT_EQ(authorize_with(*other, read_by("User::\"b\"", R"({"x":1e16})")), "Deny");
  EXPECT_EQ(authorize_with(*other, read_by("User::\"b\"")), "Deny");
}

// A loop of calls on the same long text gives memory back once, not after
// every call; a call far larger than the recent ones gives it back again.
TEST(Entry, MemoryGoesBackAfterCallsThatGrewFarBeyondTheRecentOnes) {
  constexpr std::size_t MiB = std::size_t{1} << 20;
  struct Call {
    std::size_t before_mib, after_mib;
    bool give_back;
  };
  const Call calls[] = {
      {100, 104, false},  // small growth
      {100, 200, true},   // the first large growth
      {100, 200, false},  // the same call again, after the memory went back
      {200, 200, false},  // its memory still resident
      {200, 230, false},  // somewhat larger
      {100, 350, true},   // more than twice the recent level
      {100, 100, false},
  };
  GiveBackRule rule;
  for (const Call& c : calls) {
    EXPECT_EQ(rule.after_call(c.before_mib * MiB, c.after_mib * MiB), c.give_back)
        << c.before_mib << " -> " << c.after_mib << " MiB";
  }
  // The level decays over calls that do not reach it: after a run of calls
  // that grew nothing, a call like the first large one gives memory back.
  for (int i = 0; i < 12; ++i) EXPECT_FALSE(rule.after_call(200 * MiB, 200 * MiB));
  EXPECT_TRUE(rule.after_call(100 * MiB, 200 * MiB));
  // Shrinking is no growth.
  EXPECT_FALSE(rule.after_call(300 * MiB, 100 * MiB));
}

TEST(Entry, FailureClasses) {
  auto bad_both = authorize_request("permit(", kSchema, read_by("User::\"a\"", "{"), std::nullopt);
  ASSERT_FALSE(bad_both.has_value());
  EXPECT_FALSE(bad_both.error().input);
  auto bad_json = authorize_request(kOncePerPrincipal, kSchema, read_by("User::\"a\"", "{"), std::nullopt);
  EXPECT_EQ(bad_json, std::unexpected(CallError{"EOF while parsing an object at line 1 column 1", true}));
  EXPECT_FALSE(lower_to_cedar(kOncePerPrincipal, kSchema, "").has_value());
  EXPECT_EQ(authorize_request(kOncePerPrincipal, kSchema, read_by("a"), std::nullopt), "Deny");
}

TEST(Entry, RenderingsAndReports) {
  auto cedar = lower_to_cedar("permit(principal, action, resource);", kSchema, std::nullopt);
  ASSERT_TRUE(cedar.has_value());
  EXPECT_TRUE(cedar->starts_with("@id(\"policy_0\")") || cedar->find("permit") != std::string::npos) << *cedar;
  EXPECT_TRUE(cedar_schema(kOncePerPrincipal, kSchema, std::nullopt).has_value());
  auto report = validate_policy(kOncePerPrincipal, kSchema, std::nullopt);
  ASSERT_TRUE(report.has_value());
  EXPECT_TRUE(report->passed);
  auto bad = validate_policy("permit(principal, action, resource) when { context.nope };", kSchema, std::nullopt);
  ASSERT_TRUE(bad.has_value());
  EXPECT_FALSE(bad->passed);
  EXPECT_FALSE(bad->errors.empty());
  EXPECT_EQ(replay(kOncePerPrincipal, kSchema, "", std::nullopt), "");
  auto refused = replay(kOncePerPrincipal, kSchema, "junk", std::nullopt);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().text.starts_with("trace parse: ")) << refused.error().text;
}

// Two counts whose texts differ only in their windows and their binders'
// names, replayed: a document shared with bob in the last 2 minutes, and
// exactly one in the last day, counted once though shared twice (the
// principal asking is first seen after both shares).
TEST(Entry, ReplayedCountsThatDifferInTheirWindowsCountADocumentOnce) {
  constexpr const char* kShareSchema = R"(
entity User;
entity Doc;
action view, share appliesTo { principal: User, resource: Doc, context: { input: { with?: User } } };
)";
  constexpr const char* kEvents =
      "decision event <A>::request { ...inputs(A), callerPrincipal: principalType(A), callerResource: "
      "resourceType(A) }";
  constexpr const char* kPolicies = R"(
permit(principal, action == Action::"share", resource);
permit(principal, action == Action::"view", resource) when { temporal {
  (count for (d: Doc). where formerly within 2m Action::"share"::request{callerResource: d, input.with: principal}) >= 1
  && (count for (e: Doc). where formerly within 1d Action::"share"::request{callerResource: e, input.with: principal}) == 1
} };
)";
  std::string trace;
  for (const char* at : {"1000", "1200"}) {
    trace += std::string("@") + at +
             R"( scope(principal: User::"alice", resource: Doc::"d1") request_context(input: {with: User::"bob"}) )"
             R"(Action::"share"::request(callerPrincipal: User::"alice", callerResource: Doc::"d1", )"
             R"(input: {with: User::"bob"}))"
             "\n";
  }
  trace += R"(@1300 scope(principal: User::"bob", resource: Doc::"d1") )"
           R"(Action::"view"::request(callerPrincipal: User::"bob", callerResource: Doc::"d1"))";
  const auto replayed = replay(kPolicies, kShareSchema, trace, kEvents);
  ASSERT_TRUE(replayed.has_value()) << replayed.error().text;
  EXPECT_EQ(*replayed, "@1000 (time point 0): true\n@1200 (time point 1): true\n@1300 (time point 2): true");
}

// A condition that is one flat chain of 10^5 operands loads, lowers to Cedar,
// validates and decides: no walk on the way recurses once per link (a
// recursive one overflows the stack here, under the sanitizers sooner). The
// request is read by the first operand, at the bottom of the chain's spine,
// so each decision depends on the whole chain. (Literal operands keep the
// test quick; two literals side by side would fold into one.)
TEST(Entry, LongFlatChainsGoEndToEnd) {
  constexpr int kOperands = 100000;
  constexpr const char* kChainSchema = R"(
entity User;
entity Doc;
action read appliesTo { principal: User, resource: Doc, context: { input: { a: Bool, n: Long } } };
)";
  struct Case {
    std::string first, op, operand, last, allow, deny;
  };
  const Case cases[] = {
      {"context.input.a", "||", "false", "", R"({"a": true, "n": 1})", R"({"a": false, "n": 1})"},
      {"context.input.a", "&&", "true", "", R"({"a": true, "n": 1})", R"({"a": false, "n": 1})"},
      {"context.input.n", "+", "1", " == 100000", R"({"a": true, "n": 1})", R"({"a": true, "n": 2})"},
  };
  for (const Case& c : cases) {
    std::string text = "permit(principal, action, resource) when { " + c.first;
    for (int i = 1; i < kOperands; ++i) text += " " + c.op + " " + c.operand;
    text += c.last + " };";
    auto set = load(text, kChainSchema, std::nullopt);
    ASSERT_TRUE(set.has_value()) << c.op << ": " << set.error().text;
    const std::string cedar = set->cedar_policies_str();
    std::size_t links = 0;
    for (std::size_t at = cedar.find(" " + c.op + " "); at != std::string::npos;
         at = cedar.find(" " + c.op + " ", at + 1)) {
      ++links;
    }
    EXPECT_EQ(links, kOperands - 1u) << c.op;
    EXPECT_TRUE(validator::Validator().validate(*set).errors.empty()) << c.op;
    authorize::Authorizer authorizer = authorize::Authorizer::create(std::move(*set).into_lowered());
    EXPECT_EQ(authorize_with(authorizer, read_by("User::\"a\"", c.allow)), "Allow") << c.op;
    EXPECT_EQ(authorize_with(authorizer, read_by("User::\"a\"", c.deny)), "Deny") << c.op;
  }
}

// Runs `f` on a thread with a 1 MiB stack: a walk that recursed once per link
// of a 10^4-link chain would overflow it.
void on_small_stack(const std::function<void()>& f) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, std::size_t{1} << 20);
  pthread_t thread;
  auto run = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&f)), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

// A temporal block that is one flat `&&` chain of 10^4 conjuncts loads,
// expands, lowers, validates and decides with both temporal evaluators: the
// chain counts as one level of nesting, and no walk on the way recurses once
// per conjunct. The chain stands at the top of the block and inside each
// construct that holds a condition; its first conjunct asks for an earlier
// write by the same principal, so the first read is denied and a read after
// a write allowed, whatever the other 9,999 conjuncts (true at a read) say.
// (Each operand has at most one match at a read: the reference evaluator
// multiplies the matches of the conjuncts under a binder.)
TEST(Entry, LongTemporalChainsGoEndToEnd) {
  constexpr int kConjuncts = 10000;
  constexpr const char* kChainSchema = R"(
entity User;
entity Doc;
action read, write appliesTo { principal: User, resource: Doc };
)";
  const std::string operands[] = {
      R"(Action::"read"::request{})",
      R"(!Action::"write"::request{})",
      R"(formerly within 1d Action::"write"::request{})",
      R"((exists (t: Timepoint). tp(t)))",
  };
  std::string chain = R"(formerly within 1h Action::"write"::request{})";
  for (int i = 1; i < kConjuncts; ++i) chain += " && " + operands[i % 4];
  struct Shape {
    std::string open, close;
  };
  const Shape shapes[] = {
      {"", ""},       {"exists (s: Timepoint). tp(s) && ", ""}, {"formerly within 1m (", ")"},
      {"same(", ")"}, {"count_within(1m, ", ") > 0"},
  };
  for (const Shape& shape : shapes)
    on_small_stack([&] {
      const std::string text =
          "def temporal same(?c) { ?c };\n"
          "permit(principal, action == Action::\"write\", resource);\n"
          "permit(principal, action == Action::\"read\", resource) when { temporal { " +
          shape.open + chain + shape.close + " } };";
      auto set = load(text, kChainSchema, std::nullopt);
      ASSERT_TRUE(set.has_value()) << shape.open << ": " << set.error().text;
      EXPECT_TRUE(validator::Validator().validate(*set).errors.empty()) << shape.open;
      const Lowered lowered = std::move(*set).into_lowered();
      for (auto evaluator :
           {engine::InMemoryTemporalEngine::Evaluator::Fast, engine::InMemoryTemporalEngine::Evaluator::Reference}) {
        auto built =
            authorize::AuthorizerBuilder{lowered, nullptr, std::make_unique<engine::InMemoryTemporalEngine>(evaluator),
                                         nullptr, false}
                .build();
        ASSERT_TRUE(built.has_value()) << shape.open;
        const RequestTexts read = read_by("User::\"a\"");
        const RequestTexts write{"Action::write", "User::\"a\"", "Doc::\"d\"", "{}"};
        EXPECT_EQ(authorize_with(*built, read), "Deny") << shape.open;
        EXPECT_EQ(authorize_with(*built, write), "Allow") << shape.open;
        EXPECT_EQ(authorize_with(*built, read), "Allow") << shape.open;
      }
    });
}

}  // namespace
}  // namespace quorrel::api
