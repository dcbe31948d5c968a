// The provider validation dialect: every hoisted provider call is checked
// against its provider's declaration. The provider must be declared, the call
// must pass as many arguments as declared, each literal argument must fit its
// declared type (attribute paths are left to Cedar), and each method of the
// chain must be declared, must not shadow a Cedar extension method, and must
// fit in input type, count and argument types. Every finding is an error.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/api/lower.h"
#include "src/extension/dialect/dialect.h"

namespace quorrel::extension::provider {

struct ProviderFinding {
  std::string message;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  friend bool operator==(const ProviderFinding&, const ProviderFinding&) = default;
};

// Whether a declared type name accepts a literal of the used kind ("string",
// "integer", "decimal", "bool", "set"). Exact and case-sensitive.
bool param_type_accepts(std::string_view declared, std::string_view used);

// The help text of the first rule the message meets, if any.
std::optional<std::string> provider_help(std::string_view message);

class ProviderDialect : public dialect::QuorrelDialect<ProviderDialect, api::ProviderField, ProviderFinding> {
 public:
  std::vector<ProviderFinding> validate(std::span<const api::ProviderField> items,
                                        const dialect::DialectContext& ctx) const;
  dialect::DialectDiagnostic render(ProviderFinding finding, const cedar::SourceText& source) const;
};

}  // namespace quorrel::extension::provider
