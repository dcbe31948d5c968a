// Cost of temporal evaluation when the clock of the log steps: events whose
// timestamps are not in order, replayed from an empty log through the
// in-memory engine (every event observed, then the field evaluated).
//
// BM_Clock/<shape>/<clock>/<events>: the time per event (the counter
//   per_event, in seconds) of a replay of N events, one second apart unless
//   the clock says otherwise:
//     monotone   every event one second after the one before;
//     ahead      one event far ahead of the clock (binder: event #100 two
//                hours ahead; count: event #0 10^6 seconds ahead), so that
//                every later event is late relative to it;
//     late       one event in 100 late by more than the window (1h: by
//                one to two hours);
//     backwards  every event one second before the one before;
//     late_far   one event (#N/10, after a monotone stretch) late by three
//                windows (binder: 3h; count, distinct: 3 days);
//     interleaved_D  every odd event D seconds ahead of the even ones (two
//                hosts whose clocks disagree), D = 1,800, 20,000, 200,000;
//     late_share one event in ten late by one to two windows.
//     crafted    the timestamps 0 .. N-1, ranking the views by a sequence
//                fixed in advance (splitmix64 of a counter from a constant:
//                the priorities the search tree of a count's timestamps
//                once drew for its entries, the views, which made it a
//                chain over this clock);
//     shuffled   the same timestamps in an order that follows no sequence.
//   Shapes (schema of `view`/`edit` with optional input.n and input.tag):
//     binder     exists (p: Long). formerly within 1h (view{input.n: p} &&
//                (!edit{input.n: 999} since within 1h edit{input.n: p}))
//     count      count_within(24h, view{}) < 1000000000
//     distinct   (count for (x: Long). where formerly within 24h
//                view{input.n: x}) > 1000000000
//     pairs      (count for (p: Long), (q: Long). where formerly within 24h
//                (view{input.n: p} && formerly within 24h edit{input.n: q}))
//                > 1000000000
//   (ahead, late and backwards run on binder and count only; pairs on the
//   monotone clock, late_far, interleaved_200000 and late_share, and on
//   these up to 1.28 * 10^5 events; crafted and shuffled on count only,
//   where every timestamp lies within the window: goal for them, crafted's
//   per_event at most twice shuffled's.)
//   Goal: per_event of every clock at most 3 times monotone's at the same
//   size, and not growing with the log from 10^3 to 3.2 * 10^4 events (for
//   pairs, to 1.28 * 10^5).
//
// BM_LateCall/<shape>/<lateness>: the call of one event (observed, then the
//   field evaluated) on an engine that has decided 2 * 10^5 events ten
//   seconds apart (23 days), the event `on_time` (ten seconds after the one
//   before), a `week` late or `four_weeks` late (before the first event).
//   Time: that call alone. Counters: call_mb, the heap the call left in use
//   (malloc's bytes in use after it less before it); rss_mb, the growth of
//   the resident set over the call (what it touched at its peak, which
//   malloc keeps); held_mb and held_rss_mb, the same after 20,000 more calls
//   on time (which log events of their own: compare with on_time's);
//   scanned and evaluations, the call's work (work.h).
//   Goal: the late call's time, work and call_mb bounded by what its windows
//   hold, not by its lateness (a week and four weeks alike, a few times
//   on_time's), and held_mb as on_time's.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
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
constexpr const char* kShapes[] = {
    "exists (p: Long). formerly within 1h (" QUORREL_VIEW "{input.n: p} && (!" QUORREL_EDIT
    "{input.n: 999} since within 1h " QUORREL_EDIT "{input.n: p}))",
    "count_within(24h, " QUORREL_VIEW "{}) < 1000000000",
    "(count for (x: Long). where formerly within 24h " QUORREL_VIEW "{input.n: x}) > 1000000000",
    "(count for (p: Long), (q: Long). where formerly within 24h (" QUORREL_VIEW
    "{input.n: p} && formerly within 24h " QUORREL_EDIT "{input.n: q})) > 1000000000",
};
#undef QUORREL_VIEW
#undef QUORREL_EDIT
constexpr const char* kShapeNames[] = {"binder", "count", "distinct", "pairs"};
// The window of each shape, in seconds.
constexpr std::int64_t kShapeWindows[] = {3600, 86400, 86400, 86400};

enum class Clock {
  Monotone,
  Ahead,
  Late,
  Backwards,
  LateFar,
  Interleaved1800,
  Interleaved20000,
  Interleaved200000,
  LateShare,
  Crafted,
  Shuffled
};
constexpr const char* kClockNames[] = {
    "monotone",           "ahead",      "late",    "backwards", "late_far", "interleaved_1800", "interleaved_20000",
    "interleaved_200000", "late_share", "crafted", "shuffled"};
constexpr int kClocks = 11;

// The timestamps of the crafted and shuffled clocks: event k's rank among
// the N events by a draw of its own. Crafted: the views' draws are, in
// order, a sequence fixed in advance, and the edits' follow no sequence.
std::vector<std::int64_t> ranked(Clock clock, std::int64_t events) {
  std::vector<std::uint64_t> draws;
  std::uint64_t state = 0x9e3779b97f4a7c15ULL;
  for (std::int64_t k = 0; k < events; ++k) {
    if (clock == Clock::Crafted && k % 5 != 4) {
      state += 0x9e3779b97f4a7c15ULL;
      std::uint64_t z = state;
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
      draws.push_back(static_cast<std::uint32_t>(z ^ (z >> 31)));
    } else {
      draws.push_back(static_cast<std::uint32_t>(bench::scramble(static_cast<std::uint64_t>(k) + 0x6a09e667)));
    }
  }
  std::vector<std::int64_t> by_draw(static_cast<std::size_t>(events));
  for (std::int64_t k = 0; k < events; ++k) by_draw[static_cast<std::size_t>(k)] = k;
  std::stable_sort(by_draw.begin(), by_draw.end(), [&](std::int64_t a, std::int64_t b) {
    return draws[static_cast<std::size_t>(a)] < draws[static_cast<std::size_t>(b)];
  });
  std::vector<std::int64_t> rank(static_cast<std::size_t>(events));
  for (std::int64_t r = 0; r < events; ++r) rank[static_cast<std::size_t>(by_draw[static_cast<std::size_t>(r)])] = r;
  return rank;
}

api::Lowered lower(int shape) {
  return bench::lower_policies(
      kSchema, fmt::format("permit(principal, action, resource);\n"
                           "forbid(principal, action == Action::\"view\", resource) when {{ temporal {{ {} }} }};",
                           kShapes[shape]));
}

std::int64_t timestamp(int shape, Clock clock, std::int64_t k, std::int64_t events) {
  switch (clock) {
    case Clock::Crafted:
    case Clock::Shuffled: break;  // ranked()
    case Clock::Monotone: return k;
    case Clock::Ahead:
      if (shape == 0) return k == 100 ? k + 7200 : k;
      return k == 0 ? 1000000 : k;
    case Clock::Late: {
      const std::uint64_t r = bench::scramble(static_cast<std::uint64_t>(k) + 0x5bd1e995);
      if (r % 100 == 0) return std::max<std::int64_t>(0, k - 3600 - 1 - static_cast<std::int64_t>((r >> 8) % 3600));
      return k;
    }
    case Clock::Backwards: return events - k;
    case Clock::LateFar: return k == events / 10 ? k - 3 * kShapeWindows[shape] : k;
    case Clock::Interleaved1800: return k % 2 == 1 ? k + 1800 : k;
    case Clock::Interleaved20000: return k % 2 == 1 ? k + 20000 : k;
    case Clock::Interleaved200000: return k % 2 == 1 ? k + 200000 : k;
    case Clock::LateShare: {
      const std::uint64_t r = bench::scramble(static_cast<std::uint64_t>(k) + 0x27d4eb2f);
      const std::int64_t window = kShapeWindows[shape];
      if (r % 10 == 0) return k - window - 1 - static_cast<std::int64_t>((r >> 8) % static_cast<std::uint64_t>(window));
      return k;
    }
  }
  return k;
}

// Event k at `ts`: one principal, one request in five an `edit`, input.n =
// k mod 50.
std::shared_ptr<const Event> event_stamped(std::int64_t k, std::int64_t ts) {
  Value n = Value::long_value(k % 50);
  Event e = Event::builder(k % 5 == 4 ? "Action::edit" : "Action::view", "request")
                .principal("User::\"u\"")
                .resource("Doc::\"d\"")
                .field("input", "n", n)
                .request_context("input", "n", n)
                .build();
  e.timestamp = ts;
  return std::make_shared<const Event>(std::move(e));
}

void BM_Clock(benchmark::State& state, int shape, Clock clock) {
  const api::Lowered lowered = lower(shape);
  const std::int64_t size = state.range(0);
  std::vector<std::shared_ptr<const Event>> trace;
  const bool by_rank = clock == Clock::Crafted || clock == Clock::Shuffled;
  const std::vector<std::int64_t> rank = by_rank ? ranked(clock, size) : std::vector<std::int64_t>{};
  for (std::int64_t k = 0; k < size; ++k) {
    trace.push_back(event_stamped(k, by_rank ? rank[static_cast<std::size_t>(k)] : timestamp(shape, clock, k, size)));
  }
  for (auto _ : state) bench::replay(lowered, trace);
  state.counters["per_event"] = bench::per_item(state, size);
}

// The heap in use, and the resident set, in MB.
double heap_mb() { return static_cast<double>(mallinfo2().uordblks) / 1e6; }
double rss_mb() {
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  if (!statm) return 0;
  unsigned long size = 0, resident = 0;
  const int read = std::fscanf(statm, "%lu %lu", &size, &resident);
  std::fclose(statm);
  return read == 2 ? static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1e6 : 0;
}

void BM_LateCall(benchmark::State& state, int shape, std::int64_t lateness) {
  const api::Lowered lowered = lower(shape);
  constexpr std::int64_t kHistory = 200000, kStep = 10, kAfter = 20000;
  for (auto _ : state) {
    InMemoryTemporalEngine engine;
    if (!engine.prepare(lowered.relativized_fields, lowered.schema, {})) std::abort();
    for (std::int64_t k = 0; k < kHistory; ++k) {
      engine.observe(event_stamped(k, kStep * k));
      benchmark::DoNotOptimize(engine.evaluate());
    }
    std::shared_ptr<const Event> late = event_stamped(kHistory, kStep * kHistory - lateness);
    const fast::Work work_before = engine.work();
    // What earlier rows and the history's replay freed is given back first,
    // so that the resident set grows by what the call touches.
    malloc_trim(0);
    const double heap_before = heap_mb();
    const double rss_before = rss_mb();
    const auto start = std::chrono::steady_clock::now();
    engine.observe(std::move(late));
    benchmark::DoNotOptimize(engine.evaluate());
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(took.count());
    const fast::Work work = engine.work() - work_before;
    state.counters["call_mb"] = heap_mb() - heap_before;
    state.counters["rss_mb"] = rss_mb() - rss_before;
    state.counters["scanned"] = static_cast<double>(work.scanned);
    state.counters["evaluations"] = static_cast<double>(work.evaluations);
    for (std::int64_t k = kHistory + 1; k <= kHistory + kAfter; ++k) {
      engine.observe(event_stamped(k, kStep * k));
      benchmark::DoNotOptimize(engine.evaluate());
    }
    state.counters["held_mb"] = heap_mb() - heap_before;
    state.counters["held_rss_mb"] = rss_mb() - rss_before;
  }
}

const bool registered = [] {
  constexpr std::int64_t kWeek = 7 * 86400;
  for (int shape = 0; shape < 4; ++shape) {
    for (const auto& [name, lateness] :
         {std::pair<const char*, std::int64_t>{"on_time", 0}, {"week", kWeek}, {"four_weeks", 4 * kWeek}}) {
      benchmark::RegisterBenchmark(fmt::format("BM_LateCall/{}/{}", kShapeNames[shape], name).c_str(), BM_LateCall,
                                   shape, lateness)
          ->Iterations(1)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
    }
  }
  for (int shape = 0; shape < 4; ++shape) {
    for (int clock = 0; clock < kClocks; ++clock) {
      if (shape == 2 && clock > 0 && clock < 4) continue;
      const bool pairs = shape == 3;
      if (pairs && clock != 0 && clock != 4 && clock != 7 && clock != 8) continue;
      if (shape != 1 && clock >= static_cast<int>(Clock::Crafted)) continue;
      for (std::int64_t size : {1000, 4000, 16000, 32000, 64000, 128000}) {
        if (size > 32000 && !pairs) continue;
        benchmark::RegisterBenchmark(fmt::format("BM_Clock/{}/{}", kShapeNames[shape], kClockNames[clock]).c_str(),
                                     BM_Clock, shape, static_cast<Clock>(clock))
            ->Arg(size)
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
      }
    }
  }
  return true;
}();

}  // namespace
}  // namespace quorrel::engine

QUORREL_BENCH_ABOUT(BM_Clock,
                    "a replay of N events whose clock steps (ahead once, late by more than the window, backwards), "
                    "beside the monotone clock; time per replay, per_event in seconds; goal: per_event at most 3x "
                    "monotone's, not growing from 10^3 to 3.2*10^4 events (pairs: 1.28*10^5)");
QUORREL_BENCH_ABOUT(BM_LateCall,
                    "one event's call after 2*10^5 events ten seconds apart, on time, a week or four weeks late; "
                    "time of that call, call_mb the heap it left in use, held_mb 20,000 calls later, its work; "
                    "goal: a week and four weeks alike, held_mb as on_time's");
