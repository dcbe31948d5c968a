// The operations the authorization runtime asks of the Cedar engine, each
// failing with one text: the step's prefix and Cedar's display text.
//
//   parse_uid_checked  "malformed entity uid `{text}`: {error}"
//   build_context      "context build: {error}"
//   build_request      "request build: {error}"
//   build_entity       "bad entity uid `{text}`: {error}", "bad parent uid `{text}`: {error}",
//                      "entity attribute: {error}"
//   build_entities     a record's own text, "entity conformance: {error}",
//                      "scope entities: {error}", "action entities: {error}",
//                      "action hierarchy: {error}"
//
// The schema's action entities are made from a built schema, whose action
// types are valid names, so making them cannot fail and "action entities:
// {error}" is never produced; adding them can ("action hierarchy: ...", an
// action entity given with another definition).
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/cedar/eval/entities.h"
#include "platform/cedar/eval/request.h"
#include "platform/cedar/eval/value.h"
#include "platform/cedar/expr.h"
#include "platform/cedar/schema/validator_schema.h"

namespace cedar {

// The refusal of one step: the step's prefix and Cedar's display text, as
// listed above.
struct BuildError {
  std::string message;

  friend bool operator==(const BuildError&, const BuildError&) = default;
};

// The value as a restricted expression: literals, sets, records, and
// extension values as constructor calls on a string literal.
Expr value_to_expr(const Value& v);

[[nodiscard]] std::expected<EntityUIDRef, BuildError> parse_uid_checked(std::string_view text);

// The context from (name, restricted expression) pairs, in order.
[[nodiscard]] std::expected<Value, BuildError> build_context(const std::vector<std::pair<std::string, Expr>>& pairs);
// The same with entries already evaluated (`context_from_parts`).
[[nodiscard]] std::expected<Value, BuildError> build_context(const std::vector<std::pair<std::string, Expr>>& pairs,
                                                             ValueRecord known);

[[nodiscard]] std::expected<Request, BuildError> build_request(EntityUIDRef principal, EntityUIDRef action,
                                                               EntityUIDRef resource, Value context);

// One entity record: its uid text, attributes (restricted expressions) and
// parent uid texts.
struct EntityInput {
  std::string uid_text;
  std::vector<std::pair<std::string, Expr>> attrs;
  std::vector<std::string> parents;
  std::vector<std::pair<std::string, Expr>> tags;
};

[[nodiscard]] std::expected<Entity, BuildError> build_entity(const EntityInput& input);

// Every record through `build_entity` (the first failure ends the step),
// then the set checked against the schema when one is given; then the
// principal and resource as bare entities unless a record has their
// canonical uid text as key; then the schema's action entities.
[[nodiscard]] std::expected<Entities, BuildError> build_entities(std::span<const EntityInput> records,
                                                                 const EntityUID& principal, const EntityUID& resource,
                                                                 const ValidatorSchema* schema);

}  // namespace cedar
