/*
 * Hands the lowered form of a lowered policy set to the validation pipeline and returns the
 * pipeline's result as it is.
 */
#include "src/validator/validator.h"

#include "src/validate/pipeline/validate.h"

namespace quorrel::validator {

ValidationResult Validator::validate(const api::LoweredPolicySet& set) const {
  return validate::validate_impl(set.lowered());
}

}  // namespace quorrel::validator
