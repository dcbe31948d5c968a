#include "src/api/entry.h"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace quorrel::api
