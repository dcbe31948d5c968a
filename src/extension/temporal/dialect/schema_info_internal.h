// Steps of the temporal schema view shared by the files of this folder; not for use outside it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "src/extension/temporal/dialect/schema_info.h"

namespace quorrel::extension::temporal {

// The type name of a Cedar type in the temporal checks' vocabulary.
std::string rich_type(const cedar::ValidatorType& type);

}  // namespace quorrel::extension::temporal
