// Steps of the entry points shared by the files of this folder; not for use outside it.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/entry/entry.h"

namespace quorrel::api {

// "NoDecision" without a response, "Allow" for an Allow, "Deny" otherwise.
std::string_view decision_string(const std::optional<authorize::Response>& response);

}  // namespace quorrel::api
