// The counters of work.h see every scan and every kept store: a count that
// a scan or a store leaves out hides its cost from every test and tool that
// bounds work by counting it.
#include "src/engine/work.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "src/engine/fast_eval.h"
#include "src/engine/run.h"
#include "src/extension/temporal/testing.h"
#include "src/interpreter/eval.h"

namespace quorrel::engine::fast {
namespace {

using namespace extension::temporal::testing;  // NOLINT: the condition builders read as a small language
using event_schema::relativize::RelativizedOperator;
using extension::temporal::CmpOp;
using extension::temporal::Condition;
using interpreter::Event;

struct Ev {
  const char* action;
  std::int64_t ts;
  std::int64_t n = 0;
};

// An event of action A::"<action>" (kind k) of the principal User::"u", with
// the field n.
Event event_of(const Ev& e) {
  Event event = Event::from_action_parts({"A"}, e.action, "k");
  event.timestamp = e.ts;
  event.data.fields.emplace("n", Value::long_value(e.n));
  event.data.fields.emplace("callerPrincipal", Value::entity("User", "u"));
  event.scope.principal = Value::entity("User", "u");
  return event;
}

Condition pinned(const char* action) { return pred(action, {arg("callerPrincipal", scope({"principal"}))}); }

// `previous within 100 P` relativized to the requesting principal, as the
// relativizer writes it, with its side-table entry.
struct Previous {
  Condition mu = or_(pinned("P"), pinned("Q"));
  RelativizedOperator op{RelativizedOperator::Kind::Previous,
                         RelativizedOperator::CondBox(relativized_previous(mu, pinned("P"), within(100))),
                         within(100),
                         RelativizedOperator::CondBox(mu),
                         RelativizedOperator::CondBox(pinned("P")),
                         std::nullopt};
};

// Replays `events`, deciding `cond` at the newest timepoint after each; with
// `older`, then once more at that earlier timepoint. The work of the
// measured calls: every call, or with `older` that last one only.
struct Replay {
  const Condition* cond;
  std::vector<Ev> events;
  std::optional<std::size_t> older;
};
Work replay(Program& program, const Replay& r) {
  LogIndex index;
  Trace log;
  Work before = program.work();
  for (const Ev& e : r.events) {
    log.push(event_of(e));
    const std::size_t now = log.size() - 1;
    const Env env = interpreter::eval::request_env(log, now);
    EXPECT_EQ(eval_condition(program, log, index, now, env, *r.cond),
              interpreter::eval::eval_condition(log, now, env, *r.cond))
        << "at " << now;
  }
  if (r.older) {
    before = program.work();
    const Env env = interpreter::eval::request_env(log, log.size() - 1);
    EXPECT_EQ(eval_condition(program, log, index, *r.older, env, *r.cond),
              interpreter::eval::eval_condition(log, *r.older, env, *r.cond))
        << "at " << *r.older;
  }
  return program.work() - before;
}

const std::vector<Ev> kMonotone = {{"P", 10, 1}, {"Q", 11, 1}, {"P", 12, 2}, {"R", 13}, {"P", 14, 1}, {"Q", 15, 2}};
// Two clocks far apart taking turns: a window of either holds every other
// timepoint, with more between its runs than an aggregate's shared matches
// count from their index (windowed.cc), so that each window keeps a cursor.
const std::vector<Ev> kTwoClocks = {{"P", 10, 1},  {"P", 500, 2}, {"P", 11, 3},  {"P", 501, 1}, {"P", 12, 2},
                                    {"P", 502, 3}, {"P", 13, 1},  {"P", 503, 2}, {"P", 14, 3},  {"P", 504, 1},
                                    {"P", 15, 2},  {"P", 505, 3}, {"P", 16, 1},  {"P", 506, 2}};
// The clock steps back once, at the second event.
const std::vector<Ev> kSteppedBack = {{"P", 10, 1}, {"Q", 9, 1}, {"P", 12, 2}, {"R", 13}, {"P", 14, 1}, {"Q", 15, 2}};

// Each kind of scan, alone in the calls measured, counts the timepoints it
// visits in `scanned`: plain scans (a kept state asked behind where it has
// got to refuses, and a scan answers), the kept histories (monotone and
// timed), the histories of gaps and of literal values, the relativized
// operators' scans (monotone, timed, and the one that answers when asked
// behind), and the aggregates' windows.
TEST(Work, EveryScanCountsTheTimepointsItVisits) {
  const Previous previous;
  const Condition p = pred("P");
  const Condition formerly_p = formerly(p, within(1));
  const Condition since_p = since(not_(pred("Q")), p, within(100));
  const Condition some_formerly =
      exists(binder("x", {"Long"}),
             and_(formerly(pred("P", {arg("n", var("x"))}), within(100)), pred("Q", {arg("n", var("x"))})));
  const Condition some_since =
      exists(binder("x", {"Long"}), since(not_(pred("R")), pred("P", {arg("n", var("x"))}), within(100)));
  const Condition gap = formerly(and_(p, not_(formerly(pred("Q"), within(1)))), within(1));
  const Condition keyed = formerly(pred("P", {arg("n", lng(2))}), within(100));
  const Condition aggregate =
      cmp(count({binder("v", {"Long"})}, formerly(pred("P", {arg("n", var("v"))}), within(100))), CmpOp::Ge, lng(1));
  struct Row {
    const char* scan;
    Replay replay;
    std::uint64_t least;  // timepoints the calls measured visit (its candidates, or so many of them)
  };
  const Row rows[] = {
      {"plain formerly", {&formerly_p, kMonotone, 2}, 1},
      {"plain since", {&since_p, kMonotone, 2}, 1},
      {"plain formerly, matching", {&some_formerly, kMonotone, 2}, 2},
      {"plain since, matching", {&some_since, kMonotone, 2}, 2},
      {"kept formerly", {&formerly_p, kMonotone, {}}, 3},
      {"kept formerly, timed", {&formerly_p, kSteppedBack, {}}, 4},
      {"kept formerly, matching", {&some_formerly, kMonotone, {}}, 3},
      {"kept formerly, matching, timed", {&some_formerly, kSteppedBack, {}}, 4},
      {"kept since", {&since_p, kMonotone, {}}, 5},
      {"kept since, timed", {&since_p, kSteppedBack, {}}, 6},
      {"kept since, matching", {&some_since, kMonotone, {}}, 4},
      {"kept since, matching, timed", {&some_since, kSteppedBack, {}}, 5},
      {"gaps", {&gap, kMonotone, {}}, 4},
      {"keyed by a literal", {&keyed, kMonotone, {}}, 3},
      {"relativized", {previous.op.node.get(), kMonotone, {}}, 4},
      {"relativized, timed", {previous.op.node.get(), kSteppedBack, {}}, 4},
      {"relativized, asked behind", {previous.op.node.get(), kMonotone, 3}, 1},
      {"aggregate windows", {&aggregate, kMonotone, {}}, 3},
  };
  for (const Row& row : rows) {
    Program program;
    program.add_operators(*previous.op.node, std::span(&previous.op, 1));
    const Work work = replay(program, row.replay);
    EXPECT_GE(work.scanned, row.least) << row.scan;
  }
}

// Calls a function with each kept store of a program, by name: listed here
// by hand, apart from the stores' own list (KeptStores::stores), which this
// test checks.
template <class F>
void each_store(detail::KeptStores& kept, F&& f) {
  f("windows", kept.windows);
  f("matches", kept.matches);
  f("counts", kept.counts);
  f("scans", kept.scans);
  f("histories of truth", kept.history(detail::HistoryKind::Holds));
  f("histories of non-emptiness", kept.history(detail::HistoryKind::NonEmpty));
  f("histories of matches", kept.history(detail::HistoryKind::Matches));
  f("keyed", kept.keyed);
  f("gaps", kept.gaps);
  f("keyed gaps", kept.keyed_gaps);
  f("since windows", kept.since_windows);
}

// Every kept store is counted (states looked up, made, dropped), weighed
// and trimmed: for each, a program whose kept state lies in it (among
// others, for an aggregate's windows) reports what that store has counted
// in its work and its bytes in the program's; under a budget of nothing,
// every store is empty after each call, and what was dropped is counted.
// A program whose only kept state is a history of gaps reports its scans.
TEST(Work, EveryKeptStoreIsCountedWeighedAndTrimmed) {
  const Previous previous;
  const Condition p = pred("P");
  const Condition holds = formerly(p, within(100));
  const Condition non_empty = exists(binder("x", {"Long"}), formerly(pred("P", {arg("n", var("x"))}), within(100)));
  const Condition matches = exists(binder("x", {"Long"}), and_(formerly(pred("P", {arg("n", var("x"))}), within(100)),
                                                               pred("Q", {arg("n", var("x"))})));
  const Condition gap = formerly(and_(p, not_(formerly(pred("Q"), within(1)))), within(100));
  const Condition keyed = formerly(pred("P", {arg("n", lng(2))}), within(100));
  const Condition values =
      cmp(count({binder("v", {"Long"})}, formerly(pred("P", {arg("n", var("v"))}), within(100))), CmpOp::Ge, lng(1));
  const Condition timepoints = cmp(count({binder("t")}, formerly(and_(p, tp("t")), within(100))), CmpOp::Ge, lng(1));
  // Two root `formerly` over a binder's `since` that differ in its window.
  auto binder_since = [](std::int64_t w) {
    return formerly(
        and_(pred("P", {arg("n", var("x"))}), since(not_(pred("R")), pred("Q", {arg("n", var("x"))}), within(w))),
        within(100));
  };
  // Two gaps that differ in a literal of their inner `formerly`.
  auto keyed_gap = [&](std::int64_t k) {
    return formerly(and_(p, not_(formerly(pred("Q", {arg("n", lng(k))}), within(1)))), within(100));
  };
  const Condition keyed_gaps = or_(keyed_gap(2), keyed_gap(3));
  const Condition since_windows = exists(binder("x", {"Long"}), or_(binder_since(5), binder_since(7)));
  struct Row {
    const char* store;
    const Condition* cond;
    const std::vector<Ev>* log = &kMonotone;
  };
  const Row rows[] = {
      {"windows", &values, &kTwoClocks},
      {"matches", &values},
      {"counts", &timepoints},
      {"scans", previous.op.node.get()},
      {"histories of truth", &holds},
      {"histories of non-emptiness", &non_empty},
      {"histories of matches", &matches},
      {"keyed", &keyed},
      {"gaps", &gap},
      {"keyed gaps", &keyed_gaps},
      {"since windows", &since_windows},
  };
  std::vector<std::string> reached;
  for (const Row& row : rows) {
    for (const std::size_t budget : {Program::kDefaultKeptBytes, std::size_t{0}}) {
      SCOPED_TRACE(::testing::Message() << row.store << ", budget " << budget);
      Program program;
      program.set_kept_bytes(budget);
      program.add_operators(*previous.op.node, std::span(&previous.op, 1));
      detail::KeptStores& kept = program.state().kept;
      LogIndex index;
      Trace log;
      for (const Ev& e : *row.log) {
        log.push(event_of(e));
        const std::size_t now = log.size() - 1;
        const Env env = interpreter::eval::request_env(log, now);
        EXPECT_EQ(eval_condition(program, log, index, now, env, *row.cond),
                  interpreter::eval::eval_condition(log, now, env, *row.cond));
        if (budget == 0) {
          each_store(kept, [&](const char* name, auto& store) { EXPECT_EQ(store.size(), 0u) << name; });
        }
      }
      Work sum;
      std::size_t bytes = 0;
      Work own;
      each_store(kept, [&](const char* name, const auto& store) {
        store.add_work(sum);
        bytes += store.bytes();
        if (std::string(name) == row.store) store.add_work(own);
      });
      const Work work = program.work();
      EXPECT_GT(own.kept_touched, 0u);
      EXPECT_GT(own.kept_made, 0u);
      if (budget == 0) {
        EXPECT_GT(own.kept_dropped, 0u);
      }
      EXPECT_EQ(work.kept_touched, sum.kept_touched);
      EXPECT_EQ(work.kept_made, sum.kept_made);
      EXPECT_EQ(work.kept_dropped, sum.kept_dropped);
      EXPECT_EQ(program.kept_bytes(), bytes);
      if (budget != 0 && std::string(row.store) == "gaps") {
        EXPECT_GT(program.kept_bytes(), 0u);
        EXPECT_GT(work.scanned, 0u);
        EXPECT_EQ(work.kept_touched, own.kept_touched) << "a history of gaps is the only kept state";
      }
    }
    reached.push_back(row.store);
  }
  // Each store has its row.
  Program empty;
  each_store(empty.state().kept, [&](const char* name, const auto&) {
    EXPECT_NE(std::find(reached.begin(), reached.end(), name), reached.end()) << name;
  });
}

// Under one bound request, a field written as one decided before at the
// same timepoint of the same log takes its answer, counted in
// answers_shared: copies, copies whose bound names differ, and copies of
// an aggregate; a field that differs in its window decides for itself.
// The calls at an older timepoint, on another log, with no request bound,
// and with the sharing turned off each decide anew; every decision is the
// reference's.
TEST(Work, FieldsWrittenAlikeDecideOncePerRequest) {
  auto matching = [](const char* name, std::int64_t window) {
    return exists(binder(name, {"Long"}),
                  and_(formerly(pred("P", {arg("n", var(name))}), within(window)), pred("Q", {arg("n", var(name))})));
  };
  auto counted = [] {
    return cmp(count({binder("v", {"Long"})}, formerly(pred("P", {arg("n", var("v"))}), within(3))), CmpOp::Ge, lng(2));
  };
  // Three texts: the matching `exists` (three fields), the aggregate (two)
  // and the matching `exists` of another window (one).
  const std::vector<Condition> fields{matching("x", 3), matching("y", 3), matching("x", 3),
                                      counted(),        counted(),        matching("x", 4)};
  constexpr std::uint64_t kCopies = 3;  // fields less texts
  constexpr std::uint64_t kCopied = 2;  // texts of more than one field
  const std::vector<Ev> other = {{"Q", 10, 1}, {"P", 11, 1}, {"Q", 12, 1}, {"P", 13, 2}, {"Q", 14, 2}, {"P", 15, 1}};
  for (const bool share : {true, false}) {
    SCOPED_TRACE(share ? "shared" : "not shared");
    Program program;
    Program::Tuning tuning;
    tuning.share_answers = share;
    program.set_tuning(tuning);
    LogIndex index, other_index;
    Trace log, other_log;
    std::uint64_t expected = 0;
    auto decide = [&](const Trace& t, LogIndex& at_index, std::size_t at, const Env& env, const char* step) {
      const std::uint64_t before = program.work().answers_shared;
      for (std::size_t k = 0; k < fields.size(); ++k) {
        EXPECT_EQ(eval_condition(program, t, at_index, at, env, fields[k]),
                  interpreter::eval::eval_condition(t, at, env, fields[k]))
            << "field " << k << ", " << step << " at " << at;
      }
      return program.work().answers_shared - before;
    };
    for (std::size_t m = 0; m < kMonotone.size(); ++m) {
      log.push(event_of(kMonotone[m]));
      other_log.push(event_of(other[m]));
      const Env env = interpreter::eval::request_env(log, m);
      program.bind_request(&env);
      // On the first request, a text's second field finds its class new,
      // and decides too; the first shares from then on.
      EXPECT_EQ(decide(log, index, m, env, "now"), share ? (m == 0 ? kCopies - kCopied : kCopies) : 0);
      // Asked again, every field whose text another has takes its answer.
      EXPECT_EQ(decide(log, index, m, env, "again"), share ? kCopies + kCopied : 0);
      if (m > 0) {
        EXPECT_EQ(decide(log, index, m - 1, env, "older"), share ? kCopies : 0);
      }
      EXPECT_EQ(decide(other_log, other_index, m, env, "other log"), share ? kCopies : 0);
      program.bind_request(nullptr);
      EXPECT_EQ(decide(log, index, m, env, "unbound"), 0u);
      expected += share ? 3 * kCopies + kCopied + (m > 0 ? kCopies : 0) - (m == 0 ? kCopied : 0) : 0;
    }
    EXPECT_EQ(program.work().answers_shared, expected);
  }
}

// Fields written alike keep the states of one field: N copies of a
// condition (each its own tree) decided at every event cost, in every count
// and in the bytes kept, what one copy decided N times costs, also with
// answers not shared and on a clock that goes back, where a history kept
// for a field's root cannot answer and its nodes below keep their own.
// Fields that differ only in a window or a literal are not decided as one:
// each keeps its own answers (which the log makes differ).
TEST(Work, FieldsWrittenAlikeKeepOneFieldsStates) {
  // A field's condition, with `inner` the window and `n` the literal of its
  // held `formerly`.
  struct Shape {
    const char* name;
    Condition (*make)(std::int64_t inner, std::int64_t n);
  };
  const Shape shapes[] = {
      {"nested",
       [](std::int64_t inner, std::int64_t n) {
         return formerly(and_(pred("P"), formerly(pred("Q", {arg("n", lng(n))}), within(inner))), within(9));
       }},
      {"since below a binder",
       [](std::int64_t inner, std::int64_t n) {
         return exists(
             binder("x", {"Long"}),
             formerly(and_(pred("P", {arg("n", var("x"))}),
                           since(not_(pred("R", {arg("n", lng(n))})), pred("Q", {arg("n", var("x"))}), within(inner))),
                      within(9)));
       }},
  };
  // A Q of literal 1 (and one of literal 2) 4 s before a P, an R between,
  // 2 s apart; every twelfth event comes 100 s late, beyond what the roots'
  // histories keep before their windows (twice their window, and as much
  // as events come late up to four of the longest windows): there they
  // cannot answer, and the roots scan, asking the nodes below at
  // timepoints those have not reached, and a node below of each field's
  // own tree would take them in for that field alone.
  const Ev pattern[] = {{"Q", 0, 1}, {"R", 0, 0}, {"P", 0, 1}, {"Q", 0, 2}, {"R", 0, 1}, {"P", 0, 2}};
  std::vector<Ev> events;
  std::int64_t ts = 100;
  for (std::size_t k = 0; k < 96; ++k) {
    ts += 2;
    events.push_back({pattern[k % 6].action, k % 12 == 11 ? ts - 100 : ts, pattern[k % 6].n});
  }
  constexpr std::size_t kFields = 4;
  Program::Tuning tuning;
  tuning.share_answers = false;
  tuning.keep_from_serves = 1;
  struct Measured {
    Work work;
    std::size_t kept_bytes = 0;
    std::vector<bool> held;  // per event and field
  };
  // Decides `fields` (each `repeat` times) at every event.
  auto measure = [&](const std::vector<Condition>& fields, std::size_t repeat) {
    Program program;
    program.set_tuning(tuning);
    LogIndex index;
    Trace log;
    Measured out;
    for (const Ev& e : events) {
      log.push(event_of(e));
      const std::size_t now = log.size() - 1;
      const Env env = interpreter::eval::request_env(log, now);
      program.bind_request(&env);
      for (std::size_t r = 0; r < repeat; ++r) {
        for (const Condition& field : fields) {
          const bool holds = eval_condition(program, log, index, now, env, field);
          EXPECT_EQ(holds, interpreter::eval::eval_condition(log, now, env, field)) << "at " << now;
          out.held.push_back(holds);
        }
      }
      out.kept_bytes = std::max(out.kept_bytes, program.kept_bytes());
    }
    out.work = program.work();
    return out;
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    const Measured one = measure({shape.make(5, 1)}, kFields);
    ASSERT_GT(one.work.kept_refused, 0u) << "no kept state refused to answer";
    // Each copy built anew: no node of one is a node of another.
    std::vector<Condition> fields;
    for (std::size_t k = 0; k < kFields; ++k) fields.push_back(shape.make(5, 1));
    const Measured copies = measure(fields, 1);
    for (const WorkCount& count : kWorkCounts) {
      EXPECT_EQ(copies.work.*count.member, one.work.*count.member) << count.name;
    }
    EXPECT_EQ(copies.kept_bytes, one.kept_bytes);
    EXPECT_EQ(copies.held, one.held);
    // Fields alike but for the inner window, or the literal, decide apart.
    for (const auto& [inner, n] : {std::pair<std::int64_t, std::int64_t>{2, 1}, {5, 2}}) {
      const Measured apart = measure({shape.make(5, 1), shape.make(inner, n)}, 1);
      bool differ = false;
      for (std::size_t k = 0; k < apart.held.size(); k += 2) differ = differ || apart.held[k] != apart.held[k + 1];
      EXPECT_TRUE(differ) << "inner window " << inner << ", literal " << n;
    }
  }
}

}  // namespace
}  // namespace quorrel::engine::fast
