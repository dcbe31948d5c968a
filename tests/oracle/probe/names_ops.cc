// Probe handlers for identifiers, names, uids and escaping.
#include "platform/cedar/escape.h"
#include "platform/cedar/id.h"
#include "platform/cedar/name.h"
#include "platform/cedar/uid.h"
#include "tests/oracle/probe/probe.h"

namespace probe {
namespace {

template <typename T>
Json outcome(const std::expected<T, cedar::ParseError>& r) {
  if (r) return Json{{"ok", true}};
  return Json{{"ok", false}, {"message", r.error().message}};
}

const Registration kEscape("escape", [](const nlohmann::json& k) {
  Json printed = Json::array();
  for (const auto& s : k.at("strings")) printed.push_back(cedar::escape_debug(s.get<std::string>()));
  return Json{{"printed", printed}};
});

// An entity type's base name in a schema: a normalized Id that is not
// `__cedar` (refused as a reserved name).
const Registration kCheckId("check_id", [](const nlohmann::json& k) {
  auto id = cedar::Id::parse_normalized(k.at("text").get<std::string>());
  if (!id) return outcome(id);
  return outcome(cedar::Name::from_ids({}, *id));
});

const Registration kCheckName("check_name", [](const nlohmann::json& k) {
  const std::string text = k.at("text").get<std::string>();
  // The empty namespace is the schema's default namespace, not a name.
  if (text.empty()) return Json{{"ok", true}};
  return outcome(cedar::Name::parse_normalized(text));
});

const Registration kParseUid("parse_uid", [](const nlohmann::json& k) {
  auto uid = cedar::EntityUID::parse(k.at("text").get<std::string>());
  if (!uid) return Json{{"ok", false}, {"message", uid.error().message}};
  return Json{
      {"ok", true}, {"type", uid->type().to_string()}, {"eid", uid->eid().str()}, {"display", uid->to_string()}};
});

}  // namespace
}  // namespace probe
