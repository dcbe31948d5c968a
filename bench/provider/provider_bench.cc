// The cost of one provider call on a 20-line script: the script engine's call
// alone (compiled once, called many times), and a whole `evaluate`, which
// compiles the script on every call as provider evaluation does; and the
// compile of long scripts.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "bench/common/about.h"
#include "src/extension/provider/eval/eval.h"

namespace {

using quorrel::extension::provider::eval::engine;
using quorrel::extension::provider::eval::value_to_dynamic;
using quorrel::interpreter::value::Fields;
using quorrel::interpreter::value::Value;
namespace provider = quorrel::extension::provider;

constexpr const char* kScript = R"(
fn risky() { ["KP", "IR", "SY"] }
fn score(country, attempts) {
  let s = 0;
  if country in risky() { s += 50; }
  s += attempts * 5;
  if s > 100 { s = 100; }
  s
}
fn evaluate(request) {
  let country = request.country ?? "unknown";
  let attempts = request.attempts ?? 0;
  let tags = [];
  for t in request.tags {
    if regex_is_match("^[a-z]+$", t) { tags.push(t.to_upper()); }
  }
  let total = parse_decimal("0.75") * score(country, attempts);
  #{
    country: country, score: score(country, attempts), tags: tags,
    weighted: total.round(2), suspicious: score(country, attempts) >= 50
  }
}
)";

Value request() {
  return Value::record(
      Fields{{"country", Value::string("KP")},
             {"attempts", Value::long_value(3)},
             {"tags", Value::set({Value::string("vpn"), Value::string("Tor2"), Value::string("new")})}});
}

void BM_CallCompiledScript(benchmark::State& state) {
  auto ast = engine().compile(kScript);
  if (!ast) {
    state.SkipWithError("script does not compile");
    return;
  }
  Value arg = request();
  for (auto _ : state) {
    auto r = engine().call_fn(*ast, "evaluate", {value_to_dynamic(arg)});
    if (!r) state.SkipWithError(r.error().message.c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_CallCompiledScript);

void BM_Evaluate(benchmark::State& state) {
  provider::ProviderDecl decl;
  decl.implementation = provider::Implementation{kScript, std::nullopt};
  struct Call {
    std::vector<std::string> path{"risk", "score"};
  } call;
  Value arg = request();
  for (auto _ : state) {
    auto r = provider::eval::evaluate(call, decl, {arg});
    if (!r) state.SkipWithError(r.error().message.c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_Evaluate);

// Compiling a long script: `n` bytes of short statements, as a provider's
// script text is compiled on every evaluation.
void BM_CompileLongScript(benchmark::State& state) {
  std::string script;
  while (script.size() < static_cast<std::size_t>(state.range(0))) script += "let x = 1; x += 2;\n";
  for (auto _ : state) {
    auto ast = engine().compile(script);
    if (!ast) state.SkipWithError("script does not compile");
    benchmark::DoNotOptimize(ast);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(script.size()));
}
BENCHMARK(BM_CompileLongScript)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

}  // namespace

// What each row measures (printed above the rows).
QUORREL_BENCH_ABOUT(BM_CallCompiledScript,
                    "one call of a 20-line provider script compiled once beforehand; time per call");
QUORREL_BENCH_ABOUT(BM_Evaluate, "one whole provider evaluation (the script compiled on each call); time per call");
QUORREL_BENCH_ABOUT(BM_CompileLongScript,
                    "compiling a script of N bytes of short statements; time per compile, bytes_per_second");
