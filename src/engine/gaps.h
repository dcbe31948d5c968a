// The history that root `formerly W (A && !(formerly V X))` nodes share
// when they differ only in their windows W and V, and so do root `formerly
// W (A && formerly V X)` nodes (gaps.cc says why it is exact); for the
// files of this folder only.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "src/engine/histories.h"

namespace quorrel::engine::fast::detail {

// The nodes of a program of one of those forms, that no temporal operator holds, that
// read no variable, and whose A and X are the same (and read the same
// request keys): their windows are their parameters. `required` and `marker`
// are copies of A and X (nodes are known by address; the copies share their
// parts with the first node's until written through).
struct GapShape {
  std::int64_t longest = std::numeric_limits<std::int64_t>::min();  // of the W
  // The longest W that does not reach over the whole log (the W whose
  // answers the suffix extremes give), and whether some W does (G4).
  std::int64_t longest_listed = std::numeric_limits<std::int64_t>::min();
  bool whole = false;
  std::int64_t longest_inner = std::numeric_limits<std::int64_t>::min();  // of the V
  std::unique_ptr<const temporal::Condition> required;                    // A
  std::unique_ptr<const temporal::Condition> marker;                      // X
  bool negated = true;  // whether the inner `formerly` stands under a `!`
  // The distinct V at least 0, ascending (G5).
  std::vector<std::uint64_t> inners;
};

// The history of a GapShape for one log and one valuation of the request
// keys its nodes read, while the log is monotone: the timepoints j below
// `upto` where A holds, each with its gap, the distance from ts(j) back to
// the newest timepoint at or before j where X holds (kNone: none), kept as
// the suffix extremes of the gaps (each entry's gap more favourable than
// every later entry's, G1), ascending; those before `head` are dropped. Of
// a shape with a W that reaches over the whole log, also the most
// favourable gap of them all (G4).
struct GapHistory {
  static constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();
  struct Entry {
    std::uint32_t at;
    std::uint64_t gap;
  };

  std::uint32_t upto = 0;
  // The windows it is kept for: GapShape's longest W, V and listed W when
  // it was started (a longer one starts it again).
  std::int64_t kept_for = std::numeric_limits<std::int64_t>::min();
  std::int64_t inner_for = std::numeric_limits<std::int64_t>::min();
  std::int64_t listed_for = std::numeric_limits<std::int64_t>::min();
  std::size_t inners_for = 0;  // the number of GapShape::inners
  // The timestamp of the newest timepoint below `upto` where X holds, among
  // those the history has looked at (see gaps.cc for what it leaves out).
  bool marked = false;
  std::int64_t marked_at = 0;
  // Whether A has held at some timepoint below `upto`, and the most
  // favourable gap of those (kept while the shape is `whole`).
  bool any = false;
  std::uint64_t best = 0;
  bool made = false;  // whether `required_cands` and `marker_cands` are made
  KeptCands required_cands, marker_cands;
  TimedList<Entry> extremes;
  // Of a `whole` shape, the first A-timepoint where the body holds under
  // each V of the shape, ascending (G5).
  std::vector<Entry> firsts;

  std::size_t bytes() const { return sizeof(GapHistory) + extremes.bytes() + firsts.capacity() * sizeof(Entry); }
};

}  // namespace quorrel::engine::fast::detail
