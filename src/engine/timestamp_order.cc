#include "src/engine/timestamp_order.h"

#include <algorithm>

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

void TimestampOrder::split(std::uint32_t n, std::uint32_t key, std::uint32_t& left, std::uint32_t& right) {
  if (n == kNone) {
    left = right = kNone;
    return;
  }
  ++visited_nodes;
  if (before(n, key)) {
    std::uint32_t rest = kNone;
    split(nodes_[n].right, key, rest, right);
    nodes_[n].right = rest;
    left = n;
  } else {
    std::uint32_t rest = kNone;
    split(nodes_[n].left, key, left, rest);
    nodes_[n].left = rest;
    right = n;
  }
  update(n);
}

std::uint32_t TimestampOrder::insert_at(std::uint32_t n, std::uint32_t fresh) {
  if (n == kNone) return fresh;
  ++visited_nodes;
  if (nodes_[fresh].priority > nodes_[n].priority) {
    std::uint32_t left = kNone, right = kNone;
    split(n, fresh, left, right);
    nodes_[fresh].left = left;
    nodes_[fresh].right = right;
    update(fresh);
    return fresh;
  }
  if (before(fresh, n)) {
    const std::uint32_t child = insert_at(nodes_[n].left, fresh);
    nodes_[n].left = child;
  } else {
    const std::uint32_t child = insert_at(nodes_[n].right, fresh);
    nodes_[n].right = child;
  }
  update(n);
  return n;
}

void TimestampOrder::insert(std::int64_t timestamp, std::uint32_t timepoint, std::uint64_t count, __int128 total) {
  // splitmix64: priorities independent of the keys.
  draw_ += 0x9e3779b97f4a7c15ULL;
  std::uint64_t z = draw_;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  z ^= z >> 31;
  const Node node{timestamp, timepoint, static_cast<std::uint32_t>(z), kNone, kNone, timepoint, timepoint};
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
  root_ = insert_at(root_, fresh);
}

std::uint32_t TimestampOrder::merge(std::uint32_t left, std::uint32_t right) {
  if (left == kNone) return right;
  if (right == kNone) return left;
  ++visited_nodes;
  // The higher priority on top, as insert_at keeps it.
  if (nodes_[left].priority > nodes_[right].priority) {
    const std::uint32_t child = merge(nodes_[left].right, right);
    nodes_[left].right = child;
    update(left);
    return left;
  }
  const std::uint32_t child = merge(left, nodes_[right].left);
  nodes_[right].left = child;
  update(right);
  return right;
}

std::uint32_t TimestampOrder::erase_below_at(std::uint32_t n, std::uint32_t cut) {
  if (n == kNone || nodes_[n].lowest >= cut) return n;
  ++visited_nodes;
  const std::uint32_t left = erase_below_at(nodes_[n].left, cut);
  const std::uint32_t right = erase_below_at(nodes_[n].right, cut);
  if (nodes_[n].timepoint < cut) {
    nodes_[n].left = free_;
    free_ = n;
    ++free_count_;
    return merge(left, right);
  }
  nodes_[n].left = left;
  nodes_[n].right = right;
  update(n);
  return n;
}

void TimestampOrder::erase_below(std::uint32_t cut) { root_ = erase_below_at(root_, cut); }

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
      // more often passed over.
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

std::size_t TimestampOrder::bytes() const {
  return sizeof(TimestampOrder) + nodes_.capacity() * sizeof(Node) + sizes_.capacity() * sizeof(std::uint32_t) +
         weights_.capacity() * sizeof(Weight);
}

}  // namespace quorrel::engine::fast
