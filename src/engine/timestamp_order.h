// Entries of a log ordered by timestamp: (timestamp, timepoint) pairs, each
// with a weight (a count and a total), in a search tree that keeps for every
// subtree its lowest timepoint and its summed weights. Which entries lie
// within a window is a range of timestamps, whatever order the clock put
// them in, so the lowest timepoint within it, and the summed weights of the
// entries in it, cost one walk down the tree (about the logarithm of the
// number of entries), however many runs of timepoints the window makes:
// when two clocks disagree, each timepoint of one is a run of its own among
// those of the other.
//
// The tree is an AVL tree: the heights of every node's two subtrees differ
// by at most one, which the inserts and erasures restore on their way back
// up (rotations, and joins of two subtrees about a node). Its height is
// thus at most 1.44 log2(n + 2) whatever order the timestamps come in (18
// levels for 10^4 entries, 45 for 2^32), and no clock, however the log's
// writer chose it, makes the tree deeper, nor the path an insert or a sum
// walks longer. The recursive walks (insert, erase, join) go down one level
// per call, so they recurse no deeper than the tree is high. The shape
// follows from the entries and the order of the inserts and erasures
// alone, nothing drawn at random, so the nodes visited (Work::tree_blocks)
// are the same on every run. Guarded by timestamp_order_test.cc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorrel::engine::fast {

class TimestampOrder {
 public:
  // `weighted`: entries carry counts other than one, or totals (otherwise
  // every entry counts one and totals nothing, and no weights are kept).
  explicit TimestampOrder(bool weighted = false) : weighted_(weighted) {}

  // Adds an entry; timepoints are distinct.
  void insert(std::int64_t timestamp, std::uint32_t timepoint, std::uint64_t count = 1, __int128 total = 0);
  // Removes the entries whose timepoint lies below `cut`, walking down to
  // each and passing over the subtrees whose lowest timepoint is not below
  // it; their nodes are used again by the inserts that follow, so an order
  // whose oldest entries are cut as new ones come takes the room of the
  // entries it holds, not of all it has held.
  void erase_below(std::uint32_t cut);
  std::size_t size() const { return nodes_.size() - free_count_; }
  void clear();

  // The lowest timepoint of the entries whose timestamp lies in [lo, hi].
  std::optional<std::uint32_t> lowest(std::int64_t lo, std::int64_t hi) const;
  // The highest timepoint at most `upto` of the entries whose timestamp lies
  // in [lo, hi]. A subtree is passed over when all its timepoints lie above
  // `upto` or none above the best found, and answers with its highest when
  // it lies within [lo, hi] and at most `upto`: about the logarithm of the
  // entries when the timepoints within [lo, hi] up to `upto` and those after
  // it take turns in few runs of timestamps, and at most the entries within
  // [lo, hi] otherwise (two clocks that disagree, each in the window).
  std::optional<std::uint32_t> highest_upto(std::int64_t lo, std::int64_t hi, std::uint32_t upto) const;
  // The summed counts and totals of the entries whose timestamp lies in
  // [lo, hi].
  std::pair<std::uint64_t, __int128> sum(std::int64_t lo, std::int64_t hi) const;

  std::size_t bytes() const;

  // The nodes visited so far by the inserts and searches of every order on
  // the calling thread, for the engine's work counts (Work::tree_blocks):
  // a program's orders are used by one call at a time, on its thread.
  static std::uint64_t visited();

  // The height of the tree (0 when empty), and a check of its invariants
  // (keys in order, heights, balance, each subtree's figures): the first
  // one broken, or empty when none is. For tests.
  std::uint32_t height() const { return height(root_); }
  std::string check() const;

 private:
  static constexpr std::uint32_t kNone = 0xffffffffU;
  struct Node {
    std::int64_t timestamp;
    std::uint32_t timepoint;
    std::uint32_t height;  // of the subtree: 1 for a leaf
    std::uint32_t left = kNone, right = kNone;
    std::uint32_t lowest;   // of the subtree
    std::uint32_t highest;  // of the subtree
  };
  struct Weight {
    std::uint64_t count, sub_count;
    __int128 total, sub_total;
  };
  static_assert(sizeof(Node) == 32, "a node of the tree is four words");
  // highest_upto below n, whose entries lie from lo up when `above_lo` and
  // up to hi when `below_hi`; `best` is the highest found so far, or -1.
  void highest_below(std::uint32_t n, std::int64_t lo, std::int64_t hi, std::uint32_t upto, bool above_lo,
                     bool below_hi, std::int64_t& best, std::uint64_t& steps) const;

  bool before(std::uint32_t a, std::uint32_t b) const {
    const Node& x = nodes_[a];
    const Node& y = nodes_[b];
    return x.timestamp != y.timestamp ? x.timestamp < y.timestamp : x.timepoint < y.timepoint;
  }
  // Each walk below goes down one level per call and counts the nodes it
  // visits in `steps`, which the public operation adds to the thread's
  // count once (a thread_local is a call in the shared module).
  void update(std::uint32_t n);
  std::uint32_t height(std::uint32_t n) const { return n == kNone ? 0 : nodes_[n].height; }
  std::uint32_t rotate_left(std::uint32_t n);
  std::uint32_t rotate_right(std::uint32_t n);
  // Updates n, whose subtrees are balanced and differ in height by at most
  // two, and rotates it to balance; gives the subtree's new root.
  std::uint32_t rebalance(std::uint32_t n);
  // The subtree of `left`, the node `middle` and `right` (every entry of
  // `left` before `middle`, before every one of `right`; either may be of
  // any height): goes down the taller one to a subtree the other's height
  // or one more, puts `middle` there and rebalances on the way back.
  std::uint32_t join(std::uint32_t left, std::uint32_t middle, std::uint32_t right, std::uint64_t& steps);
  // The same without a middle: the first entry of `right` taken out as it.
  std::uint32_t merge(std::uint32_t left, std::uint32_t right, std::uint64_t& steps);
  // Takes the first entry out of the subtree at n into `first`.
  std::uint32_t take_first(std::uint32_t n, std::uint32_t& first, std::uint64_t& steps);
  // erase_below in the subtree at n, giving the subtree left.
  std::uint32_t erase_below_at(std::uint32_t n, std::uint32_t cut, std::uint64_t& steps);
  std::uint32_t insert_at(std::uint32_t n, std::uint32_t fresh, std::uint64_t& steps);
  // The summed weights of the entries with timestamps below `bound`
  // (`inclusive`: up to and including it).
  std::pair<std::uint64_t, __int128> below(std::int64_t bound, bool inclusive) const;
  std::uint64_t sub_count(std::uint32_t n) const;
  __int128 sub_total(std::uint32_t n) const { return n == kNone ? 0 : weights_[n].sub_total; }
  std::uint32_t sub_lowest(std::uint32_t n) const { return n == kNone ? kNone : nodes_[n].lowest; }
  // -1 for none (as a 64-bit figure: `n == kNone ? -1 : highest` would be
  // unsigned, the largest timepoint of all).
  std::int64_t sub_highest(std::uint32_t n) const {
    return n == kNone ? std::int64_t{-1} : static_cast<std::int64_t>(nodes_[n].highest);
  }
  std::uint32_t subtree_size(std::uint32_t n) const { return n == kNone ? 0 : sizes_[n]; }

  bool weighted_;
  std::vector<Node> nodes_;
  std::vector<std::uint32_t> sizes_;  // the entries of each subtree (its count when unweighted)
  std::vector<Weight> weights_;       // when weighted_
  // The nodes erased, for the inserts that follow: a list linked through
  // their `left`, so that it takes no room of its own.
  std::uint32_t free_ = kNone;
  std::size_t free_count_ = 0;
  std::uint32_t root_ = kNone;
};

}  // namespace quorrel::engine::fast
