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

// The declared parameter names of one definition, without `?`, byte order;
// a repeated name is one entry.
using ParamSet = std::set<std::string>;

// Macro name to its definition in the definition list it was built from (the
// list must outlive the registry and stay unchanged).
class Registry {
 public:
  [[nodiscard]] static std::expected<Registry, RawMacroError> build(
      const std::vector<ast::MacroDef>& defs);
  const ast::MacroDef* find(const std::string& name) const;

 private:
  std::map<std::string, const ast::MacroDef*> defs_;
};

// Whether `name` is one of the sixteen reserved words.
bool is_reserved_macro_name(std::string_view name);

// "?a, ?b" in byte order; "" for none.
std::string fmt_params(const ParamSet& params);

// Registry::build, then check_def on every definition in list order.
[[nodiscard]] MacroResult check_defs(const std::vector<ast::MacroDef>& defs);
[[nodiscard]] MacroResult check_def(const ast::MacroDef& def);
[[nodiscard]] MacroResult check_cedar_body(const ast::Expr& body, const ParamSet& params);
[[nodiscard]] MacroResult check_temporal_condition_body(const extension::temporal::Condition& body,
                                                        const ParamSet& params);
[[nodiscard]] MacroResult check_temporal_agg_body(const extension::temporal::AggExpr& agg,
                                                  const ParamSet& params);
// The number of arguments must equal the number of parameters (repeated names
// counted).
[[nodiscard]] MacroResult check_arity(const ast::MacroDef& def, std::size_t args, Span call_span);

}  // namespace quorrel::macros
