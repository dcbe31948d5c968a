#include "src/engine/fast_eval.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "src/engine/bindings.h"
#include "src/engine/differential.h"
#include "src/engine/fast_eval_testing.h"
#include "src/engine/run.h"
#include "src/engine/test_length.h"
#include "src/extension/temporal/testing.h"

namespace quorrel::engine::fast {
namespace {

using namespace extension::temporal::testing;  // NOLINT: the condition builders read as a small language
using namespace test_fixtures;                 // NOLINT
using extension::temporal::CmpOp;
using extension::temporal::Condition;
using extension::temporal::ConditionKind;
using extension::temporal::Term;
using extension::temporal::TimeUnit;
using interpreter::Event;
using slices::kInstrumented;
using slices::length;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

TEST(FastEvalDifferential, AgreesWithTheReferenceOnRandomCases) {
  differential::Summary s = differential::run(1, length(400, 100));
  for (const std::string& f : s.failures) ADD_FAILURE() << f;
  EXPECT_GT(s.relativized, 0u);
  EXPECT_GT(s.held, 0u);
}

// The late-bound family is a quarter of the seeds above; a slice of its own
// reaches the late-log corners of the kept scans (a deciding timepoint with
// unscanned ones below it, a request earlier than what a scan has kept)
// that a few hundred mixed seeds miss.
TEST(FastEvalDifferential, AgreesWithTheReferenceOnLateBoundCases) {
  differential::Summary s = differential::run(1, length(3000, 750), differential::Family::LateBound);
  for (const std::string& f : s.failures) ADD_FAILURE() << f;
  EXPECT_EQ(s.late_bound, s.cases);
}

// The shapes that once made the engine rescan its log, loaded from policy
// text and relativized as the engine loads them, over logs whose clock steps
// ahead, back and late by more than the windows, under tiny budgets: one in
// twenty of the mixed seeds, too few there to reach each shape on each clock.
TEST(FastEvalDifferential, AgreesWithTheReferenceOnTheShapesOfSlowCases) {
  differential::Summary s = differential::run(1, length(1200, 300), differential::Family::Shapes);
  for (const std::string& f : s.failures) ADD_FAILURE() << f;
  EXPECT_EQ(s.shapes, s.cases);
  EXPECT_GT(s.held, 0u);
  EXPECT_LT(s.held, s.decisions);
}

// A program follows lookup paths only once it has many nodes, and cuts a
// field's path at a length: with paths followed from the first node, and
// cut short, every lookup of crowds of fields, of late-bound cases and of
// the shapes' programs goes along a path (its steps ahead, its misses,
// rewrites and restarts) and the answers stay the reference's.
TEST(FastEvalDifferential, AgreesWithLookupPathsWhateverTheirTuning) {
  for (const Program::Tuning tuning : {Program::Tuning{0, 64}, Program::Tuning{0, 3}}) {
    for (differential::Family family :
         {differential::Family::Crowd, differential::Family::LateBound, differential::Family::Shapes}) {
      differential::Summary s = differential::run(1, length(150, 40), family, &tuning);
      for (const std::string& f : s.failures) ADD_FAILURE() << "path limit " << tuning.field_path_limit << ": " << f;
    }
  }
}

// Kept states trim themselves now and then, which the differential's short
// logs hardly reach; with each trim due on every call, the answers stay the
// reference's over the shapes and the growth cases' clocks:
// - states over a log whose timestamps go back move their first timepoint
//   (LogIndex::keep_from) once per 64 timepoints by default: moved on every
//   call, the timepoints dropped at that edge (by histories and by
//   relativized operators' scans) are ones a late request may still need;
// - aggregates cut the front of what they keep once it holds 256 entries by
//   default: cut on every call, each cut drops what the windows asked since
//   the last did not reach, and a window asked behind the newest timepoint,
//   as the test asks, has it put in front again.
TEST(FastEvalDifferential, AgreesWhenKeptStatesTrimThemselvesOnEveryCall) {
  struct Row {
    const char* trim;
    Program::Tuning tuning;
    std::uint64_t cases;
  };
  Row rows[] = {{"first timepoint moved", {}, length(600, 40)}, {"front cut", {}, length(300, 20)}};
  rows[0].tuning.keep_from_serves = 1;
  rows[1].tuning.aggregate_cut_from = 1;
  for (const Row& row : rows) {
    for (differential::Family family : {differential::Family::Shapes, differential::Family::Growth}) {
      differential::Summary s = differential::run(1, row.cases, family, &row.tuning);
      for (const std::string& f : s.failures) ADD_FAILURE() << row.trim << ": " << f;
    }
  }
}

// Fields decided in a random order at random calls (differential::Decide),
// each from an event of its own on: a state that fields share is made and
// followed by some of them and met by the others later, as fields behind a
// conjunct on the request meet it, which deciding every field after every
// event never shows (a gap history that skipped a marker only a longer
// inner window holds, started again for it: the shapes' seeds 8777 and
// 12878 of 20,000 find it left out, which GapHistory.StartsAgainWhenA-
// LongerInnerWindowComesLater guards by construction).
TEST(FastEvalDifferential, AgreesWhenFieldsAreDecidedInARandomOrderAtRandomCalls) {
  const std::pair<differential::Family, std::uint64_t> slices[] = {
      {differential::Family::Shapes, length(1200, 300)},
      {differential::Family::Crowd, length(200, 50)},
      {differential::Family::Growth, length(150, 40)},
      {differential::Family::Any, length(400, 100)},
  };
  for (const auto& [family, cases] : slices) {
    differential::Summary s = differential::run(1, cases, family, nullptr, differential::Decide::RandomOrder);
    for (const std::string& f : s.failures) ADD_FAILURE() << f;
    EXPECT_GT(s.held, 0u);
    EXPECT_LT(s.held, s.decisions);
  }
}

// With the first timepoint moved on every call, the seeds on which a state
// that also dropped the timepoint at its first one would decide wrongly:
// a history (the shapes' 1633 and 4382, the growth cases' 1936) and a
// relativized operator's scan (the growth cases' 4969, 6818 and 7961).
TEST(FastEvalDifferential, SingledOutSeedsAtTheFirstTimepointKept) {
  Program::Tuning tuning;
  tuning.keep_from_serves = 1;
  const std::pair<differential::Family, std::uint64_t> seeds[] = {
      {differential::Family::Shapes, 1633}, {differential::Family::Shapes, 4382}, {differential::Family::Growth, 1936},
      {differential::Family::Growth, 4969}, {differential::Family::Growth, 6818}, {differential::Family::Growth, 7961},
  };
  for (const auto& [family, seed] : seeds) {
    if (const auto failure = differential::check(differential::generate(seed, family), nullptr, nullptr, &tuning))
      ADD_FAILURE() << *failure;
  }
  // With the default tuning, mixed seeds on which a history that dropped the
  // timepoint at its first one would decide wrongly. Seeds that once reached
  // the edge: TimedHistory.KeepsTheEntryAtItsFirstTimepointKept guards it.
  for (const std::uint64_t seed : {601958, 606074, 608736, 617758}) {
    if (const auto failure = differential::check(differential::generate(seed))) ADD_FAILURE() << *failure;
  }
}

// The work of a call, counted (Program::work), stays flat as the log grows:
// binder, count_within and pair counts alone, over 4,000 events on a
// monotone clock or one with an event far ahead, and a saturating
// `formerly` beside a `since` on the latter, cost per call in the last 500
// events at most 4 times what they cost around the 1,000th (each count, and
// the kept bytes); so do binder programs under a budget of 4 KiB, which
// drops their histories, on a clock that steps back, one far ahead, or one
// of two that disagree (a history made again would take in every timepoint
// a later window may hold, on every call); so do windowed aggregates on a
// clock that steps back, whose windows then hold a run of the timepoints
// before the step and one of those after it for a while (each run moves
// on its own, as on a monotone clock, not walked or searched for on every
// call). Seeds that hold today; the growth mode of fast_eval_differential
// runs many more, on every clock.
TEST(FastEvalGrowth, WorkPerCallStaysFlatAsTheLogGrows) {
  differential::GrowthOptions options;
  options.events = 4000;
  struct Row {
    std::uint64_t seed;
    const char* program;
    const char* clock;
    // A row's own factor, where its figure around the 1,000th event holds
    // next to nothing of its aggregate (its windows counted from the shared
    // index, SharedMatches::distinct_over) while the last 500 events hold a
    // one-off event's calls, which cost what they did when a cursor counted
    // every window (growth-show over 4,000 events, entries read a call in
    // the 250 events after the event: a count over the two runs of a clock
    // that stepped back, 15.2 then, 15.0 now; the binder beside a pair count
    // after an event far ahead, under 4 KiB, 209 then, 65 now, 3.5 before
    // the event, 147 then).
    double factor = differential::GrowthOptions{}.factor;
  };
  const Row rows[] = {
      {27, "binder", "monotone"},
      {284, "binder", "monotone"},
      {208, "binder", "ahead"},
      {315, "binder", "ahead"},
      {20, "count_within", "monotone"},
      {144, "count_within", "monotone"},
      {35, "count_within", "ahead"},
      {91, "count_within", "ahead"},
      {1030, "pair_count", "monotone"},
      {1948, "pair_count", "ahead"},
      {100926, "binder", "step_back"},
      {102390, "binder", "step_back"},
      {102124, "binder", "interleaved"},
      {10, "binder", "step_back"},
      {341, "binder+binder", "ahead"},
      // A saturating window's history keeps only its least timestamp, and
      // it is the node's own (not one of the gaps of its body).
      {466, "saturating_over_negated+since", "ahead"},
      {1253, "saturating_over_negated", "step_back"},
      {1550, "saturating_over_negated", "ahead"},
      // Windows over the stretches of a clock that stepped back, each
      // followed as over a monotone log.
      {656, "count_within+distinct_count", "step_back"},
      {100090, "pair_count", "step_back", 5},
      {101052, "distinct_count", "step_back"},
      // Under a budget of 4 KiB, which drops its matches on most calls.
      {101101, "distinct_count", "step_back"},
      // A relativized scan stops at the first deciding timepoint at least as
      // late as the rest of what it leaves unscanned, whatever lies far ahead
      // before that.
      {176, "binder_and_previous", "ahead"},
      {309, "previous_resource", "ahead"},
      // Under a budget of 4 KiB, whose states are made again by scans: after
      // one event far ahead, the scans still stop below the window without
      // a search of the timestamps (LogIndex::none_in_upto).
      {308, "pair_count+formerly_literal+since", "ahead"},
      {2674, "binder+pair_count", "ahead", 12},
      // Once the clock goes back, the history takes the first timepoint
      // where the body held, which it kept on the monotone log before, as
      // its least entry (rather than walking the log again from its start).
      {13, "saturating_over_negated", "step_back"},
      {255, "saturating_over_negated", "ahead"},
      // Under a budget of 4 KiB, which the other fields' states fill: the
      // saturating history is dropped after them, not made again (by a walk
      // over the whole log) on every call.
      {2438, "saturating_over_negated+pair_count+binder_tag", "backwards"},
  };
  auto stays_flat = [&](const Row& row) {
    differential::GrowthOptions own = options;
    own.factor = row.factor;
    const differential::Growth g = differential::growth(row.seed, own);
    ASSERT_EQ(g.program, row.program) << "seed " << row.seed;
    ASSERT_EQ(g.clock, row.clock) << "seed " << row.seed;
    EXPECT_FALSE(g.grew) << "seed " << row.seed << ": " << g.counter << " per call " << g.early << " -> " << g.late
                         << " (" << g.factor << "x)";
  };
  // Instrumented: every sixth row of each table, over the same log (a
  // shorter one would make other cases of the seeds).
  const std::size_t stride = length(1, 6);
  for (std::size_t i = 0; i < std::size(rows); i += stride) stays_flat(rows[i]);
  // Over the tool's full 16,000 events: on a monotone clock, under a 4 KiB
  // budget that drops its states now and then, a saturating `formerly` of a
  // negated inner one (once made again by a walk over the whole log); a
  // count over a clock that stepped back by five windows (once searched in
  // the timestamp tree on every call from the step on); under the same
  // budget, scans after one event far ahead (by 4.6e17 steps), each of which searched the
  // timestamps for the window's newest timepoint below where it met the
  // window's edge.
  options.events = differential::GrowthOptions{}.events;
  const Row full[] = {
      {105613, "saturating_over_negated+since", "monotone"},
      {100394, "count_within", "step_back"},
      {102404, "binder+pair_count", "ahead"},
      // Saturating histories that the budget drops on every call, on a
      // clock that runs back: nothing before a call lies within its window,
      // so each is started at the call (once made again from the log's
      // first timepoint, all of which lies below its least entry).
      {109827, "count_literal+saturating_over_negated", "backwards"},
  };
  for (std::size_t i = 0; i < std::size(full); i += stride) stays_flat(full[i]);
}

// Of two clocks that disagree (every other event ahead by half a window to
// fifty windows), the one behind reaches back in the log by the offset: its
// windows hold what the other logged that long ago. So what a program
// keeps spans the offset and the windows, and levels off once the log is a
// few offsets long: an aggregate's counts and matches are cut to the first
// timepoint its windows ask for (FrontCut) and its order of timestamps made
// again, and the scans of relativized operators and the timed histories
// drop what lies before LogIndex::keep_from. Over these cases (offsets of
// 50 to 1,500 events) the most the kept bytes take over events 4,000 to
// 8,000 stays within a quarter of the most over events 2,000 to 4,000;
// kept from the first timepoint on, a count's order or a scan's or
// history's list of deciding timepoints takes more by far, and so does a
// count's order that keeps the timepoints cut until they outnumber those
// kept (100273).
TEST(FastEvalGrowth, KeptBytesLevelOffOnClocksThatDisagree) {
  std::vector<differential::GrowthOptions::Bucket> buckets;
  differential::GrowthOptions options;
  options.events = 8000;
  options.buckets = &buckets;
  struct Row {
    std::uint64_t seed;
    const char* program;
  };
  const Row rows[] = {
      {100066, "count_within"},
      {100488, "count_within"},
      {100432, "distinct_count"},
      {100273, "count_within+distinct_count+since_resource"},
      {100328, "binder+previous_resource"},
      {100037, "previous_resource+since_request"},
      {100442, "since_request"},
      {100465, "binder"},
      {100199, "binder_tag"},
  };
  for (const Row& row : rows) {
    buckets.clear();
    const differential::Growth g = differential::growth(row.seed, options);
    ASSERT_EQ(g.program, row.program) << "seed " << row.seed;
    ASSERT_EQ(g.clock, "interleaved") << "seed " << row.seed;
    ASSERT_EQ(buckets.size(), options.events / options.bucket);
    std::size_t middle = 0, late = 0;
    for (std::size_t k = 0; k < buckets.size(); ++k) {
      const std::size_t end = (k + 1) * options.bucket;
      if (end > options.events / 2)
        late = std::max(late, buckets[k].kept_bytes);
      else if (end > options.events / 4)
        middle = std::max(middle, buckets[k].kept_bytes);
    }
    EXPECT_LE(late, middle + middle / 4) << "seed " << row.seed << ": kept bytes " << middle << " -> " << late;
  }
}

// The long-running driver splits the seeds over threads: a seed must make
// the same case whichever seeds were generated before it, in every family.
TEST(FastEvalDifferential, ARunDoesNotDependOnHowItsSeedsAreSplit) {
  for (differential::Family family :
       {differential::Family::Any, differential::Family::Crowd, differential::Family::LateBound,
        differential::Family::Shapes, differential::Family::Growth}) {
    const std::uint64_t seeds = length(60, 20);
    const differential::Summary whole = differential::run(1, seeds, family);
    differential::Summary split = differential::run(1 + seeds / 2, seeds / 2, family);
    split.merge(differential::run(1, seeds / 2, family));
    EXPECT_EQ(split.cases, whole.cases);
    EXPECT_EQ(split.decisions, whole.decisions);
    EXPECT_EQ(split.held, whole.held);
    EXPECT_EQ(split.cut, whole.cut);
    EXPECT_EQ(split.most_principals, whole.most_principals);
    EXPECT_TRUE(split.failures.empty() && whole.failures.empty());
  }
}

// The cases the evaluator's semantics single out, decided at the newest
// timepoint by both evaluators.
TEST(FastEval, SingledOutCasesHoldAsInTheReference) {
  const Condition p = pred("P");
  struct Case {
    const char* name;
    std::vector<Ev> trace;
    Condition cond;
    bool holds;
  };
  const std::vector<Case> cases = {
      {"a later timestamp is skipped, the scan goes on",
       {{"P", 5}, {"Q", 100}, {"Q", 7}},
       formerly(p, within(10)),
       true},
      {"both window bounds are inclusive", {{"P", 0}, {"Q", 10}}, formerly(p, within(10)), true},
      {"one second less excludes", {{"P", 0}, {"Q", 10}}, formerly(p, within(9)), false},
      {"a zero window admits equal timestamps", {{"P", 4}, {"Q", 4}}, formerly(p, within(0)), true},
      {"gap and length saturate", {{"P", kMin}, {"Q", kMax}}, formerly(p, within(kMax, TimeUnit::Days)), true},
      {"a negative window admits nothing", {{"P", 3}}, formerly(p, within(-1)), false},
      {"previous at timepoint 0", {{"P", 3}}, previous(p), false},
      {"since holds at its own anchor", {{"Q", 1}, {"P", 2}}, since(pred("Z"), p), true},
      {"since checks lhs outside the window",
       {{"P", 0}, {"Q", 50}, {"Z", 10}},
       since(not_(pred("Q")), p, within(20)),
       false},
      {"&& passes bindings from a left predicate",
       {{"P", 1, 5}},
       and_(pred("P", {arg("n", var("x"))}), cmp(var("x"), CmpOp::Gt, lng(3))),
       true},
      {"and from nothing else in boolean mode",
       {{"P", 1, 5}},
       and_(cmp(var("x"), CmpOp::Gt, lng(3)), pred("P", {arg("n", var("x"))})),
       false},
      {"x == v does not bind in boolean mode", {{"P", 1}}, eq(var("x"), lng(5)), false},
      {"x == v binds under exists", {{"P", 1}}, exists(binder("x", {"Long"}), eq(var("x"), lng(5))), true},
      {"tp of an unbound variable holds", {{"P", 1}}, tp("t"), true},
      {"count counts distinct projections",
       {{"P", 1, 1}, {"P", 2, 1}, {"P", 3, 2}},
       eq(count({binder("v", {"Long"})}, formerly(pred("P", {arg("n", var("v"))}))), lng(2)),
       true},
      {"sum is exact before its one clamp",
       {{"P", 1, kMax}, {"P", 2, kMax - 1}, {"P", 3, kMin}},
       eq(sum("v", {binder("v", {"Long"})}, formerly(pred("P", {arg("n", var("v"))}))), lng(kMax - 2)),
       true},
      {"an aggregate's window saturates the gap too",
       {{"P", kMin, 1}, {"P", kMax, 2}},
       eq(count({binder("v", {"Long"})}, formerly(pred("P", {arg("n", var("v"))}), within(kMax))), lng(2)),
       true},
      {"and on a log that goes back, where a tree of the timestamps finds the window",
       {{"P", 5, 1}, {"P", kMin, 2}, {"Q", 0}},
       eq(count({binder("v", {"Long"})}, formerly(pred("P", {arg("n", var("v"))}), within(kMax))), lng(1)),
       true},
      {"a sum beyond the range clamps",
       {{"P", 1, kMax}, {"P", 2, kMax - 1}},
       eq(sum("v", {binder("v", {"Long"})}, formerly(pred("P", {arg("n", var("v"))}))), lng(kMax)),
       true},
      {"old timepoints see the newest principal",
       {{"P", 1, 0, "a"}, {"P", 2, 0, "b"}},
       previous(pred("P", {arg("callerPrincipal", scope({"principal"}))})),
       false},
      {"and the newest context", {{"P", 1, 7}, {"P", 2, 7}}, previous(pred("P", {arg("n", ctx({"amount"}))})), true},
  };
  for (const Case& c : cases) {
    const Trace trace = trace_of(c.trace);
    const std::size_t now = trace.size() - 1;
    const Env env = interpreter::eval::request_env(trace, now);
    EXPECT_EQ(interpreter::eval::eval_condition(trace, now, env, c.cond), c.holds) << "reference: " << c.name;
    EXPECT_EQ(eval_condition(trace, now, env, c.cond), c.holds) << c.name;
  }
}

// The state kept between calls (aggregate windows, relativized scans) on a
// replay long enough for windows to slide far and drop what left them:
// after each event, one program and one index decide every condition at the
// newest timepoint, as the engine does, and the reference agrees.
TEST(FastEval, StateKeptBetweenCallsFollowsALongReplay) {
  using event_schema::relativize::RelativizedOperator;
  const char* principals[] = {"a", "b", "c"};
  const Condition mu = or_(pinned("P"), pinned("Q"));
  auto op = [&](RelativizedOperator::Kind kind, Condition tree, const Condition& held, std::optional<Condition> lhs) {
    using Box = RelativizedOperator::CondBox;
    return RelativizedOperator{kind,       Box(std::move(tree)),
                               within(12), Box(mu),
                               Box(held),  lhs ? std::optional<Box>(Box(std::move(*lhs))) : std::nullopt};
  };
  std::vector<RelativizedOperator> operators = {
      op(RelativizedOperator::Kind::Previous, relativized_previous(mu, pinned("P"), within(12)), pinned("P"),
         std::nullopt),
      op(RelativizedOperator::Kind::Since, relativized_since(mu, pinned("Q"), pinned("P"), within(12)), pinned("P"),
         pinned("Q")),
  };
  std::vector<Condition> plain = {
      cmp(count({binder("v", {"Long"})}, formerly(pred("P", {arg("n", var("v"))}), within(9))), CmpOp::Ge, lng(2)),
      cmp(sum("v", {binder("v", {"Long"}), binder("t")},
              formerly(and_(pred("Q", {arg("n", var("v"))}), tp("t")), within(7))),
          CmpOp::Gt, lng(4)),
  };
  Program program;
  for (const RelativizedOperator& o : operators) program.add_operators(*o.node, std::span(&o, 1));
  std::vector<const Condition*> conds;
  for (const RelativizedOperator& o : operators) conds.push_back(o.node.get());
  for (const Condition& c : plain) conds.push_back(&c);
  LogIndex index;
  Trace log;
  std::uint64_t state = 7;
  std::int64_t ts = 0;
  std::vector<int> held(conds.size(), 0);
  for (int k = 0; k < 400; ++k) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    ts += static_cast<std::int64_t>(state >> 62);  // steps of 0..3 seconds
    const Trace one = trace_of({{(state >> 40) % 3 == 0 ? "Q" : "P", ts, static_cast<std::int64_t>((state >> 20) % 4),
                                 principals[(state >> 30) % 3]}});
    log.push(one.events.front());
    ASSERT_TRUE(agrees_at_newest(program, index, log, conds, held)) << "after " << k + 1 << " events";
  }
  for (std::size_t c = 0; c < conds.size(); ++c) EXPECT_GT(held[c], 0) << "condition " << c << " never holds";
}

// Candidates that a kept state chooses before an action, a principal or a
// field value has had any event (the kept lists are empty then) stay right
// once such events come: each principal is new when it first asks, Q and the
// value 3 arrive only after the states of the first principals are made, and
// every condition agrees with the reference after each event.
TEST(FastEval, KeptCandidatesFollowKeysAndValuesThatComeLater) {
  using event_schema::relativize::RelativizedOperator;
  using Box = RelativizedOperator::CondBox;
  const Condition mu = or_(pinned("P"), pinned("Q"));
  const RelativizedOperator since_op{RelativizedOperator::Kind::Since,
                                     Box(relativized_since(mu, not_(pinned("P", lng(3))), pinned("Q"), within(40))),
                                     within(40),
                                     Box(mu),
                                     Box(pinned("Q")),
                                     Box(not_(pinned("P", lng(3))))};
  const RelativizedOperator previous_op{RelativizedOperator::Kind::Previous,
                                        Box(relativized_previous(mu, pinned("Q", lng(3)), within(40))),
                                        within(40),
                                        Box(mu),
                                        Box(pinned("Q", lng(3))),
                                        std::nullopt};
  const std::vector<Condition> plain = {
      formerly(pinned("Q"), within(40)),
      formerly(pred("P", {arg("n", lng(3))}), within(40)),
      since(not_(pinned("Q", lng(3))), pinned("P"), within(40)),
      exists(binder("x", {"Long"}), formerly(and_(pinned("P", var("x")), formerly(pinned("Q", var("x")))))),
  };
  Program program;
  for (const RelativizedOperator* o : {&since_op, &previous_op}) program.add_operators(*o->node, std::span(o, 1));
  std::vector<const Condition*> conds = {since_op.node.get(), previous_op.node.get()};
  for (const Condition& c : plain) conds.push_back(&c);
  std::vector<std::string> principals;
  LogIndex index;
  Trace log;
  std::uint64_t state = 3;
  std::vector<int> held(conds.size(), 0);
  for (int k = 0; k < 240; ++k) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    // A new principal every third event; the others are earlier ones.
    if (k % 3 == 0) principals.push_back("p" + std::to_string(k / 3));
    const std::string& principal = k % 3 == 0 ? principals.back() : principals[(state >> 30) % principals.size()];
    const bool q = k >= 40 && (state >> 40) % 3 == 0;
    const std::int64_t n = k >= 60 ? static_cast<std::int64_t>((state >> 24) % 4) : (state >> 24) % 3;
    const Trace one = trace_of({{q ? "Q" : "P", k, n, principal.c_str()}});
    log.push(one.events.front());
    ASSERT_TRUE(agrees_at_newest(program, index, log, conds, held)) << "after " << k + 1 << " events";
  }
  for (std::size_t c = 0; c < conds.size(); ++c) EXPECT_GT(held[c], 0) << "condition " << c << " never holds";
}

// A kept history is keyed by the request keys its node reads (those of the
// relativized operators standing for nodes below it among them: their parts
// are subtrees of those nodes), not by a key that only another field's
// operator reads: one history serves every request amount here (keyed by
// the amount too, it would be one history per amount).
TEST(FastEval, AHistoryIsKeyedOnlyByWhatItsNodeReads) {
  using event_schema::relativize::RelativizedOperator;
  using Box = RelativizedOperator::CondBox;
  const Condition mu = or_(pinned("P"), pinned("Q"));
  const Condition reads_request = not_(cmp(ctx({"amount"}), CmpOp::Eq, lng(1)));
  const Condition held = pinned("Q");
  const Box scheme(relativized_since(mu, reads_request, held, within(12)));
  const RelativizedOperator op{RelativizedOperator::Kind::Since,      scheme, within(12), Box(mu), Box(held),
                               std::optional<Box>(Box(reads_request))};
  const Condition formerly_p = formerly(pinned("P"), within(30));
  Program program;
  program.add_operators(*scheme, std::span(&op, 1));
  const Condition* roots[] = {&formerly_p};
  std::vector<int> held_count(1, 0);
  LogIndex index;
  Trace log;
  std::size_t bytes_early = 0;
  for (int k = 0; k < 200; ++k) {
    const Trace one = trace_of({{k % 3 == 0 ? "Q" : "P", k, k}});
    log.push(one.events.front());
    ASSERT_TRUE(agrees_at_newest(program, index, log, roots, held_count)) << "after " << k + 1 << " events";
    if (k == 9) bytes_early = program.kept_bytes();
  }
  EXPECT_GT(held_count[0], 0);
  EXPECT_EQ(program.kept_bytes(), bytes_early);
}

// The histories that `formerly` and `since` keep between calls, on the
// shapes that made scans revisit the whole log: a binder bound inside
// `formerly` read by a nested `since` or `previous`, negated `formerly` over
// the same binder, aggregates over binder pairs, disjunctions built of
// negations, nested `formerly`. One program and one index follow a replay
// whose windows slide (steps of 0..3 seconds), decide every condition at the
// newest timepoint and at an older one (which the histories cannot serve),
// under the newest event's environment, and agree with the reference. From
// event 300 on the timestamps go back now and then, so the log stops being
// monotone and the histories keep every deciding timepoint: in one replay
// the clock goes back by two seconds for good, in the other one event in
// seven comes up to 45 seconds late, more than twice most windows, so that
// some requests reach timepoints the histories have dropped.
TEST(FastEval, KeptHistoriesFollowALongReplay) {
  auto p = [](const char* action, Term n) { return pred(action, {arg("n", std::move(n))}); };
  const Condition negated_or = not_(and_(not_(p("P", lng(3))), not_(p("Q", lng(2)))));
  const std::vector<Condition> conds = {
      exists(binder("x", {"Long"}),
             formerly(and_(p("P", var("x")), since(not_(p("Q", lng(3))), p("Q", var("x")), within(9))), within(20))),
      exists(binder("x", {"Long"}),
             formerly(and_(p("P", var("x")), since(pred("P"), p("Q", var("x")), within(9))), within(20))),
      exists(binder("x", {"Long"}),
             formerly(and_(p("P", var("x")), previous(p("Q", var("x")), within(2))), within(15))),
      exists(binder("x", {"Long"}),
             and_(formerly(p("P", var("x")), within(6)), not_(formerly(p("Q", var("x")), within(30))))),
      formerly(negated_or, within(4)),
      formerly(formerly(and_(p("Q", lng(1)), not_(previous(pred("P")))), within(5)), within(7)),
      cmp(count({binder("x", {"Long"}), binder("y", {"Long"})},
                formerly(and_(p("P", var("x")), formerly(p("Q", var("y")), within(8))), within(24))),
          CmpOp::Ge, lng(5)),
      // A sum over values that timepoints share, and a count of timepoints
      // (no projection at two of them).
      cmp(sum("x", {binder("x", {"Long"})}, formerly(p("P", var("x")), within(6))), CmpOp::Ge, lng(5)),
      cmp(count({binder("t", {"Long"})}, formerly(and_(p("Q", lng(1)), tp("t")), within(10))), CmpOp::Ge, lng(2)),
      // Bindings flow from the anchor into the lhs, which reads them.
      exists(binder("x", {"Long"}), since(not_(p("Q", var("x"))), p("P", var("x")), within(10))),
      // The lhs reads the request: each request value keeps its own history.
      since(not_(p("Q", ctx({"amount"}))), pred("P"), within(10)),
  };
  for (const bool one_late : {false, true}) {
    Program program;
    LogIndex index;
    Trace log;
    std::uint64_t state = 11;
    std::int64_t ts = 0;
    std::vector<int> held(conds.size(), 0);
    for (int k = 0; k < 600; ++k) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      ts += static_cast<std::int64_t>(state >> 62);
      std::int64_t at_ts = ts;
      if (k >= 300 && (state >> 20) % 7 == 0) {
        if (one_late)
          at_ts = ts - 1 - static_cast<std::int64_t>((state >> 12) % 45);
        else
          ts = at_ts = ts - 2;
      }
      const Trace one =
          trace_of({{(state >> 40) % 3 == 0 ? "Q" : "P", at_ts, static_cast<std::int64_t>((state >> 24) % 4)}});
      log.push(one.events.front());
      const std::size_t now = log.size() - 1;
      const Env env = interpreter::eval::request_env(log, now);
      for (std::size_t c = 0; c < conds.size(); ++c) {
        for (std::size_t at : {now, static_cast<std::size_t>((state >> 8) % (now + 1))}) {
          const bool want = interpreter::eval::eval_condition(log, at, env, conds[c]);
          ASSERT_EQ(eval_condition(program, log, index, at, env, conds[c]), want)
              << "condition " << c << " after " << k + 1 << " events, at " << at << (one_late ? ", one late" : "");
          held[c] += want;
        }
      }
    }
    for (std::size_t c = 0; c < conds.size(); ++c) EXPECT_GT(held[c], 0) << "condition " << c << " never holds";
  }
}

// The growth tool measures a grown case again over a longer log on the same
// clock; that log must begin with the case's own events, under the same
// budget, or what it finds later says nothing of the case. Bucket by bucket,
// the work of the shorter log is that of the longer one's start.
TEST(FastEvalGrowth, ACaseMeasuredOverALongerLogIsTheSameCaseUpToItsEnd) {
  for (std::uint64_t seed = 0; seed < 30; ++seed) {
    std::vector<differential::GrowthOptions::Bucket> alone, followed;
    differential::GrowthOptions options;
    options.events = 1000;
    options.buckets = &alone;
    const differential::Growth g = differential::growth(seed, options);
    options.settle = 500;
    options.buckets = &followed;
    const differential::Growth h = differential::growth(seed, options);
    EXPECT_EQ(g.mix, h.mix) << "seed " << seed;
    ASSERT_EQ(alone.size(), 4u);
    ASSERT_EQ(followed.size(), 6u);
    for (std::size_t k = 0; k < alone.size(); ++k) {
      for (const fast::WorkCount& count : fast::kWorkCounts) {
        EXPECT_EQ(alone[k].work.*count.member, followed[k].work.*count.member)
            << "seed " << seed << ", bucket " << k << ", " << count.name;
      }
      EXPECT_EQ(alone[k].kept_bytes, followed[k].kept_bytes) << "seed " << seed << ", bucket " << k;
    }
  }
}

// Over the longer log, each grown count is measured per call over two spans
// as long as the last eighth: one ending halfway through the events that
// follow, one ending with them (what the tool's verdict compares).
TEST(FastEvalGrowth, ACountThatGrewIsMeasuredHalfwayAndAtTheEndOfTheLongerLog) {
  std::vector<differential::GrowthOptions::Bucket> buckets;
  differential::GrowthOptions options;
  options.events = 4000;
  options.settle = 2000;
  options.buckets = &buckets;
  const differential::Growth g = differential::growth(227, options);
  ASSERT_EQ(g.clock, "ahead");
  ASSERT_FALSE(g.grown.empty());
  const std::size_t span = options.events / 8;
  const double calls = static_cast<double>(span * g.fields);
  auto per_call = [&](const char* name, std::size_t end) {
    std::uint64_t sum = 0;
    for (std::size_t k = (end - span) / options.bucket; k < end / options.bucket; ++k) {
      for (const fast::WorkCount& count : fast::kWorkCounts) {
        if (std::string_view(count.name) == name) sum += buckets[k].work.*count.member;
      }
    }
    return static_cast<double>(sum) / calls;
  };
  for (const differential::Growth::Count& k : g.grown) {
    EXPECT_DOUBLE_EQ(k.middle, per_call(k.name, options.events + options.settle / 2)) << k.name;
    EXPECT_DOUBLE_EQ(k.after, per_call(k.name, options.events + options.settle)) << k.name;
  }
}

// A log of kOneEventLog events ten seconds apart, P or Q by a fixed
// sequence with n in [0, values), but for event `at`, whose timestamp is
// moved by `by`.
constexpr int kOneEventLog = 3000;
struct OneEventOff {
  int at;
  std::int64_t by;
  std::uint64_t values;
};
struct WorkAround {
  Work before, after;
};
// Decides `cond` at each event of that log, checks it against the
// reference where `check(k)` says so, and gives the work of `calls` calls
// from event 1,000 on and of as many from `after_from` on.
WorkAround work_around_one_event(Program& program, const Condition& cond, OneEventOff off, int after_from, int calls,
                                 const std::function<bool(int)>& check) {
  LogIndex index;
  Trace log;
  std::uint64_t state = 5;
  Work before_start{}, after_start{};
  WorkAround out;
  for (int k = 0; k < kOneEventLog; ++k) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    const std::int64_t ts = 10 * static_cast<std::int64_t>(k) + (k == off.at ? off.by : 0);
    log.push(trace_of({{(state >> 40) % 3 == 0 ? "Q" : "P", ts, static_cast<std::int64_t>((state >> 24) % off.values)}})
                 .events.front());
    if (k == 1000) before_start = program.work();
    if (k == 1000 + calls) out.before = program.work() - before_start;
    if (k == after_from) after_start = program.work();
    if (k == after_from + calls) out.after = program.work() - after_start;
    const std::size_t now = log.size() - 1;
    const Env env = interpreter::eval::request_env(log, now);
    const bool holds = eval_condition(program, log, index, now, env, cond);
    if (check(k)) {
      EXPECT_EQ(holds, interpreter::eval::eval_condition(log, now, env, cond)) << "after " << k + 1 << " events";
    }
  }
  return out;
}

// One event late by three windows, after a monotone stretch, costs the
// calls after it about what the calls before it cost: the kept states go
// over to their timed form and keep answering, and none falls back to a
// scan of the log (as every one did when a history was asked whether it
// was behind before it started again in its timed form: the nodes above
// then found it behind). Counted over 3,000 events ten seconds apart, on
// the window of calls after the late event and one before it.
TEST(FastEvalGrowth, OneEventLateByThreeWindowsCostsTheCallsAfterItAboutWhatTheyCostBefore) {
  constexpr std::int64_t kWindow = 3600;
  auto p = [](const char* action, Term n) { return pred(action, {arg("n", std::move(n))}); };
  const Condition binder_shape =
      exists(binder("x", {"Long"}),
             formerly(and_(p("P", var("x")), since(not_(p("Q", lng(999))), p("Q", var("x")), within(kWindow))),
                      within(kWindow)));
  constexpr int kLate = 2000, kCalls = static_cast<int>(kWindow / 10);
  Program program;
  // The reference reads the whole log: asked on a few calls only.
  const auto [before, after] = work_around_one_event(program, binder_shape, {kLate, -3 * kWindow, 4}, kLate, kCalls,
                                                     [](int k) { return k % 97 == 0 || k == kLate; });
  // Each history that starts again in its timed form takes in about two
  // windows of the log once; no state refuses, so no call scans the log.
  EXPECT_EQ(after.kept_refused, 0u);
  EXPECT_LE(after.scanned, 10 * before.scanned) << "before the late event " << before.scanned;
  EXPECT_LE(after.evaluations, 10 * before.evaluations) << "before the late event " << before.evaluations;
}

// One event's call costs what its windows hold, however late the event
// is: 6,000 events ten seconds apart (400 windows), then one late by 80 or
// by 320 windows (whose windows hold alike), then 200 more on time. The
// late event and the one after it carry a value of n no event had before,
// which keys fresh states for an aggregate that reads it from the request
// (`keyed`): the late call makes them at its window, and the next call
// asks them at a window far after it. Those two calls cost alike at either
// lateness (each count of their work), and so do the states kept 200 calls
// later. Had the kept states gone back as far as the event came late, each
// would take in (and keep) everything logged since; had an aggregate's
// kept range been put in front down to the late window, or been brought
// from there up to the next call's window, every timepoint in between.
// The late window lies before what every state keeps, which refuses it: a
// scan, or an aggregate's count apart, answers at what it holds
// (kept_refused, the edge's visits).
TEST(FastEvalGrowth, ALateEventsCallCostsWhatItsWindowsHoldNotItsLateness) {
  constexpr std::int64_t kWindow = 150;
  constexpr int kHistory = 6000, kAfter = 200;
  auto p = [](const char* action, Term n) { return pred(action, {arg("n", std::move(n))}); };
  const Condition distinct = formerly(p("P", var("v")), within(kWindow));
  const std::pair<const char*, Condition> shapes[] = {
      {"binder",
       exists(binder("x", {"Long"}),
              formerly(and_(p("P", var("x")), since(not_(p("Q", lng(999))), p("Q", var("x")), within(kWindow))),
                       within(kWindow)))},
      {"count", cmp(count({binder("t")}, formerly(and_(pred("P"), tp("t")), within(kWindow))), CmpOp::Ge, lng(12))},
      {"distinct", cmp(count({binder("v", {"Long"})}, distinct), CmpOp::Ge, lng(7))},
      {"pairs",
       cmp(count({binder("v", {"Long"}), binder("q", {"Long"})},
                 formerly(and_(p("P", var("v")), formerly(p("Q", var("q")), within(kWindow))), within(kWindow))),
           CmpOp::Ge, lng(28))},
      {"keyed", cmp(count({binder("v", {"Long"})},
                          formerly(and_(p("P", var("v")), cmp(ctx({"amount"}), CmpOp::Ge, lng(0))), within(kWindow))),
                    CmpOp::Ge, lng(7))},
  };
  struct Outcome {
    Work calls;  // of the late event and the one after it
    std::size_t kept_bytes = 0;
  };
  auto run = [&](const Condition& cond, std::int64_t late_by) {
    Program program;
    LogIndex index;
    Trace log;
    Outcome out;
    Work before{};
    for (int k = 0; k <= kHistory + kAfter; ++k) {
      // A P or a Q with n in [0, 8), by a sequence of period 40, which
      // divides either lateness: both late windows hold alike.
      std::uint64_t state = 11 + static_cast<std::uint64_t>(k % 40);
      for (int round = 0; round < 3; ++round) state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      const bool fresh = k == kHistory || k == kHistory + 1;
      const std::int64_t ts = 10 * static_cast<std::int64_t>(k) - (k == kHistory ? late_by : 0);
      log.push(
          trace_of({{(state >> 40) % 4 == 0 ? "Q" : "P", ts, fresh ? 8 : static_cast<std::int64_t>((state >> 24) % 8)}})
              .events.front());
      const std::size_t now = log.size() - 1;
      const Env env = interpreter::eval::request_env(log, now);
      if (k == kHistory) before = program.work();
      const bool holds = eval_condition(program, log, index, now, env, cond);
      if (k == kHistory + 1) out.calls = program.work() - before;
      // The reference reads the whole log: asked on a few calls only.
      if (k % 211 == 0 || (k >= kHistory && k < kHistory + 3)) {
        EXPECT_EQ(holds, interpreter::eval::eval_condition(log, now, env, cond)) << "after " << k + 1 << " events";
      }
    }
    out.kept_bytes = program.kept_bytes();
    return out;
  };
  for (const auto& [name, cond] : shapes) {
    SCOPED_TRACE(name);
    const Outcome near = run(cond, 80 * kWindow), far = run(cond, 320 * kWindow);
    EXPECT_GT(near.calls.kept_refused, 0u);
    EXPECT_GT(far.calls.kept_refused, 0u);
    for (const WorkCount& count : kWorkCounts) {
      const std::uint64_t at_near = near.calls.*count.member, at_far = far.calls.*count.member;
      EXPECT_LE(at_far, at_near + at_near / 4 + 16) << count.name << ", 80 windows late: " << at_near;
    }
    EXPECT_LE(far.kept_bytes, near.kept_bytes + near.kept_bytes / 4) << "80 windows late: " << near.kept_bytes;
  }
}

// After the clock steps back by twice an outer window, `formerly W (P &&
// formerly w Q)` asks its inner state (w a twentieth of W) at the
// timepoints W holds, which lie back from the clock by up to W (no Q is
// logged after the step, so the outer scan reaches them): a state
// keeps back by as much as events came late, up to four of the program's
// longest windows (LogIndex::keep_from's reach), so those calls answer from
// it. Capped by four of the inner window alone, the inner state refused
// (kept_refused, the edge's visits) and its scan answered on most calls
// after the step.
TEST(FastEvalGrowth, AnInnerStateKeepsWhatItsOuterWindowAsksForAfterAStepBack) {
  constexpr std::int64_t kOuter = 600, kInner = 30, kStep = 10;
  constexpr int kBefore = 3000, kAfter = 400;
  const Condition cond = formerly(and_(pred("P"), formerly(pred("Q"), within(kInner))), within(kOuter));
  Program program;
  LogIndex index;
  Trace log;
  Work before{};
  int held_after = 0;  // calls answered true from timepoints logged before the step
  for (int k = 0; k < kBefore + kAfter; ++k) {
    const std::int64_t ts = kStep * k - (k >= kBefore ? 2 * kOuter : 0);
    // Q only before the step: after it, the body holds only at timepoints
    // logged before the step that the outer window still holds.
    log.push(trace_of({{k < kBefore && k % 7 == 0 ? "Q" : "P", ts, 0}}).events.front());
    const std::size_t now = log.size() - 1;
    const Env env = interpreter::eval::request_env(log, now);
    // The calls once the step back is an outer window behind.
    if (k == kBefore + static_cast<int>(kOuter / kStep)) before = program.work();
    const bool holds = eval_condition(program, log, index, now, env, cond);
    if (k >= kBefore + static_cast<int>(kOuter / kStep) && holds) ++held_after;
    if (k % 97 == 0 || k == kBefore || k == kBefore + 1) {
      EXPECT_EQ(holds, interpreter::eval::eval_condition(log, now, env, cond)) << "after " << k + 1 << " events";
    }
  }
  const Work after = program.work() - before;
  EXPECT_GT(held_after, 0);
  EXPECT_LE(after.kept_refused, 4u) << "of " << after.calls << " calls";
}

// Over two clocks that disagree by 100 windows (every odd event ahead),
// the kept matches of `formerly W Q{n: q}` under a pair count keep one list
// of timepoints per value of q, and each value's events come from one
// clock (n = k mod 8): every window of the other clock holds none of its
// entries, told from the bounds of their timestamps without going down
// the list, as far as the timepoints the window spans, each in vain. So
// the calls cost what they cost on one clock (entries_read, evaluations):
// counted over the last 500 of 4,000 events ten seconds apart, whose
// windows span 600 timepoints of either clock (60 entries of each list).
TEST(FastEvalGrowth, AListOfOneClocksTimepointsIsToldOutsideTheOtherClocksWindows) {
  constexpr std::int64_t kWindow = 3000, kAhead = 100 * kWindow;
  constexpr int kEvents = 4000, kCalls = 500;
  auto p = [](const char* action, Term n) { return pred(action, {arg("n", std::move(n))}); };
  const Condition pairs =
      cmp(count({binder("v", {"Long"}), binder("q", {"Long"})},
                formerly(and_(p("P", var("v")), formerly(p("Q", var("q")), within(kWindow))), within(kWindow))),
          CmpOp::Ge, lng(20));
  auto run = [&](std::int64_t ahead) {
    Program program;
    LogIndex index;
    Trace log;
    Work start{};
    for (int k = 0; k < kEvents; ++k) {
      const std::int64_t ts = 10 * static_cast<std::int64_t>(k) + (k % 2 == 1 ? ahead : 0);
      log.push(trace_of({{k % 5 == 4 ? "Q" : "P", ts, k % 8}}).events.front());
      if (k == kEvents - kCalls) start = program.work();
      const std::size_t now = log.size() - 1;
      const Env env = interpreter::eval::request_env(log, now);
      const bool holds = eval_condition(program, log, index, now, env, pairs);
      if (k % 397 == 0) {
        EXPECT_EQ(holds, interpreter::eval::eval_condition(log, now, env, pairs)) << "after " << k + 1;
      }
    }
    return program.work() - start;
  };
  const Work one = run(0), two = run(kAhead);
  EXPECT_EQ(two.kept_refused, 0u);
  EXPECT_LE(two.entries_read, 2 * one.entries_read) << "one clock: " << one.entries_read;
  EXPECT_LE(two.evaluations, 2 * one.evaluations) << "one clock: " << one.evaluations;
}

// Of two clocks 50 windows apart (every odd event ahead), once the log is
// longer than the offset every window of the clock behind holds a run of
// its own events and one of the other clock's from the offset ago, far
// before them; its events are not late (LogIndex::clock), so an aggregate
// covers both runs from what it keeps, as every call before, instead of
// counting its window apart on every call (kept_refused, the count apart's
// visits; evaluations): counted over the last 500 of 12,000 events ten
// seconds apart.
TEST(FastEvalGrowth, WindowsThatReachFarBackOnEveryCallAreNotCountedApart) {
  constexpr std::int64_t kWindow = 2000, kAhead = 50 * kWindow;
  constexpr int kEvents = 12000, kCalls = 500;
  const Condition count_within =
      cmp(count({binder("t")}, formerly(and_(pred("P"), tp("t")), within(kWindow))), CmpOp::Ge, lng(150));
  Program program;
  LogIndex index;
  Trace log;
  Work early_start{}, early{}, late_start{};
  for (int k = 0; k < kEvents; ++k) {
    const std::int64_t ts = 10 * static_cast<std::int64_t>(k) + (k % 2 == 1 ? kAhead : 0);
    log.push(trace_of({{k % 3 == 2 ? "Q" : "P", ts, 0}}).events.front());
    if (k == 2000) early_start = program.work();
    if (k == 2000 + kCalls) early = program.work() - early_start;
    if (k == kEvents - kCalls) late_start = program.work();
    const std::size_t now = log.size() - 1;
    const Env env = interpreter::eval::request_env(log, now);
    const bool holds = eval_condition(program, log, index, now, env, count_within);
    if (k % 997 == 0) {
      EXPECT_EQ(holds, interpreter::eval::eval_condition(log, now, env, count_within)) << "after " << k + 1;
    }
  }
  const Work late = program.work() - late_start;
  EXPECT_EQ(late.kept_refused, 0u);
  EXPECT_LE(late.evaluations, 4 * early.evaluations) << "calls 2,000 to 2,500: " << early.evaluations;
}

// One event far ahead of the clock (by a hundred windows, or by as much as
// timestamps go) lies within no window of the events after it until the
// clock catches up with it: the relativized scans that follow cost, once
// each has taken in the events since its last call, about what they cost
// before it. A scan stops at the first deciding timepoint whose timestamp
// is at least that of every timepoint it leaves unscanned; the event ahead
// is the largest timestamp so far for good, and had it counted for every
// later scan, each would take in every timepoint since its last call.
TEST(FastEvalGrowth, OneEventFarAheadCostsTheRelativizedScansAfterItAboutWhatTheyCostBefore) {
  using event_schema::relativize::RelativizedOperator;
  using Box = RelativizedOperator::CondBox;
  constexpr std::int64_t kWindow = 3600;
  const Condition mu = or_(pinned("P"), pinned("Q"));
  // P{} since within W Q{n: context.amount}, relativized: a scan per amount.
  const Condition lhs = pinned("P"), held = pinned("Q", ctx({"amount"}));
  const RelativizedOperator op{RelativizedOperator::Kind::Since,
                               Box(relativized_since(mu, lhs, held, within(kWindow))),
                               within(kWindow),
                               Box(mu),
                               Box(held),
                               std::optional<Box>(Box(lhs))};
  constexpr int kAhead = 2000, kCalls = static_cast<int>(kWindow / 10);
  // Instrumented: the event ahead by as much as timestamps go only.
  for (const std::int64_t ahead : {100 * kWindow, std::int64_t{1} << 62}) {
    if (kInstrumented && ahead != std::int64_t{1} << 62) continue;
    SCOPED_TRACE(testing::Message() << "ahead by " << ahead);
    Program program;
    program.add_operators(*op.node, std::span(&op, 1));
    // The calls of the window after the first one that follows the event.
    // The reference reads the whole log, and more for the scheme: asked on
    // a few calls only.
    const auto [before, after] = work_around_one_event(
        program, *op.node, {kAhead, ahead, 8}, kAhead + kCalls, kCalls,
        [](int k) { return k == 500 || (k >= kAhead && k < kAhead + 3) || k == kOneEventLog - 1; });
    EXPECT_EQ(after.kept_refused, 0u);
    EXPECT_LE(after.scanned, 2 * before.scanned) << "before it " << before.scanned;
    EXPECT_LE(after.evaluations, 2 * before.evaluations) << "before it " << before.evaluations;
  }
}

// A history shared by a window that reaches back over every timestamp and a
// shorter one keeps, over a log gone back, every timepoint the longest can
// hold: the one at the least timestamp too, which lies within it from any
// now, since the distance to it saturates. Had it dropped that one, it
// would still answer right, by refusing and leaving each call to a scan.
TEST(FastEval, AHistoryKeptForTheLongestWindowKeepsTheLeastTimestamp) {
  const std::vector<Condition> conds = {formerly(pred("P"), within(kMax)), formerly(pred("P"), within(5))};
  Program program;
  Program::Tuning tuning;
  tuning.keep_from_serves = 1;
  program.set_tuning(tuning);
  LogIndex index;
  Trace log;
  std::vector<int> held(conds.size(), 0);
  std::vector<const Condition*> ptrs;
  for (const Condition& c : conds) ptrs.push_back(&c);
  for (int k = 0; k < 40; ++k) {
    const std::int64_t ts = k == 0 ? kMin : 1000 + 10 * k - (k % 3 == 0 ? 25 : 0);
    log.push(trace_of({{k == 0 || k == 20 ? "P" : "Q", ts}}).events.front());
    ASSERT_TRUE(agrees_at_newest(program, index, log, ptrs, held)) << "after " << k + 1 << " events";
  }
  EXPECT_EQ(program.work().kept_refused, 0u);
}

// Under a budget that the inner history of a saturating `formerly` over a
// negated one fills alone (one event late by three windows keeps four
// windows of deciding timepoints), the budget drops the inner history and
// keeps the outer one: looked up before the inner, it is made the most
// recently used again after its scan. Dropped first, it would be made
// again on every call and take in the whole log. Counted as above, some
// calls after the late event.
TEST(FastEvalGrowth, ASaturatingHistoryOutlivesTheHistoriesItsScanReads) {
  constexpr std::int64_t kWindow = 3600;
  const Condition shape = formerly(and_(pred("P", {}), not_(formerly(pred("P", {}), within(kWindow)))),
                                   within(std::numeric_limits<std::int64_t>::max()));
  constexpr int kEvents = 3000, kLate = 2000, kCalls = 100;
  Program program;
  program.set_kept_bytes(4096);
  LogIndex index;
  Trace log;
  Work before_start{}, before{}, after_start{}, after{};
  for (int k = 0; k < kEvents; ++k) {
    const std::int64_t ts = 10 * static_cast<std::int64_t>(k) - (k == kLate ? 3 * kWindow : 0);
    log.push(trace_of({{"P", ts}}).events.front());
    if (k == 1000) before_start = program.work();
    if (k == 1000 + kCalls) before = program.work() - before_start;
    if (k == kLate + 2 * kCalls) after_start = program.work();
    if (k == kLate + 3 * kCalls) after = program.work() - after_start;
    const std::size_t now = log.size() - 1;
    const Env env = interpreter::eval::request_env(log, now);
    const bool holds = eval_condition(program, log, index, now, env, shape);
    if (k % 97 == 0 || k == kLate) {
      ASSERT_EQ(holds, interpreter::eval::eval_condition(log, now, env, shape)) << "after " << k + 1 << " events";
    }
  }
  EXPECT_GT(program.work().kept_dropped, 0u);
  EXPECT_LE(after.evaluations, 10 * before.evaluations) << "before the late event " << before.evaluations;
}

// A program looks request values up once for the calls under a bound
// request; a call under another environment, or any call after the binding
// ends, reads its own environment, even one at the bound one's address.
TEST(FastEval, ABoundRequestServesOnlyTheCallsUnderIt) {
  const Trace trace = trace_of({{"P", 1, 1}, {"P", 2, 7}, {"Q", 3, 5}});
  const std::size_t now = trace.size() - 1;
  const Term amount = ctx({"amount"});
  const std::vector<Condition> conds = {
      formerly(pred("P", {arg("n", amount)})),
      pred("Q", {arg("n", amount)}),
      cmp(count({binder("v", {"Long"})}, formerly(pred("P", {arg("n", var("v")), arg("n", amount)}))), CmpOp::Eq,
          lng(1)),
  };
  // Requests whose amounts are 1 and 5: every condition's answer differs.
  Env a = interpreter::eval::request_env(trace, 0);
  const Env c = interpreter::eval::request_env(trace, 2);
  for (std::size_t k = 0; k < conds.size(); ++k) {
    const Condition& cond = conds[k];
    Program program;
    LogIndex index;
    auto check = [&](const Env& env, const char* step) {
      EXPECT_EQ(eval_condition(program, trace, index, now, env, cond),
                interpreter::eval::eval_condition(trace, now, env, cond))
          << "condition " << k << ", " << step;
    };
    const Env first = a;
    program.bind_request(&a);
    check(a, "bound");
    check(c, "another request while bound");
    program.bind_request(&a);
    check(a, "bound again");
    a = c;
    program.bind_request(&a);
    check(a, "the next request bound in the same place");
    program.bind_request(nullptr);
    a = first;
    check(a, "changed in place after the binding ended");
  }
}

// Long `&&` chains and runs of `!` are walked without recursing per link,
// in both modes.
TEST(FastEval, LongChainsAndNegationRunsDoNotRecursePerLink) {
  const Trace trace = trace_of({{"P", 1}});
  Condition chain = tp("t");
  for (int k = 0; k < 100000; ++k) chain = and_(std::move(chain), pred("P"));
  Condition negations = pred("P");
  for (int k = 0; k < 100001; ++k) negations = not_(std::move(negations));
  const Condition matched = exists(binder("t", {"Long"}), chain);
  const Env env = interpreter::eval::request_env(trace, 0);
  EXPECT_TRUE(eval_condition(trace, 0, env, chain));
  EXPECT_TRUE(eval_condition(trace, 0, env, matched));
  EXPECT_FALSE(eval_condition(trace, 0, env, negations));
}

// A `&&` chain's non-emptiness is decided by recursion up to a length and by
// full matching past it: both sides of the threshold agree with the
// reference, where the chain's last conjunct keeps or empties the matching.
TEST(FastEval, ChainsOnEitherSideOfTheRecursionLimitMatchAsInTheReference) {
  const Trace trace = trace_of({{"P", 1, 4}});
  const Env env = interpreter::eval::request_env(trace, 0);
  for (const std::size_t rights : {detail::kChainRecursion, detail::kChainRecursion + 1}) {
    for (const std::int64_t last : {4, 5}) {
      Condition chain = pred("P", {arg("n", var("x"))});
      for (std::size_t k = 1; k < rights; ++k) chain = and_(std::move(chain), pred("P"));
      chain = and_(std::move(chain), eq(var("x"), lng(last)));
      const Condition cond = exists(binder("x", {"Long"}), std::move(chain));
      EXPECT_EQ(eval_condition(trace, 0, env, cond), interpreter::eval::eval_condition(trace, 0, env, cond))
          << rights << " conjuncts on the right, last one x == " << last;
    }
  }
}

// A binding list scans for duplicates up to a size and hashes past it: on
// either side, sets with domain-equal values are one set, and distinct sets
// all stay, in the order they came.
TEST(FastEval, BindingListsKeepDistinctSetsOnEitherSideOfTheirIndex) {
  detail::BList list;
  std::vector<detail::BSet> want;
  for (std::size_t k = 0; k < 3 * detail::BList::kScan; ++k) {
    detail::BSet set{{"v", Value::decimal(std::to_string(k) + ".5")}};
    EXPECT_TRUE(list.add(set)) << k;
    EXPECT_FALSE(list.add({{"v", Value::decimal(std::to_string(k) + ".50")}})) << k;
    EXPECT_FALSE(list.add(want.empty() ? set : want.front())) << k;
    want.push_back(std::move(set));
  }
  ASSERT_EQ(list.size(), want.size());
  for (std::size_t k = 0; k < want.size(); ++k) EXPECT_TRUE(detail::same_bindings(list.sets()[k], want[k])) << k;
}

// Domain-equal values hash alike (1.5 and 1.50 inside records and sets).
TEST(FastEval, DomainEqualValuesHashAlike) {
  using interpreter::Fields;
  using interpreter::SetItems;
  const Value a = Value::record(Fields{{"d", Value::set(SetItems{Value::decimal("1.5")})}});
  const Value b = Value::record(Fields{{"d", Value::set(SetItems{Value::decimal("1.50")})}});
  ASSERT_TRUE(a.dom_eq(b));
  EXPECT_EQ(detail::dom_hash(a), detail::dom_hash(b));
  EXPECT_FALSE(Value::decimal("1.5e0").dom_eq(Value::decimal("1.50e0")));
}

}  // namespace
}  // namespace quorrel::engine::fast
