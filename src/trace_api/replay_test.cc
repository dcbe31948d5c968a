/*
 * Checks `replay_log` against one permit for `read` over a two-entity schema. The tests cover the
 * text produced for several traces and the error for a trace the reader refuses.
 */
#include "src/trace_api/replay.h"

#include <gtest/gtest.h>

#include "src/api/policy_set.h"
#include "src/api/service_schema.h"

namespace quorrel::trace_api {
namespace {

constexpr const char* kSchema = R"(
entity User;
entity Doc;
action read appliesTo { principal: User, resource: Doc };
)";

// Builds a lowered set from `policies` against `kSchema` and the default service schema. A loading
// failure is recorded as a test failure showing the error's display text.
api::Lowered load(std::string_view policies) {
  auto schema = api::PolicySchema::from_cedarschema_str(kSchema);
  auto set = api::LoweredPolicySet::from_str(policies, api::ServiceSchema::defaults(), *schema);
  if (!set) ADD_FAILURE() << set.error().display();
  return std::move(*set).into_lowered();
}

constexpr const char* kPermit = "permit(principal, action == Action::\"read\", resource);";

TEST(Replay, Lines) {
  const std::string allowed = "@100 scope(principal: User::\"a\", resource: Doc::\"d\") Action::\"read\"::request()";
  struct Case {
    std::string trace;
    std::string text;
  };
  // An empty trace gives empty text. A response event gives no line, so the following request is
  // reported as time point 1. A negative timestamp is printed as written. Two decision events give
  // two lines joined by a single newline.
  const std::vector<Case> cases = {
      {"", ""},
      {allowed, "@100 (time point 0): true"},
      {"@5 Action::\"read\"::response()\n@7 Action::\"read\"::request()", "@7 (time point 1): false"},
      {"@-3 scope(principal: User::\"a\", resource: Doc::\"d\") Action::\"read\"::request()\n" + allowed,
       "@-3 (time point 0): true\n@100 (time point 1): true"},
  };
  for (const Case& c : cases) {
    auto out = replay_log(load(kPermit), c.trace);
    ASSERT_TRUE(out.has_value()) << out.error().display();
    EXPECT_EQ(*out, c.text) << c.trace;
  }
}

TEST(Replay, RefusedTrace) {
  auto out = replay_log(load(kPermit), "not a trace");
  ASSERT_FALSE(out.has_value());
  // Only the prefix is checked: the error's display names the trace parser and the first line.
  EXPECT_TRUE(out.error().display().starts_with("trace parse: line 1")) << out.error().display();
}

}  // namespace
}  // namespace quorrel::trace_api
