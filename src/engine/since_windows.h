// The state that root relativized `since` operators share when they differ
// only in their own window, in the window of one `formerly` inside their
// held part or their lhs, and in literals of their held part or that lhs
// window (since_windows.cc says why it is exact); for the
// files of this folder only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "src/engine/candidates.h"
#include "src/engine/fast_eval.h"
#include "src/engine/gaps.h"
#include "src/engine/histories.h"

namespace quorrel::engine::fast::detail {

// One part of the operators of a SinceWindowShape (held part or lhs) with a
// `formerly V X` inside it whose V is a parameter: X, and the part with that
// `formerly` as a constant true and false (copies that share the rest with
// the first node's part). Of an lhs whose X has a predicate with literal
// arguments that are parameters too (S6): X with wildcards there, `keyed`.
struct WindowedPart {
  const temporal::Condition* x = nullptr;
  std::unique_ptr<const temporal::Condition> when_true, when_false;
  std::optional<KeyedPart> keyed;
};

// The nodes of a program that stand for relativized `since` operators at
// fields' roots, whose parts are the same but for their own window and the
// windows of `held` and `lhs` (when there), and that read the same request
// keys: the first node's parts, and the longest of each window.
struct SinceWindowHistory;
struct SinceWindowShape {
  const temporal::Condition* own = nullptr;
  const temporal::Condition* held = nullptr;
  const temporal::Condition* lhs = nullptr;
  std::optional<WindowedPart> held_window, lhs_window;
  static constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t longest = kMin, longest_held = kMin, longest_lhs = kMin;
  // The inner windows of the first node, and whether some node's differ:
  // until then the nodes keep what nodes of one text keep (relativized.cc).
  std::int64_t first_held = 0, first_lhs = 0;
  // Of a keyed lhs window (S6): the first node's key, and every node's
  // with its number (an X that carries another key answers none; a state
  // started before a key came starts again).
  std::optional<std::uint32_t> first_lhs_key;
  std::unordered_map<Value, std::uint32_t, DomHash, DomEq> lhs_keys;
  // Of a held part whose predicate has literal arguments that are
  // parameters too (S14): the part with wildcards there, the predicate
  // alone (which tells the key an event carries), the held window over the
  // former, the first node's key, and every node's with its number.
  std::optional<KeyedPart> held_keyed, held_carried;
  std::optional<WindowedPart> held_keyed_window;
  std::optional<std::uint32_t> first_held_key;
  std::unordered_map<Value, std::uint32_t, DomHash, DomEq> held_keys;
  bool nodes = false, distinct = false;
  // Whether two nodes differ in more than the held key: over a log that is
  // not monotone, nodes of several held keys that do not keep the states of
  // one text (keyed.cc's, which keep each node's key apart there).
  bool apart = false;
  // The history the last call brought up to its timepoint (as
  // KeyedShape::LastCall).
  struct LastCall {
    SinceWindowHistory* history = nullptr;
    std::uint64_t log = 0;
    std::uint64_t request = 0;
    std::uint64_t drops = 0;
    std::uint32_t at = 0;
  };
  LastCall last_call;
};

// The root `formerly W0 (A && S)` nodes, with A a predicate and S a
// `since` (as written) that reads only names A binds, whose texts are the
// same but for W0 and the window W of S, and that read the same request
// keys: A and S of the first node, and the longest W0 and W.
struct FormerlySinceShape {
  const temporal::Condition* required = nullptr;
  const temporal::Condition* since = nullptr;
  // Of an lhs of S with a predicate whose literal arguments are parameters
  // (S7): its keyed part, every node's key with its number, and whether
  // the lhs held for one key only somewhere, or over a log that is not
  // monotone for some of the nodes' keys only (S11) (its nodes keep their
  // own states then).
  std::optional<KeyedPart> lhs_keyed;
  std::unordered_map<Value, std::uint32_t, DomHash, DomEq> keys;
  std::vector<const temporal::Condition*> key_lhs;  // by number: the lhs of a node of that key
  std::optional<std::uint32_t> first_key;
  bool uneven = false;
  // Whether a scan over a log that is not monotone met the lhs failing for
  // some of the nodes' keys only while every W0 reached over the whole log
  // but not all saturate: the state is kept as for finite W0 from then on
  // (S13).
  bool parted = false;
  static constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t longest = kMin, longest_since = kMin;
  // The shortest of each: while every W0 reaches over the whole log, a
  // timepoint whose threshold is at most every W answers every node for
  // good.
  static constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t shortest = kMax, shortest_since = kMax;
  std::int64_t first_since = 0;
  bool nodes = false, distinct = false;
  SinceWindowShape::LastCall last_call;
};
struct FormerlySinceNode {
  FormerlySinceShape* shape = nullptr;
  std::int64_t since = 0;            // W
  std::optional<std::uint32_t> key;  // the number of its key (S7)
};

// The part of a condition with a predicate P whose literal arguments are
// parameters, as KeyedShape's (keyed.cc), P under `!` or not.
std::optional<KeyedMarker> keyed_part_marker(const temporal::Condition& x);

// A node of a SinceWindowShape: the shape, and the lengths of the node's
// windows inside its held part and lhs that are parameters (the largest
// Long for a part without one); of a keyed lhs window, the number of the
// node's key.
struct SinceWindowNode {
  SinceWindowShape* shape = nullptr;
  std::int64_t held = 0, lhs = 0;
  std::optional<std::uint32_t> lhs_key;
  // Of a keyed held part (S14): the number of the node's key, and the node
  // it is in the shape of its own held literals, which serves over a log
  // that is not monotone.
  std::optional<std::uint32_t> held_key;
  const SinceWindowNode* literal = nullptr;
};

// An entry of a SinceWindowHistory's lists: a timepoint, the least inner
// window under which it is an anchor (a failure); of an anchor of a shape
// with a keyed lhs window, the first timepoint after it where the lhs fails
// with its `formerly` true (kNone: none yet).
struct SinceWindowEntry {
  static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
  std::uint32_t at;
  std::int64_t threshold;
  std::uint32_t next = kNone;
};

// Of a keyed lhs window, per key K (S6): the timepoints where X(K) holds
// that are the newest at or before an anchor kept (from the oldest one on),
// and the newest; the failures each one makes at the first timepoint at or
// after it where the lhs fails with its `formerly` true, with the distance
// back to it as threshold, after the oldest anchor and kept where no newer
// failure has at most as much (as SinceWindowHistory's `fails`); and the
// newest X(K) since the last such timepoint, waiting for the next (kNone:
// none). Each list from its head on.
struct SinceWindowKey {
  std::vector<std::uint32_t> xs;
  std::vector<SinceWindowEntry> fails;
  std::uint32_t xs_head = 0, fails_head = 0;
  std::uint32_t pending = SinceWindowEntry::kNone;
  std::size_t bytes() const {
    return sizeof(SinceWindowKey) + xs.capacity() * sizeof(std::uint32_t) + fails.capacity() * sizeof(SinceWindowEntry);
  }
};

// The state of a SinceWindowShape for one log and one valuation of what its
// parts read, while the log is monotone (after, see `timed`): the timepoints below `upto` taken
// in; the newest timepoints where the X of each windowed part held; the
// anchors within the longest window, each with the least inner window under
// which it is one, kept where no newer anchor needs at most as much
// (`threshold` increasing along the list); and the failures after the
// oldest anchor kept, each with the least inner window under which the lhs
// fails there, kept where no newer failure needs at most as much (the same).
struct SinceWindowHistory {
  using Entry = SinceWindowEntry;
  std::uint32_t upto = 0;
  // The shape's longest windows when it was started (a longer one starts
  // it again).
  std::int64_t kept_for = SinceWindowShape::kMin, held_for = SinceWindowShape::kMin, lhs_for = SinceWindowShape::kMin;
  std::optional<std::uint32_t> held_x, lhs_x;
  // Of a FormerlySinceShape: the shortest W under which it stopped taking
  // in the log (kMin: it has not), all answered for good.
  std::int64_t settled_for = SinceWindowShape::kMin;
  bool made = false;  // whether `cands` is made
  Cands cands;
  TimedList<Entry> anchors, fails;
  // Of a keyed lhs window (S6), in place of `fails` and `lhs_x`: per key
  // by its number, the number of keys the shape had when it was started,
  // the keys waiting for a failing timepoint, and their size.
  std::vector<SinceWindowKey> keys;
  std::size_t keys_for = 0;
  // Of a keyed held part of several keys (S14), in place of `anchors`: per
  // held key by its number, S3's list of its anchors; the number of held
  // keys when it was started (a state of one key keeps `anchors`); the
  // keys whose newest anchors wait for a failing timepoint (S6's `next`);
  // the newest anchor of any key (none: no anchor kept), and at most the
  // oldest (exact after each call, older between); the lists' size.
  std::vector<TimedList<Entry>> held_anchors;
  std::size_t held_keys_for = 0;
  std::vector<std::uint32_t> held_waiting;
  std::optional<std::uint32_t> newest_anchor, oldest_anchor;
  std::size_t held_bytes = 0;
  // Of a FormerlySinceShape with a keyed lhs (S7), beside `anchors` (the
  // timepoints where the body holds for every key under some W): those
  // where it holds for some keys only, each with its threshold and the
  // numbers of the keys for which the lhs failed on the way down (sorted),
  // kept where no newer one (in either list) needs at most as much for at
  // least the same keys; the keys' lists' size. Over a log that is not
  // monotone (S13), each timepoint of `entries` whose scan passed a failure
  // of some of the nodes' keys only, with those keys and, for each, the
  // threshold its own scan stopped at (kNoAnchor: none).
  struct Blocked {
    static constexpr std::int64_t kNoAnchor = -1;
    std::uint32_t at;
    std::int64_t threshold;
    std::vector<std::uint32_t> keys;
    std::vector<std::int64_t> thresholds;
    std::size_t bytes() const {
      return keys.capacity() * sizeof(std::uint32_t) + thresholds.capacity() * sizeof(std::int64_t);
    }
  };
  TimedList<Blocked> blocked;
  std::size_t blocked_bytes = 0;
  std::vector<std::uint32_t> pending;
  std::size_t keys_bytes = 0;

  // Over a log that is not monotone (since_windows.cc, S8, S9): the
  // timepoints from `from` on that answer some node, oldest first, each
  // with its thresholds (of a FormerlySinceShape, in `entries`; of a
  // SinceWindowShape, in `deciding`), and `anchors` and `fails` as above
  // over them (the newest entry under each threshold).
  struct Deciding {
    std::uint32_t at;
    bool anchor, fails_some;  // whether `held`, `fails` are thresholds
    std::uint16_t key;        // of several held keys (S14), the anchor's number
    std::int64_t held, fails;
  };
  static constexpr std::size_t kTimedHeldKeys = std::numeric_limits<std::uint16_t>::max();
  // Run::none_within's `low` of the last window asked (the lowest
  // timepoint within it, at or below the timepoint asked): the nodes of a
  // shape ask one window at one timepoint, searched for once.
  struct Low {
    std::uint32_t at = 0;
    std::int64_t length = -1;  // none yet
    std::int64_t value = 0;
  };
  mutable Low low;
  std::optional<std::int64_t> low_for(std::int64_t length, std::uint32_t at) const {
    if (low.at == at && low.length == length) return low.value;
    return std::nullopt;
  }
  bool timed = false;
  // Every W0 saturating (S10): `anchors` holds, thresholds ascending, the
  // entry of least timestamp under each, timestamps descending, and
  // nothing is dropped.
  bool ever = false;
  std::uint32_t from = 0;
  TimedList<Entry> entries;
  TimedList<Deciding> deciding;

  std::size_t bytes() const {
    return sizeof(SinceWindowHistory) + anchors.bytes() + fails.bytes() + entries.bytes() + deciding.bytes() +
           (cands.lists.size() > 8 ? cands.lists.size() * sizeof(void*) : 0) + keys_bytes +
           (keys.capacity() - keys.size()) * sizeof(SinceWindowKey) + pending.capacity() * sizeof(std::uint32_t) +
           blocked.bytes() + blocked_bytes + held_bytes + held_anchors.capacity() * sizeof(TimedList<Entry>) +
           held_waiting.capacity() * sizeof(std::uint32_t);
  }
};

}  // namespace quorrel::engine::fast::detail
