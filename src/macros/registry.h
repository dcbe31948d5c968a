// Macro registry and definition checks.
//
// A policy text and a macro library define `def cedar` macros (a policy
// expression body) and `def temporal` macros (a temporal condition or an
// aggregation body). Before any call is expanded, each definition is tested
// on its own: its name is neither reserved nor defined twice, its body uses
// only the parameters it declares, and it calls no other macro. Every check
// stops at the first failure.
//
// Locations: policy-expression failures carry the offending node's span;
// failures inside a `def temporal` body carry the span of the condition node
// (or aggregation) they concern, which is relative to the body text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "src/ast/policy.h"
#include "src/error/error.h"

namespace quorrel::macros {

using error::RawMacroError;
using MacroResult = std::expected<void, RawMacroError>;

// The rule a macro definition (or a call's argument count) breaks. Each code
// carries the names and numbers its message quotes, in
// `MacroCheckError::args`, in the order listed.
enum class MacroCheckCode : std::uint8_t {
  kReservedName,              // macro name
  kDuplicateDefinition,       // macro name, byte offset of the earlier definition
  kTemporalBlockInCedarBody,  // (none)
  kMacroCallInCedarBody,      // the called name
  kMacroCallInTemporalBody,   // (none)
  kUndeclaredParameter,       // body kind ("cedar" or "temporal"), name without `?`, the declared ones (fmt_params)
  kBodyNestedTooDeeply,       // (none; the temporal checks' nesting limit)
  kArity,                     // macro name, declared count, given count
};

// The first failure of a check, with its span. Tests compare codes and
// arguments; `message()` renders the text a user sees, in this one place.
struct MacroCheckError {
  MacroCheckCode code;
  std::vector<std::string> args;
  Span span{};

  [[nodiscard]] std::string message() const;
  // The library's macro error: the rendered message and the span.
  [[nodiscard]] RawMacroError raw() const { return RawMacroError{message(), span}; }
  bool operator==(const MacroCheckError&) const = default;
};
using MacroCheckResult = std::expected<void, MacroCheckError>;

// A check's result as the library's macro error.
[[nodiscard]] MacroResult as_raw(const MacroCheckResult& result);

// The declared parameter names of one definition, without `?`, byte order;
// a repeated name is one entry.
using ParamSet = std::set<std::string>;

// Macro name to its definition in the definition list it was built from (the
// list must outlive the registry and stay unchanged).
class Registry {
 public:
  [[nodiscard]] static std::expected<Registry, MacroCheckError> build(const std::vector<ast::MacroDef>& defs);
  const ast::MacroDef* find(const std::string& name) const;

 private:
  std::map<std::string, const ast::MacroDef*> defs_;
};

// Whether `name` is one of the sixteen reserved words.
bool is_reserved_macro_name(std::string_view name);

// "?a, ?b" in byte order; "" for none.
std::string fmt_params(const ParamSet& params);

// Registry::build, then check_def on every definition in list order.
[[nodiscard]] MacroCheckResult check_defs(const std::vector<ast::MacroDef>& defs);
[[nodiscard]] MacroCheckResult check_def(const ast::MacroDef& def);
[[nodiscard]] MacroCheckResult check_cedar_body(const ast::Expr& body, const ParamSet& params);
[[nodiscard]] MacroCheckResult check_temporal_condition_body(const extension::temporal::Condition& body,
                                                             const ParamSet& params);
[[nodiscard]] MacroCheckResult check_temporal_agg_body(const extension::temporal::AggExpr& agg, const ParamSet& params);
// The number of arguments must equal the number of parameters (repeated names
// counted).
[[nodiscard]] MacroCheckResult check_arity(const ast::MacroDef& def, std::size_t args, Span call_span);

}  // namespace quorrel::macros
