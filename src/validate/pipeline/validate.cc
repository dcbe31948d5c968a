/*
 * Runs the three validation stages over one lowered set and merges their findings. The Cedar stage
 * appends straight into the result. The temporal and provider dialects each run on their own
 * fields with a shared context of schema, events and source. Their errors, then their warnings,
 * are moved in after the Cedar ones, temporal before provider.
 */
#include "src/validate/pipeline/validate.h"

#include <utility>

#include "src/extension/dialect/dialect.h"
#include "src/extension/provider/dialect/validate.h"
#include "src/extension/temporal/dialect/validate.h"
#include "src/validate/pipeline/cedar_side.h"

namespace quorrel::validate {

ValidationResult validate_impl(const api::Lowered& lowered) {
  ValidationResult result;
  validate_cedar_side(lowered, lowered.schema, result.errors, result.warnings);
  const extension::dialect::DialectContext ctx{lowered.schema, lowered.events, lowered.source};
  // Both dialects finish before anything is merged. The two loops below then append each list in
  // stage order.
  auto temporal = extension::temporal::TemporalDialect{}.run(lowered.temporal_fields, ctx);
  auto provider = extension::provider::ProviderDialect{}.run(lowered.provider_fields, ctx);
  // Findings are moved out of the dialect results, which are not read again.
  for (auto* run : {&temporal, &provider}) {
    for (auto& e : run->errors) result.errors.push_back(std::move(e));
  }
  for (auto* run : {&temporal, &provider}) {
    for (auto& w : run->warnings) result.warnings.push_back(std::move(w));
  }
  return result;
}

}  // namespace quorrel::validate
