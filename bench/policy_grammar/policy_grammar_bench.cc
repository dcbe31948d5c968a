// Parse time of the policy grammar (which should grow linearly with the text)
// and the cost of copying and dropping long expression chains.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/common/about.h"
#include "src/ast/expr.h"
#include "src/parser/grammar.h"
#include "src/parser/parse.h"

namespace {

using quorrel::parser::QuorrelParser;
using quorrel::parser::Rule;

constexpr std::string_view kPolicy =
    "@id(\"p\") permit(principal == User::\"alice\", action in [Action::\"read\", "
    "Action::\"write\"], resource is Photo in Album::\"a\") when { context.x.y >= 3 && "
    "principal has name && resource.owner == principal } unless { temporal { formerly "
    "within 1h ?a } };\n";

// The whole text becomes one tree (the policy loader reads item by item
// instead). From about 700 KB of text on (N = 4096), the reader's node
// buffer is above the allocator's largest mmap threshold (32 MiB), so every
// iteration maps it and faults its pages in afresh, where smaller sizes reuse
// the heap of the iteration before: on a machine whose page faults are slow,
// that row costs several times more per byte than the rows below it. Run
// with GLIBC_TUNABLES=glibc.malloc.mmap_threshold=1073741824 to compare the
// sizes warm.
void BM_ParsePolicies(benchmark::State& state) {
  std::string text;
  for (int64_t i = 0; i < state.range(0); ++i) text += kPolicy;
  for (auto _ : state) {
    auto tree = QuorrelParser::parse(Rule::policies, text);
    if (!tree) state.SkipWithError("the policies do not parse");
    benchmark::DoNotOptimize(tree);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ParsePolicies)->RangeMultiplier(4)->Range(1, 4096)->Complexity(benchmark::oN);

void BM_ParseConjunctionChain(benchmark::State& state) {
  std::string text = "a";
  for (int64_t i = 0; i < state.range(0); ++i) text += " && a";
  for (auto _ : state) {
    auto tree = QuorrelParser::parse(Rule::expr_entry, text);
    if (!tree) state.SkipWithError("the chain does not parse");
    benchmark::DoNotOptimize(tree);
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ParseConjunctionChain)->RangeMultiplier(10)->Range(10, 100000)->Complexity(benchmark::oN);

// A policy whose condition is one flat chain of `||`, `&&` or `+` operands,
// parsed and built: chains are not nesting, so the time grows linearly (the
// 10^5 chain within 20 times the 10^4 one). Measured warm: the first parse of
// this size in a process faults in some 100 MB of fresh heap and reader
// buffers, which later parses reuse; on a virtual machine with costly page
// faults that first parse alone takes several times the steady one.
void BM_ParsePolicyChain(benchmark::State& state) {
  static constexpr std::string_view kOps[] = {" || ", " && ", " + "};
  const std::string_view op = kOps[state.range(1)];
  std::string text = "permit(principal, action, resource) when { context.a";
  for (int64_t i = 1; i < state.range(0); ++i) {
    text += op;
    text += "context.a";
  }
  text += " };";
  for (auto _ : state) {
    auto set = quorrel::parser::parse_policies(text);
    if (!set) state.SkipWithError("the chain does not parse");
    benchmark::DoNotOptimize(set);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ParsePolicyChain)
    ->ArgsProduct({{1000, 10000, 100000}, {0, 1, 2}})
    ->ArgNames({"operands", "op"})
    ->MinWarmUpTime(3)
    ->MinTime(2)
    ->Unit(benchmark::kMillisecond);

quorrel::ast::Expr or_chain(int64_t length) {
  using namespace quorrel::ast;
  Expr e(ExprKind{ExprKind::Var{cedar::Var::Context}}, {});
  for (int64_t i = 0; i < length; ++i) {
    e = Expr(ExprKind{ExprKind::Binary{BinaryOp::Or, Box<Expr>(std::move(e)),
                                       Box<Expr>(Expr(ExprKind{ExprKind::Lit{true}}, {}))}},
             {});
  }
  return e;
}

void BM_ExprChainBuildAndDrop(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(or_chain(state.range(0)));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ExprChainBuildAndDrop)->RangeMultiplier(10)->Range(10, 100000)->Complexity(benchmark::oN);

void BM_ExprChainCopyAndCompare(benchmark::State& state) {
  const quorrel::ast::Expr chain = or_chain(state.range(0));
  for (auto _ : state) {
    quorrel::ast::Expr copy = chain.clone();
    benchmark::DoNotOptimize(copy == chain);
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ExprChainCopyAndCompare)->RangeMultiplier(10)->Range(10, 100000);

}  // namespace

// What each row measures (printed above the rows).
QUORREL_BENCH_ABOUT(BM_ParsePolicies,
                    "N policies of a realistic set parsed to syntax trees; time per parse, bytes_per_second; "
                    "goal: linear in N (the fitted complexity follows)");
QUORREL_BENCH_ABOUT(BM_ParseConjunctionChain,
                    "one condition of N `&&` conjuncts parsed; time per parse; goal: linear in N");
QUORREL_BENCH_ABOUT(BM_ParsePolicyChain,
                    "one policy whose condition is a flat chain of `operands` operands (op 0: ||, 1: &&, 2: +), "
                    "parsed and built; time per parse; goal: the 10^5 chain within 20 times the 10^4 one");
QUORREL_BENCH_ABOUT(BM_ExprChainBuildAndDrop,
                    "building and dropping an expression chain of N operands; time per chain; goal: linear");
QUORREL_BENCH_ABOUT(BM_ExprChainCopyAndCompare,
                    "copying an expression chain of N operands and comparing the copy; time per chain");
