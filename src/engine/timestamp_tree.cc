/*
 * Keeps each timepoint's timestamp along with the smallest and largest timestamp of every aligned
 * block at each level, so searches skip blocks that cannot hold a hit. `push` widens the block
 * containing the new timepoint at every level, then adds levels until the top holds a single
 * block. A search starts at that top block and descends only into children that overlap [from,
 * upto] and whose range allows a hit, nearer child first. `last_in`, and `first_in` from timepoint
 * 0, run with a block budget and fall back to the lazily updated TimestampOrder when it runs out.
 */
#include "src/engine/timestamp_tree.h"

#include <algorithm>

namespace quorrel::engine::fast {

void TimestampTree::push(std::int64_t timestamp) {
  const std::size_t at = timestamps_.size();
  timestamps_.push_back(timestamp);
  // Example: timepoint 17 lies in block 2 of level 0, block 1 of level 1 and block 0 of level 2.
  std::size_t block = at >> kLeafBits;
  for (auto& level : levels_) {
    // Blocks fill in order, so an index equal to the level's size means this timepoint opens a new
    // block.
    if (block == level.size()) {
      level.push_back(Range{timestamp, timestamp});
    } else {
      Range& r = level[block];
      r.min = std::min(r.min, timestamp);
      r.max = std::max(r.max, timestamp);
    }
    block >>= 1;
  }
  // Keeps one block over the whole log at the top.
  if (levels_.empty()) levels_.emplace_back(1, Range{timestamp, timestamp});
  // Example: the ninth push opens a second block at level 0, and this loop then adds a level 1
  // block covering both.
  while (levels_.back().size() > 1) {
    const std::vector<Range>& below = levels_.back();
    std::vector<Range> up;
    for (std::size_t b = 0; b < below.size(); b += 2) {
      Range r = below[b];
      if (b + 1 < below.size()) {
        r.min = std::min(r.min, below[b + 1].min);
        r.max = std::max(r.max, below[b + 1].max);
      }
      up.push_back(r);
    }
    levels_.push_back(std::move(up));
  }
}

template <bool kInside, bool kDescending>
std::optional<std::uint32_t> TimestampTree::find_in_block(std::size_t level, std::size_t block, std::int64_t lo,
                                                          std::int64_t hi, std::uint32_t from,
                                                          std::uint32_t upto) const {
  ++blocks_visited_;
  const std::size_t bits = kLeafBits + level;
  const std::size_t begin = block << bits;
  const std::size_t end = std::min((block + 1) << bits, timestamps_.size());
  if (begin > upto || end <= from) return std::nullopt;
  const Range& r = levels_[level][block];
  // Whether the block may hold a hit.
  if (kInside ? (r.max < lo || r.min > hi) : (r.min >= lo && r.max <= hi)) return std::nullopt;
  // The budget counts blocks searched past the pruning checks; it is only finite inside `pruned`.
  if (budget_ == 0) {
    exhausted_ = true;
    return std::nullopt;
  }
  --budget_;
  if (level == 0) {
    const std::size_t first = std::max<std::size_t>(begin, from);
    const std::size_t last = std::min<std::size_t>(end - 1, upto);
    auto hit = [&](std::size_t j) {
      const bool inside = timestamps_[j] >= lo && timestamps_[j] <= hi;
      return inside == kInside;
    };
    if constexpr (kDescending) {
      // Counting down as `j-- > first` avoids unsigned wraparound when `first` is 0.
      for (std::size_t j = last + 1; j-- > first;) {
        if (hit(j)) return static_cast<std::uint32_t>(j);
      }
    } else {
      for (std::size_t j = first; j <= last; ++j) {
        if (hit(j)) return static_cast<std::uint32_t>(j);
      }
    }
    return std::nullopt;
  }
  const std::size_t children = levels_[level - 1].size();
  const std::size_t left = 2 * block, right = 2 * block + 1;
  // Taking the child nearer the search's end first makes the first hit found the answer.
  for (const std::size_t child : {kDescending ? right : left, kDescending ? left : right}) {
    // The last block of a level may have no right child.
    if (child >= children) continue;
    if (auto found = find_in_block<kInside, kDescending>(level - 1, child, lo, hi, from, upto)) return found;
    // Once the budget is gone, unwinding stops without visiting further blocks.
    if (exhausted_) return std::nullopt;
  }
  return std::nullopt;
}

template <bool kInside, bool kDescending>
std::optional<std::uint32_t> TimestampTree::find(std::int64_t lo, std::int64_t hi, std::uint32_t from,
                                                 std::uint32_t upto) const {
  if (timestamps_.empty() || from > upto) return std::nullopt;
  return find_in_block<kInside, kDescending>(levels_.size() - 1, 0, lo, hi, from, upto);
}

const TimestampOrder& TimestampTree::order() const {
  // Only timepoints pushed since the last call are inserted.
  for (; ordered_ < timestamps_.size(); ++ordered_) {
    order_.insert(timestamps_[ordered_], static_cast<std::uint32_t>(ordered_));
  }
  return order_;
}

template <bool kDescending>
std::optional<std::uint32_t> TimestampTree::pruned(std::int64_t lo, std::int64_t hi, std::uint32_t upto) const {
  budget_ = kSearchBudget;
  exhausted_ = false;
  const std::optional<std::uint32_t> found = find<true, kDescending>(lo, hi, 0, upto);
  // Restoring the unlimited budget lets `first_out`, and `first_in` from a later timepoint, search
  // without a bound.
  budget_ = kUnlimited;
  return found;
}

std::optional<std::uint32_t> TimestampTree::last_in(std::int64_t lo, std::int64_t hi, std::uint32_t upto) const {
  const std::optional<std::uint32_t> found = pruned<true>(lo, hi, upto);
  if (!exhausted_) return found;
  exhausted_ = false;
  return order().highest_upto(lo, hi, upto);
}

std::optional<std::uint32_t> TimestampTree::first_in(std::int64_t lo, std::int64_t hi, std::uint32_t from,
                                                     std::uint32_t upto) const {
  if (from == 0) {
    const std::optional<std::uint32_t> found = pruned<false>(lo, hi, upto);
    if (!exhausted_) return found;
    exhausted_ = false;
    const std::optional<std::uint32_t> lowest = order().lowest(lo, hi);
    // This is the lowest timepoint in the window over the whole log, so if it lies past `upto`, no
    // earlier one exists.
    if (!lowest || *lowest > upto) return std::nullopt;
    return lowest;
  }
  return find<true, false>(lo, hi, from, upto);
}

std::optional<std::uint32_t> TimestampTree::first_out(std::int64_t lo, std::int64_t hi, std::uint32_t from,
                                                      std::uint32_t upto) const {
  return find<false, false>(lo, hi, from, upto);
}

}  // namespace quorrel::engine::fast
