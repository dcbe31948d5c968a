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
#include "tests/oracle/probe/probe.h"

namespace probe {
namespace {

using cedar::Expr;

Json refuse(const std::string& message) { return Json{{"ok", false}, {"message", message}}; }

std::expected<cedar::EntityUIDRef, std::string> read_uid(const nlohmann::json& j) {
  const nlohmann::json& u = j.is_object() && j.contains("__entity") ? j["__entity"] : j;
  if (!u.is_object() || !u.contains("type") || !u.contains("id") || !u["type"].is_string() || !u["id"].is_string()) {
    return std::unexpected(std::string("bad entity uid"));
  }
  auto type = cedar::EntityType::parse_normalized(u["type"].get<std::string>());
  if (!type) return std::unexpected(type.error().message);
  return cedar::EntityUID::make(*type, cedar::Str(u["id"].get<std::string>()));
}

// A Cedar JSON value as a restricted expression.
std::expected<Expr, std::string> read_value(const nlohmann::json& j, std::size_t depth) {
  if (depth > 2000) return std::unexpected(std::string("value nesting too deep"));
  if (j.is_boolean()) return Expr(cedar::expr::Lit{j.get<bool>()});
  if (j.is_number_integer()) {
    if (j.is_number_unsigned() && j.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      return std::unexpected(std::string("number out of range"));
    }
    return Expr(cedar::expr::Lit{j.get<std::int64_t>()});
  }
  if (j.is_string()) return Expr(cedar::expr::Lit{cedar::Str(j.get<std::string>())});
  if (j.is_array()) {
    std::vector<Expr> elems;
    for (const auto& e : j) {
      auto x = read_value(e, depth + 1);
      if (!x) return x;
      elems.push_back(std::move(*x));
    }
    return Expr(cedar::expr::Set{std::move(elems)});
  }
  if (j.is_object()) {
    if (j.size() == 1 && j.contains("__entity")) {
      auto uid = read_uid(j);
      if (!uid) return std::unexpected(uid.error());
      return Expr(cedar::expr::Lit{*uid});
    }
    if (j.size() == 1 && j.contains("__extn")) {
      const auto& x = j["__extn"];
      if (!x.is_object() || !x.contains("fn") || !x["fn"].is_string()) return std::unexpected(std::string("bad __extn"));
      auto fn = cedar::Name::parse_normalized(x["fn"].get<std::string>());
      if (!fn) return std::unexpected(fn.error().message);
      std::vector<Expr> args;
      if (x.contains("arg")) {
        auto a = read_value(x["arg"], depth + 1);
        if (!a) return a;
        args.push_back(std::move(*a));
      } else if (x.contains("args") && x["args"].is_array()) {
        for (const auto& e : x["args"]) {
          auto a = read_value(e, depth + 1);
          if (!a) return a;
          args.push_back(std::move(*a));
        }
      }
      return Expr(cedar::expr::ExtensionFunctionApp{std::move(*fn), std::move(args)});
    }
    std::vector<std::pair<cedar::Str, Expr>> entries;
    for (const auto& [k, v] : j.items()) {
      auto x = read_value(v, depth + 1);
      if (!x) return x;
      entries.emplace_back(cedar::Str(k), std::move(*x));
    }
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return Expr(cedar::expr::Record{std::move(entries)});
  }
  return std::unexpected(std::string("unsupported JSON value"));
}

std::expected<std::vector<std::pair<std::string, Expr>>, std::string> read_members(const nlohmann::json& j) {
  std::vector<std::pair<std::string, Expr>> out;
  if (j.is_null()) return out;
  if (!j.is_object()) return std::unexpected(std::string("expected an object"));
  for (const auto& [k, v] : j.items()) {
    auto x = read_value(v, 0);
    if (!x) return std::unexpected(x.error());
    out.emplace_back(k, std::move(*x));
  }
  return out;
}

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
    if (!t) return refuse("policy: " + t.error());
    t->id = p.at("id").get<std::string>();
    auto sp = cedar::StaticPolicy::from_template(std::move(*t));
    if (!sp) return refuse("policy: " + sp.error());
    if (auto ok = policies.add(std::move(*sp)); !ok) return refuse(ok.error());
  }
  auto principal = read_uid(k.at("principal"));
  auto action = read_uid(k.at("action"));
  auto resource = read_uid(k.at("resource"));
  if (!principal || !action || !resource) return refuse("request uid");
  auto ctx_pairs = read_members(k.value("context", nlohmann::json::object()));
  if (!ctx_pairs) return refuse(ctx_pairs.error());
  auto context = cedar::build_context(*ctx_pairs);
  if (!context) return refuse(context.error());
  std::vector<cedar::Entity> entities;
  for (const auto& e : k.value("entities", nlohmann::json::array())) {
    auto uid = read_uid(e.at("uid"));
    if (!uid) return refuse(uid.error());
    cedar::EntityInput input;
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
    if (!built) return refuse(built.error());
    entities.push_back(std::move(*built));
  }
  const cedar::ValidatorSchema* sp = schema ? &*schema : nullptr;
  auto set = cedar::Entities::from_entities(std::move(entities), sp);
  if (!set) return refuse("entity conformance: " + set.error().message);
  if (sp) {
    if (auto ok = set->add_entities(cedar::schema_action_entities(*sp)); !ok) {
      return refuse("action hierarchy: " + ok.error().message);
    }
  }
  auto request = cedar::build_request(*principal, *action, *resource, std::move(*context));
  if (!request) return refuse(request.error());
  const cedar::Response r = cedar::is_authorized(*request, policies, *set);
  std::vector<std::string> reason = r.reason;
  std::sort(reason.begin(), reason.end());
  std::vector<cedar::PolicyError> errs = r.errors;
  std::stable_sort(errs.begin(), errs.end(), [](const auto& a, const auto& b) { return a.policy_id < b.policy_id; });
  Json errors = Json::array(), errored = Json::array();
  for (const auto& e : errs) {
    errored.push_back(e.policy_id);
    errors.push_back(Json{{"policy", e.policy_id},
                          {"message", e.error.message},
                          {"help", e.error.help ? Json(*e.error.help) : Json(nullptr)}});
  }
  return Json{{"ok", true},
              {"decision", r.decision == cedar::Decision::Allow ? "allow" : "deny"},
              {"reason", reason},
              {"errored", errored},
              {"errors", errors}};
}

const Registration kAuthorize("authorize", authorize);

}  // namespace
}  // namespace probe
