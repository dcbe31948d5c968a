// Aggregates over `formerly W X` from state kept between calls (the types
// are in kept_state.h). The matches of X are kept per shape
// (detail::shared_shape) and valuation, and shared by the aggregates that
// differ only in W: a disjoint shape keeps per-timepoint counts that answer
// for every window, any other the projections of each timepoint, over which
// each aggregate keeps the counts of its own window. The matches at a
// timepoint never change once it is logged (F6, in histories.cc), so what is
// kept answers for every timepoint it covers, and a timepoint dropped from
// its front (what no window asked for lately, FrontCut) is matched again,
// alike, when a window asks for it.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "src/engine/kept_state.h"
#include "src/engine/run.h"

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

  const std::string* summed = parts.summed;
  Frame hidden{f, Frame::Kind::HideBinders, parts.binders};
  auto project = [&](const BSet& m) { return interpreter::eval::projection(m, *parts.binders); };
  // Adds the distinct projections of the timepoints from..to with matches,
  // oldest first, to `into`.
  auto add = [&](auto& into, std::uint32_t from, std::uint32_t to) {
    std::vector<std::uint32_t> fresh;
    Down down(cands(*formerly->body, &hidden), to);
    std::uint32_t j;
    while (down.next(j) && j >= from) fresh.push_back(j);
    p_.work.scanned += fresh.size();
    for (auto it = fresh.rbegin(); it != fresh.rend(); ++it) {
      const std::uint32_t tp = *it;
      // Each timepoint is matched once per state, so the result is not
      // memoised (the memo would only hold it for this call).
      BListPtr matches = match_node(*formerly->body, tp, &hidden);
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
  // With monotone timestamps the window of i is the timepoints from the
  // first one within it up to i (F5), found by binary search. Otherwise it
  // is the timepoints up to i whose timestamps lie within the window's
  // bounds: the first of them is found in the log's order of timestamps,
  // and they make runs of timepoints (a run ends at the first timepoint
  // outside the window, the next one starts at the first within it again),
  // found by the log index's timestamp tree when a reading needs them.
  SmallVec<std::pair<std::uint32_t, std::uint32_t>, 4> runs;  // [begin, end), ascending
  const TimestampTree& tree = index_.timestamps();
  const Bounds b = bounds(w);
  std::uint32_t first = i + 1;
  if (index_.monotone()) {
    first = first_within(w, 0, i);
    if (first <= i) runs.push_back({first, i + 1});
  } else if (const std::optional<std::uint32_t> lowest = tree.first_in(b.lo, b.hi, 0, i)) {
    first = *lowest;
  }
  // The runs of a log that is not monotone, or false when there are more
  // than `most`.
  auto find_runs = [&](std::size_t most) {
    for (std::uint32_t at = first; at <= i;) {
      // The first run begins at `first`, found already.
      const std::optional<std::uint32_t> begin = at == first ? first : tree.first_in(b.lo, b.hi, at, i);
      if (!begin) break;
      if (runs.size() == most) return false;
      const std::optional<std::uint32_t> end = tree.first_out(b.lo, b.hi, *begin, i);
      runs.push_back({*begin, end ? *end : i + 1});
      if (!end) break;
      at = *end + 1;
    }
    return true;
  };
  // What is kept covers [from, upto) and is extended at either end to cover
  // [first, i]: the matches at a timepoint never change (past-time, and the
  // valuation is part of the key), so it answers for any i it covers.
  auto cover = [&](auto& kept, auto&& front) {
    if (first < kept.from()) front(kept.from());
    if (i >= kept.upto()) {
      add(kept, kept.upto(), i);
      kept.set_upto(i + 1);
    }
  };
  // Over a log that is not monotone, what is kept up to i (the newest
  // timepoint asked, as a call asks) is every timepoint of the window and
  // others up to i: those within it are those whose timestamps lie within
  // its bounds, counted in the order of the timestamps without its runs.
  const void* node = shape->text;
  if (shape->disjoint) {
    TimepointCounts& counts = p_.kept.counts.get(node, index_.id(), vals, hash_of(node));
    if (!counts.started()) counts.start(first);
    cover(counts, [&](std::uint32_t from) {
      TimepointCounts earlier;
      earlier.start(first);
      add(earlier, first, from - 1);
      counts.prepend(std::move(earlier));
    });
    std::size_t n = 0;
    __int128 total = 0;
    // A few runs are counted each with two searches; more, in the order of
    // the timestamps (two walks down it, and the timepoints added since its
    // last use put in it): past four runs, the order.
    constexpr std::size_t kMostRuns = 4;
    if (!index_.monotone() && counts.upto() == i + 1 && !find_runs(kMostRuns)) {
      const auto [count, value] = counts.within(tree, b.lo, b.hi, summed != nullptr);
      n = count;
      total = value;
    } else {
      if (!index_.monotone() && counts.upto() != i + 1) find_runs(i + 1);
      for (const auto& [begin, end] : runs) {
        const auto [count, value] = counts.range(begin, end);
        n += count;
        total += value;
      }
    }
    counts.asked(first, p_.tuning.aggregate_cut_from);
    if (!summed) return Value::long_value(static_cast<std::int64_t>(n));
    return interpreter::eval::clamped_long(total);
  }
  SharedMatches& matches = p_.kept.matches.get(node, index_.id(), vals, hash_of(node));
  WindowCursor& cursor = p_.kept.windows.get(&expr, index_.id(), vals, hash_of(&expr));
  if (!matches.started()) matches.start(first, ++p_.kept.serials);
  cover(matches, [&](std::uint32_t from) {
    SharedMatches::Front front(matches);
    add(front, first, from - 1);
    front.done(first);
  });
  // Counting the window by its runs costs two searches of the timestamp
  // tree per run; by the projections, a look at the ends of each one's
  // timestamps, or a search in them: about as much as eight runs (0.3 us
  // a run, 20-40 ns a projection, clock rows at 1.6 * 10^4 events). With
  // more runs than that, the projections count it (when every kept
  // timepoint lies at or before i).
  constexpr std::size_t kProjectionsPerRun = 8;
  const std::size_t most_runs =
      matches.upto() == i + 1 ? std::max<std::size_t>(2, matches.projections() / kProjectionsPerRun) : i + 1;
  if (!index_.monotone() && !find_runs(most_runs)) {
    const auto [distinct, sum] = matches.distinct_within(tree, b.lo, b.hi);
    matches.asked(first, p_.tuning.aggregate_cut_from, p_.kept.serials);
    if (!summed) return Value::long_value(static_cast<std::int64_t>(distinct));
    return interpreter::eval::clamped_long(sum);
  }
  // The cursor counts one range of timepoints; those of the window that
  // it leaves out, or those out of the window that it takes in, are
  // toggled one by one: the range is the span of the runs, or their
  // longest, whichever toggles fewer.
  std::pair<std::uint32_t, std::uint32_t> range{first, first};
  SmallVec<std::uint32_t, 8> flipped;
  if (!runs.empty()) {
    std::size_t inside = 0;
    const auto* longest = &runs.front();
    for (const auto& run : runs) {
      inside += run.second - run.first;
      if (run.second - run.first > longest->second - longest->first) longest = &run;
    }
    const std::size_t gaps = runs.back().second - runs.front().first - inside;
    if (gaps <= inside - (longest->second - longest->first)) {
      range = {runs.front().first, runs.back().second};
      for (std::size_t k = 1; k < runs.size(); ++k) {
        for (std::uint32_t tp = runs[k - 1].second; tp < runs[k].first; ++tp) flipped.push_back(tp);
      }
    } else {
      range = {longest->first, longest->second};
      for (const auto& run : runs) {
        if (&run == longest) continue;
        for (std::uint32_t tp = run.first; tp < run.second; ++tp) flipped.push_back(tp);
      }
    }
  }
  auto in_range = [&](std::uint32_t tp) { return tp >= range.first && tp < range.second; };
  p_.work.entries_read += cursor.move(matches, range.first, range.second);
  p_.work.scanned += 2 * flipped.size();
  for (const std::uint32_t tp : flipped) cursor.toggle(matches, tp, !in_range(tp));
  const std::size_t distinct = cursor.distinct();
  const __int128 sum = cursor.total();
  for (const std::uint32_t tp : flipped) cursor.toggle(matches, tp, in_range(tp));
  matches.asked(first, p_.tuning.aggregate_cut_from, p_.kept.serials);
  if (!summed) return Value::long_value(static_cast<std::int64_t>(distinct));
  return interpreter::eval::clamped_long(sum);
}

}  // namespace quorrel::engine::fast::detail
