// Loads every policy set of tests/lowering/cases.jsonl and compares the
// lowered policies and the augmented schema (text and JSON form) with the
// committed goldens, which the official Cedar engine confirms
// (tests/oracle/lowering.cjs). QUORREL_REGEN_GOLDENS=1 rewrites them.
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/cedar/printer.h"
#include "platform/cedar/schema/json.h"
#include "platform/cedar/schema/parser.h"
#include "src/api/lower.h"

namespace quorrel::api {
namespace {

using Json = nlohmann::ordered_json;

const std::string kDir = std::string(QUORREL_SOURCE_DIR) + "/tests/lowering/";

std::vector<Json> read_lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<Json> out;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) out.push_back(Json::parse(line));
  }
  return out;
}

Json answer(const Json& kase) {
  Json out = Json::object();
  out["id"] = kase["id"];
  auto set = LoweredPolicySet::from_str(kase["policies"].get<std::string>(), ServiceSchema::defaults(),
                                        *PolicySchema::from_cedarschema_str(kase["schema"].get<std::string>()));
  if (!set) {
    out["error"] = set.error().display();
    return out;
  }
  Json lowered = Json::array();
  for (const auto& policy : set->lowered().policy_set.policies()) lowered.push_back(cedar::print_policy(policy.body()));
  out["lowered"] = lowered;
  auto schema = set->cedar_schema_str();
  out["schema"] = schema ? *schema : "error: " + schema.error().display();
  // Our reading of the printed text: the oracle must read it the same way.
  auto reread = cedar::parse_schema_text(out["schema"].get<std::string>());
  out["schema_json"] = reread ? cedar::fragment_to_json(reread->fragment) : Json("error: " + reread.error().message);
  return out;
}

TEST(LoweringGolden, MatchesCommittedAnswers) {
  const std::vector<Json> cases = read_lines(kDir + "cases.jsonl");
  ASSERT_FALSE(cases.empty());
  std::vector<Json> answers;
  for (const Json& kase : cases) answers.push_back(answer(kase));
  if (std::getenv("QUORREL_REGEN_GOLDENS") != nullptr) {
    std::ofstream out(kDir + "golden.jsonl");
    for (const Json& a : answers) out << a.dump() << "\n";
    GTEST_SKIP() << "goldens rewritten";
  }
  const std::vector<Json> golden = read_lines(kDir + "golden.jsonl");
  ASSERT_EQ(golden.size(), answers.size());
  for (std::size_t i = 0; i < answers.size(); ++i) {
    EXPECT_EQ(answers[i].dump(2), golden[i].dump(2)) << cases[i]["id"];
  }
}

}  // namespace
}  // namespace quorrel::api
