// Steps of name resolution shared by the files of this folder; not for use
// outside it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/cedar/schema/resolve.h"

namespace cedar {

// `ns` is the namespace the name is written in ("" for the unnamed one).
std::optional<ResolvedName> resolve_type_name(const SchemaNames& names, std::string_view ns, std::string_view written,
                                              TypeRefKind kind);

// The qualified action type of a `memberOf` entry written in `ns`; for an
// undeclared parent, its type as written (`Action` when none is).
std::string resolve_action_type(const SchemaNames& names, std::string_view ns, const ActionRef& ref);

// "undeclared action: T::\"id\"" or "undeclared actions: A, B, and C".
SchemaError undeclared_actions(const std::vector<std::pair<std::string, std::string>>& uids);

}  // namespace cedar
