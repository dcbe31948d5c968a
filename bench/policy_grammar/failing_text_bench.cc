// The cost of refusing a text: a policy text or a temporal condition of
// 10^3..10^6 bytes with a syntax error, read to its error message, beside the
// same text without the error read to its tree. Shapes: a flat chain whose
// last operand is missing, groups of parentheses nested 200 deep in a chain
// with the error after the last group, one unclosed run of parentheses
// (refused by the nesting limit), and groups nested 250 deep in a chain
// (close to the nesting limit; valid text only).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "bench/common/about.h"
#include "src/extension/temporal/parse.h"
#include "src/parser/parse.h"

namespace {

enum Shape : std::int64_t { kChain, kGroups, kUnclosed, kDeepGroups };

// A text of about `bytes` bytes: head, then operands joined by `op` up to the
// size, then the tail (`broken` leaves the last operand out).
std::string shaped(Shape shape, std::int64_t bytes, bool broken, std::string_view head, std::string_view operand,
                   std::string_view op, std::string_view tail) {
  std::string text(head);
  if (shape == kUnclosed) {
    while (static_cast<std::int64_t>(text.size()) < bytes) text += '(';
    text += operand;
    if (!broken) text += std::string(text.size() - head.size() - operand.size(), ')');
    text += tail;
    return text;
  }
  std::string unit(operand);
  if (shape == kGroups) unit = std::string(200, '(') + unit + std::string(200, ')');
  if (shape == kDeepGroups) unit = std::string(250, '(') + unit + std::string(250, ')');
  text += unit;
  while (static_cast<std::int64_t>(text.size()) < bytes) {
    text += op;
    text += unit;
  }
  if (broken) text += op;
  text += tail;
  return text;
}

void policy(benchmark::State& state) {
  const auto shape = static_cast<Shape>(state.range(1));
  const bool broken = state.range(2) != 0;
  const std::string text =
      shaped(shape, state.range(0), broken, "permit(principal, action, resource) when { ", "context.a", " && ", " };");
  for (auto _ : state) {
    auto set = quorrel::parser::parse_policies(text);
    if (set.has_value() == broken) state.SkipWithError("unexpected outcome");
    benchmark::DoNotOptimize(set);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void temporal(benchmark::State& state) {
  const auto shape = static_cast<Shape>(state.range(1));
  const bool broken = state.range(2) != 0;
  const std::string text =
      shaped(shape, state.range(0), broken, "exists (t: Timepoint). (tp(t) && ", "t != 1", " && ", ")");
  for (auto _ : state) {
    auto result = quorrel::extension::temporal::Temporal::parse(text, 0, text.size());
    if (result.has_value() == broken) state.SkipWithError("unexpected outcome");
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void sizes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"bytes", "shape", "broken"})->Unit(benchmark::kMillisecond)->MinTime(0.2);
  for (std::int64_t bytes : {1'000, 10'000, 100'000, 1'000'000}) {
    for (std::int64_t shape : {kChain, kGroups, kUnclosed, kDeepGroups}) {
      // An unclosed run without its error would be nested past the limit;
      // the deep groups measure valid text only.
      for (std::int64_t broken : {0, 1}) {
        if ((shape != kUnclosed || broken != 0) && (shape != kDeepGroups || broken == 0))
          b->Args({bytes, shape, broken});
      }
    }
  }
}

}  // namespace

BENCHMARK(policy)->Apply(sizes);
BENCHMARK(temporal)->Apply(sizes);

// What each row measures (printed above the rows).
QUORREL_BENCH_ABOUT(policy,
                    "a policy text of `bytes` bytes read to its tree (broken:0) or, with a syntax error, to its "
                    "message (broken:1); shape 0: flat chain, 1: groups nested 200 deep in a chain, 2: one "
                    "unclosed run of parentheses, 3: groups nested 250 deep; time per read, bytes_per_second; "
                    "goal: refusing costs about what reading the valid text does");
QUORREL_BENCH_ABOUT(temporal, "the same for a temporal condition of `bytes` bytes, same shapes and columns");
