// Steps of the event schema tree shared by the files of this folder; not for use outside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "src/event_schema/ast.h"

namespace quorrel::event_schema {

// The keyword as written in an event schema ("inputs", "principalType", ...).
std::string_view selector_keyword(Selector selector);

}  // namespace quorrel::event_schema
