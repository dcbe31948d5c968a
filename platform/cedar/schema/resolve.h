// Resolving the type references of a schema fragment to fully qualified
// names, as Cedar 4.13 does.
//
// A name written in namespace NS resolves:
//   - qualified (`A::B`): to exactly that common or entity type; `__cedar::X`
//     to the builtin X (Long, String, Bool or an extension type);
//   - unqualified X, in this order: the common type NS::X, the entity type
//     NS::X, the common type X of the unnamed namespace, the entity type X of
//     the unnamed namespace, the builtin X.
// Positions that only admit entity types (parents, principal and resource
// types, Entity) skip common types and builtins; a common-type reference
// (`{"type": "X"}`) skips entity types.
//
// The resolved fragment has the same namespaces and declarations; in it
// common-type references carry qualified names, entity references are
// `{"type":"Entity","name":<qualified>}`, builtin names stay as written, and
// `memberOf` entries name their action type in full.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cedar/schema/fragment.h"

namespace cedar {

// The qualified names a fragment declares.
struct SchemaNames {
  std::set<std::string> common_types;
  // With the action type (`NS::Action`) of each namespace that declares an
  // action: attributes and tags may name it.
  std::set<std::string> entity_types;
  // Action uids as (qualified action type, id).
  std::set<std::pair<std::string, std::string>> actions;

  static SchemaNames of(const SchemaFragment& fragment);
};

enum class TypeRefKind { EntityOrCommon, Entity, Common };

struct ResolvedName {
  enum class Kind { Common, Entity, Builtin } kind;
  // Common and Entity: the qualified name. Builtin: the builtin's unqualified
  // name (`Long`, `Bool`, `String`, `ipaddr`, ...).
  std::string name;
};

// "{ns}::{name}", or `name` for the unnamed namespace.
std::string qualify(std::string_view ns, std::string_view name);

// What a failed resolution reports. `First`, as Cedar's resolved-JSON export
// does: the first reference that names nothing, then the first undeclared
// action parent. `All`, as Cedar's schema build does: every reference that
// names nothing ("failed to resolve types: A, B"); parents are left to the
// caller.
enum class ResolveErrors { First, All };

// The resolved fragment, or Cedar's error.
[[nodiscard]] std::expected<SchemaFragment, SchemaError> resolve_schema(const SchemaFragment& fragment,
                                                                        ResolveErrors mode = ResolveErrors::First);

}  // namespace cedar
