#include "src/api/lower.h"

#include <gtest/gtest.h>

namespace quorrel::api {
namespace {

constexpr const char* kSchema = R"(
entity User;
entity Doc;
action read, write appliesTo { principal: User, resource: Doc, context: { ip: String } };
)";

std::expected<LoweredPolicySet, Error> load(const std::string& text, const std::string& schema = kSchema) {
  return LoweredPolicySet::from_str(text, ServiceSchema::defaults(), *PolicySchema::from_cedarschema_str(schema));
}

TEST(ApiTest, Smoke) {
  auto set = load(R"(permit(principal, action == Action::"read", resource) when { temporal { count_within(1h, Action::"read"::request{}) > 2 } && ns::p(context.ip) == "x" };)");
  ASSERT_TRUE(set.has_value()) << set.error().display();
  std::cout << set->cedar_policies_str() << "\n" << *set->cedar_schema_str() << "\n";
}

}  // namespace
}  // namespace quorrel::api
