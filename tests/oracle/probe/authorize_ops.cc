// Probe handler for authorization: the request, context and entities read
// from Cedar's JSON forms into restricted expressions and built through the
// runtime's own operations (entity records, schema conformance, the schema's
// action entities), then decided by our authorizer.
#include <algorithm>

#include "platform/cedar/est_reader.h"
#include "platform/cedar/eval/api.h"
#include "platform/cedar/eval/authorizer.h"
#include "platform/cedar/schema/parser.h"
#include "platform/cedar/schema/validator_schema.h"
#include "tests/oracle/probe/cedar_json.h"
#include "tests/oracle/probe/probe.h"

namespace probe {
namespace {

using cedar::Expr;

// Every failure answer has this shape. Handlers stop at the first failure, so an answer reports at
// most one message.
Json refuse(const std::string& message) { return Json{{"ok", false}, {"message", message}}; }

// Builds its inputs from the case in this order: the optional schema, the policy set, the request
// uids, the context, then the entities. It returns a refusal at the first step that fails.
// Otherwise it authorizes and reports a normalized response.
Json authorize(const nlohmann::json& k) {
  std::optional<cedar::ValidatorSchema> schema;
  if (k.contains("schema")) {
    auto parsed = cedar::parse_schema_text(k["schema"].get<std::string>());
    if (!parsed) return refuse("schema: " + parsed.error().message);
    auto built = cedar::ValidatorSchema::build(parsed->fragment);
    if (!built) return refuse("schema: " + built.error().message);
    schema = std::move(*built);
  }
  cedar::PolicySet policies;
  for (const auto& p : k.at("policies")) {
    auto t = cedar::policy_from_est(p.at("est"));
    if (!t) return refuse("policy: " + t.error().message);
    // The case's id replaces whatever id the EST reading gave, before the template is converted
    // and added to the set.
    t->id = p.at("id").get<std::string>();
    auto sp = cedar::StaticPolicy::from_template(std::move(*t));
    if (!sp) return refuse("policy: " + sp.error().message);
    if (auto ok = policies.add(std::move(*sp)); !ok) return refuse(ok.error().message);
  }
  auto principal = read_uid(k.at("principal"));
  auto action = read_uid(k.at("action"));
  auto resource = read_uid(k.at("resource"));
  // All three uids are read before any is checked. A failure in any of them gives the same generic
  // message instead of the reader's error.
  if (!principal || !action || !resource) return refuse("request uid");
  // A missing context becomes an empty object, so the context is then built from no members.
  auto ctx_pairs = read_members(k.value("context", nlohmann::json::object()));
  if (!ctx_pairs) return refuse(ctx_pairs.error());
  auto context = cedar::build_context(*ctx_pairs);
  if (!context) return refuse(context.error().message);
  std::vector<cedar::Entity> entities;
  for (const auto& e : k.value("entities", nlohmann::json::array())) {
    auto uid = read_uid(e.at("uid"));
    if (!uid) return refuse(uid.error());
    cedar::EntityInput input;
    // The parsed uid is handed on as its printed text, and so are the parents below.
    input.uid_text = (*uid)->to_string();
    auto attrs = read_members(e.value("attrs", nlohmann::json::object()));
    if (!attrs) return refuse(attrs.error());
    input.attrs = std::move(*attrs);
    auto tags = read_members(e.value("tags", nlohmann::json::object()));
    if (!tags) return refuse(tags.error());
    input.tags = std::move(*tags);
    for (const auto& p : e.value("parents", nlohmann::json::array())) {
      auto puid = read_uid(p);
      if (!puid) return refuse(puid.error());
      input.parents.push_back((*puid)->to_string());
    }
    auto built = cedar::build_entity(input);
    if (!built) return refuse(built.error().message);
    entities.push_back(std::move(*built));
  }
  // Without a schema, a null pointer is passed and the schema's action entities are not added.
  const cedar::ValidatorSchema* sp = schema ? &*schema : nullptr;
  auto set = cedar::Entities::from_entities(std::move(entities), sp);
  if (!set) return refuse("entity conformance: " + set.error().message);
  if (sp) {
    if (auto ok = set->add_entities(cedar::schema_action_entities(*sp)); !ok) {
      return refuse("action hierarchy: " + ok.error().message);
    }
  }
  auto request = cedar::build_request(*principal, *action, *resource, std::move(*context));
  if (!request) return refuse(request.error().message);
  const cedar::Response r = cedar::is_authorized(*request, policies, *set);
  // Reasons are sorted, and errors are stably sorted by policy id. The answer therefore does not
  // depend on the order in which the response lists them, and errors of one policy keep their
  // relative order.
  std::vector<std::string> reason = r.reason;
  std::sort(reason.begin(), reason.end());
  std::vector<cedar::PolicyError> errs = r.errors;
  std::stable_sort(errs.begin(), errs.end(), [](const auto& a, const auto& b) { return a.policy_id < b.policy_id; });
  // `errored` gets a policy id once per error, so a policy with two errors appears twice.
  Json errors = Json::array(), errored = Json::array();
  for (const auto& e : errs) {
    errored.push_back(e.policy_id);
    errors.push_back(Json{{"policy", e.policy_id},
                          {"message", e.error.message},
                          {"help", e.error.help ? Json(*e.error.help) : Json(nullptr)}});
  }
  // The decision maps Allow to "allow" and anything else to "deny".
  return Json{{"ok", true},
              {"decision", r.decision == cedar::Decision::Allow ? "allow" : "deny"},
              {"reason", reason},
              {"errored", errored},
              {"errors", errors}};
}

// Constructed during static initialization, this registers the handler under "authorize" before
// main reads any case.
const Registration kAuthorize("authorize", authorize);

}  // namespace
}  // namespace probe
