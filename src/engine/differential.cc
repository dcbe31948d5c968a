#include "src/engine/differential.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <stdexcept>

#include "platform/base/assert.h"
#include "src/api/lower.h"
#include "src/api/service_schema.h"
#include "src/engine/differential_internal.h"
#include "src/engine/fast_eval.h"
#include "src/event_schema/pin.h"
#include "src/interpreter/condition_support.h"
#include "src/interpreter/eval.h"

namespace quorrel::engine::differential {

using namespace detail;  // NOLINT: the generators shared with the other modes

namespace {

using SteadyClock = std::chrono::steady_clock;
std::uint64_t nanoseconds(SteadyClock::duration d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

}  // namespace

namespace detail {

// --- traces ---------------------------------------------------------------

Value Gen::decimal() { return Value::decimal(one_of<std::string>({"1.5", "1.50", "2.0", "-0.5", "1.5e0", "2"})); }

Value Gen::small_value() {
  using Tag = Value::Tag;
  switch (one_of<Tag>({Tag::Long, Tag::Long, Tag::Long, Tag::Decimal, Tag::String, Tag::Bool})) {
    case Tag::Long: return Value::long_value(chance(33) ? pick(4) - 1 : pick(3));
    case Tag::Decimal: return decimal();
    case Tag::String: return Value::string(one_of<std::string>({"x", "y"}));
    case Tag::Bool: return Value::boolean(chance(50));
    case Tag::Null:
    case Tag::Entity:
    case Tag::Set:
    case Tag::Record: break;
  }
  invariant_failed("small values are longs, decimals, strings and booleans");
}

Event Gen::event(int principals) {
  Event e = Event::from_action_parts({"A"}, one_of<std::string>({"a", "b"}),
                                     one_of<std::string>({"k", "request", "response"}));
  const int p = pick(principals);
  Value principal = Value::entity("User", fmt::format("u{}", p));
  if (!chance(10)) e.data.fields.emplace("callerPrincipal", principal);
  if (chance(85)) e.scope.principal = principal;
  if (chance(30)) e.scope.resource = Value::entity("Doc", one_of<std::string>({"d0", "d1"}));
  e.data.fields.emplace("n", chance(80) ? Value::long_value(pick(4) - 1) : decimal());
  if (chance(70)) e.data.fields.emplace("d", decimal());
  if (chance(70)) e.data.fields.emplace("s", Value::string(one_of<std::string>({"x", "y"})));
  if (chance(40)) e.data.fields.emplace("r", Value::record(Fields{{"c", Value::long_value(pick(3))}}));
  if (chance(40)) e.data.fields.emplace("big", Value::long_value(chance(50) ? kMax - pick(2) : kMin + pick(2)));
  if (chance(70)) e.data.request_context.emplace("amount", small_value());
  if (chance(30)) {
    e.data.request_context.emplace(
        "geo", Value::record(Fields{{"country", Value::string(one_of<std::string>({"fr", "de"}))}}));
  }
  if (chance(60)) {
    interpreter::EntityRecord record;
    record.attrs.emplace("dept", Value::string(one_of<std::string>({"eng", "ops"})));
    e.data.entities.emplace(fmt::format("User::\"u{}\"", p), std::move(record));
  }
  return e;
}

Trace Gen::trace(int max_events) {
  Trace out;
  const int n = 1 + pick(max_events);
  const int principals = 1 + pick(3);
  const int mode = pick(10);  // 0-5 monotone, 6-8 shuffled, 9 extreme
  std::int64_t ts = pick(3) == 0 ? -5 : 0;
  for (int k = 0; k < n; ++k) {
    Event e = event(principals);
    if (mode <= 5) {
      ts += one_of<std::int64_t>({0, 1, 1, 2, 5});
      e.timestamp = ts;
    } else if (mode <= 8) {
      e.timestamp = pick(12);
    } else {
      e.timestamp = one_of<std::int64_t>({kMin, kMin + 1, -1, 0, 3, kMax - 1, kMax});
    }
    out.push(std::move(e));
  }
  return out;
}

// --- conditions -------------------------------------------------------------

std::string Gen::var() { return one_of<std::string>({"x", "y", "t"}); }

t::WithinClause Gen::window() {
  const std::int64_t value = one_of<std::int64_t>({-1, 0, 1, 2, 3, 10, 100000, kMax / 2, kMax});
  const auto unit = static_cast<t::TimeUnit>(pick(4) == 0 ? pick(4) : 0);
  return t::WithinClause{t::Interval{value, unit}};
}

Condition Gen::node(ConditionKind kind) { return Condition(std::move(kind), {}); }

Box<Condition> Gen::box(Condition c) { return Box<Condition>(std::move(c)); }

Term Gen::field_term(const std::string& path) {
  if (chance(20)) return Term{Term::Var{var()}};
  if (chance(25)) return Term{Term::Wildcard{}};
  if (path == "n" || path == "r.c") return Term{Term::Long{pick(4) - 1}};
  if (path == "d") return Term{Term::Decimal{one_of<std::string>({"1.5", "1.500", "2.0", "1.5e0"})}};
  if (path == "s") return Term{Term::String{one_of<std::string>({"x", "y"})}};
  if (path == "callerPrincipal") {
    return chance(70) ? Term{Term::ScopeField{{"principal"}}} : Term{Term::Entity{"User", "u0"}};
  }
  return Term{Term::Wildcard{}};
}

Condition Gen::predicate(bool pinned) {
  t::Predicate p;
  p.action_path = {"A"};
  p.action = one_of<std::string>({"a", "b"});
  p.kind = one_of<std::string>({"k", "request", "response"});
  const int args = pick(3);
  for (int k = 0; k < args; ++k) {
    const std::string path = one_of<std::string>({"n", "d", "s", "r.c", "callerPrincipal", "missing", "n"});
    p.args.push_back(t::NamedArg{path, field_term(path)});
  }
  if (pinned) p.args.push_back(event_schema::pin::pin_binding({"callerPrincipal"}, {"principal"}, false));
  return node(ConditionKind{std::move(p)});
}

Term Gen::term(int depth) {
  using Tag = Term::Tag;
  std::vector<Tag> kinds = {Tag::Var,          Tag::Var,          Tag::Long,       Tag::Long,  Tag::Decimal,
                            Tag::ContextField, Tag::ContextField, Tag::ScopeField, Tag::String};
  if (depth > 0) kinds.insert(kinds.end(), {Tag::Agg, Tag::Agg});
  switch (one_of(kinds)) {
    case Tag::Var: return Term{Term::Var{var()}};
    case Tag::Long: return Term{Term::Long{chance(50) ? pick(5) - 1 : kMax}};
    case Tag::Decimal: return Term{Term::Decimal{one_of<std::string>({"1.5", "1.50", "2.0"})}};
    case Tag::ContextField:
      return Term{Term::ContextField{
          one_of<std::vector<std::string>>({{"amount"}, {"amount"}, {"missing"}, {"geo"}, {"geo", "country"}})}};
    case Tag::ScopeField:
      return Term{Term::ScopeField{one_of<std::vector<std::string>>(
          {{"principal", "dept"}, {"principal"}, {"resource", "id"}, {"principal", "type"}})}};
    case Tag::String: return Term{Term::String{"x"}};
    case Tag::Agg: return aggregate(depth - 1);
    case Tag::Bool:
    case Tag::Wildcard:
    case Tag::Array:
    case Tag::Param:
    case Tag::BinderRef:
    case Tag::Entity: break;
  }
  invariant_failed("the terms of comparisons are drawn from the kinds listed above");
}

t::TypedBinder Gen::binder(const std::string& name) {
  t::Type ty = chance(50) ? t::Type{t::Type::Timepoint{}} : t::Type{t::Type::Path{{"Long"}}};
  return t::TypedBinder{t::BinderSlot{t::BinderSlot::Name{name}}, std::move(ty)};
}

Term Gen::aggregate(int depth) {
  std::vector<t::TypedBinder> binders{binder(var())};
  if (chance(30)) binders.push_back(binder(var()));
  Condition body = condition(depth);
  if (chance(60)) {
    // The library's shapes: formerly within W (P && tp(t)), with a value.
    // The summed value from "n", or from "big" (near the 64-bit limits).
    Condition p = chance(50) ? predicate(chance(50)) : std::move(body);
    if (auto* pred = p.kind.get_if<t::Predicate>()) {
      pred->args.push_back(
          t::NamedArg{one_of<std::string>({"n", "big"}), Term{Term::Var{binders.front().slot.name()}}});
    }
    body = node(ConditionKind{ConditionKind::Formerly{
        window(), box(node(ConditionKind{ConditionKind::And{
                      box(std::move(p)), box(node(ConditionKind{ConditionKind::Tp{binders.back().slot}}))}}))}});
  }
  t::AggExpr agg{t::AggExprKind{t::AggExprKind::Count{binders, box(std::move(body))}}, {}};
  if (chance(40)) {
    agg.kind = t::AggExprKind{
        t::AggExprKind::Sum{binders.front().slot, binders, std::get<t::AggExprKind::Count>(agg.kind.v).body}};
  }
  return Term{Term::Agg{Box<t::AggExpr>(std::move(agg))}};
}

Condition Gen::condition(int depth) {
  using Tag = ConditionKind::Tag;
  const Tag kind =
      depth <= 0 ? one_of<Tag>({Tag::Predicate, Tag::Predicate, Tag::Tp, Tag::Comparison})
                 : one_of<Tag>({Tag::And, Tag::And, Tag::And, Tag::Or, Tag::Not, Tag::Formerly, Tag::Previous,
                                Tag::Since, Tag::Exists, Tag::Exists, Tag::Exists, Tag::Comparison, Tag::Predicate});
  switch (kind) {
    case Tag::Predicate: return predicate(chance(depth <= 0 ? 40 : 50));
    case Tag::Tp: return node(ConditionKind{ConditionKind::Tp{t::BinderSlot{t::BinderSlot::Name{var()}}}});
    case Tag::Comparison:
      return node(ConditionKind{ConditionKind::Comparison{term(depth), term(depth), static_cast<CmpOp>(pick(6))}});
    case Tag::And: {
      // A third of them: a predicate on the left of `&&` binding a variable
      // used on the right.
      Condition left = chance(33) ? predicate(chance(50)) : condition(depth - 1);
      return node(ConditionKind{ConditionKind::And{box(std::move(left)), box(condition(depth - 1))}});
    }
    case Tag::Or: return node(ConditionKind{ConditionKind::Or{box(condition(depth - 1)), box(condition(depth - 1))}});
    case Tag::Not: return node(ConditionKind{ConditionKind::Not{box(condition(depth - 1))}});
    case Tag::Formerly: return node(ConditionKind{ConditionKind::Formerly{window(), box(condition(depth - 1))}});
    case Tag::Previous: return node(ConditionKind{ConditionKind::Previous{window(), box(condition(depth - 1))}});
    case Tag::Since:
      return node(ConditionKind{ConditionKind::Since{box(condition(depth - 1)), window(), box(condition(depth - 1))}});
    case Tag::Exists: {
      if (chance(67)) return node(ConditionKind{ConditionKind::Exists{binder(var()), box(condition(depth - 1))}});
      // Matching mode with bindings flowing from each anchor into the lhs.
      const std::string v = var();
      t::Predicate anchor = std::get<t::Predicate>(predicate(chance(50)).kind.v);
      anchor.args.push_back(t::NamedArg{one_of<std::string>({"n", "s", "d"}), Term{Term::Var{v}}});
      Condition lhs =
          chance(50)
              ? node(ConditionKind{ConditionKind::Comparison{Term{Term::Var{v}}, term(0), static_cast<CmpOp>(pick(6))}})
              : condition(depth - 1);
      Condition since = node(ConditionKind{
          ConditionKind::Since{box(std::move(lhs)), window(), box(node(ConditionKind{std::move(anchor)}))}});
      return node(ConditionKind{ConditionKind::Exists{binder(v), box(std::move(since))}});
    }
    case Tag::Call:
    case Tag::Param:
    case Tag::Refinement: break;
  }
  invariant_failed("generated conditions are expanded: no macro call, sigil or refinement");
}

// The shapes that make a scan revisit the log: a binder bound inside
// `formerly` and read by a nested `since` or `previous`, a conjunction
// with a negated `formerly` over the same binder, an aggregate over a pair
// of binders of nested `formerly`, and a disjunction built of negations.
Condition Gen::nested_shape() {
  const std::string v = var();
  auto bound = [&](const std::string& name) {
    Condition p = predicate(chance(30));
    std::get<t::Predicate>(p.kind.v).args.push_back(
        t::NamedArg{one_of<std::string>({"n", "n", "s"}), Term{Term::Var{name}}});
    return p;
  };
  auto negated_or = [&]() {
    return node(ConditionKind{ConditionKind::Not{box(node(ConditionKind{ConditionKind::And{
        box(node(ConditionKind{ConditionKind::Not{box(predicate(chance(30)))}})),
        box(node(ConditionKind{ConditionKind::Not{box(chance(50) ? predicate(chance(30)) : condition(1))}}))}}))}});
  };
  switch (pick(5)) {
    case 0: {
      // exists v. formerly W (P{v} && (L since W Q{v}))
      Condition lhs = chance(30)   ? negated_or()
                      : chance(50) ? node(ConditionKind{ConditionKind::Not{box(predicate(chance(30)))}})
                                   : (chance(50) ? predicate(false) : condition(1));
      Condition since = node(ConditionKind{ConditionKind::Since{box(std::move(lhs)), window(), box(bound(v))}});
      Condition body = node(ConditionKind{ConditionKind::And{box(bound(v)), box(std::move(since))}});
      Condition formerly = node(ConditionKind{ConditionKind::Formerly{window(), box(std::move(body))}});
      return chance(80) ? node(ConditionKind{ConditionKind::Exists{binder(v), box(std::move(formerly))}})
                        : std::move(formerly);
    }
    case 1: {
      // exists v. formerly W (P{v} && previous W Q{v})
      Condition inner = chance(70) ? bound(v) : node(ConditionKind{ConditionKind::Formerly{window(), box(bound(v))}});
      Condition previous = node(ConditionKind{ConditionKind::Previous{window(), box(std::move(inner))}});
      Condition body = node(ConditionKind{ConditionKind::And{box(bound(v)), box(std::move(previous))}});
      Condition formerly = node(ConditionKind{ConditionKind::Formerly{window(), box(std::move(body))}});
      return node(ConditionKind{ConditionKind::Exists{binder(v), box(std::move(formerly))}});
    }
    case 2: {
      // exists v. (formerly W P{v} && !(formerly W Q{v}))
      Condition left = node(ConditionKind{ConditionKind::Formerly{window(), box(bound(v))}});
      Condition right = node(ConditionKind{
          ConditionKind::Not{box(node(ConditionKind{ConditionKind::Formerly{window(), box(bound(v))}}))}});
      Condition both = node(ConditionKind{ConditionKind::And{box(std::move(left)), box(std::move(right))}});
      return node(ConditionKind{ConditionKind::Exists{binder(v), box(std::move(both))}});
    }
    case 3: {
      // (count|sum for (v, w). where formerly W (P{v} && formerly W Q{w})) op term
      std::string w = var();
      while (w == v) w = var();
      std::vector<t::TypedBinder> binders{binder(v), binder(w)};
      if (chance(50)) std::swap(binders[0], binders[1]);
      Condition inner = node(ConditionKind{ConditionKind::Formerly{window(), box(bound(w))}});
      if (chance(30)) {
        inner = node(ConditionKind{ConditionKind::Since{
            box(node(ConditionKind{ConditionKind::Not{box(predicate(false))}})), window(), box(bound(w))}});
      }
      Condition body = node(ConditionKind{ConditionKind::Formerly{
          window(), box(node(ConditionKind{ConditionKind::And{box(bound(v)), box(std::move(inner))}}))}});
      t::AggExpr agg{t::AggExprKind{t::AggExprKind::Count{binders, box(std::move(body))}}, {}};
      if (chance(30)) {
        agg.kind = t::AggExprKind{
            t::AggExprKind::Sum{binders.front().slot, binders, std::get<t::AggExprKind::Count>(agg.kind.v).body}};
      }
      return node(ConditionKind{ConditionKind::Comparison{Term{Term::Agg{Box<t::AggExpr>(std::move(agg))}},
                                                          Term{Term::Long{pick(6) - 1}}, static_cast<CmpOp>(pick(6))}});
    }
    default: {
      // formerly W (!(!P && !Q)), or nested once more
      Condition body = negated_or();
      if (chance(40)) body = node(ConditionKind{ConditionKind::Formerly{window(), box(std::move(body))}});
      return node(ConditionKind{ConditionKind::Formerly{window(), box(std::move(body))}});
    }
  }
}

// A condition with the operators the relativization rewrites.
Condition Gen::temporal_shape(int depth) {
  auto inner = [&]() { return depth > 1 && chance(50) ? temporal_shape(depth - 1) : condition(1); };
  using Tag = ConditionKind::Tag;
  switch (one_of<Tag>({Tag::Previous, Tag::Previous, Tag::Since, Tag::Since, Tag::Formerly})) {
    case Tag::Previous: return node(ConditionKind{ConditionKind::Previous{window(), box(inner())}});
    case Tag::Since: {
      // Half of them with the lhs `!P` of a pinned predicate.
      Condition lhs = chance(50) ? node(ConditionKind{ConditionKind::Not{box(predicate(true))}}) : inner();
      return node(ConditionKind{ConditionKind::Since{box(std::move(lhs)), window(), box(inner())}});
    }
    case Tag::Formerly: return node(ConditionKind{ConditionKind::Formerly{window(), box(inner())}});
    case Tag::And:
    case Tag::Or:
    case Tag::Not:
    case Tag::Predicate:
    case Tag::Comparison:
    case Tag::Exists:
    case Tag::Tp:
    case Tag::Call:
    case Tag::Param:
    case Tag::Refinement: break;
  }
  invariant_failed("the relativized shapes are previous, since and formerly");
}

// --- many principals, resources and fields ----------------------------------

// A log of many principals and resources: the keys a predicate narrows by
// (its pin, the resource, a literal) have lists of very different lengths.
Trace Gen::crowd_trace(int max_events) {
  Trace out;
  const int n = 1 + pick(max_events);
  // Half the logs of a few principals and resources, half of forty to a
  // hundred principals and up to thirty resources, where the events not
  // of the busiest few visit every principal in turn (in a shuffled
  // order), so that a log of sixty events has forty principals or more.
  const bool many = chance(50);
  const int principals = many ? 40 + pick(61) : 2 + pick(8);
  const int resources = 1 + pick(many ? 30 : 6);
  std::vector<int> turn(static_cast<std::size_t>(principals));
  for (int p = 0; p < principals; ++p) turn[static_cast<std::size_t>(p)] = p;
  std::ranges::shuffle(turn, rng_);
  std::size_t next = 0;
  const bool monotone = chance(80);
  std::int64_t ts = 0;
  for (int k = 0; k < n; ++k) {
    Event e = event(1);
    // Many events of a few principals, the rest spread over all.
    int p = 0;
    if (chance(many ? 25 : 50)) {
      p = pick(3);
    } else if (many) {
      p = turn[next++ % turn.size()];
    } else {
      p = pick(principals);
    }
    Value principal = Value::entity("User", fmt::format("u{}", p));
    if (chance(5)) {
      e.data.fields.erase("callerPrincipal");
    } else {
      e.data.fields.insert_or_assign("callerPrincipal", principal);
    }
    e.scope.principal = principal;
    Value resource = Value::entity("Doc", fmt::format("d{}", pick(resources)));
    if (!chance(5)) e.data.fields.insert_or_assign("callerResource", resource);
    e.scope.resource = resource;
    if (monotone) {
      ts += one_of<std::int64_t>({0, 0, 1, 3});
      e.timestamp = ts;
    } else {
      e.timestamp = pick(20);
    }
    out.push(std::move(e));
  }
  return out;
}

// A predicate with several arguments whose values are known at evaluation:
// the resource, literals, a request key, the pin.
Condition Gen::crowd_predicate(bool pinned) {
  Condition c = predicate(false);
  auto& p = std::get<t::Predicate>(c.kind.v);
  if (chance(60))
    p.args.push_back(t::NamedArg{"callerResource",
                                 chance(80) ? Term{Term::ScopeField{{"resource"}}} : Term{Term::Entity{"Doc", "d0"}}});
  if (chance(40)) p.args.push_back(t::NamedArg{"n", Term{Term::Long{pick(3)}}});
  if (chance(20)) p.args.push_back(t::NamedArg{"n", Term{Term::ContextField{{"amount"}}}});
  if (pinned) p.args.push_back(event_schema::pin::pin_binding({"callerPrincipal"}, {"principal"}, false));
  if (p.args.size() > 1 && chance(30)) std::swap(p.args.front(), p.args.back());
  return c;
}

// One field of a big policy set: the usual temporal operators and counts
// over crowd predicates, or any condition.
Condition Gen::crowd_condition() {
  auto inner = [&]() {
    return chance(75) ? crowd_predicate(chance(80))
                      : node(ConditionKind{ConditionKind::And{box(crowd_predicate(true)), box(condition(1))}});
  };
  switch (pick(7)) {
    case 0: return node(ConditionKind{ConditionKind::Formerly{window(), box(inner())}});
    case 1: return node(ConditionKind{ConditionKind::Previous{window(), box(inner())}});
    case 2: {
      Condition lhs =
          chance(60) ? node(ConditionKind{ConditionKind::Not{box(crowd_predicate(chance(50)))}}) : condition(1);
      return node(ConditionKind{ConditionKind::Since{box(std::move(lhs)), window(), box(inner())}});
    }
    case 3: {
      // count_within: count for (t). where formerly W (P && tp(t)), or the
      // same with a value bound by the predicate.
      const std::string v = var();
      std::vector<t::TypedBinder> binders{binder(v)};
      Condition p = crowd_predicate(chance(80));
      if (chance(40)) {
        const std::string w = v == "x" ? "y" : "x";
        std::get<t::Predicate>(p.kind.v).args.push_back(t::NamedArg{"n", Term{Term::Var{w}}});
        binders.push_back(t::TypedBinder{t::BinderSlot{t::BinderSlot::Name{w}}, t::Type{t::Type::Path{{"Long"}}}});
      }
      Condition body = node(ConditionKind{ConditionKind::Formerly{
          window(), box(node(ConditionKind{ConditionKind::And{
                        box(std::move(p)),
                        box(node(ConditionKind{ConditionKind::Tp{t::BinderSlot{t::BinderSlot::Name{v}}}}))}}))}});
      t::AggExpr agg{t::AggExprKind{t::AggExprKind::Count{binders, box(std::move(body))}}, {}};
      return node(ConditionKind{ConditionKind::Comparison{Term{Term::Agg{Box<t::AggExpr>(std::move(agg))}},
                                                          Term{Term::Long{pick(4)}}, static_cast<CmpOp>(pick(6))}});
    }
    case 4: return temporal_shape(1 + pick(2));
    case 5: return nested_shape();
    default: return condition(1 + pick(2));
  }
}

// --- many principals, late timestamps, bound variables ----------------------

// A log of many principals and resources, in time order but for one event
// in eight (in half the logs) that comes up to twelve seconds late; a few
// tags and values, so that bound variables meet again.
Trace Gen::scale_trace(int max_events) {
  Trace out;
  const int n = 1 + pick(max_events);
  const int principals = 2 + pick(pick(2) == 0 ? 4 : 40);
  const bool late = chance(50);
  std::int64_t ts = 0;
  for (int k = 0; k < n; ++k) {
    Event e = Event::from_action_parts({"A"}, one_of<std::string>({"a", "b"}),
                                       one_of<std::string>({"request", "request", "response", "k"}));
    const int p = pick(principals);
    Value principal = Value::entity("User", fmt::format("u{}", p));
    Value resource = Value::entity("Doc", fmt::format("d{}", pick(3)));
    if (!chance(5)) e.data.fields.emplace("callerPrincipal", principal);
    e.scope.principal = principal;
    if (chance(90)) {
      e.scope.resource = resource;
      e.data.fields.emplace("callerResource", resource);
    }
    e.data.fields.emplace("n", Value::long_value(pick(4) - 1));
    if (chance(85)) e.data.fields.emplace("s", Value::string(one_of<std::string>({"x", "y", "z"})));
    if (chance(80)) e.data.request_context.emplace("amount", Value::long_value(pick(3)));
    ts += one_of<std::int64_t>({0, 1, 1, 2, 3});
    e.timestamp = late && chance(12) ? ts - 1 - pick(12) : ts;
    out.push(std::move(e));
  }
  return out;
}

// A predicate pinned to the requesting principal (as every predicate is
// after pin injection), with the given arguments.
Condition Gen::pinned(std::vector<t::NamedArg> args) {
  t::Predicate p;
  p.action_path = {"A"};
  p.action = one_of<std::string>({"a", "b"});
  p.kind = one_of<std::string>({"request", "request", "response"});
  p.args = std::move(args);
  p.args.push_back(event_schema::pin::pin_binding({"callerPrincipal"}, {"principal"}, false));
  return node(ConditionKind{std::move(p)});
}

t::NamedArg Gen::arg(const char* path, Term value) { return t::NamedArg{path, std::move(value)}; }

Term Gen::resource() { return Term{Term::ScopeField{{"resource"}}}; }

t::WithinClause Gen::scale_window() {
  return t::WithinClause{t::Interval{one_of<std::int64_t>({0, 1, 3, 6, 20, 100000}), t::TimeUnit{}}};
}

// A condition on the request alone (the lhs of a `since` that reads it).
Condition Gen::request_test() {
  Condition cmp = node(ConditionKind{ConditionKind::Comparison{
      Term{Term::ContextField{{"amount"}}}, Term{Term::Long{pick(3)}}, static_cast<CmpOp>(pick(6))}});
  return chance(70) ? node(ConditionKind{ConditionKind::Not{box(std::move(cmp))}}) : std::move(cmp);
}

// The shapes of a service with many principals: a variable bound by one
// `formerly` and read by a `since` (whose lhs reads the request, or is a
// pinned negation) or a `previous`; lookups narrowed by a pin and a
// resource or literal; counts of a literal field; and the nested shapes
// of the benchmarks.
Condition Gen::scale_shape() {
  const std::string v = var();
  auto by_var = [&](const char* path) {
    std::vector<t::NamedArg> args{arg(path, Term{Term::Var{v}})};
    if (chance(40)) args.push_back(arg("callerResource", resource()));
    return pinned(std::move(args));
  };
  auto literal = [&]() { return pinned({arg("n", Term{Term::Long{pick(4) - 1}})}); };
  auto exists = [&](Condition body) {
    return node(ConditionKind{ConditionKind::Exists{binder(v), box(std::move(body))}});
  };
  auto formerly = [&](Condition body) {
    return node(ConditionKind{ConditionKind::Formerly{scale_window(), box(std::move(body))}});
  };
  const char* path = chance(50) ? "s" : "n";
  switch (pick(8)) {
    case 0: {
      // exists v. (formerly W P{v, resource?} && (L since W Q{v}))
      Condition lhs = chance(60) ? request_test() : node(ConditionKind{ConditionKind::Not{box(literal())}});
      Condition since =
          node(ConditionKind{ConditionKind::Since{box(std::move(lhs)), scale_window(), box(by_var(path))}});
      Condition both = node(ConditionKind{ConditionKind::And{box(formerly(by_var(path))), box(std::move(since))}});
      return exists(std::move(both));
    }
    case 1: {
      // exists v. (formerly W P{v} && previous W Q{v})
      Condition previous = node(ConditionKind{ConditionKind::Previous{scale_window(), box(by_var(path))}});
      Condition both = node(ConditionKind{ConditionKind::And{box(formerly(by_var(path))), box(std::move(previous))}});
      return exists(std::move(both));
    }
    case 2: {
      // exists v. formerly W (P{v} && (!Q{lit} since W R{v}))
      Condition since = node(ConditionKind{ConditionKind::Since{
          box(node(ConditionKind{ConditionKind::Not{box(literal())}})), scale_window(), box(by_var("n"))}});
      return exists(formerly(node(ConditionKind{ConditionKind::And{box(by_var("n")), box(std::move(since))}})));
    }
    case 3: return formerly(pinned({arg("callerResource", resource())}));
    case 4: {
      // count for t. where formerly W (P{n: lit} && tp(t)) > k
      std::vector<t::TypedBinder> binders{
          t::TypedBinder{t::BinderSlot{t::BinderSlot::Name{"t"}}, t::Type{t::Type::Timepoint{}}}};
      Condition body = formerly(node(ConditionKind{
          ConditionKind::And{box(literal()), box(node(ConditionKind{ConditionKind::Tp{binders.front().slot}}))}}));
      t::AggExpr agg{t::AggExprKind{t::AggExprKind::Count{binders, box(std::move(body))}}, {}};
      return node(ConditionKind{ConditionKind::Comparison{Term{Term::Agg{Box<t::AggExpr>(std::move(agg))}},
                                                          Term{Term::Long{pick(4)}}, static_cast<CmpOp>(pick(6))}});
    }
    case 5: {
      // !P{lit} since W Q{lit, resource?}, or previous W Q{lit}
      Condition anchor = literal();
      if (chance(40)) std::get<t::Predicate>(anchor.kind.v).args.push_back(arg("callerResource", resource()));
      if (chance(30)) return node(ConditionKind{ConditionKind::Previous{scale_window(), box(std::move(anchor))}});
      return node(ConditionKind{ConditionKind::Since{box(node(ConditionKind{ConditionKind::Not{box(literal())}})),
                                                     scale_window(), box(std::move(anchor))}});
    }
    case 6: {
      // count (or sum) for v[, u]. where formerly W (P{n: v}[ && formerly W Q{n: u}]) > k:
      // windows over projections that timepoints share
      std::vector<t::TypedBinder> binders{binder(v)};
      Condition body = pinned({arg("n", Term{Term::Var{v}})});
      if (chance(50)) {
        const std::string u = v + "u";
        binders.push_back(binder(u));
        body = node(ConditionKind{
            ConditionKind::And{box(std::move(body)), box(formerly(pinned({arg("n", Term{Term::Var{u}})})))}});
      }
      t::AggExpr agg{t::AggExprKind{t::AggExprKind::Count{binders, box(formerly(std::move(body)))}}, {}};
      if (chance(40)) {
        agg.kind = t::AggExprKind{
            t::AggExprKind::Sum{binders.front().slot, binders, std::get<t::AggExprKind::Count>(agg.kind.v).body}};
      }
      return node(ConditionKind{ConditionKind::Comparison{Term{Term::Agg{Box<t::AggExpr>(std::move(agg))}},
                                                          Term{Term::Long{pick(6) - 1}}, static_cast<CmpOp>(pick(6))}});
    }
    default: return chance(50) ? nested_shape() : temporal_shape(2);
  }
}

}  // namespace detail

namespace {

std::vector<event_schema::DerivedEvent> derived_events() {
  std::vector<event_schema::DerivedEvent> out;
  for (const char* action : {"a", "b"}) {
    for (const char* kind : {"request", "response"}) {
      event_schema::DerivedEvent e;
      e.action_path = {"A"};
      e.action = action;
      e.kind = kind;
      e.pins.push_back(event_schema::Pin{{"callerPrincipal"}, {"principal"}, false});
      out.push_back(std::move(e));
    }
  }
  return out;
}

}  // namespace

namespace {

// The relativized copy of a condition, with its side table.
Case::Field relativized(const Condition& c) {
  static const std::vector<event_schema::DerivedEvent> events = derived_events();
  static const std::vector<event_schema::relativize::UniversalPin> pins =
      event_schema::relativize::universal_pins(events);
  event_schema::relativize::Cx cx(events, pins);
  Condition rewritten = cx.rewrite(c);
  return Case::Field{std::move(rewritten), cx.operators()};
}

// What a case may cost the reference, in the units of `reference_work`: a
// few milliseconds for a crowd; for the other cases (of one field) about a
// tenth of a second, which cuts only the longest logs under the costliest
// nestings.
constexpr double kCrowdWork = 5e4;
constexpr double kCaseWork = 1e6;
// A log is not cut shorter than this to meet the budget; the fields of a
// crowd are dropped instead.
constexpr std::size_t kMinEvents = 16;

// The reference's work grows with a power of the log's length that nested
// operators raise (a relativized `since` inside a relativized `since` is
// decided in about the sixth power), so a case whose estimated work passes
// the budget keeps a shorter log, or, when the log is short already, loses
// its costliest fields: the nested shapes stay, over fewer events.
void fit(Case& out, double budget) {
  for (;;) {
    const std::vector<double> work = field_work(out);
    double total = 0;
    for (double w : work) total += w;
    if (total <= budget) return;
    out.cut = true;
    const std::size_t events = out.trace.size();
    if (events > kMinEvents) {
      // The work grows at least with the square of the length.
      const auto keep = static_cast<std::size_t>(std::sqrt(budget / total) * static_cast<double>(events));
      out.trace.events.resize(std::clamp(keep, kMinEvents, events - 1));
      continue;
    }
    if (out.more.empty()) return;  // one field over a short log: kept as it is
    const auto costliest = static_cast<std::size_t>(std::ranges::max_element(work) - work.begin());
    if (costliest == 0) {
      out.condition = std::move(out.more.front().condition);
      out.operators = std::move(out.more.front().operators);
      out.more.erase(out.more.begin());
    } else {
      out.more.erase(out.more.begin() + static_cast<std::ptrdiff_t>(costliest - 1));
    }
  }
}

// Many principals and resources, many fields in one program, and for a
// third of them a budget that keeps next to nothing; within a few
// milliseconds of the reference's time.
void crowd(Gen& g, Case& out) {
  out.crowd = true;
  out.trace = g.crowd_trace(g.chance(25) ? 160 : 64);
  const int fields = 1 + g.pick(g.chance(30) ? 40 : 8);
  for (int k = 0; k < fields; ++k) {
    Condition c = g.crowd_condition();
    Case::Field f = g.chance(50) ? relativized(c) : Case::Field{std::move(c), {}};
    if (k == 0) {
      out.condition = std::move(f.condition);
      out.operators = std::move(f.operators);
    } else {
      out.more.push_back(std::move(f));
    }
  }
  if (g.chance(35)) out.kept_bytes = g.one_of<std::size_t>({0, 256, 2048, 8192});
  fit(out, kCrowdWork);
}

// A variable bound by one operator and read by a relativized `since` or
// `previous`, lookups narrowed by pins, resources and literals, the nested
// shapes, over logs with late events, often with a budget that keeps next
// to nothing.
void late_bound(Gen& g, Case& out) {
  out.late_bound = true;
  out.trace = g.scale_trace(g.chance(20) ? 60 : 24);
  Condition c = g.scale_shape();
  if (g.chance(85)) {
    Case::Field f = relativized(c);
    out.condition = std::move(f.condition);
    out.operators = std::move(f.operators);
  } else {
    out.condition = std::move(c);
  }
  const std::size_t budget = g.one_of<std::size_t>({0, 0, 512, 4096, fast::Program::kDefaultKeptBytes});
  if (budget != fast::Program::kDefaultKeptBytes) out.kept_bytes = budget;
}

// --- the shapes of the slow cases, as policy text ----------------------------

// Requests of `view` and `edit` with an optional `input.n` and `input.tag`.
constexpr const char* kShapesSchema = R"(
entity User;
entity Doc;
action view, edit appliesTo { principal: User, resource: Doc, context: { input?: { n?: Long, tag?: String } } };
)";

const api::PolicySchema& shapes_schema() {
  static const api::PolicySchema schema = [] {
    auto parsed = api::PolicySchema::from_cedarschema_str(kShapesSchema);
    QUORREL_ASSERT(parsed.has_value(), "the shapes' schema parses");
    return std::move(*parsed);
  }();
  return schema;
}

// The fields that `previous` or `since` make relativized operators of, which
// read the tag, the resource, input.n, or no request key.
constexpr int kFirstReader = 8;

}  // namespace

namespace detail {

// One field of the shapes, numbered 0 to kShapeFields - 1.
std::string shape_field(Gen& g, ShapeWindows& w, int which) {
  static constexpr const char* v = "Action::\"view\"::request";
  static constexpr const char* e = "Action::\"edit\"::request";
  auto a = [&] {
    return fmt::format(
        "exists (x: Long). formerly within {} ({}{{input.n: x, input.tag: context.input.tag}} && ((!{}{{input.n: x}}) "
        "since within {} {}{{input.n: x}}))",
        w.one(), v, e, w.three(), v);
  };
  auto b = [&] {
    return fmt::format("previous within {} {}{{callerResource: resource, input.n: context.input.n}}", w.one(), v);
  };
  switch (which) {
    case 0:
      return fmt::format(
          "exists (p: Long). formerly within {} ({}{{input.n: p}} && (!{}{{input.n: 999}} since within {} "
          "{}{{input.n: p}}))",
          w.hour(), v, e, w.hour(), e);
    case 1:
      // Bounds that both answers meet, and the bound no log reaches.
      return fmt::format("count_within({}, {}{{}}) < {}", w.day(), v, g.one_of<std::int64_t>({1, 2, 3, 5, 1000000000}));
    case 2: return a();
    case 3: return b();
    case 4: return fmt::format("({}) && ({})", a(), b());
    case 5:
      return fmt::format(
          "formerly within 9223372036854775807s ({}{{}} && !(formerly within {} {}{{callerResource: resource}}))", v,
          w.hour(), v);
    case 6:
      return fmt::format("formerly within {} {}{{callerResource: resource, input.n: {}}}", w.hour(), e, g.pick(3));
    case 7:
      return fmt::format("count_within({}, {}{{input.n: {}}}) > {}", w.hour(), v, g.pick(3),
                         g.one_of<int>({2, 2, 0, 1}));
    case 8: return fmt::format("previous within {} {}{{input.tag: context.input.tag}}", w.one(), v);
    case 9: return fmt::format("!{}{{callerResource: resource}} since within {} {}{{}}", e, w.hour(), v);
    case 10: return fmt::format("{}{{}} since within {} {}{{input.n: context.input.n}}", v, w.hour(), e);
    case 11: return fmt::format("previous within {} {}{{}}", w.one(), e);
    case 12: return fmt::format("!{}{{}} since within {} {}{{}}", e, w.hour(), v);
    case 13:
      // Distinct values over the window: the counts of a window are kept
      // per value, not per timepoint.
      return fmt::format("(count for (x: Long). where formerly within {} {}{{input.n: x}}) > {}", w.day(), v,
                         g.pick(3));
    default: return fmt::format("formerly within {} {}{{input.n: 1}}", w.hour(), v);
  }
}

}  // namespace detail

namespace {

// The fields of one program: a shape alone or with a few others; copies of
// the saturating `formerly`; the literal fields for several literals; or a
// mix in which operators that read different request keys sit beside
// fields that read none.
std::vector<std::string> shape_program(Gen& g, bool hours) {
  ShapeWindows w(g, hours);
  std::vector<std::string> out;
  const int kind = g.pick(10);
  if (kind <= 4) {
    out.push_back(shape_field(g, w, kind));
    if (kind == 4 && g.chance(40)) {
      out.push_back(shape_field(g, w, 2));
      out.push_back(shape_field(g, w, 3));
    }
    for (int extra = g.chance(35) ? 1 + g.pick(2) : 0; extra > 0; --extra) {
      out.push_back(shape_field(g, w, g.pick(kShapeFields)));
    }
  } else if (kind == 5) {
    for (int copies = 2 + g.pick(3); copies > 0; --copies) out.push_back(shape_field(g, w, 5));
  } else if (kind == 6) {
    // For each literal, the `formerly` and the `count_within` over it.
    for (int k = 2 + g.pick(2); k > 0; --k) {
      out.push_back(shape_field(g, w, 6));
      out.push_back(shape_field(g, w, 7));
    }
  } else {
    out.push_back(shape_field(g, w, kFirstReader + g.pick(5)));
    for (int more = 1 + g.pick(5); more > 0; --more) out.push_back(shape_field(g, w, g.pick(kShapeFields)));
    std::ranges::shuffle(out, g.rng());
  }
  return out;
}

// Fields that differ only in windows or in a constant, which share one kept
// history: `formerly` over a negated `formerly` with distinct outer windows,
// distinct inner windows, or nested under distinct outer windows; `since`
// (as written or relativized) and `previous` with distinct windows or
// literals, or identical; `formerly` over a predicate with a literal, whose
// value the log carries or not (among several conjuncts, a nested
// `formerly` or a binder among them, and under `exists`); the literals of
// one predicate under `!` and a disjunction, several of them, in both sides of a
// `since`, in a `previous`'s disjunction.
std::vector<std::string> param_fields(Gen& g, bool hours) {
  static constexpr const char* v = "Action::\"view\"::request";
  static constexpr const char* e = "Action::\"edit\"::request";
  ShapeWindows w(g, hours);
  const std::string inner = w.hour();
  const std::string outer = w.hour();
  const int kind = g.pick(6);
  const int variant = g.pick(6);
  std::vector<std::string> out;
  for (int copies = 2 + g.pick(4); copies > 0; --copies) {
    const std::int64_t k = g.one_of<std::int64_t>({0, 1, 2, 3, 999});
    switch (kind) {
      case 0:
        out.push_back(fmt::format("formerly within {} ({}{{}} && !(formerly within {} {}{{callerResource: resource}}))",
                                  w.hour(), v, inner, v));
        break;
      case 1: {
        // Inner windows of every scale, the saturating one among them, at
        // times an outer window of the field's own, and a body of two
        // conjuncts before the inner `formerly`, negated or not: one
        // history of gaps per body and polarity serves them all.
        const std::string own = g.chance(30) ? w.hour() : g.chance(50) ? outer : std::string("9223372036854775807s");
        const std::string in = g.one_of<std::string>({w.hour(), w.one(), w.three(), "9223372036854775807s"});
        const std::string required =
            g.chance(30) ? fmt::format("{}{{}} && !{}{{input.n: 1}}", v, v) : fmt::format("{}{{}}", v);
        // The inner predicate with a literal of the field's own (carried
        // or not) at times: one history per body, each field its key.
        const int literal = g.pick(3);
        const std::string args = literal == 0   ? std::string("callerResource: resource")
                                 : literal == 1 ? fmt::format("callerResource: resource, input.n: {}", k)
                                                : fmt::format("input.n: {}", k);
        out.push_back(fmt::format("formerly within {} ({} && {}(formerly within {} {}{{{}}}))", own, required,
                                  g.chance(50) ? "!" : "", in, v, args));
        break;
      }
      case 2: {
        // A middle window, and an inner one, of the field's own at times
        // (either saturating among them), negated or not, a literal of its
        // own at times: one history of gaps per body and polarity.
        const std::string ever = "9223372036854775807s";
        const std::string middle = g.chance(50) ? outer : g.chance(80) ? w.one() : ever;
        const std::string in = g.chance(50) ? inner : g.one_of<std::string>({w.three(), w.hour(), ever});
        const std::string args = g.chance(70) ? std::string("callerResource: resource")
                                              : fmt::format("callerResource: resource, input.n: {}", k);
        out.push_back(fmt::format("formerly within {} (formerly within {} ({}{{}} && {}(formerly within {} {}{{{}}})))",
                                  g.chance(15) ? ever : w.hour(), middle, v, g.chance(70) ? "!" : "", in, v, args));
        break;
      }
      case 3:
        // A `since` whose lhs only the requester's events can fail stays
        // as written; any other is relativized, and its copies keep one
        // scan (with a literal in the anchor, one per value carried): with
        // the same window or windows of their own, a literal of their own,
        // a `formerly` in the lhs, or a `previous`.
        switch (variant) {
          case 0:
          case 1:
            out.push_back(
                fmt::format("!{}{{input.n: {}}} since within {} {}{{callerResource: resource}}", e, k, w.hour(), v));
            break;
          case 2:
            // A literal of their own in the lhs, at times: no copy shares
            // with another of a different value there.
            out.push_back(fmt::format("{}{{{}}} since within {} {}{{callerResource: resource}}", v,
                                      g.chance(50) ? "" : fmt::format("input.n: {}", k),
                                      g.chance(50) ? outer : w.hour(), e));
            break;
          case 3: {
            // A `formerly` in the lhs, and at times one in the anchor, each
            // window shared or the field's own, the literal in the lhs
            // shared or the field's own: one state for the windows and
            // keys.
            const std::string anchor = g.chance(50)
                                           ? fmt::format("{}{{input.n: {}}}", e, k)
                                           : fmt::format("({}{{input.n: {}}} && formerly within {} {}{{}})", e,
                                                         g.chance(50) ? k : 1, g.chance(50) ? outer : w.hour(), v);
            out.push_back(fmt::format("(!(formerly within {} {}{{input.n: {}}})) since within {} {}",
                                      g.chance(50) ? inner : w.hour(), e, g.chance(50) ? 999 : k,
                                      g.chance(50) ? outer : w.hour(), anchor));
            break;
          }
          case 4:
            out.push_back(g.chance(50) ? fmt::format("{}{{}} since within {} {}{{input.n: {}}}", v, w.hour(), e, k)
                                       : fmt::format("previous within {} {}{{input.n: {}}}", w.hour(), e, k));
            break;
          default: {
            // A binder's `since` under `formerly`, each window shared or
            // the field's own, its lhs blocking on a literal (shared or the
            // field's own) or the binder.
            const std::string own = g.chance(50) ? outer : w.hour(), since = g.chance(50) ? inner : w.hour();
            out.push_back(g.chance(50) ? fmt::format("exists (p: Long). formerly within {} ({}{{input.n: p}} && "
                                                     "(!{}{{input.n: {}}} since within {} {}{{input.n: p}}))",
                                                     own, v, e, g.chance(50) ? 999 : k, since, e)
                                       : fmt::format("exists (x: Long). formerly within {} ({}{{input.n: x, input.tag: "
                                                     "context.input.tag}} && ((!{}{{input.n: x}}) since within {} "
                                                     "{}{{input.n: x}}))",
                                                     own, v, e, since, v));
            break;
          }
        }
        break;
      case 5: {
        // The literals of one predicate anywhere in the part that decides:
        // under `!` and a disjunction (written `!(!A && !B)`), several of
        // them, both sides of a `since`, a `previous`'s disjunction, beside
        // a binder.
        const std::string t = g.one_of<std::string>({"a", "b", "c"});
        switch (variant) {
          case 0:
            out.push_back(fmt::format(
                "formerly within {} ({}{{callerResource: resource}} && !(!{}{{input.n: {}}} && !{}{{input.tag: \"a\"}}))",
                w.hour(), v, v, k, v));
            break;
          case 1:
            out.push_back(fmt::format("formerly within {} (!{}{{input.n: {}, input.tag: \"{}\"}})", w.hour(), v, k, t));
            break;
          case 2:
            out.push_back(
                fmt::format("!{}{{input.n: {}}} since within {} {}{{callerResource: resource, input.tag: \"{}\"}}", e,
                            k, w.hour(), v, t));
            break;
          case 3:
            out.push_back(
                fmt::format("{}{{}} since within {} {}{{input.n: {}, input.tag: \"{}\"}}", v, w.hour(), e, k, t));
            break;
          case 4:
            out.push_back(fmt::format("previous within {} (!(!{}{{input.n: {}}} && !{}{{input.tag: \"{}\"}}))",
                                      w.hour(), v, k, e, t));
            break;
          default:
            out.push_back(
                fmt::format("exists (x: Long). formerly within {} ({}{{input.n: x}} && !{}{{input.tag: \"{}\"}})",
                            w.hour(), v, v, t));
            break;
        }
        break;
      }
      default:
        switch (variant) {
          case 0:
            out.push_back(
                fmt::format("formerly within {} {}{{callerResource: resource, input.n: {}}}", w.hour(), e, k));
            break;
          case 1:
            out.push_back(
                fmt::format("formerly within {} ({}{{input.n: {}}} && formerly within {} {}{{callerResource: "
                            "resource}})",
                            w.hour(), v, k, w.one(), e));
            break;
          case 2:
            out.push_back(
                fmt::format("exists (x: Long). formerly within {} ({}{{input.n: x}} && {}{{input.tag: \"{}\"}})",
                            w.hour(), v, v, g.one_of<std::string>({"a", "b", "c"})));
            break;
          case 3:
            out.push_back(fmt::format("formerly within {} ({}{{callerResource: resource}} && !{}{{input.n: {}}})",
                                      w.hour(), e, e, k));
            break;
          default:
            out.push_back(fmt::format("formerly within {} {}{{input.tag: \"{}\", input.n: {}}}", w.hour(), v,
                                      g.one_of<std::string>({"a", "b", "c"}), k));
            break;
        }
        break;
    }
  }
  return out;
}

}  // namespace

namespace detail {

// A request of one of `principals` principals on one of `resources`
// documents, `edits` percent of them edits, with values of input.n below
// `values` (999 on some edits, which blocks the binder's `since`) and two
// tags, either of them missing at times.
Event shapes_event(Gen& g, int principals, int resources, int edits, int values) {
  // A few responses: own events of the principal that no shape names,
  // between the requests that `previous` and `since` look across.
  const bool response = g.chance(8);
  const bool edit = g.chance(edits);
  Event e = Event::builder(edit ? "Action::edit" : "Action::view", response ? "response" : "request")
                .principal(fmt::format("User::\"u{}\"", g.pick(principals)))
                .resource(fmt::format("Doc::\"d{}\"", g.pick(resources)))
                .build();
  std::vector<std::pair<std::string, Value>> input;
  if (g.chance(85)) input.emplace_back("n", Value::long_value(edit && g.chance(25) ? 999 : g.pick(values)));
  if (g.chance(70)) input.emplace_back("tag", Value::string(g.one_of<std::string>({"a", "b"})));
  if (!input.empty() && !response) {
    // One record in the fields and the request context, as a request with
    // an input makes it.
    Value record = Value::record(Fields::from_entries(std::move(input)));
    e.data.fields.insert_or_assign("input", record);
    e.data.request_context.insert_or_assign("input", std::move(record));
  }
  return e;
}

}  // namespace detail

namespace {

// The requests of one to three principals on one to three documents, a
// third of them edits, with small values of input.n (999 on some edits,
// which blocks the binder's `since`) and two tags, either of them missing at
// times; on a clock that steps:
//   monotone   every event at or after the one before;
//   ahead      one event far ahead, so that every later one is late to it;
//   late       one event in eight late by more than the windows;
//   backwards  every event before the one before it;
//   step back  the clock goes back once, then on from there;
//   late far   one event, after a monotone stretch, late by one to four
//              windows (the longest of the scale or a short one);
//   two clocks every odd event ahead of the even ones by an offset within,
//              about or beyond the windows;
//   late share one event in ten late by one to two windows.
// `more` draws the clocks after StepBack apart from `g`, so that the seeds
// that drew the others make the cases they made before.
Trace shapes_trace(Gen& g, Gen& more, bool hours, int max_events) {
  Trace out;
  const int n = 1 + g.pick(max_events);
  const int principals = 1 + g.pick(3);
  const int resources = 1 + g.pick(3);
  const std::int64_t unit = hours ? 60 : 1;
  const std::vector<std::int64_t> steps =
      hours ? std::vector<std::int64_t>{0, 60, 300, 600, 900, 1800} : std::vector<std::int64_t>{0, 1, 1, 1, 2};
  // Later than every window of the scale but the saturating one.
  auto beyond = [&] { return hours ? 3601 + g.pick(3600) : 6 + g.pick(25); };
  enum Clock { Monotone, Ahead, Late, Backwards, StepBack, LateFar, TwoClocks, LateShare };
  auto clock = static_cast<Clock>(g.pick(5));
  if (more.chance(40)) clock = static_cast<Clock>(LateFar + more.pick(3));
  // A window of the scale, the longest or a short one.
  const std::int64_t window = hours ? more.one_of<std::int64_t>({3600, 86400}) : more.one_of<std::int64_t>({5, 30});
  const int late_at = more.pick(n);
  const std::int64_t late_by = window * (1 + more.pick(4)) + 1 + more.pick(static_cast<int>(unit) * 3);
  const std::int64_t offset = more.one_of<std::int64_t>({unit, window / 2, window + 1, 3 * window, 1000000});
  const int ahead_at = g.pick(n);
  const std::int64_t ahead_by = g.one_of<std::int64_t>({hours ? 7200 : 100, 1000000, std::int64_t{1} << 62});
  const int back_at = 1 + g.pick(std::max(1, n - 1));
  const std::int64_t back_by = g.chance(50) ? unit * (1 + g.pick(3)) : beyond();
  std::int64_t ts = clock == Backwards ? 3 * unit * n : g.one_of<std::int64_t>({0, 1000});
  for (int k = 0; k < n; ++k) {
    const std::int64_t step = g.one_of(steps);
    std::int64_t at = 0;
    switch (clock) {
      case Monotone: at = ts += step; break;
      case Ahead: ts += step, at = k == ahead_at ? ts + ahead_by : ts; break;
      case Late: ts += step, at = g.chance(12) ? ts - beyond() : ts; break;
      case Backwards: at = ts -= std::max(unit, step); break;
      case StepBack: at = ts = (k == back_at ? ts - back_by : ts + step); break;
      case LateFar: ts += step, at = k == late_at ? ts - late_by : ts; break;
      case TwoClocks: ts += step, at = k % 2 == 1 ? ts + offset : ts; break;
      case LateShare:
        ts += step, at = more.chance(10) ? ts - window - 1 - more.pick(static_cast<int>(window)) : ts;
        break;
    }
    Event e = shapes_event(g, principals, resources);
    e.timestamp = at;
    out.push(std::move(e));
  }
  return out;
}

}  // namespace

namespace detail {

// The fields of the shapes, loaded into `out` (its first field and `more`)
// as the engine loads a policy set: one `forbid` per field, lowered, with
// pins injected and each field relativized with its side table.
void load_shapes(Case& out, const std::vector<std::string>& fields) {
  std::string text = "permit(principal, action, resource);\n";
  for (const std::string& f : fields) {
    text += fmt::format("forbid(principal, action, resource) when {{ temporal {{ {} }} }};\n", f);
  }
  static const api::ServiceSchema service = api::ServiceSchema::defaults();
  auto set = api::LoweredPolicySet::from_str(text, service, shapes_schema());
  if (!set) invariant_failed(fmt::format("every shape loads: {}\n{}", set.error().display(), text));
  api::Lowered lowered = std::move(*set).into_lowered();
  QUORREL_ASSERT(lowered.relativized_fields.size() == fields.size(), "each shape is one temporal field");
  for (std::size_t k = 0; k < fields.size(); ++k) {
    api::TemporalField& f = lowered.relativized_fields[k];
    if (k == 0) {
      out.condition = std::move(f.temporal.condition);
      out.operators = std::move(f.relativized_operators);
    } else {
      out.more.push_back(Case::Field{std::move(f.temporal.condition), std::move(f.relativized_operators)});
    }
  }
}

}  // namespace detail

namespace {

// A program of the shapes, loaded as the engine loads a policy set: one
// `forbid` per field, lowered, with pins injected and each field relativized
// with its side table; over a log on a stepping clock, under a kept-state
// budget that is often tiny.
void shapes(Gen& g, Case& out) {
  out.shapes = true;
  const bool hours = g.chance(50);
  std::vector<std::string> fields = shape_program(g, hours);
  // Two programs in five also hold fields that differ only in windows or
  // constants, drawn from a stream of their own: the other draws make the
  // fields and logs they made before.
  Gen params(out.seed * 0xd6e8feb86659fd93ULL + 23);
  if (params.chance(40)) {
    for (std::string& field : param_fields(params, hours)) fields.push_back(std::move(field));
  }
  load_shapes(out, fields);
  Gen more(out.seed * 0x2545f4914f6cdd1dULL + 23);
  out.trace = shapes_trace(g, more, hours, g.chance(20) ? 80 : 32);
  const std::size_t budget = g.one_of<std::size_t>({0, 0, 256, 4096, fast::Program::kDefaultKeptBytes});
  if (budget != fast::Program::kDefaultKeptBytes) out.kept_bytes = budget;
}

// --- aggregates that share their matches ------------------------------------

// Two to five aggregates over one `formerly` body that differ in their
// windows and in their binders' names, and so share one kept store: counts
// of a value (that the body reads beside a request key, or the resource, or
// nothing), of pairs (with a value of a nested predicate or a document), of
// timepoints, and sums; two aggregates in a field in two fields out of three
// (either window first). Over the shapes' logs, where two requests in five
// ask about a value (context.input.n) other than their own, so that a value
// is first asked about after events with it were logged; under budgets that
// drop the stores after every call, now and then, or never.
void aggregates(Gen& g, Case& out) {
  static constexpr const char* v = "Action::\"view\"::request";
  const bool hours = g.chance(50);
  ShapeWindows w(g, hours);
  const int body = g.pick(7);
  const bool summed = body != 5 && g.chance(35);
  const std::string inner = w.three();
  static const std::vector<std::string> names{"a", "b", "c", "x", "y"};
  auto aggregate = [&] {
    const std::string a = g.one_of(names);
    std::string b = g.one_of(names);
    if (b == a) b = "z";
    const std::string window = g.one_of<std::string>({w.one(), w.three(), w.hour(), w.day(), "9223372036854775807s"});
    std::string second, where = fmt::format("{}{{input.n: {}}}", v, a);
    switch (body) {
      case 0: break;
      case 1: where += fmt::format(" && {}{{input.n: context.input.n}}", v); break;
      case 2: where = fmt::format("{}{{callerResource: resource, input.n: {}}}", v, a); break;
      case 3: where = fmt::format("{}{{input.n: {}, input.tag: context.input.tag}}", v, a); break;
      case 4:
        second = fmt::format(", ({}: Long)", b);
        where += fmt::format(" && formerly within {} Action::\"edit\"::request{{input.n: {}}}", inner, b);
        break;
      case 5:
        second = fmt::format(", ({}: Doc)", b);
        where = fmt::format("{}{{input.n: {}, callerResource: {}}} && {}{{input.n: context.input.n}}", v, a, b, v);
        break;
      default:
        second = fmt::format(", ({}: Timepoint)", b);
        where += fmt::format(" && tp({})", b);
        break;
    }
    const std::string head = summed ? fmt::format("sum {} for ({}: Long){}", a, a, second)
                                    : fmt::format("count for ({}: Long){}", a, second);
    return fmt::format("({}. where formerly within {} ({})) {} {}", head, window, where,
                       g.one_of<std::string>({"<", "<=", "==", ">=", ">"}), g.pick(summed ? 7 : 4));
  };
  std::vector<std::string> fields;
  for (int n = 2 + g.pick(4); n > 0; --n) {
    fields.push_back(aggregate());
    if (g.chance(67)) fields.back() += " && " + aggregate();
  }
  load_shapes(out, fields);
  Gen more(out.seed * 0x2545f4914f6cdd1dULL + 29);
  out.trace = shapes_trace(g, more, hours, g.chance(20) ? 80 : 32);
  for (std::shared_ptr<const Event>& e : out.trace.events) {
    if (e->data.request_context.empty() || !g.chance(40)) continue;
    Event asking = *e;
    asking.data.request_context.insert_or_assign(
        "input", Value::record(Fields::from_entries({{"n", Value::long_value(g.pick(3))}})));
    e = std::make_shared<const Event>(std::move(asking));
  }
  const std::size_t budget = g.one_of<std::size_t>({0, 4096, fast::Program::kDefaultKeptBytes});
  if (budget != fast::Program::kDefaultKeptBytes) out.kept_bytes = budget;
}

}  // namespace

Case generate(std::uint64_t seed, Family family) {
  Gen g(seed * 0x9e3779b97f4a7c15ULL + 17);
  Case out{seed,  {},   Condition(ConditionKind{ConditionKind::Tp{}}, {}), {}, {}, std::nullopt, false, false,
           false, false};
  // Drawn apart from the other choices, so that the other seeds make the
  // cases they made before crowds were added.
  if (family == Family::Crowd || (family == Family::Any && Gen(seed * 0x2545f4914f6cdd1dULL + 5).chance(10))) {
    crowd(g, out);
    return out;
  }
  if (family == Family::Growth) {
    // Short logs of the growth cases, which the reference can decide.
    Case small = growth_short_case(seed, 24 + static_cast<std::size_t>(Gen(seed).pick(120)));
    fit(small, kCaseWork);
    return small;
  }
  if (family == Family::Aggregates) {
    Gen s(seed * 0x94d049bb133111ebULL + 31);
    aggregates(s, out);
    fit(out, kCaseWork);
    return out;
  }
  // One in twenty of the others, from streams of their own.
  if (family == Family::Shapes || (family == Family::Any && Gen(seed * 0xbf58476d1ce4e5b9ULL + 7).chance(5))) {
    Gen s(seed * 0x94d049bb133111ebULL + 11);
    shapes(s, out);
    fit(out, kCaseWork);
    return out;
  }
  // A quarter of the others, from a stream of their own.
  if (family == Family::LateBound || seed % 4 == 3) {
    Gen s(seed * 0xd1b54a32d192ed03ULL + 5);
    late_bound(s, out);
    fit(out, kCaseWork);
    return out;
  }
  const bool relativize = g.chance(50);
  if (relativize) {
    out.trace = g.trace(9);
    Condition c = g.temporal_shape(1 + g.pick(2));
    if (g.chance(30)) {
      c = Gen::node(ConditionKind{ConditionKind::And{Gen::box(std::move(c)), Gen::box(g.condition(1))}});
    }
    Case::Field f = relativized(c);
    out.condition = std::move(f.condition);
    out.operators = std::move(f.operators);
  } else if (g.chance(40)) {
    out.trace = g.trace(24);
    out.condition = g.nested_shape();
  } else {
    out.trace = g.trace(14);
    out.condition = g.condition(1 + g.pick(3));
  }
  fit(out, kCaseWork);
  return out;
}

namespace {
// Loads the case's fields into `program` as the engine does, and returns
// the request entries they read: the fast evaluator gets only those, as in
// the engine; the reference gets them all.
interpreter::eval::EnvFilter load(fast::Program& program, const Case& c, const fast::Program::Tuning* tuning) {
  if (c.kept_bytes) program.set_kept_bytes(*c.kept_bytes);
  if (tuning) program.set_tuning(*tuning);
  program.add_operators(c.condition, c.operators);
  for (const Case::Field& f : c.more) program.add_operators(f.condition, f.operators);
  std::vector<std::string> keys = program.request_keys(c.condition);
  for (const Case::Field& f : c.more) {
    std::vector<std::string> more = program.request_keys(f.condition);
    keys.insert(keys.end(), more.begin(), more.end());
  }
  return interpreter::eval::EnvFilter(std::move(keys));
}
}  // namespace

std::optional<std::string> check(const Case& c, std::uint64_t* held, Cost* cost, const fast::Program::Tuning* tuning,
                                 Decide decide, std::uint64_t* decided) {
  fast::Program program;
  const interpreter::eval::EnvFilter reads = load(program, c, tuning);
  std::vector<const Condition*> conditions{&c.condition};
  for (const Case::Field& f : c.more) conditions.push_back(&f.condition);
  fast::LogIndex index;
  Trace log;
  std::mt19937_64 rng(c.seed);
  // The random order's draws, apart from `rng`, whose older timepoints stay
  // those of every event's calls; and the event each field is first decided
  // at (the first for half of them).
  const bool random = decide == Decide::RandomOrder;
  std::mt19937_64 order(c.seed * 0x9e3779b97f4a7c15ULL + 41);
  std::vector<std::size_t> first(conditions.size(), 0);
  if (random) {
    for (std::size_t& at : first) at = order() % 2 == 0 ? 0 : static_cast<std::size_t>(order() % c.trace.size());
  }
  std::vector<std::size_t> fields;
  for (std::size_t m = 0; m < c.trace.size(); ++m) {
    log.push(c.trace.events[m]);
    const std::size_t now = m;
    const interpreter::eval::Env env = interpreter::eval::request_env(log, now);
    const interpreter::eval::Env fast_env = interpreter::eval::request_env(log, now, reads);
    // As in the engine, the request is bound for the calls under it (not
    // every time, so that unbound calls are checked too).
    program.bind_request(m % 3 == 2 ? nullptr : &fast_env);
    const std::size_t older = static_cast<std::size_t>(rng() % (now + 1));
    if (random && order() % 5 == 0) continue;  // no call after this event
    // The newest timepoint, as the engine asks, and an older one under the
    // newest environment.
    for (std::size_t at : {now, older}) {
      fields.clear();
      for (std::size_t k = 0; k < conditions.size(); ++k) {
        if (!random || (first[k] <= m && order() % 4 != 0)) fields.push_back(k);
      }
      if (random) {
        std::ranges::shuffle(fields, order);
        if (at != now && order() % 2 == 0) fields.clear();
      }
      for (const std::size_t k : fields) {
        const Condition& cond = *conditions[k];
        if (decided) ++*decided;
        const auto start = SteadyClock::now();
        const bool want = interpreter::eval::eval_condition(log, at, env, cond);
        const auto middle = SteadyClock::now();
        const bool got = fast::eval_condition(program, log, index, at, fast_env, cond);
        if (cost) {
          cost->reference_ns += nanoseconds(middle - start);
          cost->fast_ns += nanoseconds(SteadyClock::now() - middle);
        }
        if (held && want) ++*held;
        if (want != got) {
          return fmt::format(
              "seed {}: after {} events, at timepoint {}, field {} of {}: reference {}, fast {}\n"
              "condition: {}",
              c.seed, m + 1, at, k, conditions.size(), want, got, extension::temporal::debug_string(cond));
        }
      }
    }
  }
  return std::nullopt;
}

Shape shape(const Case& c) {
  std::set<std::string> principals;
  std::set<std::string> resources;
  for (const auto& e : c.trace.events) {
    if (e->scope.principal) principals.insert(interpreter::value::value_uid_string(*e->scope.principal).value_or(""));
    if (e->scope.resource) resources.insert(interpreter::value::value_uid_string(*e->scope.resource).value_or(""));
  }
  return Shape{c.trace.size(), 1 + c.more.size(), principals.size(), resources.size()};
}

namespace {

void keep_slowest(std::vector<Summary::Slow>& slowest) {
  std::ranges::sort(slowest, std::ranges::greater{}, [](const Summary::Slow& s) { return s.cost.reference_ns; });
  if (slowest.size() > Summary::kSlowest) slowest.resize(Summary::kSlowest);
}

}  // namespace

void Summary::merge(Summary other) {
  cases += other.cases;
  decisions += other.decisions;
  relativized += other.relativized;
  crowds += other.crowds;
  late_bound += other.late_bound;
  shapes += other.shapes;
  small_budget += other.small_budget;
  cut += other.cut;
  held += other.held;
  most_principals = std::max(most_principals, other.most_principals);
  cost.reference_ns += other.cost.reference_ns;
  cost.fast_ns += other.cost.fast_ns;
  for (std::string& f : other.failures) failures.push_back(std::move(f));
  slowest.insert(slowest.end(), other.slowest.begin(), other.slowest.end());
  keep_slowest(slowest);
}

Summary run(std::uint64_t first, std::uint64_t count, Family family, const fast::Program::Tuning* tuning,
            Decide decide) {
  Summary out;
  for (std::uint64_t seed = first; seed < first + count; ++seed) {
    Case c = generate(seed, family);
    ++out.cases;
    if (!c.operators.empty()) ++out.relativized;
    if (c.crowd) ++out.crowds;
    if (c.late_bound) ++out.late_bound;
    if (c.shapes) ++out.shapes;
    if (c.kept_bytes) ++out.small_budget;
    if (c.cut) ++out.cut;
    Cost cost;
    if (std::optional<std::string> failure = check(c, &out.held, &cost, tuning, decide, &out.decisions)) {
      if (out.failures.size() < 5) out.failures.push_back(std::move(*failure));
    }
    out.cost.reference_ns += cost.reference_ns;
    out.cost.fast_ns += cost.fast_ns;
    const Shape dims = shape(c);
    out.most_principals = std::max<std::uint64_t>(out.most_principals, dims.principals);
    if (out.slowest.size() < Summary::kSlowest || cost.reference_ns > out.slowest.back().cost.reference_ns) {
      out.slowest.push_back(Summary::Slow{seed, cost, dims, reference_work(c)});
      keep_slowest(out.slowest);
    }
  }
  return out;
}

void load_policies(Case& out, const std::vector<std::string>& fields) { load_shapes(out, fields); }

interpreter::eval::EnvFilter load_program(fast::Program& program, const Case& c, const fast::Program::Tuning* tuning) {
  return load(program, c, tuning);
}

}  // namespace quorrel::engine::differential