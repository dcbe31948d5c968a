// Cost of the reference temporal evaluator.
//
// BM_EvalField: one evaluation of a temporal field at the newest timepoint
// (the work of one authorization call), over logs of 100, 1,000 and 10,000
// request events that interleave ten principals, one event per second, in
// the shape the default event schema gives them (a principal pin on every
// predicate). The fields are a pinned `formerly`, a plain `since`, and
// `previous` and `since` in the form the relativization to the requesting
// principal writes them. The evaluator caches nothing, so every call scans
// the log: the curve over the three sizes shows that cost.
//
// BM_ParseTrace and BM_Replay: reading a 2,000-line trace, and reading it and
// evaluating every field at every event as it is appended (as trace replay
// does).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>
#include <vector>

#include "bench/common/about.h"
#include "src/extension/temporal/testing.h"
#include "src/interpreter/eval.h"
#include "src/interpreter/log_parse.h"

namespace quorrel::interpreter::eval {
namespace {

using namespace extension::temporal::testing;  // NOLINT: the condition builders read as a small language
using extension::temporal::CmpOp;
using extension::temporal::Condition;
using extension::temporal::ConditionKind;
using extension::temporal::Term;
using extension::temporal::TimeUnit;
namespace t = quorrel::extension::temporal;

constexpr int kPrincipals = 10;

// Event k: principal k mod 10 at timestamp k; every tenth event of each
// principal is an anchor, so each principal has one in every 100 seconds.
std::string trace_text(int events) {
  std::string text;
  for (int k = 0; k < events; ++k) {
    const char* q = (k / kPrincipals) % 10 == 0 ? "anchor" : "ok";
    text += fmt::format(
        "@{0} scope(principal: User::\"u{1}\") request_context(input: {{q: \"{2}\", n: {0}}}) "
        "Action::\"Req\"::request(callerPrincipal: User::\"u{1}\", input: {{q: \"{2}\", n: {0}}})\n",
        k, k % kPrincipals, q);
  }
  return text;
}

Trace make_trace(int events) {
  auto parsed = log_parse::parse_trace(trace_text(events));
  return Trace(std::move(*parsed));
}

// Req(q: "<q>") with the principal pin injected.
Condition req(const char* q) {
  return cond(ConditionKind{t::Predicate{
      {"Action"}, "Req", "request", {arg("input.q", str(q)), arg("callerPrincipal", scope({"principal"}))}, {}}});
}

// The own-event condition over the three events the default schema derives
// for one action.
Condition mu() {
  auto branch = [](const char* kind) {
    return cond(
        ConditionKind{t::Predicate{{"Action"}, "Req", kind, {arg("callerPrincipal", scope({"principal"}))}, {}}});
  };
  return or_(or_(branch("request"), branch("response")), branch("error"));
}

struct Field {
  const char* name;
  Condition cond;
};

std::vector<Field> fields() {
  std::vector<Field> out;
  out.push_back({"formerly_pinned_1h", formerly(req("anchor"), within(1, TimeUnit::Hours))});
  out.push_back({"since_plain_5m", since(req("ok"), req("anchor"), within(5, TimeUnit::Minutes))});
  out.push_back({"previous_relativized_2m", relativized_previous(mu(), req("ok"), within(2, TimeUnit::Minutes))});
  out.push_back(
      {"since_relativized_2m", relativized_since(mu(), req("ok"), req("anchor"), within(2, TimeUnit::Minutes))});
  return out;
}

void BM_EvalField(benchmark::State& state, int field) {
  const Trace trace = make_trace(static_cast<int>(state.range(0)));
  const Condition cond = fields()[field].cond;
  const std::size_t now = trace.size() - 1;
  for (auto _ : state) {
    Env env = request_env(trace, now);
    benchmark::DoNotOptimize(eval_condition(trace, now, env, cond));
  }
  state.SetComplexityN(state.range(0));
}

void register_fields() {
  const std::vector<Field> all = fields();
  for (std::size_t f = 0; f < all.size(); ++f) {
    benchmark::RegisterBenchmark(fmt::format("BM_EvalField/{}", all[f].name).c_str(), BM_EvalField, static_cast<int>(f))
        ->Arg(100)
        ->Arg(1000)
        ->Arg(10000)
        ->Unit(benchmark::kMicrosecond)
        ->Complexity();
  }
}

void BM_ParseTrace(benchmark::State& state) {
  const std::string text = trace_text(2000);
  for (auto _ : state) benchmark::DoNotOptimize(log_parse::parse_trace(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseTrace)->Unit(benchmark::kMillisecond);

void BM_Replay(benchmark::State& state) {
  const std::string text = trace_text(2000);
  const std::vector<Field> all = fields();
  for (auto _ : state) {
    auto events = log_parse::parse_trace(text);
    Trace trace;
    for (Event& event : *events) {
      trace.push(std::move(event));
      const std::size_t now = trace.size() - 1;
      Env env = request_env(trace, now);
      for (const Field& f : all) benchmark::DoNotOptimize(eval_condition(trace, now, env, f.cond));
    }
  }
}
BENCHMARK(BM_Replay)->Unit(benchmark::kMillisecond)->Iterations(1);

const bool registered = (register_fields(), true);

}  // namespace
}  // namespace quorrel::interpreter::eval

// What each row measures (printed above the rows).
QUORREL_BENCH_ABOUT(BM_EvalField,
                    "one evaluation of the named temporal field by the reference evaluator over a log of N "
                    "request events; time per evaluation (it caches nothing: the curve is the cost of a scan)");
QUORREL_BENCH_ABOUT(BM_ParseTrace, "a 2,000-line trace read; time per read, bytes_per_second");
QUORREL_BENCH_ABOUT(BM_Replay, "the same trace replayed, every field evaluated at every event; time per replay");
