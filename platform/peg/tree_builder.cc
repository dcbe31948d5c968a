#include "platform/peg/tree_builder.h"

#include <algorithm>
#include <utility>

#include "platform/base/assert.h"

namespace peg {
namespace {

template <typename V>
void empty_out(V& v) {
  if (v.capacity() > TreeBuilder::kKeep) {
    V().swap(v);
  } else {
    v.clear();
  }
}

}  // namespace

ParseTree TreeBuilder::finish(std::string_view text) {
  QUORREL_ASSERT(!nodes_.empty() && nodes_.back().size == nodes_.size(),
                 "a finished tree has one root over every node made");
  std::vector<Node> out = std::move(spare_);
  out.clear();
  out.reserve(nodes_.size());
  // Breadth first from the root (the last node made), so that each node's
  // children are consecutive.
  order_.clear();
  order_.reserve(nodes_.size());
  order_.push_back(static_cast<NodeId>(nodes_.size() - 1));
  for (std::size_t i = 0; i < order_.size(); ++i) {
    const std::size_t id = order_[i];
    const BuildNode b = nodes_[id];
    const std::size_t first = order_.size();
    // The children, found last first (each one ends just before its next
    // sibling's subtree), then put in source order.
    const std::size_t stop = id + 1 - b.size;
    for (std::size_t k = id; k > stop; k -= nodes_[k - 1].size) order_.push_back(static_cast<NodeId>(k - 1));
    std::reverse(order_.begin() + static_cast<std::ptrdiff_t>(first), order_.end());
    out.push_back(Node{b.start, b.end, static_cast<NodeId>(first), static_cast<std::uint32_t>(order_.size() - first),
                       b.rule});
  }
  empty_out(nodes_);
  empty_out(order_);
  return ParseTree(text, std::move(out), 1);
}

void TreeBuilder::recycle(ParseTree&& tree) {
  spare_ = std::move(tree).release_nodes();
  empty_out(spare_);
}

void TreeBuilder::reset() {
  empty_out(nodes_);
  empty_out(order_);
  empty_out(spare_);
}

}  // namespace peg
