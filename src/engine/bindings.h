// Binding sets and lists of the fast evaluator's matching; for the files of
// this folder only.
//
// (F2) The binding lists of matching are consumed only as sets: `exists`
//      asks for non-emptiness, `count`/`sum` for the distinct projections,
//      `&&` extends the environment by each set, and the positional order
//      inside one set never matters because a set never binds a name twice
//      (a predicate binds only unbound names, a comparison only an unbound
//      variable, `tp` rebinds a bound name only to an equal value, and `&&`
//      drops inconsistent combinations). So binding sets are kept sorted by
//      name, lists are deduplicated hash sets, and where only non-emptiness
//      matters the enumeration stops at the first set.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "src/engine/hashing.h"

namespace quorrel::engine::fast::detail {

// A list of distinct binding sets (positional equality, as the reference's).
// Most lists hold a set or two: up to kScan sets a scan finds duplicates
// for less than hashing, and the hash index is built past that.
class BList {
 public:
  static constexpr std::size_t kScan = 8;

  bool add(BSet b) {
    if (sets_.size() < kScan) {
      for (const BSet& have : sets_) {
        if (same_bindings(have, b)) return false;
      }
      sets_.push_back(std::move(b));
      return true;
    }
    if (index_.empty()) {
      for (std::size_t k = 0; k < sets_.size(); ++k) index_.emplace(bset_hash(sets_[k]), k);
    }
    const std::size_t h = bset_hash(b);
    auto [lo, hi] = index_.equal_range(h);
    for (auto it = lo; it != hi; ++it) {
      if (same_bindings(sets_[it->second], b)) return false;
    }
    index_.emplace(h, sets_.size());
    sets_.push_back(std::move(b));
    return true;
  }
  const std::vector<BSet>& sets() const { return sets_; }
  // The sets, leaving the list unusable.
  std::vector<BSet> take() && { return std::move(sets_); }
  bool empty() const { return sets_.empty(); }
  std::size_t size() const { return sets_.size(); }

 private:
  std::vector<BSet> sets_;
  std::unordered_multimap<std::size_t, std::size_t> index_;
};

using BListPtr = std::shared_ptr<const BList>;

// The list of one empty set (the condition holds) or of none.
inline BListPtr holds_list(bool holds) {
  static const BListPtr kEmpty = std::make_shared<const BList>();
  static const BListPtr kOne = [] {
    auto one = std::make_shared<BList>();
    one->add({});
    return BListPtr(std::move(one));
  }();
  return holds ? kOne : kEmpty;
}

// Combines b with r: a name of r already in b must hold a domain-equal
// value (else none); new names are added in order.
inline std::optional<BSet> merge(const BSet& b, const BSet& r) {
  BSet out;
  out.reserve(b.size() + r.size());
  std::size_t x = 0, y = 0;
  while (x < b.size() || y < r.size()) {
    if (y == r.size() || (x < b.size() && b[x].first < r[y].first)) {
      out.push_back(b[x++]);
    } else if (x == b.size() || r[y].first < b[x].first) {
      out.push_back(r[y++]);
    } else {
      if (!b[x].second.dom_eq(r[y].second)) return std::nullopt;
      out.push_back(b[x++]);
      ++y;
    }
  }
  return out;
}

}  // namespace quorrel::engine::fast::detail
