// Probe handlers for policies: rendering as Cedar text and as EST.
#include "platform/cedar/est.h"
#include "platform/cedar/est_reader.h"
#include "platform/cedar/printer.h"
#include "tests/oracle/probe/probe.h"

namespace probe {
namespace {

// {est} -> {ok, text, est}: the policy read node for node from the EST, then
// printed as Cedar text and written back as EST.
const Registration kRenderPolicy("render_policy", [](const nlohmann::json& k) {
  auto policy = cedar::policy_from_est(k.at("est"));
  if (!policy) return Json{{"ok", false}, {"errors", {{{"message", "probe: " + policy.error().message}}}}};
  return Json{
      {"ok", true}, {"text", cedar::print_policy(*policy)}, {"est", Json::parse(cedar::policy_to_est(*policy))}};
});

}  // namespace
}  // namespace probe
