// Cost of temporal evaluation as a program grows: a conjunction beside its
// parts, many fields that are each cheap alone, and one field's cost as the
// policy set around it grows. Every request is observed and its fields
// evaluated, as an authorizer does; schema of `view`/`edit` with optional
// input.n and input.tag.
//
// BM_Conjunction/<part>/<log>: one request at a log of N requests (3
//   principals, 30 resources, input.n in 0..3, input.tag of 40, every
//   timestamp 0), for
//     A    exists (x: Long). formerly within 1s (view{input.n: x,
//          input.tag: context.input.tag} && ((!edit{input.n: x}) since
//          within 1s view{input.n: x}))
//     B    previous within 1s view{callerResource: resource,
//          input.n: context.input.n}
//     A_B  A && B
//   Goal: A_B at most 1.2 times A + B, at most 1 ms at 10^4 requests, growth
//   exponent at most 1.2.
// BM_Copies/<copies>/<calls>: the mean time per call over calls 1..N of a
//   program of one or 300 copies of `formerly within 9223372036854775807s
//   (view{} && !(formerly within 1h view{callerResource: resource}))`
//   (200 principals, 30 resources, every timestamp 0). Goal: 300 copies at
//   most 1.2 times 300 single copies, flat in N.
// BM_Mixed/<fields>/<calls>: the mean time per call over calls 1..N of a
//   program of F fields made from six templates in turn, each field with its
//   own window (relativized `previous` and `since` whose parts read the tag,
//   the resource or input.n, a `formerly` reading input.n, a count by
//   resource, a variable read by a relativized `previous`, a nested
//   `formerly`); 3 principals, 30 resources, every timestamp 0. Goal: flat in
//   N (each field alone is).
// BM_FieldScale/<field>/<policies>: one request's temporal work per field
//   (per_field, in seconds) over N policies, each a field with its own
//   constant K in 0..N-1 (requests as for BM_Conjunction: 3 principals,
//   30 resources, input.n in 0..3, every timestamp 0; a log of 2,000):
//     formerly_resource  formerly within 1h edit{callerResource: resource,
//                        input.n: K}
//     count              count_within(1h, view{input.n: K}) > 2
//   Goal: per_field at 10^4 within 1.5 times that at 10^2.
// BM_SameField/<field>/<policies>: one request's temporal work per field
//   (per_field, in seconds) over N policies that are copies of one field
//   (requests as for BM_FieldScale, a log of 2,000):
//     formerly   formerly within 1h edit{}
//     since      view{} since within 1h edit{}
//     since_not  (!(formerly within 600s edit{input.n: 999})) since within
//                1h edit{input.n: 5}
//     since_K    view{} since within 1h edit{input.n: K}, K = 0..N-1
//     and the shapes previous, binder, gap, nested, count_for, pair_count,
//     count_within and sum as kSameFields writes them
//   Goal: per_field at most 1.5 times formerly's at the same N, and at 10^4
//   within 1.5 times that at 10^2. Copies written alike decide once per
//   request (Work::answers_shared), so past the first copy per_field is
//   the lookup of that answer; since_K's fields each decide.
// BM_Params/<fields>/<calls>: calls 1..N of a program of 300 fields that
//   differ only in a window, beside 300 identical copies (200 principals, 30
//   resources, every timestamp 0, as requests from Python have; kept_bytes:
//   what the program keeps after the last call):
//     copies  300 times `formerly within 1000000000s (view{} && !(formerly
//             within 1h view{callerResource: resource}))`
//     outer   the same with the outer window (10^9 + k)s, k = 0..299
//     inner   the same with the inner window (3600 + k)s
//     nested  `formerly within (10^9 + k)s (<the copy>)`, beside
//             nested_copies, 300 times `formerly within 1000000000s
//             (<the copy>)`
//     nested_inner  nested_copies with the inner window (3600 + k)s
//   Goal: each at most 2 times copies per call, flat in N, and kept_bytes not
//   growing with N beyond what the copies keep.
// BM_AggWindows/<field>_<copies|windows>/<calls>: calls 1..N of 300
//   aggregates over `formerly` that differ only in the window, (600 + 7k)s,
//   or are copies of the one of 600 s (3 principals, 30 resources, input.n
//   below 50, requests 3 s apart; kept_bytes after the last call):
//     count_for   (count for (x: Long). where formerly within W view{input.n: x}) > 2
//     sum         (sum a for (a: Long). where formerly within W view{input.n: a}) > 5
//     pair_count  (count for (p: Long), (q: Long). where formerly within W
//                 (view{input.n: p} && formerly within 600s edit{input.n: q})) > 20
//   Goal: windows at most 2 times copies per call.
// BM_AggLiterals/<literals|every>/<calls>: calls 1..N of 300 counts
//   `count_within(600s, view{input.n: K}) > 2` for K = 0..299, every K
//   carried, beside 300 copies of `count_within(600s, view{}) > 2`
//   (requests as for BM_AggWindows, input.n below 300; kept_bytes after the
//   last call). Goal: literals' kept_bytes at most every's plus 1 KiB per
//   field and principal (each field keeps its figures per principal, the
//   valuation of what it reads), and not growing with N.
// BM_Carried/<policies>: BM_FieldScale's formerly_resource once the log has
//   carried every constant K (one edit with input.n = K each, observed
//   before the 2,000 requests, whose input.n is drawn below N). Goal:
//   per_field at most 1.5 times formerly_resource's at the same N.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/common/about.h"
#include "bench/fast_eval/support.h"
#include "src/engine/engine.h"

namespace quorrel::engine {
namespace {

using interpreter::Event;

constexpr const char* kSchema = R"(
entity User;
entity Doc;
action view, edit appliesTo { principal: User, resource: Doc, context: { input?: { n?: Long, tag?: String } } };
)";

#define QUORREL_VIEW "Action::\"view\"::request"
#define QUORREL_EDIT "Action::\"edit\"::request"
constexpr const char* kPartA = "exists (x: Long). formerly within 1s (" QUORREL_VIEW
                               "{input.n: x, input.tag: context.input.tag} && ((!" QUORREL_EDIT
                               "{input.n: x}) since within 1s " QUORREL_VIEW "{input.n: x}))";
constexpr const char* kPartB =
    "previous within 1s " QUORREL_VIEW "{callerResource: resource, input.n: context.input.n}";
constexpr const char* kCopy = "formerly within 9223372036854775807s (" QUORREL_VIEW
                              "{} && !(formerly within 1h " QUORREL_VIEW "{callerResource: resource}))";
constexpr const char* kParamFields[] = {
    "formerly within 1000000000s (" QUORREL_VIEW "{{}} && !(formerly within 1h " QUORREL_VIEW
    "{{callerResource: resource}}))",
    "formerly within {}s (" QUORREL_VIEW "{{}} && !(formerly within 1h " QUORREL_VIEW "{{callerResource: resource}}))",
    "formerly within 1000000000s (" QUORREL_VIEW "{{}} && !(formerly within {}s " QUORREL_VIEW
    "{{callerResource: resource}}))",
    "formerly within {}s (formerly within 1000000000s (" QUORREL_VIEW "{{}} && !(formerly within 1h " QUORREL_VIEW
    "{{callerResource: resource}})))",
    "formerly within 1000000000s (formerly within 1000000000s (" QUORREL_VIEW
    "{{}} && !(formerly within {}s " QUORREL_VIEW "{{callerResource: resource}})))",
};
constexpr const char* kScaleFields[] = {
    "formerly within 1h " QUORREL_EDIT "{{callerResource: resource, input.n: {}}}",
    "count_within(1h, " QUORREL_VIEW "{{input.n: {}}}) > 2",
};
constexpr const char* kSameFields[] = {
    "formerly within 1h " QUORREL_EDIT "{{}}",
    QUORREL_VIEW "{{}} since within 1h " QUORREL_EDIT "{{}}",
    "(!(formerly within 600s " QUORREL_EDIT "{{input.n: 999}})) since within 1h " QUORREL_EDIT "{{input.n: 5}}",
    QUORREL_VIEW "{{}} since within 1h " QUORREL_EDIT "{{input.n: {}}}",
    "previous within 1h " QUORREL_EDIT "{{}}",
    "exists (p: Long). formerly within 1h (" QUORREL_VIEW "{{input.n: p}} && (!" QUORREL_EDIT
    "{{input.n: 999}} since within 1h " QUORREL_EDIT "{{input.n: p}}))",
    "formerly within 1h (" QUORREL_VIEW "{{}} && !(formerly within 600s " QUORREL_EDIT "{{}}))",
    "formerly within 1h (" QUORREL_VIEW "{{}} && formerly within 600s " QUORREL_EDIT "{{}})",
    "(count for (x: Long). where formerly within 1h " QUORREL_VIEW "{{input.n: x}}) > 2",
    "(count for (p: Long), (q: Long). where formerly within 1h (" QUORREL_VIEW
    "{{input.n: p}} && formerly within 1h " QUORREL_EDIT "{{input.n: q}})) > 20",
    "count_within(1h, " QUORREL_EDIT "{{}}) > 5",
    "(sum a for (a: Long). where formerly within 1h " QUORREL_VIEW "{{input.n: a}}) > 5",
};
// Templates of the mixed program's fields, each with its own constant:
// relativized operators whose parts read different request keys, beside
// fields that read none.
constexpr const char* kMixed[] = {
    "previous within {}s " QUORREL_VIEW "{{input.tag: context.input.tag}}",
    "(!" QUORREL_EDIT "{{}}) since within {}s " QUORREL_VIEW "{{callerResource: resource}}",
    "formerly within {}s " QUORREL_EDIT "{{input.n: context.input.n}}",
    "count_within({}s, " QUORREL_VIEW "{{callerResource: resource}}) > 1000000",
    "exists (x: Long). formerly within {}s (" QUORREL_VIEW "{{input.n: x}} && previous within 1h " QUORREL_EDIT
    "{{input.n: x}})",
    "formerly within {}s (" QUORREL_VIEW "{{}} && !(formerly within 1h " QUORREL_EDIT "{{callerResource: resource}}))",
};
// Aggregates over `formerly` whose fields differ only in the window (or are
// copies of one).
constexpr const char* kAggFields[] = {
    "(count for (x: Long). where formerly within {}s " QUORREL_VIEW "{{input.n: x}}) > 2",
    "(sum a for (a: Long). where formerly within {}s " QUORREL_VIEW "{{input.n: a}}) > 5",
    "(count for (p: Long), (q: Long). where formerly within {}s (" QUORREL_VIEW
    "{{input.n: p}} && formerly within 600s " QUORREL_EDIT "{{input.n: q}})) > 20",
};
constexpr const char* kLiteralFields[] = {
    "count_within(600s, " QUORREL_VIEW "{{input.n: {}}}) > 2",
    "count_within(600s, " QUORREL_VIEW "{{}}) > 2",
};
#undef QUORREL_VIEW
#undef QUORREL_EDIT
constexpr const char* kScaleNames[] = {"formerly_resource", "count"};
constexpr const char* kSameNames[] = {"formerly", "since",  "since_not", "since_K",    "previous",     "binder",
                                      "gap",      "nested", "count_for", "pair_count", "count_within", "sum"};
constexpr const char* kParamNames[] = {"copies", "outer", "inner", "nested", "nested_copies", "nested_inner"};
constexpr const char* kAggNames[] = {"count_for", "sum", "pair_count"};

api::Lowered lower(const std::string& policies) {
  return bench::lower_policies(kSchema, "permit(principal, action, resource);\n" + policies);
}

std::string forbid(const std::string& condition) {
  return fmt::format("forbid(principal, action, resource) when {{ temporal {{ {} }} }};\n", condition);
}

// Request k: principal and resource drawn from the given counts, an edit one
// time in five, input.n below `values`, a tag of 40; every timestamp 0.
std::shared_ptr<const Event> request(std::int64_t k, int principals, int resources, std::int64_t values) {
  const std::uint64_t r = bench::scramble(static_cast<std::uint64_t>(k));
  Value tag = Value::string(fmt::format("t{}", r % 40));
  Value n = Value::long_value(static_cast<std::int64_t>((r >> 8) % static_cast<std::uint64_t>(values)));
  Event e = Event::builder((r >> 32) % 5 == 4 ? "Action::edit" : "Action::view", "request")
                .principal(fmt::format("User::\"u{}\"", k % principals))
                .resource(fmt::format("Doc::\"d{}\"", (r >> 40) % static_cast<std::uint64_t>(resources)))
                .field("input", "tag", tag)
                .field("input", "n", n)
                .request_context("input", "tag", tag)
                .request_context("input", "n", n)
                .build();
  return std::make_shared<const Event>(std::move(e));
}

std::unique_ptr<InMemoryTemporalEngine> engine_for(const api::Lowered& lowered) {
  auto engine = std::make_unique<InMemoryTemporalEngine>();
  if (!engine->prepare(lowered.relativized_fields, lowered.schema, {})) std::abort();
  return engine;
}

// Requests (3 principals, 30 resources, input.n below `values`) observed and
// evaluated up to a log of `log`, then each iteration one more request;
// `carried` edits observed first, one with each input.n from 0.
void measure_requests_after(benchmark::State& state, const api::Lowered& lowered, std::int64_t log,
                            std::int64_t values = 4, std::int64_t carried = 0) {
  std::unique_ptr<InMemoryTemporalEngine> engine = engine_for(lowered);
  for (std::int64_t k = 0; k < carried; ++k) {
    Event e = Event::builder("Action::edit", "request")
                  .principal("User::\"u0\"")
                  .resource(fmt::format("Doc::\"d{}\"", k % 30))
                  .field("input", "n", Value::long_value(k))
                  .build();
    engine->observe(std::make_shared<const Event>(std::move(e)));
  }
  for (std::int64_t k = 0; k < log; ++k) {
    engine->observe(request(k, 3, 30, values));
    benchmark::DoNotOptimize(engine->evaluate());
  }
  std::int64_t k = log;
  for (auto _ : state) {
    state.PauseTiming();
    std::shared_ptr<const Event> event = request(k++, 3, 30, values);
    state.ResumeTiming();
    engine->observe(std::move(event));
    benchmark::DoNotOptimize(engine->evaluate());
  }
}

// Calls 1..`calls` (requests of `principals` principals, 30 resources,
// input.n in 0..3) replayed from an empty engine; per_call in seconds.
void measure_replay(benchmark::State& state, const api::Lowered& lowered, std::int64_t calls, int principals) {
  std::vector<std::shared_ptr<const Event>> events;
  for (std::int64_t k = 0; k < calls; ++k) events.push_back(request(k, principals, 30, 4));
  for (auto _ : state) bench::replay(lowered, events);
  state.counters["per_call"] = bench::per_item(state, calls);
}

// `events` decided one by one from an empty engine on every iteration;
// per_call in seconds, and kept_bytes: what the engine keeps after the last.
void measure_kept_replay(benchmark::State& state, const api::Lowered& lowered,
                         const std::vector<std::shared_ptr<const Event>>& events) {
  std::size_t kept = 0;
  for (auto _ : state) {
    std::unique_ptr<InMemoryTemporalEngine> engine = engine_for(lowered);
    for (const auto& event : events) {
      engine->observe(event);
      benchmark::DoNotOptimize(engine->evaluate());
    }
    kept = engine->kept_bytes();
  }
  state.counters["per_call"] = bench::per_item(state, static_cast<std::int64_t>(events.size()));
  state.counters["kept_bytes"] = static_cast<double>(kept);
}

void BM_Params(benchmark::State& state, int variant) {
  std::string policies;
  for (int k = 0; k < 300; ++k) {
    const std::int64_t window = variant == 2 || variant == 5 ? 3600 + k : variant == 4 ? 1000000000 : 1000000000 + k;
    policies += forbid(fmt::format(fmt::runtime(kParamFields[variant == 5 ? 4 : std::min(variant, 3)]), window));
  }
  const api::Lowered lowered = lower(policies);
  const std::int64_t calls = state.range(0);
  std::vector<std::shared_ptr<const Event>> events;
  for (std::int64_t k = 0; k < calls; ++k) events.push_back(request(k, 200, 30, 4));
  measure_kept_replay(state, lowered, events);
}

void BM_AggWindows(benchmark::State& state, int field, bool windows) {
  std::string policies;
  for (int k = 0; k < 300; ++k) {
    policies += forbid(fmt::format(fmt::runtime(kAggFields[field]), windows ? 600 + 7 * k : 600));
  }
  const api::Lowered lowered = lower(policies);
  const std::int64_t calls = state.range(0);
  std::vector<std::shared_ptr<const Event>> events;
  for (std::int64_t k = 0; k < calls; ++k) {
    Event e = *request(k, 3, 30, 50);
    e.timestamp = 3 * k;
    events.push_back(std::make_shared<const Event>(std::move(e)));
  }
  measure_kept_replay(state, lowered, events);
}

void BM_AggLiterals(benchmark::State& state, bool literals) {
  std::string policies;
  for (int k = 0; k < 300; ++k) policies += forbid(fmt::format(fmt::runtime(kLiteralFields[literals ? 0 : 1]), k));
  const api::Lowered lowered = lower(policies);
  const std::int64_t calls = state.range(0);
  std::vector<std::shared_ptr<const Event>> events;
  for (std::int64_t k = 0; k < calls; ++k) {
    Event e = *request(k, 3, 30, 300);
    e.timestamp = 3 * k;
    events.push_back(std::make_shared<const Event>(std::move(e)));
  }
  measure_kept_replay(state, lowered, events);
}

void BM_Carried(benchmark::State& state) {
  const std::int64_t policies = state.range(0);
  std::string text;
  for (std::int64_t k = 0; k < policies; ++k) text += forbid(fmt::format(fmt::runtime(kScaleFields[0]), k));
  const api::Lowered lowered = lower(text);
  constexpr std::int64_t kLog = 2000;
  measure_requests_after(state, lowered, kLog, policies, policies);
  state.counters["per_field"] = bench::per_item(state, policies);
}

void BM_Conjunction(benchmark::State& state, int part) {
  const std::string a = kPartA, b = kPartB;
  const api::Lowered lowered = lower(forbid(part == 0 ? a : part == 1 ? b : "(" + a + ") && (" + b + ")"));
  const std::int64_t size = state.range(0);
  measure_requests_after(state, lowered, size);
}

void BM_Copies(benchmark::State& state, int copies) {
  std::string policies;
  for (int c = 0; c < copies; ++c) policies += forbid(kCopy);
  const api::Lowered lowered = lower(policies);
  measure_replay(state, lowered, state.range(0), 200);
}

void BM_Mixed(benchmark::State& state) {
  const std::int64_t fields = state.range(0);
  std::string text;
  for (std::int64_t k = 0; k < fields; ++k) {
    text += forbid(fmt::format(fmt::runtime(kMixed[k % std::size(kMixed)]), 3600 + k));
  }
  const api::Lowered lowered = lower(text);
  measure_replay(state, lowered, state.range(1), 3);
}

// One request's temporal work per field over `state.range(0)` policies made
// from `field` (its `{}` the policy's number), after a log of 2,000.
void measure_per_field(benchmark::State& state, const char* field) {
  const std::int64_t policies = state.range(0);
  std::string text;
  for (std::int64_t k = 0; k < policies; ++k) text += forbid(fmt::format(fmt::runtime(field), k));
  const api::Lowered lowered = lower(text);
  constexpr std::int64_t kLog = 2000;
  measure_requests_after(state, lowered, kLog);
  state.counters["per_field"] = bench::per_item(state, policies);
}

void BM_FieldScale(benchmark::State& state, int field) { measure_per_field(state, kScaleFields[field]); }

void BM_SameField(benchmark::State& state, int field) { measure_per_field(state, kSameFields[field]); }

const bool registered = [] {
  const char* const parts[] = {"A", "B", "A_B"};
  for (int part = 0; part < 3; ++part) {
    for (std::int64_t size : {250, 1000, 4000, 10000}) {
      benchmark::RegisterBenchmark(fmt::format("BM_Conjunction/{}", parts[part]).c_str(), BM_Conjunction, part)
          ->Arg(size)
          ->Iterations(100)
          ->Unit(benchmark::kMicrosecond);
    }
  }
  for (int copies : {1, 300}) {
    for (std::int64_t calls : {100, 600}) {
      benchmark::RegisterBenchmark(fmt::format("BM_Copies/{}", copies).c_str(), BM_Copies, copies)
          ->Arg(calls)
          ->Iterations(1)
          ->Unit(benchmark::kMillisecond);
    }
  }
  for (std::int64_t fields : {6, 300}) {
    for (std::int64_t calls : {300, 1500}) {
      benchmark::RegisterBenchmark("BM_Mixed", BM_Mixed)
          ->Args({fields, calls})
          ->Iterations(1)
          ->Unit(benchmark::kMillisecond);
    }
  }
  for (int variant = 0; variant < 6; ++variant) {
    for (std::int64_t calls : {100, 600, 1500}) {
      benchmark::RegisterBenchmark(fmt::format("BM_Params/{}", kParamNames[variant]).c_str(), BM_Params, variant)
          ->Arg(calls)
          ->Iterations(1)
          ->Unit(benchmark::kMillisecond);
    }
  }
  for (int field = 0; field < static_cast<int>(std::size(kAggNames)); ++field) {
    for (const bool windows : {false, true}) {
      benchmark::RegisterBenchmark(
          fmt::format("BM_AggWindows/{}_{}", kAggNames[field], windows ? "windows" : "copies").c_str(), BM_AggWindows,
          field, windows)
          ->Arg(1500)
          ->Iterations(1)
          ->Unit(benchmark::kMillisecond);
    }
  }
  for (const bool literals : {true, false}) {
    for (std::int64_t calls : {3000, 24000, 96000}) {
      benchmark::RegisterBenchmark(fmt::format("BM_AggLiterals/{}", literals ? "literals" : "every").c_str(),
                                   BM_AggLiterals, literals)
          ->Arg(calls)
          ->Iterations(1)
          ->Unit(benchmark::kMillisecond);
    }
  }
  for (std::int64_t policies : {100, 1000, 10000}) {
    benchmark::RegisterBenchmark("BM_Carried", BM_Carried)
        ->Arg(policies)
        ->Iterations(50)
        ->Unit(benchmark::kMicrosecond);
  }
  for (int field = 0; field < static_cast<int>(std::size(kSameNames)); ++field) {
    for (std::int64_t policies : {100, 1000, 10000}) {
      benchmark::RegisterBenchmark(fmt::format("BM_SameField/{}", kSameNames[field]).c_str(), BM_SameField, field)
          ->Arg(policies)
          ->Iterations(50)
          ->Unit(benchmark::kMicrosecond);
    }
  }
  for (int field = 0; field < 2; ++field) {
    for (std::int64_t policies : {100, 1000, 3000, 10000}) {
      benchmark::RegisterBenchmark(fmt::format("BM_FieldScale/{}", kScaleNames[field]).c_str(), BM_FieldScale, field)
          ->Arg(policies)
          ->Iterations(50)
          ->Unit(benchmark::kMicrosecond);
    }
  }
  return true;
}();

}  // namespace
}  // namespace quorrel::engine

QUORREL_BENCH_ABOUT(BM_Conjunction,
                    "one request at a log of N requests for a conjunction A && B beside its parts; time per request; "
                    "goal: A_B at most 1.2x A + B, at most 1 ms at 10^4, growth exponent at most 1.2");
QUORREL_BENCH_ABOUT(BM_Copies,
                    "calls 1..N of a program of one or 300 copies of a field; per_call in seconds; goal: 300 copies "
                    "at most 1.2x 300 single copies, flat in N");
QUORREL_BENCH_ABOUT(BM_Mixed,
                    "calls 1..N of a program of F fields from six templates (relativized operators reading "
                    "different request keys among them); per_call in seconds; goal: flat in N");
QUORREL_BENCH_ABOUT(BM_SameField,
                    "one request's temporal work over N one-field policies that are copies of one field (`formerly`, "
                    "relativized `since`, one with a `formerly` in its lhs, one with its own literal K); per_field in "
                    "seconds; goal: at most 1.5x formerly's at the same N, per_field at 10^4 within 1.5x of 10^2");
QUORREL_BENCH_ABOUT(BM_Params,
                    "calls 1..N of 300 fields that differ only in a window (outer, inner, or an outer one around a "
                    "copy) beside 300 identical copies; per_call in seconds, kept_bytes after the last call; goal: at "
                    "most 2x copies, flat in N");
QUORREL_BENCH_ABOUT(BM_AggWindows,
                    "calls 1..N of 300 aggregates over `formerly` (a count of values, a sum, a count of pairs) that "
                    "differ only in the window, beside 300 copies of one (3 principals, 30 resources, input.n below "
                    "50, 3 s apart); per_call in seconds, kept_bytes after the last call; goal: at most 2x copies");
QUORREL_BENCH_ABOUT(BM_AggLiterals,
                    "calls 1..N of 300 counts `count_within(600s, view{input.n: K}) > 2`, K = 0..299, each carried, "
                    "beside 300 copies of `count_within(600s, view{}) > 2` (3 principals, 30 resources, input.n below "
                    "300, 3 s apart); per_call in seconds, kept_bytes after the last call; goal: kept_bytes at most "
                    "every's plus 1 KiB per field and principal, not growing with N");
QUORREL_BENCH_ABOUT(BM_Carried,
                    "one request's temporal work over N one-field policies `formerly within 1h edit{callerResource: "
                    "resource, input.n: K}` once the log has carried every K; per_field in seconds; goal: at most "
                    "1.5x BM_FieldScale/formerly_resource at the same N");
QUORREL_BENCH_ABOUT(BM_FieldScale,
                    "one request's temporal work over N one-field policies; per_field in seconds; goal: per_field at "
                    "10^4 within 1.5x of 10^2");
