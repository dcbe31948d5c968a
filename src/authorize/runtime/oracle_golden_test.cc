// The end-to-end differential check against the official Cedar engine, our
// side: every policy set of tests/oracle/module/sets.jsonl is loaded and
// lowered, and every request of a set is decided the way the module function
// authorize_request decides it (a fresh authorizer, the request event from the
// caller's texts). The lowered policies and augmented schema must equal
// lowered.jsonl, which tests/oracle/module.cjs hands to the engine; our
// decisions, determining policies and policy errors must equal the engine's in
// golden.jsonl. QUORREL_REGEN_GOLDENS=1 rewrites lowered.jsonl; module.cjs
// --write rewrites golden.jsonl from it.
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/cedar/printer.h"
#include "src/api/lower.h"
#include "src/api/service_schema.h"
#include "src/authorize/request.h"
#include "src/authorize/runtime/authorizer.h"

namespace quorrel::authorize {
namespace {

using Json = nlohmann::ordered_json;

const std::string kDir = std::string(QUORREL_SOURCE_DIR) + "/tests/oracle/module/";

std::vector<Json> read_lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<Json> out;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) out.push_back(Json::parse(line));
  }
  return out;
}

[[nodiscard]] std::expected<api::LoweredPolicySet, std::string> load(const Json& set) {
  auto schema = api::PolicySchema::from_cedarschema_str(set["schema"].get<std::string>());
  if (!schema) return std::unexpected(schema.error().display());
  api::ServiceSchemaBuilder service_builder;
  if (set.contains("event_schema")) {
    service_builder = std::move(service_builder).event_schema_str(set["event_schema"].get<std::string>());
  }
  auto service = std::move(service_builder).build();
  if (!service) return std::unexpected(service.error().display());
  auto lowered = api::LoweredPolicySet::from_str(set["policies"].get<std::string>(), *service, *schema);
  if (!lowered) return std::unexpected(lowered.error().display());
  return std::move(*lowered);
}

Json lowered_form(const Json& set) {
  Json out = Json::object();
  out["id"] = set["id"];
  auto lowered = load(set);
  if (!lowered) {
    out["error"] = lowered.error();
    return out;
  }
  Json policies = Json::array();
  for (const auto& policy : lowered->lowered().policy_set.policies())
    policies.push_back(cedar::print_policy(policy.body()));
  out["lowered"] = policies;
  auto schema = lowered->cedar_schema_str();
  out["schema"] = schema ? *schema : "error: " + schema.error().display();
  return out;
}

TEST(ModuleOracle, LoweredFormsMatchWhatTheEngineWasGiven) {
  const std::vector<Json> sets = read_lines(kDir + "sets.jsonl");
  ASSERT_GE(sets.size(), 20u);
  std::vector<Json> forms;
  for (const Json& set : sets) forms.push_back(lowered_form(set));
  if (std::getenv("QUORREL_REGEN_GOLDENS") != nullptr) {
    std::ofstream out(kDir + "lowered.jsonl");
    for (const Json& f : forms) out << f.dump() << "\n";
    GTEST_SKIP() << "lowered forms rewritten";
  }
  const std::vector<Json> committed = read_lines(kDir + "lowered.jsonl");
  ASSERT_EQ(committed.size(), forms.size());
  for (std::size_t i = 0; i < forms.size(); ++i) EXPECT_EQ(forms[i].dump(2), committed[i].dump(2)) << sets[i]["id"];
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::ranges::sort(v);
  return v;
}

TEST(ModuleOracle, DecisionsMatchTheEngine) {
  const std::vector<Json> sets = read_lines(kDir + "sets.jsonl");
  const std::vector<Json> golden = read_lines(kDir + "golden.jsonl");
  ASSERT_EQ(golden.size(), sets.size());
  std::size_t requests = 0;
  for (std::size_t i = 0; i < sets.size(); ++i) {
    const Json& set = sets[i];
    const Json& gold = golden[i];
    ASSERT_EQ(gold["id"], set["id"]);
    if (!set.contains("requests")) continue;
    const Json& answers = gold["requests"];
    ASSERT_EQ(answers.size(), set["requests"].size()) << set["id"];
    for (std::size_t r = 0; r < answers.size(); ++r) {
      const Json& texts = set["requests"][r];
      const std::string where = set["id"].get<std::string>() + " request " + std::to_string(r) + " " + texts.dump();
      auto lowered = load(set);
      ASSERT_TRUE(lowered.has_value()) << where << ": " << lowered.error();
      auto event = request_event(texts[0].get<std::string>(), texts[1].get<std::string>(), texts[2].get<std::string>(),
                                 texts[3].get<std::string>());
      ASSERT_TRUE(event.has_value()) << where;
      Authorizer authorizer = Authorizer::create(std::move(*lowered).into_lowered());
      const std::optional<Response> response = authorizer.is_authorized(std::move(*event));
      ASSERT_TRUE(response.has_value()) << where;
      const Json& want = answers[r];
      const bool allowed = response->decision == Decision::Allow;
      EXPECT_EQ(allowed, want["decision"] == "allow") << where;
      if (want.contains("refused")) {
        // The engine refused the request or its context; we deny in the
        // step that builds them, with that step's one text.
        EXPECT_TRUE(response->rules.empty()) << where;
        EXPECT_EQ(response->errors.size(), 1u) << where;
        continue;
      }
      std::vector<std::string> reason;
      for (const QuorrelRuleRef& rule : response->rules) reason.push_back(rule.policy_id);
      EXPECT_EQ(sorted(reason), want["reason"].get<std::vector<std::string>>()) << where;
      EXPECT_EQ(sorted(response->errors), want["errors"].get<std::vector<std::string>>()) << where;
      ++requests;
    }
  }
  EXPECT_GT(requests, 0u);
}

}  // namespace
}  // namespace quorrel::authorize
