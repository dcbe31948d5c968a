// The temporal validation dialect: checks every hoisted `temporal` block of a
// lowered policy set (as written, pins injected) against the event schema and
// the augmented Cedar schema, and renders each finding as an error with a
// help text.
//
// Per field, in this order: the event predicates (one finding over the whole
// block), the windows, the entity literals, the context and scope paths (per
// admitted action, not de-duplicated), timepoint dependence, the types (per
// action, de-duplicated by message and start offset) and the sums. Within a
// check, findings follow the pre-order of the nodes and, within a node, the
// order of its terms. Nothing stops early; nothing fails.
//
// Walks: `descend` and `visit_term` are iterative. The checks that compute a
// value per node (`is_tp_dep`, `term_type`) recurse and stop at the nesting
// limit (loading already refuses deeper trees).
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

#include "src/api/lower.h"
#include "src/event_schema/derive.h"
#include "src/extension/dialect/dialect.h"
#include "src/extension/temporal/ast.h"
#include "src/extension/temporal/schema_info.h"

namespace quorrel::extension::temporal {

// What the dialect finds. Each code carries the names and texts its message
// quotes, in the finding's `args`, in the order listed.
enum class TemporalCode : std::uint8_t {
  kEventPredicate,           // the event schema check's own message, whole
  kWindowNotPositive,        // window as written
  kWindowOverflows,          // window as written
  kWindowExceedsMax,         // window, the event schema's max_window
  kUnknownEntityType,        // entity type, the known types joined by ", " ("" when the schema declares none)
  kEnumIdNotPermitted,       // entity type, id (escaped), the permitted ids joined by ", " ("(none)" for none)
  kNoContextField,           // action, field
  kContextFieldMissing,      // missing segment, the `context.` path joined by "."
  kContextNonRecord,         // segment
  kScopeAttributeMissing,    // path, scope variable, the entity types joined by "`, `", segment
  kScopeNonRecord,           // segment, path
  kScopeDifferentTypes,      // path, scope variable, the types joined by "`, `"
  kDoesNotVary,              // what does not vary ("the left side of `since`", ...)
  kOrderingNotNumeric,       // left type, right type (as displayed)
  kEqualityTypesDiffer,      // left type, right type (as displayed)
  kArgumentType,             // argument path, action, declared type, given type (as displayed)
  kTpNotTimepoint,           // variable, its declared type (as displayed)
  kSumOfTimepoint,           // variable
  kSumOfDecimal,             // variable
  kSumNotLong,               // variable, its declared type
};

// The message of a code with its arguments: the one place the texts live.
std::string temporal_message(TemporalCode code, const std::vector<std::string>& args);

struct TemporalFinding {
  TemporalCode code;
  std::vector<std::string> args;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::string message() const { return temporal_message(code, args); }
  friend bool operator==(const TemporalFinding&, const TemporalFinding&) = default;
};

// A finding inside one block, its span relative to the block body.
struct LeafError {
  std::optional<Span> span;
  TemporalCode code;
  std::vector<std::string> args;
  std::string message() const { return temporal_message(code, args); }
  friend bool operator==(const LeafError&, const LeafError&) = default;
};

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

class TemporalDialect : public dialect::QuorrelDialect<TemporalDialect, api::TemporalField, TemporalFinding> {
 public:
  std::vector<TemporalFinding> validate(std::span<const api::TemporalField> items,
                                        const dialect::DialectContext& ctx) const;
  dialect::DialectDiagnostic render(TemporalFinding finding, const cedar::SourceText& source) const;
};

}  // namespace quorrel::extension::temporal
