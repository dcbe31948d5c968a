// Cost of temporal evaluation in the in-memory engine, fast evaluator against
// the reference evaluator, on fields lowered with the default event schema
// (every predicate pinned to the requesting principal, previous and since
// relativized to the principal's own events).
//
// The log: requests of 100 principals interleaved (principal k mod 100), one
// event per second, reads and writes alternating in runs, so that every
// principal has an own event every 100 seconds.
//
// BM_Request/<evaluator>/<log>: one request's temporal work (observe the
//   event, evaluate the 5 fields) at a log of 10^2 .. 10^5 events. The log is
//   rebuilt (untimed) whenever it has grown by a tenth, so it stays within
//   [log, 1.1 log]. Goal: the fast time at 10^5 at most 1.5 times the time at
//   10^2, and under 10 us per field (the counter us_per_field).
// BM_Replay/<log>: a trace replayed from an empty log, every event observed
//   and every field evaluated. Goal: at most 2 us per event per field.
// BM_Nested/<shape>: nested relativized operators at a log of 1,000 events.
//   Goal: under 1 ms per call.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <memory>
#include <string>
#include <vector>

#include "src/api/policy_set.h"
#include "src/api/service_schema.h"
#include "src/engine/engine.h"

namespace quorrel::engine {
namespace {

using interpreter::Event;

constexpr const char* kSchema = R"(
entity User;
entity Doc;
action read, write appliesTo { principal: User, resource: Doc };
)";

// formerly, previous, since, count_within and a relativized since.
constexpr const char* kFields = R"(
permit(principal, action, resource) when { temporal { formerly within 1h Action::"write"::request{} } };
permit(principal, action, resource) when { temporal { previous within 1h Action::"write"::request{} } };
permit(principal, action, resource) when { temporal { !Action::"write"::request{} since within 1h Action::"read"::request{} } };
permit(principal, action, resource) when { temporal { count_within(1h, Action::"read"::request{}) > 3 } };
permit(principal, action, resource) when { temporal { Action::"read"::request{} since within 1h Action::"write"::request{} } };
)";

constexpr const char* kNested[] = {
    R"(permit(principal, action, resource) when { temporal { previous within 1h (previous within 1h Action::"read"::request{}) } };)",
    R"(permit(principal, action, resource) when { temporal { previous within 1h (previous within 1h (previous within 1h Action::"read"::request{})) } };)",
    R"(permit(principal, action, resource) when { temporal { previous within 1h (Action::"read"::request{} since within 1h Action::"write"::request{}) } };)",
};
constexpr const char* kNestedNames[] = {"previous_previous", "previous_previous_previous", "previous_since"};

constexpr int kPrincipals = 100;

api::Lowered lower(const char* policies) {
  auto schema = api::PolicySchema::from_cedarschema_str(kSchema);
  auto set = api::LoweredPolicySet::from_str(policies, api::ServiceSchema::defaults(), *schema);
  if (!set) {
    fmt::print(stderr, "the benchmark's policies do not load: {}\n", set.error().display());
    std::abort();
  }
  return std::move(*set).into_lowered();
}

// Event k of the log: principal k mod 100 at second k; each principal writes
// once in every eight of its own events.
std::shared_ptr<const Event> event_at(std::int64_t k) {
  const std::int64_t principal = k % kPrincipals;
  const bool write = (k / kPrincipals) % 8 == 0;
  Event e = Event::builder(write ? "Action::write" : "Action::read", "request")
                .principal(fmt::format("User::\"u{}\"", principal))
                .resource("Doc::\"d\"")
                .build();
  e.timestamp = k;
  return std::make_shared<const Event>(std::move(e));
}

std::unique_ptr<InMemoryTemporalEngine> engine_with(const api::Lowered& lowered, std::int64_t events,
                                                    InMemoryTemporalEngine::Evaluator evaluator) {
  auto engine = std::make_unique<InMemoryTemporalEngine>(evaluator);
  if (!engine->prepare(lowered.relativized_fields, lowered.schema, {})) std::abort();
  for (std::int64_t k = 0; k < events; ++k) engine->observe(event_at(k));
  // The first evaluation builds the indexes of the whole log.
  benchmark::DoNotOptimize(engine->evaluate());
  return engine;
}

void BM_Request(benchmark::State& state, InMemoryTemporalEngine::Evaluator evaluator) {
  static const api::Lowered lowered = lower(kFields);
  const std::int64_t size = state.range(0);
  const std::int64_t regrow = std::max<std::int64_t>(10, size / 10);
  std::unique_ptr<InMemoryTemporalEngine> engine = engine_with(lowered, size, evaluator);
  std::int64_t next = size;
  for (auto _ : state) {
    if (next == size + regrow) {
      state.PauseTiming();
      engine = engine_with(lowered, size, evaluator);
      next = size;
      state.ResumeTiming();
    }
    engine->observe(event_at(next++));
    benchmark::DoNotOptimize(engine->evaluate());
  }
  const double fields = static_cast<double>(lowered.relativized_fields.size());
  state.counters["us_per_field"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * fields * 1e-6,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK_CAPTURE(BM_Request, fast, InMemoryTemporalEngine::Evaluator::Fast)
    ->Arg(100)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Request, reference, InMemoryTemporalEngine::Evaluator::Reference)
    ->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_Replay(benchmark::State& state) {
  static const api::Lowered lowered = lower(kFields);
  const std::int64_t size = state.range(0);
  for (auto _ : state) {
    InMemoryTemporalEngine engine;
    if (!engine.prepare(lowered.relativized_fields, lowered.schema, {})) std::abort();
    for (std::int64_t k = 0; k < size; ++k) {
      engine.observe(event_at(k));
      benchmark::DoNotOptimize(engine.evaluate());
    }
  }
  const double per = static_cast<double>(size) * static_cast<double>(lowered.relativized_fields.size());
  state.counters["us_per_event_field"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * per * 1e-6, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Replay)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_Nested(benchmark::State& state, int shape, InMemoryTemporalEngine::Evaluator evaluator) {
  const api::Lowered lowered = lower(kNested[shape]);
  std::unique_ptr<InMemoryTemporalEngine> engine = engine_with(lowered, state.range(0), evaluator);
  for (auto _ : state) benchmark::DoNotOptimize(engine->evaluate());
}

const bool registered = [] {
  for (int shape = 0; shape < 3; ++shape) {
    benchmark::RegisterBenchmark(fmt::format("BM_Nested/fast/{}", kNestedNames[shape]).c_str(), BM_Nested, shape,
                                 InMemoryTemporalEngine::Evaluator::Fast)
        ->Arg(1000)
        ->Unit(benchmark::kMicrosecond);
  }
  // The reference only on a short log: it is cubic per level.
  benchmark::RegisterBenchmark("BM_Nested/reference/previous_previous", BM_Nested, 0,
                               InMemoryTemporalEngine::Evaluator::Reference)
      ->Arg(20)
      ->Unit(benchmark::kMillisecond);
  return true;
}();

}  // namespace
}  // namespace quorrel::engine
