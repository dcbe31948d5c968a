// Steps of service schema loading shared by the files of this folder; not for use outside it.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "src/api/service_schema.h"

namespace quorrel::api {

// Whether `text` is empty or made only of Unicode White_Space characters.
bool is_blank(std::string_view text);

}  // namespace quorrel::api
