// The C++ example of docs/providers.md, compiled and run. The text between
// the two marker lines is the page's example word for word
// (tests/python/test_docs.py compares them).
#include <gtest/gtest.h>

// BEGIN example
#include <string>
#include <string_view>

#include "src/api/lower.h"
#include "src/api/service_schema.h"
#include "src/authorize/request.h"
#include "src/authorize/runtime/authorizer.h"
#include "src/extension/provider/declarations.h"

namespace {

using namespace quorrel;
namespace provider = quorrel::extension::provider;

// The decision on one read from `ip` by a service whose policy calls the
// provider geo::country, which a Rhai script computes.
std::string decide_read_from(std::string_view ip) {
  provider::ParamType text;
  text.type_name = "string";

  provider::ProviderDecl country;
  country.argument_types = {text};
  country.result_type = text;
  country.implementation =
      provider::Implementation{.script = R"(fn evaluate(ip) { if ip.starts_with("10.") { "FR" } else { "unknown" } })",
                               .script_file = std::nullopt};

  provider::ProviderDecls decls;
  decls["geo::country"] = country;
  auto service = api::ServiceSchemaBuilder{}.provider_decls(decls).build();
  if (!service) return service.error().display();

  auto schema = api::PolicySchema::from_cedarschema_str(R"(
    entity User;
    entity Doc;
    action read appliesTo { principal: User, resource: Doc, context: { input: { ip: String } } };
  )");
  auto set = api::LoweredPolicySet::from_str(
      R"(permit(principal, action == Action::"read", resource)
           when { geo::country(context.input.ip) == "FR" };)",
      *service, *schema);
  if (!set) return set.error().display();

  auto authorizer = authorize::Authorizer::create(std::move(*set).into_lowered());
  auto event = authorize::request_event("Action::read", R"(User::"alice")", R"(Doc::"d")",
                                        R"({"ip": ")" + std::string(ip) + R"("})");
  if (!event) return event.error().message;
  auto response = authorizer.is_authorized(std::move(*event));
  if (!response) return "NoDecision";
  return response->decision == engine::Decision::Allow ? "Allow" : "Deny";
}

}  // namespace
// END example

TEST(DocsProvidersExample, ScriptComputesTheProviderValue) {
  EXPECT_EQ(decide_read_from("10.1.2.3"), "Allow");
  EXPECT_EQ(decide_read_from("192.0.2.1"), "Deny");
}

namespace {

// A request decided under `policy`, where the one provider `name` is
// declared of type `type` and computed by `script`.
auto decide_with_provider(const std::string& name, const std::string& type, const std::string& script,
                          const std::string& policy) {
  provider::ParamType declared;
  declared.type_name = type;
  provider::ProviderDecl decl;
  decl.result_type = declared;
  decl.implementation = provider::Implementation{.script = script, .script_file = std::nullopt};
  provider::ProviderDecls decls;
  decls[name] = decl;
  auto service = api::ServiceSchemaBuilder{}.provider_decls(decls).build();
  EXPECT_TRUE(service);
  auto schema = api::PolicySchema::from_cedarschema_str(
      "entity User; entity Doc; action read appliesTo { principal: User, resource: Doc };");
  EXPECT_TRUE(schema);
  auto set = api::LoweredPolicySet::from_str(policy, *service, *schema);
  EXPECT_TRUE(set);
  auto authorizer = authorize::Authorizer::create(std::move(*set).into_lowered());
  auto event = authorize::request_event("Action::read", R"(User::"alice")", R"(Doc::"d")", "{}");
  EXPECT_TRUE(event);
  return authorizer.is_authorized(std::move(*event));
}

}  // namespace

// The page quotes the error of a script that returns a floating-point number
// for an `integer` declaration: a Deny whose error names both types.
TEST(DocsProvidersExample, AFloatForAnIntegerNamesBothTypes) {
  auto response = decide_with_provider("geo::score", "integer", "fn evaluate() { 10.0 }",
                                       "permit(principal, action, resource) when { geo::score() > 5 };");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->decision, engine::Decision::Deny);
  EXPECT_EQ(response->errors, std::vector<std::string>{"provider `geo::score`: script returned an unsupported value "
                                                       "type: a floating-point number where its declaration says "
                                                       "integer"});
}

// The page says what reaches Cedar for a `decimal` declaration: a script's
// decimal `parse_decimal("5")` (or "5.00000") as Cedar's 5.0, while the
// integer `5` is a Long and denies, naming both types.
TEST(DocsProvidersExample, ADecimalDeclarationWantsAScriptDecimal) {
  auto decide = [](const std::string& script) {
    return decide_with_provider("shop::price", "decimal", script,
                                R"(permit(principal, action, resource) when { shop::price() == decimal("5.0") };)");
  };
  for (const char* script :
       {R"(fn evaluate() { parse_decimal("5") })", R"(fn evaluate() { parse_decimal("5.00000") })"}) {
    auto from_decimal = decide(script);
    ASSERT_TRUE(from_decimal);
    EXPECT_EQ(from_decimal->decision, engine::Decision::Allow) << script;
  }
  auto from_integer = decide("fn evaluate() { 5 }");
  ASSERT_TRUE(from_integer);
  EXPECT_EQ(from_integer->decision, engine::Decision::Deny);
  EXPECT_EQ(from_integer->errors,
            std::vector<std::string>{"provider `shop::price` returned a Long where its declaration says decimal"});
}
