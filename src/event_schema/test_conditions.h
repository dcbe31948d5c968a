// Test-only builders of temporal conditions and derived events, so that the
// tests of pins, validation and relativization read like the trees they mean.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "src/event_schema/derive.h"
#include "src/extension/temporal/ast.h"

namespace quorrel::event_schema::testing {

using extension::temporal::Condition;
using extension::temporal::ConditionKind;
using extension::temporal::Term;

// Spans are only attached by these builders and never read by them, so tests can pass any numbers.
inline Span sp(std::uint64_t start, std::uint64_t end) { return Span{start, end}; }

// Wraps any alternative of ConditionKind (a Predicate, an And, a Call and so on) into a Condition
// with the given span; every Condition builder below ends here.
template <typename K>
Condition cond(K kind, Span span) {
  return Condition(ConditionKind{std::move(kind)}, span);
}

// The bound defaults to hours, so within(1) means one hour.
inline extension::temporal::WithinClause within(std::int64_t value, extension::temporal::TimeUnit unit = extension::temporal::TimeUnit::Hours) {
  return extension::temporal::WithinClause{extension::temporal::Interval{value, unit}};
}

// The span is stored twice, on the Predicate itself and on the Condition that wraps it, so both
// carry the same location.
inline Condition pred(std::vector<std::string> path, std::string action, std::string kind,
                      std::vector<extension::temporal::NamedArg> args, Span span) {
  extension::temporal::Predicate p;
  p.action_path = std::move(path);
  p.action = std::move(action);
  p.kind = std::move(kind);
  p.args = std::move(args);
  p.span = span;
  return cond(std::move(p), span);
}

// The path is one dotted string such as "input.q"; validation splits it on dots to walk down
// nested field groups.
inline extension::temporal::NamedArg arg(std::string path, Term value) {
  return extension::temporal::NamedArg{std::move(path), std::move(value)};
}
// Unlike arg's dotted string, scope and ctx take the path already split into segments.
inline Term scope(std::vector<std::string> path) { return Term{Term::ScopeField{std::move(path)}}; }
inline Term ctx(std::vector<std::string> path) { return Term{Term::ContextField{std::move(path)}}; }
inline Term var(std::string name) { return Term{Term::Var{std::move(name)}}; }
inline Term lng(std::int64_t v) { return Term{Term::Long{v}}; }

// The connectives box their operands, so the builders take conditions by value and move them into
// the tree; a caller that reuses a condition passes a copy.
inline Condition and_(Condition a, Condition b, Span span) {
  return cond(ConditionKind::And{Box<Condition>(std::move(a)), Box<Condition>(std::move(b))}, span);
}
inline Condition or_(Condition a, Condition b, Span span) {
  return cond(ConditionKind::Or{Box<Condition>(std::move(a)), Box<Condition>(std::move(b))}, span);
}
inline Condition not_(Condition a, Span span) {
  return cond(ConditionKind::Not{Box<Condition>(std::move(a))}, span);
}
// formerly and previous take the window first and the body second.
inline Condition formerly(extension::temporal::WithinClause w, Condition body, Span span) {
  return cond(ConditionKind::Formerly{std::move(w), Box<Condition>(std::move(body))}, span);
}
inline Condition previous(extension::temporal::WithinClause w, Condition body, Span span) {
  return cond(ConditionKind::Previous{std::move(w), Box<Condition>(std::move(body))}, span);
}
// The held condition comes first, then the window, then the anchor; validation walks lhs before
// anchor.
inline Condition since(Condition lhs, extension::temporal::WithinClause w, Condition anchor, Span span) {
  return cond(ConditionKind::Since{Box<Condition>(std::move(lhs)), std::move(w),
                                   Box<Condition>(std::move(anchor))},
              span);
}
inline Condition cmp(Term a, extension::temporal::CmpOp op, Term b, Span span) {
  return cond(ConditionKind::Comparison{std::move(a), std::move(b), op}, span);
}
// A Tp condition binds a named slot and holds no predicate.
inline Condition tp(std::string name, Span span) {
  return cond(ConditionKind::Tp{extension::temporal::BinderSlot{extension::temporal::BinderSlot::Name{std::move(name)}}}, span);
}
// An empty type_path yields the Timepoint type, so binder("k") is a timepoint binder while
// binder("x", {"User"}) is typed by the path User.
inline extension::temporal::TypedBinder binder(std::string name, std::vector<std::string> type_path = {}) {
  extension::temporal::Type type = type_path.empty() ? extension::temporal::Type{extension::temporal::Type::Timepoint{}}
                                   : extension::temporal::Type{extension::temporal::Type::Path{std::move(type_path)}};
  return extension::temporal::TypedBinder{extension::temporal::BinderSlot{extension::temporal::BinderSlot::Name{std::move(name)}}, std::move(type)};
}
inline Condition exists(extension::temporal::TypedBinder b, Condition body, Span span) {
  return cond(ConditionKind::Exists{std::move(b), Box<Condition>(std::move(body))}, span);
}
// count and sum return a Term rather than a Condition, so they belong inside cmp; the span is
// stored on the AggExpr only, and the Term carries none of its own.
inline Term count(std::vector<extension::temporal::TypedBinder> binders, Condition where, Span span) {
  extension::temporal::AggExpr agg{extension::temporal::AggExprKind{extension::temporal::AggExprKind::Count{std::move(binders),
                                                      Box<Condition>(std::move(where))}},
                 span};
  return Term{Term::Agg{Box<extension::temporal::AggExpr>(std::move(agg))}};
}
// The summed variable is a binder slot kept apart from the binders list, as in sum("v",
// {binder("v", {"Long"})}, body, span).
inline Term sum(std::string var_name, std::vector<extension::temporal::TypedBinder> binders, Condition where,
                Span span) {
  extension::temporal::AggExpr agg{extension::temporal::AggExprKind{extension::temporal::AggExprKind::Sum{extension::temporal::BinderSlot{extension::temporal::BinderSlot::Name{var_name}},
                                                    std::move(binders),
                                                    Box<Condition>(std::move(where))}},
                 span};
  return Term{Term::Agg{Box<extension::temporal::AggExpr>(std::move(agg))}};
}
// The Call keeps its own copy of the span as well as the Condition's.
inline Condition macro_call(std::string name, std::vector<extension::temporal::CallArg> args, Span span) {
  return cond(extension::temporal::Call{std::move(name), std::move(args), span}, span);
}
// The Refinement records the span as well as the Condition.
inline Condition refinement(Condition body, std::vector<extension::temporal::NamedArg> fields, Span span) {
  return cond(ConditionKind::Refinement{Box<Condition>(std::move(body)), std::move(fields), span},
              span);
}

// `left && right && ...` grouped to the left, every And with `span`.
inline Condition ands(std::vector<Condition> parts, Span span) {
  // parts must hold at least one condition, since the first becomes the accumulator; for {a, b, c}
  // the loop yields and_(and_(a, b, span), c, span).
  Condition acc = std::move(parts.front());
  for (std::size_t i = 1; i < parts.size(); ++i) acc = and_(std::move(acc), std::move(parts[i]), span);
  return acc;
}

// The three values pass straight through in Pin's member order.
inline Pin make_pin(std::vector<std::string> field, std::vector<std::string> source, bool is_context) {
  return Pin{std::move(field), std::move(source), is_context};
}

// A record nests a whole FieldMap, so its entries can themselves be records, leaves or entity-type
// lists.
inline DerivedFieldNode leaf(std::string type) {
  return DerivedFieldNode{DerivedFieldNode::Leaf{std::move(type)}};
}
inline DerivedFieldNode entity_types(std::vector<std::string> names) {
  return DerivedFieldNode{DerivedFieldNode::EntityTypes{std::move(names)}};
}
inline DerivedFieldNode record(FieldMap fields) {
  return DerivedFieldNode{DerivedFieldNode::Record{Box<FieldMap>(std::move(fields))}};
}

// fields defaults to empty and decision to false, so event(path, action, kind, {}) declares an
// event with no fields.
inline DerivedEvent event(std::vector<std::string> path, std::string action, std::string kind,
                          std::vector<Pin> pins, FieldMap fields = {}, bool decision = false) {
  return DerivedEvent{std::move(path), std::move(action), std::move(kind), std::move(pins),
                      std::move(fields), decision};
}

}  // namespace quorrel::event_schema::testing
