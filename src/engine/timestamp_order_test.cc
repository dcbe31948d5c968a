#include "src/engine/timestamp_order.h"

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

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// The lowest timepoint, the highest up to a timepoint and the summed
// weights within a range of timestamps equal a plain walk over the entries, on clocks that step in the ways logs
// do (two that disagree among them), weighted or not, after each insertion;
// now and then the oldest entries are erased (below a timepoint up to one
// past the newest), and the inserts that follow take their nodes.
TEST(TimestampOrder, FindsWhatAPlainWalkFinds) {
  struct Clock {
    const char* name;
    std::function<std::int64_t(std::int64_t k, std::mt19937_64& rng)> at;
  };
  const std::vector<Clock> clocks = {
      {"monotone", [](std::int64_t k, std::mt19937_64&) { return k; }},
      {"two clocks", [](std::int64_t k, std::mt19937_64&) { return k % 2 == 1 ? k + 500 : k; }},
      {"one far late", [](std::int64_t k, std::mt19937_64&) { return k == 20 ? k - 1000 : k; }},
      {"some late", [](std::int64_t k, std::mt19937_64& rng) { return rng() % 10 == 0 ? k - 40 : k; }},
      {"backwards", [](std::int64_t k, std::mt19937_64&) { return 1000 - k; }},
      {"repeats", [](std::int64_t, std::mt19937_64& rng) { return static_cast<std::int64_t>(rng() % 8); }},
      {"extremes", [](std::int64_t k, std::mt19937_64&) { return k % 3 == 0   ? kMin
                                                                 : k % 3 == 1 ? kMax
                                                                              : 0; }},
  };
  for (const Clock& clock : clocks) {
    for (const bool weighted : {false, true}) {
      std::mt19937_64 rng(weighted ? 7 : 3);
      TimestampOrder order(weighted);
      struct Entry {
        std::int64_t ts;
        std::uint64_t count;
        __int128 total;
      };
      std::vector<Entry> entries;
      std::uint32_t first = 0;  // the entries before it are erased
      for (std::uint32_t tp = 0; tp < 200; ++tp) {
        const Entry e{clock.at(tp, rng), weighted ? rng() % 4 : 1,
                      weighted ? __int128{static_cast<int>(rng() % 7) - 3} : 0};
        entries.push_back(e);
        order.insert(e.ts, tp, e.count, e.total);
        if (tp % 25 == 24) {
          first += static_cast<std::uint32_t>(rng() % (tp + 2 - first));
          order.erase_below(first);
        }
        ASSERT_EQ(order.size(), entries.size() - first);
        for (int round = 0; round < 6; ++round) {
          const std::int64_t a = entries[rng() % entries.size()].ts;
          const std::int64_t b = entries[rng() % entries.size()].ts;
          std::int64_t lo = std::min(a, b), hi = std::max(a, b);
          if (round == 1) lo = kMin;
          if (round == 2) hi = kMax;
          if (round == 3) std::swap(lo, hi);  // an empty range when they differ
          if (round == 4 && lo < kMax) ++lo;  // bounds off an entry
          const auto upto = static_cast<std::uint32_t>(rng() % (entries.size() + 1));
          std::optional<std::uint32_t> lowest, highest_upto;
          std::uint64_t count = 0;
          __int128 total = 0;
          for (std::uint32_t j = first; j < entries.size(); ++j) {
            if (entries[j].ts < lo || entries[j].ts > hi) continue;
            if (!lowest) lowest = j;
            if (j <= upto) highest_upto = j;
            count += entries[j].count;
            total += entries[j].total;
          }
          SCOPED_TRACE(testing::Message() << clock.name << (weighted ? " weighted" : "") << " entries "
                                          << entries.size() << " [" << lo << ", " << hi << "]");
          EXPECT_EQ(order.lowest(lo, hi), lowest);
          EXPECT_EQ(order.highest_upto(lo, hi, upto), highest_upto) << "upto " << upto;
          if (highest_upto) {
            // Up to the highest one and up to the timepoint before it.
            EXPECT_EQ(order.highest_upto(lo, hi, *highest_upto), highest_upto);
            if (*highest_upto > 0 && *highest_upto == lowest) {
              EXPECT_EQ(order.highest_upto(lo, hi, *highest_upto - 1), std::nullopt);
            }
          }
          const auto [c, t] = order.sum(lo, hi);
          EXPECT_EQ(c, count);
          EXPECT_TRUE(t == total);
        }
      }
      order.clear();
      EXPECT_EQ(order.size(), 0U);
      EXPECT_EQ(order.lowest(kMin, kMax), std::nullopt);
      EXPECT_EQ(order.highest_upto(kMin, kMax, 0), std::nullopt);
    }
  }
}

}  // namespace
}  // namespace quorrel::engine::fast
