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
//   event, evaluate the 5 fields) at a log of 10^2 .. 10^5 events, on
//   engines that have evaluated every earlier event (as an authorizer does);
//   every request meets a log of between log and 1.1 log events. Goal: the fast time at 10^5 at most 1.5 times the time
//   at 10^2, and under 10 us per field (the counter per_field, in seconds).
// BM_Replay/<log>: a trace replayed from an empty log, every event observed
//   and every field evaluated. Goal: at most 2 us per event per field (the
//   counter per_event_field, in seconds).
// BM_Nested/<shape>: nested relativized operators at a log of 1,000 events.
//   Goal: under 1 ms per call.
// BM_Shape/<shape>/<log>: one request's temporal work on the shapes whose
//   scans used to revisit the whole log (bench/native_authorizer/shapes.py
//   has the same shapes through the Python authorizer): one principal, one
//   request in five an `edit`, input.n = k mod 50, every timestamp 0, so
//   every window holds the whole log. Goal: at most 1 ms at 10^4 events,
//   growth exponent at most 1.2 from 10^3 to 10^5.
// BM_ShapeCold/<shape>/<log>: the first evaluation on an engine that has
//   observed the log without evaluating (as after the kept state is lost).
// BM_PolicySet/<policies>: one request's temporal work over the temporal
//   fields of a policy set of 10^2 .. 10^4 policies, half of them temporal
//   (a count, a `formerly`, a `previous` and a `since` in turn, each with its
//   own bound or window), requests 100 to 299 of a log of 100 principals
//   in turn (each one's first request a write), on an engine that has
//   evaluated every earlier request. At 10^4 policies the kept states a
//   request reads (one per field and principal) no longer fit in the
//   caches. Goal: the time per
//   condition (the counter per_condition, in seconds) at 10^4 policies at
//   most 1.5 times that at 10^2.
// BM_Prepare/<policies>: preparing an engine over those fields and its first
//   request, once per size (the first build of its size in the process,
//   as a service builds its authorizer). Goal: the time per policy (per_policy, in seconds) at 10^4
//   policies at most 1.5 times that at 10^3.
// BM_Bound/<shape>/<log>: one request's temporal work on shapes whose bound
//   variable is read by a relativized `previous`, or by a relativized
//   `since` whose lhs reads the request: three principals in turn, one
//   request in five an `edit`, tags and `input.n` drawn from 40 and 4
//   values, every timestamp 0. Goal: at most 1 ms at 10^4 events, growth
//   exponent at most 1.2 from 10^3 to 10^4.
// BM_Late/<shape>/<order>/<log>: the shapes of BM_Shape and BM_Bound with
//   one event per second and 1h windows, the timestamps in order
//   (`monotone`) or one event in 100 late by up to the window (`late`);
//   the engine has evaluated every earlier event; 500 requests, so that a
//   few late ones are among them. Goal: late at most 3 times monotone. From
//   5,000 events on the log spans more than the 1h windows.
// BM_LateReplay/<order>/<log>: `formerly_since_not` replayed from an empty
//   log, every event evaluated, timestamps as in BM_Late. Goal: linear.
// BM_Evicted/<shape>/<budget>: a request of one of 200 principals taken in
//   turn, on a log of 20,000 events (every timestamp 0), with the kept-state
//   budget unlimited (`all`), at half the working set (`half`) or at 4 KiB
//   (`tiny`): past the budget, the state a request needs is the one dropped
//   longest ago, and the request rebuilds it.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "bench/common/about.h"
#include "bench/fast_eval/support.h"
#include "src/api/policy_set.h"
#include "src/api/service_schema.h"
#include "src/engine/engine.h"
#include "src/engine/fast_eval.h"
#include "src/interpreter/eval.h"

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

api::Lowered lower(const char* policies) { return bench::lower_policies(kSchema, policies); }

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

// An engine that has observed the first `events` events of the log and, as
// an authorizer does, evaluated its fields after each of them.
std::unique_ptr<InMemoryTemporalEngine> engine_with(const api::Lowered& lowered, std::int64_t events,
                                                    InMemoryTemporalEngine::Evaluator evaluator, int only = -1,
                                                    bool replay = true) {
  auto engine = std::make_unique<InMemoryTemporalEngine>(evaluator);
  std::span<const api::TemporalField> fields = lowered.relativized_fields;
  if (only >= 0) fields = fields.subspan(static_cast<std::size_t>(only), 1);
  if (!engine->prepare(fields, lowered.schema, {})) std::abort();
  for (std::int64_t k = 0; k < events; ++k) {
    engine->observe(event_at(k));
    if (replay) benchmark::DoNotOptimize(engine->evaluate());
  }
  benchmark::DoNotOptimize(engine->evaluate());
  return engine;
}

// Requests per measurement: at most 200 engines, so that small logs are not
// measured with cold caches.
std::int64_t requests_at(std::int64_t size) {
  return std::min<std::int64_t>(20000, 200 * std::max<std::int64_t>(10, size / 10));
}

void BM_Request(benchmark::State& state, InMemoryTemporalEngine::Evaluator evaluator, int only = -1) {
  static const api::Lowered lowered = lower(kFields);
  const std::int64_t size = state.range(0);
  // Engines replayed to `size` events take the requests in turns of a tenth
  // of `size`, so every request meets a log of between size and 1.1 size
  // events. The request events are made beforehand: building them is not
  // the engine's work.
  const std::int64_t turn = std::max<std::int64_t>(10, size / 10);
  const bool replay = evaluator == InMemoryTemporalEngine::Evaluator::Fast;
  std::vector<std::unique_ptr<InMemoryTemporalEngine>> engines;
  const std::int64_t requests = replay ? requests_at(size) : 2 * turn;
  for (std::int64_t k = 0; k < requests; k += turn)
    engines.push_back(engine_with(lowered, size, evaluator, only, replay));
  std::vector<std::shared_ptr<const Event>> events;
  for (std::int64_t k = size; k < size + turn; ++k) events.push_back(event_at(k));
  std::int64_t done = 0;
  for (auto _ : state) {
    InMemoryTemporalEngine& engine = *engines[static_cast<std::size_t>(done / turn)];
    engine.observe(events[static_cast<std::size_t>(done % turn)]);
    benchmark::DoNotOptimize(engine.evaluate());
    ++done;
  }
  const double fields = only >= 0 ? 1.0 : static_cast<double>(lowered.relativized_fields.size());
  state.counters["per_field"] = benchmark::Counter(static_cast<double>(state.iterations()) * fields,
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
// The reference evaluator, for comparison (not replayed: it keeps no state).
BENCHMARK_CAPTURE(BM_Request, reference, InMemoryTemporalEngine::Evaluator::Reference)
    ->Arg(100)
    ->Arg(1000)
    ->Iterations(20)
    ->Unit(benchmark::kMicrosecond);

void BM_Replay(benchmark::State& state) {
  static const api::Lowered lowered = lower(kFields);
  const std::int64_t size = state.range(0);
  // The trace's events exist before the replay (a trace reader made them).
  std::vector<std::shared_ptr<const Event>> trace;
  for (std::int64_t k = 0; k < size; ++k) trace.push_back(event_at(k));
  for (auto _ : state) bench::replay(lowered, trace);
  const double per = static_cast<double>(size) * static_cast<double>(lowered.relativized_fields.size());
  state.counters["per_event_field"] = benchmark::Counter(static_cast<double>(state.iterations()) * per,
                                                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Replay)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_Nested(benchmark::State& state, int shape, InMemoryTemporalEngine::Evaluator evaluator) {
  const api::Lowered lowered = lower(kNested[shape]);
  std::unique_ptr<InMemoryTemporalEngine> engine =
      engine_with(lowered, state.range(0), evaluator, -1, evaluator == InMemoryTemporalEngine::Evaluator::Fast);
  for (auto _ : state) benchmark::DoNotOptimize(engine->evaluate());
}

constexpr const char* kShapeSchema = R"(
entity User;
entity Doc;
action view, edit appliesTo { principal: User, resource: Doc, context: { input?: { n?: Long, s?: String } } };
)";

#define QUORREL_VIEW "Action::\"view\"::request"
#define QUORREL_EDIT "Action::\"edit\"::request"
constexpr const char* kShapes[] = {
    "exists (p: Long). formerly within 1h (" QUORREL_VIEW "{input.n: p} && (!" QUORREL_EDIT
    "{input.n: 999} since within 1h " QUORREL_EDIT "{input.n: p}))",
    "exists (p: Long). formerly within 1h (" QUORREL_VIEW "{input.n: p} && (" QUORREL_VIEW
    "{} since within 1h " QUORREL_EDIT "{input.n: p}))",
    "exists (p: Long). formerly within 1h (" QUORREL_VIEW "{input.n: p} && (previous within 1h " QUORREL_EDIT
    "{input.n: p}))",
    "exists (p: Long). (formerly within 1h " QUORREL_VIEW "{input.n: p} && !(formerly within 1h " QUORREL_EDIT
    "{input.n: p}))",
    "formerly within 1h (!(!" QUORREL_VIEW "{input.n: 100} && !" QUORREL_EDIT "{input.n: 101}))",
    "(count for (p: Long), (q: Long). where formerly within 24h (" QUORREL_VIEW
    "{input.n: p} && formerly within 24h " QUORREL_EDIT "{input.n: q})) > 1000000000",
    "formerly within 1h (formerly within 1h (!" QUORREL_VIEW "{} && !" QUORREL_EDIT "{}))",
};
#undef QUORREL_VIEW
#undef QUORREL_EDIT
constexpr const char* kShapeNames[] = {"formerly_since_not", "formerly_since", "formerly_previous", "formerly_and_not",
                                       "negated_or",         "count_pairs",    "nested_formerly"};

api::Lowered lower_shape(int shape) {
  return bench::lower_policies(
      kShapeSchema, fmt::format("permit(principal, action, resource);\n"
                                "forbid(principal, action == Action::\"view\", resource) when {{ temporal {{ {} }} }};",
                                kShapes[shape]));
}

std::shared_ptr<const Event> shape_event(std::int64_t k) {
  Value n = Value::long_value(k % 50);
  Event e = Event::builder(k % 5 == 4 ? "Action::edit" : "Action::view", "request")
                .principal("User::\"u\"")
                .resource("Doc::\"d\"")
                .field("input", "n", n)
                .request_context("input", "n", n)
                .build();
  return std::make_shared<const Event>(std::move(e));
}

std::unique_ptr<InMemoryTemporalEngine> shape_engine(const api::Lowered& lowered, std::int64_t events, bool evaluate) {
  auto engine = std::make_unique<InMemoryTemporalEngine>();
  if (!engine->prepare(lowered.relativized_fields, lowered.schema, {})) std::abort();
  for (std::int64_t k = 0; k < events; ++k) {
    engine->observe(shape_event(k));
    if (evaluate) benchmark::DoNotOptimize(engine->evaluate());
  }
  return engine;
}

void BM_Shape(benchmark::State& state, int shape) {
  const api::Lowered lowered = lower_shape(shape);
  const std::int64_t size = state.range(0);
  std::unique_ptr<InMemoryTemporalEngine> engine = shape_engine(lowered, size, true);
  std::int64_t k = size;
  for (auto _ : state) {
    state.PauseTiming();
    std::shared_ptr<const Event> event = shape_event(k++);
    state.ResumeTiming();
    engine->observe(std::move(event));
    benchmark::DoNotOptimize(engine->evaluate());
  }
}

void BM_ShapeCold(benchmark::State& state, int shape) {
  const api::Lowered lowered = lower_shape(shape);
  for (auto _ : state) {
    state.PauseTiming();
    std::unique_ptr<InMemoryTemporalEngine> engine = shape_engine(lowered, state.range(0), false);
    state.ResumeTiming();
    benchmark::DoNotOptimize(engine->evaluate());
    state.PauseTiming();
    engine.reset();
    state.ResumeTiming();
  }
}

// A policy set of n policies: (n + 1) / 2 temporal ones, then plain permits.
std::string policy_set(std::int64_t n) {
  std::string out;
  for (std::int64_t i = 0; i < (n + 1) / 2; ++i) {
    const char* action = i % 8 < 4 ? "read" : "write";
    switch (i % 4) {
      case 0:
        out += fmt::format(
            "forbid(principal, action, resource) when {{ temporal {{ count_within(1h, Action::\"read\"::request{{}}) > "
            "{} }} }};\n",
            1000000 + i);
        break;
      case 1:
        out += fmt::format(
            "forbid(principal, action == Action::\"{}\", resource) when {{ temporal {{ formerly within {}m "
            "Action::\"write\"::request{{}} }} }};\n",
            action, i);
        break;
      case 2:
        out += fmt::format(
            "forbid(principal, action == Action::\"{}\", resource) when {{ temporal {{ previous within {}m "
            "Action::\"write\"::request{{}} }} }};\n",
            action, i);
        break;
      default:
        out += fmt::format(
            "forbid(principal, action == Action::\"{}\", resource) when {{ temporal {{ !Action::\"write\"::request{{}} "
            "since within {}m Action::\"read\"::request{{}} }} }};\n",
            action, i);
        break;
    }
  }
  for (std::int64_t i = 0; i < n / 2; ++i) {
    out += fmt::format("permit(principal == User::\"u{}\", action == Action::\"read\", resource);\n", i);
  }
  return out;
}

const api::Lowered& lowered_set(std::int64_t n) {
  static std::map<std::int64_t, api::Lowered> made;
  auto it = made.find(n);
  if (it == made.end()) it = made.emplace(n, lower(policy_set(n).c_str())).first;
  return it->second;
}

void BM_PolicySet(benchmark::State& state) {
  const api::Lowered& lowered = lowered_set(state.range(0));
  constexpr std::int64_t kLog = 100;
  std::unique_ptr<InMemoryTemporalEngine> engine = engine_with(lowered, kLog, InMemoryTemporalEngine::Evaluator::Fast);
  std::int64_t k = kLog;
  for (auto _ : state) {
    state.PauseTiming();
    std::shared_ptr<const Event> event = event_at(k++);
    state.ResumeTiming();
    engine->observe(std::move(event));
    benchmark::DoNotOptimize(engine->evaluate());
  }
  state.counters["per_condition"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * static_cast<double>(lowered.relativized_fields.size()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Prepare(benchmark::State& state) {
  const api::Lowered& lowered = lowered_set(state.range(0));
  for (auto _ : state) {
    InMemoryTemporalEngine engine;
    if (!engine.prepare(lowered.relativized_fields, lowered.schema, {})) std::abort();
    engine.observe(event_at(0));
    benchmark::DoNotOptimize(engine.evaluate());
  }
  state.counters["per_policy"] = benchmark::Counter(static_cast<double>(state.iterations() * state.range(0)),
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

constexpr const char* kBoundSchema = R"(
entity User;
entity Doc;
action view, edit appliesTo { principal: User, resource: Doc, context: { input?: { n?: Long, s?: String, tag?: String } } };
)";

#define QUORREL_VIEW "Action::\"view\"::request"
#define QUORREL_EDIT "Action::\"edit\"::request"
constexpr const char* kBoundShapes[] = {
    "exists (x: String). ((formerly within 1d " QUORREL_EDIT
    "{input.tag: x, callerResource: resource}) && ((!(context.input.n == 1)) since within 1m " QUORREL_VIEW
    "{input.tag: x}))",
    "exists (x: String). ((formerly within 30s " QUORREL_VIEW "{input.tag: x}) && previous within 0s " QUORREL_EDIT
    "{input.tag: x})",
};
#undef QUORREL_VIEW
#undef QUORREL_EDIT
constexpr const char* kBoundNames[] = {"since_reads_request", "previous"};

api::Lowered lower_with(const char* schema_text, const std::string& condition) {
  return bench::lower_policies(schema_text,
                               fmt::format("permit(principal, action, resource);\n"
                                           "forbid(principal, action, resource) when {{ temporal {{ {} }} }};",
                                           condition));
}

using bench::scramble;

// Event k of the bound-variable log: principal k mod 3, an edit one time in
// five, a tag of 40 and an n of 4 drawn at random.
std::shared_ptr<const Event> bound_event(std::int64_t k, std::int64_t timestamp = 0, int principals = 3) {
  const std::uint64_t r = scramble(static_cast<std::uint64_t>(k));
  Value tag = Value::string(fmt::format("t{}", r % 40));
  Value n = Value::long_value(static_cast<std::int64_t>((r >> 8) % 4));
  Event e = Event::builder((r >> 16) % 5 == 4 ? "Action::edit" : "Action::view", "request")
                .principal(fmt::format("User::\"u{}\"", k % principals))
                .resource("Doc::\"d\"")
                .field("input", "tag", tag)
                .field("input", "n", n)
                .request_context("input", "tag", tag)
                .request_context("input", "n", n)
                .build();
  e.timestamp = timestamp;
  return std::make_shared<const Event>(std::move(e));
}

void BM_Bound(benchmark::State& state, int shape) {
  const api::Lowered lowered = lower_with(kBoundSchema, kBoundShapes[shape]);
  const std::int64_t size = state.range(0);
  auto engine = std::make_unique<InMemoryTemporalEngine>();
  if (!engine->prepare(lowered.relativized_fields, lowered.schema, {})) std::abort();
  for (std::int64_t k = 0; k < size; ++k) {
    engine->observe(bound_event(k));
    benchmark::DoNotOptimize(engine->evaluate());
  }
  std::int64_t k = size;
  for (auto _ : state) {
    state.PauseTiming();
    std::shared_ptr<const Event> event = bound_event(k++);
    state.ResumeTiming();
    engine->observe(std::move(event));
    benchmark::DoNotOptimize(engine->evaluate());
  }
}

// The timestamp of event k in the late-event logs: k seconds, or for one
// event in 100 (`late`) up to an hour less.
std::int64_t late_timestamp(std::int64_t k, bool late) {
  const std::uint64_t r = scramble(static_cast<std::uint64_t>(k) + 0x5bd1e995);
  if (late && r % 100 == 0) return std::max<std::int64_t>(0, k - 1 - static_cast<std::int64_t>((r >> 8) % 3600));
  return k;
}

// The shapes of BM_Shape (0..6) and of BM_Bound (7, 8), with 1h windows.
struct LateShape {
  const char* name;
  api::Lowered lowered;
  bool bound;
};
LateShape late_shape(int shape) {
  if (shape < 7) return LateShape{kShapeNames[shape], lower_shape(shape), false};
  std::string text = kBoundShapes[shape - 7];
  for (const char* w : {"1d", "1m", "30s", "0s"}) {
    for (std::size_t at = text.find(fmt::format("within {} ", w)); at != std::string::npos;
         at = text.find(fmt::format("within {} ", w))) {
      text.replace(at, 8 + std::string(w).size(), "within 1h ");
    }
  }
  return LateShape{kBoundNames[shape - 7], lower_with(kBoundSchema, text), true};
}

std::shared_ptr<const Event> late_event(const LateShape& shape, std::int64_t k, bool late) {
  const std::int64_t ts = late_timestamp(k, late);
  if (shape.bound) return bound_event(k, ts);
  auto e = std::make_shared<Event>(*shape_event(k));
  e->timestamp = ts;
  return e;
}

void BM_Late(benchmark::State& state, int shape, bool late) {
  const LateShape s = late_shape(shape);
  const std::int64_t size = state.range(0);
  auto engine = std::make_unique<InMemoryTemporalEngine>();
  if (!engine->prepare(s.lowered.relativized_fields, s.lowered.schema, {})) std::abort();
  for (std::int64_t k = 0; k < size; ++k) {
    engine->observe(late_event(s, k, late));
    benchmark::DoNotOptimize(engine->evaluate());
  }
  std::int64_t k = size;
  for (auto _ : state) {
    state.PauseTiming();
    std::shared_ptr<const Event> event = late_event(s, k++, late);
    state.ResumeTiming();
    engine->observe(std::move(event));
    benchmark::DoNotOptimize(engine->evaluate());
  }
}

void BM_LateReplay(benchmark::State& state, bool late) {
  const LateShape s = late_shape(0);
  const std::int64_t size = state.range(0);
  std::vector<std::shared_ptr<const Event>> trace;
  for (std::int64_t k = 0; k < size; ++k) trace.push_back(late_event(s, k, late));
  for (auto _ : state) bench::replay(s.lowered, trace);
  state.counters["per_event"] = bench::per_item(state, size);
}

// Round-robin requests over more principals than the kept-state budget
// holds, through the fast evaluator itself (the engine has no budget knob).
constexpr const char* kEvictedShapes[] = {
    "formerly within 1h "
    "Action::\"edit\"::request{callerResource: resource}",
    kBoundShapes[0],
};
constexpr const char* kEvictedNames[] = {"formerly_by_resource", "since_reads_request"};
constexpr int kEvictedPrincipals = 200;
constexpr std::int64_t kEvictedLog = 20000;

void BM_Evicted(benchmark::State& state, int shape, int budget) {
  const api::Lowered lowered = lower_with(kBoundSchema, kEvictedShapes[shape]);
  const api::TemporalField& field = lowered.relativized_fields.front();
  fast::Program program;
  program.add_operators(field.temporal.condition, field.relativized_operators);
  const interpreter::eval::EnvFilter reads(program.request_keys(field.temporal.condition));
  fast::LogIndex index;
  Trace log;
  auto request = [&](std::int64_t k) {
    log.push(*bound_event(k, 0, kEvictedPrincipals));
    const std::size_t now = log.size() - 1;
    const interpreter::eval::Env env = interpreter::eval::request_env(log, now, reads);
    return fast::eval_condition(program, log, index, now, env, field.temporal.condition);
  };
  std::int64_t k = 0;
  for (; k < kEvictedLog; ++k) benchmark::DoNotOptimize(request(k));
  // The working set: what one round over every principal keeps.
  const std::size_t working = program.kept_bytes();
  program.set_kept_bytes(budget == 0 ? fast::Program::kDefaultKeptBytes : budget == 1 ? working / 2 : 4096);
  for (std::int64_t warm = 0; warm < kEvictedPrincipals; ++warm) benchmark::DoNotOptimize(request(k++));
  for (auto _ : state) benchmark::DoNotOptimize(request(k++));
  state.counters["working_set_bytes"] = static_cast<double>(working);
}

const char* const kFieldNames[] = {"formerly", "previous", "since", "count_within", "relativized_since"};

const bool registered = [] {
  for (std::int64_t size : {100, 1000, 10000, 100000}) {
    benchmark::RegisterBenchmark("BM_Request/fast", BM_Request, InMemoryTemporalEngine::Evaluator::Fast, -1)
        ->Arg(size)
        ->Iterations(requests_at(size))
        ->Unit(benchmark::kMicrosecond);
  }
  // Each field alone, at the smallest and the largest log.
  for (int field = 0; field < 5; ++field) {
    benchmark::RegisterBenchmark(fmt::format("BM_Field/{}", kFieldNames[field]).c_str(), BM_Request,
                                 InMemoryTemporalEngine::Evaluator::Fast, field)
        ->Arg(100)
        ->Iterations(requests_at(100))
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(fmt::format("BM_Field/{}", kFieldNames[field]).c_str(), BM_Request,
                                 InMemoryTemporalEngine::Evaluator::Fast, field)
        ->Arg(100000)
        ->Iterations(requests_at(100000))
        ->Unit(benchmark::kMicrosecond);
  }
  for (int shape = 0; shape < 3; ++shape) {
    benchmark::RegisterBenchmark(fmt::format("BM_Nested/fast/{}", kNestedNames[shape]).c_str(), BM_Nested, shape,
                                 InMemoryTemporalEngine::Evaluator::Fast)
        ->Arg(1000)
        ->Unit(benchmark::kMicrosecond);
  }
  for (int shape = 0; shape < 7; ++shape) {
    for (std::int64_t size : {1000, 10000, 100000}) {
      benchmark::RegisterBenchmark(fmt::format("BM_Shape/{}", kShapeNames[shape]).c_str(), BM_Shape, shape)
          ->Arg(size)
          ->Iterations(200)
          ->Unit(benchmark::kMicrosecond);
      benchmark::RegisterBenchmark(fmt::format("BM_ShapeCold/{}", kShapeNames[shape]).c_str(), BM_ShapeCold, shape)
          ->Arg(size)
          ->Iterations(1)
          ->Unit(benchmark::kMillisecond);
    }
  }
  for (std::int64_t policies : {100, 1000, 10000}) {
    benchmark::RegisterBenchmark("BM_PolicySet", BM_PolicySet)
        ->Arg(policies)
        // The same requests at every size, so that the sizes compare.
        ->Iterations(200)
        ->Unit(benchmark::kMicrosecond);
  }
  for (std::int64_t policies : {1000, 10000}) {
    benchmark::RegisterBenchmark("BM_Prepare", BM_Prepare)
        ->Arg(policies)
        // One build at each size, so that both are cold: later builds of the
        // smaller size would reuse the memory of the one before, while a
        // large build's memory goes back to the system and is faulted in anew.
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  }
  for (int shape = 0; shape < 2; ++shape) {
    for (std::int64_t size : {1000, 10000}) {
      benchmark::RegisterBenchmark(fmt::format("BM_Bound/{}", kBoundNames[shape]).c_str(), BM_Bound, shape)
          ->Arg(size)
          ->Iterations(100)
          ->Unit(benchmark::kMicrosecond);
    }
  }
  for (int shape = 0; shape < 9; ++shape) {
    for (bool late : {false, true}) {
      const char* name = shape < 7 ? kShapeNames[shape] : kBoundNames[shape - 7];
      for (std::int64_t size : {500, 5000, 50000}) {
        benchmark::RegisterBenchmark(fmt::format("BM_Late/{}/{}", name, late ? "late" : "monotone").c_str(), BM_Late,
                                     shape, late)
            ->Arg(size)
            ->Iterations(500)
            ->Unit(benchmark::kMicrosecond);
      }
    }
  }
  for (bool late : {false, true}) {
    for (std::int64_t size : {500, 2000, 20000}) {
      benchmark::RegisterBenchmark(fmt::format("BM_LateReplay/{}", late ? "late" : "monotone").c_str(), BM_LateReplay,
                                   late)
          ->Arg(size)
          ->Iterations(1)
          ->Unit(benchmark::kMillisecond);
    }
  }
  const char* const budgets[] = {"all", "half", "tiny"};
  for (int shape = 0; shape < 2; ++shape) {
    for (int budget = 0; budget < 3; ++budget) {
      benchmark::RegisterBenchmark(fmt::format("BM_Evicted/{}/{}", kEvictedNames[shape], budgets[budget]).c_str(),
                                   BM_Evicted, shape, budget)
          ->Iterations(2000)
          ->Unit(benchmark::kMicrosecond);
    }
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

// What each row measures (printed above the rows; the goals are the ones of
// the file's opening comment).
QUORREL_BENCH_ABOUT(BM_Request,
                    "one request's temporal work (observe, evaluate the 5 fields) at a log of N events, by "
                    "evaluator; time per request, per_field in seconds; goal (fast): 10^5 within 1.5x of 10^2, "
                    "under 10 us per field");
QUORREL_BENCH_ABOUT(BM_Field, "BM_Request for the named field alone; time per request, per_field in seconds");
QUORREL_BENCH_ABOUT(BM_Replay,
                    "a trace of N events replayed from an empty log; time per replay, per_event_field in seconds; "
                    "goal: at most 2 us per event per field");
QUORREL_BENCH_ABOUT(BM_Nested,
                    "nested relativized operators at a log of 1,000 events; time per call; goal: under 1 ms");
QUORREL_BENCH_ABOUT(BM_Shape,
                    "one request's temporal work by shape at a log of N events (one principal, every window holds "
                    "the whole log); time per request; goal: at most 1 ms at 10^4, growth exponent at most 1.2 "
                    "from 10^3 to 10^5");
QUORREL_BENCH_ABOUT(BM_PolicySet,
                    "one request's temporal work over the fields of N policies, half temporal, at a log of 100 "
                    "requests; time per request, per_condition in seconds; goal: per_condition at 10^4 at most "
                    "1.5x that at 10^2");
QUORREL_BENCH_ABOUT(BM_Prepare,
                    "preparing an engine over the fields of N policies and its first request; time per call, "
                    "per_policy in seconds; goal: per_policy at 10^4 at most 1.5x that at 10^3");
QUORREL_BENCH_ABOUT(BM_ShapeCold,
                    "the first evaluation of a shape on an engine that observed N events without evaluating; "
                    "time per request");
