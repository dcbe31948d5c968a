// The fast evaluator follows the reference evaluator case by case. The leaf
// cases (term values, predicate fields, comparisons, windows, `tp`, binding
// equalities, aggregate totals) are the reference's own, called from
// src/interpreter/condition_support.h; what differs is the search around
// them. Each place where the search takes a shortcut states the fact that
// makes the shortcut exact: (F1) in hashing.h, (F2) in bindings.h, (F3) in
// valuation.h, (F4) in candidates.cc, (F5) in run.h, (F6) in histories.cc.
//
// Recursion follows the condition's nesting, as in the reference: `&&` chains
// are walked along their spine with a loop and runs of `!` are counted; every
// other level was bounded by the parser's nesting check (the relativized
// schemes add a constant factor per operator).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/base/assert.h"
#include "src/engine/run.h"

namespace quorrel::engine::fast::detail {

using interpreter::Event;
using interpreter::eval::aggregate_parts;
using interpreter::eval::AggregateParts;
using interpreter::eval::and_spine;
using interpreter::eval::EqBinding;
using interpreter::eval::Spine;

// --- terms and leaves -------------------------------------------------------

std::optional<Value> Run::term_at(const Term& term, std::uint32_t i, const Frame* f, bool memo) {
  const Term::Agg* agg = term.get_if<Term::Agg>();
  if (!agg) return interpreter::eval::term_value(reader(f), term);
  const AggExpr& expr = *agg->agg;
  if (const temporal::Call* call = expr.kind.get_if<temporal::Call>())
    interpreter::eval::unexpanded_call("eval", *call);
  NodeData& d = p_.nodes.agg(expr);
  if (!memo) return aggregate(expr, d, i, f);
  MemoKey k = key(&expr, p_.info(d, expr), i, Mode::Term, f);
  if (auto it = terms_.find(k); it != terms_.end()) return it->second;
  std::optional<Value> out = aggregate(expr, d, i, f);
  terms_.emplace(std::move(k), out);
  return out;
}

std::optional<Value> Run::aggregate(const AggExpr& expr, NodeData& d, std::uint32_t i, const Frame* f) {
  const AggregateParts parts = aggregate_parts(expr);
  // A body that matches nowhere yet leaves nothing to aggregate.
  if (guard(d, *parts.body)) return interpreter::eval::aggregate_value(parts, std::vector<BSet>{});
  if (std::optional<Value> v = windowed(expr, d, i, f)) return v;
  Frame hidden{f, Frame::Kind::HideBinders, parts.binders};
  BListPtr matches = match(*parts.body, i, &hidden);
  // The distinct projections onto the for-binders (F2: a set binds a name
  // once, so the first pair of a name is its only pair).
  BList projections;
  for (const BSet& m : matches->sets()) projections.add(interpreter::eval::projection(m, *parts.binders));
  return interpreter::eval::aggregate_value(parts, projections.sets());
}

std::optional<NewBindings> Run::match_predicate(const Predicate& p, std::uint32_t i, const Frame* f) {
  const Event& event = trace_.at(i);
  PredInfo& info = p_.pred(p);
  // Equal slots stand for equal (action path, action, kind).
  if (index_.slot_at(i) != slot_of(info, p)) return std::nullopt;
  return interpreter::eval::match_fields(
      reader(f), event, p.args, [&](std::size_t a) -> const std::vector<std::string>& { return info.paths[a]; });
}

bool Run::compare(const ConditionKind::Comparison& cmp, std::uint32_t i, const Frame* f, bool memo) {
  std::optional<Value> left = term_at(cmp.lhs, i, f, memo);
  std::optional<Value> right = term_at(cmp.rhs, i, f, memo);
  return left && right && interpreter::eval::compare_values(*left, *right, cmp.op);
}

// --- boolean evaluation ---------------------------------------------------

bool Run::eval(const Condition& c, std::uint32_t i, const Frame* f) {
  QUORREL_ASSERT(i < trace_.size(), "a timepoint is an index of the trace (index out of range)");
  const Condition* node = &c;
  bool negate = false;
  while (const auto* n = node->kind.get_if<ConditionKind::Not>()) {
    negate = !negate;
    node = n->inner.get();
  }
  bool result;
  NodeData& d = p_.nodes.cond(*node);
  const NodeInfo& info = p_.info(d, *node);
  if (info.cheap) {
    result = eval_node(*node, i, f, &d);
  } else {
    MemoKey k = key(node, info, i, Mode::Bool, f);
    if (auto it = bools_.find(k); it != bools_.end()) {
      result = it->second;
    } else {
      result = eval_node(*node, i, f, &d);
      bools_.emplace(std::move(k), result);
    }
  }
  return negate ? !result : result;
}

// The `formerly`, `since` and `exists` nodes that no temporal operator
// holds: a call asks them at its own timepoint only, so copies of them in
// other fields may share their histories and scans (see
// Program::State::history_numbers).
[[gnu::cold, gnu::noinline]] void Run::mark_roots(const Condition& c, NodeData& root) {
  std::vector<const Condition*> stack{&c};
  while (!stack.empty()) {
    const Condition& node = *stack.back();
    stack.pop_back();
    const ConditionKind& kind = node.kind;
    switch (kind.tag()) {
      case ConditionKind::Tag::Exists:
        // One that a relativized operator stands for keeps the operator's
        // scans (Run::operator_scan).
        p_.at_root.insert(&node);
        [[fallthrough]];
      case ConditionKind::Tag::And:
      case ConditionKind::Tag::Or:
      case ConditionKind::Tag::Not:
        temporal::for_each_child(node, [&](const Condition& child) { stack.push_back(&child); });
        break;
      case ConditionKind::Tag::Formerly:
      case ConditionKind::Tag::Since: p_.at_root.insert(&node); break;
      case ConditionKind::Tag::Previous:
      case ConditionKind::Tag::Predicate:
      case ConditionKind::Tag::Comparison:
      case ConditionKind::Tag::Tp:
      case ConditionKind::Tag::Call:
      case ConditionKind::Tag::Param:
      case ConditionKind::Tag::Refinement: break;
    }
  }
  root.roots_marked = true;
}

bool Run::eval_root(const Condition& c, NodeData& root, std::uint32_t i) {
  QUORREL_ASSERT(i < trace_.size(), "a timepoint is an index of the trace (index out of range)");
  if (!root.roots_marked) [[unlikely]]
    mark_roots(c, root);
  const Condition* node = &c;
  bool negate = false;
  while (const auto* n = node->kind.get_if<ConditionKind::Not>()) {
    negate = !negate;
    node = n->inner.get();
  }
  bool result;
  if (const auto* cmp = node->kind.get_if<ConditionKind::Comparison>()) {
    result = compare(*cmp, i, nullptr, false);
  } else {
    result = eval_node(*node, i, nullptr, negate ? nullptr : &root);
  }
  return negate ? !result : result;
}

// Called from eval_node only, where it is inlined.
[[gnu::always_inline]] inline bool Run::eval_and(const ConditionKind::And& n, std::uint32_t i, const Frame* f) {
  Spine spine = and_spine(n);
  const Condition& right = *spine.rights.front();
  // Boolean mode: only a predicate directly on the left of the innermost
  // `&&` passes its bindings to the right.
  if (const Predicate* predicate = spine.first->kind.get_if<Predicate>()) {
    std::optional<NewBindings> bound = match_predicate(*predicate, i, f);
    if (!bound) return false;
    Frame ext{f, Frame::Kind::BindMap, &*bound};
    if (!eval(right, i, bound->empty() ? f : &ext)) return false;
  } else if (!eval(*spine.first, i, f) || !eval(right, i, f)) {
    return false;
  }
  for (std::size_t k = 1; k < spine.rights.size(); ++k) {
    if (!eval(*spine.rights[k], i, f)) return false;
  }
  return true;
}

// formerly: some j <= i within the window where the body holds (boolean) or
// matches (need_match). Visits only the body's candidates, newest first.
bool Run::formerly(const ConditionKind::Formerly& n, std::uint32_t i, const Frame* f, bool need_match) {
  const Window w = window(n.within, i);
  if (w.length < 0) return false;  // a negative window admits nothing
  ++p_.work.kept_refused;
  Down down(cands(*n.body, f), i);
  return first_within(down, w,
                      [&](std::uint32_t j) -> std::optional<bool> {
                        if (need_match ? nonempty(*n.body, j, f) : eval(*n.body, j, f)) return true;
                        return std::nullopt;
                      })
      .value_or(false);
}

// lhs since anchor: scanning j down from i while "lhs holds on (j, i]"; the
// first anchor within the window answers true, the first failure of lhs
// answers false for every smaller j. The lhs range is not restricted to the
// window; only the anchor's timepoint is. The scan visits only the anchor's
// candidates and those where the lhs may fail (F4): at any other timepoint
// the anchor holds (matches) nowhere and the lhs holds, so the scan would
// only pass it; and when no timepoint up to it lies within the window, none
// up to the next one visited does either, which stops the scan there (or
// the candidates run out: no anchor is left).
Cands Run::since_steps(const ConditionKind::Since& n, const Frame* f) {
  std::optional<Cands> fails = failure_cands(*n.lhs, f);
  if (!fails) return Cands{};
  Cands out = cands(*n.anchor, f);
  if (!out.all) out.lists.append(fails->lists);
  return out;
}

bool Run::since(const ConditionKind::Since& n, std::uint32_t i, const Frame* f) {
  const Window w = window(n.within, i);
  ++p_.work.kept_refused;
  std::optional<std::int64_t> low;
  Down down(since_steps(n, f), i);
  std::uint32_t j;
  while (down.next(j)) {
    ++p_.work.scanned;
    if (within(w, j)) {
      if (eval(*n.anchor, j, f)) return true;
    } else if (none_within(w, j, i, low)) {
      return false;  // F5: no earlier anchor can be within the window
    }
    if (j == 0 || !eval(*n.lhs, j, f)) return false;
  }
  return false;
}

bool Run::eval_node(const Condition& c, std::uint32_t i, const Frame* f, NodeData* d) {
  ++p_.work.evaluations;
  const ConditionKind& kind = c.kind;
  switch (kind.tag()) {
    case ConditionKind::Tag::And: return eval_and(std::get<ConditionKind::And>(kind.v), i, f);
    case ConditionKind::Tag::Or: {
      const auto& n = std::get<ConditionKind::Or>(kind.v);
      return eval(*n.lhs, i, f) || eval(*n.rhs, i, f);
    }
    case ConditionKind::Tag::Formerly: {
      const auto& n = std::get<ConditionKind::Formerly>(kind.v);
      if (std::optional<bool> kept = kept_formerly(data(c, d), c, n, i, f, false)) return *kept;
      return formerly(n, i, f, false);
    }
    case ConditionKind::Tag::Previous: {
      const auto& n = std::get<ConditionKind::Previous>(kind.v);
      return i > 0 && within(window(n.within, i), i - 1) && eval(*n.body, i - 1, f);
    }
    case ConditionKind::Tag::Since: {
      const auto& n = std::get<ConditionKind::Since>(kind.v);
      if (std::optional<bool> kept = kept_since(data(c, d), c, n, i, f)) return *kept;
      return since(n, i, f);
    }
    case ConditionKind::Tag::Predicate: return match_predicate(std::get<Predicate>(kind.v), i, f).has_value();
    case ConditionKind::Tag::Comparison: return compare(std::get<ConditionKind::Comparison>(kind.v), i, f);
    case ConditionKind::Tag::Exists: {
      const NameSet* vars = nullptr;
      if (const RelativizedOperator* op = bound_operator(c, d, f, vars)) return relativized(*d, c, *op, *vars, i, f);
      const auto& n = std::get<ConditionKind::Exists>(kind.v);
      Frame hidden{f, Frame::Kind::Hide, &n.binder.slot.name()};
      return nonempty(*n.body, i, &hidden);
    }
    case ConditionKind::Tag::Tp:
      return interpreter::eval::tp_holds(lookup(env_, f, std::get<ConditionKind::Tp>(kind.v).slot.name()), i);
    case ConditionKind::Tag::Call:
    case ConditionKind::Tag::Param:
    case ConditionKind::Tag::Refinement: interpreter::eval::unexpanded_condition("eval", kind);
    case ConditionKind::Tag::Not: invariant_failed("a run of negations is stripped before the dispatch");
  }
  invariant_failed("a condition kind outside its variant");
}

// --- non-emptiness of matching ---------------------------------------------

bool Run::nonempty(const Condition& c, std::uint32_t i, const Frame* f) {
  QUORREL_ASSERT(i < trace_.size(), "a timepoint is an index of the trace (index out of range)");
  const ConditionKind& kind = c.kind;
  // Matching a negation, a non-binding comparison or a predicate costs no
  // more than its memo entry.
  if (kind.is<ConditionKind::Not>() || kind.is<Predicate>() || kind.is<ConditionKind::Tp>()) {
    return nonempty_node(c, i, f);
  }
  NodeData& d = p_.nodes.cond(c);
  MemoKey k = key(&c, p_.info(d, c), i, Mode::NonEmpty, f);
  if (auto it = bools_.find(k); it != bools_.end()) return it->second;
  // A full matching already computed answers too.
  MemoKey full = k;
  full.mode = Mode::Match;
  bool result;
  if (auto it = lists_.find(full); it != lists_.end()) {
    result = !it->second->empty();
  } else {
    result = nonempty_node(c, i, f, &d);
  }
  bools_.emplace(std::move(k), result);
  return result;
}

// Whether the conjunction parts[k..] has a consistent matching under f.
bool Run::nonempty_chain(const std::vector<const Condition*>& parts, std::size_t k, std::uint32_t i, const Frame* f) {
  if (k + 1 == parts.size()) return nonempty(*parts[k], i, f);
  BListPtr left = match(*parts[k], i, f);
  for (const BSet& b : left->sets()) {
    Frame ext{f, Frame::Kind::Bind, &b};
    if (nonempty_chain(parts, k + 1, i, b.empty() ? f : &ext)) return true;
  }
  return false;
}

bool Run::nonempty_node(const Condition& c, std::uint32_t i, const Frame* f, NodeData* d) {
  ++p_.work.evaluations;
  const ConditionKind& kind = c.kind;
  switch (kind.tag()) {
    case ConditionKind::Tag::And: {
      // Every set the right side matches is consistent with the left's (F2),
      // so the chain is non-empty when, for some left set, the rest is.
      Spine spine = and_spine(std::get<ConditionKind::And>(kind.v));
      // The early exit recurses once per operand: a long chain is matched
      // whole instead, with the loop of full matching.
      if (spine.rights.size() > kChainRecursion) return !match(c, i, f)->empty();
      std::vector<const Condition*> parts{spine.first};
      parts.insert(parts.end(), spine.rights.begin(), spine.rights.end());
      return nonempty_chain(parts, 0, i, f);
    }
    case ConditionKind::Tag::Or: {
      const auto& n = std::get<ConditionKind::Or>(kind.v);
      return nonempty(*n.lhs, i, f) || nonempty(*n.rhs, i, f);
    }
    case ConditionKind::Tag::Formerly: {
      const auto& n = std::get<ConditionKind::Formerly>(kind.v);
      if (std::optional<bool> kept = kept_formerly(data(c, d), c, n, i, f, true)) return *kept;
      return formerly(n, i, f, true);
    }
    case ConditionKind::Tag::Previous: {
      const auto& n = std::get<ConditionKind::Previous>(kind.v);
      return i > 0 && within(window(n.within, i), i - 1) && nonempty(*n.body, i - 1, f);
    }
    case ConditionKind::Tag::Since: return !match(c, i, f)->empty();
    case ConditionKind::Tag::Predicate: return match_predicate(std::get<Predicate>(kind.v), i, f).has_value();
    case ConditionKind::Tag::Comparison: {
      const auto& cmp = std::get<ConditionKind::Comparison>(kind.v);
      if (std::optional<EqBinding> binding = interpreter::eval::binding_equality(reader(f), cmp)) {
        if (term_at(*binding->other, i, f)) return true;
      }
      return eval(c, i, f);
    }
    case ConditionKind::Tag::Exists: {
      const NameSet* vars = nullptr;
      if (const RelativizedOperator* op = bound_operator(c, d, f, vars)) return relativized(*d, c, *op, *vars, i, f);
      const auto& n = std::get<ConditionKind::Exists>(kind.v);
      Frame hidden{f, Frame::Kind::Hide, &n.binder.slot.name()};
      return nonempty(*n.body, i, &hidden);
    }
    case ConditionKind::Tag::Tp:
      return interpreter::eval::tp_holds(lookup(env_, f, std::get<ConditionKind::Tp>(kind.v).slot.name()), i);
    case ConditionKind::Tag::Not:
    case ConditionKind::Tag::Call:
    case ConditionKind::Tag::Param:
    case ConditionKind::Tag::Refinement: return !match_node(c, i, f)->empty();
  }
  invariant_failed("a condition kind outside its variant");
}

// --- full matching ----------------------------------------------------------

BListPtr Run::match(const Condition& c, std::uint32_t i, const Frame* f) {
  QUORREL_ASSERT(i < trace_.size(), "a timepoint is an index of the trace (index out of range)");
  NodeData& d = p_.nodes.cond(c);
  MemoKey k = key(&c, p_.info(d, c), i, Mode::Match, f);
  if (auto it = lists_.find(k); it != lists_.end()) return it->second;
  BListPtr out = match_node(c, i, f, &d);
  lists_.emplace(std::move(k), out);
  return out;
}

BListPtr Run::match_since(const ConditionKind::Since& n, std::uint32_t i, const Frame* f) {
  const Window w = window(n.within, i);
  auto out = std::make_shared<BList>();
  // Each anchor set a at j counts when lhs holds on (j, i] under f extended
  // by a. When lhs reads no name the anchor can bind, that is the same test
  // for every a, so one running flag serves every anchor and the scan stops
  // at its first failure.
  const bool shared = lhs_ignores_anchor(n);
  bool ok = true;  // lhs holds (under f) on (j, i]
  ++p_.work.kept_refused;
  std::optional<std::int64_t> low;
  // The anchor's candidates and where the lhs may fail (under any extension
  // of f), as for `since` above.
  Down down(since_steps(n, f), i);
  std::uint32_t tj;
  while (down.next(tj)) {
    ++p_.work.scanned;
    if (within(w, tj)) {
      BListPtr anchors = match(*n.anchor, tj, f);
      for (const BSet& a : anchors->sets()) {
        bool holds;
        if (shared || a.empty()) {
          holds = ok;
        } else {
          Frame ext{f, Frame::Kind::Bind, &a};
          holds = true;
          for (std::uint32_t k = tj + 1; k <= i && holds; ++k) holds = eval(*n.lhs, k, &ext);
        }
        if (holds) out->add(a);
      }
    } else if (none_within(w, tj, i, low)) {
      break;
    }
    if (tj == 0) break;
    if (ok && !eval(*n.lhs, tj, f)) {
      ok = false;
      if (shared) break;
    }
  }
  return out;
}

BListPtr Run::match_node(const Condition& c, std::uint32_t i, const Frame* f, NodeData* d) {
  ++p_.work.evaluations;
  const ConditionKind& kind = c.kind;
  switch (kind.tag()) {
    case ConditionKind::Tag::And: {
      Spine spine = and_spine(std::get<ConditionKind::And>(kind.v));
      BListPtr acc = match(*spine.first, i, f);
      for (const Condition* right : spine.rights) {
        if (acc->empty()) break;
        auto next = std::make_shared<BList>();
        for (const BSet& b : acc->sets()) {
          Frame ext{f, Frame::Kind::Bind, &b};
          BListPtr rights = match(*right, i, b.empty() ? f : &ext);
          for (const BSet& r : rights->sets()) {
            if (std::optional<BSet> combined = merge(b, r)) next->add(std::move(*combined));
          }
        }
        acc = std::move(next);
      }
      return acc;
    }
    case ConditionKind::Tag::Or: {
      const auto& n = std::get<ConditionKind::Or>(kind.v);
      BListPtr l = match(*n.lhs, i, f);
      BListPtr r = match(*n.rhs, i, f);
      if (r->empty()) return l;
      if (l->empty()) return r;
      auto out = std::make_shared<BList>(*l);
      for (const BSet& b : r->sets()) out->add(b);
      return out;
    }
    case ConditionKind::Tag::Formerly: {
      const auto& n = std::get<ConditionKind::Formerly>(kind.v);
      if (BListPtr kept = kept_formerly_matches(data(c, d), c, n, i, f)) return kept;
      const Window w = window(n.within, i);
      if (w.length < 0) return holds_list(false);
      ++p_.work.kept_refused;
      auto out = std::make_shared<BList>();
      Down down(cands(*n.body, f), i);
      (void)first_within(down, w, [&](std::uint32_t j) -> std::optional<bool> {
        for (const BSet& b : match(*n.body, j, f)->sets()) out->add(b);
        return std::nullopt;  // every timepoint within the window
      });
      return out;
    }
    case ConditionKind::Tag::Previous: {
      const auto& n = std::get<ConditionKind::Previous>(kind.v);
      if (i == 0 || !within(window(n.within, i), i - 1)) return holds_list(false);
      return match(*n.body, i - 1, f);
    }
    case ConditionKind::Tag::Since: {
      const auto& n = std::get<ConditionKind::Since>(kind.v);
      if (BListPtr kept = kept_since_matches(data(c, d), c, n, i, f)) return kept;
      return match_since(n, i, f);
    }
    case ConditionKind::Tag::Predicate: {
      std::optional<NewBindings> bound = match_predicate(std::get<Predicate>(kind.v), i, f);
      if (!bound) return holds_list(false);
      if (bound->empty()) return holds_list(true);
      auto out = std::make_shared<BList>();
      out->add(BSet(bound->begin(), bound->end()));
      return out;
    }
    case ConditionKind::Tag::Comparison: {
      const auto& cmp = std::get<ConditionKind::Comparison>(kind.v);
      if (std::optional<EqBinding> binding = interpreter::eval::binding_equality(reader(f), cmp)) {
        if (std::optional<Value> v = term_at(*binding->other, i, f)) {
          auto out = std::make_shared<BList>();
          out->add(BSet{{*binding->name, std::move(*v)}});
          return out;
        }
      }
      return holds_list(eval(c, i, f));
    }
    case ConditionKind::Tag::Exists: {
      const NameSet* vars = nullptr;
      if (const RelativizedOperator* op = bound_operator(c, d, f, vars)) {
        // Every name the scheme binds is one of its own `exists` binders,
        // which it removes, and its parts bind none: its matching is one
        // empty set or none.
        return holds_list(relativized(*d, c, *op, *vars, i, f));
      }
      const auto& n = std::get<ConditionKind::Exists>(kind.v);
      const std::string& name = n.binder.slot.name();
      Frame hidden{f, Frame::Kind::Hide, &name};
      BListPtr inner = match(*n.body, i, &hidden);
      auto out = std::make_shared<BList>();
      for (const BSet& b : inner->sets()) {
        BSet kept;
        for (const auto& pair : b) {
          if (pair.first != name) kept.push_back(pair);
        }
        out->add(std::move(kept));
      }
      return out;
    }
    case ConditionKind::Tag::Tp: {
      const std::string& name = std::get<ConditionKind::Tp>(kind.v).slot.name();
      std::optional<Value> now = interpreter::eval::tp_value(lookup(env_, f, name), i);
      if (!now) return holds_list(false);
      auto out = std::make_shared<BList>();
      out->add(BSet{{name, std::move(*now)}});
      return out;
    }
    case ConditionKind::Tag::Call:
    case ConditionKind::Tag::Param:
    case ConditionKind::Tag::Refinement: interpreter::eval::unexpanded_condition("match_occurrences", kind);
    case ConditionKind::Tag::Not: return holds_list(eval(c, i, f));
  }
  invariant_failed("a condition kind outside its variant");
}

}  // namespace quorrel::engine::fast::detail
