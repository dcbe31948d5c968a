// Steps of schema augmentation shared by the files of this folder; not for
// use outside it.
#pragma once

#include <expected>
#include <map>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "src/cedarify/schema_augment.h"

namespace quorrel::cedarify::schema_augment {

// The fragment key of a namespace text, or "bad namespace `{}`: {}".
[[nodiscard]] std::expected<std::string, AugmentError> ns_key(const std::string& ns);
bool action_is_declared(const cedar::SchemaFragment& fragment, const std::string& ns, const std::string& id);
bool action_is_appliable(const cedar::SchemaFragment& fragment, const std::string& ns, const std::string& id);

// Replaces every action context given by reference with the type it stands
// for, written out with qualified names.
[[nodiscard]] Augmented inline_context_references(cedar::SchemaFragment& fragment);

// Writes out common-type references inside one JSON type and qualifies bare
// extension type names. A definition that reaches itself through nested
// attributes or elements is refused rather than expanded without end.
[[nodiscard]] std::expected<nlohmann::ordered_json, AugmentError> normalize_value(
    nlohmann::ordered_json value, const std::map<std::string, nlohmann::ordered_json>& defs,
    const std::set<std::string>& extension_names);

// The schema type of a declared provider type: what the Cedar schema parser
// makes of the type text `ParamType::to_cedar_type` gives, built directly.
cedar::SchemaType provider_schema_type(const extension::provider::ParamType& type);

}  // namespace quorrel::cedarify::schema_augment
