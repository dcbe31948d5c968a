#include "src/engine/timestamp_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <vector>

namespace quorrel::engine::fast {
namespace {

constexpr std::int64_t kMinStamp = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMaxStamp = std::numeric_limits<std::int64_t>::max();

// Every search of a tree equals a plain walk over its timestamps, on clocks
// that step in the ways logs do, at sizes around the block boundaries.
TEST(TimestampTree, FindsWhatAPlainWalkFinds) {
  struct Clock {
    const char* name;
    std::function<std::int64_t(std::int64_t k, std::mt19937_64& rng)> at;
  };
  const std::vector<Clock> clocks = {
      {"monotone", [](std::int64_t k, std::mt19937_64&) { return k; }},
      {"one far ahead", [](std::int64_t k, std::mt19937_64&) { return k == 5 ? k + 1000 : k; }},
      {"some late", [](std::int64_t k, std::mt19937_64& rng) { return rng() % 10 == 0 ? k - 40 : k; }},
      {"backwards", [](std::int64_t k, std::mt19937_64&) { return 1000 - k; }},
      {"two clocks", [](std::int64_t k, std::mt19937_64&) { return k % 2 == 1 ? k + 500 : k; }},
      {"random", [](std::int64_t, std::mt19937_64& rng) { return static_cast<std::int64_t>(rng() % 64); }},
      {"extremes",
       [](std::int64_t k, std::mt19937_64&) { return k % 3 == 0   ? kMinStamp
                                                     : k % 3 == 1 ? kMaxStamp
                                                                  : 0; }},
  };
  for (const Clock& clock : clocks) {
    for (const std::size_t size : {1, 7, 8, 9, 64, 65, 300, 2000}) {
      std::mt19937_64 rng(size);
      TimestampTree tree;
      std::vector<std::int64_t> ts;
      for (std::size_t k = 0; k < size; ++k) {
        ts.push_back(clock.at(static_cast<std::int64_t>(k), rng));
        tree.push(ts.back());
      }
      ASSERT_EQ(tree.size(), size);
      // Bounds near a timestamp, kept within the range of timestamps.
      auto clamped = [](__int128 v) {
        return static_cast<std::int64_t>(std::clamp<__int128>(v, kMinStamp, kMaxStamp));
      };
      for (int round = 0; round < 300; ++round) {
        const std::int64_t a = clamped(__int128{ts[rng() % size]} + static_cast<std::int64_t>(rng() % 21) - 10);
        const std::int64_t b = clamped(__int128{a} + static_cast<std::int64_t>(rng() % 80));
        const std::int64_t lo = round % 7 == 0 ? kMinStamp : a;
        const std::int64_t hi = round % 11 == 0 ? kMaxStamp : b;
        const auto from = static_cast<std::uint32_t>(rng() % size);
        const auto upto = static_cast<std::uint32_t>(rng() % size);
        std::optional<std::uint32_t> last, first_in, first_out, lowest, lowest_of_all;
        for (std::uint32_t j = 0; j < size; ++j) {
          const bool in = ts[j] >= lo && ts[j] <= hi;
          if (in && !lowest_of_all) lowest_of_all = j;
          if (j <= upto && in) last = j;
          if (j <= upto && in && !lowest) lowest = j;
          if (j >= from && j <= upto && in && !first_in) first_in = j;
          if (j >= from && j <= upto && !in && !first_out) first_out = j;
        }
        SCOPED_TRACE(testing::Message() << clock.name << " size " << size << " [" << lo << ", " << hi << "] from "
                                        << from << " upto " << upto);
        EXPECT_EQ(tree.last_in(lo, hi, upto), last);
        EXPECT_EQ(tree.first_in(lo, hi, from, upto), first_in);
        EXPECT_EQ(tree.first_out(lo, hi, from, upto), first_out);
        // From the first timepoint, a search that visits too many blocks is
        // finished in the order of the timestamps.
        EXPECT_EQ(tree.first_in(lo, hi, 0, upto), lowest);
        if (lowest_of_all) {
          // Up to the lowest one and up to the timepoint before it.
          EXPECT_EQ(tree.first_in(lo, hi, 0, *lowest_of_all), lowest_of_all);
          if (*lowest_of_all > 0) {
            EXPECT_EQ(tree.first_in(lo, hi, 0, *lowest_of_all - 1), std::nullopt);
          }
        }
      }
    }
  }
}

// Two clocks that disagree by more than a window make every block straddle
// it: a search for the newest timepoint within the window of the clock
// behind, from below the timepoints it holds or from between the runs of
// the two clocks, costs about the logarithm of the log and what the window
// holds, not the blocks in between (one per 8 timepoints of the log).
TEST(TimestampTree, LastInCostsWhatTheWindowHoldsNotTheLog) {
  constexpr std::int64_t kEvents = 1 << 17;
  constexpr std::int64_t kWindow = 100;
  for (const std::int64_t offset : {std::int64_t{1} << 40, kEvents / 2}) {
    TimestampTree tree;
    for (std::int64_t k = 0; k < kEvents; ++k) tree.push(k % 2 == 1 ? k + offset : k);
    const std::int64_t now = kEvents - 2;  // the last timepoint of the clock behind
    auto cost = [&](std::uint32_t upto, std::optional<std::uint32_t> expected) {
      const std::uint64_t before = tree.blocks_visited() + TimestampOrder::visited();
      EXPECT_EQ(tree.last_in(now - kWindow, now, upto), expected) << "offset " << offset << " upto " << upto;
      return tree.blocks_visited() + TimestampOrder::visited() - before;
    };
    // Below the clock behind's run: the other clock's run when it reaches
    // back into the window, none otherwise. (The first search makes the
    // order.)
    const auto below = static_cast<std::uint32_t>(now - kWindow - 1);
    const bool far = offset > kEvents;
    const std::optional<std::uint32_t> run =
        far ? std::nullopt : std::optional<std::uint32_t>(static_cast<std::uint32_t>(now - offset - 1));
    (void)cost(below, run);
    EXPECT_LE(cost(below, run), 64U + 4 * kWindow + 200);
    // Within the run, the timepoint below.
    EXPECT_LE(cost(static_cast<std::uint32_t>(now - 1), static_cast<std::uint32_t>(now - 2)), 64U);
  }
}

}  // namespace
}  // namespace quorrel::engine::fast
