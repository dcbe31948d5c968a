#include "src/engine/timestamp_order.h"

#include <algorithm>
#include <string>
#include <vector>

namespace quorrel::engine::fast {

namespace {
// Nodes visited by the searches of every order of this thread (the orders
// of one program belong to one thread; see TimestampOrder::visited).
thread_local std::uint64_t visited_nodes = 0;
}  // namespace

std::uint64_t TimestampOrder::visited() { return visited_nodes; }

void TimestampOrder::clear() {
  nodes_.clear();
  sizes_.clear();
  weights_.clear();
  free_ = kNone;
  free_count_ = 0;
  root_ = kNone;
}

std::uint64_t TimestampOrder::sub_count(std::uint32_t n) const {
  if (n == kNone) return 0;
  return weighted_ ? weights_[n].sub_count : sizes_[n];
}

void TimestampOrder::update(std::uint32_t n) {
  Node& node = nodes_[n];
  node.height = 1 + std::max(height(node.left), height(node.right));
  node.lowest = std::min({node.timepoint, sub_lowest(node.left), sub_lowest(node.right)});
  node.highest = static_cast<std::uint32_t>(
      std::max({static_cast<std::int64_t>(node.timepoint), sub_highest(node.left), sub_highest(node.right)}));
  sizes_[n] = 1 + subtree_size(node.left) + subtree_size(node.right);
  if (weighted_) {
    Weight& w = weights_[n];
    w.sub_count = w.count + sub_count(node.left) + sub_count(node.right);
    w.sub_total = w.total + sub_total(node.left) + sub_total(node.right);
  }
}

std::uint32_t TimestampOrder::rotate_left(std::uint32_t n) {
  const std::uint32_t up = nodes_[n].right;
  nodes_[n].right = nodes_[up].left;
  update(n);
  nodes_[up].left = n;
  update(up);
  return up;
}

std::uint32_t TimestampOrder::rotate_right(std::uint32_t n) {
  const std::uint32_t up = nodes_[n].left;
  nodes_[n].left = nodes_[up].right;
  update(n);
  nodes_[up].right = n;
  update(up);
  return up;
}

std::uint32_t TimestampOrder::rebalance(std::uint32_t n) {
  const std::uint32_t left = nodes_[n].left, right = nodes_[n].right;
  if (height(left) > height(right) + 1) {
    // The left subtree's inner side the taller: turned outward first, so
    // that one rotation lowers the subtree.
    if (height(nodes_[left].left) < height(nodes_[left].right)) nodes_[n].left = rotate_left(left);
    return rotate_right(n);
  }
  if (height(right) > height(left) + 1) {
    if (height(nodes_[right].right) < height(nodes_[right].left)) nodes_[n].right = rotate_right(right);
    return rotate_left(n);
  }
  update(n);
  return n;
}

std::uint32_t TimestampOrder::insert_at(std::uint32_t n, std::uint32_t fresh, std::uint64_t& steps) {
  if (n == kNone) return fresh;
  ++steps;
  // The new entry comes below n: n's figures take it in on the way down,
  // and only a rotation computes them again from the subtrees.
  {
    Node& node = nodes_[n];
    const std::uint32_t timepoint = nodes_[fresh].timepoint;
    node.lowest = std::min(node.lowest, timepoint);
    node.highest = std::max(node.highest, timepoint);
    ++sizes_[n];
    if (weighted_) {
      weights_[n].sub_count += weights_[fresh].count;
      weights_[n].sub_total += weights_[fresh].total;
    }
  }
  if (before(fresh, n)) {
    const std::uint32_t child = insert_at(nodes_[n].left, fresh, steps);
    nodes_[n].left = child;
  } else {
    const std::uint32_t child = insert_at(nodes_[n].right, fresh, steps);
    nodes_[n].right = child;
  }
  // One subtree one level higher at most: rebalance's two levels hold.
  Node& node = nodes_[n];
  const std::uint32_t left = height(node.left), right = height(node.right);
  if (left <= right + 1 && right <= left + 1) {
    node.height = 1 + std::max(left, right);
    return n;
  }
  return rebalance(n);
}

void TimestampOrder::insert(std::int64_t timestamp, std::uint32_t timepoint, std::uint64_t count, __int128 total) {
  const Node node{timestamp, timepoint, 1, kNone, kNone, timepoint, timepoint};
  const Weight weight{count, count, total, total};
  std::uint32_t fresh;
  if (free_ == kNone) {
    fresh = static_cast<std::uint32_t>(nodes_.size());
    nodes_.push_back(node);
    sizes_.push_back(1);
    if (weighted_) weights_.push_back(weight);
  } else {
    fresh = free_;
    free_ = nodes_[fresh].left;
    --free_count_;
    nodes_[fresh] = node;
    sizes_[fresh] = 1;
    if (weighted_) weights_[fresh] = weight;
  }
  std::uint64_t steps = 0;
  root_ = insert_at(root_, fresh, steps);
  visited_nodes += steps;
}

std::uint32_t TimestampOrder::join(std::uint32_t left, std::uint32_t middle, std::uint32_t right,
                                   std::uint64_t& steps) {
  // Down the taller side, the subtree found is at most one level higher
  // after the join than before, and the node above it was balanced: its
  // subtrees then differ by two at most, which rebalance mends.
  if (height(left) > height(right) + 1) {
    ++steps;
    const std::uint32_t child = join(nodes_[left].right, middle, right, steps);
    nodes_[left].right = child;
    return rebalance(left);
  }
  if (height(right) > height(left) + 1) {
    ++steps;
    const std::uint32_t child = join(left, middle, nodes_[right].left, steps);
    nodes_[right].left = child;
    return rebalance(right);
  }
  nodes_[middle].left = left;
  nodes_[middle].right = right;
  update(middle);
  return middle;
}

std::uint32_t TimestampOrder::take_first(std::uint32_t n, std::uint32_t& first, std::uint64_t& steps) {
  ++steps;
  if (nodes_[n].left == kNone) {
    first = n;
    return nodes_[n].right;
  }
  const std::uint32_t child = take_first(nodes_[n].left, first, steps);
  nodes_[n].left = child;
  // One subtree one level lower at most.
  return rebalance(n);
}

std::uint32_t TimestampOrder::merge(std::uint32_t left, std::uint32_t right, std::uint64_t& steps) {
  if (left == kNone) return right;
  if (right == kNone) return left;
  std::uint32_t first = kNone;
  const std::uint32_t rest = take_first(right, first, steps);
  return join(left, first, rest, steps);
}

std::uint32_t TimestampOrder::erase_below_at(std::uint32_t n, std::uint32_t cut, std::uint64_t& steps) {
  if (n == kNone || nodes_[n].lowest >= cut) return n;
  ++steps;
  const std::uint32_t left = erase_below_at(nodes_[n].left, cut, steps);
  const std::uint32_t right = erase_below_at(nodes_[n].right, cut, steps);
  // The subtrees left are balanced, of any heights: joined, not rebalanced.
  if (nodes_[n].timepoint < cut) {
    nodes_[n].left = free_;
    free_ = n;
    ++free_count_;
    return merge(left, right, steps);
  }
  return join(left, n, right, steps);
}

void TimestampOrder::erase_below(std::uint32_t cut) {
  std::uint64_t steps = 0;
  root_ = erase_below_at(root_, cut, steps);
  visited_nodes += steps;
}

std::optional<std::uint32_t> TimestampOrder::lowest(std::int64_t lo, std::int64_t hi) const {
  // Down to the first entry within [lo, hi]: the entries within lie in its
  // subtree, those of its left subtree from lo up, those of its right one
  // up to hi.
  std::uint64_t steps = 0;
  std::uint32_t n = root_;
  while (n != kNone) {
    ++steps;
    const Node& node = nodes_[n];
    if (node.timestamp < lo) {
      n = node.right;
    } else if (node.timestamp > hi) {
      n = node.left;
    } else {
      break;
    }
  }
  if (n == kNone) {
    visited_nodes += steps;
    return std::nullopt;
  }
  std::uint32_t best = nodes_[n].timepoint;
  for (std::uint32_t t = nodes_[n].left; t != kNone;) {
    ++steps;
    const Node& node = nodes_[t];
    if (node.timestamp >= lo) {
      best = std::min({best, node.timepoint, sub_lowest(node.right)});
      t = node.left;
    } else {
      t = node.right;
    }
  }
  for (std::uint32_t t = nodes_[n].right; t != kNone;) {
    ++steps;
    const Node& node = nodes_[t];
    if (node.timestamp <= hi) {
      best = std::min({best, node.timepoint, sub_lowest(node.left)});
      t = node.right;
    } else {
      t = node.left;
    }
  }
  visited_nodes += steps;
  return best;
}

void TimestampOrder::highest_below(std::uint32_t n, std::int64_t lo, std::int64_t hi, std::uint32_t upto, bool above_lo,
                                   bool below_hi, std::int64_t& best, std::uint64_t& steps) const {
  while (n != kNone) {
    ++steps;
    const Node& node = nodes_[n];
    if (node.lowest > upto || node.highest <= best) return;
    if (above_lo && below_hi && node.highest <= upto) {
      best = node.highest;
      return;
    }
    // Ties of timestamps are ordered by timepoint, so the left subtree's
    // timestamps are at most the node's, the right one's at least.
    if (!above_lo && node.timestamp < lo) {
      n = node.right;
    } else if (!below_hi && node.timestamp > hi) {
      n = node.left;
    } else {
      if (node.timepoint <= upto) best = std::max<std::int64_t>(best, node.timepoint);
      // The side with the higher timepoints first, so that the other is
      // more often passed over; a call per level down, so no deeper than
      // the tree is high.
      const bool right_first = sub_highest(node.right) >= sub_highest(node.left);
      const std::uint32_t first = right_first ? node.right : node.left;
      highest_below(first, lo, hi, upto, above_lo || right_first, below_hi || !right_first, best, steps);
      n = right_first ? node.left : node.right;
      above_lo = above_lo || !right_first;
      below_hi = below_hi || right_first;
    }
  }
}

std::optional<std::uint32_t> TimestampOrder::highest_upto(std::int64_t lo, std::int64_t hi, std::uint32_t upto) const {
  std::int64_t best = -1;
  std::uint64_t steps = 0;
  if (lo <= hi) highest_below(root_, lo, hi, upto, false, false, best, steps);
  visited_nodes += steps;
  if (best < 0) return std::nullopt;
  return static_cast<std::uint32_t>(best);
}

std::pair<std::uint64_t, __int128> TimestampOrder::below(std::int64_t bound, bool inclusive) const {
  std::uint64_t count = 0;
  __int128 total = 0;
  std::uint64_t steps = 0;
  for (std::uint32_t n = root_; n != kNone;) {
    ++steps;
    const Node& node = nodes_[n];
    if (inclusive ? node.timestamp <= bound : node.timestamp < bound) {
      count += sub_count(node.left) + (weighted_ ? weights_[n].count : 1);
      if (weighted_) total += sub_total(node.left) + weights_[n].total;
      n = node.right;
    } else {
      n = node.left;
    }
  }
  visited_nodes += steps;
  return {count, total};
}

std::pair<std::uint64_t, __int128> TimestampOrder::sum(std::int64_t lo, std::int64_t hi) const {
  if (lo > hi) return {0, 0};
  const auto [upto_count, upto_total] = below(hi, true);
  const auto [before_count, before_total] = below(lo, false);
  return {upto_count - before_count, upto_total - before_total};
}

std::string TimestampOrder::check() const {
  // Post-order over an explicit stack: a broken tree may be deep.
  struct Frame {
    std::uint32_t n;
    bool children_done;
  };
  std::vector<Frame> stack;
  if (root_ != kNone) stack.push_back({root_, false});
  std::size_t seen = 0;
  while (!stack.empty()) {
    const Frame f = stack.back();
    const Node& node = nodes_[f.n];
    if (!f.children_done) {
      stack.back().children_done = true;
      if (node.left != kNone) stack.push_back({node.left, false});
      if (node.right != kNone) stack.push_back({node.right, false});
      continue;
    }
    stack.pop_back();
    ++seen;
    const std::string at = "node " + std::to_string(node.timepoint) + ": ";
    if (node.left != kNone && !before(node.left, f.n)) return at + "left child out of order";
    if (node.right != kNone && !before(f.n, node.right)) return at + "right child out of order";
    const std::uint32_t hl = height(node.left), hr = height(node.right);
    if (node.height != 1 + std::max(hl, hr)) return at + "height not its subtrees' plus one";
    if (hl > hr + 1 || hr > hl + 1) return at + "subtrees' heights differ by more than one";
    if (node.lowest != std::min({node.timepoint, sub_lowest(node.left), sub_lowest(node.right)}) ||
        static_cast<std::int64_t>(node.highest) !=
            std::max({static_cast<std::int64_t>(node.timepoint), sub_highest(node.left), sub_highest(node.right)}) ||
        sizes_[f.n] != 1 + subtree_size(node.left) + subtree_size(node.right)) {
      return at + "lowest, highest or size not its subtree's";
    }
    if (weighted_ && (weights_[f.n].sub_count != weights_[f.n].count + sub_count(node.left) + sub_count(node.right) ||
                      weights_[f.n].sub_total != weights_[f.n].total + sub_total(node.left) + sub_total(node.right))) {
      return at + "weights not its subtree's";
    }
  }
  // Keys in order at every node are not yet keys in order in the tree: the
  // bounds a subtree inherits are checked by walking it in order.
  std::vector<std::uint32_t> path;
  std::uint32_t previous = kNone;
  for (std::uint32_t n = root_; n != kNone || !path.empty();) {
    if (n != kNone) {
      path.push_back(n);
      n = nodes_[n].left;
      continue;
    }
    n = path.back();
    path.pop_back();
    if (previous != kNone && !before(previous, n))
      return "entries out of order at " + std::to_string(nodes_[n].timepoint);
    previous = n;
    n = nodes_[n].right;
  }
  if (seen != size()) return "the tree holds " + std::to_string(seen) + " entries, not " + std::to_string(size());
  return {};
}

std::size_t TimestampOrder::bytes() const {
  return sizeof(TimestampOrder) + nodes_.capacity() * sizeof(Node) + sizes_.capacity() * sizeof(std::uint32_t) +
         weights_.capacity() * sizeof(Weight);
}

}  // namespace quorrel::engine::fast
