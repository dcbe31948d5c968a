/*
 * Implements the NodeRef lookups by rule and the asserted index accessors of a parse tree. It also
 * implements debug_string, which prints a tree without recursion by keeping one stack frame per
 * run of siblings still to print.
 */
#include "platform/peg/parse_tree.h"

#include <fmt/format.h>

#include <ranges>

#include "platform/base/assert.h"

namespace peg {

// Scans children in source order, so the earliest child with rule r wins.
std::optional<NodeRef> NodeRef::first_child_id(RuleId r) const {
  for (NodeRef c : children()) {
    if (c.rule_id() == r) return c;
  }
  return std::nullopt;
}

std::size_t NodeRef::count_children_id(RuleId r) const {
  std::size_t count = 0;
  for (NodeRef c : children()) count += c.rule_id() == r ? 1 : 0;
  return count;
}

NodeRef NodeRange::operator[](std::size_t i) const {
  QUORREL_ASSERT(i < count_, "a parse node range index is below its size");
  return NodeRef(tree_, first_ + static_cast<NodeId>(i));
}

NodeRef ParseTree::root() const {
  QUORREL_ASSERT(root_count_ == 1, "a parse tree of a non-silent start rule has one top-level node");
  return NodeRef(this, 0);
}

std::string debug_string(const Grammar& grammar, const ParseTree& tree) {
  // Iterative walk: a frame is a run of sibling nodes still to print.
  struct Frame {
    NodeId next;
    NodeId end;
  };
  std::string out;
  // The bottom frame covers the top-level nodes, which sit first in nodes().
  std::vector<Frame> stack{{0, static_cast<NodeId>(tree.roots().size())}};
  bool first_in_run = true;
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.end) {
      stack.pop_back();
      // Only a child run opened a parenthesis, so popping the bottom frame closes none. For
      // example, a[0,3] with children b and c prints a[0,3](b[0,1] c[2,3]).
      if (!stack.empty()) out += ')';
      first_in_run = false;
      continue;
    }
    const Node& n = tree.nodes()[f.next++];
    if (!first_in_run) out += ' ';
    out += fmt::format("{}[{},{}]", grammar.name_id(n.rule()), n.start(), n.end());
    first_in_run = false;
    if (n.child_count() > 0) {
      out += '(';
      stack.push_back({n.first_child(), n.first_child() + n.child_count()});
      first_in_run = true;
    }
  }
  return out;
}

}  // namespace peg

// These let NodeRange be used with std::ranges algorithms and views.
static_assert(std::ranges::forward_range<peg::NodeRange>);
static_assert(std::ranges::sized_range<peg::NodeRange>);
