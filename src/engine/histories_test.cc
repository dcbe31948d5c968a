// The edges of the kept histories where a decision turns on one comparison:
// a gap history started again for a longer inner window, and the entry at
// the first timepoint a timed history or a relativized operator's timed scan
// keeps. Each case reaches its edge by construction, and shows that it did
// by the count of the edge's visits (Edges, work.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "src/api/lower.h"
#include "src/api/service_schema.h"
#include "src/engine/fast_eval.h"
#include "src/engine/run.h"
#include "src/engine/test_length.h"
#include "src/extension/temporal/testing.h"
#include "src/interpreter/eval.h"

namespace quorrel::engine::fast {
namespace {

using namespace extension::temporal::testing;  // NOLINT: the condition builders read as a small language
using extension::temporal::Condition;
using interpreter::Event;

// Two fields that differ only in the inner window of a gap shape, the second
// behind a `write` request, as a policy set writes them: at the read, only
// the first (of the shorter inner window) reaches its `formerly`, and the
// gap history it starts skips the flag, which lies beyond the first's reach
// (60 s + 5 s). At the writes, the second comes to share it: its inner
// window of 200 s holds the flag, so its history must start again, and it
// does not hold. Fields are decided at requests only, as the engine decides
// them (the flag is a response).
TEST(GapHistory, StartsAgainWhenALongerInnerWindowComesLater) {
  constexpr const char* kSchema = R"(
entity User;
entity Doc;
action read, write, flag appliesTo { principal: User, resource: Doc };
)";
  constexpr const char* kPolicies = R"(
permit(principal, action, resource);
forbid(principal, action, resource) when { temporal {
  formerly within 60s (Action::"read"::request{} && !(formerly within 5s Action::"flag"::response{})) } };
forbid(principal, action, resource) when { temporal { Action::"write"::request{} &&
  formerly within 60s (Action::"read"::request{} && !(formerly within 200s Action::"flag"::response{})) } };
)";
  auto schema = api::PolicySchema::from_cedarschema_str(kSchema);
  ASSERT_TRUE(schema.has_value());
  auto set = api::LoweredPolicySet::from_str(kPolicies, api::ServiceSchema::defaults(), *schema);
  ASSERT_TRUE(set.has_value()) << set.error().display();
  api::Lowered lowered = std::move(*set).into_lowered();
  ASSERT_EQ(lowered.relativized_fields.size(), 2u);
  Program program;
  std::vector<std::string> keys;
  for (const api::TemporalField& f : lowered.relativized_fields) {
    program.add_operators(f.temporal.condition, f.relativized_operators);
    for (std::string& key : program.request_keys(f.temporal.condition)) keys.push_back(std::move(key));
  }
  const interpreter::eval::EnvFilter reads(std::move(keys));
  struct Step {
    const char* action;
    const char* kind;
    std::int64_t ts;
    bool second;  // the second field's answer
  };
  const Step steps[] = {
      {"flag", "response", 0, false},
      {"read", "request", 100, false},
      {"write", "request", 101, false},
      {"write", "request", 102, false},
  };
  LogIndex index;
  Trace log;
  for (const Step& step : steps) {
    Event e = Event::builder(fmt::format("Action::{}", step.action), step.kind)
                  .principal("User::\"u\"")
                  .resource("Doc::\"d\"")
                  .build();
    e.timestamp = step.ts;
    log.push(std::move(e));
    if (std::string(step.kind) != "request") continue;
    const std::size_t now = log.size() - 1;
    const Env env = interpreter::eval::request_env(log, now);
    const Env fast_env = interpreter::eval::request_env(log, now, reads);
    for (std::size_t k = 0; k < 2; ++k) {
      const Condition& cond = lowered.relativized_fields[k].temporal.condition;
      const bool want = interpreter::eval::eval_condition(log, now, env, cond);
      EXPECT_EQ(eval_condition(program, log, index, now, fast_env, cond), want) << "field " << k << " at @" << step.ts;
      if (k == 1) {
        EXPECT_EQ(want, step.second) << "at @" << step.ts;
      }
    }
  }
  EXPECT_EQ(program.state().kept.edges.gap_restarts, 1u);
}

// An event of action A::"<action>" (kind k) of the principal User::"u".
Event event_of(const char* action, std::int64_t ts) {
  Event event = Event::from_action_parts({"A"}, action, "k");
  event.timestamp = ts;
  event.data.fields.emplace("callerPrincipal", Value::entity("User", "u"));
  event.scope.principal = Value::entity("User", "u");
  return event;
}

// Over a log that is not monotone, a timed history and a relativized
// operator's timed scan drop the deciding timepoints before the first one
// they keep (LogIndex::keep_from), and keep the one at it: a later request
// whose window holds that one and nothing before it is answered from it.
// The log: R at 0 and -1 (the clock steps back once, by a second), then P
// every 20 s from 1000, each decided at the newest timepoint. Moved on
// every call, the first timepoint kept is 0 until P at 1040 brings the clock
// (the lower middle of the last eight timestamps) to 1000, and it becomes
// P at 1000, which both states hold. Then R at 1002, above the clock (so
// nothing is later than it was): its window of 10 s holds P at 1000 alone.
TEST(TimedHistory, KeepsTheEntryAtItsFirstTimepointKept) {
  using event_schema::relativize::RelativizedOperator;
  using Box = RelativizedOperator::CondBox;
  const Condition p = pred("P", {arg("callerPrincipal", scope({"principal"}))});
  const Condition mu = or_(p, pred("Q", {arg("callerPrincipal", scope({"principal"}))}));
  const RelativizedOperator previous_op{RelativizedOperator::Kind::Previous,
                                        Box(relativized_previous(mu, p, within(10))),
                                        within(10),
                                        Box(mu),
                                        Box(p),
                                        std::nullopt};
  const Condition history = formerly(pred("P"), within(10));
  struct Row {
    const char* name;
    const Condition* cond;
    std::uint64_t Edges::*edge;
  };
  const Row rows[] = {
      {"a timed history", &history, &Edges::history_first_kept},
      {"a relativized operator's timed scan", previous_op.node.get(), &Edges::scan_first_kept},
  };
  for (const Row& row : rows) {
    Program program;
    Program::Tuning tuning;
    tuning.keep_from_serves = 1;
    program.set_tuning(tuning);
    program.add_operators(*previous_op.node, std::span(&previous_op, 1));
    LogIndex index;
    Trace log;
    bool answer = false;
    for (const auto& [action, ts] : std::vector<std::pair<const char*, std::int64_t>>{
             {"R", 0}, {"R", -1}, {"P", 1000}, {"P", 1020}, {"P", 1040}, {"R", 1002}}) {
      log.push(event_of(action, ts));
      const std::size_t now = log.size() - 1;
      const Env env = interpreter::eval::request_env(log, now);
      answer = eval_condition(program, log, index, now, env, *row.cond);
      ASSERT_EQ(answer, interpreter::eval::eval_condition(log, now, env, *row.cond)) << row.name << " at @" << ts;
    }
    EXPECT_TRUE(answer) << row.name;
    EXPECT_GE(program.state().kept.edges.*row.edge, 1u) << row.name;
  }
}

// Fields `formerly` over the whole log of a body with a negated or a plain
// inner `formerly` share the gaps of their body while the log is monotone;
// at the clock's first step back, fields that differ in the inner window go
// on sharing a history made from the first timepoints where their bodies
// held (gaps.cc, G8), and a field alone in its shape takes over with a
// history of its own made from its first one and from how far the gaps were
// followed (G5): neither takes in the log again. The log: P at every second
// from 1000, Q in place of every third, so that the gaps run 0, 1, 2 (a
// body under a negated window of 2 or more holds nowhere, and a history
// made afresh would take in every timepoint); after 150 events the clock
// steps back by 100 s, and goes on with Q alone (where no body holds) past
// the first timepoints where the bodies held, so that each field's answer
// turns where its own first one lies.
TEST(GapHistory, HandsOverToTheNodesHistoriesWhenTheClockStepsBack) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  auto field = [&](bool negated, std::int64_t v) {
    Condition held = formerly(pred("Q"), within(v));
    if (negated) held = not_(std::move(held));
    return formerly(and_(pred("P"), std::move(held)), within(kMax));
  };
  struct Row {
    const char* name;
    std::vector<std::pair<bool, std::int64_t>> fields;  // negated, and the inner window
    bool shared;                                        // whether they go on sharing (else each hands over)
  };
  const Row rows[] = {
      {"fields that differ in the inner window",
       {{true, -1}, {true, 0}, {true, 1}, {true, 2}, {true, 5}, {false, 0}, {false, 2}},
       true},
      {"a field alone in its shape", {{true, 2}}, false},
      {"a plain field alone in its shape", {{false, 0}}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<Condition> conds;
    for (const auto& [negated, v] : row.fields) conds.push_back(field(negated, v));
    Program program;
    LogIndex index;
    Trace log;
    constexpr int kEvents = 150;
    for (int k = 0; k < kEvents + 120; ++k) {
      log.push(event_of(k % 3 == 0 || k >= kEvents ? "Q" : "P", k < kEvents ? 1000 + k : 900 + k - kEvents));
      const std::size_t now = log.size() - 1;
      const Env env = interpreter::eval::request_env(log, now);
      const Work before = program.work();
      for (std::size_t c = 0; c < conds.size(); ++c) {
        ASSERT_EQ(eval_condition(program, log, index, now, env, conds[c]),
                  interpreter::eval::eval_condition(log, now, env, conds[c]))
            << "field " << c << " after " << k + 1 << " events";
      }
      // Every field takes over at the step: none takes in the log again.
      if (k == kEvents) {
        EXPECT_LT((program.work() - before).scanned, std::uint64_t{kEvents});
      }
    }
    const Edges& edges = program.state().kept.edges;
    if (row.shared) {
      EXPECT_EQ(edges.gap_handovers, 0u);
      EXPECT_GE(edges.gap_timed_least, conds.size());
    } else {
      EXPECT_GE(edges.gap_handovers, conds.size());
    }
  }
}

// Fields that differ only in the window of a root `formerly` share its
// history (windows as its parameters), and the nodes it holds are asked
// from that one history's scan, oldest first, whichever field brings it up
// to date: copies of a held node in those fields keep one history too (as
// two deep, the copies a held copy holds), on a clock that goes back as
// much as on one that does not. Four fields of outer windows 6 to 12 s
// cost no more, in histories made, bytes kept and timepoints scanned, than
// four copies of the field of the widest window: a held copy with a
// history of its own in each field would make and keep one per field. The
// log, 2 s apart, every seventh event 30 s late: Q, then P where the body
// holds, then P where it does not at ages 6, 10 and 12 s of the last one
// that did, so that each field in turn, the widest first, finds nothing
// within its window among what is kept (the wider ones answer from it) and
// takes in the new timepoints, asking its own held copies there.
TEST(HeldHistory, CopiesHeldByFieldsThatShareTheirHistoryShareTheirs) {
  struct Row {
    const char* name;
    Condition (*make)(std::int64_t outer);
    std::uint64_t held;  // held nodes per field
  };
  const Row rows[] = {
      {"a held formerly",
       [](std::int64_t outer) { return formerly(and_(pred("P"), formerly(pred("Q"), within(5))), within(outer)); }, 1},
      {"a held negated formerly",
       [](std::int64_t outer) {
         return formerly(and_(pred("P"), not_(formerly(pred("Q"), within(5)))), within(outer));
       },
       1},
      {"a held formerly two deep",
       [](std::int64_t outer) {
         return formerly(formerly(and_(pred("P"), formerly(pred("Q"), within(5))), within(4)), within(outer));
       },
       2},
  };
  const char* const actions[] = {"Q", "P", "R", "R", "P", "R", "P", "P"};
  struct Measured {
    Work work;
    std::size_t kept_bytes = 0;
    std::uint64_t held_shared = 0;
  };
  auto measure = [&](const std::vector<Condition>& fields, bool monotone) {
    Program program;
    LogIndex index;
    Trace log;
    Measured out;
    for (int k = 0; k < 150; ++k) {
      log.push(event_of(actions[k % 8], 1000 + 2 * k - (!monotone && k % 7 == 6 ? 30 : 0)));
      const std::size_t now = log.size() - 1;
      const Env env = interpreter::eval::request_env(log, now);
      for (std::size_t c = 0; c < fields.size(); ++c) {
        EXPECT_EQ(eval_condition(program, log, index, now, env, fields[c]),
                  interpreter::eval::eval_condition(log, now, env, fields[c]))
            << "field " << c << " at " << now;
      }
      out.kept_bytes = std::max(out.kept_bytes, program.kept_bytes());
    }
    out.work = program.work();
    out.held_shared = program.state().kept.edges.held_shared;
    return out;
  };
  constexpr std::int64_t kOuter[] = {12, 10, 8, 6};
  for (const Row& row : rows) {
    for (const bool monotone : {false, true}) {
      SCOPED_TRACE(fmt::format("{}, {}", row.name, monotone ? "monotone" : "going back"));
      std::vector<Condition> differ, copies;
      for (const std::int64_t outer : kOuter) {
        differ.push_back(row.make(outer));
        copies.push_back(row.make(kOuter[0]));
      }
      const Measured apart = measure(differ, monotone);
      const Measured alike = measure(copies, monotone);
      // Going back, every field's held copies are asked (on the monotone
      // clock the gaps of the roots' bodies serve the first two shapes).
      if (!monotone) {
        EXPECT_EQ(apart.held_shared, row.held * std::size(kOuter));
      }
      EXPECT_LE(apart.work.kept_made, alike.work.kept_made);
      // Within an eighth: a shorter window stops the shared scan at other
      // timepoints, and the lists grow in other steps. A history per field
      // for each held copy takes in more than half as much again.
      EXPECT_LE(apart.kept_bytes, alike.kept_bytes + alike.kept_bytes / 8);
      EXPECT_LE(apart.work.scanned, alike.work.scanned + alike.work.scanned / 8);
    }
  }
}

// Fields `formerly W (P && formerly M Q{n: L})` that differ in the literal
// L are distinct conditions: the Q each one's held `formerly` finds are
// those of its own value, so where the log carries each value the fields'
// answers differ. Over a clock that goes back they share one gap history
// keyed by the literal (keyed_gaps.cc, K6 to K8), which keeps per
// deciding timepoint the keys it serves. What they keep and do together is
// bounded by what their own windows hold, each: every work count and the
// most bytes kept are at most the sums of those of each field decided in a
// program of its own (entries read within twice that, below). Fields that
// differ in W and M only share the gaps of their body (gaps.cc, G7), and
// read per call what the entries within their windows hold, which
// the same sums bound. The log: P, Q and R at random, n in 0 to 5, 0 to 3 s
// apart, on three clocks: one step back by 60 s, every tenth event late by
// 40 s, and odd events 25 s ahead.
TEST(HeldHistory, FieldsThatDifferInAHeldFormerlyCostWhatEachCostsAlone) {
  auto field = [](std::int64_t outer, std::int64_t inner, std::int64_t n) {
    return formerly(and_(pred("P"), formerly(pred("Q", {arg("n", lng(n))}), within(inner))), within(outer));
  };
  struct Row {
    const char* name;
    std::vector<Condition> fields;
    bool keyed;  // whether the fields differ in the literal
  };
  std::vector<Row> rows;
  rows.push_back({"inner literal", {}, true});
  rows.push_back({"outer window and inner literal", {}, true});
  rows.push_back({"every parameter", {}, true});
  rows.push_back({"outer and inner window", {}, false});
  for (std::int64_t k = 0; k < 6; ++k) {
    rows[0].fields.push_back(field(20, 8, k));
    rows[1].fields.push_back(field(14 + 2 * k, 8, k));
    rows[2].fields.push_back(field(14 + 2 * k, 4 + k, k));
    rows[3].fields.push_back(field(14 + 2 * k, 4 + k, 1));
  }
  enum class Clock { StepBack, Late, Interleaved };
  constexpr std::size_t kEvents = slices::length(600, 200);
  // The most bytes kept after a call; `held`, per event, which fields held.
  auto replay = [&](std::span<const Condition> decided, Clock clock, Program& program,
                    std::vector<std::uint64_t>& held) {
    LogIndex index;
    Trace log;
    std::size_t most = 0;
    std::uint64_t state = 7;
    std::int64_t ts = 1000;
    held.assign(kEvents, 0);
    for (std::size_t k = 0; k < kEvents; ++k) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      const char* action = (state >> 40) % 3 == 0 ? "Q" : (state >> 40) % 3 == 1 ? "P" : "R";
      ts += static_cast<std::int64_t>((state >> 20) % 4);
      std::int64_t at = ts;
      switch (clock) {
        case Clock::StepBack:
          if (k == kEvents / 2) ts -= 60;
          at = ts;
          break;
        case Clock::Late: at = k % 10 == 9 ? ts - 40 : ts; break;
        case Clock::Interleaved: at = k % 2 == 1 ? ts + 25 : ts; break;
      }
      Event e = event_of(action, at);
      e.data.fields.insert_or_assign("n", Value::long_value(static_cast<std::int64_t>((state >> 50) % 6)));
      log.push(std::move(e));
      const std::size_t now = log.size() - 1;
      const Env env = interpreter::eval::request_env(log, now);
      for (std::size_t c = 0; c < decided.size(); ++c) {
        const bool want = interpreter::eval::eval_condition(log, now, env, decided[c]);
        EXPECT_EQ(eval_condition(program, log, index, now, env, decided[c]), want) << "field " << c << " at " << now;
        held[k] |= std::uint64_t{want} << c;
      }
      most = std::max(most, program.kept_bytes());
    }
    return most;
  };
  for (const Row& row : rows) {
    for (const Clock clock : {Clock::StepBack, Clock::Late, Clock::Interleaved}) {
      SCOPED_TRACE(fmt::format("{}, clock {}", row.name, static_cast<int>(clock)));
      Program together;
      std::vector<std::uint64_t> held;
      const std::size_t together_bytes = replay(row.fields, clock, together, held);
      const std::uint64_t last = row.fields.size() - 1;
      EXPECT_TRUE(std::ranges::any_of(held, [&](std::uint64_t h) { return (h & 1) != ((h >> last) & 1); }))
          << "the first and the last field decide alike at every event";
      const detail::KeptStores& kept = together.state().kept;
      if (row.keyed) {
        // The fields' held gaps are one history keyed by the literal
        // (keyed_gaps.cc), none a history of its own.
        EXPECT_EQ(kept.histories[0].size(), 0u);
        EXPECT_GT(kept.keyed_gaps.size(), 0u);
      } else {
        EXPECT_EQ(kept.gaps.size(), 1u) << "the fields share the gaps of their body";
      }
      Work alone;
      std::size_t alone_bytes = 0;
      for (const Condition& c : row.fields) {
        Program own;
        std::vector<std::uint64_t> own_held;
        alone_bytes += replay(std::span(&c, 1), clock, own, own_held);
        for (const WorkCount& count : kWorkCounts) alone.*count.member += own.work().*count.member;
      }
      // Within a sixteenth (measured: up to 4 % more entries read, 0.6 %
      // more timepoints scanned): over a clock that goes back, the first
      // timepoint a state keeps reaches back by the program's longest
      // window, and is found for a window once per 64 calls by whichever
      // field asks first (LogIndex::keep_from). Not the tree blocks: the
      // index remembers the last four of those answers, and fields of more
      // windows than that search the timestamps on every call (measured: 16
      // times the sums; remembering one per window keeps more entries on
      // other shapes, so it is left so).
      // Fields of distinct literals share one keyed history: it scans and
      // evaluates less than the fields alone, and reads, for a field, the
      // entries that other keys put before its own (measured: entries read
      // up to 1.93 times the sums, entries added 1.19, bytes 1.05). What
      // it reads per call is bounded by what the window holds of the
      // field's own key in KeptState.GapsOfCarriedLiteralsCostWhatTheir-
      // WindowsHoldOfTheirKeys.
      for (const WorkCount& count : kWorkCounts) {
        if (count.member == &Work::tree_blocks) continue;
        const std::uint64_t sum = alone.*count.member;
        const std::uint64_t bound = !row.keyed                            ? sum + sum / 16
                                    : count.member == &Work::entries_read ? 2 * sum
                                                                          : sum + sum / 4;
        EXPECT_LE(together.work().*count.member, bound) << count.name;
      }
      EXPECT_LE(together_bytes, row.keyed ? alone_bytes + alone_bytes / 4 : alone_bytes);
    }
  }
}

}  // namespace
}  // namespace quorrel::engine::fast
