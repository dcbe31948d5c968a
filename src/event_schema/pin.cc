// The walk reaches every predicate a temporal condition evaluates: both sides
// of `&&`/`||`, negations, temporal operator bodies, both operands of `since`,
// `exists` bodies, refinement bodies and the `where` bodies of counts and sums
// compared in a condition. A first read-only pass marks the conditions below
// which some predicate gets pins; the second writes only into those, so the
// subtrees that gain nothing stay shared. Both recurse once per level;
// conditions reaching here passed the temporal nesting check.
#include "src/event_schema/pin.h"

#include <string>
#include <unordered_set>
#include <vector>

namespace quorrel::event_schema::pin {
namespace temporal = extension::temporal;
namespace {

void inject_into_predicate(temporal::Predicate& predicate, const DerivedEventSchema& schema) {
  const DerivedEvent* event = schema.get(predicate.action_path, predicate.action, predicate.kind);
  if (event == nullptr) return;
  for (const Pin& pin : event->pins) {
    predicate.args.push_back(pin_binding(pin.field_path, pin.source_path, pin.is_context));
  }
}

// The conditions whose subtree (themselves included) holds a predicate that
// gets pins. Only those are written to, so a subtree that gains nothing stays
// shared with the tree it was copied from.
using Marked = std::unordered_set<const temporal::Condition*>;

bool gets_pins(const temporal::Predicate& predicate, const DerivedEventSchema& schema) {
  const DerivedEvent* event = schema.get(predicate.action_path, predicate.action, predicate.kind);
  return event != nullptr && !event->pins.empty();
}

// The `where` body of a count or sum term, or null.
const Box<temporal::Condition>* agg_body(const temporal::Term& term) {
  const auto* agg = term.get_if<temporal::Term::Agg>();
  if (agg == nullptr) return nullptr;
  if (const auto* sum = agg->agg->kind.get_if<temporal::AggExprKind::Sum>()) return &sum->body;
  if (const auto* count = agg->agg->kind.get_if<temporal::AggExprKind::Count>()) return &count->body;
  return nullptr;
}

bool mark(const temporal::Condition& condition, const DerivedEventSchema& schema, Marked& marked) {
  using K = temporal::ConditionKind;
  if (condition.kind.is<K::And>() || condition.kind.is<K::Or>()) {
    // A chain in a loop: its operands, then the links of its spine from the
    // innermost out, each marked when an operand below it is.
    const std::vector<const temporal::Condition*> operands = temporal::chain_operands(condition);
    bool any = mark(*operands[0], schema, marked);
    std::vector<const temporal::Condition*> links{&condition};
    while (links.size() + 1 < operands.size()) {
      const temporal::Condition& link = *links.back();
      const auto& lhs = link.kind.is<K::And>() ? std::get<K::And>(link.kind.v).lhs : std::get<K::Or>(link.kind.v).lhs;
      links.push_back(lhs.get());
    }
    for (std::size_t i = 1; i < operands.size(); ++i) {
      any = mark(*operands[i], schema, marked) || any;
      if (any) marked.insert(links[links.size() - i]);
    }
    return any;
  }
  bool any = false;
  if (const auto* p = condition.kind.get_if<K::Predicate>()) any = gets_pins(*p, schema);
  if (const auto* c = condition.kind.get_if<K::Comparison>()) {
    for (const temporal::Term* term : {&c->lhs, &c->rhs}) {
      if (const auto* body = agg_body(*term)) any = mark(**body, schema, marked) || any;
    }
  }
  temporal::for_each_child(condition,
                           [&](const temporal::Condition& child) { any = mark(child, schema, marked) || any; });
  if (any) marked.insert(&condition);
  return any;
}

void pin_term(temporal::Term& term, const DerivedEventSchema& schema, const Marked& marked);

void pin(temporal::Condition& condition, const DerivedEventSchema& schema, const Marked& marked) {
  using K = temporal::ConditionKind;
  if (condition.kind.is<K::And>() || condition.kind.is<K::Or>()) {
    // Down the spine of a chain while its links are marked, pinning the
    // marked right operands on the way.
    temporal::Condition* link = &condition;
    while (true) {
      auto* a = link->kind.get_if<K::And>();
      auto* o = link->kind.get_if<K::Or>();
      Box<temporal::Condition>& lhs = a != nullptr ? a->lhs : o->lhs;
      Box<temporal::Condition>& rhs = a != nullptr ? a->rhs : o->rhs;
      if (marked.contains(rhs.get())) pin(*rhs.mut(), schema, marked);
      if (!marked.contains(lhs.get())) return;
      const bool more = temporal::continues_chain(link->kind, *lhs);
      temporal::Condition* next = lhs.mut();
      if (!more) {
        pin(*next, schema, marked);
        return;
      }
      link = next;
    }
  }
  if (auto* p = condition.kind.get_if<K::Predicate>()) inject_into_predicate(*p, schema);
  if (auto* c = condition.kind.get_if<K::Comparison>()) {
    pin_term(c->lhs, schema, marked);
    pin_term(c->rhs, schema, marked);
  }
  // Tp, Call and Param hold no predicate to pin.
  temporal::for_each_child_box(condition, [&](Box<temporal::Condition>& child) {
    if (marked.contains(child.get())) pin(*child.mut(), schema, marked);
  });
}

void pin_term(temporal::Term& term, const DerivedEventSchema& schema, const Marked& marked) {
  const auto* body = agg_body(term);
  if (body == nullptr || !marked.contains(body->get())) return;
  // Unsharing the aggregation copies its node only; the body Box inside still
  // points at the marked condition until it is written through.
  temporal::AggExprKind& kind = term.get_if<temporal::Term::Agg>()->agg.mut()->kind;
  if (auto* sum = kind.get_if<temporal::AggExprKind::Sum>())
    pin(*sum->body.mut(), schema, marked);
  else if (auto* count = kind.get_if<temporal::AggExprKind::Count>())
    pin(*count->body.mut(), schema, marked);
}

}  // namespace

temporal::NamedArg pin_binding(const std::vector<std::string>& field_path, const std::vector<std::string>& source_path,
                               bool is_context) {
  std::string path;
  for (std::size_t i = 0; i < field_path.size(); ++i) {
    if (i > 0) path += '.';
    path += field_path[i];
  }
  temporal::Term value = is_context ? temporal::Term{temporal::Term::ContextField{source_path}}
                                    : temporal::Term{temporal::Term::ScopeField{source_path}};
  return temporal::NamedArg{std::move(path), std::move(value)};
}

void inject_pins(temporal::Condition& condition, const DerivedEventSchema& schema) {
  Marked marked;
  if (mark(condition, schema, marked)) pin(condition, schema, marked);
}

}  // namespace quorrel::event_schema::pin
