#include "platform/peg/tree_builder.h"

#include <algorithm>
#include <cstdint>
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
  QUORREL_ASSERT(!nodes_.empty() && nodes_.back().child_count() == nodes_.size(),
                 "a finished tree has one root over every node made");
  QUORREL_ASSERT(nodes_.size() <= UINT32_MAX, "a parse tree has fewer than 2^32 nodes");
  std::vector<Node> out = std::move(spare_);
  out.clear();
  out.reserve(nodes_.size());
  // Breadth first from the root (the last node made), so that each node's
  // children are consecutive. A node waiting in `out` to be visited holds
  // its index among the nodes made in place of its first child.
  auto queue = [&](std::size_t made) {
    const Node& b = nodes_[made];
    out.emplace_back(b.start(), b.end(), static_cast<NodeId>(made), 0, b.rule());
  };
  queue(nodes_.size() - 1);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::size_t made = out[i].first_child();
    const std::size_t first = out.size();
    // The children, found last first (each one ends just before its next
    // sibling's subtree), then put in source order.
    const std::size_t stop = made + 1 - nodes_[made].child_count();
    for (std::size_t k = made; k > stop; k -= nodes_[k - 1].child_count()) queue(k - 1);
    std::reverse(out.begin() + static_cast<std::ptrdiff_t>(first), out.end());
    const Node n = out[i];
    out[i] =
        Node(n.start(), n.end(), static_cast<NodeId>(first), static_cast<std::uint32_t>(out.size() - first), n.rule());
  }
  empty_out(nodes_);
  return ParseTree(text, std::move(out), 1);
}

void TreeBuilder::recycle(ParseTree&& tree) {
  spare_ = std::move(tree).release_nodes();
  empty_out(spare_);
}

void TreeBuilder::reset() {
  empty_out(nodes_);
  empty_out(spare_);
}

}  // namespace peg
