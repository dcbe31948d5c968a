// Building a parse tree by hand, for readers that transcribe a grammar rule by
// rule instead of running it, and the per-thread reuse of working buffers.
//
// TreeBuilder keeps the nodes in post-order (a node after its subtree), each
// with the size of its subtree, so that closing a rule is one push and giving
// back a failed alternative is a truncation: the nodes made since a rule was
// called are exactly its descendants, provided the reader truncates every
// node it does not keep. finish() lays the tree out as ParseTree wants it.
//
// ThreadLease lends a thread's reusable object (a builder, the grammar
// runtime's workspace) for one scope, or a fresh one should the scope start
// while the thread's others are lent (a reader whose consumer reads again).
// The lease gives the object back on every exit, exceptions included, after
// calling its reset(), which empties it and frees what is too large to keep.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/peg/grammar.h"
#include "platform/peg/parse_tree.h"

namespace peg {

class TreeBuilder {
 public:
  // Buffers up to this many entries are kept for the next tree (some 40 KB
  // of dense text); larger ones go back to the allocator once the tree is
  // laid out, so that a long text leaves nothing behind.
  static constexpr std::size_t kKeep = std::size_t{1} << 16;

  // How many nodes have been made: the mark a rule call notes, to close or
  // give back later.
  std::size_t size() const { return nodes_.size(); }
  void reserve(std::size_t nodes) { nodes_.reserve(nodes); }

  // A node with no children.
  void leaf(RuleId r, std::uint64_t start, std::uint64_t end) { nodes_.emplace_back(start, end, 0, 1, r); }
  // The node of r over [start, end), over the nodes made since the mark
  // `first` (which are its children and their subtrees).
  void close(RuleId r, std::uint64_t start, std::uint64_t end, std::size_t first) {
    nodes_.emplace_back(start, end, 0, static_cast<std::uint32_t>(nodes_.size() - first + 1), r);
  }
  // Gives back the nodes made since the mark `first`.
  void truncate(std::size_t first) { nodes_.resize(first); }

  // The tree of `text` whose one root is the last node made (there is one),
  // laid out in storage recycled from an earlier tree where there is some.
  // The builder is left empty.
  ParseTree finish(std::string_view text);
  // Hands a finished tree's storage back for the next finish().
  void recycle(ParseTree&& tree);

  // Empties the builder; keeps the capacity of buffers up to kKeep entries.
  void reset();

 private:
  // A node made: its child count holds the size of its subtree, this node
  // included.
  std::vector<Node> nodes_;
  std::vector<Node> spare_;
  // finish()'s walk: per level, the siblings [next, end) still to reach.
  struct Run {
    std::size_t next;
    std::size_t end;
  };
  std::vector<Run> runs_;
};

template <typename T>
class ThreadLease {
 public:
  ThreadLease() : slot_(acquire()) {}
  ~ThreadLease() {
    slot_.value.reset();
    slot_.in_use = false;
  }
  ThreadLease(const ThreadLease&) = delete;
  ThreadLease& operator=(const ThreadLease&) = delete;

  T& operator*() const { return slot_.value; }
  T* operator->() const { return &slot_.value; }

 private:
  struct Slot {
    T value;
    bool in_use = false;
  };

  static Slot& acquire() {
    thread_local std::vector<std::unique_ptr<Slot>> pool;
    for (auto& slot : pool) {
      if (!slot->in_use) {
        slot->in_use = true;
        return *slot;
      }
    }
    pool.push_back(std::make_unique<Slot>());
    pool.back()->in_use = true;
    return *pool.back();
  }

  Slot& slot_;
};

}  // namespace peg
