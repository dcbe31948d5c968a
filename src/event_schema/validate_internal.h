// Steps of event schema validation shared by the files of this folder; not for use outside it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/event_schema/validate.h"

namespace quorrel::event_schema::validate {

// A predicate head as messages show it: `App::Action::"view"::request`, or
// `"view"::request` for an empty action path.
std::string qualified_head(const std::vector<std::string>& action_path, std::string_view action, std::string_view kind);

}  // namespace quorrel::event_schema::validate
