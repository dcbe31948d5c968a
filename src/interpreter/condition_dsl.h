// Builders of temporal conditions by hand, for the evaluator's tests and
// benchmarks: `And(Pred("P", {Arg("a", Var("x"))}), Tp("t"))` and so on. A
// predicate built by Pred names the action A::"<action>" with kind "k" unless
// told otherwise. Every node gets an empty span.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "src/extension/temporal/ast.h"

namespace quorrel::interpreter::eval::dsl {

using quorrel::extension::temporal::CmpOp;
using quorrel::extension::temporal::Condition;
using quorrel::extension::temporal::ConditionKind;
using quorrel::extension::temporal::Term;
using quorrel::extension::temporal::TimeUnit;

// Every builder below goes through here, so every node it makes has an empty span and none can be
// used to test where things are.
inline Condition node(ConditionKind kind) { return Condition(std::move(kind), {}); }

// Each operand is moved into its own Box. Or and Not build their nodes the same way.
inline Condition And(Condition a, Condition b) {
  return node(ConditionKind{ConditionKind::And{Box<Condition>(std::move(a)), Box<Condition>(std::move(b))}});
}
inline Condition Or(Condition a, Condition b) {
  return node(ConditionKind{ConditionKind::Or{Box<Condition>(std::move(a)), Box<Condition>(std::move(b))}});
}
inline Condition Not(Condition a) { return node(ConditionKind{ConditionKind::Not{Box<Condition>(std::move(a))}}); }

// The unit defaults to seconds, so within(5) is a five-second window. Formerly, Previous and Since
// take it as their last argument.
inline quorrel::extension::temporal::WithinClause within(std::int64_t value, TimeUnit unit = TimeUnit::Seconds) {
  return quorrel::extension::temporal::WithinClause{quorrel::extension::temporal::Interval{value, unit}};
}
// The default window for Formerly, Previous and Since when the caller gives none.
inline constexpr std::int64_t kLong = 1'000'000;  // a window longer than every test trace

inline Condition Formerly(Condition body, quorrel::extension::temporal::WithinClause w = within(kLong)) {
  return node(ConditionKind{ConditionKind::Formerly{w, Box<Condition>(std::move(body))}});
}
inline Condition Previous(Condition body, quorrel::extension::temporal::WithinClause w = within(kLong)) {
  return node(ConditionKind{ConditionKind::Previous{w, Box<Condition>(std::move(body))}});
}
// The arguments come as lhs then anchor, but the node stores lhs, window, anchor. So Since(a, b,
// w) means `a since within w b`.
inline Condition Since(Condition lhs, Condition anchor, quorrel::extension::temporal::WithinClause w = within(kLong)) {
  return node(ConditionKind{
      ConditionKind::Since{Box<Condition>(std::move(lhs)), w, Box<Condition>(std::move(anchor))}});
}

inline Term Var(std::string name) { return Term{Term::Var{std::move(name)}}; }
inline Term Lit(std::int64_t n) { return Term{Term::Long{n}}; }
// The decimal is kept as its text and is not parsed here.
inline Term Dec(std::string text) { return Term{Term::Decimal{std::move(text)}}; }
inline Term Str(std::string text) { return Term{Term::String{std::move(text)}}; }
// Each path segment is its own string, so Ctx({"a", "b"}) stands for context.a.b.
inline Term Ctx(std::vector<std::string> path) { return Term{Term::ContextField{std::move(path)}}; }
inline Term ScopeF(std::vector<std::string> path) { return Term{Term::ScopeField{std::move(path)}}; }
inline Term Wild() { return Term{Term::Wildcard{}}; }
inline Term Ent(std::string type, std::string id) { return Term{Term::Entity{std::move(type), std::move(id)}}; }

// P(a: x, ...) is the predicate A::"P"::k with those field bindings.
inline Condition Pred(std::string action, std::vector<quorrel::extension::temporal::NamedArg> args = {}, std::string kind = "k") {
  // The action path is always {"A"} and the span is empty. For example, Pred("P", {Arg("a",
  // Var("x"))}) builds A::"P"::k with field a bound to variable x.
  return node(ConditionKind{quorrel::extension::temporal::Predicate{{"A"}, std::move(action), std::move(kind), std::move(args), {}}});
}
inline quorrel::extension::temporal::NamedArg Arg(std::string path, Term value) { return quorrel::extension::temporal::NamedArg{std::move(path), std::move(value)}; }

inline Condition Cmp(Term lhs, CmpOp op, Term rhs) {
  return node(ConditionKind{ConditionKind::Comparison{std::move(lhs), std::move(rhs), op}});
}
inline Condition Eq(Term lhs, Term rhs) { return Cmp(std::move(lhs), CmpOp::Eq, std::move(rhs)); }

inline quorrel::extension::temporal::BinderSlot Slot(std::string name) { return quorrel::extension::temporal::BinderSlot{quorrel::extension::temporal::BinderSlot::Name{std::move(name)}}; }
// Without the flag, the binder is typed by the path {"Long"}. With timepoint set to true, it is
// typed Timepoint. Exists uses the Long form and ExistsTp the Timepoint form.
inline quorrel::extension::temporal::TypedBinder Binder(std::string name, bool timepoint = false) {
  quorrel::extension::temporal::Type ty = timepoint ? quorrel::extension::temporal::Type{quorrel::extension::temporal::Type::Timepoint{}} : quorrel::extension::temporal::Type{quorrel::extension::temporal::Type::Path{{"Long"}}};
  return quorrel::extension::temporal::TypedBinder{Slot(std::move(name)), std::move(ty)};
}
inline Condition Exists(std::string name, Condition body) {
  return node(ConditionKind{ConditionKind::Exists{Binder(std::move(name)), Box<Condition>(std::move(body))}});
}
inline Condition Tp(std::string name) { return node(ConditionKind{ConditionKind::Tp{Slot(std::move(name))}}); }

// The aggregate node gets an empty span, like every node built here. The binders are what the
// aggregate ranges over, under the condition body.
inline Term Count(std::vector<quorrel::extension::temporal::TypedBinder> binders, Condition body) {
  quorrel::extension::temporal::AggExpr agg{quorrel::extension::temporal::AggExprKind{quorrel::extension::temporal::AggExprKind::Count{std::move(binders), Box<Condition>(std::move(body))}}, {}};
  return Term{Term::Agg{Box<quorrel::extension::temporal::AggExpr>(std::move(agg))}};
}
// `var` names the slot being summed. It is kept apart from the binders list.
inline Term Sum(std::string var, std::vector<quorrel::extension::temporal::TypedBinder> binders, Condition body) {
  quorrel::extension::temporal::AggExpr agg{quorrel::extension::temporal::AggExprKind{quorrel::extension::temporal::AggExprKind::Sum{Slot(std::move(var)), std::move(binders),
                                                    Box<Condition>(std::move(body))}},
                 {}};
  return Term{Term::Agg{Box<quorrel::extension::temporal::AggExpr>(std::move(agg))}};
}

// A left-grouped conjunction of a non-empty list.
inline Condition Ands(std::vector<Condition> items) {
  // Items are grouped to the left: Ands({a, b, c}) gives And(And(a, b), c), and a single item
  // comes back unwrapped. The loop starts at 1 because the front item seeds the chain.
  Condition out = std::move(items.front());
  for (std::size_t k = 1; k < items.size(); ++k) out = And(std::move(out), std::move(items[k]));
  return out;
}
inline Condition ExistsTp(std::string name, Condition body) {
  return node(ConditionKind{ConditionKind::Exists{Binder(std::move(name), true), Box<Condition>(std::move(body))}});
}
// Takes two variable names and compares them as Var terms. The relativized shapes below use it for
// their timepoint orderings.
inline Condition VarCmp(const char* a, CmpOp op, const char* b) { return Cmp(Var(a), op, Var(b)); }

// `previous within w body` as the relativization to the requesting principal
// writes it, with `mu` the own-event condition.
inline Condition RelativizedPrevious(const Condition& mu, const Condition& body, quorrel::extension::temporal::WithinClause w) {
  // f1 says body held at some timepoint tj inside the window. The same f1 is reused in the inner
  // and outer conjunctions below.
  Condition f1 = Formerly(And(body, Tp("tj")), w);
  Condition f2 = Formerly(And(mu, Tp("tk")), w);
  // e holds when some own event tk (mu at tk) lies strictly between tj and ti.
  Condition e = ExistsTp("tk", Ands({f2, f1, Tp("ti"), VarCmp("tj", CmpOp::Lt, "tk"),
                                      VarCmp("tk", CmpOp::Lt, "ti")}));
  // The result reads as follows. At the current point ti there is an earlier tj where body held,
  // and no own event falls strictly between tj and ti. So body must have held at the principal's
  // last own event before now, not merely at some earlier time.
  return ExistsTp("ti", ExistsTp("tj", Ands({Tp("ti"), f1, VarCmp("tj", CmpOp::Lt, "ti"), Not(e)})));
}

// `lhs since within w anchor` as the relativization writes it (by counting
// own events since the anchor).
inline Condition RelativizedSince(const Condition& mu, const Condition& lhs, const Condition& anchor,
                                  quorrel::extension::temporal::WithinClause w) {
  // fa fixes the anchor at timepoint tj inside the window. Both counts and the final chain share
  // this tj.
  Condition fa = Formerly(And(anchor, Tp("tj")), w);
  // ca counts own events ka with tj < ka <= ti, that is, every own event after the anchor up to
  // and including now.
  Term ca = Count({Binder("ka", true)},
                  Ands({Formerly(And(mu, Tp("ka")), w), fa, Tp("ti"), VarCmp("tj", CmpOp::Lt, "ka"),
                        VarCmp("ka", CmpOp::Le, "ti")}));
  // cl counts the same own events, but only those where lhs also held. So cl never exceeds ca.
  Term cl = Count({Binder("kl", true)},
                  Ands({Formerly(Ands({mu, lhs, Tp("kl")}), w), fa, Tp("ti"),
                        VarCmp("tj", CmpOp::Lt, "kl"), VarCmp("kl", CmpOp::Le, "ti")}));
  // Requiring na = nl means every own event since the anchor satisfied lhs. For example, three own
  // events with lhs true at only two of them give na = 3 and nl = 2, and the chain fails.
  Condition chain = Ands({Tp("ti"), fa, Eq(std::move(ca), Var("na")), Eq(std::move(cl), Var("nl")),
                          Eq(Var("na"), Var("nl"))});
  // ti and tj are bound as timepoints, while na and nl go through Exists and so are Long-typed.
  return ExistsTp("ti", ExistsTp("tj", Exists("na", Exists("nl", std::move(chain)))));
}

}  // namespace quorrel::interpreter::eval::dsl
