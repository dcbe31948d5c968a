// The relativized `previous` and `since` schemes, recognised through the
// relativizer's side table, decided from their meaning with a scan kept
// between calls, per log and valuation of what their parts read (as the
// histories of histories.cc are, F6), instead of evaluated as written.
//
// The schemes (every variable the parts read is bound under f,
// bound_operator checked, so they read the same values at every timepoint,
// and matching them is non-empty exactly when they hold):
//   previous: some j < i within the window holds `held`, with no own
//             timepoint of the window strictly between j and i;
//   since:    some j <= i within the window holds `held`, and every own
//             timepoint k of the window with j < k <= i holds `lhs`.
// Both are decided by the newest "deciding" timepoint j at or below the top
// of the scan (i - 1 for previous, i for since) within the window: j decides
// for true when it holds `held`, and for false when it does not but is own
// (for since: own without `lhs`). Scanning down from the top, the first
// deciding timepoint answers; none within the window answers false.
//
// Whether a timepoint decides does not depend on the window, so operators
// at fields' roots with the same kind and parts keep one scan whatever
// their windows (kept for the longest), and those whose held parts or lhs
// differ only in literals keep one history keyed by the values carried
// (keyed_operator, keyed.cc): one kept state per distinct operator, as for the
// histories of histories.cc, by the same rule. Guarded by
// FastEval.CopiesOfARelativizedOperatorKeepOneScan (work counted) and the
// differential's programs of copies (its Shapes family).
#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "src/engine/run.h"

namespace quorrel::engine::fast {

using detail::add_all;
using detail::NameSet;
using detail::NodeData;
using detail::normalise;
using interpreter::eval::aggregate_parts;
using interpreter::eval::AggregateParts;
using temporal::Condition;
using temporal::ConditionKind;
using temporal::NamedArg;
using temporal::Predicate;
using temporal::Term;
using temporal::TypedBinder;

namespace {

// Visits every condition reachable from `root` once, the bodies of
// aggregates included: `on_condition(c, more)` for each, where `more(x)`
// adds a further root to walk, and `on_aggregate(parts)` for each aggregate
// met in a term. Shared nodes are visited once, so a scheme that repeats its
// parts costs its size as a graph.
template <typename OnCondition, typename OnAggregate>
void walk_graph(const Condition& root, OnCondition&& on_condition, OnAggregate&& on_aggregate) {
  std::unordered_set<const void*> seen;
  std::vector<const Condition*> stack{&root};
  std::vector<const Term*> terms;
  auto more = [&](const Condition& c) {
    if (seen.insert(&c).second) stack.push_back(&c);
  };
  seen.insert(&root);
  while (!stack.empty() || !terms.empty()) {
    if (!terms.empty()) {
      const Term* t = terms.back();
      terms.pop_back();
      if (const auto* array = t->get_if<Term::Array>()) {
        for (const Term& item : array->items) terms.push_back(&item);
      } else if (const auto* agg = t->get_if<Term::Agg>()) {
        const AggregateParts parts = aggregate_parts(*agg->agg);
        on_aggregate(parts);
        if (parts.body) more(*parts.body);
      }
      continue;
    }
    const Condition* c = stack.back();
    stack.pop_back();
    on_condition(*c, more);
    if (const auto* cmp = c->kind.get_if<ConditionKind::Comparison>()) {
      terms.push_back(&cmp->lhs);
      terms.push_back(&cmp->rhs);
    }
    if (const auto* p = c->kind.get_if<Predicate>()) {
      for (const NamedArg& arg : p->args) terms.push_back(&arg.value);
    }
    temporal::for_each_child(*c, [&](const Condition& child) { more(child); });
  }
}

// The names bound anywhere in `root`: `exists` binders and the for-binders
// of aggregates.
NameSet binder_names(const Condition& root) {
  NameSet out;
  walk_graph(
      root,
      [&](const Condition& c, auto&&) {
        if (const auto* n = c.kind.get_if<ConditionKind::Exists>()) out.push_back(n->binder.slot.name());
      },
      [&](const AggregateParts& parts) {
        if (parts.binders) {
          for (const TypedBinder& b : *parts.binders) out.push_back(b.slot.name());
        }
      });
  normalise(out);
  return out;
}

}  // namespace

detail::Operators::Use Program::State::operator_use(std::uint32_t at) {
  // The scheme's reading holds when every variable its parts read is bound
  // where it is evaluated (the caller checks): then the parts bind no name,
  // so their matching and boolean evaluation agree (F2), and they read the
  // same values at every timepoint of the scheme, provided that no name the
  // scheme binds (its fresh timepoints and counts, or any binder inside it)
  // is one of them.
  const RelativizedOperator& op = operators.list[at];
  detail::Operators::Use use;
  use.vars = info(*op.own).vars;
  add_all(use.vars, info(*op.held).vars);
  if (op.lhs) add_all(use.vars, info(**op.lhs).vars);
  normalise(use.vars);
  use.usable = true;
  if (!use.vars.empty()) {
    const NameSet bound = binder_names(*op.node);
    for (const std::string& name : use.vars) {
      if (std::binary_search(bound.begin(), bound.end(), name)) use.usable = false;
    }
  }
  return use;
}

const NameSet& Program::State::operators_reads() {
  if (!operators.reads_union) {
    NameSet keys;
    for (const RelativizedOperator& op : operators.list) {
      add_all(keys, info(*op.own).request);
      add_all(keys, info(*op.held).request);
      if (op.lhs) add_all(keys, info(**op.lhs).request);
    }
    normalise(keys);
    operators.reads_union = std::move(keys);
  }
  return *operators.reads_union;
}

void Program::add_operators(const Condition& root, std::span<const RelativizedOperator> operators) {
  state_->operators.reads_union.reset();
  for (const RelativizedOperator& op : operators) {
    const std::size_t at = state_->operators.list.size();
    state_->operators.list.push_back(op);
    state_->operators.uses.emplace_back();
    std::optional<std::uint32_t>& mark = state_->nodes.cond(*op.node).op;
    if (!mark) mark = static_cast<std::uint32_t>(at);
    // The field keeps a copy of the rewritten root: the same node when it
    // shares the recorded node's child.
    const auto* mine = root.kind.get_if<ConditionKind::Exists>();
    const auto* theirs = op.node->kind.get_if<ConditionKind::Exists>();
    if (mine && theirs && mine->body.shares_with(theirs->body) && mine->binder == theirs->binder) {
      std::optional<std::uint32_t>& copy = state_->nodes.cond(root).op;
      if (!copy) copy = static_cast<std::uint32_t>(at);
    }
  }
}

namespace detail {

bool Run::relativized(NodeData& d, const Condition& c, const RelativizedOperator& op, const NameSet& vars,
                      std::uint32_t i, const Frame* f) {
  const Window w = window(op.within, i);
  if (w.length < 0) return false;
  const bool previous = op.kind == RelativizedOperator::Kind::Previous;
  if (previous && i == 0) return false;
  const std::uint32_t top = previous ? i - 1 : i;
  p_.history_numbers(d, c);  // makes the node's owner, or its KeyedShape
  bool refused = false;
  const SinceWindowNode* windows = p_.operators.uses[*d.op]->since_windows;
  if (windows && windows->shape->distinct) {
    // Operators that differ in their windows keep one state
    // (since_windows.cc).
    if (guard(d, *op.held)) return false;
    if (const std::optional<bool> answer = since_windows(d, vars, w, i, f)) return *answer;
  }
  if (d.keyed) {
    if (const std::optional<bool> answer = keyed_operator(d, c, vars, w, top, i, f, refused)) return *answer;
  }
  // Whether j decides, and for what.
  auto decide = [&](std::uint32_t j) -> std::optional<bool> {
    if (eval(*op.held, j, f)) return true;
    if (eval(*op.own, j, f) && (previous || !eval(**op.lhs, j, f))) return false;
    return std::nullopt;
  };
  auto make_cands = [&] {
    Cands held = cands(*op.held, f);
    Cands own = cands(*op.own, f);
    if (held.all || own.all) return Cands{};
    held.lists.append(own.lists);
    return held;
  };
  if (refused) {
    // The shape's deciding timepoints cannot serve i: scanned below.
  } else if (!index_.monotone()) {
    // The same state, remembering every deciding timepoint (a deciding
    // timepoint outside the window no longer hides the ones below it), as
    // timepoint * 4 + 2 * (a gap below it) + whether `held` holds there.
    //
    // The new timepoints are scanned newest first down to the first deciding
    // one that is not late (its timestamp at least that of every timepoint
    // from the first not scanned yet up to it), k; those below k are left
    // unscanned, a gap. A window that holds one of them but not k ends
    // after its own timestamp, at most ts(k), and begins at or before it,
    // so it cannot have left k behind (ts(k) is at least as large): it ends
    // before ts(k), and a request that early is one that came late. What
    // lies before the gap takes no part: it was scanned, and its deciding
    // timepoints are kept (or dropped, which `from` says), so an event far
    // ahead of the clock makes late only the scans whose gap holds it. The answer for such a window meets k outside the
    // window and not before it, and leaves the request to the scan below.
    OperatorScan& scan = operator_scan(d, c, vars, f);
    // A scan kept while the log was monotone starts again, before it is
    // asked whether it is behind (as a history does, see open_history), and
    // so does one that dropped what lies before the window it was kept for,
    // when a node with a longer window has come to share it.
    const Window keep = kept_window(d, w);
    if (!scan.timed || scan.kept_for < keep.length) {
      scan = OperatorScan{};
      scan.timed = true;
      scan.kept_for = keep.length;
    }
    if (top + 1 >= scan.upto) {
      if (!scan.made) {
        scan.cands = make_cands();
        scan.made = true;
      }
      const std::uint32_t from =
          index_.keep_from(trace_, i, keep.length, p_.tuning.keep_from_serves, p_.longest_window);
      if (from > scan.from) {
        scan.from = from;
        // An entry at `from` itself is kept (timed_answer counts only what
        // lies before it as missing).
        scan.deciding.drop_while([&](std::uint64_t e) {
          if ((e >> 2) == from) ++p_.kept.edges.scan_first_kept;
          return (e >> 2) < from;
        });
      }
      const std::uint32_t lo = std::max(scan.upto, scan.from);
      if (lo <= top) {
        SmallVec<std::uint64_t, 8> found;  // newest first
        Down down(scan.cands, top);
        std::uint32_t j;
        while (down.next(j) && j >= lo) {
          ++p_.work.scanned;
          const std::optional<bool> held = decide(j);
          if (!held) continue;
          std::uint64_t entry = (std::uint64_t{j} << 2) | *held;
          // Late: below the timestamp of some timepoint of the gap it
          // would leave (one far ahead long before does not count).
          const std::optional<std::uint32_t> above = index_.last_above(j);
          const bool late = above && *above >= lo;
          if (!late && j > lo && first_from(scan.cands, lo, j - 1)) entry |= 2;
          ++p_.work.entries_added;
          found.push_back(entry);
          if (!late) break;
        }
        for (auto it = found.end(); it != found.begin();) scan.deciding.items.push_back(*--it);
      }
      scan.upto = top + 1;
      std::optional<std::int64_t> low;
      const std::optional<bool> answer = timed_answer(
          scan.deciding, scan.from, w, top, low, [](std::uint64_t e) { return static_cast<std::uint32_t>(e >> 2); },
          [](std::uint64_t e) { return (e & 1) != 0; }, [](std::uint64_t e) { return (e & 2) != 0; });
      if (answer) return *answer;
    }
  } else {
    // Whether a timepoint decides depends only on its event, the request
    // keys the parts read and the values of their variables, so it is found
    // once per valuation of those and kept between calls. With monotone
    // timestamps the window of i is a suffix of the timepoints up to i (F5),
    // so the answer is the newest deciding timepoint at or below the top, if
    // it lies in the window. Asked at a top already passed, the scan below
    // answers instead.
    OperatorScan& scan = operator_scan(d, c, vars, f);
    if (top + 1 >= scan.upto) {
      if (!scan.made) {
        scan.cands = make_cands();
        scan.made = true;
      }
      // Brought up to the top already (by an operator sharing it, in this
      // call): nothing new to scan.
      if (scan.upto <= top) {
        Down down(scan.cands, top);
        std::uint32_t j;
        while (down.next(j) && j >= scan.upto) {
          ++p_.work.scanned;
          if (std::optional<bool> held = decide(j)) {
            scan.last = j;
            scan.last_held = *held;
            break;
          }
        }
        scan.upto = top + 1;
      }
      return scan.last && scan.last_held && within(w, *scan.last);
    }
  }
  ++p_.work.kept_refused;
  Down down(make_cands(), top);
  return first_within(down, w, decide).value_or(false);
}

OperatorScan& Run::operator_scan(NodeData& d, const Condition& c, const NameSet& vars, const Frame* f) {
  // Kept under the node's owner: the shape of every operator at a root with
  // the same parts (Program::State::history_numbers).
  const SmallVec<std::uint32_t, 2>& reads = p_.history_numbers(d, c);
  std::vector<const Value*>& vals = window_vals_;
  vals.clear();
  const std::size_t values =
      valuation(vals, env_, f, vars, p_.requests, std::span<const std::uint32_t>(reads.begin(), reads.size()));
  return p_.kept.scans.get(d.history_owner, index_.id(), vals, kept_hash(d.history_owner, index_.id(), values));
}

}  // namespace detail
}  // namespace quorrel::engine::fast
