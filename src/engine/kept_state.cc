/*
 * Interns projection matches and keeps per-timepoint figures, so that windowed distinct counts and
 * sums can be answered without rescanning. SharedMatches gives each distinct projection a dense id
 * and, for each closed timepoint, records the slice of ids it saw. It answers distinct counts by
 * timestamp, through sorted per-id stamps, or by entry, through Fenwick trees that mark each id at
 * its newest entry and chain back to earlier ones. asked cuts old entries and may renumber ids,
 * bumping a serial that WindowCursor checks before reusing its per-id counts. TimepointCounts
 * keeps running counts and totals per timepoint, and StretchCounts holds one per stretch, dropping
 * idle ones.
 */
#include "src/engine/kept_state.h"

#include <functional>
#include <unordered_map>

#include "platform/base/assert.h"
#include "src/engine/small_vec.h"
#include "src/interpreter/condition_support.h"

namespace quorrel::engine::fast::detail {

namespace {

using interpreter::eval::projection_total;

}  // namespace

// Returns the existing id when an equal projection is already interned, so ids are dense and each
// distinct projection has exactly one; equal hashes alone are not enough, hence the comparison.
std::uint32_t SharedMatches::intern(BSet projection, const std::string* summed) {
  const std::size_t h = bset_hash(projection);
  auto [lo, hi] = by_hash_.equal_range(h);
  for (auto it = lo; it != hi; ++it) {
    if (same_bindings(projections_[it->second], projection)) return it->second;
  }
  // New ids are handed out in order, so an id is always the index of its projection in
  // projections_ (and of its total in values_ when summed).
  const auto id = static_cast<std::uint32_t>(projections_.size());
  if (summed) values_.push_back(projection_total(projection, *summed));
  projection_bytes_ += projection.capacity() * sizeof(BSet::value_type);
  projections_.push_back(std::move(projection));
  by_hash_.emplace(h, id);
  return id;
}

// Ends the current entry: ids pushed since the previous close belong to it, so ids(k) spans ids_
// from ends_[k-1] (or 0) up to ends_[k].
void SharedMatches::close(std::uint32_t timepoint, const std::string*) {
  tps_.push_back(timepoint);
  ends_.push_back(static_cast<std::uint32_t>(ids_.size()));
}

// Counts the projections with at least one timestamp in [lo, hi] and sums their values, reading
// only entries not stamped before.
std::pair<std::size_t, __int128> SharedMatches::distinct_within(const TimestampTree& timestamps, std::int64_t lo,
                                                                std::int64_t hi) {
  // Cuts can leave stamps of dropped entries behind; once the stamps outnumber twice the live ids,
  // all are rebuilt from scratch.
  if (stamp_count_ > 2 * ids_.size()) {
    stamps_.clear();
    stamped_ = 0;
    stamp_count_ = 0;
  }
  if (stamps_.size() < projections_.size()) stamps_.resize(projections_.size());
  // Each id's stamps stay sorted; an out-of-order clock only costs a shift inside that id's
  // vector.
  for (; stamped_ < tps_.size(); ++stamped_) {
    const std::int64_t ts = timestamps.at(tps_[stamped_]);
    for (const std::uint32_t id : ids(stamped_)) {
      // Mostly at the end: each clock of a log mostly goes forward.
      std::vector<std::int64_t>& stamps = stamps_[id];
      stamps.insert(std::upper_bound(stamps.begin(), stamps.end(), ts), ts);
      ++stamp_count_;
    }
  }
  std::size_t distinct = 0;
  __int128 total = 0;
  for (std::uint32_t id = 0; id < stamps_.size(); ++id) {
    const std::vector<std::int64_t>& stamps = stamps_[id];
    // The first and last timestamps decide most projections.
    if (stamps.empty() || stamps.back() < lo || stamps.front() > hi) continue;
    // Both ends are in range or the list straddles it; only then is a binary search needed, e.g.
    // stamps {3, 9} with [5, 8] finds 9 > 8 and skips the id.
    if (stamps.front() < lo || stamps.back() > hi) {
      const auto it = std::lower_bound(stamps.begin(), stamps.end(), lo);
      if (it == stamps.end() || *it > hi) continue;
    }
    ++distinct;
    total += value(id);
  }
  return {distinct, total};
}

// Fenwick update: adds count and total to every node covering 0-based entry `entry`, using the
// lowest set bit of the 1-based index to climb.
void SharedMatches::mark_newest(std::size_t entry, std::uint32_t count, __int128 total) {
  const bool summed = !values_.empty();
  // Only nodes up to newest_of_ exist yet; later nodes pick up this mark when index_newest builds
  // them from the nodes below.
  for (std::size_t k = entry + 1; k <= newest_of_; k += k & (~k + 1)) {
    newest_counts_[k - 1] += count;
    if (summed) newest_totals_[k - 1] += total;
  }
}

// Brings the newest-entry trees up to tps_.size(), so each projection is counted once, at the last
// entry it appears in.
void SharedMatches::index_newest() {
  const bool summed = !values_.empty();
  // (A `sum` whose first values came after the trees were made: made again
  // with the totals.)
  if (newest_of_ > tps_.size() || (summed && newest_totals_.size() != newest_of_)) newest_of_ = 0;
  if (newest_of_ == 0) {
    newest_.assign(projections_.size(), 0);
    newest_counts_.clear();
    newest_totals_.clear();
    before_.clear();
  }
  if (newest_.size() < projections_.size()) newest_.resize(projections_.size(), 0);
  for (; newest_of_ < tps_.size();) {
    // A new node k + 1 of the trees covers the entries (k + 1 - low, k + 1]:
    // what the nodes below it hold, and the new entry, empty so far.
    const std::size_t k = newest_of_++;
    const std::size_t node = k + 1, low = node & (~node + 1);
    std::uint32_t count = 0;
    __int128 total = 0;
    // Example: node 8 (low 8) sums nodes 7, 6 and 4, i.e. entries 1 to 7, before entry 8 is
    // marked.
    for (std::size_t below = node - 1; below > node - low; below -= below & (~below + 1)) {
      count += newest_counts_[below - 1];
      if (summed) total += newest_totals_[below - 1];
    }
    newest_counts_.push_back(count);
    if (summed) newest_totals_.push_back(total);
    // before_ is filled in the same order as ids_, so before_[i] holds the previous newest entry
    // (1-based, 0 for none) of the id at ids_[i].
    for (const std::uint32_t id : ids(k)) {
      before_.push_back(newest_[id]);
      // The id's mark moves: taken from its old newest entry, with kLess in place of a count taken
      // away, then put at this one.
      if (newest_[id] != 0) mark_newest(newest_[id] - 1, kLess, -value(id));
      newest_[id] = static_cast<std::uint32_t>(k + 1);
      mark_newest(k, 1, value(id));
    }
  }
}

// Counts the projections whose newest entry lies at or after the entry of `first`: a Fenwick
// prefix over all entries minus the prefix before it.
std::pair<std::size_t, __int128> SharedMatches::distinct_from(std::uint32_t first) {
  index_newest();
  const bool summed = !values_.empty();
  // The projections marked at entries from lower(first) on.
  // (Counts modulo 2^32, whose differences are the true ones: fewer.)
  std::uint32_t count = 0;
  __int128 total = 0;
  auto add = [&](std::size_t upto, int sign) {
    for (std::size_t k = upto; k > 0; k -= k & (~k + 1)) {
      count += sign > 0 ? newest_counts_[k - 1] : kLess * newest_counts_[k - 1];
      if (summed) total += sign * newest_totals_[k - 1];
    }
  };
  // Unsigned counts may pass through wrapped values from the kLess terms, but the final difference
  // is exact.
  add(newest_of_, 1);
  add(lower(first), -1);
  return {static_cast<std::size_t>(count), total};
}

// Counts distinct projections over sorted, non-overlapping half-open timepoint runs, or returns
// nothing when more than `most` entries lie between them; `read` grows by each step taken back
// along an id's chain.
std::optional<std::pair<std::size_t, __int128>> SharedMatches::distinct_over(
    std::span<const std::pair<std::uint32_t, std::uint32_t>> ranges, std::size_t most, std::size_t& read) {
  if (ranges.empty()) return std::pair<std::size_t, __int128>{0, 0};
  const std::size_t from = lower(ranges.front().first);
  // The entries between the runs (and after the last, up to upto).
  SmallVec<std::pair<std::size_t, std::size_t>, 4> between;
  std::size_t count = 0;
  for (std::size_t k = 0; k < ranges.size(); ++k) {
    const std::size_t begin = lower(ranges[k].second);
    // The last gap runs from the end of the last run to the newest entry, so every projection's
    // newest entry lies either in a run or in a gap.
    const std::size_t end = k + 1 < ranges.size() ? lower(ranges[k + 1].first) : tps_.size();
    if (begin == end) continue;
    between.push_back({begin, end});
    count += end - begin;
    if (count > most) return std::nullopt;
  }
  // Starts from every projection seen from the first run on, then takes away those whose entries
  // from `from` on are all in gaps.
  auto [distinct, total] = distinct_from(ranges.front().first);
  if (count == 0) return std::pair<std::size_t, __int128>{distinct, total};
  auto in_runs = [&](std::size_t entry) {
    for (const auto& [begin, end] : between) {
      if (begin <= entry && entry < end) return false;
    }
    return true;
  };
  // A projection found between the runs is in the runs' aggregate when an
  // entry of it from `from` on lies in a run: its newest, or one before.
  SmallVec<std::uint32_t, 8> told;
  for (const auto& [begin, end] : between) {
    for (std::size_t k = begin; k < end; ++k) {
      for (const std::uint32_t id : ids(k)) {
        if (std::find(told.begin(), told.end(), id) != told.end()) continue;
        told.push_back(id);
        // Walks the id's entries newest first; its newest entry is at or after `from`, since the
        // id appears in a gap.
        std::size_t at = newest_[id] - 1;
        bool found = false;
        for (;; ++read) {
          if (in_runs(at)) {
            found = true;
            break;
          }
          // before_ is indexed like ids_: the id's slot is the start of entry `at` in ids_ plus
          // its place within that entry.
          const std::size_t place =
              (at == 0 ? 0 : ends_[at - 1]) +
              static_cast<std::size_t>(std::find(ids(at).begin(), ids(at).end(), id) - ids(at).begin());
          // The chain ends at an id's first entry (0) or once it reaches entries before `from`,
          // which lie outside every run.
          if (before_[place] == 0 || before_[place] - 1 < from) break;
          at = before_[place] - 1;
        }
        if (!found) {
          --distinct;
          total -= value(id);
        }
      }
    }
  }
  return std::pair<std::size_t, __int128>{distinct, total};
}

// Joins earlier entries held by this Front ahead of those in into_, and resets into_'s stamps and
// trees because entry numbers shift.
void SharedMatches::Front::done(std::uint32_t from) {
  into_.newest_of_ = 0;
  into_.stamps_.clear();
  into_.stamped_ = 0;
  into_.stamp_count_ = 0;
  const auto shift = static_cast<std::uint32_t>(ids_.size());
  // into_'s entry ends move up by the number of ids put in front of them before the two sequences
  // are joined.
  for (std::uint32_t& end : into_.ends_) end += shift;
  into_.tps_.insert(into_.tps_.begin(), tps_.begin(), tps_.end());
  into_.ends_.insert(into_.ends_.begin(), ends_.begin(), ends_.end());
  into_.ids_.insert(into_.ids_.begin(), ids_.begin(), ids_.end());
  into_.from_ = from;
}

// Records an ask at `first`; when cut_ says a cut is due, drops entries below it and may compact
// ids, returning how many projections kept their id.
std::size_t SharedMatches::asked(std::uint32_t first, std::size_t least, std::uint64_t& serials) {
  cut_.asked(first);
  const std::optional<std::uint32_t> to = cut_.due(ids_.size(), least);
  if (!to) return 0;
  // The cut never passes upto_, so entries not yet covered by it are kept.
  const std::size_t k = lower(std::min(*to, upto_));
  if (k > 0) {
    const std::uint32_t ids = ends_[k - 1];
    drop_front(tps_, k);
    drop_front(ends_, k);
    drop_front(ids_, ids);
    for (std::uint32_t& end : ends_) end -= ids;
    // Stamps of dropped entries stay in stamps_ until distinct_within rebuilds; only the count of
    // entries read is moved back.
    stamped_ = stamped_ > k ? stamped_ - k : 0;
    newest_of_ = 0;
  }
  from_ = std::max(from_, std::min(*to, upto_));
  const std::size_t in_place = renumber(least, serials);
  cut_.cut(ids_.size(), first, least);
  return in_place;
}

// Drops projections no id in ids_ refers to and renumbers the rest densely in their old order;
// returns how many kept their id, or 0 when nothing is done.
std::size_t SharedMatches::renumber(std::size_t least, std::uint64_t& serials) {
  constexpr std::uint32_t kGone = 0xffffffffU;
  std::vector<std::uint32_t> fresh(projections_.size(), kGone);
  std::size_t kept = 0;
  for (const std::uint32_t id : ids_) {
    if (fresh[id] == kGone) {
      fresh[id] = 0;
      ++kept;
    }
  }
  // Skips when too few would go: with 100 projections and least 10, 60 kept gives 60+30+10 = 100
  // and goes ahead, while 61 gives 101 and returns 0.
  if (kept + kept / 2 + least > projections_.size()) return 0;
  std::uint32_t next = 0;
  std::size_t in_place = 0;
  projection_bytes_ = 0;
  for (std::uint32_t id = 0; id < projections_.size(); ++id) {
    if (fresh[id] == kGone) continue;
    fresh[id] = next;
    projection_bytes_ += projections_[id].capacity() * sizeof(BSet::value_type);
    // A projection whose id does not change stays put: a vector moved into
    // itself is left empty, and a later match of it would be another id.
    if (id != next) {
      if (!values_.empty()) values_[next] = values_[id];
      projections_[next] = std::move(projections_[id]);
    } else {
      ++in_place;
    }
    ++next;
  }
  projections_.resize(next);
  projections_.shrink_to_fit();
  if (!values_.empty()) {
    values_.resize(next);
    values_.shrink_to_fit();
  }
  // Hash entries of dropped ids are erased and the rest point at their new ids, so intern keeps
  // finding the survivors.
  for (auto it = by_hash_.begin(); it != by_hash_.end();) {
    if (fresh[it->second] == kGone) {
      it = by_hash_.erase(it);
    } else {
      it->second = fresh[it->second];
      ++it;
    }
  }
  by_hash_.rehash(0);
  for (std::uint32_t& id : ids_) id = fresh[id];
  stamps_.clear();
  stamps_.shrink_to_fit();
  stamped_ = 0;
  stamp_count_ = 0;
  newest_of_ = 0;
  // A fresh serial taken from the shared counter tells every WindowCursor that its per-id counts
  // no longer match these ids.
  serial_ = ++serials;
  return in_place;
}

// Estimated footprint, counting capacities rather than sizes and charging hash nodes and buckets
// by pointer size.
std::size_t SharedMatches::bytes() const {
  // A node of the multimap holds the hash, the id and a link.
  return sizeof(SharedMatches) + (tps_.capacity() + ends_.capacity() + ids_.capacity()) * sizeof(std::uint32_t) +
         projections_.capacity() * sizeof(BSet) + projection_bytes_ + by_hash_.size() * 4 * sizeof(void*) +
         by_hash_.bucket_count() * sizeof(void*) + values_.capacity() * sizeof(__int128) +
         stamps_.capacity() * sizeof(std::vector<std::int64_t>) + stamp_count_ * sizeof(std::int64_t) +
         (newest_.capacity() + before_.capacity()) * sizeof(std::uint32_t) +
         newest_counts_.capacity() * sizeof(std::uint32_t) + newest_totals_.capacity() * sizeof(__int128);
}

// Counts an id in; only its first occurrence raises the distinct count and adds its value.
void WindowCursor::add(const SharedMatches& matches, std::uint32_t id) {
  if (id >= counts_.size()) counts_.resize(id + 1, 0);
  if (counts_[id]++ == 0) {
    ++distinct_;
    total_ += matches.value(id);
  }
}

void WindowCursor::remove(const SharedMatches& matches, std::uint32_t id) {
  if (--counts_[id] == 0) {
    --distinct_;
    total_ -= matches.value(id);
  }
}

// Moves the cursor to new half-open, sorted timepoint ranges, updating per-id counts, and returns
// how many entries were read.
std::size_t WindowCursor::move(const SharedMatches& matches, std::span<const Range> ranges) {
  std::size_t counted = 0;
  auto count = [&](std::uint32_t from, std::uint32_t to, bool in) {
    const std::size_t begin = matches.lower(from), end = matches.lower(to);
    counted += end - begin;
    for (std::size_t k = begin; k < end; ++k) {
      for (std::uint32_t id : matches.ids(k)) in ? add(matches, id) : remove(matches, id);
    }
  };
  // Ranges that overlap none counted before are counted afresh, and so are
  // any once entries counted have been cut; otherwise only the difference
  // is counted in or out.
  bool overlap = false;
  // Two-pointer scan: a pair of ranges that neither ends before the other starts overlaps.
  for (std::size_t x = 0, y = 0; x < ranges_.size() && y < ranges.size();) {
    if (ranges_[x].second <= ranges[y].first) {
      ++x;
    } else if (ranges[y].second <= ranges_[x].first) {
      ++y;
    } else {
      overlap = true;
      break;
    }
  }
  // When ranges_ is empty there is no overlap, so front() is never reached on an empty list.
  if (serial_ != matches.serial() || !overlap || ranges_.front().first < matches.from()) {
    serial_ = matches.serial();
    counts_.assign(matches.projections(), 0);
    distinct_ = 0;
    total_ = 0;
    ranges_.clear();
  }
  // The ends of both, merged: between two of them a timepoint lies in a
  // range counted before, or asked, or both, or neither, alike.
  SmallVec<std::uint32_t, 8> ends;
  {
    std::size_t x = 0, y = 0;
    auto end_of = [](std::span<const Range> list, std::size_t k) {
      return k % 2 ? list[k / 2].second : list[k / 2].first;
    };
    const std::span<const Range> before(ranges_);
    // Merges both lists of boundaries into one ascending list without repeats; ties take the
    // earlier list first.
    while (x < 2 * before.size() || y < 2 * ranges.size()) {
      const bool take_before =
          y == 2 * ranges.size() || (x < 2 * before.size() && end_of(before, x) <= end_of(ranges, y));
      const std::uint32_t at = take_before ? end_of(before, x++) : end_of(ranges, y++);
      if (ends.empty() || ends.back() != at) ends.push_back(at);
    }
  }
  // Whether `at` lies in a range of `list`, for `at` ascending.
  auto in = [](std::span<const Range> list, std::size_t& k, std::uint32_t at) {
    while (k < list.size() && list[k].second <= at) ++k;
    return k < list.size() && list[k].first <= at;
  };
  std::size_t x = 0, y = 0;
  // Example: before [10,20) and now [15,30) give ends 10, 15, 20, 30; [10,15) is counted out,
  // [15,20) left alone and [20,30) counted in.
  for (std::size_t k = 0; k + 1 < ends.size(); ++k) {
    const bool was = in(ranges_, x, ends[k]);
    const bool is = in(ranges, y, ends[k]);
    if (was != is) count(ends[k], ends[k + 1], is);
  }
  ranges_.assign(ranges.begin(), ranges.end());
  return counted;
}

std::size_t WindowCursor::bytes() const {
  return sizeof(WindowCursor) + counts_.capacity() * sizeof(std::uint32_t) + ranges_.capacity() * sizeof(Range);
}

// ---------------------------------------------------------------------------
// Shared per-timepoint counts.

void TimepointCounts::enter(const BSet& projection, const std::string* summed) {
  ++pending_count_;
  if (summed) pending_total_ += projection_total(projection, *summed);
}

// Appends the running count and total through this timepoint; pending figures come from enter
// calls since the last close.
void TimepointCounts::close(std::uint32_t timepoint, const std::string* summed) {
  const std::size_t k = tps_.size();
  // While every timepoint held exactly one match the counts stay implicit; the first other count
  // makes them explicit.
  if (ones_ && pending_count_ != 1) spell_counts();
  if (!ones_) counts_.push_back(count_before(k) + pending_count_);
  if (summed) totals_.push_back(total_before(k) + pending_total_);
  tps_.push_back(timepoint);
  pending_count_ = 0;
  pending_total_ = 0;
}

// Writes out the implicit running counts 1, 2, ..., n, reserving one more slot for the push that
// usually follows.
void TimepointCounts::spell_counts() {
  if (!ones_) return;
  counts_.clear();
  counts_.reserve(tps_.size() + 1);
  for (std::size_t k = 1; k <= tps_.size(); ++k) counts_.push_back(k);
  ones_ = false;
}

// Puts an earlier piece's timepoints in front of this one's, shifting this piece's running figures
// by the earlier piece's final count and total.
void TimepointCounts::prepend(TimepointCounts&& earlier) {
  const std::size_t n = earlier.tps_.size();
  // If both pieces have one match per timepoint, the joined counts stay implicit and nothing is
  // shifted.
  if (!ones_ || !earlier.ones_) {
    spell_counts();
    earlier.spell_counts();
    const std::uint64_t shift = earlier.count_before(n);
    for (std::uint64_t& c : counts_) c += shift;
    counts_.insert(counts_.begin(), earlier.counts_.begin(), earlier.counts_.end());
  }
  // Totals are joined only when either side has any; the timestamp order is dropped and later
  // rebuilt over all timepoints.
  if (!earlier.totals_.empty() || !totals_.empty()) {
    const __int128 shift = earlier.total_before(n);
    for (__int128& t : totals_) t += shift;
    totals_.insert(totals_.begin(), earlier.totals_.begin(), earlier.totals_.end());
  }
  tps_.insert(tps_.begin(), earlier.tps_.begin(), earlier.tps_.end());
  from_ = earlier.from_;
  order_.reset();
  ordered_ = 0;
}

// Sums counts, and totals when summed, over timepoints whose timestamps lie in [lo, hi], feeding
// the order with timepoints added since the last call.
std::pair<std::uint64_t, __int128> TimepointCounts::within(const TimestampTree& timestamps, std::int64_t lo,
                                                           std::int64_t hi, bool summed) {
  const bool weighted = !ones_ || summed;
  // An unweighted order fits only while each timepoint counts one and nothing is summed; otherwise
  // it is rebuilt weighted.
  if (!order_ || (weighted && !order_weighted_)) {
    order_ = std::make_unique<TimestampOrder>(weighted);
    order_weighted_ = weighted;
    ordered_ = 0;
  }
  for (; ordered_ < tps_.size(); ++ordered_) {
    const std::size_t k = ordered_;
    order_->insert(timestamps.at(tps_[k]), tps_[k], count_before(k + 1) - count_before(k),
                   total_before(k + 1) - total_before(k));
  }
  return order_->sum(lo, hi);
}

// Cuts timepoints below the due point set by cut_, as SharedMatches::asked does, but without
// renumbering.
void TimepointCounts::asked(std::uint32_t first, std::size_t least) {
  cut_.asked(first);
  const std::optional<std::uint32_t> to = cut_.due(tps_.size(), least);
  if (!to) return;
  const std::size_t k =
      static_cast<std::size_t>(std::lower_bound(tps_.begin(), tps_.end(), std::min(*to, upto_)) - tps_.begin());
  if (k > 0) {
    // The running figures count from the first timepoint kept.
    if (!ones_) {
      // counts_[k-1] is the running count through the last timepoint cut, so subtracting it keeps
      // the running counts starting from zero.
      const std::uint64_t before = counts_[k - 1];
      drop_front(counts_, k);
      for (std::uint64_t& c : counts_) c -= before;
    }
    if (!totals_.empty()) {
      const __int128 before = totals_[k - 1];
      drop_front(totals_, k);
      for (__int128& t : totals_) t -= before;
    }
    drop_front(tps_, k);
    // The order holds the first `ordered_` timepoints: those cut leave it.
    if (order_ && ordered_ > 0) order_->erase_below(std::min(*to, upto_));
    ordered_ = ordered_ > k ? ordered_ - k : 0;
  }
  from_ = std::max(from_, std::min(*to, upto_));
  cut_.cut(tps_.size(), first, least);
}

// Count and total over timepoints in [from, upto), by subtracting running figures at the two lower
// bounds; empty or reversed bounds give zero.
std::pair<std::uint64_t, __int128> TimepointCounts::range(std::uint32_t from, std::uint32_t upto) const {
  if (upto <= from) return {0, 0};
  const auto begin = static_cast<std::size_t>(std::lower_bound(tps_.begin(), tps_.end(), from) - tps_.begin());
  const auto end = static_cast<std::size_t>(std::lower_bound(tps_.begin(), tps_.end(), upto) - tps_.begin());
  return {count_before(end) - count_before(begin), total_before(end) - total_before(begin)};
}

std::size_t TimepointCounts::bytes() const {
  return sizeof(TimepointCounts) + tps_.capacity() * sizeof(std::uint32_t) +
         counts_.capacity() * sizeof(std::uint64_t) + totals_.capacity() * sizeof(__int128) +
         (order_ ? order_->bytes() : 0);
}

// Returns the figures for a stretch, creating them in sorted place if missing, and marks them
// asked in this call.
TimepointCounts& StretchCounts::stretch(std::uint32_t stretch) {
  // Most often the last one (a monotone log has no other).
  if (!pieces_.empty() && pieces_.back().stretch == stretch) {
    pieces_.back().asked = calls_;
    return pieces_.back().counts;
  }
  auto at = std::lower_bound(pieces_.begin(), pieces_.end(), stretch,
                             [](const Piece& p, std::uint32_t begin) { return p.stretch < begin; });
  // New pieces start unscanned; sweep drops them unless they were asked for in its own call or
  // scanned since.
  if (at == pieces_.end() || at->stretch != stretch) at = pieces_.insert(at, Piece{stretch, false, calls_, {}});
  at->asked = calls_;
  return at->counts;
}

void StretchCounts::scanned(std::uint32_t stretch) {
  auto at = std::lower_bound(pieces_.begin(), pieces_.end(), stretch,
                             [](const Piece& p, std::uint32_t begin) { return p.stretch < begin; });
  QUORREL_ASSERT(at != pieces_.end() && at->stretch == stretch, "figures that were scanned were asked for");
  at->scanned = true;
}

TimepointCounts& StretchCounts::whole() {
  if (!whole_) whole_ = std::make_unique<TimepointCounts>();
  whole_asked_ = calls_;
  return *whole_;
}

// Drops pieces not asked for in more than kIdleCalls calls, and unscanned ones not asked for in
// this call; the whole-range figures drop by the same idle rule.
void StretchCounts::sweep() {
  // Most often one stretch, or the whole range alone, asked by this call.
  if (!whole_ && pieces_.size() == 1 && pieces_.front().asked == calls_) return;
  if (whole_ && pieces_.empty() && whole_asked_ == calls_) return;
  std::erase_if(pieces_,
                [&](const Piece& p) { return calls_ - p.asked > kIdleCalls || (!p.scanned && p.asked != calls_); });
  if (whole_ && calls_ - whole_asked_ > kIdleCalls) whole_.reset();
}

std::size_t StretchCounts::bytes() const {
  std::size_t out = sizeof(StretchCounts) + pieces_.capacity() * sizeof(Piece);
  for (const Piece& p : pieces_) out += p.counts.bytes() - sizeof(TimepointCounts);
  if (whole_) out += whole_->bytes();
  return out;
}

}  // namespace quorrel::engine::fast::detail
