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

// The candidates kept in `kept` once they are made (`made`), unless they
// were too wide to keep; otherwise those `make` gives, kept for next time.
template <class Make>
Cands kept_cands(KeptCands& kept, bool& made, Make&& make) {
  if (made && kept.kind != KeptCands::Kind::Wide) return kept.cands();
  Cands out = make();
  kept = KeptCands::of(out);
  made = true;
  return out;
}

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

// The `formerly` nodes of a program that no temporal operator holds, and
// the relativized operators at fields' roots, that differ only in their
// window and in the values of the literal arguments of one predicate P of
// a part (a `formerly`'s body; an operator's held part or lhs) reached from
// the part's root through `&&`, `||`, `!` and `exists` only, with no
// variable among its arguments (Program::State::make_keyed, keyed.cc): the
// part with those values K as parameters. P(K) holds at j exactly when P
// with wildcards there (P*) holds and the event carries domain-equal values
// at their paths (a literal argument matches where the event carries a
// domain-equal value there, a wildcard wherever it carries one); P binds
// nothing, and it is asked at j only, so the part at j is the part with P
// true (when P(K) holds) or false (when not). So the keys for which the
// part holds at j are none, every one, only the carried one (its values
// written as one key), or every one but it (KeySet), and one history of
// those sets (NewestByKey), with the carried keys as keys, serves every
// node: each asks with its own key.
struct KeyedPart {
  std::unique_ptr<const temporal::Condition> body;  // P* in place: candidates, and the part where positive
  const temporal::Condition* predicate = nullptr;   // P*, in `body`
  // The part with P as a constant true and false (while not positive).
  std::unique_ptr<const temporal::Condition> when_true, when_false;
  std::vector<std::vector<std::string>> paths;  // of P's literal arguments, split
  // Whether only `&&` and `exists` lead to P: the part holds only where P
  // does, and its key set is where P* and the part with P* hold.
  bool positive = false;
};
enum class KeySet : std::uint8_t { None, Every, Only, AllBut };
inline KeySet complement(KeySet s) {
  switch (s) {
    case KeySet::None: return KeySet::Every;
    case KeySet::Every: return KeySet::None;
    case KeySet::Only: return KeySet::AllBut;
    case KeySet::AllBut: return KeySet::Only;
  }
  return s;
}
struct KeyedHistory;
struct KeyedShape {
  std::int64_t longest = std::numeric_limits<std::int64_t>::min();
  std::int64_t shortest = std::numeric_limits<std::int64_t>::max();  // saturating: see TimedKeys
  // Of a `formerly`: its body in `held`; of operators and `since` nodes:
  // the parts that have a P (held part or anchor in `held`, lhs in `lhs`),
  // and the first node's kind and parts in `scheme` or `since`.
  std::optional<KeyedPart> held, lhs;
  std::optional<RelativizedOperator> scheme;
  const temporal::Condition* since = nullptr;  // of `since` nodes, the first one
  // Of `previous`: whether its held part held where it has no own timepoint
  // over a log that is not monotone (TimedKeys): its nodes keep their own
  // states there.
  bool uneven = false;
  // Of nodes whose two parts are keyed: the second part's key, by node.
  std::unordered_map<const temporal::Condition*, Value> second_keys;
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

// Per key, the newest timepoint taken in (in ascending order) whose key set
// holds it: the newest of those for every key, those for only a key (per
// key), and those for every key but one, of which the newest and the newest
// with another key than its answer for every key.
struct NewestByKey {
  struct But {
    Value key;
    std::uint32_t at = 0;
  };
  std::optional<std::uint32_t> every;
  std::unordered_map<Value, std::uint32_t, DomHash, DomEq> only;
  std::optional<But> but, but_other;

  // Takes in timepoint j, later than every one taken in so far.
  void add(KeySet s, Value&& key, std::uint32_t j) {
    switch (s) {
      case KeySet::None: return;
      case KeySet::Every: every = j; return;
      case KeySet::Only: only.insert_or_assign(std::move(key), j); return;
      case KeySet::AllBut:
        if (but && but->key.dom_eq(key)) {
          but->at = j;
        } else {
          but_other = std::move(but);
          but = But{std::move(key), j};
        }
        return;
    }
  }
  // The newest for `key`; for none (the nodes' part has no P), the newest
  // for every key.
  std::optional<std::uint32_t> newest(const Value* key) const {
    std::optional<std::uint32_t> out = every;
    auto take = [&](std::uint32_t j) {
      if (!out || j > *out) out = j;
    };
    if (!key) return out;
    if (const auto it = only.find(*key); it != only.end()) take(it->second);
    if (but && !but->key.dom_eq(*key)) {
      take(but->at);
    } else if (but_other) {
      take(but_other->at);
    }
    return out;
  }
  void clear() {
    every.reset();
    only.clear();
    but.reset();
    but_other.reset();
  }
  std::size_t bytes() const {
    constexpr std::size_t kPerValue = sizeof(Value) + 16 + 4 * sizeof(void*);
    return only.bucket_count() * sizeof(void*) + only.size() * kPerValue;
  }
};

// The history of a KeyedShape for one log and one valuation of what its
// nodes read, while the log is monotone (F6 for each node): where the held
// part holds (`holds`) and, of operators, where a timepoint decides for
// false (`fails`: own, and for `since` without the lhs); entries for only a
// key outside the longest window (`kept_for`) are swept out now and then.
//
// Over a log whose timestamps are not monotone (`timed`, of a `formerly`),
// per key every timepoint from `from` on where the body holds with it only, as a History keeps them for one node
// (TimedList; Run::timed_answer answers each node from its key's list):
// what lies before `from` is dropped from a key's list as it is asked, and
// from every list once they have grown by half since the last sweep; and
// while every window saturates (`least`, History::least), the entry of
// least timestamp per key only.
//
// Of a `formerly` whose body is keyed under negation, the timepoints where
// the body holds for every key, or for every key but the one carried, are
// kept in one more list (`but`), ascending: a node passes those of its own
// key, at one step per run of them, and answers from the rest as from its
// key's list; while every window saturates, the entry of least timestamp and
// the least of another key than its own (every other node's answer if that
// one is its own key's).
//
// Of a `previous` whose held part is keyed where positive, and which holds
// only at its own timepoints (KeyedShape::uneven says where one did not):
// each own timepoint decides for every key, so its deciding timepoints are
// those of every node, kept as an OperatorScan keeps them (`deciding`), each
// with the key carried where the held part holds.
//
// Of a relativized `since`: the timepoints that decide for some key, kept
// as an OperatorScan keeps its deciding ones (`since_deciding`), each with
// the keys it decides for and what for; a scan stops only at one that
// decides for every node and is not late, so that for each node the
// timepoints it passes are the ones its own scan would pass, and more.
struct KeyedDeciding {
  std::uint64_t entry = 0;  // as OperatorScan::deciding's
  Value key;                // where the held part holds
};
// Of a relativized `since` (keyed where it may be under negation too): its
// deciding timepoints for some key, each with the keys for which its held
// part holds there and (at an own timepoint) those for which its lhs fails.
struct KeyedSinceDeciding {
  std::uint64_t entry = 0;  // as OperatorScan::deciding's, without the held bit
  KeySet held = KeySet::None, fails = KeySet::None;
  Value held_key, fail_key;
};
struct KeyedBut {
  std::uint32_t at = 0;
  // The entries up to this one, itself included, of the same key (none of
  // them `every`).
  std::uint32_t run = 1;
  bool every = false;  // for every key; else for every key but `key`
  Value key;
};
struct TimedKeys {
  std::unordered_map<Value, TimedList<std::uint32_t>, DomHash, DomEq> lists;
  TimedList<KeyedBut> but;
  TimedList<KeyedDeciding> deciding;
  TimedList<KeyedSinceDeciding> since_deciding;
  std::uint32_t from = 0;
  bool least = false;
  std::size_t entries = 0, swept = 0;  // kept in the lists, now and after the last sweep

  std::size_t bytes() const {
    constexpr std::size_t kPerKey = sizeof(Value) + sizeof(TimedList<std::uint32_t>) + 4 * sizeof(void*);
    return sizeof(TimedKeys) + lists.bucket_count() * sizeof(void*) + lists.size() * kPerKey +
           entries * sizeof(std::uint32_t) + but.bytes() + deciding.bytes() + since_deciding.bytes();
  }
};
struct KeyedHistory {
  std::uint32_t upto = 0;
  std::int64_t kept_for = std::numeric_limits<std::int64_t>::min();
  bool made = false;  // whether `cands` is made
  KeptCands cands;
  NewestByKey holds, fails;
  std::size_t swept = 0;             // the entries for only a key after the last sweep
  std::unique_ptr<TimedKeys> timed;  // over a log that is not monotone

  std::size_t bytes() const {
    return sizeof(KeyedHistory) + holds.bytes() + fails.bytes() + (timed ? timed->bytes() : 0);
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
