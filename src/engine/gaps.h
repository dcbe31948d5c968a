// The history that root `formerly W (A && !(formerly V X))` nodes share
// when they differ only in their windows W and V, and so do root `formerly
// W (A && formerly V X)` nodes (gaps.cc says why it is exact); for the
// files of this folder only.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "src/engine/histories.h"

namespace quorrel::engine::fast::detail {

// The nodes of a program of one of those forms, that no temporal operator holds, that
// read no variable, and whose A and X are the same (and read the same
// request keys): their windows are their parameters. `required` and `marker`
// are copies of A and X (nodes are known by address; the copies share their
// parts with the first node's until written through).
struct KeyedGapHistory;
struct GapShape {
  std::int64_t longest = std::numeric_limits<std::int64_t>::min();  // of the W
  // The longest W that does not reach over the whole log (the W whose
  // answers the suffix extremes give), and whether some W does (G4).
  std::int64_t longest_listed = std::numeric_limits<std::int64_t>::min();
  bool whole = false;
  // The distinct W at least 0 that do not reach over the whole log,
  // ascending (keyed_gaps.cc, K5).
  std::vector<std::int64_t> outers;
  std::int64_t longest_inner = std::numeric_limits<std::int64_t>::min();  // of the V
  std::int64_t shortest_inner = std::numeric_limits<std::int64_t>::max();
  std::unique_ptr<const temporal::Condition> required;  // A
  std::unique_ptr<const temporal::Condition> marker;    // X
  bool negated = true;                                  // whether the inner `formerly` stands under a `!`
  // Whether its nodes are `formerly W (R && formerly M B)` with B the body
  // above (gaps.cc, G6); and of the last request, on one log, an
  // R-timepoint `at` with none in [from, at) (the nodes read no variable:
  // the request is their valuation), which the nodes of other W ask again.
  bool nested = false;
  // The longest W of the nested nodes whose W + M is a Long (and that
  // does not reach over the whole log): their histories keep the
  // R-timepoints within it.
  std::int64_t longest_relative = std::numeric_limits<std::int64_t>::min();
  struct Relative {
    std::uint64_t log = 0;
    std::uint64_t request = 0;
    std::uint32_t from = 0;
    std::uint32_t at = 0;
  };
  Relative relative;
  // The distinct V at least 0, ascending (G5).
  std::vector<std::uint64_t> inners;
  // Of nodes that differ also in the literal arguments of X's predicate
  // (keyed_gaps.cc): X with wildcards there, each node's values its key;
  // and the history the last call brought up to its timepoint (as
  // KeyedShape::LastCall, whose `drops` count these histories' drops too).
  std::optional<KeyedPart> keyed;
  // The nodes' keys, numbered in the order they came: the values the
  // history files (others answer no node), each under its number.
  std::unordered_map<Value, std::uint32_t, DomHash, DomEq> keys;
  struct LastCall {
    KeyedGapHistory* history = nullptr;
    std::uint64_t log = 0;
    std::uint64_t request = 0;
    std::uint64_t drops = 0;
    std::uint32_t at = 0;
  };
  LastCall last_call;
};

// X's P (as keyed.cc finds a part's), where it has literal arguments
// and X holds only where it does: X with wildcards, the literal terms, and
// their values as one key.
struct KeyedMarker {
  KeyedPart part;
  std::vector<const temporal::Term*> marks;
  Value key;
};
std::optional<KeyedMarker> keyed_marker(const temporal::Condition& x);

// The part of a KeyedGapHistory over a log whose timestamps go back
// (keyed_gaps.cc, K6 to K8), made once it does.
struct KeyedTimedGaps {
  // A key's gap at an A-timepoint, where it is at most the longest V (kept
  // for a longest V that fits 32 bits: the shadows are most of what such a
  // history keeps).
  struct Shadow {
    std::uint32_t key;
    std::uint32_t gap;
  };
  // An A-timepoint and the keys whose gap there is at most the longest V
  // (every other key's is none): `count` of them from `first` in `pool`.
  struct Entry {
    std::uint32_t at;
    std::uint32_t first;
    std::uint32_t count;
  };
  // An A-timepoint and a key's gap there.
  struct Gap {
    std::uint32_t at;
    std::uint32_t gap;
  };
  // A timepoint where X holds for a key, by its timestamp.
  struct Mark {
    std::uint32_t key;
    std::uint32_t at;
  };
  // The shape's windows and keys it is kept for (more starts it again).
  std::int64_t kept_for = std::numeric_limits<std::int64_t>::min();
  std::int64_t inner_for = std::numeric_limits<std::int64_t>::min();
  std::size_t keys_for = 0;
  bool whole = false;  // whether it keeps the least stamped (some W held the whole log when made)
  // The W the entries are kept for: the longest shorter than the log's
  // span when they were listed.
  std::int64_t entries_for = std::numeric_limits<std::int64_t>::min();
  // The entries are kept from `from`, the least stamped from `least_from`,
  // the marks from `marks_from` (each below `upto`).
  std::uint32_t from = 0, least_from = 0, marks_from = 0;
  // With the negation, the A-timepoints from `from` on, ascending; without
  // it, per key, those whose gap is at most the longest V.
  TimedList<Entry> entries;
  std::vector<std::vector<Gap>> exceptional;
  std::size_t excepted = 0, excepted_swept = 0;
  // With the negation, the least stamped A-timepoints, ascending by
  // timestamp, up to the first by which every key has one whose gap is
  // above the longest V (`closed`); without it, per key, those that no one
  // of a gap at least as small and a timestamp at most theirs precedes,
  // smallest gap first.
  std::vector<Entry> least;
  bool closed = false;
  bool passed = false;  // whether timepoints were passed by that (K8)
  std::vector<std::vector<Gap>> least_per_key;
  std::multimap<std::int64_t, Mark> marks;
  std::size_t marks_swept = 0;
  // With the negation, of the last few windows asked at a timepoint, the
  // first entry within the window that the walk of the runs meets (kNoEntry:
  // none), which answers true for every key whose gap there is above its
  // V; `version` counts the changes of `entries`.
  static constexpr std::size_t kNoEntry = std::numeric_limits<std::size_t>::max();
  struct Asked {
    std::uint64_t log = 0, version = 0;
    std::uint32_t at = 0;
    std::int64_t now = 0, length = -1;
    std::size_t first = kNoEntry;
  };
  std::uint64_t version = 1;
  std::array<Asked, 4> asked{};
  std::size_t next_asked = 0;
  // The entries' shadows, and how many of them the entries kept refer to
  // (the others are dropped when they are as many).
  std::vector<Shadow> pool;
  std::size_t shadows = 0;

  std::size_t bytes() const {
    std::size_t out = sizeof(KeyedTimedGaps) + entries.bytes() + least.capacity() * sizeof(Entry) +
                      pool.capacity() * sizeof(Shadow) + marks.size() * (sizeof(Mark) + 48) +
                      (exceptional.capacity() + least_per_key.capacity()) * sizeof(std::vector<Gap>);
    for (const auto& list : exceptional) out += list.capacity() * sizeof(Gap);
    for (const auto& list : least_per_key) out += list.capacity() * sizeof(Gap);
    return out;
  }
};

// The history of a GapShape with `keyed`, for one log and one valuation,
// while the log is monotone (keyed_gaps.cc): the timepoints below `upto`
// where A holds within the longest W, and per key those where X holds
// with it, within the longest W and the newest before it. What it keeps
// per key is indexed by the key's number (GapShape::keys), so that the
// values are kept once per shape, not once per history.
struct KeyedGapHistory {
  struct Entry {
    std::uint32_t at;
    std::int64_t ts;
  };
  std::uint32_t upto = 0;
  // The shape's longest W and V when it was started (a longer one starts
  // it again).
  std::int64_t kept_for = std::numeric_limits<std::int64_t>::min();
  std::int64_t inner_for = std::numeric_limits<std::int64_t>::min();
  std::size_t keys_for = 0;  // the number of GapShape::keys
  bool made = false;         // whether `required_cands` and `marker_cands` are made
  KeptCands required_cands, marker_cands;
  TimedList<Entry> required;
  std::vector<std::vector<Entry>> marks;
  std::size_t marked = 0, swept = 0;  // entries of `marks`, and after the last sweep
  // Of a shape with a W that reaches over the whole log, kept since the
  // log's start (K4): the newest A-timepoint, and per key the newest
  // timepoint where X holds and the most favourable gap of the A-timepoints
  // before it (and whether one came before every such timepoint; `seen`:
  // whether there is one); the keys whose newest came after the newest
  // A-timepoint (without the negation).
  bool whole = false;
  std::optional<Entry> last_required;
  // (In 24 bytes: a shape may have a summary per key in every history.)
  struct Summary {
    std::int64_t last_ts = 0;
    std::uint64_t best = 0;  // while `has_best`
    std::uint32_t last_at = 0;
    bool has_best = false;
    bool seen = false;
    bool before_first = false;
    bool pending = false;
    Entry last() const { return Entry{last_at, last_ts}; }
  };
  static_assert(sizeof(Summary) == 24);
  std::vector<Summary> summaries;
  std::vector<std::uint32_t> pending;
  std::unique_ptr<KeyedTimedGaps> timed_part;

  std::size_t bytes() const {
    return sizeof(KeyedGapHistory) + required.bytes() + marked * sizeof(Entry) +
           marks.capacity() * sizeof(std::vector<Entry>) + summaries.capacity() * sizeof(Summary) +
           pending.capacity() * sizeof(std::uint32_t) + (timed_part ? timed_part->bytes() : 0);
  }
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
  std::size_t inners_for = 0;                                            // the number of GapShape::inners
  std::int64_t relative_for = std::numeric_limits<std::int64_t>::min();  // and its longest_relative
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
  // Of a nested shape (G6), the R-timepoints below `upto` within its
  // longest_relative, ascending.
  TimedList<std::uint32_t> relatives;
  // Of a `whole` shape, the first A-timepoint where the body holds under
  // each V of the shape, ascending (G5).
  std::vector<Entry> firsts;
  // Over a log whose timestamps go back (gaps.cc, G7, G8), in `timed_part`:
  // the A-timepoints from `from` (LogIndex::keep_from) below `upto` whose
  // gap makes the body hold under some V, ascending, with `extremes` the
  // suffix extremes of their gaps; and of a `whole` shape, the A-timepoints
  // below `upto` that no one of a gap at least as favourable and a
  // timestamp at most theirs precedes, most favourable first (their
  // timestamps descending), all of them from `least_from` on (`whole`:
  // when it was made, some W held the whole log). Made once the log goes
  // back (none: a history over a monotone log, one per valuation, and with
  // many principals many, does not carry it).
  struct Timed {
    std::int64_t shortest_for = std::numeric_limits<std::int64_t>::max();  // GapShape::shortest_inner
    bool whole = false;                                                    // whether it keeps the least stamped
    // The W the entries are kept for: the longest shorter than the log's
    // span when they were listed.
    std::int64_t entries_for = std::numeric_limits<std::int64_t>::min();
    // The last few A-timepoints whose gaps it found, and the timestamps of
    // the X that gave them (`marked`: one within the longest V).
    struct Last {
      std::uint32_t at = 0;
      bool marked = false;
      std::int64_t marked_at = 0;
      bool known = false;
    };
    std::array<Last, 4> lasts{};
    std::size_t next_last = 0;
    std::uint32_t from = 0;
    std::uint32_t least_from = 0;
    TimedList<Entry> entries;
    std::vector<Entry> least;
  };
  std::unique_ptr<Timed> timed_part;

  std::size_t bytes() const {
    return sizeof(GapHistory) + extremes.bytes() + relatives.bytes() + firsts.capacity() * sizeof(Entry) +
           (timed_part ? sizeof(Timed) + timed_part->entries.bytes() + timed_part->least.capacity() * sizeof(Entry)
                       : 0);
  }
};

// The first timepoint in [from, upto] stamped before `ts`, if any.
inline std::optional<std::uint32_t> first_stamped_before(const LogIndex& index, std::int64_t ts, std::uint32_t from,
                                                         std::uint32_t upto) {
  if (ts == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
  return index.timestamps().first_in(std::numeric_limits<std::int64_t>::min(), ts - 1, from, upto);
}

// Where a gap history's A or X may hold (F4): the union of the candidates
// of `required_part` (A; given back in `required`) and of `marker_part`
// (X), made by `cands_of` and kept in the history while neither is wide.
template <typename History, typename CandsOf>
Cands gap_candidates(History& h, const temporal::Condition& required_part, const temporal::Condition& marker_part,
                     CandsOf&& cands_of, Cands& required) {
  Cands marker;
  if (h.made && h.required_cands.kind != KeptCands::Kind::Wide && h.marker_cands.kind != KeptCands::Kind::Wide) {
    required = h.required_cands.cands();
    marker = h.marker_cands.cands();
  } else {
    required = cands_of(required_part);
    marker = cands_of(marker_part);
    h.required_cands = KeptCands::of(required);
    h.marker_cands = KeptCands::of(marker);
    h.made = true;
  }
  Cands both = required;
  if (marker.all) both = Cands{};
  for (const LogIndex::Timepoints* list : marker.lists) both.lists.push_back(list);
  return both;
}

}  // namespace quorrel::engine::fast::detail
