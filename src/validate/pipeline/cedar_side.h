// The Cedar stage of validation: the lowered policies are validated against
// the augmented schema in strict mode, and every Cedar error becomes one
// ValidationError located in the policy source.
//
// The lowering gives every Cedar expression and policy the span of the policy
// text it came from, so the engine's labels already hold policy-source
// offsets. They are still clamped to the source before use: an offset or
// length past the text (or a zero length raised to one at its very end)
// must never point outside it.
#pragma once

#include <vector>

#include "platform/cedar/schema/validator_schema.h"
#include "platform/cedar/validator/validator.h"
#include "src/api/lower.h"
#include "src/validate/findings.h"

namespace quorrel::validate {

// Appends the Cedar stage's findings of `lowered` (validated against
// `schema`) to the two lists. Builds no validator for an empty policy set.
void validate_cedar_side(const api::Lowered& lowered, const cedar::ValidatorSchema& schema,
                         std::vector<ValidationError>& errors, std::vector<ValidationWarning>& warnings);

// The same from a report the strict validator already produced: one error per
// Cedar error, one warning per Cedar warning, in the report's order.
void append_cedar_report(const api::Lowered& lowered, cedar::validation::ValidationReport report,
                         std::vector<ValidationError>& errors, std::vector<ValidationWarning>& warnings);

}  // namespace quorrel::validate
