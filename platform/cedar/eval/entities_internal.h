// Steps of the entity store shared by the files of this folder; not for use
// outside it.
#pragma once

#include <expected>

#include "platform/cedar/eval/entities.h"

namespace cedar {

// Checks one entity against the schema (the rules above), with Cedar's text.
[[nodiscard]] std::expected<void, EvalError> check_entity_conformance(const Entity& entity,
                                                                      const ValidatorSchema& schema);

}  // namespace cedar
