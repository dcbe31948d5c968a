// Root `formerly W (A && !(formerly V X))` and `formerly W (A && formerly V
// X)` nodes that differ only in their windows W and V keep one history per
// valuation of what they read, with the windows as its parameters: each
// answers with two comparisons in it.
//
// (G1) On a monotone log every timepoint m <= j has ts(m) <= ts(j), and the
//      newest m where X holds has the largest ts(m), so the smallest
//      (saturated) distance ts(j) - ts(m). So `formerly V X` holds at j
//      exactly when X has held at some m <= j and the gap g(j) = ts(j) -
//      ts(newest such m), which is never negative, is at most V (a negative
//      V admits nothing): the body with the negation holds at j exactly when
//      A holds there and g(j) > V, counting "no such m" as above every V,
//      and the body without it when A holds there and g(j) <= V. The gap
//      does not depend on V. Call a gap that makes the body hold under more
//      V than another (larger with the negation, smaller without) the more
//      favourable one.
// (G2) The timepoints within W of i form a range [lo, i] on a monotone log.
//      So the node holds at i exactly when the most favourable gap of the
//      timepoints in [lo, i] where A holds makes the body hold under V. The
//      suffix extremes of the gaps (the A-timepoints whose gap is more
//      favourable than that of every later one) answer this for every lo:
//      the first of them at or after lo has the most favourable gap of
//      [lo, i]. A new A-timepoint drops the extremes whose gaps are not more
//      favourable than its own; what lies outside the longest W of the
//      shape at i lies outside it at every later timepoint, and is dropped.
// (G3) An X at m with ts(i) - ts(m) beyond the longest W plus the longest V
//      (V at least 0) is farther than every V from every A-timepoint within
//      W of i or of any later timepoint: the history skips what lies before
//      that reach and counts an X there as none, which, like it, is beyond
//      every V.
// (G4) A W that reaches over the whole log (the largest length: every
//      timepoint at or before i lies within it, however far back) gives the
//      range [0, i], whose most favourable gap is that of every A-timepoint
//      seen: one number answers every such node, whatever its V, and only
//      the W that do not reach so far need the suffix extremes, which are
//      kept for the longest of those. Such a history, made again, takes in
//      the whole log (its reach saturates, G3), as the node's own history of
//      such a window would (while its body holds nowhere): it is dropped
//      last (StateStore::get), as those are. Once the budget has dropped
//      one all the same, the shape's nodes keep their own histories (made
//      again, each stops at the first timepoint where its body holds), so
//      that a budget too small for the shape's histories does not make the
//      whole log be taken in again on every few calls.
// (G5) A node whose windows all reach over the whole log holds at i exactly
//      when its body has held at some timepoint at or before i, the oldest
//      one on a monotone log: the first with a gap that makes the body hold
//      under its V, whose gap is more favourable than every earlier one's;
//      the history of a shape of G4 keeps it for each V of the shape (as
//      many as the distinct V, dropped by nothing). When the
//      log stops being monotone, the node's own history takes over
//      (histories.cc), which for such windows keeps the deciding timepoint
//      with the least timestamp and takes in what follows it: it is made
//      from that first and from how far the gaps' history got, instead of
//      taking in the whole log again.
//
// Only a node that reads no variable is served, so that A and X are
// evaluated under the call's frame alone and the body's non-emptiness is
// its truth; over a log that is not monotone the node keeps its own history
// (histories.cc). Guarded by KeptState.FieldsThatDifferOnlyInAnInnerWindow-
// ShareTheGapsOfTheirBody and KeptState.AGapHistoryStartsAgainForALonger-
// Window (kept_state_test.cc), GapHistory.StartsAgainWhenALongerInnerWindow-
// ComesLater (histories_test.cc, which counts the restart), SharingMode.-
// FieldsThatShareCostWhatIdenticalCopiesCost (differential_sharing_test.cc,
// which counts the work of fields that differ in a window), and by the
// differential's shapes decided in a random order at random calls.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <fmt/format.h>

#include "src/engine/gaps.h"
#include "src/engine/run.h"
#include "src/engine/shapes.h"

namespace quorrel::engine::fast {

using detail::NodeData;
using temporal::Condition;
using temporal::ConditionKind;

void Program::State::make_gap(NodeData& d, const Condition& c) {
  const auto* formerly = c.kind.get_if<ConditionKind::Formerly>();
  if (!formerly) return;
  const auto* body = formerly->body->kind.get_if<ConditionKind::And>();
  if (!body) return;
  const auto* negation = body->rhs->kind.get_if<ConditionKind::Not>();
  const Condition& held = negation ? *negation->inner : *body->rhs;
  const auto* inner = held.kind.get_if<ConditionKind::Formerly>();
  if (!inner || !std::holds_alternative<temporal::Interval>(inner->within.v)) return;
  if (!info(d, c).vars.empty()) return;
  const std::int64_t outer = window(d, formerly->within);
  // Nodes share one history also when their X differ in the literal
  // arguments of its predicate (keyed_gaps.cc).
  std::optional<detail::KeyedMarker> keyed = detail::keyed_marker(*inner->body);
  std::optional<std::string> text = detail::gap_text(
      *body->lhs, *inner->body, {},
      keyed ? std::span<const temporal::Term* const>(keyed->marks) : std::span<const temporal::Term* const>{});
  if (!text) return;
  *text += negation ? " !" : " +";
  if (keyed) *text += " k";
  for (const std::uint32_t number : d.history_numbers) *text += fmt::format(" {}", number);
  auto [at, fresh] = kept.gap_shapes.try_emplace(std::move(*text));
  detail::GapShape& shape = at->second;
  if (fresh) {
    shape.required = std::make_unique<Condition>(*body->lhs);
    shape.marker = std::make_unique<Condition>(*inner->body);
    shape.negated = negation != nullptr;
    if (keyed) shape.keyed = std::move(keyed->part);
  }
  if (keyed) {
    shape.keys.insert(keyed->key);
    d.literal = std::move(keyed->key);
  }
  d.inner_window = interpreter::eval::window_length(inner->within);
  shape.longest = std::max(shape.longest, outer);
  if (outer == std::numeric_limits<std::int64_t>::max())
    shape.whole = true;
  else
    shape.longest_listed = std::max(shape.longest_listed, outer);
  shape.longest_inner = std::max(shape.longest_inner, d.inner_window);
  if (d.inner_window >= 0) {
    const auto v = static_cast<std::uint64_t>(d.inner_window);
    const auto at_v = std::ranges::lower_bound(shape.inners, v);
    if (at_v == shape.inners.end() || *at_v != v) shape.inners.insert(at_v, v);
  }
  d.gap = &shape;
}

namespace detail {

namespace {

// Whether the body holds with inner window `inner` at a timepoint of the
// given gap (G1): beyond it under the negation, within it without.
bool body_holds(const GapShape& shape, std::uint64_t gap, std::int64_t inner) {
  const bool within = inner >= 0 && gap <= static_cast<std::uint64_t>(inner);
  return shape.negated != within;
}
// Whether gap `a` makes the body hold under every inner window under which
// `b` does (and more), for the suffix extremes (G2).
bool favours(const GapShape& shape, std::uint64_t a, std::uint64_t b) { return shape.negated ? a > b : a < b; }

// Whether the body holds under some V of the shape with `gap` and under
// none with the most favourable gap before it (every V: none before).
bool first_for_some(const GapShape& shape, const GapHistory& h, std::uint64_t gap) {
  if (shape.negated) {
    // Under V exactly when V < 0 or gap > V: the first A-timepoint is every
    // V's below the first gap, and then the V in [best, gap).
    if (!h.any) return true;
    const auto v = std::ranges::lower_bound(shape.inners, h.best);
    return v != shape.inners.end() && *v < gap;
  }
  // Under V exactly when gap <= V (V at least 0): the V in [gap, best).
  const auto v = std::ranges::lower_bound(shape.inners, gap);
  return v != shape.inners.end() && (!h.any || *v < h.best);
}

}  // namespace

std::optional<bool> Run::gap_formerly(NodeData& d, const Condition& c, const Window& w, std::uint32_t i,
                                      const Frame* f) {
  // While A has held nowhere, neither has the body.
  if (guard(d, *std::get<ConditionKind::Formerly>(c.kind.v).body)) return false;
  GapShape& shape = *d.gap;
  if (shape.keyed) return keyed_gap_formerly(d, c, w, i, f);
  GapHistory& h = kept_under(p_.kept.gaps, &shape, d, c, f, shape.whole);
  if (i + 1 < h.upto) return std::nullopt;  // asked behind what it has seen
  if (h.kept_for < shape.longest || h.inner_for < shape.longest_inner || h.listed_for < shape.longest_listed ||
      h.inners_for < shape.inners.size()) {
    // Kept for shorter windows, before a node with a longer one came: what
    // it skipped or dropped may matter now (a new one has nothing to start
    // again).
    if (h.upto > 0) {
      h = GapHistory{};
      ++p_.kept.edges.gap_restarts;
    }
    h.kept_for = shape.longest;
    h.inner_for = shape.longest_inner;
    h.listed_for = shape.longest_listed;
    h.inners_for = shape.inners.size();
  }
  // The first of the extremes within w has the most favourable gap of the
  // range (G2).
  // Most often the oldest lies within w already (a wide window), which is
  // tested first.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  auto holds = [&] {
    if (w.length == kMax) return h.any && body_holds(shape, h.best, d.inner_window);  // (G4)
    const auto& items = h.extremes.items;
    auto first = items.begin() + static_cast<std::ptrdiff_t>(h.extremes.head);
    if (first == items.end()) return false;
    if (!within(w, first->at))
      first =
          std::partition_point(first + 1, items.end(), [&](const GapHistory::Entry& e) { return !within(w, e.at); });
    return first != items.end() && body_holds(shape, first->gap, d.inner_window);
  };
  // What it has seen decides already: the timepoints since cannot undo a
  // timepoint where the body holds.
  if (holds()) return true;
  if (h.upto == i + 1) return false;  // nothing new to see
  const Window keep{w.now, shape.longest_listed};
  const std::int64_t inner = std::max<std::int64_t>(shape.longest_inner, 0);
  const Window reach{w.now, shape.longest > kMax - inner ? kMax : shape.longest + inner};
  std::uint32_t j = first_within(reach, h.upto, i);
  if (j > h.upto) {
    // Everything seen lies beyond the reach of i, so of every later one
    // (G3).
    h.marked = false;
    h.extremes.clear();
  }
  // Where A or X may hold: the union of their candidates (F4).
  Cands required, marker;
  if (h.made && h.required_cands.kind != KeptCands::Kind::Wide && h.marker_cands.kind != KeptCands::Kind::Wide) {
    required = h.required_cands.cands();
    marker = h.marker_cands.cands();
  } else {
    required = cands(*shape.required, f);
    marker = cands(*shape.marker, f);
    h.required_cands = KeptCands::of(required);
    h.marker_cands = KeptCands::of(marker);
    h.made = true;
  }
  Cands both = required;
  if (marker.all) both = Cands{};
  for (const LogIndex::Timepoints* list : marker.lists) both.lists.push_back(list);
  // Oldest first, as for every history: X at j counts for j's own gap.
  while (std::optional<std::uint32_t> next = first_from(both, j, i)) {
    ++p_.work.scanned;
    j = *next;
    const std::int64_t at = trace_.at(j).timestamp;
    if (eval(*shape.marker, j, f)) {
      h.marked = true;
      h.marked_at = at;
    }
    const bool listed = within(keep, j);
    if ((listed || shape.whole) && eval(*shape.required, j, f)) {
      const std::uint64_t gap =
          h.marked ? static_cast<std::uint64_t>(interpreter::eval::saturating_sub(at, h.marked_at)) : GapHistory::kNone;
      if (shape.whole && (!h.any || favours(shape, gap, h.best))) {
        // (G5) The first where the body holds under some V of the shape.
        if (first_for_some(shape, h, gap)) h.firsts.push_back(GapHistory::Entry{j, gap});
        h.best = gap;
      }
      h.any = true;
      if (listed) {
        auto& items = h.extremes.items;
        while (items.size() > h.extremes.head && !favours(shape, items.back().gap, gap)) items.pop_back();
        items.push_back(GapHistory::Entry{j, gap});
      }
    }
    h.upto = ++j;
  }
  h.upto = i + 1;
  h.extremes.drop_while([&](const GapHistory::Entry& e) { return !within(keep, e.at); });
  return holds();
}

bool Run::history_from_gaps(NodeData& d, const Condition& c, const Frame* f, History& h) {
  GapShape& shape = *d.gap;
  if (shape.keyed) return false;  // its nodes take in the log again
  GapHistory& gaps = kept_under(p_.kept.gaps, &shape, d, c, f, shape.whole);
  if (!shape.whole || gaps.upto == 0 || gaps.kept_for < shape.longest || gaps.inner_for < shape.longest_inner ||
      gaps.inners_for < shape.inners.size())
    return false;
  h.upto = gaps.upto;
  h.last.reset();
  const auto first = std::ranges::find_if(
      gaps.firsts, [&](const GapHistory::Entry& e) { return body_holds(shape, e.gap, d.inner_window); });
  if (first != gaps.firsts.end()) h.last = first->at;
  return true;
}

}  // namespace detail
}  // namespace quorrel::engine::fast
