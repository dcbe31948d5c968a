// Builders of temporal conditions by hand, for tests and benchmarks, so a
// test reads like the tree it means:
//
//   formerly(and_(pred("P", {arg("a", var("x"))}), tp("t")), within(5))
//
// Every builder takes an optional span last (empty when left out), for the
// tests that check where things are. A window left out is `kWideWindow`,
// longer than any test trace. `pred(action, ...)` names the action
// A::"<action>" with kind "k" unless told otherwise.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "src/extension/temporal/ast.h"

namespace quorrel::extension::temporal::testing {

inline Span sp(std::uint64_t start, std::uint64_t end) { return Span{start, end}; }

template <typename K>
Condition cond(K kind, Span span = {}) {
  return Condition(ConditionKind{std::move(kind)}, span);
}

// ---- Windows

inline WithinClause within(std::int64_t value, TimeUnit unit = TimeUnit::Seconds) {
  return WithinClause{Interval{value, unit}};
}
inline constexpr std::int64_t kWideWindow = 1'000'000;  // seconds

// ---- Terms

inline Term var(std::string name) { return Term{Term::Var{std::move(name)}}; }
inline Term lng(std::int64_t v) { return Term{Term::Long{v}}; }
inline Term dec(std::string text) { return Term{Term::Decimal{std::move(text)}}; }
inline Term str(std::string text) { return Term{Term::String{std::move(text)}}; }
inline Term ctx(std::vector<std::string> path) { return Term{Term::ContextField{std::move(path)}}; }
inline Term scope(std::vector<std::string> path) { return Term{Term::ScopeField{std::move(path)}}; }
inline Term wild() { return Term{Term::Wildcard{}}; }
inline Term ent(std::string type, std::string id) { return Term{Term::Entity{std::move(type), std::move(id)}}; }

// ---- Predicates

inline NamedArg arg(std::string path, Term value) { return NamedArg{std::move(path), std::move(value)}; }

// `path::"action"::kind{ args }`.
inline Condition pred(std::vector<std::string> path, std::string action, std::string kind, std::vector<NamedArg> args,
                      Span span = {}) {
  Predicate p;
  p.action_path = std::move(path);
  p.action = std::move(action);
  p.kind = std::move(kind);
  p.args = std::move(args);
  p.span = span;
  return cond(std::move(p), span);
}
// `A::"action"::kind{ args }`.
inline Condition pred(std::string action, std::vector<NamedArg> args = {}, std::string kind = "k") {
  return pred({"A"}, std::move(action), std::move(kind), std::move(args));
}

// ---- Conditions

inline Condition and_(Condition a, Condition b, Span span = {}) {
  return cond(ConditionKind::And{Box<Condition>(std::move(a)), Box<Condition>(std::move(b))}, span);
}
inline Condition or_(Condition a, Condition b, Span span = {}) {
  return cond(ConditionKind::Or{Box<Condition>(std::move(a)), Box<Condition>(std::move(b))}, span);
}
inline Condition not_(Condition a, Span span = {}) {
  return cond(ConditionKind::Not{Box<Condition>(std::move(a))}, span);
}
// `left && right && ...` grouped to the left, every And with `span`.
inline Condition ands(std::vector<Condition> parts, Span span = {}) {
  Condition acc = std::move(parts.front());
  for (std::size_t i = 1; i < parts.size(); ++i) acc = and_(std::move(acc), std::move(parts[i]), span);
  return acc;
}

inline Condition formerly(Condition body, WithinClause w = within(kWideWindow), Span span = {}) {
  return cond(ConditionKind::Formerly{std::move(w), Box<Condition>(std::move(body))}, span);
}
inline Condition previous(Condition body, WithinClause w = within(kWideWindow), Span span = {}) {
  return cond(ConditionKind::Previous{std::move(w), Box<Condition>(std::move(body))}, span);
}
// `lhs since within w anchor`.
inline Condition since(Condition lhs, Condition anchor, WithinClause w = within(kWideWindow), Span span = {}) {
  return cond(ConditionKind::Since{Box<Condition>(std::move(lhs)), std::move(w), Box<Condition>(std::move(anchor))},
              span);
}

inline Condition cmp(Term a, CmpOp op, Term b, Span span = {}) {
  return cond(ConditionKind::Comparison{std::move(a), std::move(b), op}, span);
}
inline Condition eq(Term a, Term b, Span span = {}) { return cmp(std::move(a), CmpOp::Eq, std::move(b), span); }

// ---- Binders

inline BinderSlot slot(std::string name) { return BinderSlot{BinderSlot::Name{std::move(name)}}; }
inline Condition tp(std::string name, Span span = {}) { return cond(ConditionKind::Tp{slot(std::move(name))}, span); }
// A binder of a timepoint, or of the type named by `type_path`.
inline TypedBinder binder(std::string name, std::vector<std::string> type_path = {}) {
  Type type = type_path.empty() ? Type{Type::Timepoint{}} : Type{Type::Path{std::move(type_path)}};
  return TypedBinder{slot(std::move(name)), std::move(type)};
}
inline Condition exists(TypedBinder b, Condition body, Span span = {}) {
  return cond(ConditionKind::Exists{std::move(b), Box<Condition>(std::move(body))}, span);
}

inline Term count(std::vector<TypedBinder> binders, Condition where, Span span = {}) {
  AggExpr agg{AggExprKind{AggExprKind::Count{std::move(binders), Box<Condition>(std::move(where))}}, span};
  return Term{Term::Agg{Box<AggExpr>(std::move(agg))}};
}
inline Term sum(std::string var_name, std::vector<TypedBinder> binders, Condition where, Span span = {}) {
  AggExpr agg{
      AggExprKind{AggExprKind::Sum{slot(std::move(var_name)), std::move(binders), Box<Condition>(std::move(where))}},
      span};
  return Term{Term::Agg{Box<AggExpr>(std::move(agg))}};
}

// ---- Macro forms (before expansion)

inline Condition macro_call(std::string name, std::vector<CallArg> args, Span span = {}) {
  return cond(Call{std::move(name), std::move(args), span}, span);
}
inline Condition refinement(Condition body, std::vector<NamedArg> fields, Span span = {}) {
  return cond(ConditionKind::Refinement{Box<Condition>(std::move(body)), std::move(fields), span}, span);
}

// ---- Shapes the relativization writes

// `previous within w body` relativized to the requesting principal, `mu`
// being the condition on the principal's own events.
inline Condition relativized_previous(const Condition& mu, const Condition& body, WithinClause w) {
  Condition f1 = formerly(and_(body, tp("tj")), w);
  Condition f2 = formerly(and_(mu, tp("tk")), w);
  Condition e =
      exists(binder("tk"),
             ands({f2, f1, tp("ti"), cmp(var("tj"), CmpOp::Lt, var("tk")), cmp(var("tk"), CmpOp::Lt, var("ti"))}));
  return exists(binder("ti"),
                exists(binder("tj"), ands({tp("ti"), f1, cmp(var("tj"), CmpOp::Lt, var("ti")), not_(e)})));
}

// `lhs since within w anchor` relativized the same way (by counting the
// principal's own events since the anchor).
inline Condition relativized_since(const Condition& mu, const Condition& lhs, const Condition& anchor, WithinClause w) {
  Condition fa = formerly(and_(anchor, tp("tj")), w);
  Term ca = count({binder("ka")}, ands({formerly(and_(mu, tp("ka")), w), fa, tp("ti"),
                                        cmp(var("tj"), CmpOp::Lt, var("ka")), cmp(var("ka"), CmpOp::Le, var("ti"))}));
  Term cl = count({binder("kl")}, ands({formerly(ands({mu, lhs, tp("kl")}), w), fa, tp("ti"),
                                        cmp(var("tj"), CmpOp::Lt, var("kl")), cmp(var("kl"), CmpOp::Le, var("ti"))}));
  Condition chain =
      ands({tp("ti"), fa, eq(std::move(ca), var("na")), eq(std::move(cl), var("nl")), eq(var("na"), var("nl"))});
  return exists(binder("ti"),
                exists(binder("tj"), exists(binder("na", {"Long"}), exists(binder("nl", {"Long"}), std::move(chain)))));
}

}  // namespace quorrel::extension::temporal::testing
