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

// The rule a provider call breaks. Each code carries the names and numbers
// its message quotes, in `ProviderFinding::args`, in the order listed.
enum class ProviderCode : std::uint8_t {
  kUndeclaredProvider,   // provider
  kArgumentCount,        // provider, declared count, given count
  kArgumentType,         // provider, literal kind used, declared type
  kMethodShadowsCedar,   // provider, method
  kUndeclaredMethod,     // provider, method, the declared methods joined by ", " ("" for none)
  kMethodInputType,      // provider, method, declared input type, type the preceding stage produces
  kMethodArgumentCount,  // provider, method, declared count, given count
  kMethodArgumentType,   // provider, method, literal kind used, declared type
};

// One finding, located in the policy source. Tests compare codes and
// arguments; `message()` renders the text a user sees, in this one place.
struct ProviderFinding {
  ProviderCode code;
  std::vector<std::string> args;
  std::uint64_t start = 0;
  std::uint64_t end = 0;

  [[nodiscard]] std::string message() const;
  friend bool operator==(const ProviderFinding&, const ProviderFinding&) = default;
};

class ProviderDialect : public dialect::QuorrelDialect<ProviderDialect, api::ProviderField, ProviderFinding> {
 public:
  std::vector<ProviderFinding> validate(std::span<const api::ProviderField> items,
                                        const dialect::DialectContext& ctx) const;
  dialect::DialectDiagnostic render(ProviderFinding finding, const cedar::SourceText& source) const;
};

}  // namespace quorrel::extension::provider
