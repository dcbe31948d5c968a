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
// (K6) On a log whose timestamps go back, the gap of an A-timepoint j for
//      key K is the least ts(j) - ts(m) over the m <= j where X(K) holds
//      with ts(m) <= ts(j) (gaps.cc, G7), one beyond the longest V being as
//      none. So only the m stamped from the longest V before ts(j) up to
//      ts(j) give j a gap: the history keeps the m where X holds for some
//      node's key (K1) by timestamp, and finds j's keys with a gap (its
//      shadows) by one search among them; those before the first m kept
//      are sought in the timestamps' index, which most often tells at once
//      that none lies so stamped there. What is found per A-timepoint is
//      what the longest V holds of the keys' X: every other key's gap there
//      is none, the same for all of them, and costs nothing per key.
// (K7) A node of a W that does not hold the whole log holds at i exactly
//      when some A-timepoint within W has a gap that makes the body hold
//      under V. The A-timepoints within W are one run per monotone stretch
//      (F5). Without the negation, only A-timepoints where the node's key
//      has a gap can do so: the key's own, kept per key, are gone down
//      run by run, passing those whose gap lies above V. With the negation,
//      every A-timepoint where the key has no gap at most V does: the first
//      one the walk of the runs meets answers true for every key without
//      such a gap there, found once per window and call; a key with one
//      goes down the entries itself, passing only those where its gap is at
//      most V. Below the first timepoint kept the node scans alone, as
//      gaps.cc's G7 says.
// (K8) A W at least the log's span holds every j <= i stamped at most ts(i)
//      (G8): the node holds exactly when the least timestamp of the
//      A-timepoints whose gap makes the body hold under V is at most ts(i).
//      Without the negation, per key the A-timepoints where it has a gap,
//      of which no one of a gap at least as small and a timestamp at most
//      theirs precedes, answer (as G8's). With the negation, the
//      A-timepoints by timestamp answer each key from the first whose gap
//      for it is above V; those after the first by which every key has
//      one above the longest V (and so above every V) answer none, and are
//      not kept.
//
// So a node costs a lookup plus its own key's entries from the newest back
// to the window, and no node keeps a history of its own. Guarded by
// SharingMode.FieldsThatDifferInLiteralsAnywhereShare (work counted),
// KeptState.KeyedGapsOfWindowsThatHoldTheWholeLogListNothingUntilTheSpan-
// OutgrowsThem (K5: bytes counted, both relists reached), KeptState.-
// KeyedGapsListedAgainStillSumWhatLiesBeforeTheReach (K4 across a relist),
// KeptState.GapsThatDifferInTheLiteralOfTheirInnerBodyShareOneHistoryOn-
// ClocksThatGoBack (K6 to K8: decisions against the reference, each edge
// counted), KeptState.GapsOfCarriedLiteralsCostWhatTheirWindowsHoldOfTheir-
// Keys (K6, K7: each call's reads and the entries added bounded by what the
// windows hold of the keys) and by the differential's shapes.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>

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
    Cands required;
    const Cands both = gap_candidates(
        h, *shape.required, *shape.keyed->body, [&](const Condition& part) { return cands(part, f); }, required);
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

namespace quorrel::engine::fast::detail {

std::optional<bool> Run::keyed_timed_gap_formerly(NodeData& d, const Condition& c, const Window& w, std::uint32_t i,
                                                  const Frame* f) {
  GapShape& shape = *d.gap;
  // While A has held nowhere, neither has the body.
  if (guard(d, *std::get<ConditionKind::Formerly>(c.kind.v).body)) return false;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::uint64_t kNone = GapHistory::kNone;
  using Timed = KeyedTimedGaps;
  // (Its gaps are kept in 32 bits: a longer V leaves the nodes to their
  // own histories.)
  if (shape.longest_inner > std::int64_t{std::numeric_limits<std::uint32_t>::max()}) return std::nullopt;
  KeyedGapHistory& h = kept_under(p_.kept.keyed_gaps, &shape, d, c, f, shape.whole);
  if (i + 1 < h.upto) return std::nullopt;  // asked behind what it has seen
  const bool negated = shape.negated;
  // Whether the body holds at an A-timepoint of the given gap under V (as
  // gaps.cc's G1): beyond it with the negation, within it without.
  auto holds = [&](std::uint64_t gap, std::int64_t v) {
    const bool close = v >= 0 && gap <= static_cast<std::uint64_t>(v);
    return negated != close;
  };
  const bool fits = h.timed_part && h.timed_part->kept_for >= shape.longest &&
                    h.timed_part->inner_for >= shape.longest_inner && h.timed_part->keys_for == shape.keys.size();
  // The first timepoint whose A-timepoints the entries lack, when they
  // lack some below `upto`.
  std::optional<std::uint32_t> relist;
  if (!fits) {
    // Made (what the monotone history kept gives no gaps over a log that
    // goes back), or kept for shorter windows or fewer keys: a key's marks
    // before it came are not kept.
    if (h.timed_part && h.upto > 0) ++p_.kept.edges.gap_restarts;
    h = KeyedGapHistory{};
    h.timed_part = std::make_unique<Timed>();
    Timed& t = *h.timed_part;
    t.kept_for = shape.longest;
    t.inner_for = shape.longest_inner;
    t.keys_for = shape.keys.size();
    // The least stamped are kept while some W holds the whole log (K8).
    t.whole = shape.longest >= index_.span();
    if (!negated) t.exceptional.resize(t.keys_for);
    if (!negated && t.whole) t.least_per_key.resize(t.keys_for);
    relist = 0;
  }
  Timed& t = *h.timed_part;
  if (h.upto == 0 && p_.kept.dropped_nodes.contains(&shape)) {
    // Dropped by the budget once: it starts at i + 1 (as gaps.cc's).
    t.from = t.least_from = t.marks_from = h.upto = i + 1;
    relist.reset();
  }
  const std::int64_t span = index_.span();
  const bool whole = w.length == kMax || (t.whole && w.length >= span);
  const auto listed_end = std::ranges::partition_point(shape.outers, [&](std::int64_t v) { return v < span; });
  const bool listed = listed_end != shape.outers.begin() || !t.whole;
  const std::int64_t listed_for = listed_end != shape.outers.begin() ? *std::prev(listed_end) : shape.longest_listed;
  const std::int64_t inner = std::max<std::int64_t>(shape.longest_inner, 0);
  std::optional<std::int64_t> low;
  auto clear_entries = [&] {
    ++t.version;
    t.entries.clear();
    for (std::vector<Timed::Gap>& list : t.exceptional) list.clear();
    t.excepted = t.excepted_swept = 0;
    t.shadows = 0;
    for (const Timed::Entry& e : t.least) t.shadows += e.count;
  };
  if (listed) {
    const std::uint32_t from = index_.keep_from(trace_, i, std::max<std::int64_t>(listed_for, 0),
                                                p_.tuning.keep_from_serves, p_.longest_window);
    if (relist || listed_for > t.entries_for) {
      // Made, or kept for a shorter W before the log's span outgrew this
      // one: listed again (each W at most once over the log's life).
      if (!relist) ++p_.kept.edges.gap_relists;
      clear_entries();
      t.from = std::max(t.from, from);
      t.entries_for = listed_for;
      relist = t.from;
    } else if (from > t.from) {
      t.from = from;
      ++t.version;
      t.entries.drop_while([&](const Timed::Entry& e) {
        if (e.at >= from) return false;
        t.shadows -= e.count;
        return true;
      });
    } else if (from < t.from && !p_.kept.dropped_nodes.contains(&shape) && !whole &&
               !none_within(w, t.from - 1, i, low)) {
      // The window reaches what it dropped: taken in again from `from`,
      // once for every node (as gaps.cc's, G7).
      ++p_.kept.edges.gap_timed_taken_again;
      clear_entries();
      t.from = from;
      relist = from;
    }
  } else {
    relist.reset();
  }
  // The marks are kept for the reach of the windows kept for, by their own
  // reach only: those before are sought in the timestamps' index when an
  // A-timepoint later than that needs them (K6).
  const std::int64_t marks_reach =
      listed && listed_for > 0 ? (listed_for > kMax - inner ? kMax : listed_for + inner) : inner;
  // The keys whose gap at the A-timepoint j is at most the longest V, with
  // it (K6): from the marks stamped from V before ts(j) to ts(j), at or
  // before j, and below the first mark kept from the timestamps' index,
  // unless it tells that no timepoint there is so stamped.
  auto shadows_at = [&](std::uint32_t j) {
    const std::int64_t now = trace_.at(j).timestamp;
    const std::int64_t lo = interpreter::eval::saturating_sub(now, inner);
    std::vector<Timed::Shadow> out;
    auto note = [&](std::uint32_t key, std::int64_t then) {
      if (!interpreter::eval::within_window(now, then, inner)) return;
      const auto gap = static_cast<std::uint32_t>(interpreter::eval::saturating_sub(now, then));
      for (Timed::Shadow& s : out) {
        if (s.key != key) continue;
        s.gap = std::min(s.gap, gap);
        return;
      }
      out.push_back(Timed::Shadow{key, gap});
    };
    for (auto m = t.marks.lower_bound(lo); m != t.marks.end() && m->first <= now; ++m) {
      ++p_.work.entries_read;
      if (m->second.at <= j) note(m->second.key, m->first);
    }
    const std::uint32_t below = std::min(t.marks_from, j + 1);
    if (below > 0 && !none_in_upto(below - 1, lo, now).value_or(false)) {
      ++p_.kept.edges.gap_keyed_marks_below;
      for (std::optional<std::uint32_t> m = index_.timestamps().last_in(lo, now, below - 1); m;
           m = *m > 0 ? index_.timestamps().last_in(lo, now, *m - 1) : std::nullopt) {
        ++p_.work.scanned;
        Value key;
        if (key_set(*shape.keyed, *m, f, false, key) != KeySet::Only) continue;
        const auto numbered = shape.keys.find(key);
        if (numbered != shape.keys.end()) note(numbered->second, trace_.at(*m).timestamp);
      }
    }
    return out;
  };
  // Adds an A-timepoint to the least stamped (K8).
  auto shadows_of = [&](const Timed::Entry& e) {
    return std::span<const Timed::Shadow>(t.pool.data() + e.first, e.count);
  };
  auto ts_of = [&](const Timed::Entry& e) { return trace_.at(e.at).timestamp; };
  // The entry of j with its shadows put in the pool.
  auto pooled = [&](std::uint32_t j, const std::vector<Timed::Shadow>& shadows) {
    const Timed::Entry e{j, static_cast<std::uint32_t>(t.pool.size()), static_cast<std::uint32_t>(shadows.size())};
    t.pool.insert(t.pool.end(), shadows.begin(), shadows.end());
    t.shadows += shadows.size();
    return e;
  };
  auto add_least = [&](std::uint32_t j, std::int64_t ts, const std::vector<Timed::Shadow>& shadows) {
    if (!negated) {
      // Per key, unless one of a gap at least as small and stamped at most
      // as late is kept, in place of those it is such a one for.
      for (const Timed::Shadow& s : shadows) {
        auto& items = t.least_per_key[s.key];
        const auto at =
            std::partition_point(items.begin(), items.end(), [&](const Timed::Gap& k) { return k.gap < s.gap; });
        if (at != items.begin() && trace_.at(std::prev(at)->at).timestamp <= ts) continue;
        if (at != items.end() && at->gap == s.gap && trace_.at(at->at).timestamp <= ts) continue;
        auto end = at;
        while (end != items.end() && trace_.at(end->at).timestamp >= ts) ++end;
        ++p_.work.entries_added;
        items.insert(items.erase(at, end), Timed::Gap{j, s.gap});
      }
      return;
    }
    auto& items = t.least;
    const auto at =
        std::partition_point(items.begin(), items.end(), [&](const Timed::Entry& k) { return ts_of(k) <= ts; });
    if (t.closed && at == items.end()) return;
    ++p_.work.entries_added;
    items.insert(at, pooled(j, shadows));
    // Up to the first by which every key has one whose gap is above the
    // longest V: the keys that shadow every one so far.
    std::vector<std::uint32_t> common;
    for (const Timed::Shadow& s : shadows_of(items.front())) common.push_back(s.key);
    std::size_t p = 0;
    while (!common.empty() && p + 1 < items.size()) {
      ++p;
      ++p_.work.entries_read;
      const std::span<const Timed::Shadow> next = shadows_of(items[p]);
      std::erase_if(common, [&](std::uint32_t key) {
        return std::ranges::none_of(next, [&](const Timed::Shadow& s) { return s.key == key; });
      });
    }
    t.closed = common.empty();
    if (t.closed && p + 1 < items.size()) {
      for (auto e = items.begin() + static_cast<std::ptrdiff_t>(p + 1); e != items.end(); ++e) t.shadows -= e->count;
      items.erase(items.begin() + static_cast<std::ptrdiff_t>(p + 1), items.end());
    }
  };
  if (h.upto < i + 1 || relist) {
    // The entries from `relist` (else from `upto`) on, the least stamped
    // and the marks from `upto` on: each timepoint taken in once for every
    // node.
    const std::uint32_t summed = h.upto;
    const std::uint32_t entries_from = relist ? *relist : std::max(h.upto, t.from);
    std::uint32_t j = t.whole ? std::min(summed, entries_from) : entries_from;
    // With the negation and nothing listed, once every key has one of the
    // least stamped whose gap makes its body hold under every V (which
    // stays so: a timepoint added only shortens what is kept), a timepoint
    // stamped at or after the last of them lowers no least timestamp, nor
    // is an X so stamped within the longest V before one that does (K8):
    // they are passed by a search. Once something is listed, the marks are
    // complete from there on (those passed are sought in the timestamps'
    // index).
    const bool passes = negated && t.whole && !listed;
    if (summed == 0) {
      // The marks from where the windows kept for reach on (K6).
      j = std::min(j, index_.keep_from(trace_, i, marks_reach, p_.tuning.keep_from_serves, marks_reach));
      t.marks_from = j;
    } else if (!passes && t.passed) {
      t.marks_from = std::max(t.marks_from, summed);
      t.passed = false;
    }
    ++t.version;
    Cands required;
    const Cands both = gap_candidates(
        h, *shape.required, *shape.keyed->body, [&](const Condition& part) { return cands(part, f); }, required);
    while (const std::optional<std::uint32_t> next = first_from(both, j, i)) {
      if (passes && t.closed && trace_.at(*next).timestamp >= trace_.at(t.least.back().at).timestamp) {
        // (K8) Only those stamped before the last are taken in.
        ++p_.kept.edges.gap_timed_least_skips;
        t.passed = true;
        if (*next == i) break;  // (nothing after it to search)
        const std::int64_t last = trace_.at(t.least.back().at).timestamp;
        const std::optional<std::uint32_t> below = first_stamped_before(index_, last, *next, i);
        if (!below) break;
        j = *below;
        continue;
      }
      ++p_.work.scanned;
      j = *next;
      const std::int64_t ts = trace_.at(j).timestamp;
      // (X at j counts for j's own gap: its mark comes first.)
      if (j >= summed && j >= t.marks_from) {
        Value key;
        if (key_set(*shape.keyed, j, f, false, key) == KeySet::Only) {
          const auto numbered = shape.keys.find(key);
          if (numbered != shape.keys.end()) {
            t.marks.emplace(ts, Timed::Mark{numbered->second, j});
            ++p_.work.entries_added;
          }
        }
      }
      const bool entry = listed && j >= entries_from;
      const bool least = t.whole && j >= summed;
      if ((entry || least) && eval(*shape.required, j, f)) {
        const std::vector<Timed::Shadow> shadows = shadows_at(j);
        if (entry && negated) {
          ++p_.work.entries_added;
          t.entries.items.push_back(pooled(j, shadows));
        } else if (entry) {
          for (const Timed::Shadow& s : shadows) {
            ++p_.work.entries_added;
            t.exceptional[s.key].push_back(Timed::Gap{j, s.gap});
            ++t.excepted;
          }
        }
        if (least) add_least(j, ts, shadows);
      }
      ++j;
    }
    h.upto = std::max(h.upto, i + 1);
    if (t.pool.size() >= 2 * t.shadows + 64) {
      // The shadows of the entries kept only.
      std::vector<Timed::Shadow> pool;
      pool.reserve(t.shadows);
      auto keep = [&](Timed::Entry& e) {
        const std::span<const Timed::Shadow> kept = shadows_of(e);
        e.first = static_cast<std::uint32_t>(pool.size());
        pool.insert(pool.end(), kept.begin(), kept.end());
      };
      for (std::size_t k = t.entries.head; k < t.entries.items.size(); ++k) keep(t.entries.items[k]);
      for (Timed::Entry& e : t.least) keep(e);
      t.pool = std::move(pool);
      t.shadows = t.pool.size();
    }
    if (t.excepted >= 2 * t.excepted_swept + 64) {
      // What lies before `from` is the nodes' own to scan.
      t.excepted = 0;
      for (std::vector<Timed::Gap>& list : t.exceptional) {
        std::erase_if(list, [&](const Timed::Gap& g) { return g.at < t.from; });
        t.excepted += list.size();
      }
      t.excepted_swept = t.excepted;
    }
    if (t.marks.size() >= 2 * t.marks_swept + 64) {
      const std::uint32_t from = index_.keep_from(trace_, i, marks_reach, p_.tuning.keep_from_serves, marks_reach);
      t.marks_from = std::max(t.marks_from, std::min(from, h.upto));
      std::erase_if(t.marks, [&](const auto& m) { return m.second.at < t.marks_from; });
      t.marks_swept = t.marks.size();
    }
  }
  ++p_.kept.edges.gap_keyed_timed;
  const std::uint32_t number = shape.keys.at(*d.literal);
  const std::int64_t v = d.inner_window;
  auto gap_of = [&](const Timed::Entry& e) {
    for (const Timed::Shadow& s : shadows_of(e)) {
      if (s.key == number) return std::uint64_t{s.gap};
    }
    return kNone;
  };
  if (whole && t.whole) {
    // (K8) The least timestamp under V, when it is at most now's.
    ++p_.kept.edges.gap_timed_least;
    if (negated) {
      for (const Timed::Entry& e : t.least) {
        ++p_.work.entries_read;
        if (!holds(gap_of(e), v)) continue;
        if (ts_of(e) <= w.now) return true;
        break;
      }
    } else {
      const auto& items = t.least_per_key[number];
      ++p_.work.entries_read;
      const auto under =
          std::partition_point(items.begin(), items.end(), [&](const Timed::Gap& e) { return holds(e.gap, v); });
      if (under != items.begin() && trace_.at(std::prev(under)->at).timestamp <= w.now) return true;
    }
    if (t.least_from == 0) return false;
    return std::nullopt;
  }
  if (w.length == kMax) return std::nullopt;
  // (K7) Below `from`, the log, for this node alone, with its own X.
  auto below_from = [&] {
    if (t.from == 0 || none_within(w, t.from - 1, i, low)) return false;
    ++p_.kept.edges.gap_timed_scans_below;
    ++p_.work.kept_refused;
    const auto& conj = std::get<ConditionKind::And>(std::get<ConditionKind::Formerly>(c.kind.v).body->kind.v);
    const Condition* held = conj.rhs.get();
    if (const auto* n = held->kind.get_if<ConditionKind::Not>()) held = n->inner.get();
    const Condition& x = *std::get<ConditionKind::Formerly>(held->kind.v).body;
    const Cands required = cands(*shape.required, f);
    Down down(required, t.from - 1);
    return first_within(down, w,
                        [&](std::uint32_t j) -> std::optional<bool> {
                          if (!eval(*shape.required, j, f)) return std::nullopt;
                          const std::optional<std::int64_t> g = distance_back(x, j, inner, f);
                          if (holds(g ? static_cast<std::uint64_t>(*g) : kNone, v)) return true;
                          return std::nullopt;
                        })
        .value_or(false);
  };
  // (K7) Within each monotone stretch the timepoints within W are one run
  // (F5): its entries are gone down from the newest, to the first for
  // which `decide` holds (none: `last`). Over more stretches than
  // windowed.cc chose for its runs, the entries are gone down from i.
  auto walk = [&](auto first, auto last, auto&& decide) {
    constexpr std::size_t kMostStretches = 4;
    StretchRuns runs;
    if (stretch_runs(bounds(w), i, kMostStretches, runs)) {
      ++p_.kept.edges.gap_timed_runs;
      for (std::size_t n = runs.size(); n > 0; --n) {
        const StretchRun& r = runs[n - 1];
        ++p_.work.entries_read;
        auto k = std::partition_point(first, last, [&](const auto& x) { return x.at < r.end; });
        while (k != first && std::prev(k)->at >= r.begin) {
          --k;
          ++p_.work.entries_read;
          if (decide(*k)) return k;
        }
      }
      return last;
    }
    ++p_.kept.edges.gap_timed_walks;
    auto k = std::partition_point(first, last, [&](const auto& x) { return x.at <= i; });
    while (k != first) {
      --k;
      ++p_.work.entries_read;
      if (within(w, k->at) && decide(*k)) return k;
      if (none_within(w, k->at, i, low)) break;
    }
    return last;
  };
  if (negated) {
    // The first entry within W that the walk meets answers true for every
    // key whose gap there makes the body hold: it is found once per window
    // and call, and only a key whose gap there does not goes down the
    // entries itself (passing only those where its gap is at most V).
    const auto begin = t.entries.items.begin() + static_cast<std::ptrdiff_t>(t.entries.head);
    const auto end = t.entries.items.end();
    // (Most often the newest lies within W: a lookup.)
    if (begin != end && within(w, std::prev(end)->at) && holds(gap_of(*std::prev(end)), v)) return true;
    Timed::Asked* asked = nullptr;
    for (Timed::Asked& a : t.asked) {
      if (a.log == index_.id() && a.version == t.version && a.at == i && a.now == w.now && a.length == w.length)
        asked = &a;
    }
    if (!asked) {
      asked = &t.asked[t.next_asked];
      t.next_asked = (t.next_asked + 1) % t.asked.size();
      const auto found = walk(begin, end, [](const Timed::Entry&) { return true; });
      *asked = Timed::Asked{
          index_.id(), t.version,
          i,           w.now,
          w.length,    found == end ? Timed::kNoEntry : static_cast<std::size_t>(found - t.entries.items.begin())};
    }
    if (asked->first == Timed::kNoEntry) return below_from();
    if (holds(gap_of(t.entries.items[asked->first]), v)) return true;
    if (walk(begin, end, [&](const Timed::Entry& e) { return holds(gap_of(e), v); }) != end) return true;
    return below_from();
  }
  // Without the negation, only the key's own entries can make it hold.
  const std::vector<Timed::Gap>& own = t.exceptional[number];
  if (own.empty()) return below_from();
  if (within(w, own.back().at) && holds(own.back().gap, v)) return true;
  if (walk(own.begin(), own.end(), [&](const Timed::Gap& g) { return holds(g.gap, v); }) != own.end()) return true;
  return below_from();
}

}  // namespace quorrel::engine::fast::detail
