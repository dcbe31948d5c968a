// State the fast evaluator keeps between calls, for the files of this folder
// only: the stores of per-node states keyed by the node, the log and the
// values of what the node reads, kept most recently used first and trimmed
// to a memory budget; and for aggregates over `formerly`, the matches that
// the aggregates differing only in their window share, with each one's
// window over them, or the per-timepoint counts that serve every window.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "src/engine/fast_eval.h"
#include "src/engine/hashing.h"
#include "src/engine/work.h"
#include "src/extension/temporal/ast.h"
#include "src/interpreter/condition_support.h"
#include "src/interpreter/value.h"

namespace quorrel::engine::fast::detail {

// The estimated size of a kept state (S::bytes()), also of one held shared.
template <class S>
std::size_t state_bytes(const S& state) {
  return state.bytes();
}
template <class S>
std::size_t state_bytes(const std::shared_ptr<S>& state) {
  return sizeof(state) + (state ? state->bytes() : 0);
}

// The states of one kind kept for (node, log, values), each with the time of
// its last use on a clock the stores of one program share, in a list from
// the most to the least recently used. `get` never drops a state, so a
// reference it gave stays valid until `evict_oldest`; the owner trims
// between calls (see trim_stores). A state's size is taken again after each
// call that used it (state_bytes).
//
// A request asks every field's stores once, so with a big policy set a
// lookup must touch few cache lines: the table is open-addressed, each slot
// holding the number of its entry and part of the key's hash, so that a
// probe reads one slot and then the one entry it finds; an entry keeps the
// node, the log and the first value of its key in its first cache line and
// its list links and state right after, with up to two values in place (more
// go to the heap); entries live in a deque (their addresses stay put) and are
// made in the order the keys are first asked for, which is the order
// requests ask for them. Entries are aligned to a cache line (64 bytes on the
// machines the evaluator is tuned for).
template <class S>
class StateStore {
 public:
  explicit StateStore(std::uint64_t& clock) : clock_(&clock) {}
  StateStore(const StateStore&) = delete;
  StateStore& operator=(const StateStore&) = delete;

  // The state for `node` under `vals` (hashed into `hash`), made empty when
  // there is none; it becomes the most recently used. `last`: the budget
  // drops it only once no state of any store asked for without it is left
  // (trim_stores), whenever it was used.
  S& get(const void* node, std::uint64_t log, std::span<const Value* const> vals, std::size_t hash, bool last = false) {
    ++touched_;
    // The key asked for after the last one, the last time it was asked
    // for, is most often the one asked for now: its entry, made next to
    // it, is found without the table.
    if (last_ && last_->next != kEmpty) {
      Entry& e = entries_[last_->next];
      if (e.node == node && e.log == log && e.holds(vals)) return use(e, false, last);
    }
    if ((size_ + 1) * 4 > slots_.size() * 3) grow();
    const std::size_t mask = slots_.size() - 1;
    const auto tag = static_cast<std::uint32_t>(hash >> 32);
    Entry* found = nullptr;
    std::size_t at = spread(hash) & mask;
    for (;; at = (at + 1) & mask) {
      const Slot& slot = slots_[at];
      if (slot.entry == kEmpty) break;
      if (slot.tag == tag) {
        Entry& e = entries_[slot.entry];
        if (e.node == node && e.log == log && e.holds(vals)) {
          found = &e;
          break;
        }
      }
    }
    if (!found) {
      std::uint32_t number;
      if (free_.empty()) {
        number = static_cast<std::uint32_t>(entries_.size());
        entries_.emplace_back().number = number;
      } else {
        number = free_.back();
        free_.pop_back();
      }
      found = &entries_[number];
      found->node = node;
      found->log = log;
      found->hash = hash;
      found->keep(vals);
      slots_[at] = Slot{number, tag};
      ++size_;
      ++made_;
      return use(*found, true, last);
    }
    return use(*found, false, last);
  }

  // Adds the states looked up, made and dropped so far to `work`.
  void add_work(Work& work) const {
    work.kept_touched += touched_;
    work.kept_made += made_;
    work.kept_dropped += dropped_;
  }

  // Takes again the sizes of the states used since the last accounting.
  void account() {
    for (Entry* e : changed_) {
      bytes_ -= e->bytes;
      e->bytes = sizeof(Entry) + 4 * sizeof(void*) + e->value_bytes() + state_bytes(e->state);
      bytes_ += e->bytes;
      e->changed = false;
    }
    changed_.clear();
  }
  // The accounted size of the states, their keys and the table.
  std::size_t bytes() const { return bytes_ + slots_.size() * sizeof(void*); }
  std::size_t size() const { return size_; }
  // The last use of the least recently used state, or none when empty; of
  // a state asked for as dropped last, after every other use (kLater on).
  std::optional<std::uint64_t> oldest() const {
    if (oldest_[0]) return oldest_[0]->used;
    if (oldest_[1]) return oldest_[1]->used + kLater;
    return std::nullopt;
  }
  // The node of the state `oldest` tells of (the store is not empty).
  const void* oldest_node() const { return (oldest_[0] ? oldest_[0] : oldest_[1])->node; }
  // Makes a state `get` gave (this call) the most recently used again, as
  // if asked for now: a state that has read others while it was brought up
  // to date is dropped after them, not before (trim_stores).
  void refresh(S& state) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
    Entry& e = *reinterpret_cast<Entry*>(reinterpret_cast<char*>(&state) - offsetof(Entry, state));
#pragma GCC diagnostic pop
    unlink(e);
    e.used = ++*clock_;
    link(e);
  }
  // Drops the least recently used state (the store is accounted and not
  // empty).
  void evict_oldest() {
    ++dropped_;
    Entry* e = oldest_[0] ? oldest_[0] : oldest_[1];
    unlink(*e);
    bytes_ -= e->bytes;
    remove(*e);
  }

 private:
  // A key's values beyond the entry, and their estimated payloads.
  static constexpr std::size_t kValuePayload = 16;
  static constexpr std::uint8_t kSpilled = 3;

  struct alignas(64) Entry {
    // What a probe compares first, in one cache line.
    const void* node = nullptr;
    std::uint64_t log = 0;
    // The entry of the key asked for after this one, the last time.
    std::uint32_t next = kEmpty;
    // The number of values when two at most (held in first and second),
    // kSpilled when they are all in `more`.
    std::uint8_t count = 0;
    std::uint8_t unbound = 0;  // bit k: in-place value k is unbound
    bool changed = false;
    bool last = false;  // asked for as dropped last (get), so in that list
    Value first;
    // Then what every use updates, and the state.
    Entry* newer = nullptr;
    Entry* older = nullptr;
    std::uint64_t used = 0;
    S state{};
    Value second;
    std::size_t hash = 0;
    std::size_t bytes = 0;
    std::uint32_t number = 0;  // its place in entries_
    // Out of line, so that an entry stays small for the common keys.
    std::unique_ptr<std::vector<std::optional<Value>>> more;

    const Value* value(std::size_t k) const {
      if ((unbound >> k) & 1U) return nullptr;
      return k == 0 ? &first : &second;
    }
    // Whether the key's values are `vals`.
    bool holds(std::span<const Value* const> vals) const {
      if (vals.size() > 2) return count == kSpilled && same_valuation(vals, *more);
      if (count != vals.size()) return false;
      for (std::size_t k = 0; k < vals.size(); ++k) {
        const Value* x = vals[k];
        const Value* y = value(k);
        if ((x == nullptr) != (y == nullptr)) return false;
        if (x && !x->dom_eq(*y)) return false;
      }
      return true;
    }
    void keep(std::span<const Value* const> vals) {
      if (vals.size() > 2) {
        count = kSpilled;
        more = std::make_unique<std::vector<std::optional<Value>>>();
        more->reserve(vals.size());
        for (const Value* v : vals) more->push_back(v ? std::optional<Value>(*v) : std::nullopt);
        return;
      }
      count = static_cast<std::uint8_t>(vals.size());
      unbound = 0;
      for (std::size_t k = 0; k < vals.size(); ++k) {
        if (!vals[k])
          unbound |= static_cast<std::uint8_t>(1U << k);
        else
          (k == 0 ? first : second) = *vals[k];
      }
    }
    // The bytes of the key's values beyond the entry.
    std::size_t value_bytes() const {
      if (count == kSpilled) return sizeof(*more) + more->capacity() * (sizeof(std::optional<Value>) + kValuePayload);
      return count * kValuePayload;
    }
    void clear() {
      state = S{};
      node = nullptr;
      log = 0;
      count = 0;
      unbound = 0;
      first = Value();
      second = Value();
      more.reset();
      hash = 0;
      newer = older = nullptr;
      bytes = 0;
      changed = false;
    }
  };
  // (offsetof of a type that is not standard-layout: see node_table.h.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
  static_assert(offsetof(Entry, first) + sizeof(Entry::first) <= alignof(Entry),
                "a probe reads the node, the log and the first value in the first cache line of an entry");
#pragma GCC diagnostic pop
  // The number of an entry (kEmpty in an unused slot) and the high half of
  // its key's hash.
  struct Slot {
    std::uint32_t entry = kEmpty;
    std::uint32_t tag = 0;
  };
  static constexpr std::uint32_t kEmpty = 0xffffffffU;

  static std::size_t spread(std::size_t hash) {
    std::uint64_t k = hash;
    k ^= k >> 29;
    k *= 0xbf58476d1ce4e5b9ULL;
    k ^= k >> 32;
    return static_cast<std::size_t>(k);
  }
  void grow() {
    std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(std::max<std::size_t>(16, slots_.size() * 2)));
    const std::size_t mask = slots_.size() - 1;
    for (const Slot& slot : old) {
      if (slot.entry == kEmpty) continue;
      std::size_t at = spread(entries_[slot.entry].hash) & mask;
      while (slots_[at].entry != kEmpty) at = (at + 1) & mask;
      slots_[at] = slot;
    }
  }
  // Takes an entry out of the table (shifting back the slots after it that
  // would no longer be found) and frees it for a later key.
  void remove(Entry& e) {
    const std::uint32_t number = e.number;
    const std::size_t mask = slots_.size() - 1;
    std::size_t hole = spread(e.hash) & mask;
    while (slots_[hole].entry != number) hole = (hole + 1) & mask;
    for (std::size_t at = (hole + 1) & mask; slots_[at].entry != kEmpty; at = (at + 1) & mask) {
      const std::size_t home = spread(entries_[slots_[at].entry].hash) & mask;
      // The slot may move back into the hole when its home does not lie
      // cyclically in (hole, at].
      const bool stays = hole <= at ? (hole < home && home <= at) : (hole < home || home <= at);
      if (!stays) {
        slots_[hole] = slots_[at];
        hole = at;
      }
    }
    slots_[hole] = Slot{};
    --size_;
    e.clear();
    free_.push_back(number);
  }
  // Makes `e` (new or found) the most recently used and the one the next
  // key is looked for after.
  S& use(Entry& e, bool fresh, bool last) {
    if (!fresh) unlink(e);
    if (last_) last_->next = e.number;
    last_ = &e;
    e.used = ++*clock_;
    e.last = last;
    link(e);
    if (!e.changed) {
      e.changed = true;
      changed_.push_back(&e);
    }
    return e.state;
  }
  // Puts `e` (in no list) at the newest end of its list.
  void link(Entry& e) {
    Entry*& newest = newest_[e.last];
    e.newer = nullptr;
    e.older = newest;
    if (newest) newest->newer = &e;
    newest = &e;
    if (!oldest_[e.last]) oldest_[e.last] = &e;
  }
  void unlink(Entry& e) {
    (e.newer ? e.newer->older : newest_[e.last]) = e.older;
    (e.older ? e.older->newer : oldest_[e.last]) = e.newer;
    e.newer = e.older = nullptr;
  }

  std::vector<Slot> slots_;
  std::deque<Entry> entries_;
  std::vector<std::uint32_t> free_;  // numbers of unused entries
  std::size_t size_ = 0;
  // From the most to the least recently used: the states asked for without
  // `last`, and those with it (Entry::last).
  std::array<Entry*, 2> newest_{};
  std::array<Entry*, 2> oldest_{};
  static constexpr std::uint64_t kLater = std::uint64_t{1} << 63;
  std::vector<Entry*> changed_;
  Entry* last_ = nullptr;  // the entry of the last key asked for
  std::size_t bytes_ = 0;
  std::uint64_t* clock_;
  std::uint64_t touched_ = 0, made_ = 0, dropped_ = 0;
};

// Accounts the stores and drops their least recently used states, the
// oldest first across all of them, until together they take at most
// `budget` bytes; `dropping` is given the node of each state dropped.
template <class Dropping, class... Stores>
void trim_stores(std::size_t budget, Dropping&& dropping, Stores&... stores) {
  (stores.account(), ...);
  while ((stores.bytes() + ...) > budget) {
    std::optional<std::uint64_t> best;
    auto consider = [&](const auto& store) {
      if (auto used = store.oldest(); used && (!best || *used < *best)) best = used;
    };
    (consider(stores), ...);
    if (!best) return;
    // Uses are unique on the shared clock: one store holds the oldest.
    auto evict = [&](auto& store) {
      if (store.oldest() != best) return;
      dropping(store.oldest_node());
      store.evict_oldest();
    };
    (evict(stores), ...);
  }
}

// Where the front of an aggregate's kept range is cut. Each window asks for
// the timepoints from its first one on (the lowest timepoint within it), and
// over a growing log that first timepoint moves forward: on a monotone clock
// never back, on others back by how late a timestamp is, for the calls that
// read it. What lies before the lowest first timepoint asked since the last
// cut is dropped once the range has grown by half of what that cut left, and
// by at least `least` (Program::Tuning::aggregate_cut_from). Ranges are
// measured in entries (timepoints with matches), those of shared matches in
// the projection ids of their entries, which is what they weigh. So a range
// settles at about twice the size of the widest window asking over it (a
// cut leaves that window W and what was added since the last cut, at least
// half of what that one left: K = W + K/2 gives K = 2W) and grows to 3W
// before the next, and each cut, which moves what is left, costs about as
// much as what was added since the one before. The cut only guesses
// what will be asked: a window that asks for a timepoint before the range
// has it matched again and put in front (windowed.cc), so every answer
// stays exact whatever is cut.
class FrontCut {
 public:
  // A window asked for the timepoints from `first` on.
  void asked(std::uint32_t first) { low_ = std::min(low_, first); }
  // Where to cut a range of `size` (every entry before it is dropped), or
  // none when it is not due.
  std::optional<std::uint32_t> due(std::size_t size, std::size_t least) const {
    if (size < std::max(due_, least)) return std::nullopt;
    return low_;
  }
  // After a cut that left `size`: the lowest first timepoint is asked
  // afresh from then on, from `first`, asked by the call that cut.
  void cut(std::size_t size, std::uint32_t first, std::size_t least) {
    low_ = first;
    due_ = size + std::max(least, size / 2);
  }

 private:
  std::uint32_t low_ = 0xffffffffU;
  std::size_t due_ = 0;
};

// Drops the first n elements of a vector, giving back its memory when it
// holds less than a quarter of what it could (and is not small: a range of a
// few hundred elements is not made again on every cut).
template <class T>
void drop_front(std::vector<T>& v, std::size_t n) {
  v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n));
  if (v.capacity() > 4 * v.size() + 256) v.shrink_to_fit();
}

// The matches of an aggregate whose where body is `formerly W X`, for one
// log and one valuation of what the aggregate reads: the matches of X at a
// timepoint j depend only on j and that valuation (and never change once j
// is logged), whatever W is, so aggregates that differ only in W share them.
// Kept over the timepoints [from, upto): the timepoints with matches,
// ascending, and for each the ids of its distinct projections (each
// distinct projection has one id for the life of the state, so a window's
// counts by id stay right when entries are cut and put in front again; its
// binders are named by their places, Run::windowed, since the aggregates
// sharing it may name them differently).
// `from` moves forward as the windows' first timepoints do (FrontCut).
class SharedMatches {
 public:
  bool started() const { return serial_ != 0; }
  // Distinct for every started state of a program, so that a window that
  // counted over one notices when it has been dropped and made again.
  std::uint64_t serial() const { return serial_; }
  std::uint32_t from() const { return from_; }
  std::uint32_t upto() const { return upto_; }
  // Starts the empty range [at, at).
  void start(std::uint32_t at, std::uint64_t serial) {
    serial_ = serial;
    from_ = upto_ = at;
  }

  // Adds one distinct projection of the timepoint being added (`summed`: the
  // name a `sum` adds up, null for `count`); `close` ends the timepoint.
  // Timepoints are added in ascending order from `upto`.
  void enter(BSet projection, const std::string* summed) { ids_.push_back(intern(std::move(projection), summed)); }
  void close(std::uint32_t timepoint, const std::string* summed);
  void set_upto(std::uint32_t upto) { upto_ = upto; }

  // Timepoints before `from`, added in ascending order, then put in front.
  class Front {
   public:
    explicit Front(SharedMatches& into) : into_(into) {}
    void enter(BSet projection, const std::string* summed) {
      ids_.push_back(into_.intern(std::move(projection), summed));
    }
    void close(std::uint32_t timepoint, const std::string*) {
      tps_.push_back(timepoint);
      ends_.push_back(static_cast<std::uint32_t>(ids_.size()));
    }
    // Puts what was added before the range, which now starts at `from`.
    void done(std::uint32_t from);

   private:
    SharedMatches& into_;
    std::vector<std::uint32_t> tps_, ends_, ids_;
  };

  // The entries (timepoints with matches) and the first of them at or after
  // a timepoint.
  std::size_t entries() const { return tps_.size(); }
  std::size_t lower(std::uint32_t timepoint) const {
    return static_cast<std::size_t>(std::lower_bound(tps_.begin(), tps_.end(), timepoint) - tps_.begin());
  }
  std::uint32_t timepoint(std::size_t k) const { return tps_[k]; }
  // The projection ids of entry k.
  std::span<const std::uint32_t> ids(std::size_t k) const {
    const std::size_t begin = k == 0 ? 0 : ends_[k - 1];
    return std::span<const std::uint32_t>(ids_).subspan(begin, ends_[k] - begin);
  }
  // The summed value of a projection (0 for `count`).
  __int128 value(std::uint32_t id) const { return values_.empty() ? 0 : values_[id]; }
  // The number of distinct projections.
  std::size_t projections() const { return projections_.size(); }

  // The number of distinct projections of the entries whose timestamp lies
  // in [lo, hi], and the total of their values: over a log whose
  // timestamps are not monotone, the aggregate of a window at the last
  // timepoint taken (every entry lies at or before it; `timestamps` gives
  // the timestamps). Each projection keeps the timestamps of its entries,
  // in order, brought up to the entries on each use, so that one search per
  // projection answers (most often its first and last timestamps do),
  // however many runs of timepoints the window makes.
  std::pair<std::size_t, __int128> distinct_within(const TimestampTree& timestamps, std::int64_t lo, std::int64_t hi);

  // The number of distinct projections of the entries at or after timepoint
  // `first`, and the total of their values: the aggregate of every window
  // whose timepoints are the one run [first, upto), whatever its length. A
  // projection is in that run exactly when its newest entry is, so each
  // projection is counted at its newest entry, in a Fenwick tree over the
  // entries: one search of it answers any window, and a timepoint added
  // moves each of its projections' marks once, for all windows.
  std::pair<std::size_t, __int128> distinct_from(std::uint32_t first);
  // The same over the runs `ranges` ([begin, end) of timepoints, ascending,
  // apart, the first beginning at `first`) of [first, upto): those of the
  // run [first, upto) less the projections found, in it, only at entries
  // between the runs. Each such projection is told by going back from its
  // newest entry over its earlier ones (each entry keeps, for each of its
  // projections, the one before) while they lie between the runs: so the
  // count costs about the entries between the runs, or none when more than
  // `most` entries lie there. Adds the entries gone back over to `read`.
  std::optional<std::pair<std::size_t, __int128>> distinct_over(
      std::span<const std::pair<std::uint32_t, std::uint32_t>> ranges, std::size_t most, std::size_t& read);

  // A window asked for the timepoints from `first` on (at least `from`),
  // and has been counted: cuts the front of the range when due (FrontCut,
  // `least` its least cut). When the projections found only in the entries
  // cut come to half as many as those of the entries kept, they are dropped
  // too and the rest numbered afresh, under a new serial (`serials` gives
  // the program's serials), so that a window counted under the old ids is
  // counted afresh. Gives the number of projections numbered afresh that
  // kept their ids (Edges::renumbered_in_place).
  std::size_t asked(std::uint32_t first, std::size_t least, std::uint64_t& serials);

  std::size_t bytes() const;

 private:
  std::uint32_t intern(BSet projection, const std::string* summed);
  // Keeps only the projections of the entries kept, numbered afresh in
  // the order of their old ids, when the others come to half as many (and
  // `least` more); gives the number that kept their ids.
  std::size_t renumber(std::size_t least, std::uint64_t& serials);

  std::uint64_t serial_ = 0;
  std::uint32_t from_ = 0;
  std::uint32_t upto_ = 0;
  std::vector<std::uint32_t> tps_;
  // The ids of tps_[k] are ids_[ends_[k - 1] .. ends_[k]) (from 0 for k = 0).
  std::vector<std::uint32_t> ends_;
  std::vector<std::uint32_t> ids_;
  std::vector<BSet> projections_;  // by id
  std::unordered_multimap<std::size_t, std::uint32_t> by_hash_;
  std::vector<__int128> values_;  // by id, for `sum`
  std::size_t projection_bytes_ = 0;
  // By id, the timestamps of the first `stamped_` entries (see
  // distinct_within) and of entries cut since they were made; made again
  // after entries are put in front, or when the entries cut come to
  // outnumber those kept. A cut entry lies before the first timepoint of
  // any window counted here (below `from`), so its timestamp lies outside
  // the window's bounds and it counts for none.
  std::vector<std::vector<std::int64_t>> stamps_;  // ascending
  std::size_t stamped_ = 0;
  std::size_t stamp_count_ = 0;
  // By id, one more than the entry of its newest projection (0: none
  // yet), and the Fenwick trees over the first `newest_of_` entries of how
  // many projections (and what total of values) have their newest entry
  // there (distinct_from). Made again after entries are cut or put in
  // front (the entries move), brought up to the entries added on each use.
  std::vector<std::uint32_t> newest_;
  // By place in ids_, one more than the entry of the projection's entry
  // before (0: none).
  std::vector<std::uint32_t> before_;
  // The counts are kept modulo 2^32 (a mark moved off an entry adds kLess,
  // minus one), as the projections, fewer, are numbered.
  std::vector<std::uint32_t> newest_counts_;
  static constexpr std::uint32_t kLess = 0xffffffffU;
  std::vector<__int128> newest_totals_;
  std::size_t newest_of_ = 0;
  void mark_newest(std::size_t entry, std::uint32_t count, __int128 total);
  // Brings the trees (and before_) up to the entries.
  void index_newest();
  FrontCut cut_;
};

// A window over shared matches, kept once for the aggregates of one shape
// and one window length (KeptStores::window_keys): how many timepoints of the
// window hold each projection id, for the runs of timepoints it has counted.
// Within a monotone stretch of the log the timepoints of a window are one
// run, whose ends only move forward as the windows of later timepoints are
// asked (a late timestamp moves them back, and the next one forward again),
// so the window moves by counting in and out the timepoints between the
// ends of the runs counted before and those of the runs asked: each
// timepoint comes in once and goes out once, however many runs the window
// makes (a clock that steps back makes two for a while).
class WindowCursor {
 public:
  // [begin, end) of timepoints.
  using Range = std::pair<std::uint32_t, std::uint32_t>;
  // Counts the timepoints of `ranges` (ascending, apart) in `matches` (which
  // holds them), counting in and out the timepoints that lie in the ranges
  // counted before or in these but not in both, or counting afresh when no
  // range overlaps one counted before or the matches are not those counted
  // before. Gives the number of entries counted in or out.
  std::size_t move(const SharedMatches& matches, std::span<const Range> ranges);
  // The number of distinct projections in the window, and the exact total
  // of their summed values.
  std::size_t distinct() const { return distinct_; }
  __int128 total() const { return total_; }

  std::size_t bytes() const;

 private:
  void add(const SharedMatches& matches, std::uint32_t id);
  void remove(const SharedMatches& matches, std::uint32_t id);

  std::uint64_t serial_ = 0;
  std::vector<Range> ranges_;          // counted, ascending and apart
  std::vector<std::uint32_t> counts_;  // by projection id
  std::size_t distinct_ = 0;
  __int128 total_ = 0;
};

// Aggregates whose where body is `formerly W X`, with a `tp(t)` conjunct at
// the top of X for one of their for-binders t, never see one projection at
// two timepoints (every projection of timepoint j holds t = j). So the
// aggregate over a window is the sum, over the timepoints in it, of each
// timepoint's number of distinct projections (or of their summed values):
// one sequence of those per-timepoint figures (TimepointCounts) serves every
// window, each answering with two binary searches in it, and no aggregate
// keeps anything of its own. The sequences are kept by the aggregate's shape
// (shapes.h, shared_shape).

// The per-timepoint figures of one shape under one valuation, over the
// timepoints [from, upto) of one log: the timepoints with projections,
// ascending, and the running totals of their counts and summed values (from
// the first one kept: `from` moves forward as the windows' first timepoints
// do, FrontCut).
class TimepointCounts {
 public:
  // Whether a range has been started.
  bool started() const { return started_; }
  std::uint32_t from() const { return from_; }
  std::uint32_t upto() const { return upto_; }
  // Starts the empty range [at, at).
  void start(std::uint32_t at) {
    started_ = true;
    from_ = upto_ = at;
  }

  // Adds one distinct projection of the timepoint being added; `close` ends
  // it. Timepoints are added in ascending order from `upto`.
  void enter(const BSet& projection, const std::string* summed);
  void close(std::uint32_t timepoint, const std::string* summed);
  void set_upto(std::uint32_t upto) { upto_ = upto; }
  // Puts `earlier`, made over [earlier.from, from), before this range.
  void prepend(TimepointCounts&& earlier);

  // The count and total of the timepoints [from, upto).
  std::pair<std::uint64_t, __int128> range(std::uint32_t from, std::uint32_t upto) const;
  // The count and total of the timepoints whose timestamp lies in [lo, hi]:
  // over a log whose timestamps are not monotone, those of a window at the
  // last timepoint taken (every one lies at or before it; `timestamps`
  // gives the timestamps), found in the order of their timestamps, which is
  // brought up to the timepoints on each use.
  std::pair<std::uint64_t, __int128> within(const TimestampTree& timestamps, std::int64_t lo, std::int64_t hi,
                                            bool summed);

  // A window asked for the timepoints from `first` on (at least `from`),
  // and has been counted: cuts the front of the range when due (FrontCut,
  // `least` its least cut).
  void asked(std::uint32_t first, std::size_t least);

  std::size_t bytes() const;

 private:
  std::uint64_t count_before(std::size_t k) const {
    if (ones_) return k;
    return k == 0 ? 0 : counts_[k - 1];
  }
  // Makes counts_ hold every running count.
  void spell_counts();
  __int128 total_before(std::size_t k) const { return k == 0 || totals_.empty() ? 0 : totals_[k - 1]; }

  bool started_ = false;
  std::uint32_t from_ = 0;
  std::uint32_t upto_ = 0;
  std::vector<std::uint32_t> tps_;
  // counts_[k]: the distinct projections of tps_[0..k]; kept only once a
  // timepoint has other than one (while ones_, it is k + 1).
  bool ones_ = true;
  std::vector<std::uint64_t> counts_;
  // totals_[k]: the summed values of tps_[0..k] (for `sum`).
  std::vector<__int128> totals_;
  std::uint64_t pending_count_ = 0;
  __int128 pending_total_ = 0;
  // The first `ordered_` timepoints by timestamp (see within); a timepoint
  // cut from the front leaves it (asked), so that over two clocks that
  // disagree, whose windows reach back by the offset, it holds what the
  // range holds and no more; made again after timepoints are put in front,
  // or when they come to weigh other than one.
  std::unique_ptr<TimestampOrder> order_;
  bool order_weighted_ = false;
  std::size_t ordered_ = 0;
  FrontCut cut_;
};

// The per-timepoint figures of one shape under one valuation, by monotone
// stretch of the log (LogIndex::stretches). Within a stretch the timepoints
// of a window are one run, whose ends only move forward as the windows of
// later timepoints are asked, so each stretch that windows hold timepoints
// of keeps its own TimepointCounts over a range of its timepoints, which
// moves as over a monotone log (a monotone log is one stretch): after a
// clock steps back, the timepoints between the run of the stretch before
// and that of the new one are neither matched nor kept. A window that meets
// more stretches than are followed apiece is counted over one range of
// every timepoint from its first one on (`whole`). What no call of the
// state has asked for in kIdleCalls calls is dropped: what a window asks
// for later is matched again, alike (the matches never change). A
// stretch's figures whose runs held no candidate are dropped as soon as a
// call does not ask for them: made again, they cost a search of the
// candidates, which finds none, and no matching; kept, the figures of a
// value the log carries rarely, one of many (a literal of many fields),
// would each keep a piece for every stretch of the last kIdleCalls calls,
// over a clock that steps back often (one event in ten late: ten pieces of
// empty figures for each such field, the bytes of ten timepoints' windows
// of every value; WindowedAggregates.CountsOfCarriedLiteralsKeepWhatOne-
// CountOfEveryValueKeeps weighs them).
class StretchCounts {
 public:
  // A call over the state begins.
  void call() { ++calls_; }
  // The figures of the stretch that begins at `stretch`, made empty when
  // there are none; asked for by this call.
  TimepointCounts& stretch(std::uint32_t stretch);
  // The figures of `stretch`, asked for by this call, were brought up to
  // date by matching candidates (Work::scanned grew).
  void scanned(std::uint32_t stretch);
  // The figures over every stretch; asked for by this call.
  TimepointCounts& whole();
  // Drops what has not been asked for in kIdleCalls calls, and the figures
  // of stretches whose runs held no candidate, not asked for by this call.
  void sweep();

  std::size_t bytes() const;

 private:
  // Dropping a stretch's figures costs matching its run again when a
  // window asks for it after all: the aggregates that share the state ask
  // on every call that reaches them, so a run not asked in this many calls
  // belongs to a stretch that windows have passed.
  static constexpr std::uint64_t kIdleCalls = 64;
  struct Piece {
    std::uint32_t stretch = 0;
    bool scanned = false;     // candidates were matched in its runs
    std::uint64_t asked = 0;  // the last call that asked
    TimepointCounts counts;
  };
  std::vector<Piece> pieces_;  // by the stretches' first timepoints
  std::unique_ptr<TimepointCounts> whole_;
  std::uint64_t whole_asked_ = 0;
  std::uint64_t calls_ = 0;
};

}  // namespace quorrel::engine::fast::detail
