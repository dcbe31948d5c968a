// Steps of the temporal validation dialect shared by the files of this folder; not for use outside it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/extension/temporal/dialect/validate.h"

namespace quorrel::extension::temporal {

// Block-relative to absolute; no span covers the whole block.
TemporalFinding to_finding(const LeafError& leaf, const Temporal& block);

// Every proper descendant of `cond`, in pre-order.
void descend(const Condition& cond, const std::function<void(const Condition&)>& visit);
// `term`, then (for arrays) every element in order; never enters aggregates.
void visit_term(const Term& term, const std::function<void(const Term&)>& visit);

bool is_action_ref(std::string_view entity_type);
std::vector<std::string> enum_choices(const std::vector<std::string>& ids);

// The checks, each appending to `out`.
void check_windows(const Condition& cond, const Interval& max_window, std::vector<LeafError>& out);
void check_entity_types(const Condition& cond, const SchemaInfo& info, std::vector<LeafError>& out);
void check_decimal_literals(const Condition& cond, std::vector<LeafError>& out);
void check_context_fields(const Condition& cond, const ActionHandle& action, const ScopeConstraint& principal,
                          const ScopeConstraint& resource, std::vector<LeafError>& out);
void check_tp_dependence(const Condition& cond, std::vector<LeafError>& out);

using VarNames = std::set<std::string>;
VarNames collect_rule_wide_tp_binders(const Condition& cond);
bool is_tp_dep(const Condition& cond, const VarNames& bound, std::vector<LeafError>& out);
bool term_is_tp_dep(const Term& term, const VarNames& bound);

// Type checks.
using TypeEnv = std::map<std::string, std::string>;
std::string binder_type_name(const Type& type);
void collect_declared_binders(const Condition& cond, TypeEnv& env);
std::optional<std::string> term_type(const Term& term, const TypeEnv& env, const ActionHandle* action,
                                     const ScopeConstraint* principal, const ScopeConstraint* resource);
std::string array_literal_type(const Term::Array& array);
std::string display_type(std::string_view type);
bool compatible_for_equality(std::string_view a, std::string_view b);
bool compatible_for_argument(std::string_view field, std::string_view value);
// The environment of one action: its `context.input` fields, then the
// condition's declared binders.
TypeEnv type_env_for(const Condition& cond, const ActionHandle* action);
void check_types_for_action(const Condition& cond, const SchemaInfo& info, const TypeEnv& env,
                            const ActionHandle* action, const ScopeConstraint& principal,
                            const ScopeConstraint& resource, std::vector<LeafError>& out);
std::map<std::string, Type> collect_declared_binder_types(const Condition& cond);
void check_sum_summands(const Condition& cond, std::vector<LeafError>& out);

// The help text of the first rule the message meets, if any.
std::optional<std::string> temporal_help(std::string_view message);
// The help text of a finding: Cedar's for a decimal literal, else the rules'.
std::optional<std::string> finding_help(TemporalCode code, const std::vector<std::string>& args);

}  // namespace quorrel::extension::temporal
