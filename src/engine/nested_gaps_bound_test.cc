// What nested `formerly W (R && formerly M (A && !(formerly I X)))` fields
// cost over a log whose timestamps go back, when they differ in their
// windows (lowering writes a nested `formerly` so, R the requester's
// events, which A implies).
//
// On a monotone log the fields share one history of the gaps of their
// inner body (gaps.cc, G6: the range from M before the oldest R-timepoint
// within W is one run of the log). Once the log goes back, the A-timepoints
// within M before an R-timepoint k are a few runs of the log per stretch,
// found anew for each k, and each field's middle `formerly M (...)`, held
// by its own outer `formerly`, keeps its own history, asked at its holder's
// timepoints (histories.cc): one state per distinct middle condition, with
// the outer window W as its parameter. So fields that differ in M or I cost
// what as many programs of one field each cost, count by count, and no
// more: each keeps and takes in what its own windows hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "src/engine/fast_eval.h"
#include "src/engine/kept_stores.h"
#include "src/engine/program_state.h"
#include "src/engine/work.h"
#include "src/extension/temporal/testing.h"
#include "src/interpreter/eval.h"

namespace quorrel::engine::fast {
namespace {

using namespace extension::temporal::testing;  // NOLINT: the condition builders read as a small language
using extension::temporal::Condition;
using interpreter::Event;

Event event_of(const char* action, std::int64_t ts, const char* principal) {
  Event event = Event::from_action_parts({"A"}, action, "k");
  event.timestamp = ts;
  event.data.fields.emplace("callerPrincipal", Value::entity("User", principal));
  event.scope.principal = Value::entity("User", principal);
  return event;
}

Condition mine(const char* action) { return pred(action, {arg("callerPrincipal", scope({"principal"}))}); }

// `formerly W (R && formerly M (A && !(formerly I X)))`: R the requester's P
// or Q, A its P, X its Q.
Condition nested(std::int64_t w, std::int64_t m, std::int64_t i) {
  return formerly(
      and_(or_(mine("P"), mine("Q")), formerly(and_(mine("P"), not_(formerly(mine("Q"), within(i)))), within(m))),
      within(w));
}

// Clocks that go back, one to three seconds a step otherwise: once by three
// windows for good; one event late by three windows; one far ahead; every
// event before the one before it; every odd event a window ahead of the
// even ones; one event in ten late by one to two windows.
enum class Clock { StepBack, LateOne, Ahead, Backwards, Interleaved, ShareLate };
constexpr Clock kClocks[] = {Clock::StepBack,  Clock::LateOne,     Clock::Ahead,
                             Clock::Backwards, Clock::Interleaved, Clock::ShareLate};

// `n` events of a clock: P, Q and Z (which R leaves out) of two principals.
Trace log_of(Clock clock, int n, std::int64_t window) {
  Trace out;
  std::uint64_t state = 7;
  std::int64_t ts = clock == Clock::Backwards ? 1000 + 3 * n : 1000;
  for (int k = 0; k < n; ++k) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    const auto by = static_cast<std::int64_t>(state >> 62);
    std::int64_t at = 0;
    switch (clock) {
      case Clock::StepBack: at = ts = k == n / 4 ? ts - 3 * window : ts + by; break;
      case Clock::LateOne: ts += by, at = k == n / 4 ? ts - 3 * window : ts; break;
      case Clock::Ahead: ts += by, at = k == n / 4 ? ts + 100 * window : ts; break;
      case Clock::Backwards: at = ts -= std::max<std::int64_t>(1, by); break;
      case Clock::Interleaved: ts += by, at = k % 2 == 1 ? ts + window : ts; break;
      case Clock::ShareLate:
        ts += by;
        at = (state >> 20) % 10 == 0 ? ts - window - static_cast<std::int64_t>((state >> 30) % window) : ts;
        break;
    }
    const std::uint64_t kind = (state >> 40) % 3;
    out.push(event_of(kind == 0 ? "Q" : kind == 1 ? "P" : "Z", at, (state >> 50) % 4 == 0 ? "b" : "a"));
  }
  return out;
}

// The work of one program deciding `fields` at every event of `log` (and
// up to its first and second thirds), the most bytes it kept after an
// event, and the history states it ended with.
struct Cost {
  Work work, first_third, second_third;
  std::size_t bytes = 0;
  std::size_t histories = 0;
};
Cost cost_of(const std::vector<Condition>& fields, const Trace& log) {
  Program program;
  LogIndex index;
  Trace grown;
  Cost out;
  for (std::size_t now = 0; now < log.size(); ++now) {
    grown.push(log.events[now]);
    const Env env = interpreter::eval::request_env(grown, now);
    for (const Condition& c : fields) (void)eval_condition(program, grown, index, now, env, c);
    out.bytes = std::max(out.bytes, program.kept_bytes());
    if (3 * (now + 1) == log.size()) out.first_third = program.work();
    if (3 * (now + 1) == 2 * log.size()) out.second_third = program.work();
  }
  out.work = program.work();
  for (const auto& store : program.state().kept.histories) out.histories += store.size();
  return out;
}

// Eight fields that differ in some of W, M and I (each a second more than
// the one before) on each clock that goes back, in one program, against
// eight programs of one field each on the same log: count by count, the
// fields cost what the eight programs cost together, within a tenth, and
// as much for the last third of the log as for the second (but for the
// tree blocks: each field's windows search for the first timepoint they
// keep on every call), keep at most their bytes, and keep as many history states
// as one field does times the distinct (M, I) among them: fields that
// differ in W alone keep one field's while the outer history they share
// answers them (a call it refuses scans with the field's own middle
// `formerly`, which then keeps its own), and take in the log as often as
// one field does. Base windows alike, and apart by a factor of ten (I beyond M
// beyond W).
TEST(NestedGapsBound, FieldsThatDifferInTheirWindowsCostWhatOneProgramPerMiddleConditionCosts) {
  struct Row {
    const char* name;
    bool w, m, i;  // where the fields differ
    std::int64_t base_w, base_m, base_i;
  };
  const Row rows[] = {
      {"I", false, false, true, 30, 30, 30},           {"M", false, true, false, 30, 30, 30},
      {"W", true, false, false, 30, 30, 30},           {"MI", false, true, true, 30, 30, 30},
      {"WI", true, false, true, 30, 30, 30},           {"WM", true, true, false, 30, 30, 30},
      {"WMI", true, true, true, 30, 30, 30},           {"W, apart", true, false, false, 10, 100, 1000},
      {"MI, apart", false, true, true, 10, 100, 1000},
  };
  constexpr int kFields = 8;
  constexpr int kEvents = 300;
  for (const Row& row : rows) {
    std::vector<Condition> fields;
    std::set<std::pair<std::int64_t, std::int64_t>> middles;
    for (int f = 0; f < kFields; ++f) {
      const std::int64_t w = row.base_w + (row.w ? f : 0), m = row.base_m + (row.m ? f : 0),
                         i = row.base_i + (row.i ? f : 0);
      fields.push_back(nested(w, m, i));
      middles.emplace(m, i);
    }
    for (const Clock clock : kClocks) {
      const std::string name = std::string(row.name) + ", clock " + std::to_string(static_cast<int>(clock));
      const Trace log = log_of(clock, kEvents, row.base_w);
      bool goes_back = false;
      for (std::size_t k = 1; k < log.size(); ++k)
        goes_back = goes_back || log.at(k).timestamp < log.at(k - 1).timestamp;
      ASSERT_TRUE(goes_back) << name;
      const Cost together = cost_of(fields, log);
      Cost apart;
      std::size_t one_field = 0;  // the history states of a program of one field
      for (const Condition& field : fields) {
        const Cost alone = cost_of(std::vector<Condition>{field}, log);
        for (const WorkCount& count : kWorkCounts) apart.work.*count.member += alone.work.*count.member;
        apart.bytes += alone.bytes;
        one_field = std::max(one_field, alone.histories);
      }
      ASSERT_GT(one_field, 0u) << name;
      EXPECT_EQ(together.histories, one_field * middles.size()) << name;
      // (Within a tenth: until the log first goes back the fields share
      // one history of gaps, which their own histories then take in again.)
      auto within_a_tenth = [](std::uint64_t a, std::uint64_t b) { return 10 * a <= 11 * b; };
      for (const WorkCount& count : kWorkCounts) {
        if (count.member == &Work::tree_blocks) continue;
        EXPECT_PRED2(within_a_tenth, together.work.*count.member, apart.work.*count.member)
            << name << ": " << count.name;
      }
      // The first timepoint a state keeps is searched for once a call per
      // distinct window (LogIndex::keep_from remembers a few answers only,
      // which serve a program of one field's three windows), each search
      // within the tree's budget of 64 blocks or about the logarithm of the
      // log in the timestamps' order.
      EXPECT_LE(together.work.tree_blocks, apart.work.tree_blocks + 3 * 64 * kFields * kEvents) << name;
      EXPECT_LE(together.bytes, apart.bytes) << name;
      // Flat as the log grows: the last third's events cost about what the
      // second third's do (the tree blocks grow with the logarithm of
      // the log).
      for (const auto member : {&Work::scanned, &Work::entries_added, &Work::entries_read}) {
        const std::uint64_t second = together.second_third.*member - together.first_third.*member;
        const std::uint64_t last = together.work.*member - together.second_third.*member;
        EXPECT_LE(2 * last, 3 * second + 2 * kEvents) << name;
      }
      if (middles.size() == 1) {
        const Cost alone = cost_of(std::vector<Condition>{fields.back()}, log);
        EXPECT_PRED2(within_a_tenth, together.work.scanned, alone.work.scanned) << name;
        EXPECT_PRED2(within_a_tenth, together.work.entries_added, alone.work.entries_added) << name;
      }
    }
  }
}

}  // namespace
}  // namespace quorrel::engine::fast
