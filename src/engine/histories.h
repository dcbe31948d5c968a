// What `formerly` and `since` nodes, and the scans of relativized operators,
// keep between calls (histories.cc says what each remembers and why that
// suffices, F6); for the files of this folder only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "src/engine/candidates.h"
#include "src/engine/hashing.h"

namespace quorrel::engine::fast::detail {

// Over a log whose timestamps are not monotone, a kept state remembers every
// deciding timepoint (not only the newest): ascending entries, of which
// those before `head` are dropped.
template <typename T>
struct TimedList {
  std::vector<T> items;
  std::size_t head = 0;
  // For lists of timepoints that Run::timed_add keeps: at most the least
  // and at least the largest timestamp of the entries (dropping entries
  // leaves them so), by which a window that holds none of them is told
  // without going down the list (Run::timed_holds); the widest bounds for
  // any other list.
  std::int64_t least = std::numeric_limits<std::int64_t>::min();
  std::int64_t most = std::numeric_limits<std::int64_t>::max();

  bool empty() const { return head == items.size(); }
  void clear() {
    items.clear();
    head = 0;
  }
  // Drops the leading entries for which `before` holds.
  template <typename Before>
  void drop_while(Before&& before) {
    while (head < items.size() && before(items[head])) ++head;
    if (head > 16 && 2 * head > items.size()) {
      items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(head));
      head = 0;
    }
  }
  std::size_t bytes() const { return items.capacity() * sizeof(T); }
};

// Candidates kept in little room: unrestricted, or up to two lists; more
// lists are not kept (made afresh on every use).
struct KeptCands {
  enum class Kind : std::uint8_t { Wide, All, Lists };
  Kind kind = Kind::Wide;
  std::uint8_t count = 0;
  std::array<const LogIndex::Timepoints*, 2> lists{};

  static KeptCands of(const Cands& c) {
    KeptCands out;
    if (c.all) {
      out.kind = Kind::All;
    } else if (c.lists.size() <= out.lists.size()) {
      out.kind = Kind::Lists;
      for (const LogIndex::Timepoints* list : c.lists) out.lists[out.count++] = list;
    }
    return out;
  }
  Cands cands() const {
    if (kind == Kind::All) return Cands{};
    Cands out = none_cands();
    for (std::uint8_t k = 0; k < count; ++k) out.lists.push_back(lists[k]);
    return out;
  }
};

// The nodes of a program that share their histories: those whose texts are
// the same but for their own windows, and who read the same request keys
// (see Program::State::history_numbers). Their histories are kept for the
// longest of their windows.
struct HistoryShape {
  std::int64_t longest = std::numeric_limits<std::int64_t>::min();
  // The shortest of their windows: while it saturates, so do all of them
  // (History::least).
  std::int64_t shortest = std::numeric_limits<std::int64_t>::max();
};

// The `formerly` nodes of a program that no temporal operator holds and
// that differ only in their window and in the value of one literal argument
// of a predicate their body requires (Program::State::history_numbers).
// Their body with that argument a wildcard holds at a timepoint exactly
// when the body of the node whose value the event carries at the
// argument's path does: a literal argument matches where the event carries
// a domain-equal value there, a wildcard wherever it carries one. So one
// history of that body, keyed by the value carried, serves them all.
//
// The same holds of relativized operators (Run::keyed_operator) that differ
// only in their window and in such a value in their held part (`body`, with
// the first one's kind and parts in `scheme`): a timepoint decides for one
// of them, for true, where the held part holds with its value, and for
// false, where it does not but is own (for `since`: own without the lhs),
// which does not depend on the value: one history of where the held part
// with the wildcard holds, keyed by the value carried, and of the newest
// timepoint that is own (without the lhs) serves them all.
struct KeyedHistory;
struct KeyedShape {
  std::int64_t longest = std::numeric_limits<std::int64_t>::min();
  std::unique_ptr<const temporal::Condition> body;  // owned here: nodes are known by address
  std::vector<std::string> path;                    // the argument's, split
  std::optional<RelativizedOperator> scheme;        // of operators, the first one's
  // The history the last call brought up to its timepoint `at`, for the
  // log `log`, the request values numbered `request` (RequestNumbers) and
  // before the kept states' `drops`-th drop: while the nodes read no
  // variable, it is the one every other node asks for at the same
  // timepoint under the same request, already up to date.
  struct LastCall {
    KeyedHistory* history = nullptr;
    std::uint64_t log = 0;
    std::uint64_t request = 0;
    std::uint64_t drops = 0;
    std::uint32_t at = 0;
  };
  LastCall last_call;
};

// The history of a KeyedShape for one log and one valuation of what its
// nodes read, while the log is monotone: per value carried at the
// argument's path, the newest timepoint below `upto` where the body holds
// with that value (F6 for each node); those outside the longest window
// (`kept_for`) are swept out now and then.
struct KeyedHistory {
  std::uint32_t upto = 0;
  std::int64_t kept_for = std::numeric_limits<std::int64_t>::min();
  bool made = false;  // whether `cands` is made
  KeptCands cands;
  std::unordered_map<Value, std::uint32_t, DomHash, DomEq> last;
  std::size_t swept = 0;  // the size of `last` after the last sweep
  // Of operators: the newest timepoint below `upto` that is own (for
  // `since`: own without the lhs), where the held part holds only with the
  // value carried there.
  std::optional<std::uint32_t> own;

  std::size_t bytes() const {
    constexpr std::size_t kPerValue = sizeof(Value) + 16 + 4 * sizeof(void*);
    return sizeof(KeyedHistory) + last.bucket_count() * sizeof(void*) + last.size() * kPerValue;
  }
};

// What a history serves: the truth of `formerly` or `since`, the
// non-emptiness of `formerly`'s matching, or the matching itself.
enum class HistoryKind : std::uint8_t { Holds, NonEmpty, Matches };

// The kept history of one `formerly` or `since` node for one log and one
// valuation of what the node reads (F6): how far it has followed the log
// and what it remembers of the timepoints it has seen. A big program keeps
// very many: what only matching or a log whose timestamps go back needs is
// made out of line, on first use.
struct History {
  using Sets = std::unordered_map<BSet, std::uint32_t, BSetHash, BSetEq>;
  // Over a log whose timestamps are not monotone (`timed`), every deciding
  // timepoint from `from` on, ascending, not only the newest (the earlier
  // ones may be missing; see LogIndex::keep_from): Holds, NonEmpty in `kept`,
  // Matches per binding set in `timed_sets`.
  struct Timed {
    TimedList<std::uint32_t> kept;
    std::unordered_map<BSet, TimedList<std::uint32_t>, BSetHash, BSetEq> timed_sets;
    std::size_t timed_bytes = 0;  // of the lists in timed_sets, as last counted
  };

  std::uint32_t upto = 0;  // the timepoints below `upto` have been taken into account
  std::uint32_t from = 0;  // timed: see Timed
  // The window whose timepoints the history keeps: what lies before it at
  // the newest timepoint seen is left out (see Run::open_history).
  std::int64_t kept_for = std::numeric_limits<std::int64_t>::min();
  bool timed = false;
  // Timed, and every window the history serves saturates (it holds every
  // timepoint at or before now, however far back): a timepoint decides at
  // i exactly when its timestamp is at most i's, so the deciding timepoint
  // with the smallest timestamp answers for every other, and the lists of
  // Timed keep that one only (Run::timed_add).
  bool least = false;
  // The candidates of the node's parts (formerly: the body's; since: the
  // anchor's, then where the lhs may fail), which depend only on what the
  // history is keyed by (the log's lists only grow; see LogIndex): none made
  // while `made` is false.
  bool made = false;
  // Holds, NonEmpty: the newest timepoint that decides for true (see F6).
  std::optional<std::uint32_t> last;
  KeptCands first, second;
  // Matches: each binding set with the newest timepoint that gives it; none
  // while `set_map` is null.
  std::unique_ptr<Sets> set_map;
  std::unique_ptr<Timed> timed_parts;

  Sets& sets() {
    if (!set_map) set_map = std::make_unique<Sets>();
    return *set_map;
  }
  bool no_sets() const { return !set_map || set_map->empty(); }
  Timed& timed_part() {
    if (!timed_parts) timed_parts = std::make_unique<Timed>();
    return *timed_parts;
  }

  // An estimate of the memory held, for the kept-state budget (a binding
  // set counted at one pair).
  std::size_t bytes() const {
    constexpr std::size_t kPerSet = sizeof(BSet) + sizeof(BSet::value_type) + 4 * sizeof(void*);
    std::size_t out = sizeof(History);
    if (set_map) out += sizeof(Sets) + set_map->bucket_count() * sizeof(void*) + set_map->size() * kPerSet;
    if (timed_parts) {
      const Timed& t = *timed_parts;
      out += sizeof(Timed) + t.timed_sets.bucket_count() * sizeof(void*) + t.timed_sets.size() * kPerSet +
             t.kept.bytes() + t.timed_bytes;
    }
    return out;
  }
};

// The state of a relativized operator's scan kept between calls, for one
// log and one valuation of what its parts read (see Run::relativized, in
// relativized.cc, for the reading it serves).
struct OperatorScan {
  std::uint32_t upto = 0;             // timepoints below `upto` have been scanned
  std::optional<std::uint32_t> last;  // the newest deciding timepoint below `upto`
  bool last_held = false;             // whether `held` holds there
  // The candidates of `held` and `own` (none made while `made` is false).
  bool made = false;
  Cands cands;
  // Over a log whose timestamps are not monotone (`timed`): the deciding
  // timepoints from `from` on, as timepoint * 4 + 2 * (some below it may be
  // missing) + whether `held` holds there (the earlier ones may be missing;
  // see LogIndex::keep_from and Run::relativized).
  bool timed = false;
  std::uint32_t from = 0;
  TimedList<std::uint64_t> deciding;
  // Timed: the window whose timepoints it keeps (Run::kept_window).
  std::int64_t kept_for = std::numeric_limits<std::int64_t>::min();

  std::size_t bytes() const {
    const std::size_t lists = cands.lists.size();
    return sizeof(OperatorScan) + (lists > 8 ? lists * sizeof(void*) : 0) + deciding.bytes();
  }
};

}  // namespace quorrel::engine::fast::detail
