// Steps of the provider validation shared by the files of this folder; not
// for use outside it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorrel::extension::provider {

// Whether a declared type name accepts a literal of the used kind ("string",
// "integer", "decimal", "bool", "set"). Exact and case-sensitive.
bool param_type_accepts(std::string_view declared, std::string_view used);

// The help text of the first rule the message meets, if any.
std::optional<std::string> provider_help(std::string_view message);

}  // namespace quorrel::extension::provider
