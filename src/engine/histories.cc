// The histories that `formerly` and `since` keep between calls, so that a
// call costs what the events added since the last one cost.
//
// (F6) The truth (or the matching) of a condition at a timepoint j depends
//      only on the events up to j, the values of its free variables and the
//      request keys it reads (F3, F5); the log only grows, so it never
//      changes once j is logged. A `formerly` or `since` node therefore
//      keeps a history for each log and valuation of what it reads (and of
//      what the relativized operators' parts read) and brings it up to the
//      timepoint asked by looking only at the timepoints added since:
//        formerly, boolean or non-empty: the newest timepoint where the body
//          holds;
//        formerly, matching: per binding set of the body, the newest
//          timepoint where the body gives it;
//        since, boolean: the newest anchor after which the lhs has held
//          throughout (the lhs is evaluated without the anchor's bindings,
//          so one failure drops it whichever anchor it is);
//        since, matching: per binding set of the anchor, the newest anchor
//          timepoint after which the lhs, under that set, has held.
//      With monotone timestamps the newest such timepoint is the one closest
//      to the window's edge, so the operator holds (a set belongs) at i
//      exactly when it lies within the window of i; what lies before the
//      window of i lies before the window of every later timepoint, so a
//      history starts at the window and drops what left it. Over a log whose
//      timestamps are not monotone a history keeps every such timepoint,
//      not only the newest, and answers with the newest one within the
//      window (Run::timed_answer); a relativized operator's scan does the
//      same with its deciding timepoints. A window that saturates holds
//      every timepoint whose timestamp is at most now's, however far back,
//      and so does one that reaches as far back as the log's timestamps
//      lie apart (LogIndex::span, which only grows: once it outgrows a
//      window, the history takes its entries in again, once). So when
//      every window a history serves holds them all, the deciding
//      timepoint with the smallest timestamp lies within the window exactly
//      when any does: the history keeps that one only (per binding set, for
//      matching), and a `formerly` takes in only the timepoints whose
//      timestamps lie below it. Asked behind the timepoint it has reached,
//      or where a late request may need a timepoint it has dropped, the node
//      scans as before.
//
// The least entries are guarded by
// KeptState.HistoriesOfSaturatingWindowsKeepTheirLeastTimestamp and, for
// windows that reach over the whole log, by
// KeptState.HistoriesOfWindowsThatReachOverTheWholeLogKeepTheirLeastTimestamp
// (bytes flat; answers exact once an event far behind outgrows them), and
// their start again for a shorter window that joins at a call another node
// brought them to by
// KeptState.AHistoryOfLeastEntriesStartsAgainForAShorterWindowThatJoinsAtTheSameCall.
// The histories of held copies kept under their holders' shape are guarded
// by HeldHistory.CopiesHeldByFieldsThatShareTheirHistoryShareTheirs
// (histories made, bytes and timepoints scanned counted).
#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "src/engine/run.h"
#include "src/engine/shapes.h"

namespace quorrel::engine::fast {

using detail::add_all;
using detail::NameSet;
using detail::NodeData;
using detail::normalise;
using detail::SmallVec;
using temporal::Condition;

const SmallVec<std::uint32_t, 2>& Program::State::history_numbers(NodeData& d, const Condition& c) {
  if (!d.has_reads) [[unlikely]] {
    make_history_numbers(d, c);
    if (d.shared_history && !d.op) hold_under(c, d.history_owner);
  }
  return d.history_numbers;
}

[[gnu::cold, gnu::noinline]] void Program::State::make_history_numbers(NodeData& d, const Condition& c) {
  // An `exists` that a relativized operator stands for keeps the operator's
  // scans (Run::operator_scan), keyed by what the operator's parts read;
  // every other node that keeps state, a `formerly` or `since`, by what it
  // reads. (The parts of a relativized operator are subtrees of the node it
  // stands for, so what they read is in the node's own request keys.)
  const RelativizedOperator* op = d.op ? &operators.list[*d.op] : nullptr;
  NameSet reads;
  const NameSet* vars = &info(d, c).vars;
  if (op) {
    reads = info(*op->own).request;
    add_all(reads, info(*op->held).request);
    if (op->lhs) add_all(reads, info(**op->lhs).request);
    normalise(reads);
    if (!operators.uses[*d.op]) operators.uses[*d.op] = operator_use(*d.op);
    vars = &operators.uses[*d.op]->vars;
  }
  d.history_numbers = {};
  for (const std::uint32_t number : requests.numbered(op ? reads : info(d, c).request)) {
    d.history_numbers.push_back(number);
  }
  // Nodes with the same text but for their own window, that read the same
  // request keys, keep the same states: copies of one condition in many
  // fields, or of one with other windows, share theirs, so that each costs
  // a lookup in a state another one keeps up to date. What a history (or an
  // operator's scan) keeps does not depend on the window (F6): only what it
  // leaves out does, so a shared one leaves out only what lies outside the
  // longest window of its nodes (Run::kept_window). Nodes that no temporal
  // operator holds (Run::mark_roots) share: each call asks them at its own
  // timepoint. One held by a `formerly` is asked where that one's history
  // has got to, and two such would each find the shared one behind where
  // the other left it, unless their holders share one history (below). The
  // rule is the same for every kind of node: only the text differs
  // (history_text, operator_text), and the window.
  d.history_owner = &c;
  d.shared_history = false;
  if (!at_root.contains(&c)) {
    // A held node whose holder shares its history is asked only from the
    // holder's scan, which takes the log in oldest first once for all the
    // holder's nodes: the held copies in those nodes (equal but for their
    // own windows) are asked at the timepoints it reaches, in order, so
    // they share too, keyed by the holder's shape. Copies held by holders
    // that do not share would each find it behind where another left it.
    if (const auto holder = held_under.find(&c); holder != held_under.end()) {
      if (std::optional<std::string> text = detail::history_text(c, info(d, c).vars)) {
        share_state(d, fmt::format("held by {} {}", holder->second, *text), within_of(c));
        ++kept.edges.held_shared;
      }
    }
    d.has_reads = true;
    return;
  }
  // A node whose deciding part has a predicate with literal arguments keeps
  // its history with the nodes that differ from it only in those values
  // and their window (make_keyed, keyed.cc): a `formerly` by its body, an
  // operator by its held part and lhs. While the log is not monotone, the
  // few that keyed.cc names keep the states of nodes of the same text.
  if (op) {
    const NameSet& op_vars = *vars;
    const Condition* parts[] = {op->held.get(), op->lhs ? op->lhs->get() : nullptr};
    if (make_keyed(d, c, parts, op->within, [&](std::span<const temporal::Term* const> marks) {
          return detail::operator_text(*op, op_vars, marks);
        })) {
      if (!d.keyed->scheme) d.keyed->scheme = *op;
    }
    share_state(d, detail::operator_text(*op, *vars), op->within);
    make_since_windows(d, *op);
    d.has_reads = true;
    return;
  }
  if (const auto* formerly = c.kind.get_if<temporal::ConditionKind::Formerly>()) {
    make_formerly_since(d, c);
    const Condition* parts[] = {formerly->body.get()};
    if (make_keyed(d, c, parts, formerly->within, [&](std::span<const temporal::Term* const> marks) {
          return detail::history_text(c, info(d, c).vars, marks);
        })) {
      share_state(d, detail::history_text(c, info(d, c).vars), formerly->within);
      d.has_reads = true;
      return;
    }
  }
  if (const auto* since = c.kind.get_if<temporal::ConditionKind::Since>()) {
    const Condition* parts[] = {since->anchor.get(), since->lhs.get()};
    if (make_keyed(d, c, parts, since->within, [&](std::span<const temporal::Term* const> marks) {
          return detail::history_text(c, info(d, c).vars, marks);
        })) {
      if (!d.keyed->since) d.keyed->since = &c;
    }
  }
  make_gap(d, c);
  share_state(d, detail::history_text(c, info(d, c).vars), within_of(c));
  d.has_reads = true;
}

const temporal::WithinClause& Program::State::within_of(const Condition& c) {
  return c.kind.is<temporal::ConditionKind::Formerly>() ? std::get<temporal::ConditionKind::Formerly>(c.kind.v).within
                                                        : std::get<temporal::ConditionKind::Since>(c.kind.v).within;
}

[[gnu::cold, gnu::noinline]] void Program::State::hold_under(const Condition& c, const void* shape) {
  // The `formerly` and `since` nodes its deciding parts ask directly (not
  // through another temporal operator, which asks them from a scan of its
  // own).
  std::vector<const Condition*> stack;
  temporal::for_each_child(c, [&](const Condition& part) { stack.push_back(&part); });
  while (!stack.empty()) {
    const Condition& node = *stack.back();
    stack.pop_back();
    switch (node.kind.tag()) {
      case temporal::ConditionKind::Tag::Formerly:
      case temporal::ConditionKind::Tag::Since: held_under.try_emplace(&node, shape); break;
      case temporal::ConditionKind::Tag::And:
      case temporal::ConditionKind::Tag::Or:
      case temporal::ConditionKind::Tag::Not:
      case temporal::ConditionKind::Tag::Exists:
        temporal::for_each_child(node, [&](const Condition& child) { stack.push_back(&child); });
        break;
      case temporal::ConditionKind::Tag::Previous:
      case temporal::ConditionKind::Tag::Predicate:
      case temporal::ConditionKind::Tag::Comparison:
      case temporal::ConditionKind::Tag::Tp:
      case temporal::ConditionKind::Tag::Call:
      case temporal::ConditionKind::Tag::Param:
      case temporal::ConditionKind::Tag::Refinement: break;
    }
  }
}

void Program::State::share_state(NodeData& d, std::optional<std::string> text, const temporal::WithinClause& within) {
  if (!text) return;
  for (const std::uint32_t number : d.history_numbers) *text += fmt::format(" {}", number);
  detail::HistoryShape& shape = kept.history_shapes[std::move(*text)];
  shape.longest = std::max(shape.longest, window(d, within));
  shape.shortest = std::min(shape.shortest, window(d, within));
  d.history_owner = &shape;
  d.shared_history = true;
}

namespace detail {

namespace {

// The next timepoint from j to i a kept `since` must look at: the next
// anchor, or an earlier timepoint where the lhs may fail while something
// is kept (`watching`).
std::optional<std::uint32_t> next_since_step(const Cands& anchors, const std::optional<Cands>& fails, bool watching,
                                             std::uint32_t j, std::uint32_t i) {
  std::optional<std::uint32_t> next = first_from(anchors, j, i);
  if (watching) {
    const std::optional<std::uint32_t> fail = first_from(fails ? *fails : Cands{}, j, i);
    if (fail && (!next || *fail < *next)) next = fail;
  }
  return next;
}

// Makes a history kept while the log was monotone timed (see
// Run::open_history): empty, or with `carry`, keeping how far it has
// followed the log, with the deciding timepoint it kept (`last`) as its
// least entry.
[[gnu::cold, gnu::noinline]] void start_timed(History& h, bool carry) {
  const std::uint32_t upto = h.upto;
  const std::optional<std::uint32_t> first = h.last;
  h = History{};
  h.timed = true;
  if (!carry) return;
  h.least = true;
  h.upto = upto;
  if (first) h.timed_part().kept.items.push_back(*first);
}

// Least entries do not answer for a shorter window come to share them (and
// a history becomes least only as it starts timed): what it has taken in
// so far is taken in again.
[[gnu::cold, gnu::noinline]] void switch_least(History& h, bool least) {
  if (h.upto > 0) {
    const std::int64_t kept_for = h.kept_for;
    h = History{};
    h.timed = true;
    h.kept_for = kept_for;
  }
  h.least = least;
}

}  // namespace

// Called from open_history only, where it is inlined.
[[gnu::always_inline]] inline History* Run::history(NodeData& d, const Condition& c, HistoryKind kind, bool saturating,
                                                    const Frame* f) {
  return &kept_under(p_.kept.history(kind), d.history_owner, d, c, f, saturating);
}

const LogIndex::Timepoints* Run::guard(NodeData& d, const Condition& part) {
  // Sought again when the one kept has filled: another may still be empty.
  // When the shortest one is not empty, none is, and none will be (lists
  // only grow): none is kept for the log.
  if (d.guard_log != index_.id() || (d.guard && !d.guard->empty())) {
    const LogIndex::Timepoints* g = guard_of(part);
    d.guard = g && g->empty() ? g : nullptr;
    d.guard_log = index_.id();
  }
  return d.guard;
}

const LogIndex::Timepoints* Run::guard_of(const Condition& c) {
  const ConditionKind& kind = c.kind;
  if (const auto* p = kind.get_if<Predicate>()) {
    // The timepoints of the value of one of its literal arguments (F4), the
    // shortest now. Not of its action: an action no event has had yet is
    // common early in a log, and the states of such nodes are soon needed;
    // a constant no event has carried is the mark of the many nodes of a big
    // program that may never match.
    PredInfo& info = p_.pred(*p);
    const LogIndex::Timepoints* best = nullptr;
    for (std::size_t a = 0; a < p->args.size(); ++a) {
      if (!info.literal[a]) continue;
      const std::uint32_t slot = slot_of(info, *p);
      LogIndex::FieldIndex*& field = info.fields[a];
      if (!field) field = &index_.field_index(trace_, slot, info.paths[a]);
      const LogIndex::Timepoints& narrowed = LogIndex::by_value(*field, *info.literal[a]);
      if (!best || narrowed.size() < best->size()) best = &narrowed;
    }
    return best;
  }
  if (const auto* n = kind.get_if<ConditionKind::And>()) {
    // Every conjunct must hold: the shortest of theirs.
    interpreter::eval::Spine spine = interpreter::eval::and_spine(*n);
    const LogIndex::Timepoints* best = guard_of(*spine.first);
    for (const Condition* right : spine.rights) {
      const LogIndex::Timepoints* g = guard_of(*right);
      if (g && (!best || g->size() < best->size())) best = g;
    }
    return best;
  }
  if (const auto* n = kind.get_if<ConditionKind::Exists>()) return guard_of(*n->body);
  if (const auto* n = kind.get_if<ConditionKind::Formerly>()) return guard_of(*n->body);
  if (const auto* n = kind.get_if<ConditionKind::Previous>()) return guard_of(*n->body);
  if (const auto* n = kind.get_if<ConditionKind::Since>()) return guard_of(*n->anchor);
  return nullptr;
}

void Run::timed_drop(History& h, std::uint32_t i, std::int64_t length, bool least) {
  if (h.least != least) [[unlikely]] {
    if (h.least && h.upto > 0) ++p_.kept.edges.history_least_restarts;
    switch_least(h, least);
  }
  // Every window holds every timepoint at or before its now, however far
  // back: nothing is dropped.
  if (least) return;
  const std::uint32_t from = index_.keep_from(trace_, i, length, p_.tuning.keep_from_serves, p_.longest_window);
  if (from <= h.from) return;
  h.from = from;
  // An entry at `from` itself is kept: the answers count only what lies
  // before it as missing.
  auto before = [&](std::uint32_t j) {
    if (j == from) ++p_.kept.edges.history_first_kept;
    return j < from;
  };
  History::Timed& t = h.timed_part();
  t.kept.drop_while(before);
  std::size_t bytes = 0;
  for (auto it = t.timed_sets.begin(); it != t.timed_sets.end();) {
    it->second.drop_while(before);
    if (it->second.empty()) {
      it = t.timed_sets.erase(it);
    } else {
      bytes += it->second.bytes();
      ++it;
    }
  }
  t.timed_bytes = bytes;
}

BListPtr Run::timed_sets_within(History& h, const Window& w, std::uint32_t top) {
  std::optional<std::int64_t> low;
  if (h.from > 0 && !none_within(w, h.from - 1, top, low)) return nullptr;
  auto out = std::make_shared<BList>();
  std::size_t bytes = 0;
  History::Timed& t = h.timed_part();
  for (auto& [set, list] : t.timed_sets) {
    ++p_.work.entries_read;
    if (timed_holds(list, 0, w, top, low).value_or(false)) out->add(set);
    bytes += list.bytes();
  }
  t.timed_bytes = bytes;
  return out;
}

History* Run::open_history(NodeData& d, const Condition& c, HistoryKind kind, const Condition& part, const Window& w,
                           std::uint32_t i, const Frame* f, std::uint32_t& start, Window& keep) {
  // While the deciding part has held (matched) nowhere under any valuation,
  // the node has nothing to remember: a history of nothing, complete up to
  // i, answers false (no set) in every mode.
  auto nothing = [&] {
    History* h = &p_.scratch.nothing;
    h->upto = i + 1;
    start = i + 1;
    keep = w;
    return h;
  };
  if (guard(d, part)) return nothing();
  p_.history_numbers(d, c);  // makes history_owner and the shape kept_window reads
  keep = kept_window(d, w);
  const bool saturating = saturates_all(d, keep);
  History* h = history(d, c, kind, saturating, f);
  // A node its gaps served while the log was monotone has kept no history
  // of its own: one that would take in the whole log is brought to where
  // the gaps' history got to instead (gaps.cc, G5).
  if (d.gap && saturates_all(d, keep, true) && kind != HistoryKind::Matches && h->upto == 0 && !h->timed &&
      !index_.monotone()) [[unlikely]] {
    if (history_from_gaps(d, c, f, *h)) ++p_.kept.edges.gap_handovers;
  }
  // A history kept while the log was monotone remembers only the newest
  // timepoints: once the log is not, it starts again, before it is asked
  // whether it is behind. (The nodes above it restart too, and take their
  // timepoints again from the first one they keep: asked there, a history
  // that kept its old `upto` would leave each of them to a scan.) But the
  // truth of a `formerly` whose windows all saturate is settled by the
  // first timepoint where its body holds (kept_formerly stops there), and
  // what the history has taken in was all logged while the log was
  // monotone, so that one has the least timestamp of them: it is the one
  // entry a timed history of such windows keeps (History::least).
  if (!index_.monotone() && !h->timed) [[unlikely]]
    start_timed(*h, saturating && kind != HistoryKind::Matches && c.kind.is<ConditionKind::Formerly>());
  if (i + 1 < h->upto) return nullptr;  // asked behind what it has seen
  if (h->kept_for < keep.length) {
    // Kept for a shorter window (before a node with a longer one came to
    // share it), a monotone history may have left out what the longer one
    // holds: it starts again. A timed one has only dropped more than it
    // must, which its answers take into account. (A new one has nothing to
    // start again.)
    if (!h->timed && h->upto > 0) *h = History{};
    h->kept_for = keep.length;
  }
  if (!index_.monotone()) {
    std::optional<std::int64_t> low;
    if (saturating && h->from > 0 && !none_within(keep, h->from - 1, i, low)) {
      // What it left out before `from` has come within the window: it is
      // made whole, as below.
      const std::int64_t kept_for = h->kept_for;
      *h = History{};
      h->timed = true;
      h->kept_for = kept_for;
    }
    if (h->upto == 0 && p_.kept.dropped_nodes.contains(d.history_owner) &&
        (!saturating || (i > 0 && none_within(keep, i - 1, i, low)))) {
      // A new history would take in every timepoint from keep_from, which
      // lies as far before the window as the clock has ever been late, and
      // holds every timepoint of a clock far ahead since that one began.
      // Once the budget has dropped one of the node's states, it may drop
      // this one too, and each new one would take them in again: it starts
      // at i + 1 instead, and the node scans until what lies before that
      // has left its windows (each scan costs what the window holds). A
      // history whose windows all saturate never sees anything leave them,
      // and keeps one entry: it is made whole, unless nothing before i
      // lies within the window (a clock that runs back), where the scan
      // costs a search of the timestamps and the whole log would be taken
      // in again on every call while the budget drops it; it is made whole
      // once what lies before `from` comes within the window.
      h->from = h->upto = i + 1;
      return nullptr;
    }
    timed_drop(*h, i, keep.length, saturating);
    start = std::max(h->upto, h->from);
    return h;
  }
  start = first_within(keep, h->upto, i);
  if (start > h->upto) {
    // Everything kept lies before the window of i, so outside the window of
    // every later timepoint too.
    h->last.reset();
    if (h->set_map) h->set_map->clear();
  }
  return h;
}

// formerly (boolean or non-empty): the newest timepoint where the body holds.
// The new timepoints are taken oldest first, so that the histories of the
// nodes below are asked in the order they follow the log (asked behind it,
// they would scan); each is visited once over the life of the history.
std::optional<bool> Run::kept_formerly(NodeData& d, const Condition& c, const ConditionKind::Formerly& n,
                                       std::uint32_t i, const Frame* f, bool need_match) {
  const Window w = window(d, n.within, i);
  if (w.length < 0) return false;  // a negative window admits nothing
  p_.history_numbers(d, c);
  if (d.since_windows) {
    if (const std::optional<bool> answer = formerly_since(d, c, w, i, f)) return *answer;
  }
  if (d.keyed) return keyed_formerly(d, c, n, w, i, f, need_match);
  // A shape of gaps over the whole log whose history the budget has dropped
  // leaves its nodes to their own histories (gaps.cc, G4).
  if (d.gap && index_.monotone() && (!d.gap->whole || !p_.kept.dropped_nodes.contains(d.gap)))
    return gap_formerly(d, c, w, i, f);
  if (d.gap && !index_.monotone()) {
    if (const std::optional<bool> answer = timed_gap_formerly(d, c, w, i, f)) return *answer;
  }
  std::uint32_t j = 0;
  Window keep = w;
  History* h = open_history(d, c, need_match ? HistoryKind::NonEmpty : HistoryKind::Holds, *n.body, w, i, f, j, keep);
  if (!h) return std::nullopt;
  // On a monotone log the newest deciding timepoint below `upto` answers
  // true wherever the window holds it, whatever lies after it: the new
  // timepoints are taken into account only once it has left the window, and
  // only up to the first that decides within it. So a `formerly` that holds
  // costs a lookup, and `last` stays the newest deciding timepoint below
  // `upto`, which is all that a later call (or another node sharing the
  // history, with another window) needs.
  if (!h->timed && h->last && within(w, *h->last)) return true;
  // Over a log that is not, a timepoint deciding within the window answers
  // true just as well, whatever else the history holds: the newest one kept
  // is tried first, and the scan stops at the first one it finds within
  // the window. What it leaves unscanned is taken in by a later call (from
  // `upto`), or lies before `from` once keep_from has passed it, where the
  // answers count it as missing. (A history that keeps its least entries
  // only takes in every timepoint below them, and is left as it is.)
  const bool stops = h->timed && !h->least;
  if (stops && !h->timed_part().kept.empty() && within(w, h->timed_part().kept.items.back())) return true;
  const Cands body = formerly_cands(*h, n, f);
  const std::uint64_t scanned = p_.work.scanned;
  while (std::optional<std::uint32_t> next = first_from(body, j, i)) {
    if (h->least && !h->timed_part().kept.empty() &&
        trace_.at(*next).timestamp >= trace_.at(h->timed_part().kept.items.back()).timestamp) {
      const std::optional<std::uint32_t> below = below_least(h->timed_part().kept, *next, i);
      if (!below) break;
      h->upto = j = *below;
      continue;
    }
    ++p_.work.scanned;
    j = *next;
    if (need_match ? nonempty(*n.body, j, f) : eval(*n.body, j, f)) {
      if (h->timed) {
        timed_add(*h, h->timed_part().kept, j);
        if (stops && within(w, j)) {
          h->upto = j + 1;
          used_again(need_match ? HistoryKind::NonEmpty : HistoryKind::Holds, *h);
          return true;
        }
      } else {
        h->last = j;
        if (within(w, j)) {
          h->upto = j + 1;
          used_again(need_match ? HistoryKind::NonEmpty : HistoryKind::Holds, *h);
          return true;
        }
      }
    }
    h->upto = ++j;
  }
  h->upto = i + 1;
  if (p_.work.scanned != scanned) used_again(need_match ? HistoryKind::NonEmpty : HistoryKind::Holds, *h);
  if (h->timed) {
    std::optional<std::int64_t> low;
    return timed_holds(h->timed_part().kept, h->from, w, i, low);
  }
  return h->last && within(w, *h->last);
}

// formerly (matching): every set the body matches at a new timepoint, with
// that timepoint; the sets whose newest timepoint has left the window are
// dropped.
BListPtr Run::kept_formerly_matches(NodeData& d, const Condition& c, const ConditionKind::Formerly& n, std::uint32_t i,
                                    const Frame* f) {
  const Window w = window(d, n.within, i);
  if (w.length < 0) return holds_list(false);
  std::uint32_t j = 0;
  Window keep = w;
  History* h = open_history(d, c, HistoryKind::Matches, *n.body, w, i, f, j, keep);
  if (!h) return nullptr;
  const Cands body = formerly_cands(*h, n, f);
  const std::uint64_t scanned = p_.work.scanned;
  // Oldest first, so that the nodes below are asked in the order they follow
  // the log.
  while (std::optional<std::uint32_t> next = first_from(body, j, i)) {
    ++p_.work.scanned;
    j = *next;
    for (const BSet& b : match(*n.body, j, f)->sets()) {
      if (h->timed) {
        timed_add(*h, h->timed_part().timed_sets[b], j);
      } else {
        ++p_.work.entries_added;
        h->sets().insert_or_assign(b, j);
      }
    }
    h->upto = ++j;
  }
  h->upto = i + 1;
  if (p_.work.scanned != scanned) used_again(HistoryKind::Matches, *h);
  if (h->timed) return timed_sets_within(*h, w, i);
  return sets_within(*h, w, keep);
}

BListPtr Run::sets_within(History& h, const Window& w, const Window& keep) {
  auto out = std::make_shared<BList>();
  if (!h.set_map) return out;
  History::Sets& sets = *h.set_map;
  for (auto it = sets.begin(); it != sets.end();) {
    ++p_.work.entries_read;
    if (within(w, it->second)) {
      out->add(it->first);
      ++it;
    } else if (within(keep, it->second)) {
      ++it;
    } else {
      it = sets.erase(it);
    }
  }
  return out;
}

std::optional<Cands> Run::failure_cands(const Condition& lhs, const Frame* f) {
  // `!X` fails only where X holds, so only at X's candidates (F4).
  const Condition* node = &lhs;
  bool negated = false;
  while (const auto* n = node->kind.get_if<ConditionKind::Not>()) {
    negated = !negated;
    node = n->inner.get();
  }
  if (!negated) return std::nullopt;
  Cands out = cands(*node, f);
  if (out.all) return std::nullopt;
  return out;
}

// since (boolean): the newest anchor after which the lhs has held
// throughout. The lhs is evaluated without the anchor's bindings, so one
// failure drops the kept anchor whichever it is. The new timepoints are taken
// oldest first (as for formerly): the anchors, and while an anchor is kept
// the timepoints where the lhs may fail.
std::optional<bool> Run::kept_since(NodeData& d, const Condition& c, const ConditionKind::Since& n, std::uint32_t i,
                                    const Frame* f) {
  const Window w = window(d, n.within, i);
  if (w.length < 0) return false;
  p_.history_numbers(d, c);
  if (d.keyed) {
    if (guard(d, *n.anchor)) return false;
    const std::optional<bool> answer =
        index_.monotone() ? keyed_since(d, c, n, w, i, f) : timed_keyed_since(d, c, w, i, f);
    if (answer) return *answer;
  }
  std::uint32_t j = 0;
  Window keep = w;
  History* h = open_history(d, c, HistoryKind::Holds, *n.anchor, w, i, f, j, keep);
  if (!h) return std::nullopt;
  Cands anchors;
  std::optional<Cands> fails;
  since_cands(*h, n, f, anchors, fails);
  const std::uint64_t scanned = p_.work.scanned;
  if (h->timed) {
    // Every anchor after the lhs's last failure, and while there are (or
    // may be, before `from`) any, the timepoints where the lhs may fail: a
    // failure drops every earlier anchor, the missing ones too.
    History::Timed& t = h->timed_part();
    auto watching = [&] { return !t.kept.empty() || h->from > 0; };
    while (std::optional<std::uint32_t> next = next_since_step(anchors, fails, watching(), j, i)) {
      ++p_.work.scanned;
      j = *next;
      if (watching() && !eval(*n.lhs, j, f)) {
        t.kept.clear();
        h->from = 0;
      }
      if (eval(*n.anchor, j, f)) timed_add(*h, t.kept, j);
      h->upto = ++j;
    }
    h->upto = i + 1;
    if (p_.work.scanned != scanned) used_again(HistoryKind::Holds, *h);
    std::optional<std::int64_t> low;
    return timed_holds(t.kept, h->from, w, i, low);
  }
  while (std::optional<std::uint32_t> next = next_since_step(anchors, fails, h->last.has_value(), j, i)) {
    ++p_.work.scanned;
    j = *next;
    if (eval(*n.anchor, j, f)) {
      h->last = j;
    } else if (h->last && !eval(*n.lhs, j, f)) {
      h->last.reset();
    }
    h->upto = ++j;
  }
  h->upto = i + 1;
  if (p_.work.scanned != scanned) used_again(HistoryKind::Holds, *h);
  return h->last && within(w, *h->last);
}

// since (matching): per anchor set, the newest anchor timepoint after which
// the lhs, under that set, has held throughout. The new timepoints are taken
// oldest first: at each, the sets whose lhs fails there go, then the anchors
// there come in. While no set is kept only anchors are visited, otherwise
// also the timepoints where the lhs may fail (under any extension of f).
BListPtr Run::kept_since_matches(NodeData& d, const Condition& c, const ConditionKind::Since& n, std::uint32_t i,
                                 const Frame* f) {
  const Window w = window(d, n.within, i);
  if (w.length < 0) return holds_list(false);
  std::uint32_t j = 0;
  Window keep = w;
  History* h = open_history(d, c, HistoryKind::Matches, *n.anchor, w, i, f, j, keep);
  if (!h) return nullptr;
  // When the lhs reads no name the anchor can bind, one test serves every set.
  const bool shared = lhs_ignores_anchor(n);
  Cands anchors;
  std::optional<Cands> fails;
  since_cands(*h, n, f, anchors, fails);
  const std::uint64_t scanned = p_.work.scanned;
  if (h->timed) {
    // As below, with every anchor timepoint of a set kept; with one test for
    // every set, a failure drops the missing ones too.
    History::Timed& t = h->timed_part();
    auto watching = [&] { return !t.timed_sets.empty() || (shared && h->from > 0); };
    while (std::optional<std::uint32_t> next = next_since_step(anchors, fails, watching(), j, i)) {
      ++p_.work.scanned;
      j = *next;
      if (shared) {
        if (watching() && !eval(*n.lhs, j, f)) {
          t.timed_sets.clear();
          h->from = 0;
        }
      } else {
        drop_sets_where_lhs_fails(t.timed_sets, n, j, f);
      }
      for (const BSet& a : match(*n.anchor, j, f)->sets()) timed_add(*h, t.timed_sets[a], j);
      h->upto = ++j;
    }
    h->upto = i + 1;
    if (p_.work.scanned != scanned) used_again(HistoryKind::Matches, *h);
    return timed_sets_within(*h, w, i);
  }
  while (std::optional<std::uint32_t> next = next_since_step(anchors, fails, !h->no_sets(), j, i)) {
    ++p_.work.scanned;
    j = *next;
    if (!h->no_sets()) {
      if (shared) {
        if (!eval(*n.lhs, j, f)) h->set_map->clear();
      } else {
        drop_sets_where_lhs_fails(*h->set_map, n, j, f);
      }
    }
    for (const BSet& a : match(*n.anchor, j, f)->sets()) {
      ++p_.work.entries_added;
      h->sets().insert_or_assign(a, j);
    }
    h->upto = ++j;
  }
  h->upto = i + 1;
  if (p_.work.scanned != scanned) used_again(HistoryKind::Matches, *h);
  return sets_within(*h, w, keep);
}

}  // namespace detail
}  // namespace quorrel::engine::fast
