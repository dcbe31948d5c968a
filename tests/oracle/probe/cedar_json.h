// Cedar's JSON forms of uids and values (`{"__entity": ...}`,
// `{"__extn": ...}`, records, sets) read into our uids and restricted
// expressions, as the differential probe and the benchmarks need them.
#pragma once

#include <expected>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/cedar/expr.h"
#include "platform/cedar/uid.h"

namespace probe {

// `{"type", "id"}` or `{"__entity": {"type", "id"}}`.
[[nodiscard]] std::expected<cedar::EntityUIDRef, std::string> read_uid(const nlohmann::json& j);

// A Cedar JSON value as a restricted expression.
[[nodiscard]] std::expected<cedar::Expr, std::string> read_value(const nlohmann::json& j, std::size_t depth = 0);

// An object of Cedar JSON values as (name, expression) pairs.
[[nodiscard]] std::expected<std::vector<std::pair<std::string, cedar::Expr>>, std::string> read_members(
    const nlohmann::json& j);

}  // namespace probe
