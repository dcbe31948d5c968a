// The log index (LogIndex): per (action path, action, kind) the timepoints
// of its events, per field path and value the timepoints of those events,
// and what the scans need to know of timestamps that go back. The scans'
// candidates come from it (candidates.h); the kept states ask it how far
// back to keep (keep_from). Defined in log_index.cc; guarded by
// log_index_test.cc. Values are hashed here by their domain class
// (DomHash, defined in hashing.cc), as everywhere in the evaluator.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "src/engine/timestamp_tree.h"
#include "src/interpreter/value.h"

namespace quorrel::engine::fast {

using interpreter::Trace;
using interpreter::Value;

namespace detail {
// A hash of a value consistent with Value::dom_eq: equal values hash alike.
std::size_t dom_hash(const Value& value);
}  // namespace detail

struct DomHash {
  std::size_t operator()(const Value& v) const { return detail::dom_hash(v); }
};
struct DomEq {
  bool operator()(const Value& a, const Value& b) const { return a.dom_eq(b); }
};

// Indexes over one append-only log, kept up to date by `sync`: the
// timepoints of each (action path, action, kind), and, built on first use,
// the timepoints of each value of one field of one such event (the own-event
// index for a pinned field such as "callerPrincipal"). Also whether the
// timestamps are monotone (never decreasing) so far, and once they are not,
// which timepoints lie within a window (the timestamp tree).
class LogIndex {
 public:
  using Timepoints = std::vector<std::uint32_t>;

  LogIndex();
  ~LogIndex();
  LogIndex(LogIndex&&) noexcept;
  LogIndex& operator=(LogIndex&&) noexcept;

  // Indexes the events of `trace` not indexed yet. The trace must extend the
  // one indexed before (logs only grow).
  void sync(const Trace& trace);
  std::size_t size() const { return size_; }
  bool monotone() const { return monotone_; }
  // How far apart the largest and the least timestamp of the log lie
  // (saturated; 0 while it is empty). A window at least as long, asked at
  // any timepoint of the log, holds every timepoint whose timestamp is at
  // most now's, as the longest window does. It never shrinks as the log
  // grows.
  std::int64_t span() const {
    const std::uint64_t apart = static_cast<std::uint64_t>(greatest_) - static_cast<std::uint64_t>(least_);
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(std::min(apart, kMax));
  }
  // The largest timestamp of the timepoints 0..j (an indexed timepoint).
  std::int64_t max_timestamp_upto(const Trace& trace, std::uint32_t j) const {
    return j < late_from_ ? trace.at(j).timestamp : running_max_[j - late_from_];
  }
  // The smallest timestamp of the timepoints 0..j (an indexed timepoint):
  // above a range, no timepoint up to j lies in it (on a clock that runs
  // back, every timepoint before a late one lies after its windows).
  // Within a monotone stretch timestamps never decrease, so it is the least
  // of the stretches' first timestamps up to j's (kept once per stretch, not
  // per timepoint).
  std::int64_t min_timestamp_upto(const Trace& trace, std::uint32_t j) const {
    if (j < late_from_) return trace.at(0).timestamp;
    const auto after = std::upper_bound(stretches_.begin(), stretches_.end(), j);
    return after == stretches_.begin() ? trace.at(0).timestamp : stretch_least_[after - stretches_.begin() - 1];
  }
  // Whether no timepoint up to j has its timestamp in [lo, hi], told from
  // the largest timestamps alone, or none when they cannot tell (a search of
  // the timestamps then answers). The largest up to j tells when it lies
  // below hi; one above it does not, so for a few such timepoints (events
  // far ahead, or a clock that went back) the test takes the largest of the
  // timepoints after that one, and goes on before it: after one event far
  // ahead, later windows are told apart from the log before them without a
  // search (growth slice rows 102404, 308, 2674; LogIndex's test of it).
  std::optional<bool> none_in_upto(const Trace& trace, std::uint32_t j, std::int64_t lo, std::int64_t hi) const {
    // One event far ahead takes one step, two take two. Two clocks that
    // disagree would take a step per event of the one ahead, each in vain:
    // 2 rather than 3 steps cost the same on the clock rows (callgrind).
    constexpr int kMostAbove = 2;
    for (int above = 0;; ++above) {
      const std::int64_t largest = max_timestamp_upto(trace, j);
      if (largest < lo) return true;
      if (largest <= hi) return false;
      if (above == kMostAbove) return std::nullopt;
      // The largest lies above the range: the part after it tells, then the
      // part before it (its timestamps not decreasing before late_from_).
      std::uint32_t at = j;
      if (j >= late_from_) {
        const Largest& by = largest_[j - late_from_];
        at = by.at;
        if (at < j) {
          if (by.after > hi) return std::nullopt;
          if (by.after >= lo) return false;
        }
      }
      if (at == 0) return true;
      j = at - 1;
    }
  }
  // The last timepoint before j whose timestamp is larger than j's (an
  // indexed timepoint), or none: j's timestamp is at least that of every
  // timepoint after that one up to j, whatever came before it. Unlike the
  // largest timestamp so far, one event far ahead leaves it untouched for
  // the timepoints that follow it by more than the clock's step.
  std::optional<std::uint32_t> last_above(std::uint32_t j) const {
    if (j < late_from_) return std::nullopt;
    const std::uint32_t above = last_above_[j - late_from_];
    if (above == kNoTimepoint) return std::nullopt;
    return above;
  }
  // The timestamps with their ranges per block, once the log is not
  // monotone (empty before): which timepoints lie within a window.
  const TimestampTree& timestamps() const { return tree_; }
  // The first timepoint of each of the log's monotone stretches but the
  // first (which starts at 0), ascending: those whose timestamp lies below
  // the one before. Within a stretch timestamps never decrease, so the
  // timepoints of a stretch within a window are one run of them, found by
  // binary search.
  const std::vector<std::uint32_t>& stretches() const { return stretches_; }
  // A clock for dropping kept state: the middle timestamp (the lower of
  // the two middle ones) of the last eight timepoints up to j. Unlike the
  // largest so far, one event far ahead does not move it, nor three; unlike
  // the smallest, neither does one event far late (the smallest would put
  // the clock, for eight calls, where only that event is, and keep_from
  // would drop every timepoint before it while they still lie within the
  // windows of the calls that follow); a clock that has stepped for good
  // moves it after four or five events. Of two clocks that disagree, one
  // event in two each, it follows the one behind.
  std::int64_t clock(const Trace& trace, std::uint32_t j) const { return middles(trace, j).first; }
  // The lower and the upper of the two middle timestamps of the last eight
  // timepoints up to j (the same one when there are fewer than eight and
  // an odd number): apart by about the offset of two clocks that disagree,
  // one event in two each, and by little otherwise, however far one event
  // or three are late or ahead.
  std::pair<std::int64_t, std::int64_t> middles(const Trace& trace, std::uint32_t j) const {
    std::array<std::int64_t, 8> last{};
    std::size_t n = 0;
    for (std::uint32_t k = j >= 7 ? j - 7 : 0; k <= j; ++k) last[n++] = trace.at(k).timestamp;
    std::sort(last.begin(), last.begin() + static_cast<std::ptrdiff_t>(n));
    return {last[(n - 1) / 2], last[n / 2]};
  }
  // The first timepoint that a kept state for windows of `length` keeps at
  // j, on a log that is not monotone: the first whose timestamp lies less
  // than twice the length before the clock, and further back by as much as
  // any event has come late (by how much its timestamp lay before the clock
  // of the timepoint before it) up to four times `reach` (the longest window
  // of the program met so far, at least `length`: a state of an inner window
  // is asked at the timepoints an outer window holds, which lie back from
  // the clock by as much as that window), and not twice the length after it, nor
  // further by as much as two clocks have disagreed (the most the two
  // middles have been apart): the events of the clock ahead lie within the
  // windows of those of the other once it has caught up with them. Which
  // timepoints are dropped only decides how often a state can answer: it
  // cannot when one of them lies within the window asked for (a request
  // that came later still, or one that has reached an event far ahead),
  // and then the scan answers. The last few answers are remembered, and
  // each serves the `serves` timepoints from its own on, since every kept
  // state of every call asks.
  std::uint32_t keep_from(const Trace& trace, std::uint32_t j, std::int64_t length, std::uint32_t serves,
                          std::int64_t reach = 0);
  // Distinct for every index made in the process: state kept between calls
  // (in a Program) belongs to one log.
  std::uint64_t id() const { return id_; }

  // The slot of an action key (see `action_key`): a small number standing
  // for the key in this index, made (with no events) when no event has had
  // the key yet.
  std::uint32_t slot(const std::string& key);
  // The ascending timepoints of the events of a slot.
  const Timepoints& by_slot(std::uint32_t slot) const { return slots_[slot].timepoints; }
  // The slot of the event at an indexed timepoint: two events have equal
  // slots exactly when their action keys are equal.
  std::uint32_t slot_at(std::uint32_t timepoint) const { return slot_at_[timepoint]; }
  // A list of timepoints (a slot's, or a value's in a field index) is made
  // when first asked for, empty if need be, and then only grows at its end
  // as events arrive. So a set of lists chosen for a scan stays the right
  // one for every later timepoint too.

  // The index of one field path of the events of a slot, made on first use
  // and kept up to date from then on; its address is stable for the life of
  // this index.
  struct FieldIndex {
    std::vector<std::string> path;
    std::unordered_map<Value, Timepoints, DomHash, DomEq> by_value;
  };
  FieldIndex& field_index(const Trace& trace, std::uint32_t slot, std::span<const std::string> path);
  // The ascending timepoints of the field index's events whose field is
  // domain-equal to `value` (made empty when there are none).
  static const Timepoints& by_value(FieldIndex& index, const Value& value);

  // The unambiguous key of an action path, action id and kind.
  static std::string action_key(std::span<const std::string> path, std::string_view action, std::string_view kind);

 private:
  struct Slot {
    Timepoints timepoints;
    std::vector<std::unique_ptr<FieldIndex>> fields;
  };
  // A deque: slots keep their addresses as new keys arrive.
  std::deque<Slot> slots_;
  std::unordered_map<std::string, std::uint32_t> slot_of_key_;
  std::vector<std::uint32_t> slot_at_;  // per timepoint
  std::uint64_t id_;
  std::size_t size_ = 0;
  bool monotone_ = true;
  std::int64_t last_timestamp_ = 0;
  std::int64_t least_ = 0, greatest_ = 0;  // of the timestamps (span)
  std::vector<std::uint32_t> stretches_;
  // Of each of those, the smallest timestamp up to its first timepoint.
  std::vector<std::int64_t> stretch_least_;
  // From the first timepoint whose timestamp is smaller than an earlier one
  // on (before it, each timestamp is the largest so far), the largest
  // timestamp up to each timepoint.
  std::size_t late_from_ = std::numeric_limits<std::size_t>::max();
  std::vector<std::int64_t> running_max_;
  // From late_from_ on, the last timepoint up to each one with the largest
  // timestamp so far, and the largest timestamp of the timepoints after
  // that one up to it (the least timestamp when there are none).
  struct Largest {
    std::int64_t after;
    std::uint32_t at;
  };
  std::vector<Largest> largest_;
  // From late_from_ on, last_above per timepoint; and the timepoints whose
  // timestamps are larger than those of every later one, ascending (their
  // timestamps descending): the candidates for the next one's last_above.
  static constexpr std::uint32_t kNoTimepoint = std::numeric_limits<std::uint32_t>::max();
  std::vector<std::uint32_t> last_above_;
  std::vector<std::uint32_t> above_later_;
  TimestampTree tree_;
  std::int64_t lateness_ = 0;
  std::int64_t disagreement_ = 0;
  std::int64_t last_clock_ = 0;  // clock(size_ - 1), once not monotone
  struct KeepFrom {
    std::uint32_t j = 0;
    std::int64_t length = -1;  // none yet
    std::int64_t reach = 0;
    std::uint32_t from = 0;
  };
  std::array<KeepFrom, 4> keep_from_{};
  std::size_t keep_from_next_ = 0;
};

}  // namespace quorrel::engine::fast
