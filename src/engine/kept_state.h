// State the fast evaluator keeps between calls, for the files of this folder
// only: the store of per-node states keyed by the node, the log and the
// values of what the node reads, and the sliding window of an aggregate over
// `formerly`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "src/engine/fast_eval.h"
#include "src/interpreter/value.h"

namespace quorrel::engine::fast::detail {

inline std::size_t mix(std::size_t seed, std::size_t h) {
  return seed ^ (h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

// A binding set: pairs sorted by name, names unique.
using BSet = std::vector<std::pair<std::string, Value>>;

std::size_t bset_hash(const BSet& b);
// Equal names in the same places, with domain-equal values.
bool bset_same(const BSet& a, const BSet& b);

// The key of a kept state: the node, the log and the values of what the node
// reads (none: unbound).
struct StateKey {
  const void* node;
  std::uint64_t log;
  std::vector<std::optional<Value>> vals;
  std::size_t hash;
};
// A key made of pointers to the values (null: unbound), to look a state up
// without copying what the environment holds.
struct StateProbe {
  const void* node;
  std::uint64_t log;
  std::span<const Value* const> vals;
  std::size_t hash;
};
struct StateKeyHash {
  using is_transparent = void;
  std::size_t operator()(const StateKey& k) const { return k.hash; }
  std::size_t operator()(const StateProbe& k) const { return k.hash; }
};
struct StateKeyEq {
  using is_transparent = void;
  bool operator()(const StateKey& a, const StateKey& b) const;
  bool operator()(const StateProbe& a, const StateKey& b) const;
  bool operator()(const StateKey& a, const StateProbe& b) const { return (*this)(b, a); }
};

// The states of one kind kept for (node, log, values). At most
// Program::kMaxWindows entries: past that all are dropped, which only costs
// recomputation.
template <class S>
class StateStore {
 public:
  // The state for `node` under `vals` (hashed into `hash`), made empty when
  // there is none.
  S& get(const void* node, std::uint64_t log, std::span<const Value* const> vals, std::size_t hash) {
    auto found = map_.find(StateProbe{node, log, vals, hash});
    if (found == map_.end()) {
      if (map_.size() >= Program::kMaxWindows) map_.clear();
      StateKey key{node, log, {}, hash};
      key.vals.reserve(vals.size());
      for (const Value* v : vals) key.vals.push_back(v ? std::optional<Value>(*v) : std::nullopt);
      found = map_.emplace(std::move(key), S{}).first;
    }
    return found->second;
  }
  std::size_t size() const { return map_.size(); }

 private:
  std::unordered_map<StateKey, S, StateKeyHash, StateKeyEq> map_;
};

// The sliding window of one aggregate whose where body is `formerly W X`,
// for one log and one valuation of what the aggregate reads. The matches of
// X at a timepoint j depend only on j and that valuation, so they are
// computed once; with monotone timestamps the window of i is a suffix of the
// timepoints up to i whose start only moves forward as i grows. The window
// keeps, per timepoint in it, X's distinct projections, and a multiset of
// projections over the whole window: the aggregate's distinct projections
// are the multiset's keys.
class AggWindow {
 public:
  // Timepoints below `upto` have been added.
  std::uint32_t upto() const { return upto_; }
  void set_upto(std::uint32_t upto) { upto_ = upto; }

  // Adds one distinct projection of the timepoint being added (`summed`:
  // the name a `sum` adds up, null for `count`); `close` ends the timepoint.
  void enter(BSet projection, const std::string* summed);
  void close(std::uint32_t timepoint);

  // Drops the timepoints at the front of the window for which
  // `outside(timepoint)` holds (with monotone timestamps, those that left
  // the window form a prefix).
  template <class Outside>
  void drop_front(Outside outside, const std::string* summed) {
    while (front_ < timepoints_.size() && outside(timepoints_[front_])) {
      const std::size_t first = front_ == 0 ? 0 : ends_[front_ - 1];
      for (std::size_t r = first; r < ends_[front_]; ++r) leave(refs_[r], summed);
      ++front_;
    }
    compact();
  }

  // The number of distinct projections in the window, and the exact total
  // of their summed values.
  std::size_t distinct() const { return distinct_; }
  __int128 total() const { return total_; }

 private:
  struct Count {
    BSet projection;
    std::size_t hash;  // bset_hash(projection)
    std::size_t n;     // how many timepoints in the window have it
  };
  void leave(Count* c, const std::string* summed);
  // Frees the entries of timepoints that left, once they are many.
  void compact();

  std::uint32_t upto_ = 0;
  std::unordered_multimap<std::size_t, Count> counts_;  // by hash; nodes never move
  // The timepoints with matches, ascending; those before `front_` have left
  // the window. The counts of the distinct projections of timepoints_[k]
  // are refs_[ends_[k - 1] .. ends_[k]) (from 0 for k = 0).
  std::vector<std::uint32_t> timepoints_;
  std::vector<std::size_t> ends_;
  std::vector<Count*> refs_;
  std::size_t front_ = 0;
  std::size_t distinct_ = 0;
  __int128 total_ = 0;  // sum over distinct projections (for `sum`)
};

}  // namespace quorrel::engine::fast::detail
