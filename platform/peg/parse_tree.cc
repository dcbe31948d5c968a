#include "platform/peg/parse_tree.h"

#include <fmt/format.h>

#include <ranges>

#include "platform/base/assert.h"

namespace peg {

const Node& NodeRef::node() const {
  QUORREL_ASSERT(id_ < tree_->nodes().size(), "a parse node handle points into its tree");
  return tree_->nodes()[id_];
}

std::string_view NodeRef::text() const {
  const Node& n = node();
  return tree_->text().substr(n.start, n.end - n.start);
}

NodeRef NodeRef::child(std::size_t i) const {
  const Node& n = node();
  QUORREL_ASSERT(i < n.child_count, "a parse node child index is below its child count");
  return NodeRef(tree_, n.first_child + static_cast<NodeId>(i));
}

NodeRange NodeRef::children() const {
  const Node& n = node();
  return NodeRange(tree_, n.first_child, n.child_count);
}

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
  QUORREL_ASSERT(root_count_ == 1,
                 "a parse tree of a non-silent start rule has one top-level node");
  return NodeRef(this, 0);
}

std::string debug_string(const Grammar& grammar, const ParseTree& tree) {
  // Iterative walk: a frame is a run of sibling nodes still to print.
  struct Frame {
    NodeId next;
    NodeId end;
  };
  std::string out;
  std::vector<Frame> stack{{0, static_cast<NodeId>(tree.roots().size())}};
  bool first_in_run = true;
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.end) {
      stack.pop_back();
      if (!stack.empty()) out += ')';
      first_in_run = false;
      continue;
    }
    const Node& n = tree.nodes()[f.next++];
    if (!first_in_run) out += ' ';
    out += fmt::format("{}[{},{}]", grammar.name_id(n.rule), n.start, n.end);
    first_in_run = false;
    if (n.child_count > 0) {
      out += '(';
      stack.push_back({n.first_child, n.first_child + n.child_count});
      first_in_run = true;
    }
  }
  return out;
}

}  // namespace peg

static_assert(std::ranges::forward_range<peg::NodeRange>);
static_assert(std::ranges::sized_range<peg::NodeRange>);
