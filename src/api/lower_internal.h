// Steps of lowering shared by the files of this folder; not for use outside it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/api/lower.h"

namespace quorrel::api {

ActionScope action_scope(const cedarify::ScopedAction& scope);

}  // namespace quorrel::api
