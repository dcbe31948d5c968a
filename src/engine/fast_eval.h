// The fast temporal evaluator: the answers of the reference evaluator
// (src/interpreter/eval.h), bit for bit, at a cost that depends on what a
// condition has to look at rather than on how long the log has grown.
//
// It keeps the reference's two modes (boolean evaluation, occurrence
// matching) and adds a third that the reference spells as "matching is
// non-empty". What it changes is how much work each answer costs:
//   - values hash consistently with domain equality, and binding lists are
//     hash sets (the reference only ever consumes them as sets);
//   - results are memoised per call by (node, timepoint, the values of the
//     node's free variables);
//   - environments are overlays, never copies;
//   - scans visit only the timepoints an index says can match, newest first,
//     and stop at the window's edge when timestamps are monotone;
//   - the relativized `previous` and `since` schemes, recognised through the
//     relativizer's side table, are decided directly from their meaning;
//   - aggregates over `formerly` keep a sliding window between calls (those
//     that differ only in their window share its matches), the relativized
//     schemes keep how far their scan has gone, and `formerly` and `since`
//     keep a history per valuation of what they read (the newest timepoint,
//     or binding set, that decides), so a call costs what the new events
//     cost, and the fields whose conditions differ only in those operators'
//     windows, or in one constant they require, share one; over a log whose timestamps go back they keep every deciding
//     timepoint of the last two windows (and further back by as much as
//     events have come late, and ahead by as much as two clocks have
//     disagreed), and a tree of the timestamps finds the runs of timepoints
//     within a window, and their order the first of them and an aggregate's
//     count, so that neither a late event, nor one far ahead of the clock,
//     nor two clocks that disagree cost the timepoints whose windows they
//     lie outside;
//     what is kept is bounded by a memory budget, the least recently used
//     state dropped first.
// fast_eval.cc lists the files of each mechanism; each states the facts
// its shortcuts rely on.
//
// Thread-safety: a Program and a LogIndex belong to one engine and are used
// by one call at a time.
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
#include <unordered_map>
#include <utility>
#include <vector>

#include "src/engine/timestamp_tree.h"
#include "src/engine/work.h"
#include "src/event_schema/relativize.h"
#include "src/extension/temporal/ast.h"
#include "src/interpreter/eval.h"
#include "src/interpreter/value.h"

namespace quorrel::engine::fast {

namespace temporal = extension::temporal;
using event_schema::relativize::RelativizedOperator;
using interpreter::Trace;
using interpreter::Value;
using interpreter::eval::Env;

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
  // The largest timestamp of the timepoints 0..j (an indexed timepoint).
  std::int64_t max_timestamp_upto(const Trace& trace, std::uint32_t j) const {
    return j < late_from_ ? trace.at(j).timestamp : running_max_[j - late_from_];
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
  // of the timepoint before it) up to four lengths, and not twice the length after it, nor
  // further by as much as two clocks have disagreed (the most the two
  // middles have been apart): the events of the clock ahead lie within the
  // windows of those of the other once it has caught up with them. Which
  // timepoints are dropped only decides how often a state can answer: it
  // cannot when one of them lies within the window asked for (a request
  // that came later still, or one that has reached an event far ahead),
  // and then the scan answers. The last few answers are remembered, and
  // each serves the `serves` timepoints from its own on, since every kept
  // state of every call asks.
  std::uint32_t keep_from(const Trace& trace, std::uint32_t j, std::int64_t length, std::uint32_t serves);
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
  std::vector<std::uint32_t> stretches_;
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
    std::uint32_t from = 0;
  };
  std::array<KeepFrom, 4> keep_from_{};
  std::size_t keep_from_next_ = 0;
};

// What the evaluator learns once about the conditions of a set of fields and
// keeps between calls: per-node analyses, the relativized operators of the
// side table, the sliding windows of aggregates and the scans of relativized
// operators (per log, per values of what the node reads). The kept states
// take at most a budget of memory between calls: past it the least recently
// used are dropped, which only costs recomputation when they are needed
// again. Nodes are identified by address, so the conditions must outlive the
// program and stay unchanged.
class Program {
 public:
  static constexpr std::size_t kDefaultKeptBytes = std::size_t{256} << 20;

  Program();
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Registers the side table of a relativized field whose tree is `root`
  // (the root may be a copy of the node the relativizer recorded).
  void add_operators(const temporal::Condition& root, std::span<const RelativizedOperator> operators);

  // The request keys ("context.*", "@*") that evaluating `root` reads,
  // sorted and unique: evaluation under an environment that holds only these
  // of the request's entries gives the same answers.
  std::vector<std::string> request_keys(const temporal::Condition& root);

  // The calls that follow, until the next bind_request, evaluate under
  // `env` (null: under no one environment), which stays unchanged and in
  // place meanwhile: they look each request value up once, for all of
  // them. A call under another environment ends the binding.
  void bind_request(const Env* env);

  // The memory the kept states may take between calls (an estimate of their
  // sizes, with their keys and tables), and what they take now.
  void set_kept_bytes(std::size_t budget);
  std::size_t kept_bytes() const;

  // Thresholds that choose between ways of finding the same answers, each
  // faster at some sizes: tests set them to reach every way whatever the
  // defaults are.
  struct Tuning {
    // How many nodes a program has before its calls follow lookup paths
    // (a smaller node table stays in the caches, where a probe costs less).
    std::uint32_t paths_from = 4096;
    // The most steps of a field's lookup path: a call whose scans look
    // nodes up over and over walks a loop that a longer path would only
    // repeat.
    std::size_t field_path_limit = 64;
    // How many timepoints one answer of LogIndex::keep_from serves, from
    // its own on: the states kept over a log whose timestamps go back
    // move their first timepoint at most this often. Tests set 1, so that
    // it moves on every call even in short logs.
    std::uint32_t keep_from_serves = 64;
    // How much an aggregate's kept counts or matches hold before their
    // front is cut to what its windows ask for (detail::FrontCut): 256
    // timepoints of per-timepoint counts (1 KiB), 256 projection ids of
    // shared matches (1 to 3 KiB), under a page; the backwards row of the
    // clock bench, whose windows hold one timepoint, then cuts once per 256
    // events, and every count, distinct and pairs row of it runs within
    // 0.3% of the instructions it took with no cut. Tests set 1, so that
    // short logs cut too.
    std::uint32_t aggregate_cut_from = 256;
  };
  void set_tuning(const Tuning& tuning);

  // The work done by the calls so far (see work.h).
  Work work() const;

  struct State;
  State& state() { return *state_; }

 private:
  std::unique_ptr<State> state_;
};

// The truth of `cond` at timepoint i of `trace` under `env`, exactly as
// interpreter::eval::eval_condition gives it. `index` is synced first.
bool eval_condition(Program& program, const Trace& trace, LogIndex& index, std::size_t i, const Env& env,
                    const temporal::Condition& cond);

// The same for a one-off evaluation (a fresh program and index).
bool eval_condition(const Trace& trace, std::size_t i, const Env& env, const temporal::Condition& cond);

}  // namespace quorrel::engine::fast
