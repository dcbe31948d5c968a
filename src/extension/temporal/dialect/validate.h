// The temporal validation dialect: checks every hoisted `temporal` block of a
// lowered policy set (as written, pins injected) against the event schema and
// the augmented Cedar schema, and renders each finding as an error with a
// help text.
//
// Per field, in this order: the event predicates (one finding over the whole
// block), the windows, the entity literals, the decimal literals, the context
// and scope paths (per admitted action, not de-duplicated), timepoint
// dependence, the types (per action, de-duplicated by message and start
// offset) and the sums. Within a check, findings follow the pre-order of the
// nodes and, within a node, the order of its terms. Nothing stops early;
// nothing fails.
//
// A decimal literal is kept as its text and compares by value only when it is
// a Cedar decimal; any other text can equal nothing but that very text, so a
// literal Cedar's decimal reader refuses is reported with Cedar's own words.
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
#include "src/extension/temporal/dialect/schema_info.h"

namespace quorrel::extension::temporal {

// What the dialect finds. Each code carries the names and texts its message
// quotes, in the finding's `args`, in the order listed.
enum class TemporalCode : std::uint8_t {
  kEventPredicate,         // the event schema check's own message, whole
  kWindowNotPositive,      // window as written
  kWindowOverflows,        // window as written
  kWindowExceedsMax,       // window, the event schema's max_window
  kUnknownEntityType,      // entity type, the known types joined by ", " ("" when the schema declares none)
  kEnumIdNotPermitted,     // entity type, id (escaped), the permitted ids joined by ", " ("(none)" for none)
  kDecimalLiteral,         // the literal's text, which Cedar's decimal reader refuses
  kNoContextField,         // action, field
  kContextFieldMissing,    // missing segment, the `context.` path joined by "."
  kContextNonRecord,       // segment
  kScopeAttributeMissing,  // path, scope variable, the entity types joined by "`, `", segment
  kScopeNonRecord,         // segment, path
  kScopeDifferentTypes,    // path, scope variable, the types joined by "`, `"
  kDoesNotVary,            // what does not vary ("the left side of `since`", ...)
  kOrderingNotNumeric,     // left type, right type (as displayed)
  kEqualityTypesDiffer,    // left type, right type (as displayed)
  kArgumentType,           // argument path, action, declared type, given type (as displayed)
  kTpNotTimepoint,         // variable, its declared type (as displayed)
  kSumOfTimepoint,         // variable
  kSumOfDecimal,           // variable
  kSumNotLong,             // variable, its declared type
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

class TemporalDialect : public dialect::QuorrelDialect<TemporalDialect, api::TemporalField, TemporalFinding> {
 public:
  std::vector<TemporalFinding> validate(std::span<const api::TemporalField> items,
                                        const dialect::DialectContext& ctx) const;
  dialect::DialectDiagnostic render(TemporalFinding finding, const cedar::SourceText& source) const;
};

}  // namespace quorrel::extension::temporal
