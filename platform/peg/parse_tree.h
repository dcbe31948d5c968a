// The parse tree of a successful run: nodes with their rule, a byte span into
// the parsed text (end exclusive) and their children in source order.
//
// Storage is flat: the nodes sit in one vector, and the children of a node are
// consecutive entries of it, so a tree copies and destroys without recursion.
// The tree does not own the text it was parsed from; the caller keeps that
// text alive while it reads the tree (NodeRef::text slices it).
//
// The API of this header is stable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/assert.h"
#include "platform/peg/grammar.h"

namespace peg {

using NodeId = std::uint32_t;

// 24 bytes, a third less than the fields side by side: long texts make
// about two nodes per byte. The rule sits in the top byte of the start, which
// leaves offsets of 2^56 bytes, more than any text held in memory.
class Node {
 public:
  static constexpr int kRuleShift = 56;
  static constexpr std::uint64_t kMaxOffset = (std::uint64_t{1} << kRuleShift) - 1;

  Node() = default;
  Node(std::uint64_t start, std::uint64_t end, NodeId first_child, std::uint32_t child_count, RuleId rule)
      : start_rule_(start | std::uint64_t{rule} << kRuleShift),
        end_(end),
        first_child_(first_child),
        child_count_(child_count) {}

  std::uint64_t start() const { return start_rule_ & kMaxOffset; }
  std::uint64_t end() const { return end_; }
  RuleId rule() const { return static_cast<RuleId>(start_rule_ >> kRuleShift); }
  // The children are the nodes first_child() .. first_child()+child_count()-1.
  NodeId first_child() const { return first_child_; }
  std::uint32_t child_count() const { return child_count_; }

 private:
  std::uint64_t start_rule_ = 0;
  std::uint64_t end_ = 0;
  NodeId first_child_ = 0;
  std::uint32_t child_count_ = 0;
};
static_assert(sizeof(RuleId) == 1 && sizeof(Node) == 24);

class ParseTree;
class NodeRange;

// A light handle on one node of a tree; valid while the tree lives.
class NodeRef {
 public:
  NodeRef(const ParseTree* tree, NodeId id) : tree_(tree), id_(id) {}

  NodeId id() const { return id_; }
  RuleId rule_id() const { return node().rule(); }
  template <RuleEnum R>
  R rule() const {
    return static_cast<R>(rule_id());
  }
  template <RuleEnum R>
  bool is(R r) const {
    return rule_id() == peg::rule_id(r);
  }

  std::uint64_t start() const { return node().start(); }
  std::uint64_t end() const { return node().end(); }
  // The slice of the parsed text between start and end.
  std::string_view text() const;

  std::size_t child_count() const { return node().child_count(); }
  // The i-th child; asserts i < child_count().
  NodeRef child(std::size_t i) const;
  NodeRange children() const;

  // The first child with rule r, if any.
  std::optional<NodeRef> first_child_id(RuleId r) const;
  template <RuleEnum R>
  std::optional<NodeRef> first_child(R r) const {
    return first_child_id(peg::rule_id(r));
  }
  // How many children have rule r.
  std::size_t count_children_id(RuleId r) const;
  template <RuleEnum R>
  std::size_t count_children(R r) const {
    return count_children_id(peg::rule_id(r));
  }

  const Node& node() const;
  const ParseTree& tree() const { return *tree_; }

  friend bool operator==(const NodeRef& a, const NodeRef& b) { return a.tree_ == b.tree_ && a.id_ == b.id_; }

 private:
  const ParseTree* tree_;
  NodeId id_;
};

// A run of consecutive nodes (the children of a node, or the top-level nodes),
// iterated in source order.
class NodeRange {
 public:
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = NodeRef;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = NodeRef;

    iterator() = default;
    iterator(const ParseTree* tree, NodeId id) : tree_(tree), id_(id) {}
    NodeRef operator*() const { return NodeRef(tree_, id_); }
    iterator& operator++() {
      ++id_;
      return *this;
    }
    iterator operator++(int) {
      iterator old = *this;
      ++id_;
      return old;
    }
    friend bool operator==(const iterator& a, const iterator& b) { return a.id_ == b.id_; }

   private:
    const ParseTree* tree_ = nullptr;
    NodeId id_ = 0;
  };

  NodeRange(const ParseTree* tree, NodeId first, std::uint32_t count) : tree_(tree), first_(first), count_(count) {}

  iterator begin() const { return iterator(tree_, first_); }
  iterator end() const { return iterator(tree_, first_ + count_); }
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  NodeRef operator[](std::size_t i) const;

 private:
  const ParseTree* tree_;
  NodeId first_;
  std::uint32_t count_;
};

class ParseTree {
 public:
  ParseTree(std::string_view text, std::vector<Node> nodes, std::uint32_t root_count)
      : text_(text), nodes_(std::move(nodes)), root_count_(root_count) {
    QUORREL_ASSERT(text.size() <= Node::kMaxOffset, "a parsed text is shorter than 2^56 bytes");
  }

  // Hands the node storage back (the tree is left empty), so that a reader
  // making many small trees can reuse it.
  std::vector<Node> release_nodes() && {
    root_count_ = 0;
    return std::move(nodes_);
  }

  std::string_view text() const { return text_; }
  // The top-level nodes: exactly one for a normal, atomic or compound-atomic
  // start rule; any number for a silent one.
  NodeRange roots() const { return NodeRange(this, 0, root_count_); }
  // The one top-level node; asserts there is exactly one.
  NodeRef root() const;

  std::size_t size() const { return nodes_.size(); }
  NodeRef node(NodeId id) const { return NodeRef(this, id); }
  const std::vector<Node>& nodes() const { return nodes_; }

 private:
  std::string_view text_;
  std::vector<Node> nodes_;  // the roots first, then children blocks
  std::uint32_t root_count_;
};

// The accessors the tree builders call per node, inline.
inline const Node& NodeRef::node() const {
  QUORREL_ASSERT(id_ < tree_->nodes().size(), "a parse node handle points into its tree");
  return tree_->nodes()[id_];
}

inline std::string_view NodeRef::text() const {
  const Node& n = node();
  return tree_->text().substr(n.start(), n.end() - n.start());
}

inline NodeRef NodeRef::child(std::size_t i) const {
  const Node& n = node();
  QUORREL_ASSERT(i < n.child_count(), "a parse node child index is below its child count");
  return NodeRef(tree_, n.first_child() + static_cast<NodeId>(i));
}

inline NodeRange NodeRef::children() const {
  const Node& n = node();
  return NodeRange(tree_, n.first_child(), n.child_count());
}

// A compact, deterministic rendering for tests and debugging:
// `rule[start,end](child child ...)`, top-level nodes separated by blanks.
std::string debug_string(const Grammar& grammar, const ParseTree& tree);

}  // namespace peg
