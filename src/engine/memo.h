// The memo tables of one evaluation call (F3, in valuation.h); for the files
// of this folder only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "src/engine/bindings.h"
#include "src/engine/histories.h"
#include "src/engine/small_vec.h"

namespace quorrel::engine::fast::detail {

enum class Mode : std::uint8_t { Bool, NonEmpty, Match, Term };

// A memo entry's key: the node, the timepoint, the mode and the valuation of
// the node's free variables (detail::valuation), which the key owns.
struct MemoKey {
  const void* node;
  std::uint32_t i;
  Mode mode;
  SmallVec<std::optional<Value>, 2> vals;
  std::size_t hash;
};
struct MemoKeyHash {
  std::size_t operator()(const MemoKey& k) const { return mix(k.hash, static_cast<std::size_t>(k.mode)); }
};
struct MemoKeyEq {
  bool operator()(const MemoKey& a, const MemoKey& b) const {
    return a.node == b.node && a.i == b.i && a.mode == b.mode && same_valuation(a.vals, b.vals);
  }
};

template <class T>
using MemoTable = std::unordered_map<MemoKey, T, MemoKeyHash, MemoKeyEq>;

// The memo tables of one evaluation call, and the scratch its window and
// scan lookups use; a program keeps one set and empties it after each call,
// so that a call allocates only for what it memoises.
struct RunScratch {
  MemoTable<bool> bools;
  MemoTable<BListPtr> lists;
  MemoTable<std::optional<Value>> terms;
  std::vector<const Value*> window_vals;
  // The history that stands in for a node's while it has nothing to
  // remember (Run::open_history): no candidates, nothing kept; its users
  // leave it so, as they take nothing into account past its `upto`.
  History nothing = [] {
    History h;
    h.made = true;
    h.first = h.second = KeptCands::of(none_cands());
    return h;
  }();
  // After a call. A table that grew large is given back rather than kept:
  // emptying costs as much as its buckets, every call.
  void clear() {
    clear_table(bools);
    clear_table(lists);
    clear_table(terms);
    window_vals.clear();
  }
  template <class T>
  static void clear_table(MemoTable<T>& table) {
    if (table.empty()) return;
    if (table.bucket_count() > kKeptBuckets) {
      table = MemoTable<T>();
    } else {
      table.clear();
    }
  }
  static constexpr std::size_t kKeptBuckets = 64;
};

}  // namespace quorrel::engine::fast::detail
