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
  // Depth first from the root (the last node made): reaching a node lays out
  // its children as one block (so each node's children are consecutive), and
  // the walk then goes into the first child's subtree. The nodes made are in
  // post-order, every subtree in one run, so the walk reads them mostly
  // forward within one subtree; a breadth-first walk would sweep the whole
  // list once per level of the tree, which on a text of megabytes misses the
  // cache at nearly every node. A node laid out but not yet reached holds its
  // index among the nodes made in place of its first child.
  auto lay_out = [&](std::size_t made) {
    const Node& b = nodes_[made];
    out.emplace_back(b.start(), b.end(), static_cast<NodeId>(made), 0, b.rule());
  };
  // Lays out the children of the laid-out node `at`; returns their block.
  auto reach = [&](std::size_t at) {
    const std::size_t made = out[at].first_child();
    const std::size_t first = out.size();
    // The children, found last first (each one ends just before its next
    // sibling's subtree), then put in source order.
    const std::size_t stop = made + 1 - nodes_[made].child_count();
    for (std::size_t k = made; k > stop; k -= nodes_[k - 1].child_count()) lay_out(k - 1);
    std::reverse(out.begin() + static_cast<std::ptrdiff_t>(first), out.end());
    const Node n = out[at];
    out[at] =
        Node(n.start(), n.end(), static_cast<NodeId>(first), static_cast<std::uint32_t>(out.size() - first), n.rule());
    return Run{first, out.size()};
  };
  // One run of laid-out siblings still to reach per level of the walk: as
  // many as the tree is deep, however wide it is.
  std::vector<Run>& runs = runs_;
  runs.clear();
  lay_out(nodes_.size() - 1);
  runs.push_back(Run{0, 1});
  while (!runs.empty()) {
    Run& r = runs.back();
    if (r.next == r.end) {
      runs.pop_back();
      continue;
    }
    const Run children = reach(r.next++);
    if (children.next != children.end) runs.push_back(children);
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
  empty_out(runs_);
}

}  // namespace peg
