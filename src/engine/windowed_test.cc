#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/api/lower.h"
#include "src/api/service_schema.h"
#include "src/engine/differential.h"
#include "src/engine/fast_eval.h"
#include "src/engine/fast_eval_testing.h"
#include "src/engine/program_state.h"
#include "src/engine/test_length.h"
#include "src/extension/temporal/testing.h"
#include "src/interpreter/eval.h"
#include "src/interpreter/log_parse.h"

namespace quorrel::engine {
namespace {

using namespace extension::temporal::testing;  // NOLINT: the condition builders read as a small language
using extension::temporal::CmpOp;
using extension::temporal::Condition;
using extension::temporal::Term;
using fast::Env;
using fast::LogIndex;
using fast::Program;
using fast::Work;
using interpreter::Event;
using interpreter::Trace;
using interpreter::Value;

// Cases of the shapes' family (aggregates over `formerly`, on logs whose
// clocks disagree) singled out from long differential runs: each made the
// engine count a window asked behind the newest timepoint from state that
// holds timepoints after it, a slip the short slices of the differential
// test do not meet.
TEST(WindowedAggregates, CountAsTheReferenceBehindTheNewestTimepoint) {
  for (const std::uint64_t seed : {1720U, 32275U, 34776U, 35777U, 35457U, 36839U}) {
    const differential::Case c = differential::generate(seed, differential::Family::Shapes);
    const std::optional<std::string> failure = differential::check(c);
    EXPECT_FALSE(failure.has_value()) << *failure;
  }
}

// Over a long log, what an aggregate keeps is cut at its front to what its
// windows have asked for lately, and put in front again when a window asks
// for more: every kind of kept state (per-timepoint counts and sums; shared
// matches counted by several windows, with many values, so that their
// projections are numbered afresh, and several projections a timepoint)
// answers as the reference on each clock, asked at the newest timepoint
// after every event and, now and then, far behind it, with a wider window
// over shared matches asked once in a while (the others' cuts pass what it
// counted), and under a small budget. The differential test's logs are too
// short to cut anything.
TEST(WindowedAggregates, KeptMatchesCutAtTheFrontAnswerAsTheReference) {
  auto p = [](Term n) { return pred("P", {arg("n", std::move(n))}); };
  std::vector<Condition> conds;
  // Each compared with about what its window holds on the monotone clock
  // (steps of 1.5 seconds, three events in four of P, values up to 3,999).
  for (const std::int64_t w : {7, 40}) {
    conds.push_back(cmp(count({binder("t")}, formerly(and_(pred("P"), tp("t")), within(w))), CmpOp::Ge, lng(w / 2)));
  }
  conds.push_back(cmp(sum("v", {binder("v", {"Long"}), binder("t")}, formerly(and_(p(var("v")), tp("t")), within(20))),
                      CmpOp::Gt, lng(20000)));
  for (const std::int64_t w : {10, 60}) {
    conds.push_back(cmp(count({binder("v", {"Long"})}, formerly(p(var("v")), within(w))), CmpOp::Ge, lng(w / 2)));
  }
  conds.push_back(cmp(sum("v", {binder("v", {"Long"})}, formerly(pred("Q", {arg("n", var("v"))}), within(30))),
                      CmpOp::Gt, lng(10000)));
  conds.push_back(
      cmp(count({binder("v", {"Long"}), binder("q", {"Long"})},
                formerly(and_(p(var("v")), formerly(pred("Q", {arg("n", var("q"))}), within(6))), within(30))),
          CmpOp::Ge, lng(15)));
  // Asked once in 150 events, each window reaching back past the one
  // before.
  const std::size_t seldom = conds.size();
  auto asked = [&](std::size_t c, std::size_t k) { return c != seldom || k % 150 == 148; };
  conds.push_back(cmp(count({binder("v", {"Long"})}, formerly(p(var("v")), within(250))), CmpOp::Ge, lng(120)));

  enum class Clock { Monotone, StepBack, Late, Interleaved, Backwards };
  const std::size_t kEvents = slices::length(1200, 450);
  for (const Clock clock : {Clock::Monotone, Clock::StepBack, Clock::Late, Clock::Interleaved, Clock::Backwards}) {
    for (const std::size_t budget : {Program::kDefaultKeptBytes, std::size_t{4096}}) {
      SCOPED_TRACE(::testing::Message() << "clock " << static_cast<int>(clock) << ", budget " << budget);
      Program program;
      program.set_kept_bytes(budget);
      Program::Tuning tuning;
      tuning.aggregate_cut_from = 8;
      program.set_tuning(tuning);
      LogIndex index;
      Trace log;
      std::uint64_t state = 7;
      std::int64_t ts = clock == Clock::Backwards ? 4 * kEvents : 0;
      std::vector<int> held(conds.size(), 0);
      for (std::size_t k = 0; k < kEvents; ++k) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        const auto step = static_cast<std::int64_t>(state >> 62);  // 0 to 3 seconds
        std::int64_t at = 0;
        switch (clock) {
          case Clock::Monotone: at = ts += step; break;
          case Clock::StepBack: at = ts = k == kEvents / 2 ? ts - 150 : ts + step; break;
          case Clock::Late: ts += step, at = k % 10 == 9 ? ts - 50 - static_cast<std::int64_t>(state % 50) : ts; break;
          case Clock::Interleaved: ts += step, at = k % 2 == 1 ? ts + 90 : ts; break;
          case Clock::Backwards: at = ts -= 1 + step; break;
        }
        Event e = Event::from_action_parts({"A"}, (state >> 40) % 4 == 0 ? "Q" : "P", "k");
        e.timestamp = at;
        e.data.fields.emplace("n", Value::long_value(static_cast<std::int64_t>((state >> 20) % 4000)));
        log.push(std::move(e));
        const std::size_t now = log.size() - 1;
        const Env env = interpreter::eval::request_env(log, now);
        std::vector<std::size_t> asks{now};
        if (k % 250 == 249) asks.push_back(now - 200);
        for (const std::size_t ask : asks) {
          for (std::size_t c = 0; c < conds.size(); ++c) {
            if (!asked(c, k)) continue;
            const bool want = interpreter::eval::eval_condition(log, ask, env, conds[c]);
            ASSERT_EQ(fast::eval_condition(program, log, index, ask, env, conds[c]), want)
                << "condition " << c << " at " << ask << " after " << k + 1 << " events";
            if (ask == now) held[c] += want;
          }
        }
      }
      // Each condition holds at some timepoints and not at others.
      for (std::size_t c = 0; c < conds.size(); ++c) {
        if (clock == Clock::Backwards) break;  // every window holds its own timepoint only
        const int times = c == seldom ? static_cast<int>(kEvents / 150) : static_cast<int>(kEvents);
        EXPECT_GT(held[c], 0) << "condition " << c;
        EXPECT_LT(held[c], times) << "condition " << c;
      }
    }
  }
}

// Aggregates whose texts differ only in their windows and in their binders'
// names share one store of matches, which the first of them to read it fills
// with its own binders' projections. A store started at the call (a request
// key's value first seen after matching events, or one the budget dropped)
// and read first by the shorter window has the longer window's older matches
// put in front: each combination of values counts once in the longer count,
// whichever binders' names made it.
constexpr const char* kShareSchema = R"(
entity User;
entity Doc;
action view, share appliesTo { principal: User, resource: Doc, context: { input: { with?: User, n?: Long } } };
)";
constexpr const char* kUnpinnedEvents =
    "decision event <A>::request { ...inputs(A), callerPrincipal: principalType(A), callerResource: "
    "resourceType(A) }";

// The temporal fields of `policies`, lowered as the engine loads them, and
// the log `trace` (trace text).
struct LoweredCase {
  std::vector<differential::Case::Field> fields;
  Trace trace;
};
LoweredCase lowered_case(const std::string& policies, std::string_view trace) {
  LoweredCase out;
  auto service = api::ServiceSchemaBuilder().event_schema_str(kUnpinnedEvents).build();
  auto schema = api::PolicySchema::from_cedarschema_str(kShareSchema);
  EXPECT_TRUE(service.has_value() && schema.has_value());
  auto set = api::LoweredPolicySet::from_str(policies, *service, *schema);
  if (!set) {
    ADD_FAILURE() << set.error().display();
    return out;
  }
  for (api::TemporalField& f : std::move(*set).into_lowered().relativized_fields) {
    out.fields.push_back({std::move(f.temporal.condition), std::move(f.relativized_operators)});
  }
  auto events = interpreter::log_parse::parse_trace(trace);
  EXPECT_TRUE(events.has_value()) << events.error().message;
  if (events) {
    for (Event& e : *events) out.trace.push(std::move(e));
  }
  return out;
}

std::string when(const std::string& action, const std::string& condition) {
  return fmt::format("permit(principal, action == Action::\"{}\", resource) when {{ temporal {{ {} }} }};\n", action,
                     condition);
}

// Decides every field of `c` after each event of its log with `program`
// and the reference, as the engine does: the first disagreement, or none.
// `held` counts the fields that held, `decided` the decisions.
std::optional<std::string> decide_all(Program& program, const LoweredCase& c, int& held, int& decided) {
  for (const differential::Case::Field& f : c.fields) program.add_operators(f.condition, f.operators);
  LogIndex index;
  Trace log;
  for (const auto& e : c.trace.events) {
    log.push(e);
    const std::size_t now = log.size() - 1;
    const interpreter::eval::Env env = interpreter::eval::request_env(log, now);
    for (std::size_t k = 0; k < c.fields.size(); ++k) {
      const Condition& field = c.fields[k].condition;
      const bool want = interpreter::eval::eval_condition(log, now, env, field);
      if (fast::eval_condition(program, log, index, now, env, field) != want) {
        return fmt::format("field {} at timepoint {}: reference {}", k, now, want);
      }
      held += want;
      ++decided;
    }
  }
  return std::nullopt;
}

// The shape texts the program's aggregates share stores by, and the stores
// of shared matches made so far.
std::pair<std::size_t, std::uint64_t> shared_stores(Program& program) {
  fast::Work made;
  program.state().kept.matches.add_work(made);
  return {program.state().kept.shape_texts.size(), made.kept_made};
}

constexpr const char* kView = "Action::\"view\"::request";
constexpr const char* kShare = "Action::\"share\"::request";

// `head` over `body` within `window`: `body` reads the binder named in it as
// `{}` (a view's input.n) beside a view with the value the request asks
// about, a request key.
std::string asked(const std::string& head, const std::string& window, const std::string& a,
                  const std::string& tail = "") {
  return fmt::format("({} where formerly within {} ({}{{input.n: {}}} && {}{{input.n: context.input.n}}{}))", head,
                     window, kView, a, kView, tail);
}

std::string view(std::int64_t at, std::int64_t n, std::int64_t asked_about) {
  return fmt::format("@{} request_context(input: {{n: {}}}) Action::\"view\"::request(input: {{n: {}}})\n", at,
                     asked_about, n);
}

// A store started at the call by a request key's value first seen after
// matching events were logged, read by the shorter window first: a document
// shared with the principal in the last 2 minutes, and exactly one in the
// last day (shared at @1000 and @1200, viewed at @1300); and a value a
// request asks about first after a view with it was logged, counted,
// summed and counted in pairs.
TEST(WindowedAggregates, WindowsThatShareMatchesCountEachCombinationOnce) {
  auto shared = [](const char* d, const char* window) {
    return fmt::format(
        "(count for ({}: Doc). where formerly within {} {}{{callerResource: {}, input.with: principal}})", d, window,
        kShare, d);
  };
  std::string share_trace;
  for (const int at : {1000, 1200}) {
    share_trace += fmt::format(
        "@{} scope(principal: User::\"alice\", resource: Doc::\"d1\") request_context(input: {{with: User::\"bob\"}}) "
        "{}(callerPrincipal: User::\"alice\", callerResource: Doc::\"d1\", input: {{with: User::\"bob\"}})\n",
        at, kShare);
  }
  share_trace +=
      "@1300 scope(principal: User::\"bob\", resource: Doc::\"d1\") "
      "Action::\"view\"::request(callerPrincipal: User::\"bob\", callerResource: Doc::\"d1\")\n";
  const std::string value_trace = view(1000, 3, 5) + view(1018, 3, 3);
  const std::string pairs = fmt::format(" && formerly within 1h {}{{input.n: x}}", kView);
  struct Row {
    const char* name;
    std::string condition;
    const std::string& trace;
  };
  const std::vector<Row> rows = {
      {"documents", fmt::format("{} >= 1 && {} == 1", shared("d", "2m"), shared("e", "1d")), share_trace},
      {"documents, the longer window first", fmt::format("{} == 1 && {} >= 1", shared("e", "1d"), shared("d", "2m")),
       share_trace},
      {"values",
       fmt::format("{} >= 0 && {} < 2", asked("count for (a: Long).", "10s", "a"),
                   asked("count for (b: Long).", "3600s", "b")),
       value_trace},
      {"a sum",
       fmt::format("{} >= 0 && {} == 3", asked("sum a for (a: Long).", "10s", "a"),
                   asked("sum b for (b: Long).", "3600s", "b")),
       value_trace},
      {"pairs",
       fmt::format("{} >= 0 && {} == 1", asked("count for (a: Long), (x: Long).", "10s", "a", pairs),
                   asked("count for (b: Long), (x: Long).", "3600s", "b", pairs)),
       value_trace},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const LoweredCase c = lowered_case(when("view", row.condition), row.trace);
    ASSERT_EQ(c.fields.size(), 1U);
    const std::size_t last = c.trace.size() - 1;
    EXPECT_TRUE(interpreter::eval::eval_condition(c.trace, last, interpreter::eval::request_env(c.trace, last),
                                                  c.fields[0].condition));
    Program program;
    int held = 0, decided = 0;
    const std::optional<std::string> failure = decide_all(program, c, held, decided);
    EXPECT_FALSE(failure.has_value()) << *failure;
    // One store for both aggregates, made for the first value asked about
    // and again for the one asked about last.
    EXPECT_EQ(shared_stores(program), std::make_pair(std::size_t{1}, std::uint64_t{2}));
  }
}

// Under a budget of 0 or 4 KiB, which drops the stores of shared matches
// after every call here, each call starts them afresh, read by the shorter
// window first; on a monotone log whose requests carry their inputs as their
// context, over three values, for a count, a sum, a count of a value asked
// about and a count of pairs (and under the default budget, which keeps
// them).
TEST(WindowedAggregates, WindowsThatShareMatchesCountEachCombinationOnceUnderABudget) {
  const std::string pairs = fmt::format(" && formerly within 1h {}{{input.n: x}}", kView);
  auto plain = [](const std::string& head, const char* window, const char* a) {
    return fmt::format("({} where formerly within {} {}{{input.n: {}}})", head, window, kView, a);
  };
  const std::vector<std::string> conditions = {
      fmt::format("{} >= 0 && {} <= 2", plain("count for (a: Long).", "10s", "a"),
                  plain("count for (b: Long).", "1h", "b")),
      fmt::format("{} >= 0 && {} <= 2", plain("sum a for (a: Long).", "10s", "a"),
                  plain("sum b for (b: Long).", "1h", "b")),
      fmt::format("{} >= 0 && {} < 1", asked("count for (a: Long).", "10s", "a"),
                  asked("count for (b: Long).", "1h", "b")),
      fmt::format("{} >= 0 && {} <= 3", asked("count for (a: Long), (x: Long).", "10s", "a", pairs),
                  asked("count for (b: Long), (y: Long).", "1h", "b",
                        fmt::format(" && formerly within 1h {}{{input.n: y}}", kView))),
  };
  std::string policies;
  for (const std::string& c : conditions) policies += when("view", c);
  // Steps of 0 to 30 minutes: the hour holds a few events, ten seconds at
  // most the newest ones.
  std::string trace;
  std::uint64_t state = 11;
  std::int64_t at = 0;
  for (int k = 0; k < 120; ++k) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    at += std::array<std::int64_t, 5>{0, 5, 60, 900, 1800}[(state >> 33) % 5];
    const auto n = static_cast<std::int64_t>((state >> 50) % 3);
    trace += view(at, n, n);
  }
  const LoweredCase c = lowered_case(policies, trace);
  ASSERT_EQ(c.fields.size(), conditions.size());
  for (const std::size_t budget : {std::size_t{0}, std::size_t{4096}, Program::kDefaultKeptBytes}) {
    SCOPED_TRACE(::testing::Message() << "budget " << budget);
    Program program;
    program.set_kept_bytes(budget);
    int held = 0, decided = 0;
    const std::optional<std::string> failure = decide_all(program, c, held, decided);
    EXPECT_FALSE(failure.has_value()) << *failure;
    EXPECT_GT(held, 0);
    EXPECT_LT(held, decided);
    // Each pair of aggregates shares one store, made again at every call
    // under the small budgets.
    const auto [shapes, made] = shared_stores(program);
    EXPECT_EQ(shapes, conditions.size());
    EXPECT_GE(made, budget == Program::kDefaultKeptBytes ? conditions.size() : static_cast<std::size_t>(decided));
  }
}

// With the front of shared matches cut on every call, the projections left
// are numbered afresh once those cut away come to half as many; the first
// of them keeps its id, and a combination of values matched again later
// must be found under it, not counted as another. A value seen with two
// documents in an hour, then with one of them three times an hour and more
// later: the cut at the fourth event drops the first two and keeps the one
// projection in the window at id 0, and the fifth event matches it again.
// As a count and a sum over the value and the document, and as two counts
// over one body asked about by the request whose binders' names change
// places; under budgets of 0 (every store made again at each call), 4 KiB
// and the default.
TEST(WindowedAggregates, ProjectionsNumberedAfreshAfterACutAreFoundAgain) {
  auto doc_view = [](std::int64_t at, const char* doc) {
    return fmt::format(
        "@{} scope(principal: User::\"u\", resource: Doc::\"{}\") request_context(input: {{n: 1}}) "
        "{}(callerPrincipal: User::\"u\", callerResource: Doc::\"{}\", input: {{n: 1}})\n",
        at, doc, kView, doc);
  };
  std::string trace;
  for (const auto& [at, doc] : std::vector<std::pair<std::int64_t, const char*>>{
           {0, "d1"}, {1000, "d0"}, {8000, "d1"}, {9000, "d1"}, {10000, "d1"}}) {
    trace += doc_view(at, doc);
  }
  auto by_doc = [](const char* head, const char* a, const char* d, const char* asked_about) {
    return fmt::format("({}. where formerly within 1h ({}{{input.n: {}, callerResource: {}}}{}))", head, kView, a, d,
                       asked_about);
  };
  const std::string asked_about = fmt::format(" && {}{{input.n: context.input.n}}", kView);
  const std::vector<std::string> conditions = {
      fmt::format("{} < 2", by_doc("count for (a: Long), (d: Doc)", "a", "d", "")),
      fmt::format("{} < 2", by_doc("sum a for (a: Long), (d: Doc)", "a", "d", "")),
      fmt::format("{} < 2 && {} >= 1", by_doc("count for (b: Long), (z: Doc)", "b", "z", asked_about.c_str()),
                  by_doc("count for (c: Long), (b: Doc)", "c", "b", asked_about.c_str())),
  };
  Program::Tuning every_call;
  every_call.aggregate_cut_from = 1;
  for (const std::string& condition : conditions) {
    const LoweredCase c = lowered_case(when("view", condition), trace);
    ASSERT_EQ(c.fields.size(), 1U);
    for (const std::size_t budget : {std::size_t{0}, std::size_t{4096}, Program::kDefaultKeptBytes}) {
      SCOPED_TRACE(::testing::Message() << condition << ", budget " << budget);
      Program program;
      program.set_kept_bytes(budget);
      program.set_tuning(every_call);
      int held = 0, decided = 0;
      const std::optional<std::string> failure = decide_all(program, c, held, decided);
      EXPECT_FALSE(failure.has_value()) << *failure;
      // False at the second event (two documents), true from the third on.
      EXPECT_EQ(held, 4);
      // A budget of 0 drops the matches after every call, before any cut.
      EXPECT_EQ(program.state().kept.edges.renumbered_in_place > 0, budget != 0);
    }
  }
}

// Programs of several aggregates over one body that differ in their windows
// and binders' names (counts of values and pairs, sums, distinct timepoints),
// with values first asked about after events with them were logged, under
// budgets of 0, 4 KiB and the default; and with the front of what they keep
// cut on every call.
TEST(WindowedAggregates, AgreeWithTheReferenceOnAggregatesThatShareTheirMatches) {
  Program::Tuning every_call;
  every_call.aggregate_cut_from = 1;
  const Program::Tuning* cut = &every_call;
  for (const Program::Tuning* tuning : {static_cast<const Program::Tuning*>(nullptr), cut}) {
    const differential::Summary s = differential::run(1, tuning ? slices::length(150, 40) : slices::length(400, 100),
                                                      differential::Family::Aggregates, tuning);
    for (const std::string& f : s.failures) ADD_FAILURE() << (tuning ? "front cut: " : "") << f;
    EXPECT_GT(s.small_budget, 0U);
    EXPECT_LT(s.small_budget, s.cases);
    EXPECT_GT(s.held, 0U);
    EXPECT_LT(s.held, s.decisions);
  }
}

// Aggregates of one shape over windows of four lengths (counts and sums of
// values) are counted from the one index of their shared matches, whatever
// the window: none keeps a cursor of its own, on a monotone clock and after
// one event far ahead, which lies between the two runs of every later
// window until it is cut; the index goes back over that one entry's
// projections (counted as entries read, a few a call), and each count is
// the reference's.
TEST(WindowedAggregates, WindowsOfOneShapeAreCountedFromOneIndex) {
  auto p = [](Term n) { return pred("P", {arg("n", std::move(n))}); };
  std::vector<Condition> conds;
  for (const std::int64_t w : {4, 9, 15, 30}) {
    conds.push_back(cmp(count({binder("v", {"Long"})}, formerly(p(var("v")), within(w))), CmpOp::Ge, lng(3)));
    conds.push_back(cmp(sum("v", {binder("v", {"Long"})}, formerly(p(var("v")), within(w))), CmpOp::Gt, lng(6)));
  }
  constexpr std::size_t kEvents = 70, kAhead = 40;
  Program program;
  LogIndex index;
  Trace log;
  Work after_ahead;
  std::size_t calls_after = 0;
  std::vector<int> held(conds.size(), 0);
  for (std::size_t k = 0; k < kEvents; ++k) {
    Event e = Event::from_action_parts({"A"}, "P", "k");
    e.timestamp = k == kAhead ? 1000000000 : static_cast<std::int64_t>(10 + k);
    e.data.fields.emplace("n", Value::long_value(static_cast<std::int64_t>(k % 5)));
    log.push(std::move(e));
    const std::size_t now = log.size() - 1;
    const Env env = interpreter::eval::request_env(log, now);
    if (k == kAhead + 1) after_ahead = program.work();
    for (std::size_t c = 0; c < conds.size(); ++c) {
      const bool want = interpreter::eval::eval_condition(log, now, env, conds[c]);
      ASSERT_EQ(fast::eval_condition(program, log, index, now, env, conds[c]), want)
          << "condition " << c << " at " << now;
      held[c] += want;
      calls_after += k > kAhead;
    }
  }
  for (std::size_t c = 0; c < conds.size(); ++c) {
    EXPECT_GT(held[c], 0) << "condition " << c;
    EXPECT_LT(held[c], static_cast<int>(kEvents)) << "condition " << c;
  }
  const fast::detail::KeptStores& kept = program.state().kept;
  EXPECT_EQ(kept.matches.size(), 2U) << "one for the counts, one for the sums";
  EXPECT_EQ(kept.windows.size(), 0U) << "no window keeps a cursor";
  const Work work = program.work() - after_ahead;
  EXPECT_GT(work.entries_read, 0U) << "the entry far ahead lies between the runs";
  EXPECT_LE(work.entries_read, 2 * calls_after);
}

// Counts of pairs that differ only in the window of their inner `formerly`,
// `(count for (p), (q). where formerly within 40 (P{n: p} && formerly
// within V Q{n: q})) >= 8` for six V, keep the matches of their own inner
// window each (a pair's matches at a timepoint are those of its own V: the
// inner window is part of the shape, and the counts differ between the
// shortest V and the longest), and cost together what each costs in a
// program of its own, no more: every work count and the most bytes kept are
// at most the sums of theirs (measured: equal, 5,675 evaluations, 1,876
// entries read, 599 entries added; 156,576 bytes against 158,240), also
// over a clock with one event far ahead, where each inner window's state
// asks the log index what to keep on every call (measured: equal, 400 tree
// blocks, 12,350 entries read; with the index's answers remembered for four
// window lengths only, the six pushed one another's out and searched on
// every call: 14,385 blocks, and 5,318 entries read from the shorter lists
// those searches left). So what such fields keep and do is bounded by what
// their own windows hold, each.
TEST(WindowedAggregates, PairsThatDifferInTheirInnerWindowCostWhatEachCostsAlone) {
  std::vector<Condition> conds;
  for (const std::int64_t v : {2, 3, 4, 5, 6, 7}) {
    conds.push_back(
        cmp(count({binder("p", {"Long"}), binder("q", {"Long"})},
                  formerly(and_(pred("P", {arg("n", var("p"))}), formerly(pred("Q", {arg("n", var("q"))}), within(v))),
                           within(40))),
            CmpOp::Ge, lng(8)));
  }
  constexpr std::size_t kEvents = slices::length(400, 200);
  bool ahead = false;  // one event halfway far ahead of the others
  // The most bytes kept after a call; `held`, by event, which conditions
  // held.
  auto replay = [&](std::span<const Condition> decided, Program& program, std::vector<std::uint64_t>& held) {
    LogIndex index;
    Trace log;
    std::size_t most = 0;
    std::uint64_t state = 11;
    std::int64_t ts = 0;
    held.assign(kEvents, 0);
    for (std::size_t k = 0; k < kEvents; ++k) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      Event e = Event::from_action_parts({"A"}, (state >> 40) % 3 == 0 ? "Q" : "P", "k");
      ts += static_cast<std::int64_t>((state >> 20) % 4);
      e.timestamp = ahead && k == kEvents / 2 ? ts + 1000000 : ts;
      e.data.fields.emplace("n", Value::long_value(static_cast<std::int64_t>((state >> 50) % 10)));
      log.push(std::move(e));
      const std::size_t now = log.size() - 1;
      const Env env = interpreter::eval::request_env(log, now);
      for (std::size_t c = 0; c < decided.size(); ++c) {
        const bool want = interpreter::eval::eval_condition(log, now, env, decided[c]);
        EXPECT_EQ(fast::eval_condition(program, log, index, now, env, decided[c]), want) << "at " << now;
        held[k] |= std::uint64_t{want} << c;
      }
      most = std::max(most, program.kept_bytes());
    }
    return most;
  };
  for (const bool clock_ahead : {false, true}) {
    SCOPED_TRACE(clock_ahead ? "one event far ahead" : "monotone");
    ahead = clock_ahead;
    Program together;
    std::vector<std::uint64_t> held;
    const std::size_t together_bytes = replay(conds, together, held);
    EXPECT_TRUE(std::ranges::any_of(held, [&](std::uint64_t h) { return (h & 1) != ((h >> (conds.size() - 1)) & 1); }))
        << "the shortest and the longest inner window count alike at every event";
    EXPECT_EQ(together.state().kept.matches.size(), conds.size()) << "each pair count keeps its own matches";
    Work alone;
    std::size_t alone_bytes = 0;
    for (const Condition& c : conds) {
      Program own;
      std::vector<std::uint64_t> own_held;
      alone_bytes += replay(std::span(&c, 1), own, own_held);
      for (const fast::WorkCount& count : fast::kWorkCounts) alone.*count.member += own.work().*count.member;
    }
    EXPECT_GT(alone.entries_added, 0U);
    for (const fast::WorkCount& count : fast::kWorkCounts) {
      EXPECT_LE(together.work().*count.member, alone.*count.member) << count.name;
    }
    EXPECT_LE(together_bytes, alone_bytes);
  }
}

// Counts of pairs that differ in their threshold and outer window only,
// `(count for (p), (q). where formerly within W (P{n: p} && formerly within
// 6 Q{n: q})) >= T`, share one shape: whichever of them takes a timepoint
// in (each counts the windows of late events apart, at what they hold, and
// puts timepoints in front of the kept matches when a window reaches back),
// the timepoints are matched through one where body, so the history of the
// inner `formerly` is brought up to date once, not once per field. On a
// clock of which one event in eight is late by 300 s, far behind what the
// matches keep (cut from 8 entries on), the six fields together add the
// entries that the first of them adds alone (measured: 191 and 191; each
// field through its own body: 501).
TEST(WindowedAggregates, AggregatesOfOneShapeMatchThroughOneBody) {
  auto pairs = [](std::int64_t window, std::int64_t threshold) {
    return cmp(
        count({binder("p", {"Long"}), binder("q", {"Long"})},
              formerly(and_(pred("P", {arg("n", var("p"))}), formerly(pred("Q", {arg("n", var("q"))}), within(6))),
                       within(window))),
        CmpOp::Ge, lng(threshold));
  };
  // Thresholds 2 .. 5 over one window, and two more windows; the first
  // field is the shape's first aggregate.
  std::vector<Condition> conds;
  for (const std::int64_t t : {2, 3, 4, 5}) conds.push_back(pairs(40, t));
  conds.push_back(pairs(30, 3));
  conds.push_back(pairs(50, 4));
  constexpr std::size_t kEvents = slices::length(600, 300);
  auto replay = [&](std::span<const Condition> decided, std::uint64_t& others) {
    Program program;
    Program::Tuning tuning;
    tuning.aggregate_cut_from = 8;
    program.set_tuning(tuning);
    LogIndex index;
    Trace log;
    std::uint64_t state = 3;
    std::int64_t ts = 0;
    for (std::size_t k = 0; k < kEvents; ++k) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      Event e = Event::from_action_parts({"A"}, (state >> 40) % 3 == 0 ? "Q" : "P", "k");
      ts += static_cast<std::int64_t>((state >> 20) % 4);
      e.timestamp = k % 8 == 7 ? ts - 300 : ts;
      e.data.fields.emplace("n", Value::long_value(static_cast<std::int64_t>((state >> 50) % 6)));
      log.push(std::move(e));
      EXPECT_TRUE(fast::test_fixtures::agrees_at_newest(program, index, log, decided))
          << "after " << k + 1 << " events";
    }
    others = program.state().kept.edges.matched_for_shape;
    return program.work();
  };
  std::uint64_t by_others = 0, alone = 0;
  const Work together = replay(conds, by_others);
  const Work first = replay(std::span(conds.data(), 1), alone);
  EXPECT_GT(by_others, 0U) << "the other fields' calls take timepoints in";
  EXPECT_EQ(alone, 0U);
  EXPECT_GT(first.entries_added, 0U);
  EXPECT_LE(together.entries_added, first.entries_added);
}

// Over two clocks far apart, taking turns, a window of either holds every
// other timepoint, more between its runs than the index goes back over: the
// aggregates of one shape and two windows keep a cursor each (one shared by
// both would be moved back and forth between them), which read together
// what they read in programs of their own.
TEST(WindowedAggregates, DistinctWindowsBetweenManyRunsKeepACursorEach) {
  auto p = [](Term n) { return pred("P", {arg("n", std::move(n))}); };
  const std::vector<Condition> conds{
      cmp(count({binder("v", {"Long"})}, formerly(p(var("v")), within(14))), CmpOp::Ge, lng(2)),
      cmp(count({binder("w", {"Long"})}, formerly(p(var("w")), within(40))), CmpOp::Ge, lng(4)),
  };
  auto replay = [&](Program& program, std::span<const Condition> decided) {
    LogIndex index;
    Trace log;
    for (std::size_t k = 0; k < 60; ++k) {
      Event e = Event::from_action_parts({"A"}, "P", "k");
      e.timestamp = static_cast<std::int64_t>(10 + k) + (k % 2 == 1 ? 5000 : 0);
      e.data.fields.emplace("n", Value::long_value(static_cast<std::int64_t>(k % 7)));
      log.push(std::move(e));
      ASSERT_TRUE(fast::test_fixtures::agrees_at_newest(program, index, log, decided))
          << "after " << k + 1 << " events";
    }
  };
  Program both;
  replay(both, conds);
  EXPECT_EQ(both.state().kept.windows.size(), 2U);
  std::uint64_t apart = 0;
  for (const Condition& c : conds) {
    Program own;
    replay(own, std::span(&c, 1));
    apart += own.work().entries_read;
  }
  EXPECT_GT(apart, 0U);
  EXPECT_EQ(both.work().entries_read, apart);
}

// A window that reaches back before what its shared matches keep has the
// timepoints before them matched and put in front, each once: a window of
// 3 s asked from the 21st event on keeps the timepoints from the 18th; one
// of 30 s, asked at the 40th, reaches back to the 10th, and its call takes
// in the eight between, nothing more.
TEST(WindowedAggregates, AWindowBeforeTheKeptMatchesTakesInWhatLiesBeforeThemOnce) {
  auto p = [](Term n) { return pred("P", {arg("n", std::move(n))}); };
  const Condition shorter = cmp(count({binder("v", {"Long"})}, formerly(p(var("v")), within(3))), CmpOp::Ge, lng(2));
  const Condition longer = cmp(count({binder("v", {"Long"})}, formerly(p(var("v")), within(30))), CmpOp::Ge, lng(2));
  Program program;
  LogIndex index;
  Trace log;
  for (std::size_t k = 0; k < 40; ++k) {
    Event e = Event::from_action_parts({"A"}, "P", "k");
    e.timestamp = static_cast<std::int64_t>(10 + k);
    e.data.fields.emplace("n", Value::long_value(static_cast<std::int64_t>(k % 3)));
    log.push(std::move(e));
    const std::size_t now = log.size() - 1;
    const Env env = interpreter::eval::request_env(log, now);
    if (k >= 20) {
      ASSERT_EQ(fast::eval_condition(program, log, index, now, env, shorter),
                interpreter::eval::eval_condition(log, now, env, shorter));
    }
    if (k == 39) {
      const Work before = program.work();
      ASSERT_EQ(fast::eval_condition(program, log, index, now, env, longer),
                interpreter::eval::eval_condition(log, now, env, longer));
      EXPECT_EQ((program.work() - before).scanned, 8U) << "the timepoints 9 to 16, before the kept 17 to 39";
    }
  }
}

// Counts of the timepoints of one predicate that differ in a literal the log
// carries, `count_within(W, P{n: K}) > 2` for K = 0 .. 49, each keep the
// timepoints of their own value within W: together what one count of every
// value keeps, `count_within(W, P{}) > 2`, plus a fixed state per field, and
// not more as the log grows (steps of 0 to 3 seconds, every value carried,
// about one in fifty events a value's). So also over a clock of which one
// event in ten is late by two windows, whose windows meet a new stretch
// every ten events or so: each field's figures keep the stretches its value
// has timepoints in, not one piece for each stretch its windows met lately.
// And each event is matched by the field of its value only: the fields
// together evaluate no more than the one count of every value.
TEST(WindowedAggregates, CountsOfCarriedLiteralsKeepWhatOneCountOfEveryValueKeeps) {
  constexpr std::int64_t kFields = 50;
  std::int64_t window = 600;
  auto count_of = [&](std::optional<std::int64_t> k) {
    std::vector<extension::temporal::NamedArg> args;
    if (k) args.push_back(arg("n", lng(*k)));
    return cmp(count({binder("t")}, formerly(and_(pred("P", std::move(args)), tp("t")), within(window))), CmpOp::Gt,
               lng(2));
  };
  // The most bytes kept after a call, at the middle of the log and at its
  // end, and the evaluations; one event in `late` (none for 0) is late by
  // two windows.
  struct Kept {
    std::size_t half = 0, end = 0;
    std::uint64_t evaluations = 0;
  };
  auto kept = [&](const std::vector<Condition>& conds, std::uint64_t late) {
    Program program;
    LogIndex index;
    Trace log;
    std::uint64_t state = 5;
    std::int64_t ts = 0;
    Kept out;
    // (Under the sanitizers, 4,000: each field's figures reach the least cut
    // they kept before, 256 timepoints, no sooner than about 12,800.)
    constexpr std::size_t kEvents = slices::length(9000, 4000);
    std::size_t stepped_back = 0;
    for (std::size_t k = 0; k < kEvents; ++k) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      Event e = Event::from_action_parts({"A"}, "P", "k");
      ts += static_cast<std::int64_t>(state >> 62);
      const bool is_late = late != 0 && (state >> 8) % late == 0;
      e.timestamp = is_late ? ts - 2 * window : ts;
      stepped_back += is_late;
      e.data.fields.emplace("n", Value::long_value(static_cast<std::int64_t>((state >> 20) % kFields)));
      log.push(std::move(e));
      const std::size_t now = log.size() - 1;
      const Env env = interpreter::eval::request_env(log, now);
      for (const Condition& c : conds) (void)fast::eval_condition(program, log, index, now, env, c);
      std::size_t& most = k < kEvents / 2 ? out.half : out.end;
      most = std::max(most, program.kept_bytes());
    }
    if (late != 0) {
      EXPECT_GT(stepped_back, kEvents / late / 2) << "the clock steps back often";
    }
    out.evaluations = program.work().evaluations;
    return out;
  };
  // Each clock with the window the fields count over, and what a field may
  // keep beyond one count of every value.
  struct Row {
    std::uint64_t late;
    std::int64_t window;
    std::size_t per_field;
  };
  // Measured, monotone over 600 s: the fields 41,792 then 44,096 bytes, one
  // count of every value 8,864 and 8,864, one field alone 928 and 928 (each
  // field's figures keeping the tuned least, 256 timepoints, instead: 53,024
  // then 78,624, reaching about 50 KiB more once each holds 256). One in ten
  // late, over 15 s (about ten events, so that a window meets one stretch or
  // two): the fields 123,420 then 131,492, one count of every value 5,040
  // and 5,020, one field alone 2,744 and 3,068 (each field keeping a piece
  // of figures for every stretch its windows met in the last 64 calls,
  // instead: 252,616 then 386,416). What stays above the figures the
  // windows need is the vectors' room after a busy stretch, and over the
  // late clock the figures of the stretches of the last call (up to four)
  // and those over every stretch, cut at 16 timepoints at least.
  for (const Row& row : {Row{0, 600, 1024}, Row{10, 15, 3072}}) {
    SCOPED_TRACE(row.late == 0 ? "monotone" : "one in ten late");
    window = row.window;
    std::vector<Condition> literals, copies;
    for (std::int64_t k = 0; k < kFields; ++k) {
      literals.push_back(count_of(k));
      copies.push_back(count_of(std::nullopt));
    }
    const auto [literal_half, literal_end, literal_evaluations] = kept(literals, row.late);
    const auto [every_half, every_end, every_evaluations] = kept(copies, row.late);
    EXPECT_LE(literal_end, every_end + kFields * row.per_field)
        << literal_end << " kept, " << every_end << " by one count of every value";
    // Under the sanitizers the shorter log ends while the vectors of a busy
    // stretch still gain room (late, 6,000 events: 124,696 then 140,560).
    EXPECT_LE(literal_end, literal_half + literal_half / slices::length(8, 4)) << literal_half << " -> " << literal_end;
    // Measured: 27,000 and 27,000 (three an event); late, 42,885 and 68,433.
    EXPECT_LE(literal_evaluations, every_evaluations);
    if (row.late == 0) {
      const auto [one_half, one_end, one_evaluations] = kept({count_of(0)}, row.late);
      EXPECT_LE(one_end, one_half + one_half / 8) << one_half << " -> " << one_end;
      EXPECT_EQ(every_end, every_half);
    }
  }
}

}  // namespace
}  // namespace quorrel::engine
