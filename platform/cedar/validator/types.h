// The validator's view of types (strict mode): display texts as Cedar prints
// them in findings, Cedar's total order on types (findings list incompatible
// types in that order), subtyping and the least upper bound.
//
// Strict mode never joins two different entity types, nor an entity with a
// record; records join only when they have the same attributes with the same
// optionality. A failed join says why, as Cedar's hint does.
#pragma once

#include <expected>
#include <string>

#include "platform/cedar/schema/validator_schema.h"

namespace cedar::validation {

// `Long`, `Set<String>`, `{a: Long,b?: String,}`, `__cedar::internal::AnyEntity`.
std::string display_type(const ValidatorType& type);

// Negative, zero or positive, in Cedar's order of types.
int compare_types(const ValidatorType& a, const ValidatorType& b);

// Why two types have no least upper bound.
enum class LubHint { AttributeQualifier, RecordWidth, EntityType, EntityRecord, None };
std::string_view lub_hint_text(LubHint hint);

[[nodiscard]] std::expected<ValidatorType, LubHint> least_upper_bound(const ValidatorType& a, const ValidatorType& b);

// Whether a value of `actual` may stand where `expected` is asked for. The
// expected side is one of the shapes the typechecker asks for: a primitive,
// an extension type, any entity, an open record without attributes (any
// record), or a set of one of these (a set without element type: any set).
bool is_subtype(const ValidatorType& actual, const ValidatorType& expected);

ValidatorType any_entity();
ValidatorType any_record();
ValidatorType any_set();

}  // namespace cedar::validation
