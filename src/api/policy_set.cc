/*
 * Loads a policy text into a ParsedPolicySet. The text is parsed as shared source, macro
 * definitions from the service library are merged in when the text does not define the same name,
 * and every macro call is expanded. Each error is located in the text it came from, either the
 * policy or the library. reject_temporal_arrays separately walks each policy's temporal
 * conditions, and the terms within them, for array constants, and reports the first one at its
 * temporal block.
 */
#include "src/api/policy_set.h"
#include "src/api/policy_set_internal.h"

#include <algorithm>
#include <set>
#include <string>
#include <utility>

#include "platform/base/tag.h"
#include "platform/base/try.h"
#include "src/api/service_schema_internal.h"
#include "src/macros/expand.h"
#include "src/parser/parse.h"

namespace quorrel::api {
namespace {

namespace t = extension::temporal;

// Declared ahead because term_has_array and condition_has_array recurse into each other.
bool term_has_array(const t::Term& term);

bool args_have_array(const std::vector<t::NamedArg>& args) {
  for (const auto& a : args) {
    if (term_has_array(a.value)) return true;
  }
  return false;
}

// An array, or a `sum`/`count` whose `where` body holds one.
bool term_has_array(const t::Term& term) {
  // Besides a bare array, only Sum and Count aggregations are searched, through their where body;
  // any other term yields false.
  if (term.is<t::Term::Array>()) return true;
  if (const auto* agg = term.get_if<t::Term::Agg>()) {
    if (const auto* sum = agg->agg->kind.get_if<t::AggExprKind::Sum>()) return condition_has_array(*sum->body);
    if (const auto* count = agg->agg->kind.get_if<t::AggExprKind::Count>()) return condition_has_array(*count->body);
  }
  return false;
}

}  // namespace

bool condition_has_array(const t::Condition& c) {
  return std::visit(
      [&c](const auto& k) -> bool {
        using K = std::decay_t<decltype(k)>;
        using CK = t::ConditionKind;
        if constexpr (std::is_same_v<K, CK::And> || std::is_same_v<K, CK::Or>) {
          // The whole And/Or chain is flattened and each operand is checked, so a long flat chain
          // does not add one recursion level per link.
          const std::vector<const t::Condition*> operands = t::chain_operands(c);
          return std::any_of(operands.begin(), operands.end(),
                             [](const t::Condition* operand) { return condition_has_array(*operand); });
        } else if constexpr (std::is_same_v<K, CK::Since>) {
          return condition_has_array(*k.lhs) || condition_has_array(*k.anchor);
        } else if constexpr (std::is_same_v<K, CK::Not>) {
          return condition_has_array(*k.inner);
        } else if constexpr (std::is_same_v<K, CK::Formerly> || std::is_same_v<K, CK::Previous> ||
                             std::is_same_v<K, CK::Exists>) {
          return condition_has_array(*k.body);
        } else if constexpr (std::is_same_v<K, CK::Refinement>) {
          return args_have_array(k.fields) || condition_has_array(*k.body);
        } else if constexpr (std::is_same_v<K, t::Predicate>) {
          return args_have_array(k.args);
        } else if constexpr (std::is_same_v<K, CK::Comparison>) {
          return term_has_array(k.lhs) || term_has_array(k.rhs);
        } else if constexpr (std::is_same_v<K, CK::Tp> || std::is_same_v<K, CK::Call> || std::is_same_v<K, CK::Param>) {
          // These kinds carry no argument or term that is searched here.
          return false;
        } else {
          // The static_assert turns a new ConditionKind alternative into a compile error until it
          // is handled here.
          static_assert(quorrel::unhandled<K>);
        }
      },
      c.kind.v);
}

error::ParseErrors parse_errors(std::vector<error::RawParseError> raw, const cedar::SourceText& src) {
  error::ParseErrors out;
  out.reserve(raw.size());
  // Each raw error is located in the given source, in its original order.
  for (auto& e : raw) out.push_back(error::locate(std::move(e), src));
  return out;
}

std::expected<void, Error> merge_macro_library(ast::PolicySet& set, std::string_view library) {
  // A whitespace-only library is treated as no library.
  if (is_blank(library)) return {};
  // The library is parsed as its own source, so its errors point into the library text and not the
  // policy text.
  const cedar::SourceText lib_src = parser::shared_source(library);
  auto lib = parser::parse_shared_policies(lib_src);
  if (!lib) return std::unexpected(Error::parse(parse_errors(std::move(lib.error()), lib_src)));
  // Library definitions are checked before any of them is merged.
  if (auto r = macros::check_defs(lib->macros); !r) {
    return std::unexpected(Error{error::locate(r.error().raw(), lib_src)});
  }
  std::set<std::string> own;
  for (const ast::MacroDef& def : set.macros) own.insert(def.name);
  // The policy's own definitions win. Library definitions whose names the policy does not use are
  // appended after its own, in library order.
  for (ast::MacroDef& def : lib->macros) {
    if (!own.contains(def.name)) set.macros.push_back(std::move(def));
  }
  return {};
}

std::expected<ParsedPolicySet, Error> ParsedPolicySet::parse(std::string_view text, const ServiceSchema& schema) {
  const cedar::SourceText source = parser::shared_source(text);
  auto set = parser::parse_shared_policies(source);
  if (!set) return std::unexpected(Error::parse(parse_errors(std::move(set.error()), source)));
  // The merge happens before expansion, so policies can call library macros.
  QUORREL_TRY(merge_macro_library(*set, schema.macro_library));
  if (auto r = macros::expand(*set); !r) return std::unexpected(Error{error::locate(std::move(r.error()), source)});
  return ParsedPolicySet{schema, std::move(*set), source};
}

std::expected<void, Error> ParsedPolicySet::reject_temporal_arrays() const {
  for (const ast::Policy& policy : policies.policies) {
    // Condition i is paired with temporal block span i; when there are fewer spans, the error
    // carries no location.
    const auto conditions = policy.temporal_conditions();
    for (std::size_t i = 0; i < conditions.size(); ++i) {
      if (!condition_has_array(conditions[i].get())) continue;
      const auto spans = policy.temporal_block_spans();
      std::optional<error::SourceLoc> loc;
      if (i < spans.size()) loc = error::SourceLoc::of(source, spans[i].start, spans[i].end);
      // The scan stops at the first condition found with an array.
      return std::unexpected(Error{error::CedarifyError{
          "temporal predicate arguments cannot contain array constants (e.g. `field: [\"a\", \"b\"]`); use "
          "scalar values or `context` field references instead",
          std::move(loc)}});
    }
  }
  return {};
}

}  // namespace quorrel::api
