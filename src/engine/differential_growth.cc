// The growth mode of the differential tool (differential.h, `growth`):
// the shapes over long logs on one of the growth clocks, decided by the fast
// evaluator alone, its work per call late in the log compared with that
// early in it, count by count (the engine's counters, work.h), and the kept
// bytes. The programs are drawn as those of the shapes (differential.cc);
// Family::Growth decides the same programs and clocks over short logs
// against the reference.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "src/engine/differential.h"
#include "src/engine/differential_internal.h"
#include "src/engine/fast_eval.h"
#include "src/engine/work.h"
#include "src/interpreter/eval.h"

namespace quorrel::engine::differential {

using namespace detail;  // NOLINT: the generators shared with the other modes

namespace {

// --- growth: the shapes over long logs ------------------------------------

// The shapes by the number shape_field gives them, and one more: an
// aggregate over a pair of binders of nested `formerly`.
constexpr std::array<const char*, 16> kGrowthShapes{"binder",
                                                    "count_within",
                                                    "binder_tag",
                                                    "previous_resource",
                                                    "binder_and_previous",
                                                    "saturating_over_negated",
                                                    "formerly_literal",
                                                    "count_literal",
                                                    "previous_tag",
                                                    "since_resource",
                                                    "since_request",
                                                    "previous",
                                                    "since",
                                                    "distinct_count",
                                                    "formerly_one",
                                                    "pair_count"};
constexpr int kPairCount = kShapeFields;

std::string growth_field(Gen& g, ShapeWindows& w, int which) {
  if (which != kPairCount) return shape_field(g, w, which);
  return fmt::format(
      "(count for (p: Long), (q: Long). where formerly within {} (Action::\"view\"::request{{input.n: p}} && formerly "
      "within {} Action::\"edit\"::request{{input.n: q}})) > {}",
      w.day(), w.day(), g.one_of<int>({0, 2, 1000000000}));
}

// The clocks of the long logs: steps of up to twice the clock's step, and
//   monotone     every event at or after the one before;
//   ahead        one event far ahead, so that every later one is late to it;
//   late_one     one event late by one to four windows;
//   step_back    the clock goes back by one to four windows once;
//   backwards    every event before the one before it;
//   interleaved  every odd event ahead of the even ones by a fixed offset
//                (two hosts' clocks that disagree);
//   share_late   one event in ten late by one to two windows.
// The one-off events (ahead, late_one, step_back) come in the first half
// of the log's last eighth (`late_from` on), so that the work early in the
// log is that of a monotone clock and the last eighth, which the growth
// compares with it, follows the event for at least a sixteenth of the log.
enum class GrowthClock : std::uint8_t { Monotone, Ahead, LateOne, StepBack, Backwards, Interleaved, ShareLate };
constexpr std::array<const char*, 7> kGrowthClocks{"monotone",  "ahead",       "late_one",  "step_back",
                                                   "backwards", "interleaved", "share_late"};

// `more` events follow the log's `n`, drawn from `then`, on the same clock
// (past its one-off step, if it has one), so that the first n events are
// those of the log without them.
Trace growth_trace(Gen& gen, std::size_t n, std::size_t late_from, std::int64_t step, std::int64_t window,
                   GrowthClock clock, std::string& mix, std::size_t more, Gen& then) {
  Trace out;
  const int principals = 1 + gen.pick(3);
  const int resources = 1 + gen.pick(3);
  const int edits = gen.one_of<int>({10, 35, 60});
  const int values = gen.one_of<int>({3, 3, 10, 1000});
  mix = fmt::format("{} principals, {} documents, {}% edits, {} values", principals, resources, edits, values);
  const std::size_t once =
      late_from + static_cast<std::size_t>(gen.pick(static_cast<int>(std::max<std::size_t>(1, (n - late_from) / 2))));
  const std::int64_t late_by =
      window * (1 + gen.pick(4)) + gen.pick(static_cast<int>(std::min<std::int64_t>(window, 1 << 30)));
  const std::int64_t ahead_by = gen.chance(50) ? 100 * window : std::int64_t{1} << 62;
  const std::int64_t offset = std::max<std::int64_t>(1, window * gen.one_of<std::int64_t>({1, 2, 10, 100}) / 2);
  // The clock's own figures, in events of the clock's mean step.
  const double steps = static_cast<double>(std::max<std::int64_t>(1, step));
  switch (clock) {
    case GrowthClock::Ahead: mix += fmt::format("; event {} ahead by {:.3g} steps", once, ahead_by / steps); break;
    case GrowthClock::LateOne: mix += fmt::format("; event {} late by {:.3g} steps", once, late_by / steps); break;
    case GrowthClock::StepBack: mix += fmt::format("; event {} back by {:.3g} steps", once, late_by / steps); break;
    case GrowthClock::Interleaved: mix += fmt::format("; offset {:.3g} steps", offset / steps); break;
    case GrowthClock::Monotone:
    case GrowthClock::Backwards:
    case GrowthClock::ShareLate: break;
  }
  mix += fmt::format("; longest window {:.3g} steps", window / steps);
  std::int64_t ts = clock == GrowthClock::Backwards ? 1000 + 3 * step * static_cast<std::int64_t>(n) : 1000;
  for (std::size_t k = 0; k < n + more; ++k) {
    Gen& g = k < n ? gen : then;
    const std::int64_t by = g.pick(static_cast<int>(2 * step + 1));
    std::int64_t at = 0;
    switch (clock) {
      case GrowthClock::Monotone: at = ts += by; break;
      case GrowthClock::Ahead: ts += by, at = k == once ? ts + ahead_by : ts; break;
      case GrowthClock::LateOne: ts += by, at = k == once ? ts - late_by : ts; break;
      case GrowthClock::StepBack: at = ts = k == once ? ts - late_by : ts + by; break;
      case GrowthClock::Backwards: at = ts -= std::max<std::int64_t>(1, by); break;
      case GrowthClock::Interleaved: ts += by, at = k % 2 == 1 ? ts + offset : ts; break;
      case GrowthClock::ShareLate:
        ts += by, at = g.chance(10) ? ts - window * (1 + g.pick(2)) -
                                          g.pick(static_cast<int>(std::min<std::int64_t>(window, 1 << 30)))
                                    : ts;
        break;
    }
    Event e = shapes_event(g, principals, resources, edits, values);
    e.timestamp = at;
    out.push(std::move(e));
  }
  return out;
}

// A case of Family::Growth over `events` events: a program of the shapes
// (the shapes alone first, binder and count_within most often), windows of
// a few to a few hundred clock steps, on one of the growth clocks.
struct GrowthCase {
  Case c;
  std::string program;  // the shapes of its fields, by name
  std::string mix;
  GrowthClock clock = GrowthClock::Monotone;
  std::size_t late_from = 0;  // the first event of the log's last eighth
};

// `more` events follow the log's `events` (see growth_trace).
GrowthCase growth_case(std::uint64_t seed, std::size_t events, std::size_t more = 0) {
  Gen g(seed * 0x7fb5d329728ea185ULL + 13);
  GrowthCase out{
      Case{
          seed, {}, Condition(ConditionKind{ConditionKind::Tp{}}, {}), {}, {}, std::nullopt, false, false, true, false},
      {},
      {},
      GrowthClock::Monotone,
      events - events / 8};
  const std::int64_t step = g.one_of<std::int64_t>({1, 10, 10, 30});
  ShapeWindows w(g, step);
  std::vector<int> which{g.chance(40) ? g.pick(2) : g.pick(static_cast<int>(kGrowthShapes.size()))};
  for (int extra = g.chance(30) ? 1 + g.pick(2) : 0; extra > 0; --extra) {
    which.push_back(g.pick(static_cast<int>(kGrowthShapes.size())));
  }
  std::vector<std::string> fields;
  for (const int k : which) {
    fields.push_back(growth_field(g, w, k));
    out.program += (out.program.empty() ? "" : "+") + std::string(kGrowthShapes[static_cast<std::size_t>(k)]);
  }
  load_shapes(out.c, fields);
  out.clock = static_cast<GrowthClock>(g.pick(static_cast<int>(kGrowthClocks.size())));
  const std::int64_t window = std::max(w.longest(), step);
  Gen then(seed * 0x6a09e667f3bcc909ULL + 29);
  out.c.trace = growth_trace(g, events, out.late_from, step, window, out.clock, out.mix, more, then);
  if (g.chance(10)) {
    out.c.kept_bytes = 4096;
    out.mix += ", 4 KiB kept";
  }
  return out;
}

}  // namespace

namespace detail {

Case growth_short_case(std::uint64_t seed, std::size_t events) { return growth_case(seed, events).c; }

}  // namespace detail

Growth growth(std::uint64_t seed, const GrowthOptions& options) {
  const GrowthCase gc = growth_case(seed, options.events, options.settle);
  const Case& c = gc.c;
  Growth out;
  out.seed = seed;
  out.program = gc.program;
  out.mix = gc.mix;
  out.clock = kGrowthClocks[static_cast<std::size_t>(gc.clock)];
  out.known =
      gc.clock == GrowthClock::LateOne || gc.clock == GrowthClock::Interleaved || gc.clock == GrowthClock::ShareLate;
  out.fields = 1 + c.more.size();

  fast::Program program;
  const interpreter::eval::EnvFilter reads = load_program(program, c, options.tuning);
  std::vector<const Condition*> conditions{&c.condition};
  for (const Case::Field& f : c.more) conditions.push_back(&f.condition);
  fast::LogIndex index;
  Trace log;

  // The work per call of the events up to `early` since `early - bucket`
  // is the baseline, and that of the log's last eighth is compared with
  // it, count by count, each per call plus a floor (one, so that a count
  // that stays near nothing makes no factor of nothing; for the tree's
  // blocks, the few searches a call over a log that has gone back makes, at
  // about two blocks per level of a tree of 2,000 blocks); the kept bytes
  // after each bucket of the last eighth with those at `early` (plus 4
  // KiB). The run stops as soon as the counts of the last eighth, which
  // only grow, pass the factor.
  constexpr double kBytesFloor = 4096;
  constexpr double kTreeFloor = 32;
  // A count that rises by no more than this over the events to settle in
  // stays where it was.
  constexpr double kStays = 1.25;
  const std::size_t bucket = options.bucket;
  const std::size_t n = options.events;
  const std::size_t late_from = gc.late_from;
  // With events to settle in: the span as long as the last eighth at the
  // end of the longer log.
  const std::size_t after_from = c.trace.size() - (n - late_from);
  fast::Work after_start{};
  double after_bytes = 0;
  // And the span as long ending halfway through the events to settle in.
  const std::size_t middle_to = n + options.settle / 2;
  const std::size_t middle_from = middle_to - (n - late_from);
  fast::Work middle_start{}, middle{};
  double middle_bytes = 0;
  const auto fields = static_cast<double>(conditions.size());
  fast::Work start{}, baseline{}, late_start{};
  double baseline_bytes = 0, max_bytes = 0;
  auto consider = [&](const char* counter, double early, double late, double floor, std::size_t at) {
    const double factor = (late + floor) / (early + floor);
    if (factor > options.factor) out.grown.push_back(Growth::Count{counter, early, late, factor, floor});
    if (factor > out.factor) {
      out.counter = counter;
      out.early = early;
      out.late = late;
      out.factor = factor;
      out.at = at;
    }
  };
  for (std::size_t m = 0; m < c.trace.size(); ++m) {
    const std::size_t done = m + 1;
    if (m == options.early - bucket) start = program.work();
    if (m == late_from) late_start = program.work();
    if (m == after_from && options.settle > 0) after_start = program.work();
    if (m == middle_from && options.settle > 0) middle_start = program.work();
    log.push(c.trace.events[m]);
    const interpreter::eval::Env env = interpreter::eval::request_env(log, m, reads);
    program.bind_request(&env);
    for (const Condition* cond : conditions) (void)fast::eval_condition(program, log, index, m, env, *cond);
    if (options.buckets && done % bucket == 0) {
      const fast::Work now = program.work();
      const fast::Work before = options.buckets->empty() ? fast::Work{} : options.buckets->back().total;
      options.buckets->push_back({now - before, program.kept_bytes(), now});
    }
    if (done == options.early) {
      baseline = program.work() - start;
      baseline_bytes = static_cast<double>(program.kept_bytes());
      continue;
    }
    if (done > n) {
      const auto bytes = static_cast<double>(program.kept_bytes());
      if (done > after_from) after_bytes = std::max(after_bytes, bytes);
      if (done > middle_from && done <= middle_to) middle_bytes = std::max(middle_bytes, bytes);
      if (done == middle_to) middle = program.work() - middle_start;
      continue;
    }
    if (done <= late_from || (done % 50 != 0 && done != n)) continue;
    const fast::Work spent = program.work() - late_start;
    const double early_calls = static_cast<double>(bucket) * fields;
    const double late_calls = static_cast<double>(n - late_from) * fields;
    out.grown.clear();
    for (const fast::WorkCount& count : fast::kWorkCounts) {
      if (count.member == &fast::Work::calls) continue;
      consider(count.name, static_cast<double>(baseline.*count.member) / early_calls,
               static_cast<double>(spent.*count.member) / late_calls,
               count.member == &fast::Work::tree_blocks ? kTreeFloor : 1, done);
    }
    if (done % bucket == 0 || done == n) {
      const double bytes = static_cast<double>(program.kept_bytes());
      max_bytes = std::max(max_bytes, bytes);
    }
    consider("kept_bytes", baseline_bytes, max_bytes, kBytesFloor, done);
    if (!out.grown.empty() && !options.buckets && options.settle == 0) {
      out.grew = true;
      out.events = done;
      return out;
    }
  }
  out.grew = !out.grown.empty();
  out.events = c.trace.size();
  if (options.settle > 0) {
    const fast::Work spent = program.work() - after_start;
    const double calls = static_cast<double>(n - late_from) * fields;
    out.settle = Growth::Settle::Settles;
    for (Growth::Count& k : out.grown) {
      k.after = after_bytes;
      k.middle = middle_bytes;
      for (const fast::WorkCount& count : fast::kWorkCounts) {
        if (std::string_view(count.name) == k.name) {
          k.after = static_cast<double>(spent.*count.member) / calls;
          k.middle = static_cast<double>(middle.*count.member) / calls;
        }
      }
      const double level = std::max(k.late, k.middle);
      const Growth::Settle settle = (k.after + k.floor) / (k.early + k.floor) <= options.factor
                                        ? Growth::Settle::Settles
                                    : (k.after + k.floor) / (level + k.floor) <= kStays ? Growth::Settle::Stays
                                                                                        : Growth::Settle::Grows;
      out.settle = std::max(out.settle, settle);
    }
  }
  return out;
}
}  // namespace quorrel::engine::differential
