// What the temporal evaluation benchmarks share: lowering their policies,
// a scrambler for reproducible draws, and a replay through the engine.
#pragma once

#include <fmt/format.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>

#include "src/api/policy_set.h"
#include "src/api/service_schema.h"
#include "src/engine/engine.h"

namespace quorrel::engine::bench {

// The policies lowered under the Cedar schema text and the default event
// schema; a benchmark whose policies do not load stops at once.
inline api::Lowered lower_policies(const char* schema_text, const std::string& policies) {
  auto schema = api::PolicySchema::from_cedarschema_str(schema_text);
  auto set = api::LoweredPolicySet::from_str(policies, api::ServiceSchema::defaults(), *schema);
  if (!set) {
    fmt::print(stderr, "the benchmark's policies do not load: {}\n", set.error().display());
    std::abort();
  }
  return std::move(*set).into_lowered();
}

inline std::uint64_t scramble(std::uint64_t k) {
  k = (k ^ (k >> 31)) * 0x7fb5d329728ea185ULL;
  k = (k ^ (k >> 27)) * 0x81dadef4bc2dd44dULL;
  return k ^ (k >> 33);
}

// The events replayed from an empty log, each observed and then every field
// evaluated, as an authorizer does.
inline void replay(const api::Lowered& lowered, std::span<const std::shared_ptr<const interpreter::Event>> events) {
  InMemoryTemporalEngine engine;
  if (!engine.prepare(lowered.relativized_fields, lowered.schema, {})) std::abort();
  for (const auto& event : events) {
    engine.observe(event);
    ::benchmark::DoNotOptimize(engine.evaluate());
  }
}

// The counter of a time per item, in seconds, for `items` items per iteration.
inline ::benchmark::Counter per_item(const ::benchmark::State& state, std::int64_t items) {
  return ::benchmark::Counter(static_cast<double>(state.iterations() * items),
                              ::benchmark::Counter::kIsRate | ::benchmark::Counter::kInvert);
}

}  // namespace quorrel::engine::bench
