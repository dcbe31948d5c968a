// The timestamps of a log, with the smallest and largest of every aligned
// block of timepoints (blocks of 8, 16, 32, ... up to one block over the
// whole log), so that the timepoints whose timestamp lies in a range, or
// outside it, are found without visiting the others: a search goes down only
// into blocks whose smallest and largest timestamps allow a hit. Over a log
// whose clock steps (one event far ahead, some late, a clock that runs
// backwards) the timepoints within a window are a few runs of timepoints,
// and a search costs about the logarithm of the log per run it crosses.
// Two clocks that disagree make every block straddle every window of one of
// them without a hit, so a search from the first timepoint for the lowest
// timepoint within a window, or for the highest up to a timepoint, that
// visits more blocks than a search that prunes does is finished in the
// timestamps' order instead (TimestampOrder, made on first need and then
// brought up to the log on each use): the lowest in about the logarithm of
// the log whatever the runs; the highest in about as much, and at most in
// as many steps as the window holds timepoints (not the log: a scan going
// down past the last timepoint within the window, or from one run of them
// to the next across the other clock's, would otherwise visit every block
// in between).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "src/engine/timestamp_order.h"

namespace quorrel::engine::fast {

class TimestampTree {
 public:
  // Appends the timestamp of the next timepoint.
  void push(std::int64_t timestamp);
  std::size_t size() const { return timestamps_.size(); }
  std::int64_t at(std::uint32_t timepoint) const { return timestamps_[timepoint]; }
  // The blocks the searches have visited so far (a count of their work).
  std::uint64_t blocks_visited() const { return blocks_visited_; }

  // The largest timepoint at most `upto` whose timestamp lies in [lo, hi].
  std::optional<std::uint32_t> last_in(std::int64_t lo, std::int64_t hi, std::uint32_t upto) const;
  // The smallest timepoint in [from, upto] whose timestamp lies in [lo, hi]
  // (`first_in`), or outside it (`first_out`).
  std::optional<std::uint32_t> first_in(std::int64_t lo, std::int64_t hi, std::uint32_t from, std::uint32_t upto) const;
  std::optional<std::uint32_t> first_out(std::int64_t lo, std::int64_t hi, std::uint32_t from,
                                         std::uint32_t upto) const;

 private:
  static constexpr unsigned kLeafBits = 3;  // the smallest blocks hold 8 timepoints
  struct Range {
    std::int64_t min, max;
  };
  // levels_[k][b]: the timestamps of timepoints [b << (kLeafBits + k),
  // (b + 1) << (kLeafBits + k)); the last level has a single block.
  std::vector<std::vector<Range>> levels_;
  std::vector<std::int64_t> timestamps_;
  // The timestamps of the first `ordered_` timepoints, by timestamp.
  mutable TimestampOrder order_;
  mutable std::size_t ordered_ = 0;
  // The blocks a search may still visit, and whether it ran out.
  static constexpr std::size_t kUnlimited = static_cast<std::size_t>(-1);
  mutable std::size_t budget_ = kUnlimited;
  mutable bool exhausted_ = false;
  mutable std::uint64_t blocks_visited_ = 0;

  // A search whose blocks prune visits about two per level (34 over 10^6
  // timepoints); past 64, the order of the timestamps answers.
  static constexpr std::size_t kSearchBudget = 64;
  // The order, brought up to the log.
  const TimestampOrder& order() const;
  // The search for the first (last) timepoint up to `upto` within [lo, hi],
  // within kSearchBudget blocks (`exhausted_` says whether it ran out).
  template <bool kDescending>
  std::optional<std::uint32_t> pruned(std::int64_t lo, std::int64_t hi, std::uint32_t upto) const;
  template <bool kInside, bool kDescending>
  std::optional<std::uint32_t> find(std::int64_t lo, std::int64_t hi, std::uint32_t from, std::uint32_t upto) const;
  template <bool kInside, bool kDescending>
  std::optional<std::uint32_t> find_in_block(std::size_t level, std::size_t block, std::int64_t lo, std::int64_t hi,
                                             std::uint32_t from, std::uint32_t upto) const;
};

}  // namespace quorrel::engine::fast
