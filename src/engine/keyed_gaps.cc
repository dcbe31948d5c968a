// Root `formerly W (A && formerly V X)` and `formerly W (A && !(formerly V
// X))` nodes that differ in their windows and in the literal arguments K of
// X's predicate P (X holds only where P does) keep one history per
// valuation of what they read, whose W do not reach over the whole log:
// the timepoints where A holds, and per key those where X(K) holds. Each
// node answers from those of its own key.
//
// (K1) X(K) holds at m exactly when X with wildcards there holds and the
//      event carries K at P's paths (as for keyed.cc's parts): one scan of
//      the candidates of A and of X with wildcards files every key that
//      some node has (no other key is asked for), so that what is kept
//      grows with the nodes, not with the values the log carries.
// (K2) On a monotone log (gaps.cc, G1) the gap of an A-timepoint j for key
//      K is ts(j) - ts(m) for the newest m <= j where X(K) holds. Without
//      the negation the node holds at i exactly when some m where X(K)
//      holds has an A-timepoint j >= m within W of i with ts(j) - ts(m) <=
//      V: the first A-timepoint at or after m (and within W) is the
//      nearest, and no m whose ts plus V lies before the oldest A-timepoint
//      within W has one, nor any older m. With the negation it holds
//      exactly when, for some m where X(K) holds, the newest A-timepoint
//      after m and before the next such m (or at or before i) lies within
//      W with a gap above V, or some A-timepoint within W comes before
//      every such m kept (V < 0: any A-timepoint within W); the segments
//      that end before the oldest A-timepoint within W hold none.
// (K3) So of the m where X(K) holds, those within the longest W and the
//      newest before it answer every later timepoint: an older one is
//      followed by that one before any A-timepoint within W. A key whose
//      newest m lies beyond the longest W plus the longest V (gaps.cc, G3)
//      is as no m, and is dropped. A-timepoints are kept within the longest
//      W only (of those W that do not reach over the whole log).
// (K4) A W that reaches over the whole log holds every timepoint up to i
//      (gaps.cc, G4): the node holds exactly when some A-timepoint so far
//      has a gap that makes the body hold under V. Per key, the gaps of the
//      A-timepoints between two timepoints m < m' where X(K) holds (and
//      none between) are most favourable at the newest of them before m'
//      with the negation (the largest gap) and at the first after m
//      without it (the smallest); those before the first m have no gap
//      (above every V). So the newest A-timepoint, and per key the newest m
//      and the most favourable gap of the segments it closes, answer every
//      V: taken in as each m comes (with the negation: the segment it
//      closes ends at the newest A-timepoint) or as the first A-timepoint
//      after the key's newest m comes (without it: `pending`). One such
//      history takes in the whole log, as G4's does; it is dropped last.
// (K5) On a monotone log a W holds every timepoint up to i exactly when it
//      holds the first one: ts(i) - ts(0) is at most W. So while the shape
//      keeps K4's summaries, every node whose W holds the first timepoint
//      answers from them, and what is listed is kept for the longest W
//      that does not (none, while every W holds it). The log's span only
//      grows: a W that it outgrows lists again what lies within its reach,
//      once (each W at most once over the log's life), while the
//      summaries go on from where they got.
//
// So a node costs a lookup plus its own key's entries from the newest back
// to the window, and no node keeps a history of its own. Guarded by
// SharingMode.FieldsThatDifferInLiteralsAnywhereShare (work counted),
// KeptState.KeyedGapsOfWindowsThatHoldTheWholeLogListNothingUntilTheSpan-
// OutgrowsThem (K5: bytes counted, both relists reached), KeptState.-
// KeyedGapsListedAgainStillSumWhatLiesBeforeTheReach (K4 across a relist)
// and by the differential's shapes.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>

#include "src/engine/gaps.h"
#include "src/engine/run.h"

namespace quorrel::engine::fast::detail {

using temporal::Condition;
using temporal::ConditionKind;

std::optional<bool> Run::keyed_gap_formerly(NodeData& d, const Condition& c, const Window& w, std::uint32_t i,
                                            const Frame* f) {
  GapShape& shape = *d.gap;
  // The history another node brought up to i under this request already
  // (the nodes read no variable), or the one of the call's valuation.
  GapShape::LastCall& last = shape.last_call;
  const bool again = last_call_serves(last, i, true);
  KeyedGapHistory& h = again ? *last.history : kept_under(p_.kept.keyed_gaps, &shape, d, c, f, shape.whole);
  last = GapShape::LastCall{&h, index_.id(), p_.requests.serial(), p_.kept.drops, i};
  if (i + 1 < h.upto) return std::nullopt;  // asked behind what it has seen
  // The W that must be listed (K5): of a shape with a W that reaches over
  // the whole log, the longest that does not hold the first timepoint,
  // which grows with the log's span; else the longest that does not reach
  // over the whole log.
  std::int64_t listed = shape.longest_listed;
  if (shape.whole && !shape.nested) {
    const auto whole_from = std::ranges::partition_point(shape.outers, [&](std::int64_t v) {
      return !within(Window{w.now, v}, 0);
    });
    listed = whole_from == shape.outers.begin() ? std::numeric_limits<std::int64_t>::min() : *std::prev(whole_from);
  }
  if (h.inner_for < shape.longest_inner || h.whole != shape.whole || h.keys_for != shape.keys.size() ||
      (!h.whole && h.kept_for < listed)) {
    // Kept for shorter windows, or fewer keys, before a node with a longer
    // one or a key of its own came (nodes join their shape as they are
    // first asked).
    if (h.upto > 0) {
      h = KeyedGapHistory{};
      ++p_.kept.edges.gap_restarts;
    }
    h.kept_for = listed;
    h.inner_for = shape.longest_inner;
    h.whole = shape.whole;
    h.keys_for = shape.keys.size();
    if (h.whole) h.summaries.resize(h.keys_for);
  }
  // A W that has stopped holding the first timepoint lists again what lies
  // within it (K5); the summaries go on from where they got.
  const bool relist = h.kept_for < listed;
  if (relist) {
    h.kept_for = listed;
    h.required.clear();
    h.marks.clear();
    h.marked = h.swept = 0;
    ++p_.kept.edges.gap_relists;
  }
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const Window keep{w.now, h.kept_for};
  const std::int64_t inner = std::max<std::int64_t>(shape.longest_inner, 0);
  const Window reach{w.now, h.kept_for > kMax - inner ? kMax : h.kept_for + inner};
  auto gap = [](const KeyedGapHistory::Entry& a, const KeyedGapHistory::Entry& m) {
    return static_cast<std::uint64_t>(interpreter::eval::saturating_sub(a.ts, m.ts));
  };
  if (h.upto < i + 1 || relist) {
    // (The summaries take in what lies from `summed` on.)
    const std::uint32_t summed = h.upto;
    // A whole history's summaries take in every timepoint from `summed`,
    // also when what lies within the reach is listed again from further on.
    std::uint32_t j = !h.whole ? first_within(reach, relist ? 0 : h.upto, i)
                      : relist ? std::min(summed, first_within(reach, 0, i))
                               : h.upto;
    if (j > h.upto && !h.whole) {
      // Everything seen lies beyond the reach of i (K3).
      h.required.clear();
      h.marks.clear();
      h.marked = h.swept = 0;
    }
    Cands required, marker;
    if (h.made && h.required_cands.kind != KeptCands::Kind::Wide && h.marker_cands.kind != KeptCands::Kind::Wide) {
      required = h.required_cands.cands();
      marker = h.marker_cands.cands();
    } else {
      required = cands(*shape.required, f);
      marker = cands(*shape.keyed->body, f);
      h.required_cands = KeptCands::of(required);
      h.marker_cands = KeptCands::of(marker);
      h.made = true;
    }
    Cands both = required;
    if (marker.all) both = Cands{};
    for (const LogIndex::Timepoints* list : marker.lists) both.lists.push_back(list);
    while (std::optional<std::uint32_t> next = first_from(both, j, i)) {
      ++p_.work.scanned;
      j = *next;
      const std::int64_t at = trace_.at(j).timestamp;
      Value key;
      const KeyedGapHistory::Entry here{j, at};
      const auto numbered =
          key_set(*shape.keyed, j, f, false, key) == KeySet::Only ? shape.keys.find(key) : shape.keys.end();
      if (numbered != shape.keys.end()) {  // (K1)
        const std::uint32_t number = numbered->second;
        if (h.whole && j >= summed) {
          // (K4) The segment since the key's newest m ends here.
          KeyedGapHistory::Summary& s = h.summaries[number];
          if (!shape.negated) {
            if (!s.pending) h.pending.push_back(number);
            s.pending = true;
          } else if (!s.seen) {
            s.before_first = h.last_required.has_value();
          } else if (h.last_required && h.last_required->at >= s.last_at) {
            s.best = std::max(s.has_best ? s.best : 0, gap(*h.last_required, s.last()));
            s.has_best = true;
          }
          s.last_at = here.at;
          s.last_ts = here.ts;
          s.seen = true;
          ++p_.work.entries_added;
        }
        if (within(reach, j)) {
          // (Made on the first one: a shape whose W all reach over the
          // whole log lists none.)
          if (h.marks.empty()) h.marks.resize(h.keys_for);
          h.marks[number].push_back(here);
          ++h.marked;
          ++p_.work.entries_added;
        }
      }
      const bool kept = within(keep, j);
      if ((kept || (h.whole && j >= summed)) && eval(*shape.required, j, f)) {
        if (kept) {
          h.required.items.push_back(here);
          ++p_.work.entries_added;
        }
        if (h.whole && j >= summed) {
          // (K4) The first A-timepoint after the pending keys' newest m.
          for (const std::uint32_t number : h.pending) {
            KeyedGapHistory::Summary& s = h.summaries[number];
            const std::uint64_t g = gap(here, s.last());
            s.best = s.has_best ? std::min(s.best, g) : g;
            s.has_best = true;
            s.pending = false;
          }
          p_.work.entries_read += h.pending.size();
          h.pending.clear();
          h.last_required = here;
        }
      }
      h.upto = ++j;
    }
    h.upto = std::max(h.upto, i + 1);
    h.required.drop_while([&](const KeyedGapHistory::Entry& e) { return !within(keep, e.at); });
    if (h.marked >= 2 * h.swept + 64) {
      // (K3) Per key, those within the longest W and the newest before it;
      // no key whose newest lies beyond the reach.
      for (std::vector<KeyedGapHistory::Entry>& list : h.marks) {
        if (list.empty()) continue;
        std::size_t from = 0;
        while (from + 1 < list.size() && !within(keep, list[from + 1].at)) ++from;
        list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(from));
        h.marked -= from;
        if (!within(reach, list.back().at)) {
          h.marked -= list.size();
          std::vector<KeyedGapHistory::Entry>().swap(list);
        }
      }
      h.swept = h.marked;
    }
  }
  const std::int64_t v = d.inner_window;
  if (w.length == kMax || (h.whole && within(w, 0))) {
    // (K4, K5)
    if (!h.last_required) return false;
    const KeyedGapHistory::Summary& s = h.summaries[shape.keys.at(*d.literal)];
    ++p_.work.entries_read;
    if (!s.seen) return shape.negated;
    const std::uint64_t bound = static_cast<std::uint64_t>(v);
    if (!shape.negated) return v >= 0 && s.has_best && s.best <= bound;
    if (v < 0 || s.before_first || (s.has_best && s.best > bound)) return true;
    return h.last_required->at >= s.last_at && gap(*h.last_required, s.last()) > bound;
  }
  // The A-timepoints within w: from `first` on (K2).
  const auto& as = h.required.items;
  const auto first = std::partition_point(as.begin() + static_cast<std::ptrdiff_t>(h.required.head), as.end(),
                                          [&](const KeyedGapHistory::Entry& e) { return !within(w, e.at); });
  if (first == as.end()) return false;
  if (h.marks.empty()) return shape.negated;
  const std::vector<KeyedGapHistory::Entry>& marks = h.marks[shape.keys.at(*d.literal)];
  if (marks.empty() || !within(reach, marks.back().at)) return shape.negated;
  auto close = [&](std::uint64_t g) { return v >= 0 && g <= static_cast<std::uint64_t>(v); };
  auto from = [&](std::uint32_t at) {
    return std::partition_point(first, as.end(), [&](const KeyedGapHistory::Entry& e) { return e.at < at; });
  };
  std::uint64_t read = 0;
  std::optional<bool> out;
  if (!shape.negated) {
    if (v < 0) return false;
    for (auto m = marks.rbegin(); m != marks.rend() && !out; ++m) {
      ++read;
      // Before the oldest A-timepoint within w by more than V: nor any
      // older m.
      if (m->at < first->at && !close(gap(*first, *m))) {
        out = false;
        break;
      }
      const auto a = from(m->at);
      if (a != as.end() && close(gap(*a, *m))) out = true;
    }
  } else {
    if (v < 0) return true;
    std::uint32_t end = i + 1;  // the segment after m: [m, end)
    for (auto m = marks.rbegin(); m != marks.rend() && !out; ++m) {
      ++read;
      const auto next = from(end);
      if (next != first) {
        const auto a = std::prev(next);
        if (a->at >= m->at && !close(gap(*a, *m))) out = true;
      }
      end = m->at;
      if (!out && end <= first->at) out = false;  // no segment before holds one
    }
    if (!out) out = from(end) != first;  // before every m kept
  }
  p_.work.entries_read += read;
  return out.value_or(false);
}

}  // namespace quorrel::engine::fast::detail
