#include "src/engine/shapes.h"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "src/interpreter/condition_support.h"

namespace quorrel::engine::fast::detail {

namespace {

using interpreter::eval::aggregate_parts;
using temporal::AggExpr;
using temporal::AggExprKind;
using temporal::Condition;
using temporal::ConditionKind;
using temporal::Term;
using temporal::TypedBinder;

// Writes the shape text of an aggregate: every node as a tag followed by its
// parts, strings length-prefixed, lists count-prefixed, so that distinct
// trees give distinct texts. Recursion follows the condition's nesting,
// which the parser bounds; `&&` chains and runs of `!` are walked with
// loops.
class ShapeWriter {
 public:
  // `parameters`: terms written as a mark in place of their values;
  // `windows`: `formerly` and `since` nodes whose windows are written as a
  // mark.
  explicit ShapeWriter(std::span<const std::string> free, std::span<const Term* const> parameters = {},
                       std::span<const Condition* const> windows = {})
      : free_(free), parameters_(parameters), windows_(windows) {}

  // Each writer returns false when the tree holds a part that has no shape
  // (an unexpanded macro or a window parameter).
  bool agg(const AggExpr& agg) {
    if (!head(agg)) return false;
    if (const auto* sum = agg.kind.get_if<AggExprKind::Sum>()) return condition(*sum->body);
    return condition(*std::get<AggExprKind::Count>(agg.kind.v).body);
  }
  // An aggregate without its body: its kind, summed name and binders.
  bool head(const AggExpr& agg) {
    if (const auto* sum = agg.kind.get_if<AggExprKind::Sum>()) {
      tag('S');
      return slot(sum->var) && binders(sum->binders);
    }
    if (const auto* count = agg.kind.get_if<AggExprKind::Count>()) {
      tag('N');
      return binders(count->binders);
    }
    return false;
  }
  // The free names, in order.
  void free_names() {
    tag('V');
    number(free_.size());
    for (const std::string& n : free_) text(n);
  }

  bool binders(const std::vector<TypedBinder>& list) {
    number(list.size());
    for (const TypedBinder& b : list) {
      if (!slot(b.slot)) return false;
      text(b.ty.render());
    }
    return true;
  }

  // A `formerly` or `since` node without its own window.
  bool history(const Condition& c) {
    tag('H');
    if (const auto* n = c.kind.get_if<ConditionKind::Formerly>()) {
      tag('F');
      return condition(*n->body);
    }
    if (const auto* n = c.kind.get_if<ConditionKind::Since>()) {
      tag('U');
      return condition(*n->lhs) && condition(*n->anchor);
    }
    return false;
  }

  // A relativized operator without its own window: its kind and parts.
  bool scheme(const RelativizedOperator& op) {
    tag('R');
    tag(op.kind == RelativizedOperator::Kind::Previous ? 'P' : 'U');
    if (!condition(*op.held) || !condition(*op.own)) return false;
    if (!op.lhs) {
      tag('-');
      return true;
    }
    tag('+');
    return condition(**op.lhs);
  }

  // The parts A and X of a `formerly W (A && !(formerly V X))` node.
  bool gap(const Condition& required, const Condition& marker) {
    tag('G');
    return condition(required) && condition(marker);
  }

  bool condition(const Condition& c) {
    // A tree whose text grows past the limit is one that repeats a shared
    // part (the relativized schemes are graphs, and nested ones would be
    // written out exponentially often): it gets no text, and its node keeps
    // its own state. The texts of the conditions people write, and of the
    // schemes of unnested operators, are some hundreds of bytes.
    if (out_.size() > kLongestText) return false;
    switch (c.kind.tag()) {
      case ConditionKind::Tag::And: {
        interpreter::eval::Spine spine = interpreter::eval::and_spine(std::get<ConditionKind::And>(c.kind.v));
        tag('&');
        number(spine.rights.size() + 1);
        if (!condition(*spine.first)) return false;
        for (const Condition* part : spine.rights) {
          if (!condition(*part)) return false;
        }
        return true;
      }
      case ConditionKind::Tag::Or: {
        const auto& n = std::get<ConditionKind::Or>(c.kind.v);
        tag('|');
        return condition(*n.lhs) && condition(*n.rhs);
      }
      case ConditionKind::Tag::Not: {
        const Condition* inner = &c;
        std::size_t run = 0;
        while (const auto* neg = inner->kind.get_if<ConditionKind::Not>()) {
          inner = neg->inner.get();
          ++run;
        }
        tag('!');
        number(run);
        return condition(*inner);
      }
      case ConditionKind::Tag::Formerly: {
        const auto& n = std::get<ConditionKind::Formerly>(c.kind.v);
        tag('F');
        if (std::ranges::find(windows_, &c) != windows_.end()) {
          tag('?');
          return condition(*n.body);
        }
        return within(n.within) && condition(*n.body);
      }
      case ConditionKind::Tag::Previous: {
        const auto& n = std::get<ConditionKind::Previous>(c.kind.v);
        tag('P');
        return within(n.within) && condition(*n.body);
      }
      case ConditionKind::Tag::Since: {
        const auto& n = std::get<ConditionKind::Since>(c.kind.v);
        tag('U');
        if (std::ranges::find(windows_, &c) != windows_.end()) {
          tag('?');
          return condition(*n.lhs) && condition(*n.anchor);
        }
        return within(n.within) && condition(*n.lhs) && condition(*n.anchor);
      }
      case ConditionKind::Tag::Predicate: {
        const auto& p = std::get<temporal::Predicate>(c.kind.v);
        tag('E');
        number(p.action_path.size());
        for (const std::string& segment : p.action_path) text(segment);
        text(p.action);
        text(p.kind);
        number(p.args.size());
        for (const temporal::NamedArg& arg : p.args) {
          text(arg.path);
          if (!term(arg.value)) return false;
        }
        return true;
      }
      case ConditionKind::Tag::Comparison: {
        const auto& n = std::get<ConditionKind::Comparison>(c.kind.v);
        tag('C');
        number(static_cast<std::size_t>(n.op));
        return term(n.lhs) && term(n.rhs);
      }
      case ConditionKind::Tag::Exists: {
        const auto& n = std::get<ConditionKind::Exists>(c.kind.v);
        tag('X');
        if (!slot(n.binder.slot)) return false;
        text(n.binder.ty.render());
        return condition(*n.body);
      }
      case ConditionKind::Tag::Tp: tag('T'); return slot(std::get<ConditionKind::Tp>(c.kind.v).slot);
      case ConditionKind::Tag::Call:
      case ConditionKind::Tag::Param:
      case ConditionKind::Tag::Refinement: return false;
    }
    return false;
  }

  bool term(const Term& t) {
    if (std::ranges::find(parameters_, &t) != parameters_.end()) {
      tag('?');
      return true;
    }
    switch (t.tag()) {
      case Term::Tag::Long:
        tag('l');
        number(static_cast<std::size_t>(std::get<Term::Long>(t.v).value));
        return true;
      case Term::Tag::Decimal:
        tag('d');
        text(std::get<Term::Decimal>(t.v).text);
        return true;
      case Term::Tag::String:
        tag('s');
        text(std::get<Term::String>(t.v).value);
        return true;
      case Term::Tag::Bool: tag(std::get<Term::Bool>(t.v).value ? 't' : 'f'); return true;
      case Term::Tag::ContextField:
        tag('c');
        path(std::get<Term::ContextField>(t.v).path);
        return true;
      case Term::Tag::ScopeField:
        tag('p');
        path(std::get<Term::ScopeField>(t.v).path);
        return true;
      case Term::Tag::Var:
        tag('v');
        name(std::get<Term::Var>(t.v).name);
        return true;
      case Term::Tag::Wildcard: tag('w'); return true;
      case Term::Tag::Array: {
        const auto& items = std::get<Term::Array>(t.v).items;
        tag('a');
        number(items.size());
        for (const Term& item : items) {
          if (!term(item)) return false;
        }
        return true;
      }
      case Term::Tag::Agg: tag('g'); return agg(*std::get<Term::Agg>(t.v).agg);
      case Term::Tag::Entity: {
        const auto& e = std::get<Term::Entity>(t.v);
        tag('e');
        text(e.entity_type);
        text(e.id);
        return true;
      }
      case Term::Tag::Param:
      case Term::Tag::BinderRef: return false;
    }
    return false;
  }

  std::string take() && { return std::move(out_); }

 private:
  bool slot(const temporal::BinderSlot& s) {
    if (s.has_sigil()) return false;
    name(s.name());
    return true;
  }
  bool within(const temporal::WithinClause& w) {
    const auto* interval = std::get_if<temporal::Interval>(&w.v);
    if (!interval) return false;
    number(static_cast<std::size_t>(interpreter::eval::window_length(w)));
    return true;
  }
  void path(const std::vector<std::string>& segments) {
    number(segments.size());
    for (const std::string& segment : segments) text(segment);
  }
  // A free name as itself, any other by the order of its first appearance.
  void name(const std::string& n) {
    if (std::binary_search(free_.begin(), free_.end(), n)) {
      tag('=');
      text(n);
      return;
    }
    auto [at, fresh] = numbers_.try_emplace(n, numbers_.size());
    tag('#');
    number(at->second);
  }
  void tag(char c) { out_ += c; }
  void number(std::size_t n) {
    out_ += std::to_string(n);
    out_ += ';';
  }
  void text(std::string_view s) {
    number(s.size());
    out_ += s;
  }

  static constexpr std::size_t kLongestText = std::size_t{1} << 16;

  std::span<const std::string> free_;
  std::span<const Term* const> parameters_;
  std::span<const Condition* const> windows_;
  std::unordered_map<std::string, std::size_t> numbers_;
  std::string out_;
};

}  // namespace

std::optional<Shape> shared_shape(const AggExpr& agg, std::span<const std::string> free) {
  const interpreter::eval::AggregateParts parts = aggregate_parts(agg);
  if (!parts.body) return std::nullopt;
  const auto* formerly = parts.body->kind.get_if<ConditionKind::Formerly>();
  if (!formerly) return std::nullopt;
  // The window is left out: that is what the sharing aggregates differ in.
  const Condition& x = *formerly->body;
  ShapeWriter writer(free);
  if (!writer.head(agg) || !writer.condition(x)) return std::nullopt;
  writer.free_names();
  Shape out{std::move(writer).take(), false};
  // A `tp` of a for-binder at the top of the formerly's body.
  std::vector<const Condition*> conjuncts{&x};
  if (const auto* conj = x.kind.get_if<ConditionKind::And>()) {
    interpreter::eval::Spine spine = interpreter::eval::and_spine(*conj);
    conjuncts = std::move(spine.rights);
    conjuncts.push_back(spine.first);
  }
  for (const Condition* part : conjuncts) {
    const auto* tp = part->kind.get_if<ConditionKind::Tp>();
    if (!tp || tp->slot.has_sigil()) continue;
    for (const TypedBinder& b : *parts.binders) {
      if (!b.slot.has_sigil() && b.slot.name() == tp->slot.name()) out.disjoint = true;
    }
  }
  return out;
}

std::optional<std::string> shared_text(const Condition& c, std::span<const std::string> free) {
  ShapeWriter writer(free);
  if (!writer.condition(c)) return std::nullopt;
  writer.free_names();
  return std::move(writer).take();
}

std::optional<std::string> history_text(const Condition& c, std::span<const std::string> free,
                                        std::span<const Term* const> parameters,
                                        std::span<const Condition* const> windows) {
  ShapeWriter writer(free, parameters, windows);
  if (!writer.history(c)) return std::nullopt;
  writer.free_names();
  return std::move(writer).take();
}

std::optional<std::string> operator_text(const RelativizedOperator& op, std::span<const std::string> free,
                                         std::span<const Term* const> parameters,
                                         std::span<const Condition* const> windows) {
  ShapeWriter writer(free, parameters, windows);
  if (!writer.scheme(op)) return std::nullopt;
  writer.free_names();
  return std::move(writer).take();
}

std::optional<std::string> gap_text(const Condition& required, const Condition& marker,
                                    std::span<const std::string> free, std::span<const Term* const> parameters) {
  ShapeWriter writer(free, parameters);
  if (!writer.gap(required, marker)) return std::nullopt;
  writer.free_names();
  return std::move(writer).take();
}

}  // namespace quorrel::engine::fast::detail
