// Steps of the temporal condition checks shared by the files of this folder; not for use outside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "src/extension/temporal/check.h"

namespace quorrel::extension::temporal {

// The result with a violation rendered as its message.
[[nodiscard]] std::expected<void, BodyError> with_message(const CheckResult& result);
// One `sum` (summed slot given) or `count` (summed slot null) aggregation.
[[nodiscard]] CheckResult check_aggregation(const BinderSlot* summed, const std::vector<TypedBinder>& binders,
                                            const Condition& body, const VarSet& scope,
                                            SigilSlots sigils = SigilSlots::kAllow);
// Fails when the term is, or an array holds, an aggregation.
[[nodiscard]] CheckResult reject_nested_agg(const Term& term);
// Variable analyses; each adds to `out`.
void collect_free(const Condition& cond, VarSet& out);
void collect_term_var(const Term& term, VarSet& out);
void collect_range_restricted(const Condition& cond, VarSet& out);
// The variable a `lhs == rhs` equality binds: exactly one side is a variable
// and the other is neither a variable nor a wildcard.
std::optional<std::string> eq_restricted_var(const Term& lhs, const Term& rhs);
// Whether macro parameters, binders or calls remain (windows and `exists`
// slots aside).
bool body_has_sigil(const Condition& cond);
bool term_has_sigil(const Term& term);
// "x, ?y, $z": the binders as written, joined by ", ".
std::string fmt_for_vars(const std::vector<TypedBinder>& binders);

// The demands of one conjunct on the variables bound before it.
[[nodiscard]] CheckResult check_conjunct_demands(const Condition& conj, const VarSet& bound);
// The depth of a tree: one level per condition, term and aggregation on the
// deepest path. Iterative.
std::size_t nesting_depth(const Condition& cond);
std::size_t nesting_depth(const AggExpr& agg);

}  // namespace quorrel::extension::temporal
