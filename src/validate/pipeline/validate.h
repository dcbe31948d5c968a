// The three stages of validation, always all of them and in this order: the
// Cedar stage, the temporal dialect over the temporal fields as written (pins
// injected, not relativized), the provider dialect. Errors and warnings keep
// the stage order; nothing fails, every problem is a finding.
#pragma once

#include "src/api/lower.h"
#include "src/validate/findings.h"

namespace quorrel::validate {

ValidationResult validate_impl(const api::Lowered& lowered);

}  // namespace quorrel::validate
