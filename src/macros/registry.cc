/*
 * Checks macro definitions before any call is expanded. Registry::build maps each name to its
 * definition and refuses reserved or repeated names. check_def then walks one body against the set
 * of parameters that definition declares. Policy-expression bodies go through ast::for_each_node,
 * which keeps the first failure it sees. Temporal condition and aggregation bodies first pass
 * t::check_nesting, and TemporalBodyCheck then walks them recursively, checking a node's own
 * terms, windows and binder slots before its child conditions. Each check returns only the first
 * MacroCheckError it meets, and MacroCheckError::message renders that code and its arguments as
 * the user's text.
 */
#include "src/macros/registry.h"
#include "platform/base/text.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "platform/base/assert.h"
#include "platform/base/try.h"
#include "src/extension/temporal/check.h"

namespace quorrel::macros {
namespace {

namespace t = extension::temporal;
using ast::Expr;
using ast::ExprKind;

// Matched by exact, case-sensitive comparison in is_reserved_macro_name, so `Count` and `counts`
// stay usable as macro names while `count` is refused.
constexpr std::array<std::string_view, 16> kReserved = {
    "ip",    "in",    "tp",    "let",     "for",      "sum",      "true",     "where",
    "count", "since", "false", "decimal", "datetime", "duration", "formerly", "previous"};

// Every failure in this file is built here or in `undeclared`, so the argument order documented on
// MacroCheckCode is kept in one spot.
MacroCheckError at(MacroCheckCode code, std::vector<std::string> args, Span span) {
  return MacroCheckError{code, std::move(args), span};
}

// The arguments are the body kind, the bare name and the sorted declared list. For `def cedar
// f(?b, ?a) { ?x }` they are "cedar", "x", "?a, ?b".
MacroCheckError undeclared(std::string kind, const std::string& name, const ParamSet& params, Span span) {
  return at(MacroCheckCode::kUndeclaredParameter, {std::move(kind), name, fmt_params(params)}, span);
}

// The temporal-body walk. Failures inside terms, windows and binder slots are
// located at the enclosing condition node (or aggregation).
class TemporalBodyCheck {
 public:
  // Holds a reference to the parameter set, so the set must outlive the walk. The two
  // check_temporal_* functions meet this by using a temporary object inside one call.
  explicit TemporalBodyCheck(const ParamSet& params) : params_(params) {}

  // A node's own parts before its child conditions, except a refinement's
  // fields, which come after its body.
  [[nodiscard]] MacroCheckResult condition(const t::Condition& c) {
    // A call node anywhere in the condition tree is refused before its parts are looked at, so its
    // arguments are never checked for parameters.
    if (c.kind.is<t::Call>()) return std::unexpected(at(MacroCheckCode::kMacroCallInTemporalBody, {}, c.span));
    if (const auto* k = c.kind.get_if<t::ConditionKind::Param>()) {
      // A binder parameter is bound inside the body rather than declared by the macro, so it is
      // never tested against the parameter set.
      if (k->is_binder) return {};
      return param(k->name, c.span);
    }
    // Windows, predicate arguments, comparison sides and binder slots are checked here, ahead of
    // any child condition, so a failure in them is reported first.
    QUORREL_TRY(own_parts(c.kind, c.span));
    if (c.kind.is<t::ConditionKind::And>() || c.kind.is<t::ConditionKind::Or>()) {
      // And and Or take their operands from chain_operands in order and return afterwards, so the
      // generic child walk below never sees these two kinds.
      for (const t::Condition* operand : t::chain_operands(c)) {
        QUORREL_TRY(condition(*operand));
      }
      return {};
    }
    // A default-constructed result is a success. for_each_child has no way to stop early, so once
    // `result` holds a failure, the callback for each later child does nothing and the first
    // failure is kept.
    MacroCheckResult result;
    t::for_each_child(c, [&](const t::Condition& child) {
      if (result) result = condition(child);
    });
    if (!result) return result;
    // Refinement fields are checked only after the body has passed. They are reported at the
    // refinement's own span, as in the test case with span 0..27.
    if (const auto* k = c.kind.get_if<t::ConditionKind::Refinement>()) {
      for (const auto& f : k->fields) {
        QUORREL_TRY(term(f.value, c.span));
      }
    }
    return {};
  }

  // A sum checks its variable slot, then each binder slot, then its body. A count has no variable
  // slot. All slot failures carry the aggregation's span.
  [[nodiscard]] MacroCheckResult agg(const t::AggExpr& a) {
    if (const auto* sum = a.kind.get_if<t::AggExprKind::Sum>()) {
      QUORREL_TRY(slot(sum->var, a.span));
      for (const auto& b : sum->binders) {
        QUORREL_TRY(slot(b.slot, a.span));
      }
      return condition(*sum->body);
    }
    if (const auto* count = a.kind.get_if<t::AggExprKind::Count>()) {
      for (const auto& b : count->binders) {
        QUORREL_TRY(slot(b.slot, a.span));
      }
      return condition(*count->body);
    }
    // Any aggregation kind other than Sum and Count is refused with the macro-call code.
    return std::unexpected(at(MacroCheckCode::kMacroCallInTemporalBody, {}, a.span));
  }

 private:
  // The lookup is exact on the name without `?`, which is how ParamSet stores declared names.
  [[nodiscard]] MacroCheckResult param(const std::string& name, Span span) {
    if (params_.contains(name)) return {};
    return std::unexpected(undeclared("temporal", name, params_, span));
  }
  // Only a slot naming a parameter is checked; any other form of slot passes.
  [[nodiscard]] MacroCheckResult slot(const t::BinderSlot& s, Span span) {
    if (const auto* p = std::get_if<t::BinderSlot::Param>(&s.v)) return param(p->name, span);
    return {};
  }
  [[nodiscard]] MacroCheckResult within(const t::WithinClause& w, Span span) {
    if (const auto* p = std::get_if<t::WithinClause::Param>(&w.v)) return param(p->name, span);
    return {};
  }
  // Arrays are checked item by item and stop at the first failure. An aggregation nested in a term
  // is checked by `agg`, which reports at the aggregation's span rather than the `span` passed in.
  [[nodiscard]] MacroCheckResult term(const t::Term& term, Span span) {
    if (const auto* p = term.get_if<t::Term::Param>()) return param(p->name, span);
    if (const auto* arr = term.get_if<t::Term::Array>()) {
      for (const auto& item : arr->items) {
        QUORREL_TRY(this->term(item, span));
      }
      return {};
    }
    if (const auto* a = term.get_if<t::Term::Agg>()) return agg(*a->agg);
    return {};
  }

  // The static_assert lists every kind that has no parts of its own. A kind added to the variant
  // that is not handled here or named in that list stops compilation, instead of being skipped
  // silently.
  [[nodiscard]] MacroCheckResult own_parts(const t::ConditionKind& kind, Span span) {
    return std::visit(
        [&](const auto& k) -> MacroCheckResult {
          using K = std::decay_t<decltype(k)>;
          if constexpr (std::is_same_v<K, t::ConditionKind::Formerly> ||
                        std::is_same_v<K, t::ConditionKind::Previous> || std::is_same_v<K, t::ConditionKind::Since>) {
            return within(k.within, span);
          } else if constexpr (std::is_same_v<K, t::Predicate>) {
            for (const auto& arg : k.args) {
              QUORREL_TRY(term(arg.value, span));
            }
            return {};
          } else if constexpr (std::is_same_v<K, t::ConditionKind::Comparison>) {
            QUORREL_TRY(term(k.lhs, span));
            return term(k.rhs, span);
          } else if constexpr (std::is_same_v<K, t::ConditionKind::Exists>) {
            return slot(k.binder.slot, span);
          } else if constexpr (std::is_same_v<K, t::ConditionKind::Tp>) {
            return slot(k.slot, span);
          } else {
            static_assert(std::is_same_v<K, t::ConditionKind::And> || std::is_same_v<K, t::ConditionKind::Or> ||
                          std::is_same_v<K, t::ConditionKind::Not> || std::is_same_v<K, t::Call> ||
                          std::is_same_v<K, t::ConditionKind::Param> ||
                          std::is_same_v<K, t::ConditionKind::Refinement>);
            return {};
          }
        },
        kind.v);
  }

  const ParamSet& params_;
};

}  // namespace

std::string MacroCheckError::message() const {
  // Each case reads only the argument indices its code documents in the header.
  auto arg = [&](std::size_t i) -> const std::string& { return message_arg(args, i); };
  switch (code) {
    case MacroCheckCode::kReservedName:
      return fmt::format("macro name `{}` is reserved (built-in or keyword); pick a different name", arg(0));
    case MacroCheckCode::kDuplicateDefinition:
      return fmt::format("duplicate macro definition `{}` (previously defined at byte {})", arg(0), arg(1));
    case MacroCheckCode::kTemporalBlockInCedarBody:
      return "in `def cedar` body: a `temporal { … }` block is not allowed inside a cedar macro (cedar "
             "macro bodies must be pure cedar expressions; lift the block to the call site instead)";
    case MacroCheckCode::kMacroCallInCedarBody:
      return fmt::format("in `def cedar` body: macro-in-macro is not supported (call to `{}` inside a macro body)",
                         arg(0));
    case MacroCheckCode::kMacroCallInTemporalBody: return "in `def temporal` body: macro-in-macro is not supported";
    case MacroCheckCode::kUndeclaredParameter:
      return fmt::format("in `def {}` body: `?{}` does not name a declared parameter (declared: {})", arg(0), arg(1),
                         arg(2));
    // Reuses the temporal checker's own message, so the text matches the one the temporal checks
    // give for the same limit.
    case MacroCheckCode::kBodyNestedTooDeeply: return t::CheckError{t::CheckCode::kNestedTooDeeply, {}}.message();
    case MacroCheckCode::kArity:
      return fmt::format("macro `{}` expects {} argument(s), got {}", arg(0), arg(1), arg(2));
  }
  // Reached only when `code` holds a value outside the enumerators, because every case above
  // returns.
  invariant_failed("a macro check code outside its enum");
}

// The error is rendered through `raw()`, which keeps the span and replaces the code and arguments
// with the message text.
[[nodiscard]] MacroResult as_raw(const MacroCheckResult& result) {
  if (!result) return std::unexpected(result.error().raw());
  return {};
}

// The registry stores pointers into `defs`, so the vector must not be resized or destroyed while
// the registry is in use.
std::expected<Registry, MacroCheckError> Registry::build(const std::vector<ast::MacroDef>& defs) {
  Registry reg;
  for (const ast::MacroDef& def : defs) {
    // Reserved names are checked before duplicates, so a repeated reserved name is reported as
    // reserved.
    if (is_reserved_macro_name(def.name)) {
      return std::unexpected(at(MacroCheckCode::kReservedName, {def.name}, def.span));
    }
    // emplace keeps the first definition. For `def cedar a() { true };\n def cedar a() { false };`
    // the error quotes byte "0" from the earlier span and carries the second definition's span,
    // 24..48.
    auto [it, inserted] = reg.defs_.emplace(def.name, &def);
    if (!inserted) {
      return std::unexpected(
          at(MacroCheckCode::kDuplicateDefinition, {def.name, std::to_string(it->second->span.start)}, def.span));
    }
  }
  return reg;
}

// Returns nullptr for an unknown name.
const ast::MacroDef* Registry::find(const std::string& name) const {
  auto it = defs_.find(name);
  return it == defs_.end() ? nullptr : it->second;
}

bool is_reserved_macro_name(std::string_view name) {
  for (std::string_view word : kReserved) {
    if (word == name) return true;
  }
  return false;
}

// std::set iterates in byte order, so {"w", "s"} renders as "?s, ?w".
std::string fmt_params(const ParamSet& params) {
  std::string out;
  for (const std::string& p : params) {
    if (!out.empty()) out += ", ";
    out += "?" + p;
  }
  return out;
}

MacroCheckResult check_defs(const std::vector<ast::MacroDef>& defs) {
  // The registry is built only for its name checks, and the result is discarded. Bodies are
  // checked only after every name has passed.
  QUORREL_TRY(Registry::build(defs));
  for (const ast::MacroDef& def : defs) {
    QUORREL_TRY(check_def(def));
  }
  return {};
}

MacroCheckResult check_def(const ast::MacroDef& def) {
  ParamSet params;
  // Repeated parameter names collapse into one entry, so `f(?a, ?a)` with body `?a` passes.
  for (const ast::MacroParam& p : def.params) params.insert(p.name);
  if (const auto* body = def.body.get_if<ast::MacroBody::Cedar>()) return check_cedar_body(*body, params);
  // A body's `&&` chains build trees as deep as they are long, and the body
  // walks recurse per level: bound the depth first.
  if (const auto* body = def.body.get_if<ast::MacroBody::TemporalCondition>()) {
    if (!t::check_nesting(*body)) return std::unexpected(at(MacroCheckCode::kBodyNestedTooDeeply, {}, def.span));
    return check_temporal_condition_body(*body, params);
  }
  // Reached only when the body is neither Cedar nor TemporalCondition, and read as the remaining
  // TemporalAgg alternative.
  const auto& agg = *def.body.get_if<ast::MacroBody::TemporalAgg>();
  if (!t::check_nesting(agg)) return std::unexpected(at(MacroCheckCode::kBodyNestedTooDeeply, {}, def.span));
  return check_temporal_agg_body(agg, params);
}

MacroCheckResult check_cedar_body(const Expr& body, const ParamSet& params) {
  // for_each_node visits depth first in the check's order and is iterative;
  // the first failure found is the one reported.
  std::optional<MacroCheckError> failure;
  ast::for_each_node(body, [&](const Expr& e) {
    if (failure) return;
    if (const auto* block = e.kind.get_if<ExprKind::TemporalBlock>()) {
      // A temporal block is reported at the block's own start and end, not at the expression node
      // that holds it.
      failure = MacroCheckError{
          MacroCheckCode::kTemporalBlockInCedarBody, {}, Span{block->temporal->start, block->temporal->end}};
    } else if (const auto* call = e.kind.get_if<ExprKind::Call>()) {
      failure = at(MacroCheckCode::kMacroCallInCedarBody, {call->name}, e.span);
    } else if (const auto* param = e.kind.get_if<ExprKind::Param>()) {
      // The parameter name is stored without `?`, matching the keys of `params`.
      if (!params.contains(param->name)) failure = undeclared("cedar", param->name, params, e.span);
    }
  });
  if (failure) return std::unexpected(std::move(*failure));
  return {};
}

MacroCheckResult check_temporal_condition_body(const t::Condition& body, const ParamSet& params) {
  return TemporalBodyCheck(params).condition(body);
}

MacroCheckResult check_temporal_agg_body(const t::AggExpr& agg, const ParamSet& params) {
  return TemporalBodyCheck(params).agg(agg);
}

MacroCheckResult check_arity(const ast::MacroDef& def, std::size_t args, Span call_span) {
  // def.params.size() counts repeated names, so `f(?a, ?a)` needs two arguments even though its
  // ParamSet has one entry.
  if (args == def.params.size()) return {};
  return std::unexpected(
      at(MacroCheckCode::kArity, {def.name, std::to_string(def.params.size()), std::to_string(args)}, call_span));
}

}  // namespace quorrel::macros
