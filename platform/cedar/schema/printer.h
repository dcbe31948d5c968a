// Rendering schema fragments and single schema types as Cedar schema text,
// byte for byte as Cedar 4.13 prints them.
//
// Layout: namespaces in fragment order, separated by a blank line; inside a
// namespace common types, then entity types, then actions, each sorted by
// name, each preceded by its annotations (sorted by key, one per line) and
// separated by a blank line. Names of types print as written; the JSON
// keywords Boolean, Long and String print as `__cedar::Bool`,
// `__cedar::Long`, `__cedar::String`, an Extension as `__cedar::<name>`.
#pragma once

#include <expected>
#include <string>

#include "platform/cedar/schema/fragment.h"

namespace cedar {

// Fails, with Cedar's texts, only when the fragment cannot be written in the
// text syntax: a named namespace declaring a common type and an entity type
// of the same name ("There are name collisions: [N::X]"), or an entity shape
// that is not an inline record.
[[nodiscard]] std::expected<std::string, SchemaError> print_schema(const SchemaFragment& fragment);

// One type at base indentation 0 (`Set<String>`, `{\n  a: Long\n}`).
std::string print_schema_type(const SchemaType& type);

// An attribute name or record key: bare when it is an identifier that is
// neither reserved nor `__cedar`, else quoted and escaped.
std::string print_attribute_name(const std::string& name);

}  // namespace cedar
