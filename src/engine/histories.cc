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
//      same with its deciding timepoints. Asked behind the timepoint it has
//      reached, or where a late request may need a timepoint it has dropped,
//      the node scans as before.
//
#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "src/engine/run.h"

namespace quorrel::engine::fast {

using detail::add_all;
using detail::NameSet;
using detail::NodeData;
using detail::normalise;
using detail::SmallVec;
using temporal::Condition;

const SmallVec<std::uint32_t, 2>& Program::State::history_numbers(NodeData& d, const Condition& c) {
  if (!d.has_reads || d.reads_generation != operators.generation) [[unlikely]]
    make_history_numbers(d, c);
  return d.history_numbers;
}

[[gnu::cold, gnu::noinline]] void Program::State::make_history_numbers(NodeData& d, const Condition& c) {
  NameSet keys = info(d, c).request;
  add_all(keys, operators_reads_below(c));
  normalise(keys);
  d.history_numbers = {};
  for (const std::uint32_t number : requests.numbered(keys)) d.history_numbers.push_back(number);
  // Nodes with the same text, that read the same request keys, keep the
  // same histories: copies of one condition in many fields share theirs,
  // so that each copy costs a lookup in a state another one keeps up to
  // date. (A node whose text the operators below it make read more keys
  // has other numbers, so another owner.) Only nodes that no temporal
  // operator holds (Run::mark_roots) share: each call asks them at its own
  // timepoint. One held by a `formerly` is asked where that one's history
  // has got to, and two such would each find the shared one behind where
  // the other left it.
  d.history_owner = &c;
  std::optional<std::string> text;
  if (at_root.contains(&c) && (text = detail::shared_text(c, info(d, c).vars))) {
    text->insert(0, "history ");
    for (const std::uint32_t number : d.history_numbers) *text += fmt::format(" {}", number);
    d.history_owner = &*kept.shape_texts.insert(std::move(*text)).first;
  }
  d.has_reads = true;
  d.reads_generation = operators.generation;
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

}  // namespace

// Called from open_history only, where it is inlined.
[[gnu::always_inline]] inline History* Run::history(NodeData& d, const Condition& c, HistoryKind kind, const Frame* f) {
  const SmallVec<std::uint32_t, 2>& reads = p_.history_numbers(d, c);
  // The values are looked up by pointer and copied only into a new key.
  SmallVec<const Value*, 4> vals;
  const std::size_t values = valuation(vals, env_, f, p_.info(d, c).vars, p_.requests,
                                       std::span<const std::uint32_t>(reads.begin(), reads.size()));
  const std::span<const Value* const> probe(vals.begin(), vals.size());
  const void* owner = d.history_owner;
  return &p_.kept.history(kind).get(owner, index_.id(), probe, kept_hash(owner, index_.id(), values));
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

void Run::timed_drop(History& h, std::uint32_t i, std::int64_t length) {
  const std::uint32_t from = index_.keep_from(trace_, i, length, p_.tuning.keep_from_serves);
  if (from <= h.from) return;
  h.from = from;
  auto before = [&](std::uint32_t j) { return j < from; };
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
                           std::uint32_t i, const Frame* f, std::uint32_t& start) {
  // While the deciding part has held (matched) nowhere under any valuation,
  // the node has nothing to remember: a history of nothing, complete up to
  // i, answers false (no set) in every mode.
  auto nothing = [&] {
    History* h = &p_.scratch.nothing;
    h->upto = i + 1;
    start = i + 1;
    return h;
  };
  if (guard(d, part)) return nothing();
  History* h = history(d, c, kind, f);
  if (i + 1 < h->upto) return nullptr;  // asked behind what it has seen
  if (!index_.monotone()) {
    // A history kept while the log was monotone remembers only the newest
    // timepoints: it starts again.
    if (!h->timed) {
      *h = History{};
      h->timed = true;
    }
    timed_drop(*h, i, w.length);
    start = std::max(h->upto, h->from);
    return h;
  }
  start = first_within(w, h->upto, i);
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
  std::uint32_t j = 0;
  History* h = open_history(d, c, need_match ? HistoryKind::NonEmpty : HistoryKind::Holds, *n.body, w, i, f, j);
  if (!h) return std::nullopt;
  const Cands body = formerly_cands(*h, n, f);
  while (std::optional<std::uint32_t> next = first_from(body, j, i)) {
    ++p_.work.scanned;
    j = *next;
    if (need_match ? nonempty(*n.body, j, f) : eval(*n.body, j, f)) {
      if (h->timed) {
        ++p_.work.entries_added;
        h->timed_part().kept.items.push_back(j);
      } else {
        h->last = j;
      }
    }
    h->upto = ++j;
  }
  h->upto = i + 1;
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
  History* h = open_history(d, c, HistoryKind::Matches, *n.body, w, i, f, j);
  if (!h) return nullptr;
  const Cands body = formerly_cands(*h, n, f);
  // Oldest first, so that the nodes below are asked in the order they follow
  // the log.
  while (std::optional<std::uint32_t> next = first_from(body, j, i)) {
    ++p_.work.scanned;
    j = *next;
    for (const BSet& b : match(*n.body, j, f)->sets()) {
      ++p_.work.entries_added;
      if (h->timed)
        h->timed_part().timed_sets[b].items.push_back(j);
      else
        h->sets().insert_or_assign(b, j);
    }
    h->upto = ++j;
  }
  h->upto = i + 1;
  if (h->timed) return timed_sets_within(*h, w, i);
  return sets_within(*h, w);
}

BListPtr Run::sets_within(History& h, const Window& w) {
  auto out = std::make_shared<BList>();
  if (!h.set_map) return out;
  History::Sets& sets = *h.set_map;
  for (auto it = sets.begin(); it != sets.end();) {
    ++p_.work.entries_read;
    if (within(w, it->second)) {
      out->add(it->first);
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
  std::uint32_t j = 0;
  History* h = open_history(d, c, HistoryKind::Holds, *n.anchor, w, i, f, j);
  if (!h) return std::nullopt;
  Cands anchors;
  std::optional<Cands> fails;
  since_cands(*h, n, f, anchors, fails);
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
      if (eval(*n.anchor, j, f)) {
        ++p_.work.entries_added;
        t.kept.items.push_back(j);
      }
      h->upto = ++j;
    }
    h->upto = i + 1;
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
  History* h = open_history(d, c, HistoryKind::Matches, *n.anchor, w, i, f, j);
  if (!h) return nullptr;
  // When the lhs reads no name the anchor can bind, one test serves every set.
  const bool shared = lhs_ignores_anchor(n);
  Cands anchors;
  std::optional<Cands> fails;
  since_cands(*h, n, f, anchors, fails);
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
      for (const BSet& a : match(*n.anchor, j, f)->sets()) {
        ++p_.work.entries_added;
        t.timed_sets[a].items.push_back(j);
      }
      h->upto = ++j;
    }
    h->upto = i + 1;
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
  return sets_within(*h, w);
}

}  // namespace detail
}  // namespace quorrel::engine::fast
