// The rewrite schemes, with S the span of the node rewritten, W its window
// (copied as written), MU the own-event condition for S, guard(c) = c when
// implies_mine(c) else MU(c's span) && c, and `&&` grouping to the left:
//
//   formerly W body  ->  formerly W guard(rewrite(body))
//
//   previous W body  ->  with B = guard(rewrite(body)), then fresh ti, tj, tk:
//     F1 = formerly W (B && tp(tj));  F2 = formerly W (MU && tp(tk))
//     E  = exists (tk: Timepoint). F2 && F1 && tp(ti) && tj < tk && tk < ti
//     exists (ti: Timepoint). exists (tj: Timepoint). tp(ti) && F1 && tj < ti && !E
//   "the principal's last own event before now lies within W and satisfied body".
//
//   lhs since W anchor  ->  with B = guard(rewrite(anchor)):
//     lhs = !P with implies_mine(P):  !rewrite(P) since W B   (no fresh names)
//     otherwise A = rewrite(lhs), then fresh ti, tj, ka, kl, na, nl:
//     Fa = formerly W (B && tp(tj))
//     Ca = count for (ka: Timepoint). where formerly W (MU && tp(ka)) && Fa && tp(ti)
//            && tj < ka && ka <= ti
//     Cl = count for (kl: Timepoint). where formerly W (MU && A && tp(kl)) && Fa && tp(ti)
//            && tj < kl && kl <= ti
//     exists ti. exists tj. exists (na: Long). exists (nl: Long).
//       tp(ti) && Fa && Ca == na && Cl == nl && na == nl
//   "lhs held at every own event after the anchor, up to and including now".
//
// Fresh names are "__pin_{role}{counter}"; operators are numbered inside out,
// a since's anchor before its lhs. F1, Fa and MU occur several times in one
// scheme: each is built once and shared (the result is a DAG), so nested
// operators cost linear, not exponential, memory. Conditions as written are
// shared into the result where they are copied unchanged.
#include "src/event_schema/relativize.h"
#include "src/event_schema/relativize_internal.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/base/assert.h"
#include "src/event_schema/pin.h"

namespace quorrel::event_schema::relativize {
namespace temporal = extension::temporal;
namespace {

using temporal::AggExpr;
using temporal::AggExprKind;
using temporal::BinderSlot;
using temporal::CmpOp;
using temporal::Condition;
using temporal::ConditionKind;
using temporal::Term;
using temporal::TypedBinder;
using temporal::WithinClause;
using CondBox = Box<Condition>;

std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

template <typename K>
CondBox node(K kind, Span span) {
  return CondBox(Condition(ConditionKind{std::move(kind)}, span));
}

CondBox and_(CondBox lhs, CondBox rhs, Span span) {
  return node(ConditionKind::And{std::move(lhs), std::move(rhs)}, span);
}

// Joins a non-empty list into a left-grouped conjunction.
CondBox ands(std::vector<CondBox> parts, Span span) {
  QUORREL_ASSERT(!parts.empty(), "ands: non-empty");
  CondBox acc = std::move(parts.front());
  for (std::size_t i = 1; i < parts.size(); ++i) acc = and_(std::move(acc), std::move(parts[i]), span);
  return acc;
}

CondBox tp(const std::string& name, Span span) {
  return node(ConditionKind::Tp{BinderSlot{BinderSlot::Name{name}}}, span);
}

CondBox cmp_vars(const std::string& lhs, CmpOp op, const std::string& rhs, Span span) {
  return node(ConditionKind::Comparison{Term{Term::Var{lhs}}, Term{Term::Var{rhs}}, op}, span);
}

TypedBinder timepoint_binder(const std::string& name) {
  return TypedBinder{BinderSlot{BinderSlot::Name{name}}, temporal::Type{temporal::Type::Timepoint{}}};
}

CondBox exists_tp(const std::string& name, CondBox body, Span span) {
  return node(ConditionKind::Exists{timepoint_binder(name), std::move(body)}, span);
}

CondBox exists_long(const std::string& name, CondBox body, Span span) {
  TypedBinder binder{BinderSlot{BinderSlot::Name{name}}, temporal::Type{temporal::Type::Path{{"Long"}}}};
  return node(ConditionKind::Exists{std::move(binder), std::move(body)}, span);
}

Term count_agg(const std::string& binder, CondBox where, Span span) {
  AggExpr agg{AggExprKind{AggExprKind::Count{{timepoint_binder(binder)}, std::move(where)}}, span};
  return Term{Term::Agg{Box<AggExpr>(std::move(agg))}};
}

CondBox formerly(const WithinClause& within, CondBox body, Span span) {
  return node(ConditionKind::Formerly{within, std::move(body)}, span);
}

}  // namespace

bool is_symmetric(const Pin& pin) {
  if (pin.is_context) return pin.source_path == pin.field_path;
  std::string field = joined(pin.field_path, ".");
  std::string source = joined(pin.source_path, ".");
  return (field == "callerPrincipal" && source == "principal") || (field == "callerResource" && source == "resource");
}

std::vector<UniversalPin> universal_pins(const std::vector<DerivedEvent>& events) {
  std::vector<UniversalPin> out;
  if (events.empty()) return out;
  for (const Pin& pin : events.front().pins) {
    if (!is_symmetric(pin)) continue;
    bool everywhere = true;
    for (std::size_t i = 1; i < events.size() && everywhere; ++i) {
      bool found = false;
      for (const Pin& other : events[i].pins) found = found || other == pin;
      everywhere = found;
    }
    if (everywhere) out.push_back(UniversalPin{pin.field_path, pin.source_path, pin.is_context});
  }
  return out;
}

bool implies_mine(const Condition& condition) {
  const ConditionKind& kind = condition.kind;
  if (kind.is<ConditionKind::Predicate>()) return true;
  if (kind.is<ConditionKind::And>() || kind.is<ConditionKind::Or>()) {
    const std::vector<const Condition*> operands = temporal::chain_operands(condition);
    auto mine = [](const Condition* c) { return implies_mine(*c); };
    if (kind.is<ConditionKind::And>()) return std::any_of(operands.begin(), operands.end(), mine);
    return std::all_of(operands.begin(), operands.end(), mine);
  }
  if (const auto* c = kind.get_if<ConditionKind::Exists>()) return implies_mine(*c->body);
  return false;
}

std::string Cx::fresh(const char* role) { return fmt::format("__pin_{}{}", role, counter_++); }

Condition Cx::mu_branch(const DerivedEvent& event, Span span) const {
  temporal::Predicate predicate;
  predicate.action_path = event.action_path;
  predicate.action = event.action;
  predicate.kind = event.kind;
  predicate.span = span;
  for (const UniversalPin& p : pins_) {
    predicate.args.push_back(pin::pin_binding(p.field_path, p.source_path, p.is_context));
  }
  return Condition(ConditionKind{std::move(predicate)}, span);
}

Cx::CondBox Cx::mu_box(Span span) {
  QUORREL_ASSERT(!events_.empty(), "universal_pins is empty for an event-less schema; rewrite not entered");
  auto key = std::make_pair(span.start, span.end);
  if (auto it = mu_cache_.find(key); it != mu_cache_.end()) return it->second;
  // One branch per event, joined pairwise level by level: the tree is as
  // deep as the logarithm of the number of events, not the number itself, so
  // a schema with many actions gives no deep tree to the walks that follow.
  std::vector<CondBox> level;
  level.reserve(events_.size());
  for (const DerivedEvent& event : events_) level.emplace_back(mu_branch(event, span));
  while (level.size() > 1) {
    std::vector<CondBox> next;
    next.reserve(level.size() / 2 + 1);
    for (std::size_t i = 0; i + 1 < level.size(); i += 2) {
      next.push_back(node(ConditionKind::Or{std::move(level[i]), std::move(level[i + 1])}, span));
    }
    if (level.size() % 2 == 1) next.push_back(std::move(level.back()));
    level = std::move(next);
  }
  CondBox acc = std::move(level.front());
  mu_cache_.emplace(key, acc);
  return acc;
}

Condition Cx::mu(Span span) {
  const CondBox mu = mu_box(span);
  return *mu;
}

Cx::CondBox Cx::guard_mine(const CondBox& condition) {
  const Condition& c = *std::as_const(condition);
  if (implies_mine(c)) return condition;
  return and_(mu_box(c.span), condition, c.span);
}

Condition Cx::rewrite(const Condition& condition) {
  const CondBox out = rewrite_node(condition);
  return *out;
}

Cx::CondBox Cx::rewrite_box(const CondBox& condition) {
  const ConditionKind& kind = std::as_const(condition)->kind;
  // Kept unchanged: share the node as written instead of copying it.
  if (kind.is<ConditionKind::Predicate>() || kind.is<ConditionKind::Tp>() || kind.is<ConditionKind::Call>() ||
      kind.is<ConditionKind::Param>()) {
    return condition;
  }
  return rewrite_node(*std::as_const(condition));
}

Term Cx::rewrite_term(const Term& term) {
  if (const auto* array = term.get_if<Term::Array>()) {
    Term::Array out;
    out.items.reserve(array->items.size());
    for (const Term& item : array->items) out.items.push_back(rewrite_term(item));
    return Term{std::move(out)};
  }
  if (const auto* agg = term.get_if<Term::Agg>()) {
    const AggExpr& expr = *std::as_const(agg->agg);
    if (const auto* sum = expr.kind.get_if<AggExprKind::Sum>()) {
      AggExprKind::Sum out{sum->var, sum->binders, rewrite_box(sum->body)};
      return Term{Term::Agg{Box<AggExpr>(AggExpr{AggExprKind{std::move(out)}, expr.span})}};
    }
    if (const auto* count = expr.kind.get_if<AggExprKind::Count>()) {
      AggExprKind::Count out{count->binders, rewrite_box(count->body)};
      return Term{Term::Agg{Box<AggExpr>(AggExpr{AggExprKind{std::move(out)}, expr.span})}};
    }
  }
  return term.clone();
}

Cx::CondBox Cx::rewrite_node(const Condition& condition) {
  const ConditionKind& kind = condition.kind;
  const Span span = condition.span;
  switch (kind.tag()) {
    case ConditionKind::Tag::And:
    case ConditionKind::Tag::Or: {
      // A chain in a loop: its links top first, then the operands rewritten
      // left to right and joined again link by link from the innermost out.
      std::vector<const Condition*> links{&condition};
      const CondBox* first = nullptr;
      while (true) {
        const Condition& link = *links.back();
        const CondBox& lhs = link.kind.is<ConditionKind::And>() ? std::get<ConditionKind::And>(link.kind.v).lhs
                                                                : std::get<ConditionKind::Or>(link.kind.v).lhs;
        if (!temporal::continues_chain(link.kind, *lhs)) {
          first = &lhs;
          break;
        }
        links.push_back(lhs.get());
      }
      CondBox acc = rewrite_box(*first);
      for (auto it = links.rbegin(); it != links.rend(); ++it) {
        const Condition& link = **it;
        if (const auto* c = link.kind.get_if<ConditionKind::And>()) {
          acc = node(ConditionKind::And{std::move(acc), rewrite_box(c->rhs)}, link.span);
        } else {
          acc = node(ConditionKind::Or{std::move(acc), rewrite_box(std::get<ConditionKind::Or>(link.kind.v).rhs)},
                     link.span);
        }
      }
      return acc;
    }
    case ConditionKind::Tag::Not: {
      const auto& c = std::get<ConditionKind::Not>(kind.v);
      return node(ConditionKind::Not{rewrite_box(c.inner)}, span);
    }
    case ConditionKind::Tag::Formerly: {
      const auto& c = std::get<ConditionKind::Formerly>(kind.v);
      return node(ConditionKind::Formerly{c.within, guard_mine(rewrite_box(c.body))}, span);
    }
    case ConditionKind::Tag::Previous: return rewrite_previous(condition);
    case ConditionKind::Tag::Since: return rewrite_since(condition);
    case ConditionKind::Tag::Comparison: {
      const auto& c = std::get<ConditionKind::Comparison>(kind.v);
      Term lhs = rewrite_term(c.lhs);
      Term rhs = rewrite_term(c.rhs);
      return node(ConditionKind::Comparison{std::move(lhs), std::move(rhs), c.op}, span);
    }
    case ConditionKind::Tag::Exists: {
      const auto& c = std::get<ConditionKind::Exists>(kind.v);
      return node(ConditionKind::Exists{c.binder, rewrite_box(c.body)}, span);
    }
    case ConditionKind::Tag::Refinement: {
      const auto& c = std::get<ConditionKind::Refinement>(kind.v);
      return node(ConditionKind::Refinement{rewrite_box(c.body), c.fields, c.span}, span);
    }
    case ConditionKind::Tag::Predicate:
    case ConditionKind::Tag::Tp:
    case ConditionKind::Tag::Call:
    case ConditionKind::Tag::Param: return CondBox(condition.clone());  // copied unchanged
  }
  invariant_failed("a condition kind outside its variant");
}

Cx::CondBox Cx::rewrite_previous(const Condition& n) {
  const auto& prev = *n.kind.get_if<ConditionKind::Previous>();
  const Span s = n.span;
  CondBox b = guard_mine(rewrite_box(prev.body));
  const std::string ti = fresh("ti");
  const std::string tj = fresh("tj");
  const std::string tk = fresh("tk");
  CondBox f1 = formerly(prev.within, and_(b, tp(tj, s), s), s);
  CondBox f2 = formerly(prev.within, and_(mu_box(s), tp(tk, s), s), s);
  CondBox e =
      exists_tp(tk, ands({f2, f1, tp(ti, s), cmp_vars(tj, CmpOp::Lt, tk, s), cmp_vars(tk, CmpOp::Lt, ti, s)}, s), s);
  CondBox body = ands({tp(ti, s), f1, cmp_vars(tj, CmpOp::Lt, ti, s), node(ConditionKind::Not{std::move(e)}, s)}, s);
  CondBox out = exists_tp(ti, exists_tp(tj, std::move(body), s), s);
  operators_.push_back(
      RelativizedOperator{RelativizedOperator::Kind::Previous, out, prev.within, mu_box(s), b, std::nullopt});
  return out;
}

Cx::CondBox Cx::rewrite_since(const Condition& n) {
  const auto& since = *n.kind.get_if<ConditionKind::Since>();
  const Span s = n.span;
  CondBox b = guard_mine(rewrite_box(since.anchor));
  const Condition& lhs = *std::as_const(since.lhs);
  if (const auto* neg = lhs.kind.get_if<ConditionKind::Not>();
      neg != nullptr && implies_mine(*std::as_const(neg->inner))) {
    CondBox held = node(ConditionKind::Not{rewrite_box(neg->inner)}, s);
    return node(ConditionKind::Since{std::move(held), since.within, std::move(b)}, s);
  }
  CondBox a = rewrite_box(since.lhs);
  const std::string ti = fresh("ti");
  const std::string tj = fresh("tj");
  const std::string ka = fresh("tk_all");
  const std::string kl = fresh("tk_left");
  const std::string na = fresh("n");
  const std::string nl = fresh("n");
  CondBox mu = mu_box(s);
  CondBox fa = formerly(since.within, and_(b, tp(tj, s), s), s);
  CondBox ca_where = ands({formerly(since.within, and_(mu, tp(ka, s), s), s), fa, tp(ti, s),
                           cmp_vars(tj, CmpOp::Lt, ka, s), cmp_vars(ka, CmpOp::Le, ti, s)},
                          s);
  CondBox cl_where = ands({formerly(since.within, ands({mu, a, tp(kl, s)}, s), s), fa, tp(ti, s),
                           cmp_vars(tj, CmpOp::Lt, kl, s), cmp_vars(kl, CmpOp::Le, ti, s)},
                          s);
  CondBox ca_eq =
      node(ConditionKind::Comparison{count_agg(ka, std::move(ca_where), s), Term{Term::Var{na}}, CmpOp::Eq}, s);
  CondBox cl_eq =
      node(ConditionKind::Comparison{count_agg(kl, std::move(cl_where), s), Term{Term::Var{nl}}, CmpOp::Eq}, s);
  CondBox body = ands({tp(ti, s), fa, std::move(ca_eq), std::move(cl_eq), cmp_vars(na, CmpOp::Eq, nl, s)}, s);
  CondBox out = exists_tp(ti, exists_tp(tj, exists_long(na, exists_long(nl, std::move(body), s), s), s), s);
  operators_.push_back(RelativizedOperator{RelativizedOperator::Kind::Since, out, since.within, mu, b, a});
  return out;
}

}  // namespace quorrel::event_schema::relativize
