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

constexpr std::int64_t kEarliest = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kLatest = std::numeric_limits<std::int64_t>::max();

// The lowest timepoint, the highest up to a timepoint and the summed
// weights within a range of timestamps equal a plain walk over the entries,
// on clocks that step in the ways logs do (two that disagree among them),
// weighted or not, after each insertion; now and then the oldest entries are
// erased (below a timepoint up to one past the newest), and the inserts that
// follow take their nodes. The tree keeps its invariants throughout.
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
      {"extremes", [](std::int64_t k, std::mt19937_64&) { return k % 3 == 0   ? kEarliest
                                                                 : k % 3 == 1 ? kLatest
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
        ASSERT_EQ(order.check(), "") << clock.name << (weighted ? " weighted" : "") << " entries " << entries.size();
        for (int round = 0; round < 6; ++round) {
          const std::int64_t a = entries[rng() % entries.size()].ts;
          const std::int64_t b = entries[rng() % entries.size()].ts;
          std::int64_t lo = std::min(a, b), hi = std::max(a, b);
          if (round == 1) lo = kEarliest;
          if (round == 2) hi = kLatest;
          if (round == 3) std::swap(lo, hi);     // an empty range when they differ
          if (round == 4 && lo < kLatest) ++lo;  // bounds off an entry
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
      EXPECT_EQ(order.lowest(kEarliest, kLatest), std::nullopt);
      EXPECT_EQ(order.highest_upto(kEarliest, kLatest, 0), std::nullopt);
    }
  }
}

// The fewest entries an AVL tree of height h holds: N(h) = N(h-1) + N(h-2)
// + 1, so that a tree's height is at most 1.44 log2(n + 2).
std::uint64_t fewest_entries(std::uint32_t height) {
  std::uint64_t below = 0, at = height > 0 ? 1 : 0;
  for (std::uint32_t h = 1; h < height; ++h) {
    if (at > (std::uint64_t{1} << 62)) return std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t next = at + below + 1;
    below = at;
    at = next;
  }
  return at;
}

// Timestamps for timepoints 0 .. n-1 that rank them by a sequence fixed in
// advance (splitmix64 of a counter from a constant): over a search tree
// whose entries draw their priorities from that sequence, in the order of
// their inserts, this clock puts every entry under the one before.
std::vector<std::int64_t> ranked_by_fixed_sequence(std::size_t n) {
  std::vector<std::uint32_t> draws;
  std::uint64_t state = 0x9e3779b97f4a7c15ULL;
  for (std::size_t k = 0; k < n; ++k) {
    state += 0x9e3779b97f4a7c15ULL;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    draws.push_back(static_cast<std::uint32_t>(z ^ (z >> 31)));
  }
  std::vector<std::size_t> by_draw(n);
  for (std::size_t k = 0; k < n; ++k) by_draw[k] = k;
  std::stable_sort(by_draw.begin(), by_draw.end(), [&](std::size_t a, std::size_t b) { return draws[a] < draws[b]; });
  std::vector<std::int64_t> rank(n);
  for (std::size_t r = 0; r < n; ++r) rank[by_draw[r]] = static_cast<std::int64_t>(r);
  return rank;
}

// Whatever order the timestamps come in, the tree is no higher than an AVL
// tree of its entries may be, and a replay (each entry inserted, then the
// entries within a day of it summed, as a count over the last day asks)
// visits at most twice the nodes the same timestamps shuffled visit: sorted,
// reversed, ranked by the sequence a search tree with fixed priorities drew
// (which made that tree a chain), from both ends in turn, and two clocks
// that disagree. Once more with the oldest entries erased as new ones come,
// which joins what is left about the entries kept.
TEST(TimestampOrder, NoOrderOfTimestampsMakesTheTreeDeeper) {
  constexpr std::size_t kEvents = 32000;
  std::vector<std::int64_t> shuffled(kEvents);
  for (std::size_t k = 0; k < kEvents; ++k) shuffled[k] = static_cast<std::int64_t>(k);
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937_64(11));
  struct Order {
    const char* name;
    std::vector<std::int64_t> timestamps;
  };
  std::vector<Order> orders = {{"shuffled", shuffled}, {"sorted", {}},
                               {"reversed", {}},       {"fixed sequence", ranked_by_fixed_sequence(kEvents)},
                               {"both ends", {}},      {"two clocks", {}}};
  for (std::size_t k = 0; k < kEvents; ++k) {
    const auto t = static_cast<std::int64_t>(k);
    orders[1].timestamps.push_back(t);
    orders[2].timestamps.push_back(static_cast<std::int64_t>(kEvents) - t);
    orders[4].timestamps.push_back(k % 2 == 0 ? t / 2 : static_cast<std::int64_t>(kEvents) - t / 2);
    orders[5].timestamps.push_back(k % 2 == 0 ? t : t + 20000);
  }
  for (const bool erasing : {false, true}) {
    std::uint64_t shuffled_visits = 0;
    for (const Order& order : orders) {
      SCOPED_TRACE(testing::Message() << order.name << (erasing ? ", oldest erased" : ""));
      TimestampOrder tree;
      const std::uint64_t before = TimestampOrder::visited();
      for (std::size_t k = 0; k < kEvents; ++k) {
        const std::int64_t ts = order.timestamps[k];
        tree.insert(ts, static_cast<std::uint32_t>(k));
        tree.sum(ts - 86400, ts);
        if (erasing && k % 100 == 99) {
          tree.erase_below(static_cast<std::uint32_t>(k - 999 - k % 300));
          ASSERT_LE(fewest_entries(tree.height()), tree.size());
          if (k % 3000 == 2999) {
            ASSERT_EQ(tree.check(), "");
          }
        }
      }
      const std::uint64_t visits = TimestampOrder::visited() - before;
      EXPECT_LE(fewest_entries(tree.height()), tree.size()) << "height " << tree.height();
      EXPECT_EQ(tree.check(), "");
      if (shuffled_visits == 0) shuffled_visits = visits;
      EXPECT_LE(visits, 2 * shuffled_visits) << "shuffled: " << shuffled_visits;
    }
  }
}

// Every node a walk visits is counted, in the walks that recurse as in the
// loops: known operations on perfect trees of 1,023 entries (ten levels)
// count the nodes they go through. Built by inserting the timestamps in
// order, or level by level, so that the root is the first timepoint.
TEST(TimestampOrder, CountsEveryNodeItVisits) {
  constexpr std::uint32_t kEntries = 1023;
  const auto in_order = [] {
    TimestampOrder tree;
    for (std::uint32_t k = 0; k < kEntries; ++k) tree.insert(k, k);
    return tree;
  };
  const auto level_by_level = [] {
    TimestampOrder tree;
    std::vector<std::pair<std::int64_t, std::int64_t>> ranges = {{0, kEntries - 1}};
    for (std::size_t k = 0; k < ranges.size(); ++k) {
      const auto [lo, hi] = ranges[k];
      if (lo > hi) continue;
      const std::int64_t mid = (lo + hi) / 2;
      tree.insert(mid, static_cast<std::uint32_t>(k));
      ranges.emplace_back(lo, mid - 1);
      ranges.emplace_back(mid + 1, hi);
    }
    return tree;
  };
  struct Case {
    const char* name;
    bool levels;
    std::function<void(TimestampOrder&)> op;
    std::uint64_t visits;
  };
  const std::vector<Case> cases = {
      // Two walks from the root to a leaf.
      {"sum", false, [](TimestampOrder& t) { t.sum(100, 900); }, 20},
      // Down to the first entry, a leaf.
      {"lowest", false, [](TimestampOrder& t) { EXPECT_EQ(t.lowest(kEarliest, 0), 0U); }, 10},
      // Down the right edge, and one step into each left subtree off it.
      {"highest up to", false,
       [](TimestampOrder& t) { EXPECT_EQ(t.highest_upto(kEarliest, kLatest, kEntries), 1022U); }, 19},
      // Down to the new last leaf.
      {"insert", false, [](TimestampOrder& t) { t.insert(kEntries, kEntries); }, 10},
      // Down to the first leaf, which goes.
      {"erase the first", false, [](TimestampOrder& t) { t.erase_below(1); }, 10},
      // The root and its left subtree go over 512 nodes; the root is
      // joined to the right subtree down its left edge, eight levels.
      {"erase a half", false, [](TimestampOrder& t) { t.erase_below(511); }, 520},
      // The root goes: the first entry of its right subtree, nine levels
      // down, takes its place.
      {"erase the root", true, [](TimestampOrder& t) { t.erase_below(1); }, 10},
      // The root and its two children go: each child's place is taken from
      // eight levels down, then the root's from nine.
      {"erase the top", true, [](TimestampOrder& t) { t.erase_below(3); }, 28},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TimestampOrder tree = c.levels ? level_by_level() : in_order();
    ASSERT_EQ(tree.height(), 10U);
    ASSERT_EQ(tree.check(), "");
    const std::uint64_t before = TimestampOrder::visited();
    c.op(tree);
    EXPECT_EQ(TimestampOrder::visited() - before, c.visits);
    EXPECT_EQ(tree.check(), "");
  }
}

}  // namespace
}  // namespace quorrel::engine::fast
