// The entry point of validation: a Validator holds nothing, and any value of
// it validates any lowered policy set without changing it.
#pragma once

#include "src/api/lower.h"
#include "src/validate/findings.h"

namespace quorrel::validator {

using validate::ValidationError;
using validate::ValidationResult;
using validate::ValidationWarning;

class Validator {
 public:
  // The Cedar findings, then the temporal, then the provider findings. Never
  // fails.
  ValidationResult validate(const api::LoweredPolicySet& set) const;
};

}  // namespace quorrel::validator
