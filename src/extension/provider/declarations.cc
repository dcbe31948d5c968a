/*
 * Turns a declared ParamType into Cedar schema type text, recursing through set elements and
 * record properties, and into the name that messages use.
 */
#include "src/extension/provider/declarations.h"

#include <algorithm>

namespace quorrel::extension::provider {

bool ParamType::is_required(const std::string& name) const {
  return std::find(required.begin(), required.end(), name) != required.end();
}

std::string ParamType::to_cedar_type() const {
  if (type_name == "integer" || type_name == "long") return "Long";
  if (type_name == "decimal") return "decimal";
  if (type_name == "bool" || type_name == "boolean") return "Bool";
  if (type_name == "set") {
    return "Set<" + (items ? (*items)->to_cedar_type() : std::string("String")) + ">";
  }
  if (type_name == "record") {
    std::string joined;
    for (const auto& [name, type] : properties) {
      if (!joined.empty()) joined += ", ";
      joined += name;
      // Properties absent from `required` get the optional marker, so a property score with
      // required {id} is written "score?: Long".
      if (!is_required(name)) joined += "?";
      joined += ": ";
      joined += type->to_cedar_type();
    }
    return "{ " + joined + " }";
  }
  return "String";
}

std::string ParamType::display_name() const {
  // Only names that fall through to "String" without being "string" get the explanation; "set" and
  // "record" never do.
  if (to_cedar_type() == "String" && type_name != "string") {
    return "string (the type name `" + type_name + "` means text)";
  }
  return type_name;
}

}  // namespace quorrel::extension::provider
