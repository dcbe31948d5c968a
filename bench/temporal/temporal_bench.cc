// Parse time of temporal conditions.
//
// Nested macro calls `f(f(...f(x)...))` make the parser re-read each call from
// several alternatives (`comparison`, `call`, `term`, `call_arg`); the memo on
// the rule `call` keeps that linear in the depth. BM_NestedCalls/60 is the
// depth the goal is stated for: milliseconds at most. The unmemoised run is
// only measured up to the depth where it still finishes in reasonable time.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/common/about.h"
#include "src/extension/temporal/grammar.h"
#include "src/extension/temporal/parse.h"

namespace {

using quorrel::extension::temporal::Rule;
using quorrel::extension::temporal::Temporal;
using quorrel::extension::temporal::TemporalParser;

std::string nested_calls(int depth) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += "f(";
  text += "x";
  for (int i = 0; i < depth; ++i) text += ")";
  return text;
}

void BM_NestedCalls(benchmark::State& state) {
  const std::string text = nested_calls(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto result = Temporal::parse(text, 0, text.size());
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_NestedCalls)->Arg(10)->Arg(30)->Arg(60)->Arg(90)->Unit(benchmark::kMicrosecond);

void BM_NestedCallsWithoutMemo(benchmark::State& state) {
  const std::string text = nested_calls(static_cast<int>(state.range(0)));
  peg::Options options;
  options.memo = peg::MemoMode::Off;
  options.max_steps = UINT64_MAX;
  for (auto _ : state) {
    auto result = TemporalParser::parse(Rule::condition_entry, text, options);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_NestedCallsWithoutMemo)->DenseRange(4, 12, 4)->Unit(benchmark::kMicrosecond);

// Unclosed nested calls `f(f(...f(1`: every level fails, and each failed call
// is replayed from the memo by several alternatives. The work must stay
// linear in the depth (the failure report included); past about 130 levels
// the nesting limit answers.
void BM_UnclosedNestedCalls(benchmark::State& state) {
  std::string text;
  for (int i = 0; i < state.range(0); ++i) text += "f(";
  text += "1";
  for (auto _ : state) {
    auto result = Temporal::parse(text, 0, text.size());
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_UnclosedNestedCalls)->Arg(18)->Arg(40)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

// A typical block: a predicate, a window and a count.
void BM_TypicalBlock(benchmark::State& state) {
  const std::string text =
      "exists (u: User). (App::Action::\"login\"::done { user: u } && "
      "formerly within 24h App::Action::\"reset\"::done { user: u } && "
      "(count for (t: Timepoint). where App::Action::\"fail\"::done { user: u } && tp(t)) < 5)";
  for (auto _ : state) {
    auto result = Temporal::parse(text, 0, text.size());
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_TypicalBlock)->Unit(benchmark::kMicrosecond);

// A long flat chain: parse, build, depth check and the checks.
void BM_LongChain(benchmark::State& state) {
  std::string text = "exists (t: Timepoint). (tp(t)";
  for (int i = 1; i < state.range(0); ++i) text += " && t != 1";
  text += ")";
  for (auto _ : state) {
    auto result = Temporal::parse(text, 0, text.size());
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_LongChain)->Arg(100)->Arg(300)->Arg(900)->Unit(benchmark::kMicrosecond);

void BM_LongChainGrammarOnly(benchmark::State& state) {
  std::string text = "exists (t: Timepoint). (tp(t)";
  for (int i = 1; i < state.range(0); ++i) text += " && t != 1";
  text += ")";
  for (auto _ : state) {
    auto result = TemporalParser::parse(Rule::condition_entry, text);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_LongChainGrammarOnly)->Arg(100)->Arg(300)->Arg(900)->Unit(benchmark::kMicrosecond);

}  // namespace

// What each row measures (printed above the rows).
QUORREL_BENCH_ABOUT(BM_NestedCalls,
                    "a temporal condition of N nested macro calls f(f(...)) parsed; time per parse; goal: at 60 "
                    "levels milliseconds at most, linear in N");
QUORREL_BENCH_ABOUT(BM_NestedCallsWithoutMemo, "the same without the memo on calls, for comparison; time per parse");
QUORREL_BENCH_ABOUT(BM_UnclosedNestedCalls,
                    "N unclosed nested calls f(f(...f(1 refused with their error; time per parse; goal: linear in N");
QUORREL_BENCH_ABOUT(BM_TypicalBlock,
                    "a typical temporal block (a predicate, a window, a count) parsed; time per parse");
QUORREL_BENCH_ABOUT(BM_LongChain,
                    "a flat chain of N operands: parse, build, depth and other checks; time per condition");
QUORREL_BENCH_ABOUT(BM_LongChainGrammarOnly, "the same chain, the grammar run alone; time per condition");
