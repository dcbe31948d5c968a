// Steps of policy set loading shared by the files of this folder; not for use outside it.
#pragma once

#include <expected>
#include <string_view>
#include <vector>

#include "src/api/policy_set.h"

namespace quorrel::api {

// One ParseError per raw error, in order, located in `src`.
error::ParseErrors parse_errors(std::vector<error::RawParseError> raw, const cedar::SourceText& src);

// Merges the library text's definitions after the policy set's own, skipping
// names the policy set defines. A blank text is no library.
[[nodiscard]] std::expected<void, Error> merge_macro_library(ast::PolicySet& set, std::string_view library);

// Whether a condition holds an array constant where lowering cannot take one.
bool condition_has_array(const extension::temporal::Condition& cond);

}  // namespace quorrel::api
