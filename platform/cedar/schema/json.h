// The published Cedar JSON schema form of fragments and single types.
//
// Writing follows Cedar's key order exactly, and leaves out what Cedar leaves
// out: an empty `commonTypes`, empty namespace annotations, an empty
// `memberOfTypes`, an empty-record shape or context, `required` when true and
// `additionalAttributes` when false. Reading accepts what Cedar accepts and
// refuses the rest with Cedar's first error text (unknown and missing
// members, invalid names, unknown extension types, an entity type named
// `Action`, actions with attributes); a "type" that is not one of the
// keywords String, Long, Boolean, Set, Record, Entity, EntityOrCommon,
// Extension is a common-type reference (so "Bool" is a reference, not a
// keyword).
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "platform/cedar/schema/fragment.h"

namespace cedar {

using OrderedJson = nlohmann::ordered_json;

OrderedJson schema_type_to_json(const SchemaType& type);
OrderedJson fragment_to_json(const SchemaFragment& fragment);

// A type object; its "required" and "annotations" members (attribute
// properties) are ignored here.
[[nodiscard]] std::expected<SchemaType, SchemaError> schema_type_from_json(const OrderedJson& json);
[[nodiscard]] std::expected<SchemaFragment, SchemaError> fragment_from_json(const OrderedJson& json);

// The same, from JSON text (nesting beyond the system's limit is refused).
[[nodiscard]] std::expected<SchemaFragment, SchemaError> fragment_from_json_text(std::string_view text);

}  // namespace cedar
