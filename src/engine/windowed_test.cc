#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "src/engine/differential.h"
#include "src/engine/fast_eval.h"
#include "src/extension/temporal/testing.h"
#include "src/interpreter/eval.h"

namespace quorrel::engine {
namespace {

using namespace extension::temporal::testing;  // NOLINT: the condition builders read as a small language
using extension::temporal::CmpOp;
using extension::temporal::Condition;
using extension::temporal::Term;
using fast::Env;
using fast::LogIndex;
using fast::Program;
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
  constexpr std::size_t kEvents = 1200;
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

}  // namespace
}  // namespace quorrel::engine
