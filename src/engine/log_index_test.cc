#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/engine/fast_eval.h"

namespace quorrel::engine::fast {
namespace {

using interpreter::Event;

// What a kept state drops (LogIndex::keep_from) lies outside the window of
// every request on the clock the log mostly follows, on logs whose clocks
// disagree: a state that dropped a timepoint within such a window could not
// answer, and every such request would fall to a scan. Requests are asked
// in order, as calls ask, so that remembered answers serve the ones after;
// the clock ahead of two catches up with its first events (and the windows
// of the other come to hold them) only after the first windows.
TEST(LogIndex, KeepsWhatTheWindowsOfRequestsOnTheClockHold) {
  struct Clock {
    const char* name;
    std::function<std::int64_t(std::int64_t k, std::int64_t window)> at;
    // Whether request k is on the clock the log mostly follows.
    std::function<bool(std::int64_t k)> on_clock;
  };
  std::vector<Clock> clocks = {
      {"two clocks, the odd events ahead by more than two windows",
       [](std::int64_t k, std::int64_t window) { return k % 2 == 1 ? k + 5 * window : k; },
       [](std::int64_t k) { return k % 2 == 0; }},
      {"one event in ten late by one to two windows",
       [](std::int64_t k, std::int64_t window) { return k % 10 == 3 ? k - window - 1 - (k * 7919) % window : k; },
       [](std::int64_t k) { return k % 10 != 3; }},
  };
  // At each of 64 places in a row, since an answer of keep_from serves the
  // requests shortly after its own.
  for (std::int64_t late = 300; late < 364; ++late) {
    clocks.push_back({"one event late by three windows after a monotone stretch",
                      [late](std::int64_t k, std::int64_t window) { return k == late ? k - 3 * window : k; },
                      [late](std::int64_t k) { return k != late; }});
  }
  for (const Clock& clock : clocks) {
    for (const std::int64_t window : {100, 3600}) {
      Trace trace;
      for (std::int64_t k = 0; k < 600; ++k) {
        Event event = Event::from_action_parts({"A"}, "a", "k");
        event.timestamp = clock.at(k, window);
        trace.push(std::move(event));
      }
      LogIndex index;
      index.sync(trace);
      ASSERT_FALSE(index.monotone());
      // A kept state never takes back what it dropped.
      std::uint32_t from = 0;
      for (std::uint32_t j = 0; j < trace.size(); ++j) {
        from = std::max(from, index.keep_from(trace, j, window, Program::Tuning{}.keep_from_serves));
        if (!clock.on_clock(j)) continue;
        const std::int64_t now = trace.at(j).timestamp;
        for (std::uint32_t k = 0; k < from; ++k) {
          const std::int64_t ts = trace.at(k).timestamp;
          ASSERT_FALSE(ts <= now && ts >= now - window)
              << clock.name << ", window " << window << ": request " << j << " keeps from " << from
              << ", dropping timepoint " << k << " of its window";
        }
      }
    }
  }
}

// The states of a program with many windows (fields that differ in an inner
// window) each ask keep_from for their own length on every call: each
// length's answers serve the calls shortly after them whatever the other
// lengths asked in between, so that eight lengths asked at every timepoint
// search the timestamps as often as each does asked alone, and get the same
// answers (measured: 645 blocks and 645; remembering the last four answers
// only, the eight pushed one another out and searched on every call: 38,656
// blocks, and answers that moved on every call).
TEST(LogIndex, KeepFromRemembersAnAnswerForEveryLengthAsked) {
  Trace trace;
  for (std::int64_t k = 0; k < 600; ++k) {
    Event event = Event::from_action_parts({"A"}, "a", "k");
    event.timestamp = k % 2 == 1 ? k + 500 : k;
    trace.push(std::move(event));
  }
  const std::vector<std::int64_t> lengths{10, 20, 30, 40, 50, 60, 70, 80};
  const std::uint32_t serves = Program::Tuning{}.keep_from_serves;
  LogIndex together;
  together.sync(trace);
  std::vector<std::vector<std::uint32_t>> froms(lengths.size());
  for (std::uint32_t j = 0; j < trace.size(); ++j) {
    for (std::size_t k = 0; k < lengths.size(); ++k)
      froms[k].push_back(together.keep_from(trace, j, lengths[k], serves));
  }
  std::uint64_t alone = 0;
  for (std::size_t k = 0; k < lengths.size(); ++k) {
    LogIndex own;
    own.sync(trace);
    for (std::uint32_t j = 0; j < trace.size(); ++j) {
      ASSERT_EQ(own.keep_from(trace, j, lengths[k], serves), froms[k][j]) << "length " << lengths[k] << " at " << j;
    }
    alone += own.timestamps().blocks_visited();
  }
  EXPECT_GT(alone, 0U);
  EXPECT_LE(together.timestamps().blocks_visited(), alone);
}

// last_above is the last earlier timepoint with a larger timestamp (an
// equal one is not larger), found as the log is synced, a few events at a
// time, whatever the clock does after it stops being monotone.
struct StepClock {
  const char* name;
  std::vector<std::int64_t> timestamps;
};
constexpr std::int64_t kFarAhead = std::int64_t{1} << 62;
const std::vector<StepClock> kStepClocks = {
    {"monotone", {1, 1, 2, 5, 5, 9}},
    {"one event far ahead, then the clock goes on", {1, 2, 2, 3, kFarAhead, 4, 4, 5, 9, 6, kFarAhead, 7}},
    {"one event late, equal timestamps on either side", {3, 5, 5, 1, 5, 5, 6, 2, 6}},
    {"backwards", {9, 8, 8, 7, 3, 2, 2, 1}},
    {"two clocks that disagree", {0, 10, 1, 11, 2, 12, 3, 13, 4, 14}},
    {"four events far ahead", {1, kFarAhead, 2, kFarAhead + 1, 3, kFarAhead, 4, kFarAhead, 5, 6}},
};

// The log of a clock, indexed as it grew.
void log_clock(const StepClock& clock, Trace& trace, LogIndex& index) {
  for (std::size_t k = 0; k < clock.timestamps.size(); ++k) {
    Event event = Event::from_action_parts({"A"}, "a", "k");
    event.timestamp = clock.timestamps[k];
    trace.push(std::move(event));
    if (k % 3 == 1) index.sync(trace);
  }
  index.sync(trace);
}

TEST(LogIndex, LastAboveIsTheLastEarlierTimepointWithALargerTimestamp) {
  for (const StepClock& clock : kStepClocks) {
    Trace trace;
    LogIndex index;
    log_clock(clock, trace, index);
    for (std::uint32_t j = 0; j < trace.size(); ++j) {
      std::optional<std::uint32_t> want;
      for (std::uint32_t k = 0; k < j; ++k) {
        if (trace.at(k).timestamp > trace.at(j).timestamp) want = k;
      }
      EXPECT_EQ(index.last_above(j), want) << clock.name << ": timepoint " << j;
    }
  }
}

// Told from the largest timestamps, whether no timepoint up to j lies in a
// range is never told wrongly. A window's range reaches up to the clock:
// for those, it is told on a monotone log, and after one or two events far
// ahead of the clock as well. The smallest timestamp up to j is kept for
// every clock (a range below it holds no timepoint up to j).
TEST(LogIndex, NoTimepointInARangeIsToldFromTheLargestTimestamps) {
  for (const StepClock& clock : kStepClocks) {
    Trace trace;
    LogIndex index;
    log_clock(clock, trace, index);
    const bool must_tell = std::string_view(clock.name).starts_with("monotone") ||
                           std::string_view(clock.name).starts_with("one event far ahead");
    for (std::int64_t lo = 0; lo <= 15; ++lo) {
      for (const std::int64_t hi : {lo, lo + 1, lo + 3, std::int64_t{15}}) {
        for (std::uint32_t j = 0; j < trace.size(); ++j) {
          bool none = true;
          std::int64_t clock_upto = 0, least_upto = kFarAhead;
          for (std::uint32_t k = 0; k <= j; ++k) {
            const std::int64_t at = trace.at(k).timestamp;
            none = none && (at < lo || at > hi);
            if (at < kFarAhead) clock_upto = std::max(clock_upto, at);
            least_upto = std::min(least_upto, at);
          }
          EXPECT_EQ(index.min_timestamp_upto(trace, j), least_upto) << clock.name << ": up to " << j;
          const std::optional<bool> told = index.none_in_upto(trace, j, lo, hi);
          const std::string where = fmt::format("{}: [{}, {}] up to {}", clock.name, lo, hi, j);
          if (told) {
            EXPECT_EQ(*told, none) << where;
          } else {
            EXPECT_FALSE(must_tell && hi >= clock_upto) << where;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace quorrel::engine::fast
