// Loading and lowering policy sets of 10, 100 and 1,000 policies, each with
// a temporal block that calls a default macro, a provider call and ordinary
// Cedar conditions. Reports the time per policy (the "per_policy" counter);
// the cost should grow linearly with the number of policies.
#include <string>

#include <benchmark/benchmark.h>

#include "bench/common/about.h"
#include "src/api/lower.h"

namespace {

constexpr const char* kSchema = R"(
entity User in [Group];
entity Group;
entity Doc = { owner: User };
action read, write, share appliesTo { principal: User, resource: Doc, context: { ip: String, amount: Long } };
)";

std::string policy_set(int n) {
  std::string text;
  const char* actions[] = {"read", "write", "share"};
  for (int i = 0; i < n; ++i) {
    const std::string a = actions[i % 3];
    text += "@id(\"p" + std::to_string(i) + "\")\npermit(principal in Group::\"g" + std::to_string(i) +
            "\", action == Action::\"" + a + "\", resource) when { resource.owner == principal && context.amount > " +
            std::to_string(i) + " } unless { temporal { count_within(1h, Action::\"" + a +
            "\"::request{}) > 5 } || ns::risk(context.ip) == \"high\" };\n";
  }
  return text;
}

void BM_LoadAndLower(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::string text = policy_set(n);
  const auto service = quorrel::api::ServiceSchema::defaults();
  const auto schema = *quorrel::api::PolicySchema::from_cedarschema_str(kSchema);
  for (auto _ : state) {
    auto set = quorrel::api::LoweredPolicySet::from_str(text, service, schema);
    if (!set) state.SkipWithError(set.error().display().c_str());
    benchmark::DoNotOptimize(set);
  }
  state.counters["per_policy"] = benchmark::Counter(
      static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_LoadAndLower)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

// What each row measures (printed above the rows).
QUORREL_BENCH_ABOUT(BM_LoadAndLower,
                    "N policies loaded and lowered to Cedar; time per set, per_policy = time per policy; goal: "
                    "per_policy flat over the sizes");
