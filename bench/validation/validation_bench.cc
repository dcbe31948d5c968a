// Validating lowered policy sets of 10 to 10,000 policies: the Cedar stage,
// the temporal dialect and the provider dialect together. Each policy has
// Cedar conditions, a temporal block (a default macro and a context path, so
// the path and type checks run) and a provider call. Loading is outside the
// timed loop. Reports the time per policy (the "per_policy" counter); the cost
// should grow linearly with the number of policies. Every hoisted field adds
// an attribute to its action's context record, so a check that copies the
// context per request environment shows here as a per-policy time growing
// with the set (it once reached 12 ms per policy at 10,000).
#include <string>

#include <benchmark/benchmark.h>

#include "bench/common/about.h"
#include "bench/common/policy_texts.h"
#include "src/api/lower.h"
#include "src/extension/provider/dialect/validate.h"
#include "src/extension/temporal/dialect/validate.h"
#include "src/validate/pipeline/cedar_side.h"
#include "src/validator/validator.h"

namespace {

// Times `stage` over a loaded set of state.range(0) policies.
template <typename Stage>
void run(benchmark::State& state, Stage stage) {
  const int n = static_cast<int>(state.range(0));
  auto set = quorrel::api::LoweredPolicySet::from_str(
      quorrel::bench::mixed_policy_set(n), quorrel::api::ServiceSchema::defaults(),
      *quorrel::api::PolicySchema::from_cedarschema_str(quorrel::bench::kMixedSchema));
  if (!set) {
    state.SkipWithError(set.error().display().c_str());
    return;
  }
  for (auto _ : state) stage(*set);
  state.counters["per_policy"] = benchmark::Counter(
      static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The whole validation.
void BM_Validate(benchmark::State& state) {
  run(state, [](const quorrel::api::LoweredPolicySet& set) {
    auto result = quorrel::validator::Validator{}.validate(set);
    benchmark::DoNotOptimize(result);
  });
}
BENCHMARK(BM_Validate)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// The stages alone.
void BM_CedarStage(benchmark::State& state) {
  run(state, [](const quorrel::api::LoweredPolicySet& set) {
    std::vector<quorrel::validate::ValidationError> errors;
    std::vector<quorrel::validate::ValidationWarning> warnings;
    quorrel::validate::validate_cedar_side(set.lowered(), set.lowered().schema, errors, warnings);
    benchmark::DoNotOptimize(errors);
  });
}
BENCHMARK(BM_CedarStage)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_Dialects(benchmark::State& state) {
  run(state, [](const quorrel::api::LoweredPolicySet& set) {
    const quorrel::api::Lowered& l = set.lowered();
    const quorrel::extension::dialect::DialectContext ctx{l.schema, l.events, l.source};
    auto temporal = quorrel::extension::temporal::TemporalDialect{}.run(l.temporal_fields, ctx);
    auto provider = quorrel::extension::provider::ProviderDialect{}.run(l.provider_fields, ctx);
    benchmark::DoNotOptimize(temporal);
    benchmark::DoNotOptimize(provider);
  });
}
BENCHMARK(BM_Dialects)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

// What each row measures (printed above the rows).
QUORREL_BENCH_ABOUT(BM_Validate,
                    "whole validation of N lowered policies; time per validation, per_policy = time per policy; "
                    "goal: per_policy flat from 10 to 10,000 policies");
QUORREL_BENCH_ABOUT(BM_CedarStage, "the Cedar stage alone on the same sets; time per validation, per_policy");
QUORREL_BENCH_ABOUT(BM_Dialects,
                    "the temporal and provider dialect checks alone on the same sets; time per validation, per_policy");
