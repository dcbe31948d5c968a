// The walk reaches every predicate a temporal condition evaluates: both sides
// of `&&`/`||`, negations, temporal operator bodies, both operands of `since`,
// `exists` bodies, refinement bodies and the `where` bodies of counts and sums
// compared in a condition. It recurses once per level; conditions reaching
// here passed the temporal nesting check.
#include "src/event_schema/pin.h"

#include <string>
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

void walk(temporal::Condition& condition, const DerivedEventSchema& schema);

void walk_term(temporal::Term& term, const DerivedEventSchema& schema) {
  auto* agg = term.get_if<temporal::Term::Agg>();
  if (agg == nullptr) return;
  temporal::AggExprKind& kind = agg->agg->kind;
  if (auto* sum = kind.get_if<temporal::AggExprKind::Sum>()) {
    walk(*sum->body, schema);
  } else if (auto* count = kind.get_if<temporal::AggExprKind::Count>()) {
    walk(*count->body, schema);
  }
}

void walk(temporal::Condition& condition, const DerivedEventSchema& schema) {
  using K = temporal::ConditionKind;
  K& kind = condition.kind;
  if (auto* c = kind.get_if<K::And>()) {
    walk(*c->lhs, schema);
    walk(*c->rhs, schema);
  } else if (auto* c = kind.get_if<K::Or>()) {
    walk(*c->lhs, schema);
    walk(*c->rhs, schema);
  } else if (auto* c = kind.get_if<K::Not>()) {
    walk(*c->inner, schema);
  } else if (auto* c = kind.get_if<K::Formerly>()) {
    walk(*c->body, schema);
  } else if (auto* c = kind.get_if<K::Previous>()) {
    walk(*c->body, schema);
  } else if (auto* c = kind.get_if<K::Since>()) {
    walk(*c->lhs, schema);
    walk(*c->anchor, schema);
  } else if (auto* c = kind.get_if<K::Predicate>()) {
    inject_into_predicate(*c, schema);
  } else if (auto* c = kind.get_if<K::Comparison>()) {
    walk_term(c->lhs, schema);
    walk_term(c->rhs, schema);
  } else if (auto* c = kind.get_if<K::Exists>()) {
    walk(*c->body, schema);
  } else if (auto* c = kind.get_if<K::Refinement>()) {
    walk(*c->body, schema);
  }
  // Tp, Call and Param hold no predicate to pin.
}

}  // namespace

temporal::NamedArg pin_binding(const std::vector<std::string>& field_path,
                               const std::vector<std::string>& source_path, bool is_context) {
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
  walk(condition, schema);
}

}  // namespace quorrel::event_schema::pin
