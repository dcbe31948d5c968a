// One evaluation call of the fast evaluator: the class whose methods follow
// the reference evaluator case by case, split over the files of its
// mechanisms (run.cc: the three modes and plain scans; candidates.cc: which
// timepoints a scan visits; windowed.cc: aggregates over kept windows;
// relativized.cc: the relativized operators; histories.cc: the kept
// histories of `formerly` and `since`; gaps.cc: the histories of the gaps
// that root `formerly W (A && !(formerly V X))` nodes share); for the files
// of this folder only.
//
// (F5) Past-time operators at i read only timepoints <= i, and the window
//      test reads only timestamps. Once a scan that goes down from i meets
//      a timepoint j such that no timepoint up to j lies within the window,
//      it can stop. With monotone timestamps that is every timepoint
//      outside the window (its own timestamp is the largest so far, so
//      every one up to it lies before the window too: Run::before_window),
//      and after a few events far ahead it still is, told from the largest
//      timestamps before and after them (LogIndex::none_in_upto).
//      Otherwise the log index's timestamp tree finds the newest timepoint
//      below j within the window, and the scan goes on from there: the
//      timepoints between lie outside it and cost nothing
//      (Run::pass_outside); a scan that must visit every timepoint stops
//      below the lowest one within the window (Run::lowest_within).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "src/engine/bindings.h"
#include "src/engine/candidates.h"
#include "src/engine/fast_eval.h"
#include "src/engine/histories.h"
#include "src/engine/memo.h"
#include "src/engine/node_info.h"
#include "src/engine/node_table.h"
#include "src/engine/program_state.h"
#include "src/engine/small_vec.h"
#include "src/engine/valuation.h"
#include "src/interpreter/condition_support.h"

namespace quorrel::engine::fast::detail {

using interpreter::eval::NewBindings;
using temporal::AggExpr;
using temporal::Condition;
using temporal::ConditionKind;
using temporal::Predicate;
using temporal::Term;
using temporal::WithinClause;

// The longest `&&` chain whose non-emptiness is decided by recursion (run.cc).
constexpr std::size_t kChainRecursion = 64;

struct Window {
  std::int64_t now;
  std::int64_t length;
};

class Run {
 public:
  Run(Program::State& program, const Trace& trace, LogIndex& index, const Env& env)
      : p_(program), trace_(trace), index_(index), env_(env) {}

  bool eval(const Condition& c, std::uint32_t i, const Frame* f);
  // The same for the condition a call asks for, whose data is `root`: its
  // result is not memoised, since nothing else in the call can ask for it
  // again, nor are the terms it compares.
  bool eval_root(const Condition& c, NodeData& root, std::uint32_t i);
  bool nonempty(const Condition& c, std::uint32_t i, const Frame* f);
  BListPtr match(const Condition& c, std::uint32_t i, const Frame* f);

 private:
  // Marks the `formerly`, `since` and `exists` nodes of a field that no
  // temporal operator holds (Program::State::at_root), on the field's first call.
  void mark_roots(const Condition& c, NodeData& root);

  // The memo key of a node at i under f (its valuation: the node's free
  // variables, F3).
  MemoKey key(const void* node, const NodeInfo& info, std::uint32_t i, Mode mode, const Frame* f) {
    MemoKey k{node, i, mode, {}, 0};
    k.hash = mix(mix(std::hash<const void*>()(node), i), valuation(k.vals, env_, f, info.vars, p_.requests, {}));
    return k;
  }

  // `d`: the node's data when the caller has looked it up, or null.
  bool eval_node(const Condition& c, std::uint32_t i, const Frame* f, NodeData* d = nullptr);
  bool nonempty_node(const Condition& c, std::uint32_t i, const Frame* f, NodeData* d = nullptr);
  BListPtr match_node(const Condition& c, std::uint32_t i, const Frame* f, NodeData* d = nullptr);
  NodeData& data(const Condition& c, NodeData* d) { return d ? *d : p_.nodes.cond(c); }

  bool eval_and(const ConditionKind::And& n, std::uint32_t i, const Frame* f);
  bool nonempty_chain(const std::vector<const Condition*>& parts, std::size_t k, std::uint32_t i, const Frame* f);
  bool formerly(const ConditionKind::Formerly& n, std::uint32_t i, const Frame* f, bool need_match);
  bool since(const ConditionKind::Since& n, std::uint32_t i, const Frame* f);
  BListPtr match_since(const ConditionKind::Since& n, std::uint32_t i, const Frame* f);
  // The relativized operator that `c` stands for, when the scheme's reading
  // may serve it under f: every variable its parts read is bound there.
  // `vars` gets those variables, `d` the node's data.
  const RelativizedOperator* bound_operator(const Condition& c, NodeData*& d, const Frame* f, const NameSet*& vars) {
    d = &data(c, d);
    const RelativizedOperator* op = p_.operator_of(*d, &vars);
    if (!op) return nullptr;
    for (const std::string& name : *vars) {
      if (!lookup(env_, f, name)) return nullptr;
    }
    return op;
  }
  // `d`: the data of `c`, the node `op` stands for.
  bool relativized(NodeData& d, const Condition& c, const RelativizedOperator& op, const NameSet& vars, std::uint32_t i,
                   const Frame* f);
  // An operator's answer from the history of its KeyedShape, on a monotone
  // log (a `previous` on any), or none when that cannot serve i (keyed.cc;
  // `refused`: the node then scans rather than keep its own state).
  std::optional<bool> keyed_operator(NodeData& d, const Condition& c, const NameSet& vars, const Window& w,
                                     std::uint32_t top, std::uint32_t i, const Frame* f, bool& refused);
  // A root relativized `since`'s answer from the state of its
  // SinceWindowShape, or none when that cannot serve i (since_windows.cc).
  std::optional<bool> since_windows(NodeData& d, const NameSet& vars, const Window& w, std::uint32_t i, const Frame* f);
  // A root `formerly W0 (A && S)`'s answer from the state of its
  // FormerlySinceShape, or none (since_windows.cc).
  std::optional<bool> formerly_since(NodeData& d, const Condition& c, const Window& w, std::uint32_t i, const Frame* f);
  // The same two over a log that is not monotone (since_windows.cc, S8, S9).
  // Whether the window of i reaches before the first timepoint `kept`
  // keeps, of a state the budget has not dropped (made again, it would be
  // dropped again, and taken in again on every call).
  bool window_reaches_dropped(const void* shape, const SinceWindowHistory& kept, const Window& w, std::uint32_t i);
  std::optional<bool> timed_since_windows(NodeData& d, const NameSet& vars, const Window& w, std::uint32_t i,
                                          const Frame* f);
  std::optional<bool> timed_formerly_since(NodeData& d, const Condition& c, const Window& w, std::uint32_t i,
                                           const Frame* f);
  // The least distance back from ts(j) to a timepoint x <= j where `x_part`
  // holds with ts(x) <= ts(j), when at most `longest`: under which window
  // lengths a `formerly` of that body holds at j, on any log (S8).
  std::optional<std::int64_t> distance_back(const Condition& x_part, std::uint32_t j, std::int64_t longest,
                                            const Frame* f);
  // The scan state of the operator of `c` (whose data is `d`) for this log,
  // the request's values of what its parts read and the values of their
  // variables under f (made empty on first use), shared with every operator
  // of the same shape (Program::State::history_numbers).
  OperatorScan& operator_scan(NodeData& d, const Condition& c, const NameSet& vars, const Frame* f);

  // Kept histories (F6). Each answers at i from the node's history, or
  // gives none (null) when the history cannot serve i.
  // `d` is the node's data; `saturating`: whether every window the history
  // serves saturates (saturates_all): the budget then drops it last
  // (KeptStores::histories).
  History* history(NodeData& d, const Condition& c, HistoryKind kind, bool saturating, const Frame* f);
  // The state `store` keeps for `owner` (a node, or the shape of the nodes
  // that share it) under the node's valuation: the values of its variables
  // under f and of the request keys its history is keyed by.
  // `last`: whether the budget drops it last (StateStore::get).
  template <class S>
  [[gnu::always_inline]] S& kept_under(StateStore<S>& store, const void* owner, NodeData& d, const Condition& c,
                                       const Frame* f, bool last = false) {
    const SmallVec<std::uint32_t, 2>& reads = p_.history_numbers(d, c);
    // The values are looked up by pointer and copied only into a new key.
    SmallVec<const Value*, 4> vals;
    const std::size_t values = valuation(vals, env_, f, p_.info(d, c).vars, p_.requests,
                                         std::span<const std::uint32_t>(reads.begin(), reads.size()));
    return store.get(owner, index_.id(), std::span<const Value* const>(vals.begin(), vals.size()),
                     kept_hash(owner, index_.id(), values), last);
  }
  // A list of the log that stays empty while `part` holds (or matches) at
  // no timepoint under any valuation, kept in `d` (the data of the node
  // `part` decides: a `formerly` or `since`, or an aggregate) while it is
  // empty, or null when there is none such: while there is, the node has
  // nothing to remember, nor an aggregate anything to count, and no
  // valuation need be looked up.
  const LogIndex::Timepoints* guard(NodeData& d, const Condition& part);
  // Such a list (empty or not) for a condition, or null: every timepoint
  // where a predicate may hold is in its literal arguments' values' lists
  // (F4), and a condition holds only where every conjunct does, and only
  // after its past-time body (or anchor) has.
  const LogIndex::Timepoints* guard_of(const Condition& c);
  // The history brought to the window of i: `start` is the first timepoint
  // still to be taken into account, `keep` the window whose timepoints the
  // history keeps (kept_window). `part` is the node's part whose candidates
  // decide (formerly: the body; since: the anchor).
  History* open_history(NodeData& d, const Condition& c, HistoryKind kind, const Condition& part, const Window& w,
                        std::uint32_t i, const Frame* f, std::uint32_t& start, Window& keep);
  // After a scan that has asked the nodes below, makes a history that keeps
  // its least entries only (History::least) the most recently used again
  // (StateStore::refresh): looked up before theirs, it would otherwise be
  // the first the budget drops, and made again it takes in every timepoint
  // of the log anew (nothing ever leaves its windows), asking the nodes
  // below at each. It keeps an entry or so, so dropping theirs first frees
  // more for less: made again, theirs start at the call (open_history). A
  // history of windows that do not saturate is left where its lookup put
  // it: made again it starts at its window or at the call, and its nodes'
  // states (a binder's per value) are the ones worth keeping.
  void used_again(HistoryKind kind, History& h) {
    if (h.least) p_.kept.history(kind).refresh(h);
  }
  // The window whose timepoints a node's histories keep, given the node's
  // window w: w itself, or for a shared history the longest window of the
  // nodes that share it (HistoryShape), at the same time.
  Window kept_window(const NodeData& d, const Window& w) const {
    if (!d.shared_history) return w;
    return Window{w.now, static_cast<const HistoryShape*>(d.history_owner)->longest};
  }
  // Whether every window of the nodes that keep a node's histories holds
  // every timepoint at or before its now, as one that saturates (bounds)
  // does, given the window they keep (kept_window): the longest saturates,
  // and for a shared history the shortest (HistoryShape), which stays so
  // only while no node with a shorter window has come, saturates too or
  // (unless `strictly`) reaches as far back as the log's timestamps lie
  // apart (LogIndex::span), which stays so until an event comes far ahead
  // of or behind the others (the history then takes its entries in again).
  bool saturates_all(const NodeData& d, const Window& keep, bool strictly = false) const {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    if (keep.length != kMax || !d.shared_history) return keep.length == kMax;
    const std::int64_t shortest = static_cast<const HistoryShape*>(d.history_owner)->shortest;
    return shortest == kMax || (!strictly && shortest >= index_.span());
  }
  std::optional<bool> kept_formerly(NodeData& d, const Condition& c, const ConditionKind::Formerly& n, std::uint32_t i,
                                    const Frame* f, bool need_match);
  // The keys for which a keyed part holds at j, and the key carried there
  // where it is one (keyed.cc).
  KeySet key_set(const KeyedPart& part, std::uint32_t j, const Frame* f, bool need_match, Value& key);
  // What decides a relativized operator or a `since` (relativized.cc): a
  // timepoint where `held` holds decides for true, an `own` one (every one
  // when null) where `lhs` fails (or any, when null) for false; `node`: the
  // node that decides.
  struct Decider {
    const Condition& held;
    const Condition* own;
    const Condition* lhs;
    const Condition* node;
  };
  // The answer of an operator or a `since` from the history of its
  // KeyedShape, on a monotone log, or none when that cannot serve i
  // (keyed.cc); `top`: the newest timepoint that may decide.
  std::optional<bool> keyed_decide(NodeData& d, const Decider& decider, const NameSet& vars, const Window& w,
                                   std::uint32_t top, std::uint32_t i, const Frame* f);
  std::optional<bool> keyed_since(NodeData& d, const Condition& c, const ConditionKind::Since& n, const Window& w,
                                  std::uint32_t i, const Frame* f);
  std::optional<bool> keyed_formerly(NodeData& d, const Condition& c, const ConditionKind::Formerly& n, const Window& w,
                                     std::uint32_t i, const Frame* f, bool need_match);
  // The same over a log that is not monotone (TimedKeys); the answer of a
  // node of key `key` from such a history; a timepoint where the body holds
  // with `key` only. The answer is of the key `key`
  std::optional<bool> timed_keyed_formerly(NodeData& d, const Condition& c, const Window& w, std::uint32_t i,
                                           const Frame* f, bool need_match);
  // (none: the part has no key), of the entries at or after `floor` only
  // where one is given.
  std::optional<bool> timed_keyed_answer(KeyedHistory& h, const Value* key, const Window& w, std::uint32_t i,
                                         std::optional<std::uint32_t> floor = std::nullopt);
  void timed_keyed_add(TimedKeys& t, Value&& key, std::uint32_t j);
  // The same for a timepoint where the body holds for every key, or every
  // key but `key` (TimedKeys::but); the answers of a node of key `key` from
  // those and from a key's list, of the entries at or after `lo`, with
  // `from` as for timed_answer; and the sweep of what lies before `from`.
  void timed_but_add(TimedKeys& t, bool every, Value&& key, std::uint32_t j);
  std::optional<bool> timed_but_answer(const TimedList<KeyedBut>& list, const Value* key, std::uint32_t lo,
                                       std::uint32_t from, const Window& w, std::uint32_t i,
                                       std::optional<std::int64_t>& low);
  std::optional<bool> timed_answer_from(const TimedList<std::uint32_t>& list, std::uint32_t lo, std::uint32_t from,
                                        const Window& w, std::uint32_t i, std::optional<std::int64_t>& low);
  void timed_keyed_sweep(TimedKeys& t);
  // A `since` over a log that is not monotone, from its KeyedShape's timed
  // history, or none when that cannot serve i (keyed.cc).
  std::optional<bool> timed_keyed_since(NodeData& d, const Condition& c, const Window& w, std::uint32_t i,
                                        const Frame* f);
  // The state of `shape` in `store` for the values of what node `d` reads
  // (`vars` and its request keys).
  template <class S, class Shape>
  S& shape_state(StateStore<S>& store, Shape& shape, const NodeData& d, const NameSet& vars, const Frame* f) {
    const SmallVec<std::uint32_t, 2>& reads = d.history_numbers;  // made by the caller
    std::vector<const Value*>& vals = window_vals_;
    vals.clear();
    const std::size_t values =
        valuation(vals, env_, f, vars, p_.requests, std::span<const std::uint32_t>(reads.begin(), reads.size()));
    return store.get(&shape, index_.id(), vals, kept_hash(&shape, index_.id(), values));
  }
  KeyedHistory& keyed_history(KeyedShape& shape, const NodeData& d, const NameSet& vars, const Frame* f) {
    return shape_state(p_.kept.keyed, shape, d, vars, f);
  }
  // Whether the state a shape's last call brought up to date (its
  // LastCall) is the one asked for at i: under the same log, request and
  // budget drops, for a node that reads no variable (whose valuation is
  // the request's, as the last call's was).
  template <class LastCall>
  bool last_call_serves(const LastCall& last, std::uint32_t i, bool reads_no_variable) const {
    return reads_no_variable && last.history && last.at == i && last.log == index_.id() &&
           last.request == p_.requests.serial() && last.drops == p_.kept.drops;
  }
  // A `previous` over a log that is not monotone, from the deciding
  // timepoints of its KeyedShape (TimedKeys), or none when they cannot
  // serve i (`refused`: when the node must scan rather than keep its own
  // state).
  std::optional<bool> timed_keyed_previous(NodeData& d, const NameSet& vars, const Window& w, std::uint32_t top,
                                           std::uint32_t i, const Frame* f, bool& refused);
  // The same for a relativized `since` (node `c`).
  std::optional<bool> timed_keyed_since_operator(NodeData& d, const Condition& c, const NameSet& vars, const Window& w,
                                                 std::uint32_t top, std::uint32_t i, const Frame* f, bool& refused);
  // formerly from the gaps of its GapShape (gaps.cc), on a monotone log.
  std::optional<bool> gap_formerly(NodeData& d, const Condition& c, const Window& w, std::uint32_t i, const Frame* f);
  // The same over a log whose timestamps go back (G7, G8), or none when
  // the node must keep its own history.
  std::optional<bool> timed_gap_formerly(NodeData& d, const Condition& c, const Window& w, std::uint32_t i,
                                         const Frame* f);
  // The same for a GapShape whose nodes differ in X's literals
  // (keyed_gaps.cc).
  std::optional<bool> keyed_gap_formerly(NodeData& d, const Condition& c, const Window& w, std::uint32_t i,
                                         const Frame* f);
  // And over a log whose timestamps go back (keyed_gaps.cc, K6 to K8), or
  // none when the node must keep its own history.
  std::optional<bool> keyed_timed_gap_formerly(NodeData& d, const Condition& c, const Window& w, std::uint32_t i,
                                               const Frame* f);
  // A new history of a node its GapShape served while the log was
  // monotone, whose windows all reach over the whole log, brought to where
  // the gaps' history got to (G5, gaps.cc): false when it cannot be.
  bool history_from_gaps(NodeData& d, const Condition& c, const Frame* f, History& h);
  BListPtr kept_formerly_matches(NodeData& d, const Condition& c, const ConditionKind::Formerly& n, std::uint32_t i,
                                 const Frame* f);
  std::optional<bool> kept_since(NodeData& d, const Condition& c, const ConditionKind::Since& n, std::uint32_t i,
                                 const Frame* f);
  BListPtr kept_since_matches(NodeData& d, const Condition& c, const ConditionKind::Since& n, std::uint32_t i,
                              const Frame* f);
  // The timepoints where `lhs` may fail, or none when that may be anywhere.
  std::optional<Cands> failure_cands(const Condition& lhs, const Frame* f);
  // The timepoints a plain scan of `since` visits (run.cc).
  Cands since_steps(const ConditionKind::Since& n, const Frame* f);
  // Those a binder's shared `since` visits (since_windows.cc): of a keyed
  // lhs (`key_lhs`, one per key; empty: not keyed), the anchor's candidates
  // and where the lhs may fail for some key, for it passes no other
  // failure (it blocks no node).
  Cands shared_since_steps(const ConditionKind::Since& n, std::span<const Condition* const> key_lhs, const Frame* f);
  // The candidates of a kept `formerly`'s body, and of a kept `since`'s
  // anchor and of where its lhs may fail, under f, kept in the history.
  Cands formerly_cands(History& h, const ConditionKind::Formerly& n, const Frame* f) {
    if (h.made && h.first.kind != KeptCands::Kind::Wide) return h.first.cands();
    Cands out = cands(*n.body, f);
    h.first = KeptCands::of(out);
    h.made = true;
    return out;
  }
  void since_cands(History& h, const ConditionKind::Since& n, const Frame* f, Cands& anchors,
                   std::optional<Cands>& fails) {
    if (h.made && h.first.kind != KeptCands::Kind::Wide && h.second.kind != KeptCands::Kind::Wide) {
      anchors = h.first.cands();
      // Failures anywhere are kept as unrestricted.
      if (Cands kept = h.second.cands(); !kept.all) fails = std::move(kept);
      return;
    }
    anchors = cands(*n.anchor, f);
    fails = failure_cands(*n.lhs, f);
    h.first = KeptCands::of(anchors);
    h.second = KeptCands::of(fails ? *fails : Cands{});
    h.made = true;
  }
  // The kept sets whose newest timepoint lies within the window w; those
  // outside the window the history keeps, `keep`, have left it for good and
  // are dropped.
  BListPtr sets_within(History& h, const Window& w, const Window& keep);

  // Kept state over a log whose timestamps are not monotone. Whether a
  // timepoint lies within the window of i no longer follows from its place,
  // so a kept state remembers every deciding timepoint, drops the oldest
  // (see LogIndex::keep_from), and answers by going down its list (see
  // timed_answer).
  //
  // The answer of a kept list of deciding timepoints (ascending, all at or
  // below `top`, the newest timepoint of w, those before `from` possibly
  // missing): the newest one within the window decides; none decides false
  // when none of the missing ones lies within the window; otherwise none
  // (the state cannot answer). `at` gives an entry's timepoint, `answer`
  // what it decides. `gap`: whether deciding timepoints below an entry may
  // be missing (then passing it, the state cannot answer). `low` is as for
  // none_within, shared by the answers of one window.
  template <typename T, typename At, typename Answer, typename Gap>
  [[gnu::always_inline]] std::optional<bool> timed_answer(const TimedList<T>& list, std::uint32_t from, const Window& w,
                                                          std::uint32_t top, std::optional<std::int64_t>& low, At&& at,
                                                          Answer&& answer, Gap&& gap) const {
    auto none_upto = [&](std::uint32_t j) { return none_within(w, j, top, low); };
    for (std::size_t k = list.items.size(); k > list.head; --k) {
      ++p_.work.entries_read;
      const T& entry = list.items[k - 1];
      const std::uint32_t j = at(entry);
      if (within(w, j)) return answer(entry);
      if (none_upto(j)) return false;
      if (gap(entry)) return std::nullopt;
    }
    if (from == 0 || none_upto(from - 1)) return false;
    return std::nullopt;
  }
  [[gnu::always_inline]] std::optional<bool> timed_holds(const TimedList<std::uint32_t>& list, std::uint32_t from,
                                                         const Window& w, std::uint32_t top,
                                                         std::optional<std::int64_t>& low) const {
    // No entry lies within the window when the bounds of their timestamps
    // say so: the answer is the one timed_answer gives past its last entry
    // (none of them a gap, a false it gives on the way would be given
    // there too). Over two clocks that disagree, a list of one clock's
    // timepoints is told so for every window of the other (the pairs row
    // of the clock 200,000 s ahead: every entry gone down, most in vain).
    if (list.most < bounds(w).lo || list.least > w.now) {
      ++p_.work.entries_read;
      if (from == 0 || none_within(w, from - 1, top, low)) return false;
      return std::nullopt;
    }
    return timed_answer(
        list, from, w, top, low, [](std::uint32_t j) { return j; }, [](std::uint32_t) { return true; },
        [](std::uint32_t) { return false; });
  }
  // Brings a timed history's `from` to LogIndex::keep_from and drops what
  // lies before, or for `least`, whether every window the history serves
  // saturates (saturates_all), drops nothing (History::least); a history
  // whose `least` changes starts again.
  void timed_drop(History& h, std::uint32_t i, std::int64_t length, bool least);
  // Adds the deciding timepoint j to a list of a timed history, the newest
  // it has taken in: after the others, or for a history that keeps its
  // least entries only, in place of the one kept when j's timestamp is
  // smaller.
  void timed_add(const History& h, TimedList<std::uint32_t>& list, std::uint32_t j) { timed_add(h.least, list, j); }
  // The same for a list of a history that keeps its least entry only when
  // `least` holds.
  void timed_add(bool least, TimedList<std::uint32_t>& list, std::uint32_t j) {
    ++p_.work.entries_added;
    const std::int64_t ts = trace_.at(j).timestamp;
    if (list.empty()) {
      list.least = list.most = ts;
    } else {
      list.least = std::min(list.least, ts);
      list.most = std::max(list.most, ts);
    }
    if (least && !list.empty()) {
      std::uint32_t& kept = list.items.back();
      if (ts < trace_.at(kept).timestamp) kept = j;
      return;
    }
    list.items.push_back(j);
  }
  // For a history that keeps its least entry only (the list is not empty):
  // the first timepoint from j to i whose timestamp lies below the kept
  // one's, or none. Only such a timepoint can take its place, so a scan
  // skips the others, a log's monotone stretches after it at one search.
  std::optional<std::uint32_t> below_least(const TimedList<std::uint32_t>& list, std::uint32_t j,
                                           std::uint32_t i) const {
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    const std::int64_t least = trace_.at(list.items.back()).timestamp;
    if (least == kMin) return std::nullopt;
    return index_.timestamps().first_in(kMin, least - 1, j, i);
  }
  // The kept sets of a timed history that have a timepoint within the
  // window, or null when the missing timepoints could add some.
  BListPtr timed_sets_within(History& h, const Window& w, std::uint32_t top);
  // Whether the lhs of `since` reads no name its anchor can bind: then one
  // test of the lhs serves every anchor set.
  bool lhs_ignores_anchor(const ConditionKind::Since& n) {
    const NodeInfo& lhs_info = p_.info(*n.lhs);
    const NodeInfo& anchor_info = p_.info(*n.anchor);
    for (const std::string& name : lhs_info.vars) {
      if (std::binary_search(anchor_info.vars.begin(), anchor_info.vars.end(), name)) return false;
    }
    return true;
  }
  // Drops the anchor sets of a `since` history under which its lhs fails at
  // j; each set extends f with its own bindings.
  template <typename SetMap>
  void drop_sets_where_lhs_fails(SetMap& sets, const ConditionKind::Since& n, std::uint32_t j, const Frame* f) {
    for (auto it = sets.begin(); it != sets.end();) {
      ++p_.work.entries_read;
      bool holds;
      if (it->first.empty()) {
        holds = eval(*n.lhs, j, f);
      } else {
        Frame ext{f, Frame::Kind::Bind, &it->first};
        holds = eval(*n.lhs, j, &ext);
      }
      it = holds ? std::next(it) : sets.erase(it);
    }
  }

  // What the shared leaves read (interpreter::eval::EnvReader): variables
  // through the frames, request keys from the request environment, which no
  // binder shadows (F3), and literals made once per program (a literal's
  // value depends on nothing but the term).
  struct Reader {
    Run& run;
    const Frame* f;
    const Value* var(std::string_view name) const { return lookup(run.env_, f, name); }
    const Value* request(const Term& field) const {
      NodeData& d = run.p_.nodes.node(&field, NodeKind::Term);
      if (!d.term_number) d.term_number = run.p_.requests.number(interpreter::eval::request_key(field));
      return run.p_.requests.value(run.env_, *d.term_number);
    }
    const Value* literal(const Term& term) const {
      NodeData& d = run.p_.nodes.node(&term, NodeKind::Term);
      if (!d.literal) d.literal = *interpreter::eval::term_value(*this, term);
      return &*d.literal;
    }
  };
  Reader reader(const Frame* f) { return Reader{*this, f}; }

  std::optional<NewBindings> match_predicate(const Predicate& p, std::uint32_t i, const Frame* f);
  // `memo`: whether an aggregate's value is memoised (not for a term the
  // call reads once).
  std::optional<Value> term_at(const Term& t, std::uint32_t i, const Frame* f, bool memo = true);
  // `d` is the aggregate's data.
  std::optional<Value> aggregate(const AggExpr& agg, NodeData& d, std::uint32_t i, const Frame* f);
  std::optional<Value> windowed(const AggExpr& agg, NodeData& d, std::uint32_t i, const Frame* f);
  bool compare(const ConditionKind::Comparison& cmp, std::uint32_t i, const Frame* f, bool memo = true);

  Cands cands(const Condition& c, const Frame* f);
  // Where either of two conditions may hold: every timepoint when either may
  // hold anywhere.
  Cands cands_of_either(const Condition& a, const Condition& b, const Frame* f);
  Cands predicate_cands(const Predicate& p, const Frame* f);
  // The slot of the predicate's action key in this log.
  std::uint32_t slot_of(PredInfo& info, const Predicate& p);

  bool within(const Window& w, std::uint32_t j) const {
    return interpreter::eval::within_window(w.now, trace_.at(j).timestamp, w.length);
  }
  // Whether no timepoint up to j lies within the window, by the largest
  // timestamps up to j (F5), or none when they cannot tell
  // (LogIndex::none_in_upto).
  std::optional<bool> before_window(const Window& w, std::uint32_t j) const {
    // Most often the largest lies at or before now, and tells at once.
    const std::int64_t latest = index_.max_timestamp_upto(trace_, j);
    if (latest <= w.now) return !interpreter::eval::within_window(w.now, latest, w.length);
    const Bounds b = bounds(w);
    return none_in_upto(j, b.lo, b.hi);
  }
  // Whether no timepoint up to j lies in [lo, hi], told by the smallest
  // timestamp up to j (LogIndex::min_timestamp_upto) or as
  // LogIndex::none_in_upto tells it.
  std::optional<bool> none_in_upto(std::uint32_t j, std::int64_t lo, std::int64_t hi) const {
    if (index_.min_timestamp_upto(trace_, j) > hi) return true;
    return index_.none_in_upto(trace_, j, lo, hi);
  }
  // On a monotone log, the first timepoint from `from` to i within the
  // window of i, or i + 1: whether j lies within it is false and then true
  // as j goes up to i (the saturated gap only shrinks), so it is found by
  // binary search. Most often `from` lies within it already (a state
  // followed closely, or a wide window), which is tested first.
  std::uint32_t first_within(const Window& w, std::uint32_t from, std::uint32_t i) const {
    std::uint32_t lo = from, hi = i + 1;
    if (lo < hi && within(w, lo)) return lo;
    while (lo < hi) {
      const std::uint32_t mid = lo + (hi - lo) / 2;
      if (within(w, mid))
        hi = mid;
      else
        lo = mid + 1;
    }
    return lo;
  }
  // The timestamps within the window: from `lo` to `hi`, both included.
  struct Bounds {
    std::int64_t lo, hi;
  };
  static Bounds bounds(const Window& w) {
    // The distance to now saturates, so the longest window holds every
    // timestamp up to now, however far from it.
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    const std::int64_t lo = w.length == kMax ? std::numeric_limits<std::int64_t>::min()
                                             : interpreter::eval::saturating_sub(w.now, w.length);
    return Bounds{lo, w.now};
  }
  // A run of the timepoints within a window, [begin, end), that lie in the
  // log's monotone stretch that begins at `stretch` (LogIndex::stretches).
  struct StretchRun {
    std::uint32_t stretch, begin, end;
  };
  using StretchRuns = SmallVec<StretchRun, 4>;
  // The timepoints up to i whose timestamps lie in `b`, as one run per
  // stretch that holds some, ascending, into `out` (empty): two binary
  // searches in each stretch, from i's back to the first before which no
  // timepoint lies within the window (told by LogIndex::none_in_upto).
  // False when that would search more than `most` stretches.
  bool stretch_runs(const Bounds& b, std::uint32_t i, std::size_t most, StretchRuns& out) const;
  // The lowest timepoint up to `upto` within the window, or upto + 1 when
  // there is none: no timepoint below it lies within the window (F5).
  std::int64_t lowest_within(const Window& w, std::uint32_t upto) const {
    const Bounds b = bounds(w);
    const std::optional<std::uint32_t> low = index_.timestamps().first_in(b.lo, b.hi, 0, upto);
    return low ? *low : std::int64_t{upto} + 1;
  }
  // Whether no timepoint up to j lies within the window, for a scan going
  // down from `top`: `low` keeps lowest_within(w, top) once found.
  bool none_within(const Window& w, std::uint32_t j, std::uint32_t top, std::optional<std::int64_t>& low) const {
    if (low) return j < *low;
    if (const std::optional<bool> told = before_window(w, j)) return *told;
    if (index_.monotone()) return false;
    low = lowest_within(w, top);
    return j < *low;
  }
  // At a timepoint j outside the window met by a scan going down: false
  // when no timepoint up to j lies within the window (the scan stops, F5);
  // otherwise `down` goes on from the newest one that does.
  bool pass_outside(const Window& w, std::uint32_t j, Down& down) const {
    // Told that one does, the scan still goes on from the newest.
    if (before_window(w, j).value_or(false)) return false;
    if (index_.monotone()) return true;
    const Bounds b = bounds(w);
    const std::optional<std::uint32_t> next = index_.timestamps().last_in(b.lo, b.hi, j);
    if (!next) return false;
    down.skip_to(*next);
    return true;
  }
  // Goes down `down` over the timepoints within `w` (counting each one it
  // visits, passing those outside by pass_outside), asking `decide` at each:
  // the first answer it gives, or none once the scan ends.
  template <class Decide>
  std::optional<bool> first_within(Down& down, const Window& w, Decide&& decide) {
    std::uint32_t j;
    while (down.next(j)) {
      ++p_.work.scanned;
      if (!within(w, j)) {
        if (!pass_outside(w, j, down)) break;  // F5
        continue;
      }
      if (const std::optional<bool> answer = decide(j)) return answer;
    }
    return std::nullopt;
  }
  Window window(const WithinClause& within, std::uint32_t i) const {
    return Window{trace_.at(i).timestamp, interpreter::eval::window_length(within)};
  }
  // The same with the length kept in the node's data `d`.
  Window window(NodeData& d, const WithinClause& within, std::uint32_t i) const {
    return Window{trace_.at(i).timestamp, p_.window(d, within)};
  }

  Program::State& p_;
  const Trace& trace_;
  LogIndex& index_;
  const Env& env_;
  MemoTable<bool>& bools_ = p_.scratch.bools;
  MemoTable<BListPtr>& lists_ = p_.scratch.lists;
  MemoTable<std::optional<Value>>& terms_ = p_.scratch.terms;
  // Scratch for a window's lookup (used before any recursion).
  std::vector<const Value*>& window_vals_ = p_.scratch.window_vals;
};

}  // namespace quorrel::engine::fast::detail
