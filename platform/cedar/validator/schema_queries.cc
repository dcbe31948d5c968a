/*
 * Thin wrappers over the validator schema: the ancestor entity types of a member type, and the
 * lone entity type a validator type names.
 */
#include "platform/cedar/validator/schema_queries.h"

namespace cedar::validation {

std::vector<std::string> types_containing(const ValidatorSchema& schema, std::string_view member) {
  return schema.ancestor_types(member);
}

std::optional<std::string> single_entity_type(const ValidatorType& type) {
  if (type.kind != ValidatorTypeKind::Entity || type.entity_types.size() != 1) return std::nullopt;
  return type.entity_types.front();
}

}  // namespace cedar::validation
