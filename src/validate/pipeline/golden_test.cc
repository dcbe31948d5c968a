// End-to-end validation of the lowering goldens' policy sets and of the
// validation cases (tests/validation/cases.jsonl): every set that loads is
// validated, and the findings are compared with tests/validation/golden.jsonl.
//
// The golden Cedar findings are the official engine's: tests/oracle/
// validation.cjs validates each set's lowered policies against its augmented
// schema in strict mode and writes (--write) or checks them. Findings are
// compared as multisets of (policy, message, help) for errors and (policy,
// message) for warnings; label offsets are not compared, since ours index the
// policy source and the engine's index the printed Cedar text. The temporal
// and provider findings are ours, with the source text each one spans.
//
// QUORREL_REGEN_GOLDENS=1 rewrites the golden file from our answers; run
// `node tests/oracle/validation.cjs --write` after it to put the engine's
// Cedar findings back.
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
#include "src/validate/pipeline/validate.h"

namespace quorrel::validate {
namespace {

using Json = nlohmann::ordered_json;

const std::string kRoot = std::string(QUORREL_SOURCE_DIR) + "/tests/";

std::vector<Json> read_lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<Json> out;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) out.push_back(Json::parse(line));
  }
  return out;
}

Json sorted(Json list) {
  std::vector<Json> items(list.begin(), list.end());
  std::sort(items.begin(), items.end(), [](const Json& a, const Json& b) { return a.dump() < b.dump(); });
  return Json(items);
}

Json answer(const Json& kase) {
  Json out = Json::object();
  out["id"] = kase["id"];
  auto set =
      api::LoweredPolicySet::from_str(kase["policies"].get<std::string>(), api::ServiceSchema::defaults(),
                                      *api::PolicySchema::from_cedarschema_str(kase["schema"].get<std::string>()));
  if (!set) {
    out["error"] = set.error().display();
    return out;
  }
  const api::Lowered& l = set->lowered();
  Json lowered = Json::array();
  for (const auto& policy : l.policy_set.policies()) lowered.push_back(cedar::print_policy(policy.body()));
  out["lowered"] = lowered;
  auto schema = set->cedar_schema_str();
  out["schema"] = schema ? *schema : "error: " + schema.error().display();

  const ValidationResult r = validate_impl(l);
  Json cedar_errors = Json::array(), cedar_warnings = Json::array(), dialect_errors = Json::array();
  for (const ValidationError& e : r.errors) {
    if (e.tag() == ValidationError::Tag::Cedar) {
      const auto& cause = *std::get<ValidationError::Cedar>(e.v).cause;
      cedar_errors.push_back(Json{
          {"policy", cause.policy_id}, {"message", e.message()}, {"help", e.help() ? Json(*e.help()) : Json(nullptr)}});
    } else {
      const error::SourceLoc& loc = e.loc();
      dialect_errors.push_back(Json{{"dialect", std::get<ValidationError::Dialect>(e.v).dialect},
                                    {"message", e.message()},
                                    {"span", loc.src->substr(loc.offset, loc.length)}});
    }
  }
  for (const ValidationWarning& w : r.warnings) {
    if (w.tag() == ValidationWarning::Tag::Cedar) {
      cedar_warnings.push_back(
          Json{{"policy", std::get<ValidationWarning::Cedar>(w.v).warning->policy_id}, {"message", w.to_string()}});
    }
  }
  out["cedar_errors"] = sorted(cedar_errors);
  out["cedar_warnings"] = sorted(cedar_warnings);
  out["dialect_errors"] = dialect_errors;
  out["passed"] = r.passed();
  return out;
}

TEST(ValidationGolden, MatchesCommittedAnswers) {
  std::vector<Json> cases;
  // A lowering case marked text_only is too deep for the official engine's
  // validation to be compared (tests/oracle/lowering.cjs says why).
  for (Json& c : read_lines(kRoot + "lowering/cases.jsonl")) {
    if (!c.value("text_only", false)) cases.push_back(std::move(c));
  }
  for (Json& c : read_lines(kRoot + "validation/cases.jsonl")) cases.push_back(std::move(c));
  ASSERT_GE(cases.size(), 60u);
  std::vector<Json> answers;
  for (const Json& kase : cases) answers.push_back(answer(kase));
  if (std::getenv("QUORREL_REGEN_GOLDENS") != nullptr) {
    std::ofstream out(kRoot + "validation/golden.jsonl");
    for (const Json& a : answers) out << a.dump() << "\n";
    GTEST_SKIP() << "goldens rewritten";
  }
  const std::vector<Json> golden = read_lines(kRoot + "validation/golden.jsonl");
  ASSERT_EQ(golden.size(), answers.size());
  for (std::size_t i = 0; i < answers.size(); ++i) {
    EXPECT_EQ(answers[i].dump(2), golden[i].dump(2)) << cases[i]["id"];
  }
}

}  // namespace
}  // namespace quorrel::validate
