// Aggregates over `formerly W X` from state kept between calls (the types
// are in kept_state.h). The matches of X are kept per shape
// (detail::shared_shape) and valuation, and shared by the aggregates that
// differ only in W and in their binders' names (a projection names each
// binder by its place, so that one combination of values is one projection
// whichever of them matched it first): a disjoint shape keeps per-timepoint
// counts that answer for every window, any other the projections of each
// timepoint with an index of each projection's newest entry, which answers
// for every window that is one run up to the newest timepoint kept, or a
// few runs with few entries between them; over the windows of more runs,
// the aggregates of one shape and one window keep the counts of that
// window, once (a cursor).
// The matches at a timepoint never change once it is logged (F6, in
// histories.cc), so what is kept answers for every timepoint it covers, and
// a timepoint dropped from its front (what no window asked for lately,
// FrontCut) is matched again, alike, when a window asks for it. Within a
// monotone stretch of the log (LogIndex::stretches) the timepoints of a
// window are one run, whose ends only move forward as later timepoints ask,
// so a window over a few stretches (a clock that stepped back once) moves as
// many runs, each as over a monotone log. A window far from what is kept (a
// late event's) is counted apart at what it holds, not by bringing the kept
// range to it (FastEvalGrowth.ALateEventsCallCostsWhatItsWindowsHoldNotItsLateness
// counts it). WindowedAggregates in windowed_test.cc guards the sharing
// between names and windows (WindowsOfOneShapeAreCountedFromOneIndex: no
// cursor where the index answers; DistinctWindowsBetweenManyRunsKeepACursorEach:
// a cursor per window length where it does not).
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/engine/kept_state.h"
#include "src/engine/run.h"
#include "src/engine/small_vec.h"

namespace quorrel::engine::fast::detail {

using interpreter::eval::aggregate_parts;
using interpreter::eval::AggregateParts;

// The aggregate's value from kept state, or none when kept state does not
// apply: another where body or a negative window.
std::optional<Value> Run::windowed(const AggExpr& expr, NodeData& d, std::uint32_t i, const Frame* f) {
  const AggregateParts parts = aggregate_parts(expr);
  const auto* formerly = parts.body->kind.get_if<ConditionKind::Formerly>();
  if (!formerly) return std::nullopt;
  const Window w = window(d, formerly->within, i);
  if (w.length < 0) return std::nullopt;
  const std::optional<ShapeOf>& shape = p_.shape(d, expr);
  if (!shape) return std::nullopt;

  // The state belongs to this log and to the values of everything the
  // aggregate reads: its free variables and its request keys. The values
  // are looked up by pointer and copied only into a new key; they are read
  // before any recursion (which reuses the scratch).
  std::vector<const Value*>& vals = window_vals_;
  vals.clear();
  const std::size_t values = valuation(vals, env_, f, p_.info(d, expr).vars, p_.requests, p_.request_numbers(d, expr));
  auto hash_of = [&](const void* owner) { return kept_hash(owner, index_.id(), values); };

  // What is kept is shared with aggregates whose binders have other names
  // (the shape numbers them), so a projection names each binder by its
  // place, that of the first binder of its name, and a `sum` adds up the
  // values at the summed name's place (at none when it names no binder):
  // a combination of values is one projection whichever aggregate found it.
  // The timepoints are matched by the where body of the shape's first
  // aggregate (ShapeOf::matcher), whichever aggregate's call takes them in:
  // its body is this one's but for the binders' names, so it gives the same
  // projections, and what its nodes keep (the history of a `formerly` in
  // it, which only a node's own calls bring up to date) is kept once for
  // every aggregate of the shape, not once for each that counts a window
  // apart or puts timepoints in front (WindowedAggregates.AggregatesOfOne-
  // ShapeMatchThroughOneBody counts it).
  const AggregateParts made = aggregate_parts(shape->matcher());
  const auto& body = *made.body->kind.get_if<ConditionKind::Formerly>()->body;
  const std::vector<temporal::TypedBinder>& binders = *made.binders;
  SmallVec<std::uint32_t, 4> places;
  std::string summed_place;
  const std::string* summed = nullptr;
  for (std::uint32_t k = 0; k < binders.size(); ++k) {
    std::uint32_t place = 0;
    while (binders[place].slot.name() != binders[k].slot.name()) ++place;
    places.push_back(place);
  }
  if (parts.summed) {
    static const std::string kNoPlace = "-";
    summed = &kNoPlace;
    const std::vector<temporal::TypedBinder>& own = *parts.binders;
    for (std::uint32_t k = 0; k < own.size(); ++k) {
      if (own[k].slot.name() == *parts.summed) {
        summed_place = std::to_string(places[k]);
        summed = &summed_place;
        break;
      }
    }
  }
  Frame hidden{f, Frame::Kind::HideBinders, made.binders};
  auto project = [&](const BSet& m) {
    BSet out;
    out.reserve(binders.size());
    for (std::size_t k = 0; k < binders.size(); ++k) {
      for (const auto& [name, value] : m) {
        if (name == binders[k].slot.name()) {
          out.emplace_back(std::to_string(places[k]), value);
          break;
        }
      }
    }
    return out;
  };
  // Adds the distinct projections of the timepoints from..to with matches,
  // oldest first, to `into`.
  auto add = [&](auto& into, std::uint32_t from, std::uint32_t to) {
    std::vector<std::uint32_t> fresh;
    Down down(cands(body, &hidden), to);
    std::uint32_t j;
    while (down.next(j) && j >= from) fresh.push_back(j);
    p_.work.scanned += fresh.size();
    for (auto it = fresh.rbegin(); it != fresh.rend(); ++it) {
      const std::uint32_t tp = *it;
      // Each timepoint is matched once per state, so the result is not
      // memoised (the memo would only hold it for this call).
      BListPtr matches = match_node(body, tp, &hidden);
      if (&shape->matcher() != &expr) ++p_.kept.edges.matched_for_shape;
      if (matches->empty()) continue;
      if (matches->size() == 1) {
        // One set has one projection: nothing to deduplicate.
        into.enter(project(matches->sets().front()), summed);
      } else {
        BList projections;
        for (const BSet& m : matches->sets()) projections.add(project(m));
        for (BSet& projection : std::move(projections).take()) into.enter(std::move(projection), summed);
      }
      into.close(tp, summed);
    }
  };
  // The window of i is the timepoints up to i whose timestamps lie within
  // its bounds. Within a monotone stretch of the log those are one run of
  // timepoints (F5), found by binary search: a monotone log is one
  // stretch, a clock that steps back once (or has one event far ahead)
  // makes two. A window that would search more stretches than
  // kMostStretches (each costs about what a run costs in the timestamp
  // tree, two searches) is counted otherwise: the first timepoint within
  // it is found in the log's order of timestamps, and the runs (a run ends
  // at the first timepoint outside the window, the next one starts at the
  // first within it again) by the log index's timestamp tree when a
  // reading needs them.
  constexpr std::size_t kMostStretches = 4;
  const Bounds b = bounds(w);
  StretchRuns stretched;
  bool by_stretch = true;
  if (index_.monotone()) {
    // One stretch, whose run starts at the first timepoint within the
    // window and ends at i.
    if (const std::uint32_t lowest = first_within(w, 0, i); lowest <= i) stretched.push_back({0, lowest, i + 1});
  } else {
    by_stretch = stretch_runs(b, i, kMostStretches, stretched);
  }
  SmallVec<WindowCursor::Range, 4> runs;  // [begin, end), ascending
  const TimestampTree& tree = index_.timestamps();
  std::uint32_t first = i + 1;
  if (by_stretch) {
    for (const StretchRun& run : stretched) runs.push_back({run.begin, run.end});
    if (!runs.empty()) first = runs.front().first;
  } else if (const std::optional<std::uint32_t> lowest = tree.first_in(b.lo, b.hi, 0, i)) {
    first = *lowest;
  }
  // The runs of a log that is not monotone, or false when there are more
  // than `most`; once every run is found, they stay.
  bool found = by_stretch;
  // (A search for fewer goes on from where it stopped.)
  std::uint32_t search_from = first;
  auto find_runs = [&](std::size_t most) {
    if (found) return runs.size() <= most;
    for (std::uint32_t& at = search_from; at <= i;) {
      // The first run begins at `first`, found already.
      const std::optional<std::uint32_t> begin = at == first ? first : tree.first_in(b.lo, b.hi, at, i);
      if (!begin) break;
      if (runs.size() >= most) return false;
      const std::optional<std::uint32_t> end = tree.first_out(b.lo, b.hi, *begin, i);
      runs.push_back({*begin, end ? *end : i + 1});
      if (!end) break;
      at = *end + 1;
    }
    found = true;
    return true;
  };
  // What is kept covers [from, upto) and is extended at either end to cover
  // [begin, end): the matches at a timepoint never change (past-time, and
  // the valuation is part of the key), so it answers for any i it covers.
  auto cover = [&](auto& kept, std::uint32_t begin, std::uint32_t end, auto&& front) {
    if (begin < kept.from()) front(kept.from());
    if (end > kept.upto()) {
      add(kept, kept.upto(), end - 1);
      kept.set_upto(end);
    }
  };
  // Covering a window from what is kept takes in the timepoints between
  // the two: as the windows of later timepoints move on, a few at a time. A
  // window far before what is kept (that of an event late by more than the
  // kept range reaches back), or far after it (asked again after calls that
  // did not ask), would take in every timepoint logged in between, however
  // few its window holds. So where the timepoints to take in hold a
  // stretch outside the window longer than the room (what the kept range
  // holds, and at least the least cut, Tuning::aggregate_cut_from) and what
  // the window holds, the window is counted apart, at what it holds, and
  // what is kept stays as it is; a window wholly after the kept range by
  // more than the room starts the range again at its first timepoint. A
  // late event's call then costs what its window holds, however late, and
  // leaves nothing behind; a window that reaches back over more of the
  // range, or one sparse over two clocks, is covered as before.
  auto room = [&](const auto& kept) {
    return std::max<std::uint32_t>(kept.upto() - kept.from(), p_.tuning.aggregate_cut_from);
  };
  auto after = [&](const auto& kept, std::uint32_t begin) {
    return begin > kept.upto() && begin - kept.upto() > room(kept);
  };
  // Only the call of an event that came late (its timestamp before the
  // clock of the timepoint before it, LogIndex::clock) counts apart: a
  // window that reaches as far back on every call (of two clocks far
  // apart, the one behind, whose windows hold the other's events of long
  // ago) is covered as before, and what is kept serves its later calls.
  auto late_call = [&] { return i > 0 && trace_.at(i).timestamp < index_.clock(trace_, i - 1); };
  // Over one range from the window's first timepoint up to i: whether the
  // timepoints before and after the kept range hold such a stretch between
  // two runs (found here, all of them, when they are not yet).
  auto apart_from = [&](const auto& kept) {
    const std::uint32_t newly =
        (first < kept.from() ? kept.from() - first : 0) + (i + 1 - std::min(i + 1, kept.upto()));
    if (newly <= room(kept)) return false;
    find_runs(i + 1);
    auto overlap = [](std::uint32_t lo, std::uint32_t hi, std::uint32_t begin, std::uint32_t end) {
      return std::min(hi, end) > std::max(lo, begin) ? std::min(hi, end) - std::max(lo, begin) : 0;
    };
    std::uint64_t held = 0, gap = 0;
    for (std::size_t k = 0; k < runs.size(); ++k) {
      held += runs[k].second - runs[k].first;
      if (k + 1 == runs.size()) break;
      const std::uint32_t lo = runs[k].second, hi = runs[k + 1].first;
      gap = std::max<std::uint64_t>({gap, overlap(lo, hi, first, kept.from()), overlap(lo, hi, kept.upto(), i + 1)});
    }
    return gap > room(kept) + held && late_call();
  };
  const void* node = shape->text();
  if (shape->disjoint) {
    StretchCounts& kept = p_.kept.counts.get(node, index_.id(), vals, hash_of(node));
    kept.call();
    std::size_t n = 0;
    __int128 total = 0;
    // Counts [begin, end) from the figures `counts`.
    auto count_range = [&](TimepointCounts& counts, std::uint32_t begin, std::uint32_t end) {
      const auto [count, value] = counts.range(begin, end);
      n += count;
      total += value;
      return count;
    };
    // The least cut of figures whose window counted `count`: what a state
    // keeps beyond its windows is at most about what they hold, and
    // kLeastCut, up to the tuned least (the figures of one value of many, a
    // literal the log carries among others, hold a few timepoints in a
    // window and would keep the tuned least each, 256, as the log grows);
    // each cut then drops at least as much as it keeps, so that the cuts
    // cost about one move per timepoint taken in (WindowedAggregates.Counts-
    // OfCarriedLiteralsKeepWhatOneCountOfEveryValueKeeps measures it).
    constexpr std::size_t kLeastCut = 16;
    auto least_cut = [&](std::uint64_t count) {
      return std::min<std::size_t>(p_.tuning.aggregate_cut_from, std::max<std::uint64_t>(kLeastCut, 2 * count));
    };
    auto front_of = [&](TimepointCounts& counts, std::uint32_t begin) {
      return [&counts, begin, &add](std::uint32_t from) {
        TimepointCounts earlier;
        earlier.start(begin);
        add(earlier, begin, from - 1);
        counts.prepend(std::move(earlier));
      };
    };
    // Counts [begin, end) from figures made for it alone.
    auto count_apart = [&](std::uint32_t begin, std::uint32_t end) {
      ++p_.work.kept_refused;
      TimepointCounts apart;
      apart.start(begin);
      add(apart, begin, end - 1);
      apart.set_upto(end);
      count_range(apart, begin, end);
    };
    if (by_stretch) {
      // Each run from the figures of its stretch, moved as over a monotone
      // log.
      for (const StretchRun& run : stretched) {
        TimepointCounts& counts = kept.stretch(run.stretch);
        if (!counts.started() || after(counts, run.begin)) {
          counts = TimepointCounts{};
          counts.start(run.begin);
        }
        // The run lies within the window: the stretch outside it lies
        // between its end and the kept range.
        if (run.end < counts.from() && counts.from() - run.end > room(counts) + (run.end - run.begin) && late_call()) {
          count_apart(run.begin, run.end);
          continue;
        }
        const std::uint64_t scanned = p_.work.scanned;
        cover(counts, run.begin, run.end, front_of(counts, run.begin));
        if (p_.work.scanned != scanned) kept.scanned(run.stretch);
        counts.asked(run.begin, least_cut(count_range(counts, run.begin, run.end)));
      }
    } else {
      // Over a log that is not monotone, what is kept up to i (the newest
      // timepoint asked, as a call asks) is every timepoint of the window
      // and others up to i: those within it are those whose timestamps lie
      // within its bounds, counted in the order of the timestamps without
      // its runs.
      TimepointCounts& counts = kept.whole();
      if (!counts.started() || after(counts, first)) {
        counts = TimepointCounts{};
        counts.start(first);
      }
      if (apart_from(counts)) {
        for (const auto& [begin, end] : runs) count_apart(begin, end);
        kept.sweep();
        if (!summed) return Value::long_value(static_cast<std::int64_t>(n));
        return interpreter::eval::clamped_long(total);
      }
      cover(counts, first, i + 1, front_of(counts, first));
      // A few runs are counted each with two searches; more, in the order
      // of the timestamps (two walks down it, and the timepoints added since
      // its last use put in it): past four runs, the order.
      constexpr std::size_t kMostRuns = 4;
      if (counts.upto() == i + 1 && !find_runs(kMostRuns)) {
        const auto [count, value] = counts.within(tree, b.lo, b.hi, summed != nullptr);
        n = count;
        total = value;
      } else {
        if (counts.upto() != i + 1) find_runs(i + 1);
        for (const auto& [begin, end] : runs) count_range(counts, begin, end);
      }
      counts.asked(first, least_cut(n));
    }
    kept.sweep();
    if (!summed) return Value::long_value(static_cast<std::int64_t>(n));
    return interpreter::eval::clamped_long(total);
  }
  SharedMatches& matches = p_.kept.matches.get(node, index_.id(), vals, hash_of(node));
  if (!matches.started() || after(matches, first)) {
    matches = SharedMatches{};
    matches.start(first, ++p_.kept.serials);
  }
  if (apart_from(matches)) {
    // The runs from matches made for them alone, counted by a cursor of
    // their own.
    ++p_.work.kept_refused;
    SharedMatches apart;
    apart.start(first, ++p_.kept.serials);
    for (const auto& [begin, end] : runs) add(apart, begin, end - 1);
    WindowCursor counted;
    p_.work.entries_read += counted.move(apart, std::span<const WindowCursor::Range>(runs.begin(), runs.size()));
    if (!summed) return Value::long_value(static_cast<std::int64_t>(counted.distinct()));
    return interpreter::eval::clamped_long(counted.total());
  }
  cover(matches, first, i + 1, [&](std::uint32_t from) {
    SharedMatches::Front front(matches);
    add(front, first, from - 1);
    front.done(first);
  });
  // A window whose runs leave out few entries of what is kept from its
  // first timepoint up to i (every window of a monotone log is one run up
  // to i; of another, while few timepoints out of order lie among those
  // within it) is counted from the matches' newest entries, whatever its
  // length (SharedMatches::distinct_over): the aggregates of every window
  // of the shape ask the one index, and none keeps a cursor of its own.
  // More entries between the runs (two clocks that disagree, one event in
  // ten late) are counted by the window's cursor, which moves by what the
  // window's ends pass: going back over each entry between the runs would
  // cost each window what lies between them on every call. Four entries:
  // what a cursor moves by, in and out, over a window asked at each
  // timepoint (the ahead and late clocks' single event costs one).
  constexpr std::size_t kFewBetween = 4;
  std::size_t between_read = 0;
  if (matches.upto() == i + 1 && find_runs(kFewBetween + 1)) {
    const std::optional<std::pair<std::size_t, __int128>> counted = matches.distinct_over(
        std::span<const WindowCursor::Range>(runs.begin(), runs.size()), kFewBetween, between_read);
    p_.work.entries_read += between_read;
    if (counted) {
      d.many_runs = false;
      p_.kept.edges.renumbered_in_place += matches.asked(first, p_.tuning.aggregate_cut_from, p_.kept.serials);
      if (!summed) return Value::long_value(static_cast<std::int64_t>(counted->first));
      return interpreter::eval::clamped_long(counted->second);
    }
  }
  WindowCursor& cursor = p_.kept.windows.get(shape->window, index_.id(), vals, hash_of(shape->window));
  // Counting the window by its runs found in the timestamp tree costs two
  // searches of it per run; by the projections, a look at the ends of each
  // one's timestamps, or a search in them: about as much as eight runs (0.3
  // us a run, 20-40 ns a projection, clock rows at 1.6 * 10^4 events). With
  // more runs than that, the projections count it (when every kept
  // timepoint lies at or before i). Runs found in vain cost as much as the
  // count by projections that follows: after a window of more runs than
  // that (`many_runs`, a clock of which one event in ten comes late by a
  // window or two), the next looks for an eighth as many only, which costs
  // it an eighth more (the clock rows' pairs/late_share at 1.28 * 10^5
  // events: 23 us per event before, 18 us with this and the counts apart
  // above, monotone's 5.5 us).
  constexpr std::size_t kProjectionsPerRun = 8;
  std::size_t most_runs =
      matches.upto() == i + 1 ? std::max<std::size_t>(2, matches.projections() / kProjectionsPerRun) : i + 1;
  if (d.many_runs && matches.upto() == i + 1) most_runs = std::max<std::size_t>(2, most_runs / kProjectionsPerRun);
  d.many_runs = !by_stretch && !find_runs(most_runs);
  if (d.many_runs) {
    const auto [distinct, sum] = matches.distinct_within(tree, b.lo, b.hi);
    p_.kept.edges.renumbered_in_place += matches.asked(first, p_.tuning.aggregate_cut_from, p_.kept.serials);
    if (!summed) return Value::long_value(static_cast<std::int64_t>(distinct));
    return interpreter::eval::clamped_long(sum);
  }
  p_.work.entries_read += cursor.move(matches, std::span<const WindowCursor::Range>(runs.begin(), runs.size()));
  const std::size_t distinct = cursor.distinct();
  const __int128 sum = cursor.total();
  p_.kept.edges.renumbered_in_place += matches.asked(first, p_.tuning.aggregate_cut_from, p_.kept.serials);
  if (!summed) return Value::long_value(static_cast<std::int64_t>(distinct));
  return interpreter::eval::clamped_long(sum);
}

bool Run::stretch_runs(const Bounds& b, std::uint32_t i, std::size_t most, StretchRuns& out) const {
  const std::vector<std::uint32_t>& starts = index_.stretches();
  auto ts = [&](std::uint32_t j) { return trace_.at(j).timestamp; };
  // The first timepoint of [begin, end) whose timestamp is not below
  // `bound` (`inclusive`: is above it), timestamps not decreasing there.
  auto search = [&](std::uint32_t begin, std::uint32_t end, std::int64_t bound, bool inclusive) {
    while (begin < end) {
      const std::uint32_t mid = begin + (end - begin) / 2;
      if (inclusive ? ts(mid) <= bound : ts(mid) < bound)
        begin = mid + 1;
      else
        end = mid;
    }
    return begin;
  };
  // The stretches that begin at or before i are starts[0, k), and the first.
  // Most often i is the newest timepoint, in the newest stretch.
  std::size_t k = starts.size();
  if (k > 0 && starts.back() > i) {
    k = static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), i) - starts.begin());
  }
  // The search goes on past the `most`-th stretch back from i's own (which
  // begins at starts[k - most]) when a timepoint before that one may lie
  // within the window (a clock that goes back often): told before
  // searching any. Otherwise it stops by then, or at the first stretch.
  if (k >= most && !index_.none_in_upto(trace_, starts[k - most] - 1, b.lo, b.hi).value_or(false)) return false;
  std::uint32_t end = i + 1;
  for (;;) {
    const std::uint32_t begin = k == 0 ? 0 : starts[k - 1];
    // Most often the window starts inside the stretch and reaches its end
    // (that of i's own stretch lies at most at i's timestamp).
    const std::uint32_t low = ts(begin) >= b.lo ? begin : search(begin, end, b.lo, false);
    const std::uint32_t high = ts(end - 1) <= b.hi ? end : search(low, end, b.hi, true);
    if (low < high) out.push_back({begin, low, high});
    if (begin == 0 || index_.none_in_upto(trace_, begin - 1, b.lo, b.hi).value_or(false)) break;
    end = begin;
    --k;
  }
  std::reverse(out.begin(), out.end());
  return true;
}

}  // namespace quorrel::engine::fast::detail
