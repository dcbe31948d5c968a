// The PEG runtime on toy grammars: throughput on flat input, the effect of
// memoisation on input that makes the parser re-read rules, and the native
// stack a run uses per level of nested rule calls (the figure behind the
// value of the nesting limit).
#include <benchmark/benchmark.h>
#include <pthread.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "bench/common/about.h"
#include "platform/base/limits.h"
#include "platform/peg/parser.h"

namespace {

using namespace peg;

// value = num | name | "(" expr ")";  expr = cmp ("&&" cmp)*;
// cmp = sum (op sum)? | sum (tried twice: the case memo helps);
// sum = value ("+" value)*;  list = SOI expr ("," expr)* EOI
enum class B : std::uint8_t { EOI, WHITESPACE, COMMENT, num, name, value, sum, op, cmp, expr, list, kCount };

const Grammar& bench_grammar() {
  static const Grammar g = [] {
    GrammarBuilder b(static_cast<std::size_t>(B::kCount));
    b.rule(B::EOI, "EOI", "end of input", Kind::Normal, eoi());
    b.rule(B::WHITESPACE, "WHITESPACE", "whitespace", Kind::SilentAtomic,
           choice(lit(" "), lit("\t"), lit("\r"), lit("\n")));
    b.rule(B::COMMENT, "COMMENT", "comment", Kind::SilentAtomic,
           seq(lit("//"), star(seq(neg(choice(lit("\n"), lit("\r"))), any()))));
    b.rule(B::num, "num", "number", Kind::Atomic, plus(range('0', '9')));
    b.rule(B::name, "name", "name", Kind::Atomic,
           seq(choice(range('a', 'z'), lit("_")), star(choice(range('a', 'z'), range('0', '9'), lit("_")))));
    b.rule(B::value, "value", "value", Kind::Normal,
           choice(ref(B::num), ref(B::name), seq(lit("("), ref(B::expr), lit(")"))));
    b.rule(B::sum, "sum", "sum", Kind::Normal, seq(ref(B::value), star(seq(lit("+"), ref(B::value)))));
    b.rule(B::op, "op", "operator", Kind::Normal, choice(lit("=="), lit("<")));
    b.rule(B::cmp, "cmp", "comparison", Kind::Normal, choice(seq(ref(B::sum), ref(B::op), ref(B::sum)), ref(B::sum)));
    b.rule(B::expr, "expr", "expression", Kind::Normal, seq(ref(B::cmp), star(seq(lit("&&"), ref(B::cmp)))));
    b.rule(B::list, "list", "list", Kind::Normal,
           seq(soi(), ref(B::expr), star(seq(lit(","), ref(B::expr))), ref(B::EOI)));
    b.memoize(B::sum);
    return std::move(b).build();
  }();
  return g;
}

void BM_ParseFlatList(benchmark::State& state, MemoMode memo) {
  Options options;
  options.memo = memo;
  std::string text;
  for (int64_t i = 0; i < state.range(0); ++i) {
    text += i == 0 ? "" : ", // note\n";
    text += "alpha_" + std::to_string(i) + " + 12 == beta && gamma < 7";
  }
  for (auto _ : state) {
    auto tree = parse(bench_grammar(), B::list, text, options);
    if (!tree) state.SkipWithError("the list does not parse");
    benchmark::DoNotOptimize(tree);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
  state.SetComplexityN(state.range(0));
}
BENCHMARK_CAPTURE(BM_ParseFlatList, declared, MemoMode::AsDeclared)
    ->RangeMultiplier(8)
    ->Range(1, 32768)
    ->Complexity(benchmark::oN);
BENCHMARK_CAPTURE(BM_ParseFlatList, off, MemoMode::Off)->RangeMultiplier(8)->Range(1, 32768)->Complexity(benchmark::oN);

std::string nested(int64_t depth) {
  return std::string(static_cast<std::size_t>(depth), '(') + "x" + std::string(static_cast<std::size_t>(depth), ')');
}

// Without memo every level reads its `sum` twice, so the work doubles per level.
void BM_NestedMemo(benchmark::State& state, MemoMode memo) {
  const std::string text = nested(state.range(0));
  Options options;
  options.memo = memo;
  for (auto _ : state) {
    auto tree = parse(bench_grammar(), B::list, text, options);
    if (!tree) state.SkipWithError("the nested input does not parse");
    benchmark::DoNotOptimize(tree);
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK_CAPTURE(BM_NestedMemo, declared, MemoMode::AsDeclared)->DenseRange(4, 16, 4)->Arg(64)->Arg(160);
BENCHMARK_CAPTURE(BM_NestedMemo, off, MemoMode::Off)->DenseRange(4, 16, 4);
BENCHMARK_CAPTURE(BM_NestedMemo, all, MemoMode::All)->DenseRange(4, 16, 4)->Arg(64)->Arg(160);

void BM_FailureReport(benchmark::State& state) {
  std::string text;
  for (int64_t i = 0; i < state.range(0); ++i) text += "a + 1 == b, ";
  text += "a + == b";
  for (auto _ : state) {
    auto result = parse(bench_grammar(), B::list, text);
    if (result) state.SkipWithError("the text parses");
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_FailureReport)->Arg(1000);

// Native stack used by a run that reaches the nesting limit: the run happens
// on a thread whose stack is painted beforehand, and the untouched part is
// measured afterwards. Reported as bytes per level of nested rule calls.
struct StackProbe {
  std::string text;
  std::size_t levels = 0;
};

void* run_probe(void* arg) {
  auto* probe = static_cast<StackProbe*>(arg);
  auto result = parse(bench_grammar(), B::list, probe->text);
  benchmark::DoNotOptimize(result);
  return nullptr;
}

void BM_StackPerLevel(benchmark::State& state) {
  constexpr std::size_t kStack = 64 << 20;
  constexpr unsigned char kPaint = 0xA5;
  std::vector<unsigned char> stack(kStack);
  StackProbe probe;
  // Nesting deep enough to end in the nesting limit: every "(" costs four
  // nested rule calls (expr, cmp, sum, value).
  probe.text = nested(static_cast<int64_t>(quorrel::kMaxNesting));
  probe.levels = quorrel::kMaxNesting;
  std::size_t used = 0;
  for (auto _ : state) {
    std::memset(stack.data(), kPaint, stack.size());
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstack(&attr, stack.data(), stack.size());
    pthread_t thread;
    if (pthread_create(&thread, &attr, run_probe, &probe) != 0) {
      state.SkipWithError("cannot start the probe thread");
      break;
    }
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    std::size_t untouched = 0;
    while (untouched < stack.size() && stack[untouched] == kPaint) ++untouched;
    used = stack.size() - untouched;
  }
  state.counters["stack_bytes"] = static_cast<double>(used);
  state.counters["bytes_per_level"] = static_cast<double>(used) / static_cast<double>(probe.levels);
  state.counters["levels"] = static_cast<double>(probe.levels);
}
BENCHMARK(BM_StackPerLevel)->Iterations(3);

}  // namespace

// What each row measures (printed above the rows).
QUORREL_BENCH_ABOUT(BM_ParseFlatList,
                    "the PEG runtime reading a flat list of N items (/declared: memo as the grammar declares it, "
                    "/off: no memo); time per parse, bytes_per_second of text; goal: linear in N (the fitted "
                    "complexity follows)");
QUORREL_BENCH_ABOUT(BM_NestedMemo,
                    "input nested N levels that makes rules re-read (/declared, /off: no memo, /all: every rule "
                    "memoised); time per parse; goal: linear with the memo (without it the work doubles per level)");
QUORREL_BENCH_ABOUT(BM_FailureReport, "a failing parse of N items read to its error report; time per parse");
QUORREL_BENCH_ABOUT(BM_StackPerLevel,
                    "native stack of a run at the nesting limit: stack_bytes in all, bytes_per_level per level of "
                    "nested rule calls, levels reached");
