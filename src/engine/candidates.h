// Candidate timepoints of a scan: the union of some of the log index's
// lists, walked downward or searched upward (see candidates.cc for which
// lists a condition may be restricted to, F4); for the files of this folder
// only.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "src/engine/fast_eval.h"
#include "src/engine/small_vec.h"

namespace quorrel::engine::fast::detail {

struct Cands {
  bool all = true;                                 // no restriction known
  SmallVec<const LogIndex::Timepoints*, 8> lists;  // union of these (when !all)
};

inline Cands none_cands() { return Cands{false, {}}; }
inline Cands one_cands(const LogIndex::Timepoints* list) {
  Cands out{false, {}};
  out.lists.push_back(list);
  return out;
}

// Walks the union of candidate lists (or every timepoint) downward from
// `start`, each timepoint once.
class Down {
 public:
  Down(const Cands& cands, std::int64_t start) : all_(cands.all), next_(start) {
    if (all_ || start < 0) return;
    const auto top = static_cast<std::uint32_t>(start);
    for (const LogIndex::Timepoints* list : cands.lists) {
      if (!list) continue;
      auto it = std::upper_bound(list->begin(), list->end(), top);
      heads_.push_back(Head{list, static_cast<std::size_t>(it - list->begin())});
    }
  }
  bool next(std::uint32_t& out) {
    if (all_) {
      if (next_ < 0) return false;
      out = static_cast<std::uint32_t>(next_--);
      return true;
    }
    std::int64_t best = -1;
    for (const Head& h : heads_) {
      if (h.pos > 0) best = std::max<std::int64_t>(best, (*h.list)[h.pos - 1]);
    }
    if (best < 0) return false;
    for (Head& h : heads_) {
      if (h.pos > 0 && (*h.list)[h.pos - 1] == best) --h.pos;
    }
    out = static_cast<std::uint32_t>(best);
    return true;
  }
  // Leaves out the timepoints still to come above `top`.
  void skip_to(std::uint32_t top) {
    if (all_) {
      next_ = std::min<std::int64_t>(next_, top);
      return;
    }
    for (Head& h : heads_) {
      const auto begin = h.list->begin();
      h.pos =
          static_cast<std::size_t>(std::upper_bound(begin, begin + static_cast<std::ptrdiff_t>(h.pos), top) - begin);
    }
  }

 private:
  struct Head {
    const LogIndex::Timepoints* list = nullptr;
    std::size_t pos = 0;  // entries before pos are still to come
  };
  bool all_;
  std::int64_t next_;
  SmallVec<Head, 8> heads_;
};

// The first timepoint from `from` to `last` in the union of the candidate
// lists (every timepoint when unrestricted), or none.
inline std::optional<std::uint32_t> first_from(const Cands& cands, std::uint32_t from, std::uint32_t last) {
  if (from > last) return std::nullopt;
  if (cands.all) return from;
  std::optional<std::uint32_t> best;
  for (const LogIndex::Timepoints* list : cands.lists) {
    if (!list) continue;
    auto it = std::lower_bound(list->begin(), list->end(), from);
    if (it != list->end() && *it <= last && (!best || *it < *best)) best = *it;
  }
  return best;
}

}  // namespace quorrel::engine::fast::detail
