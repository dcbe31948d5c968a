// Root `formerly W (A && !(formerly V X))` and `formerly W (A && formerly V
// X)` nodes (and those with a middle `formerly M` around the body, G6) that
// differ only in their windows W, M and V keep one history per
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
// (G6) A nested `formerly`, as lowering writes it, is `formerly W (R &&
//      formerly M B)`, R the requester's events. With M at least 0 and A
//      (of B = A && [!]formerly V X) implying R, on a monotone log it holds
//      at i exactly when B holds at some j <= i with ts(j) at least ts(r) -
//      M, r the oldest R-timepoint within W of i (none: it does not hold).
//      j needs an R-timepoint k in [j, i] within W of i with ts(k) - ts(j)
//      <= M: j itself when j lies within W (B implies R there, M >= 0), and
//      else the oldest R-timepoint within W, whose timestamp is the least
//      of theirs (none lies between the oldest timepoint within W and r
//      where B holds). So it is a node of G2 whose window at i has the
//      length ts(i) - ts(r) + M, at most W + M, which its shape keeps for;
//      a W that reaches over the whole log makes it reach so too (G4: every
//      j at or before i lies within it). Its history keeps the R-timepoints
//      within the longest W, which give r; the range from M before the
//      oldest timepoint within W holds the node's, and answers when its
//      first extreme does not make the body hold, or lies within W. A W +
//      M at or past the largest Long counts as a W that reaches over the
//      whole log (G4) while W holds the first timepoint (every one up to i
//      then lies within it) or the range from M before r does (ts(r) -
//      ts(0) <= M): either way every j <= i counts. It lists nothing; the
//      history keeps the R-timepoints within W only where M is not below W
//      (where W is below M, W holds the first timepoint until the log's
//      timestamps lie farther apart than the larger of the two, and so far
//      apart the node is left to its own scan).
// (G7) On a log whose timestamps go back, `formerly V X` holds at j
//      exactly when some m <= j where X holds has ts(m) <= ts(j) and ts(j)
//      - ts(m) <= V: the gap g(j) is now the least such distance (one
//      beyond the longest V is as none, beyond every V), and still does not
//      depend on V, so the body holds at j under V as G1 says. It is found
//      from that of an A-timepoint k < j taken in before, stamped at most
//      ts(j), when no timepoint up to k is stamped after k and up to j (the
//      X up to k then give j what they gave k), with the X from k + 1 to j;
//      else by Run::distance_back. A node holds at i exactly when some
//      A-timepoint j <= i within W has a gap that makes its body hold
//      under V. The history keeps the A-timepoints from LogIndex::keep_from
//      (for the longest W shorter than the log's span, G8) on whose gap
//      makes the body hold under some V (the entries), and G2's suffix
//      extremes of their gaps, which now give for each V the newest entry
//      under which the body holds (the last of them that makes it hold: an
//      entry not among them has a later one at least as favourable). Lying
//      within W, it answers. Else, within each monotone stretch the
//      timepoints within W are one run (F5), and the first extreme at or
//      after the run's start has the most favourable gap from there on: it
//      rules the run out, or answers, or the run's entries are gone down;
//      over more stretches than a few, the entries below it are gone down,
//      passing those outside W or of a gap that does not make the body
//      hold, until none below lies within W. Below the first timepoint
//      kept, the log is scanned for the node alone (a window reaching there
//      belongs to a request that came late), unless the index keeps from
//      further back again: then the history takes the log in again from
//      there, once for every node.
// (G8) A W at least the log's span (LogIndex::span; the largest Long
//      among them) holds every j <= i with ts(j) <= ts(i): the node holds
//      exactly when the least timestamp of the A-timepoints whose gap makes
//      the body hold under V is at most ts(i). While some W of the shape is
//      so long, the history keeps, most favourable first, the A-timepoints
//      that no one of a gap at least as favourable and a timestamp at most
//      theirs precedes (their timestamps descending): the last of them that
//      makes the body hold under V has that least timestamp. It drops
//      nothing, and once one makes the body hold under every V of the
//      shape, a timepoint stamped at or after it changes no answer: a shape
//      without entries passes those by a search. On the part of the log
//      that was monotone, G5's first A-timepoints (one per V of the shape)
//      are the least stamped under each V, so a history kept so far goes on
//      from them rather than take the log in again; made again after the
//      budget dropped one, it starts at i + 1, and a node it does not
//      answer true keeps its own history. The span only grows: a W it
//      outgrows has the entries listed again for it, once over the log's
//      life.
//
// Only a node that reads no variable is served, so that A and X are
// evaluated under the call's frame alone and the body's non-emptiness is
// its truth; over a log that is not monotone the nodes of a nested shape,
// or of one whose nodes differ in W only (which share their own histories,
// windows as their parameters) keep their own histories (histories.cc):
// nested fields that differ in their windows then cost what as many
// programs of one field cost, with one state per distinct middle condition
// (NestedGapsBound.FieldsThatDifferInTheirWindowsCostWhatOneProgramPer-
// MiddleConditionCosts, nested_gaps_bound_test.cc); those of a keyed one
// with more than one key are served by keyed_gaps.cc (K6 to K8).
// G7 and G8 are guarded by KeptState.-
// GapsThatDifferInTheirInnerWindowShareOneHistoryOnClocksThatGoBack
// (decisions against the reference, each edge counted) and SharingMode.-
// FieldsThatDifferInTheInnerWindowOfAGapShareOnClocksThatGoBack (work
// counted on the stepping clocks). Guarded by KeptState.FieldsThatDiffer-
// OnlyInAnInnerWindowShareTheGapsOfTheirBody and KeptState.AGapHistoryStartsAgainForALonger-
// Window and KeptState.NestedFieldsThatDifferInTheirWindowsShareTheGapsOf-
// TheirInnerBody (G6: the range's start reached, three nested shapes) and
// KeptState.NestedFieldsWhoseWindowsSumPastTheLargestLongAnswerAsWhole-
// WhileWHoldsTheFirstTimepoint (G6: both clauses reached)
// (kept_state_test.cc), GapHistory.StartsAgainWhenALongerInnerWindow-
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
#include <vector>

#include <fmt/format.h>

#include "src/engine/gaps.h"
#include "src/engine/run.h"
#include "src/engine/shapes.h"
#include "src/interpreter/condition_support.h"

namespace quorrel::engine::fast {

using detail::NodeData;
using temporal::Condition;
using temporal::ConditionKind;

namespace {

// Whether every event `a` holds at is one where `r` holds, as far as their
// texts tell: `a` a predicate (or a conjunction of which one is) with the
// action, kind and arguments of a predicate of `r` (a disjunction of
// predicates), and maybe more arguments (each argument one more test).
// Chains of `&&` and `||` are walked with loops.
bool implies_events(const Condition& a, const Condition& r) {
  std::vector<const Condition*> conjuncts{&a};
  if (const auto* conj = a.kind.get_if<ConditionKind::And>()) {
    interpreter::eval::Spine spine = interpreter::eval::and_spine(*conj);
    conjuncts = std::move(spine.rights);
    conjuncts.push_back(spine.first);
  }
  std::vector<const temporal::Predicate*> disjuncts;
  for (std::vector<const Condition*> stack{&r}; !stack.empty();) {
    const Condition& part = *stack.back();
    stack.pop_back();
    if (const auto* either = part.kind.get_if<ConditionKind::Or>()) {
      stack.push_back(either->lhs.get());
      stack.push_back(either->rhs.get());
    } else if (const auto* p = part.kind.get_if<temporal::Predicate>()) {
      disjuncts.push_back(p);
    } else {
      return false;
    }
  }
  auto implies = [](const temporal::Predicate& pa, const temporal::Predicate& pr) {
    return pa.action_path == pr.action_path && pa.action == pr.action && pa.kind == pr.kind &&
           std::ranges::all_of(pr.args, [&](const temporal::NamedArg& arg) {
             return std::ranges::find(pa.args, arg) != pa.args.end();
           });
  };
  for (const Condition* conjunct : conjuncts) {
    const auto* pa = conjunct->kind.get_if<temporal::Predicate>();
    if (!pa) continue;
    for (const temporal::Predicate* pr : disjuncts) {
      if (implies(*pa, *pr)) return true;
    }
  }
  return false;
}

}  // namespace

void Program::State::make_gap(NodeData& d, const Condition& c) {
  const auto* formerly = c.kind.get_if<ConditionKind::Formerly>();
  if (!formerly) return;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const std::int64_t own = window(d, formerly->within);
  std::int64_t outer = own;
  // `formerly W (R && formerly M (A && ...))` with A implying R (a nested
  // `formerly` as lowering writes it, R the events of the requester) joins
  // a shape of its inner body's gaps, with W + M as its outer window for
  // what the history keeps (G6); with a negative M, or an A that does not
  // imply R, it is of the form below, with R as A and M as V.
  const Condition* gapped = formerly->body.get();
  bool nested = false;
  std::int64_t middle_window = 0;
  if (const auto* conj = gapped->kind.get_if<ConditionKind::And>()) {
    const auto* mid = conj->rhs->kind.get_if<ConditionKind::Formerly>();
    const auto* mid_body = mid ? mid->body->kind.get_if<ConditionKind::And>() : nullptr;
    if (mid_body && std::holds_alternative<temporal::Interval>(mid->within.v) &&
        implies_events(*mid_body->lhs, *conj->lhs)) {
      const std::int64_t middle = interpreter::eval::window_length(mid->within);
      // (An M that reaches over the whole log would make a shape kept since
      // the log's start for a node that does not reach so far, whose middle
      // nodes, never asked while the log is monotone, take it in again once
      // it is not: those are of the form below. A W + M at or past the
      // largest Long joins as a W that reaches over the whole log, G6.)
      if (middle >= 0 && middle != kMax) {
        if (outer >= 0 && outer != kMax) outer = outer <= kMax - middle ? outer + middle : kMax;
        gapped = mid->body.get();
        nested = true;
        middle_window = middle;
      }
    }
  }
  const auto* body = gapped->kind.get_if<ConditionKind::And>();
  if (!body) return;
  const auto* negation = body->rhs->kind.get_if<ConditionKind::Not>();
  const Condition& held = negation ? *negation->inner : *body->rhs;
  const auto* inner = held.kind.get_if<ConditionKind::Formerly>();
  if (!inner || !std::holds_alternative<temporal::Interval>(inner->within.v)) return;
  if (!info(d, c).vars.empty()) return;
  // Nodes share one history also when their X differ in the literal
  // arguments of its predicate (keyed_gaps.cc).
  std::optional<detail::KeyedMarker> keyed = detail::keyed_marker(*inner->body);
  std::optional<std::string> text = detail::gap_text(
      *body->lhs, *inner->body, {},
      keyed ? std::span<const temporal::Term* const>(keyed->marks) : std::span<const temporal::Term* const>{});
  if (!text) return;
  *text += negation ? " !" : " +";
  if (keyed) *text += " k";
  if (nested) {
    // R is the nodes' own, and the oldest R-timepoint of a request is
    // shared by them (GapShape::relative).
    const std::optional<std::string> relative =
        detail::shared_text(*formerly->body->kind.get_if<ConditionKind::And>()->lhs, {});
    if (!relative) return;
    *text += " n" + *relative;
  }
  for (const std::uint32_t number : d.history_numbers) *text += fmt::format(" {}", number);
  auto [at, fresh] = kept.gap_shapes.try_emplace(std::move(*text));
  detail::GapShape& shape = at->second;
  if (fresh) {
    shape.required = std::make_unique<Condition>(*body->lhs);
    shape.marker = std::make_unique<Condition>(*inner->body);
    shape.negated = negation != nullptr;
    shape.nested = nested;
    if (keyed) shape.keyed = std::move(keyed->part);
  }
  if (keyed) {
    shape.keys.try_emplace(keyed->key, static_cast<std::uint32_t>(shape.keys.size()));
    d.literal = std::move(keyed->key);
  }
  d.inner_window = interpreter::eval::window_length(inner->within);
  shape.longest = std::max(shape.longest, outer);
  if (outer == std::numeric_limits<std::int64_t>::max())
    shape.whole = true;
  else
    shape.longest_listed = std::max(shape.longest_listed, outer);
  if (outer >= 0 && outer != kMax) {
    const auto at_w = std::ranges::lower_bound(shape.outers, outer);
    if (at_w == shape.outers.end() || *at_w != outer) shape.outers.insert(at_w, outer);
  }
  // (Of a W + M at or past the largest Long, the R-timepoints within W are
  // asked once W no longer holds the first timepoint, which, where M is
  // not below W, comes while the range from M before the oldest holds it.)
  if (nested && own != kMax && (outer != kMax || middle_window >= own))
    shape.longest_relative = std::max(shape.longest_relative, own);
  shape.longest_inner = std::max(shape.longest_inner, d.inner_window);
  shape.shortest_inner = std::min(shape.shortest_inner, d.inner_window);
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

std::optional<bool> Run::gap_formerly(NodeData& d, const Condition& c, const Window& given, std::uint32_t i,
                                      const Frame* f) {
  // While A has held nowhere, neither has the body.
  if (guard(d, *std::get<ConditionKind::Formerly>(c.kind.v).body)) return false;
  GapShape& shape = *d.gap;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // A nested node asks for the B-timepoints from M before the oldest
  // R-timepoint within W on (G6): the window of that length at i, or none
  // without such an R-timepoint (`nested_window`); or, not a window of the
  // log's timestamps, is left to its own history.
  std::int64_t middle = 0;
  const Condition* relative = nullptr;
  if (shape.nested && given.length != kMax) {
    const auto& conj = std::get<ConditionKind::And>(std::get<ConditionKind::Formerly>(c.kind.v).body->kind.v);
    relative = conj.lhs.get();
    middle = interpreter::eval::window_length(std::get<ConditionKind::Formerly>(conj.rhs->kind.v).within);
  }
  // (A W + M at or past the largest Long: see below.)
  const bool past = relative && middle >= kMax - given.length;
  const bool nested = relative && !past;
  // The window of the range from M before timepoint k on (k within W: the
  // span fits a Long; a first timestamp below the least Long admits every
  // one), or none.
  auto from_middle = [&](std::uint32_t k) -> std::optional<Window> {
    const std::int64_t at = trace_.at(k).timestamp, span = given.now - at;
    if (middle == kMax || (span > kMax - middle && at < std::numeric_limits<std::int64_t>::min() + middle))
      return Window{given.now, kMax};
    if (span > kMax - middle) return std::nullopt;
    return Window{given.now, span + middle};
  };
  // The oldest R-timepoint from k to i (the last request's, on this log,
  // is asked again by the nodes of other W).
  GapHistory* history = nullptr;
  // (Whether the history keeps the R-timepoints within W.)
  const bool kept_relatives = relative && given.length <= shape.longest_relative && !shape.keyed;
  auto oldest_relative = [&](std::uint32_t k) -> std::optional<std::uint32_t> {
    if (kept_relatives) {
      // (Every one below `upto` within W is in the list: before the
      // history has taken in the log up to i, none found answers false,
      // and it takes it in.)
      const auto& rs = history->relatives.items;
      const auto r = std::partition_point(rs.begin() + static_cast<std::ptrdiff_t>(history->relatives.head), rs.end(),
                                          [&](std::uint32_t x) { return x < k; });
      if (r == rs.end()) return std::nullopt;
      ++p_.kept.edges.gap_middle_windows;
      return *r;
    }
    GapShape::Relative& known = shape.relative;
    if (known.log == index_.id() && known.request == p_.requests.serial() && known.from <= k && k <= known.at &&
        known.at <= i)
      return known.at;
    ++p_.kept.edges.gap_middle_windows;
    const Cands rs = cands(*relative, f);
    std::optional<std::uint32_t> r = first_from(rs, k, i);
    for (; r && (++p_.work.scanned, !eval(*relative, *r, f)); r = first_from(rs, *r + 1, i)) {
    }
    if (r) known = GapShape::Relative{index_.id(), p_.requests.serial(), k, *r};
    return r;
  };
  // Unwindowed: no R-timepoint within W.
  constexpr Window kNoRange{0, -1};
  auto nested_window = [&]() -> std::optional<Window> {
    const std::optional<std::uint32_t> r = oldest_relative(first_within(given, 0, i));
    return r ? from_middle(*r) : kNoRange;
  };
  // A W + M at or past the largest Long: its range holds every timepoint up
  // to i, as that of a W that reaches over the whole log does (G4), while W
  // holds the first timepoint, or the range from M before the oldest
  // R-timepoint within W does (G6): true; false without such an
  // R-timepoint; else, which takes timestamps farther apart than the larger
  // of W and M, none (the node's own scan answers).
  auto past_whole = [&]() -> std::optional<bool> {
    if (within(given, 0)) return true;
    const std::optional<std::uint32_t> r = oldest_relative(first_within(given, 0, i));
    if (!r) return false;
    if (!within(Window{trace_.at(*r).timestamp, middle}, 0)) return std::nullopt;
    return true;
  };
  Window w = past ? Window{given.now, kMax} : given;
  if (past && shape.keyed) {
    const std::optional<bool> whole = past_whole();
    if (!whole || !*whole) return whole;
    ++p_.kept.edges.gap_whole_reaches;
  }
  if (nested && shape.keyed) {
    const std::optional<Window> range = nested_window();
    if (!range) return std::nullopt;
    if (range->length < 0) return false;
    w = *range;
  }
  if (shape.keyed) return keyed_gap_formerly(d, c, w, i, f);
  history = &kept_under(p_.kept.gaps, &shape, d, c, f, shape.whole);
  GapHistory& h = *history;
  if (i + 1 < h.upto) return std::nullopt;  // asked behind what it has seen
  if (h.kept_for < shape.longest || h.inner_for < shape.longest_inner || h.listed_for < shape.longest_listed ||
      h.inners_for < shape.inners.size() || h.relative_for < shape.longest_relative) {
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
    h.relative_for = shape.longest_relative;
  }
  // The first of the extremes within w has the most favourable gap of the
  // range (G2).
  // Most often the oldest lies within w already (a wide window), which is
  // tested first.
  auto first_in = [&](const Window& range) {
    const auto& items = h.extremes.items;
    auto first = items.begin() + static_cast<std::ptrdiff_t>(h.extremes.head);
    if (first == items.end() || within(range, first->at)) return first;
    return std::partition_point(first + 1, items.end(),
                                [&](const GapHistory::Entry& e) { return !within(range, e.at); });
  };
  auto answer = [&](const Window& range) {
    if (range.length == kMax) return h.any && body_holds(shape, h.best, d.inner_window);  // (G4)
    const auto first = first_in(range);
    return first != h.extremes.items.end() && body_holds(shape, first->gap, d.inner_window);
  };
  // A nested node's range lies within the one from M before the oldest
  // timepoint within W, k, which answers when its first extreme does not
  // make the body hold, or lies at or after k (an A-timepoint, so an
  // R-timepoint, within W); else the oldest R-timepoint is sought (G6).
  auto holds = [&]() -> std::optional<bool> {
    if (past) {
      const std::optional<bool> whole = past_whole();
      if (!whole || !*whole) return whole;
      ++p_.kept.edges.gap_whole_reaches;
    }
    if (!nested) return answer(w);
    const std::uint32_t k = first_within(given, 0, i);
    const std::optional<Window> wide = from_middle(k);
    if (!wide) return std::nullopt;
    if (wide->length != kMax) {
      const auto first = first_in(*wide);
      if (first == h.extremes.items.end() || !body_holds(shape, first->gap, d.inner_window)) return false;
      if (first->at >= k) return true;
    }
    const std::optional<Window> range = nested_window();
    if (!range) return std::nullopt;
    return range->length >= 0 && answer(*range);
  };
  // What it has seen decides already: the timepoints since cannot undo a
  // timepoint where the body holds.
  const std::optional<bool> seen = holds();
  if (!seen) return std::nullopt;
  if (*seen) return true;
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
    h.relatives.clear();
  }
  // Where A or X may hold: the union of their candidates (F4).
  Cands required;
  Cands both = gap_candidates(
      h, *shape.required, *shape.marker, [&](const Condition& part) { return cands(part, f); }, required);
  // And of a nested shape, where R may hold (G6).
  const bool relatives = shape.nested && shape.longest_relative >= 0;
  const Condition* shape_relative =
      relatives ? std::get<ConditionKind::And>(std::get<ConditionKind::Formerly>(c.kind.v).body->kind.v).lhs.get()
                : nullptr;
  const Window relative_keep{w.now, shape.longest_relative};
  if (relatives && !both.all) {
    const Cands rs = cands(*shape_relative, f);
    if (rs.all) both = Cands{};
    for (const LogIndex::Timepoints* list : rs.lists) both.lists.push_back(list);
  }
  // Oldest first, as for every history: X at j counts for j's own gap.
  while (std::optional<std::uint32_t> next = first_from(both, j, i)) {
    ++p_.work.scanned;
    j = *next;
    const std::int64_t at = trace_.at(j).timestamp;
    if (relatives && within(relative_keep, j) && eval(*shape_relative, j, f)) h.relatives.items.push_back(j);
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
  h.relatives.drop_while([&](std::uint32_t r) { return !within(relative_keep, r); });
  return holds();
}

std::optional<bool> Run::timed_gap_formerly(NodeData& d, const Condition& c, const Window& w, std::uint32_t i,
                                            const Frame* f) {
  GapShape& shape = *d.gap;
  // Keyed ones with more than one key share one history across their keys
  // (keyed_gaps.cc, K6 to K8).
  if (shape.keyed && shape.keys.size() > 1 && !shape.nested) return keyed_timed_gap_formerly(d, c, w, i, f);
  // Nodes that differ in W only share their own histories (histories.cc);
  // nested shapes keep them too.
  if (shape.inners.size() < 2 || shape.nested || (shape.keyed && shape.keys.size() > 1)) return std::nullopt;
  // While A has held nowhere, neither has the body.
  if (guard(d, *std::get<ConditionKind::Formerly>(c.kind.v).body)) return false;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  using Entry = GapHistory::Entry;
  GapHistory& h = kept_under(p_.kept.gaps, &shape, d, c, f, shape.whole);
  if (i + 1 < h.upto) return std::nullopt;  // asked behind what it has seen
  const bool fits = h.kept_for >= shape.longest && h.inner_for >= shape.longest_inner &&
                    h.listed_for >= shape.longest_listed && h.inners_for >= shape.inners.size() &&
                    (!h.timed_part || h.timed_part->shortest_for <= shape.shortest_inner);
  // The first timepoint whose A-timepoints the entries lack, when they
  // lack some below `upto`.
  std::optional<std::uint32_t> relist;
  if (!h.timed_part || !fits) {
    // Kept while the log was monotone, or for shorter windows. The first
    // A-timepoints of a monotone history are the least stamped of theirs
    // (G8); a new one has nothing to start again.
    std::vector<Entry> firsts;
    std::uint32_t upto = 0;
    if (!h.timed_part && fits && shape.whole && h.upto > 0) {
      firsts = std::move(h.firsts);
      upto = h.upto;
    } else if (h.upto > 0) {
      ++p_.kept.edges.gap_restarts;
    }
    h = GapHistory{};
    h.timed_part = std::make_unique<GapHistory::Timed>();
    GapHistory::Timed& t = *h.timed_part;
    h.kept_for = shape.longest;
    h.inner_for = shape.longest_inner;
    h.listed_for = shape.longest_listed;
    h.inners_for = shape.inners.size();
    t.shortest_for = shape.shortest_inner;
    // The least stamped are kept while some W holds the whole log (the
    // log's span only grows: none comes to hold it later).
    t.whole = shape.longest >= index_.span();
    h.upto = upto;
    // Most favourable first: the newest of them.
    for (auto e = firsts.rbegin(); e != firsts.rend(); ++e) {
      if (!t.least.empty() && trace_.at(t.least.back().at).timestamp <= trace_.at(e->at).timestamp) continue;
      t.least.push_back(*e);
    }
    relist = 0;
  }
  GapHistory::Timed& t = *h.timed_part;
  if (h.upto == 0 && p_.kept.dropped_nodes.contains(&shape)) {
    // Dropped by the budget once, a state made again may be dropped again:
    // it starts at i + 1 (what lies before is the nodes' own to scan or
    // keep), rather than take the log in again on every few calls.
    t.from = t.least_from = h.upto = i + 1;
    relist.reset();
  }
  // The W that hold the whole log are answered by the least stamped (G8),
  // the others by the entries, kept for the longest of them (G7).
  const std::int64_t span = index_.span();
  const bool whole = w.length == kMax || (t.whole && w.length >= span);
  const auto listed_end = std::ranges::partition_point(shape.outers, [&](std::int64_t v) { return v < span; });
  const bool listed = listed_end != shape.outers.begin() || !t.whole;
  const std::int64_t listed_for = listed_end != shape.outers.begin() ? *std::prev(listed_end) : shape.longest_listed;
  std::optional<std::int64_t> low;
  if (listed) {
    const std::uint32_t from = index_.keep_from(trace_, i, std::max<std::int64_t>(listed_for, 0),
                                                p_.tuning.keep_from_serves, p_.longest_window);
    if (relist || listed_for > t.entries_for) {
      // Made, or kept for a shorter W, before the log's span outgrew this
      // one: listed again (each W at most once over the log's life).
      if (!relist) ++p_.kept.edges.gap_relists;
      t.entries.clear();
      h.extremes.clear();
      t.from = std::max(t.from, from);
      t.entries_for = listed_for;
      relist = t.from;
    } else if (from > t.from) {
      t.from = from;
      t.entries.drop_while([&](const Entry& e) { return e.at < from; });
      h.extremes.drop_while([&](const Entry& e) { return e.at < from; });
    } else if (from < t.from && !p_.kept.dropped_nodes.contains(&shape) && !whole &&
               !none_within(w, t.from - 1, i, low)) {
      // The log has come later than when it dropped them (or a W has
      // stopped holding the whole log), and the window reaches what it
      // dropped: taken in again from `from`, once for every node, rather
      // than scanned below for each.
      ++p_.kept.edges.gap_timed_taken_again;
      t.entries.clear();
      h.extremes.clear();
      t.from = from;
      relist = from;
    }
  } else {
    relist.reset();
  }
  // The gap of an A-timepoint j (G7), kNone beyond the longest V.
  const std::int64_t inner = std::max<std::int64_t>(shape.longest_inner, 0);
  auto gap_at = [&](std::uint32_t j) {
    const std::optional<std::int64_t> g = distance_back(*shape.marker, j, inner, f);
    return g ? static_cast<std::uint64_t>(*g) : GapHistory::kNone;
  };
  // The same for the A-timepoints taken in, oldest first: from that of one
  // of the last few, k, stamped at most ts(j), when no timepoint up to k is
  // stamped after k and up to j (the newest X at or before k stamped at
  // most ts(k) within the longest V, kept, is then the newest up to k
  // stamped at most ts(j) within it, if any is), with the X from k + 1 to
  // j. Each X is so met by the A-timepoints of one clock at a time.
  const Cands* marker = nullptr;
  Cands marker_cands;
  auto gap_after = [&](std::uint32_t j) {
    const std::int64_t now = trace_.at(j).timestamp;
    std::optional<std::int64_t> best;
    // The newest of them before j stamped at most ts(j) (two clocks that
    // disagree: one of each).
    const GapHistory::Timed::Last* from = nullptr;
    for (const GapHistory::Timed::Last& last : t.lasts) {
      if (last.known && last.at < j && trace_.at(last.at).timestamp <= now && (!from || last.at > from->at))
        from = &last;
    }
    if (from) {
      const std::int64_t then = trace_.at(from->at).timestamp;
      if (then < now) {
        const std::optional<bool> none = index_.none_in_upto(trace_, from->at, then + 1, now);
        if (!(none ? *none : !index_.timestamps().last_in(then + 1, now, from->at))) from = nullptr;
      }
    }
    if (!from) {
      const std::uint64_t g = gap_at(j);
      // (A saturated distance does not give the X's timestamp back.)
      if (g != GapHistory::kNone && g >= static_cast<std::uint64_t>(kMax)) return g;
      if (g != GapHistory::kNone) best = now - static_cast<std::int64_t>(g);
    } else {
      if (from->marked) best = from->marked_at;
      if (!marker) {
        marker_cands = cands(*shape.marker, f);
        marker = &marker_cands;
      }
      for (std::optional<std::uint32_t> m = first_from(*marker, from->at + 1, j); m;
           m = first_from(*marker, *m + 1, j)) {
        ++p_.work.scanned;
        const std::int64_t then = trace_.at(*m).timestamp;
        if (then <= now && (!best || then > *best) && eval(*shape.marker, *m, f)) best = then;
      }
    }
    if (best && !interpreter::eval::within_window(now, *best, inner)) best.reset();
    t.lasts[t.next_last] = GapHistory::Timed::Last{j, best.has_value(), best.value_or(0), true};
    t.next_last = (t.next_last + 1) % t.lasts.size();
    return best ? static_cast<std::uint64_t>(interpreter::eval::saturating_sub(now, *best)) : GapHistory::kNone;
  };
  // Adds an A-timepoint to the least stamped (G8): unless one at least as
  // favourable and stamped at most as late is kept, in place of those it
  // is such a one for (after those more favourable; a run of timestamps at
  // least its own).
  auto add_least = [&](const Entry& e) {
    const std::int64_t ts = trace_.at(e.at).timestamp;
    auto& items = t.least;
    const auto at =
        std::partition_point(items.begin(), items.end(), [&](const Entry& k) { return favours(shape, k.gap, e.gap); });
    if (at != items.begin() && trace_.at(std::prev(at)->at).timestamp <= ts) return;
    if (at != items.end() && at->gap == e.gap && trace_.at(at->at).timestamp <= ts) return;
    auto end = at;
    while (end != items.end() && trace_.at(end->at).timestamp >= ts) ++end;
    ++p_.work.entries_added;
    items.insert(items.erase(at, end), e);
  };
  // Where A may hold (F4).
  const Cands required = kept_cands(h.required_cands, h.made, [&] { return cands(*shape.required, f); });
  if (h.upto < i + 1 || relist) {
    // The entries from `relist` (else from `upto`) on, the least stamped
    // from `upto` on: each timepoint taken in once for every node.
    const std::uint32_t summed = h.upto;
    const std::uint32_t entries_from = relist ? *relist : std::max(h.upto, t.from);
    std::uint32_t j = t.whole ? std::min(summed, entries_from) : entries_from;
    // The V under which the fewest gaps make the body hold (the shape's
    // shortest or, with the negation, longest: the history starts again
    // for a node of one beyond it).
    const std::int64_t strictest = shape.negated ? shape.longest_inner : shape.shortest_inner;
    while (const std::optional<std::uint32_t> next = first_from(required, j, i)) {
      if (!listed && !t.least.empty()) {
        // (G8) Once one of the least stamped makes the body hold under
        // every V of the shape, a timepoint stamped at or after it lowers
        // the least timestamp under none: only those stamped before it are
        // taken in, found by a search.
        const auto under = std::partition_point(t.least.begin(), t.least.end(),
                                                [&](const Entry& e) { return body_holds(shape, e.gap, strictest); });
        if (under != t.least.begin()) {
          const std::int64_t least = trace_.at(std::prev(under)->at).timestamp;
          if (trace_.at(*next).timestamp >= least) {
            ++p_.kept.edges.gap_timed_least_skips;
            if (*next == i) break;  // (nothing after it to search)
            const std::optional<std::uint32_t> below = first_stamped_before(index_, least, *next, i);
            if (!below) break;
            j = *below;
            continue;
          }
        }
      }
      ++p_.work.scanned;
      j = *next;
      const bool entry = listed && j >= entries_from;
      const bool least = t.whole && j >= summed;
      if ((entry || least) && eval(*shape.required, j, f)) {
        const Entry e{j, gap_after(j)};
        if (entry && (shape.negated || body_holds(shape, e.gap, shape.longest_inner))) {
          ++p_.work.entries_added;
          t.entries.items.push_back(e);
          auto& items = h.extremes.items;
          while (items.size() > h.extremes.head && !favours(shape, items.back().gap, e.gap)) items.pop_back();
          items.push_back(e);
        }
        if (least) add_least(e);
      }
      ++j;
    }
    h.upto = std::max(h.upto, i + 1);
  }
  const std::int64_t v = d.inner_window;
  if (whole && t.whole) {
    // (G8) The least timestamp under V, when it is at most now's.
    ++p_.kept.edges.gap_timed_least;
    const auto under = std::partition_point(t.least.begin(), t.least.end(),
                                            [&](const Entry& e) { return body_holds(shape, e.gap, v); });
    if (under != t.least.begin() && trace_.at(std::prev(under)->at).timestamp <= w.now) return true;
    if (t.least_from == 0) return false;
    return std::nullopt;
  }
  if (w.length == kMax) return std::nullopt;
  // (G7) Below `from`, the log, for this node alone.
  auto below_from = [&] {
    if (t.from == 0 || none_within(w, t.from - 1, i, low)) return false;
    ++p_.kept.edges.gap_timed_scans_below;
    ++p_.work.kept_refused;
    Down down(required, t.from - 1);
    return first_within(down, w,
                        [&](std::uint32_t j) -> std::optional<bool> {
                          if (eval(*shape.required, j, f) && body_holds(shape, gap_at(j), v)) return true;
                          return std::nullopt;
                        })
        .value_or(false);
  };
  const auto extremes_begin = h.extremes.items.begin() + static_cast<std::ptrdiff_t>(h.extremes.head);
  const auto newest = std::partition_point(extremes_begin, h.extremes.items.end(),
                                           [&](const Entry& e) { return body_holds(shape, e.gap, v); });
  if (newest == extremes_begin) return below_from();
  const std::uint32_t at = std::prev(newest)->at;
  if (within(w, at)) return true;
  if (none_within(w, at, i, low)) return false;
  // Within each monotone stretch of the log the timepoints within W are
  // one run (F5), and the first extreme at or after its start has the most
  // favourable gap from there on: when that does not make the body hold,
  // no entry of the run does, and when it lies within the run, it answers;
  // else the run's entries are gone down. (More stretches than that, which
  // windowed.cc chose for its runs, are left to the walk below.)
  constexpr std::size_t kMostStretches = 4;
  StretchRuns runs;
  if (stretch_runs(bounds(w), at, kMostStretches, runs)) {
    ++p_.kept.edges.gap_timed_runs;
    const auto entries_begin = t.entries.items.begin() + static_cast<std::ptrdiff_t>(t.entries.head);
    for (std::size_t n = runs.size(); n > 0; --n) {
      const StretchRun* r = &runs[n - 1];
      ++p_.work.entries_read;
      const auto e =
          std::partition_point(extremes_begin, h.extremes.items.end(), [&](const Entry& x) { return x.at < r->begin; });
      if (e == h.extremes.items.end() || !body_holds(shape, e->gap, v)) continue;
      if (e->at < r->end) return true;
      auto k =
          std::partition_point(entries_begin, t.entries.items.end(), [&](const Entry& x) { return x.at < r->end; });
      while (k != entries_begin && std::prev(k)->at >= r->begin) {
        --k;
        ++p_.work.entries_read;
        if (body_holds(shape, k->gap, v)) return true;
      }
    }
    return below_from();
  }
  // Down the entries below it, passing those outside W or of a gap that
  // does not make the body hold.
  ++p_.kept.edges.gap_timed_walks;
  const auto entries_begin = t.entries.items.begin() + static_cast<std::ptrdiff_t>(t.entries.head);
  auto k = std::partition_point(entries_begin, t.entries.items.end(), [&](const Entry& e) { return e.at < at; });
  while (k != entries_begin) {
    --k;
    ++p_.work.entries_read;
    if (body_holds(shape, k->gap, v) && within(w, k->at)) return true;
    if (none_within(w, k->at, i, low)) return false;
  }
  return below_from();
}

bool Run::history_from_gaps(NodeData& d, const Condition& c, const Frame* f, History& h) {
  GapShape& shape = *d.gap;
  if (shape.keyed) return false;  // its nodes take in the log again
  GapHistory& gaps = kept_under(p_.kept.gaps, &shape, d, c, f, shape.whole);
  if (!shape.whole || gaps.timed_part || gaps.upto == 0 || gaps.kept_for < shape.longest ||
      gaps.inner_for < shape.longest_inner || gaps.inners_for < shape.inners.size())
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
