// Schema questions that validation shares with the checks of the policy
// language's own extensions (which read the same Cedar schema): the entity
// types an entity may be a member of, and the one entity type a validator
// type names, if it names exactly one.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cedar/schema/validator_schema.h"

namespace cedar::validation {

// The declared entity types whose descendant types include `member`, in
// byte order of their names (`member` itself only when it may be a member
// of its own type).
std::vector<std::string> types_containing(const ValidatorSchema& schema, std::string_view member);

// The entity type of an entity type with exactly one member type; nothing
// for any entity type, a union, or a type that is not an entity.
std::optional<std::string> single_entity_type(const ValidatorType& type);

}  // namespace cedar::validation
