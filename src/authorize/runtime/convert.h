// The conversions between the runtime's events and values and the Cedar
// engine's uids, restricted expressions, context, request and entities, and
// the computation of provider values. Every failure is returned as a
// DecisionError, whose text ends the decision; nothing is raised.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/cedar/eval/entities.h"
#include "platform/cedar/eval/request.h"
#include "platform/cedar/expr.h"
#include "platform/cedar/policy_set.h"
#include "platform/cedar/schema/validator_schema.h"
#include "src/api/lower.h"
#include "src/engine/engine.h"
#include "src/extension/provider/eval/eval.h"
#include "src/interpreter/value.h"

namespace cedar {
struct BuildError;
}  // namespace cedar

namespace quorrel::authorize {

using interpreter::EventData;
using interpreter::Value;

// The failure that ends one decision; its message becomes the response's
// one error. The failures of the steps a decision takes convert to it.
struct DecisionError {
  explicit DecisionError(std::string message) : message(std::move(message)) {}
  // Defined where the Cedar operations are: their header, included here,
  // would let argument-dependent lookup pick them over this folder's.
  DecisionError(cedar::BuildError error);
  DecisionError(extension::provider::eval::EvalError error) : message(std::move(error.message)) {}

  std::string message;
  friend bool operator==(const DecisionError&, const DecisionError&) = default;
};

// The value as a Cedar restricted expression. Null is the empty string, a
// decimal a `decimal` call on its text unchanged (checked when evaluated),
// an entity whose uid text Cedar refuses the uid Zoret::Gateway::"unknown".
// Recursion follows the value's nesting, which every reader bounds.
cedar::Expr value_to_expr(const Value& value);

// "malformed entity uid `{text}`: {error}" on failure; no fallback.
[[nodiscard]] std::expected<cedar::EntityUIDRef, DecisionError> parse_uid_checked(std::string_view text);

// The Cedar context: the request context, the temporal results and, when
// given, the provider record under "providers". "context build: {error}".
[[nodiscard]] std::expected<cedar::Value, DecisionError> build_context(const interpreter::Fields& request_context,
                                                                       const engine::TemporalResults& temporal,
                                                                       const Value* providers);

// The same with the temporal results' names as Cedar strings, one per
// result in its order (`TemporalKeys`).
[[nodiscard]] std::expected<cedar::Value, DecisionError> build_context(const interpreter::Fields& request_context,
                                                                       const engine::TemporalResults& temporal,
                                                                       std::span<const cedar::Str> temporal_keys,
                                                                       const Value* providers);

// The temporal results' names as Cedar strings, made on the first call and
// kept while the engine gives the same names (its results share one list of
// names between two prepares), so a decision makes no key strings. A name
// that a policy reads as `context.<name>` (or tests with `has`) shares that
// policy's string: the policy's lookup then finds its key without reading
// the text.
class TemporalKeys {
 public:
  std::span<const cedar::Str> of(const engine::TemporalResults& results, const cedar::PolicySet& policies);

 private:
  // A copy of the results the keys were made from: it holds their list of
  // names, so no other list can take its address while the keys are kept.
  engine::TemporalResults made_from_;
  std::vector<cedar::Str> keys_;
};

// "request build: {error}".
[[nodiscard]] std::expected<cedar::Request, DecisionError> build_request(cedar::EntityUIDRef principal,
                                                                         cedar::EntityUIDRef action,
                                                                         cedar::EntityUIDRef resource,
                                                                         cedar::Value context);

// One entity record under its uid text.
[[nodiscard]] std::expected<cedar::Entity, DecisionError> build_entity(std::string_view uid_text,
                                                                       const interpreter::EntityRecord& record);

// The entity set of a decision: the event's records checked against the
// schema, bare principal and resource entities, the schema's actions.
[[nodiscard]] std::expected<cedar::Entities, DecisionError> build_entities(const interpreter::EntityRecords& records,
                                                                           const cedar::EntityUID& principal,
                                                                           const cedar::EntityUID& resource,
                                                                           const cedar::ValidatorSchema& schema);

}  // namespace quorrel::authorize
