// The analyses a program makes once per node: what a node reads of the
// environment (its free variables and request keys, F3 in valuation.h),
// whether it is cheap enough to evaluate without memoising, a predicate's
// lookups, and an aggregate's shape.
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/engine/kept_state.h"
#include "src/engine/program_state.h"
#include "src/engine/shapes.h"
#include "src/interpreter/condition_support.h"

namespace quorrel::engine::fast {

using detail::add_all;
using detail::NodeData;
using detail::NodeInfo;
using detail::NodeKind;
using detail::normalise;
using detail::PredInfo;
using detail::remove_name;
using detail::ShapeOf;
using interpreter::eval::aggregate_parts;
using interpreter::eval::AggregateParts;
using interpreter::eval::and_spine;
using interpreter::eval::Spine;
using interpreter::eval::split_dots;
using interpreter::eval::TermSource;
using temporal::AggExpr;
using temporal::Condition;
using temporal::ConditionKind;
using temporal::NamedArg;
using temporal::Predicate;
using temporal::Term;
using temporal::TypedBinder;

namespace {

// An aggregate anywhere in a term, even inside nested arrays, makes it not cheap. Every other term
// counts as cheap, including variables and request fields.
bool term_is_cheap(const Term& t) {
  if (t.is<Term::Agg>()) return false;
  if (const auto* array = t.get_if<Term::Array>()) {
    for (const Term& item : array->items) {
      if (!term_is_cheap(item)) return false;
    }
  }
  return true;
}

}  // namespace

// The shape is sought once, guarded by `has_shape`. That flag is set even when `shared_shape`
// finds nothing, so a failed search is not repeated and `d.shape` stays empty.
const std::optional<ShapeOf>& Program::State::shape(NodeData& d, const AggExpr& agg) {
  if (!d.has_shape) {
    if (std::optional<detail::Shape> shape = detail::shared_shape(agg, info(d, agg).vars)) {
      // A shape is had only by an aggregate whose where body is a
      // `formerly`.
      const auto& within = interpreter::eval::aggregate_parts(agg).body->kind.get_if<ConditionKind::Formerly>()->within;
      // The first aggregate of a text becomes its matcher. Later aggregates of the same text find
      // that entry and share it.
      const auto [made, _] = kept.shape_texts.try_emplace(std::move(shape->text), &agg);
      // The key pairs the address of the interned text with the window's length. Aggregates of one
      // text and one window therefore land on the same `window_keys` entry, and so on one cursor.
      const auto key = std::pair<const std::string*, std::int64_t>{&made->first, window(d, within)};
      d.shape = ShapeOf{&*kept.window_keys.try_emplace(key, made->second).first, shape->disjoint};
    }
    d.has_shape = true;
  }
  return d.shape;
}

// Built on the first call for a predicate node and reused after. `paths`, `request` and `literal`
// get exactly one entry per argument, in argument order. For a term that is neither a request term
// nor a literal, `request` and `literal` hold empty optionals.
PredInfo& Program::State::pred(const Predicate& p) {
  NodeData& d = nodes.node(&p, NodeKind::Predicate);
  if (!d.pred) {
    d.pred = std::make_unique<PredInfo>();
    d.pred->key = LogIndex::action_key(p.action_path, p.action, p.kind);
    for (const NamedArg& arg : p.args) {
      d.pred->paths.push_back(split_dots(arg.path));
      std::optional<std::uint32_t> number;
      std::optional<Value> literal;
      switch (interpreter::eval::term_source(arg.value)) {
        case TermSource::Request: number = requests.number(interpreter::eval::request_key(arg.value)); break;
        // A literal reads neither variables nor the request, so it is valued with a reader that
        // answers nothing.
        case TermSource::Literal: literal = interpreter::eval::term_value(detail::NoReader{}, arg.value); break;
        case TermSource::Var:
        case TermSource::Wildcard:
        case TermSource::Array:
        case TermSource::Unresolvable: break;
      }
      d.pred->request.push_back(number);
      d.pred->literal.push_back(std::move(literal));
    }
  }
  return *d.pred;
}

const std::string& Program::State::term_key(const Term& t) {
  NodeData& d = nodes.node(&t, NodeKind::Term);
  // Computed lazily, on the first lookup only.
  if (!d.term_key) d.term_key = std::make_unique<const std::string>(interpreter::eval::request_key(t));
  return *d.term_key;
}

// Appends names without deduplicating them; `make_info` normalises afterwards. An aggregate
// contributes what its own analysis found, with its bound names already removed.
void Program::State::term_names(const Term& t, NodeInfo& out) {
  if (const auto* var = t.get_if<Term::Var>()) {
    out.vars.push_back(var->name);
  } else if (t.is<Term::ContextField>() || t.is<Term::ScopeField>()) {
    out.request.push_back(term_key(t));
  } else if (const auto* array = t.get_if<Term::Array>()) {
    for (const Term& item : array->items) term_names(item, out);
  } else if (const auto* agg = t.get_if<Term::Agg>()) {
    const NodeInfo& inner = info(*agg->agg);
    add_all(out.vars, inner.vars);
    add_all(out.request, inner.request);
  }
}

// An aggregate without a body reads nothing. Otherwise it reads what its body reads, minus the
// plain-named binders it binds; slots with a sigil are not treated as bound names. `cheap` stays
// false.
const NodeInfo& Program::State::make_info(NodeData& d, const AggExpr& agg) {
  NodeInfo out;
  const AggregateParts parts = aggregate_parts(agg);
  if (parts.body) {
    out = info(*parts.body);
    for (const TypedBinder& b : *parts.binders) {
      if (!b.slot.has_sigil()) remove_name(out.vars, b.slot.name());
    }
  }
  d.info = std::move(out);
  d.has_info = true;
  return d.info;
}

const NodeInfo& Program::State::make_info(NodeData& d, const Condition& c) {
  NodeInfo out;
  const ConditionKind& kind = c.kind;
  // Each use resets `cheap` to the given value, then ANDs in every part's `cheap`. Names
  // accumulate across uses.
  auto add_parts = [&](std::initializer_list<const Condition*> parts, bool cheap) {
    out.cheap = cheap;
    for (const Condition* part : parts) {
      const NodeInfo& sub = info(*part);
      add_all(out.vars, sub.vars);
      add_all(out.request, sub.request);
      out.cheap = out.cheap && sub.cheap;
    }
  };
  switch (kind.tag()) {
    case ConditionKind::Tag::And: {
      Spine spine = and_spine(std::get<ConditionKind::And>(kind.v));
      out.cheap = true;
      // The first conjunct is appended to `rights`, so the loop covers every conjunct of the
      // flattened chain.
      spine.rights.push_back(spine.first);
      for (const Condition* part : spine.rights) {
        const NodeInfo& sub = info(*part);
        add_all(out.vars, sub.vars);
        add_all(out.request, sub.request);
        out.cheap = out.cheap && sub.cheap;
      }
      break;
    }
    case ConditionKind::Tag::Or: {
      const auto& node = std::get<ConditionKind::Or>(kind.v);
      add_parts({node.lhs.get(), node.rhs.get()}, true);
      break;
    }
    case ConditionKind::Tag::Not: {
      // A run of negations is stepped through to the first condition that is not a `Not`. For
      // example, `!!!x` reads what `x` reads and is cheap exactly when `x` is.
      const Condition* inner = &c;
      while (const auto* neg = inner->kind.get_if<ConditionKind::Not>()) inner = neg->inner.get();
      add_parts({inner}, true);
      break;
    }
    // Temporal operators pass `false`, so they are never cheap, and neither is anything that holds
    // them.
    case ConditionKind::Tag::Formerly: add_parts({std::get<ConditionKind::Formerly>(kind.v).body.get()}, false); break;
    case ConditionKind::Tag::Previous: add_parts({std::get<ConditionKind::Previous>(kind.v).body.get()}, false); break;
    case ConditionKind::Tag::Since: {
      const auto& node = std::get<ConditionKind::Since>(kind.v);
      add_parts({node.lhs.get(), node.anchor.get()}, false);
      break;
    }
    case ConditionKind::Tag::Predicate:
      for (const NamedArg& arg : std::get<Predicate>(kind.v).args) term_names(arg.value, out);
      out.cheap = true;
      break;
    case ConditionKind::Tag::Comparison: {
      const auto& node = std::get<ConditionKind::Comparison>(kind.v);
      term_names(node.lhs, out);
      term_names(node.rhs, out);
      out.cheap = term_is_cheap(node.lhs) && term_is_cheap(node.rhs);
      break;
    }
    case ConditionKind::Tag::Exists: {
      const auto& node = std::get<ConditionKind::Exists>(kind.v);
      if (d.op) {
        // A relativized operator's scheme is built from its parts and names
        // it binds itself: when it binds none that they read (Operators::Use),
        // it reads what they read. Found from them, its own nodes (some
        // forty, as many in each field) are met only if a call evaluates
        // the scheme as written.
        std::optional<detail::Operators::Use>& use = operators.uses[*d.op];
        // The operator's use is computed once and then cached in `operators.uses`.
        if (!use) use = operator_use(*d.op);
        if (use->usable) {
          const RelativizedOperator& op = operators.list[*d.op];
          // Vars and request keys accumulate over both calls. `out.cheap` is then forced false,
          // because `add_parts` would otherwise leave the value from the last call.
          add_parts({op.own.get(), op.held.get()}, false);
          if (op.lhs) add_parts({op.lhs->get()}, false);
          out.cheap = false;
          break;
        }
      }
      add_parts({node.body.get()}, false);
      // The binder is removed only after the body's names have been added, so a body that reads
      // the bound name does not pass it up as free.
      if (!node.binder.slot.has_sigil()) remove_name(out.vars, node.binder.slot.name());
      break;
    }
    case ConditionKind::Tag::Tp: {
      const auto& node = std::get<ConditionKind::Tp>(kind.v);
      // `tp` names its slot, so the name is recorded as read unless the slot has a sigil.
      if (!node.slot.has_sigil()) out.vars.push_back(node.slot.name());
      out.cheap = true;
      break;
    }
    case ConditionKind::Tag::Call:
    case ConditionKind::Tag::Param:
    case ConditionKind::Tag::Refinement: break;
  }
  // Call, Param and Refinement read nothing: reaching them stops the call.
  normalise(out.vars);
  normalise(out.request);
  d.info = std::move(out);
  d.has_info = true;
  return d.info;
}

}  // namespace quorrel::engine::fast
