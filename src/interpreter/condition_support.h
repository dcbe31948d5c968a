// The leaf semantics of temporal conditions, decided once for every
// evaluator: what a term's value is, when an event's fields match a
// predicate's arguments, how two values compare, when a timepoint lies in a
// window, what `tp` and a binding equality give, how an aggregate adds up
// its projections, and what stops a call on a construct expansion should have
// removed. The reference evaluator (eval.cc) and the engine's fast evaluator
// call these; they differ only in how they search the log, how they keep
// environments and binding lists, and what they remember, so the two agree
// on every leaf by construction and the differential tests exercise the
// searches.
//
// An evaluator reads its environment through a reader (EnvReader below), so
// that the reference's map and the fast evaluator's overlays serve the same
// code. Saturating window arithmetic, dotted paths and the left spine of an
// `&&` chain are here for the same reason.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/assert.h"
#include "src/extension/temporal/ast.h"
#include "src/interpreter/eval.h"
#include "src/interpreter/value.h"

namespace quorrel::interpreter::eval {

// ---------------------------------------------------------------------------
// Arithmetic, paths and spines.

// a - b and a * b, clamped to the 64-bit limits instead of overflowing.
// (The difference is inline: every window test takes one.)
inline std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  if (__builtin_sub_overflow(a, b, &out)) {
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}
std::int64_t saturating_mul(std::int64_t a, std::int64_t b);

// A window's length in seconds, saturated.
std::int64_t window_length(const extension::temporal::WithinClause& within);

// Whether a timepoint stamped `then` lies within the window of `length`
// seconds of one stamped `now`: now >= then and now - then <= length, the
// difference saturated. A negative length admits nothing.
inline bool within_window(std::int64_t now, std::int64_t then, std::int64_t length) {
  return now >= then && saturating_sub(now, then) <= length;
}

// "a.b.c" as {"a", "b", "c"}, and back with a prefix.
std::vector<std::string> split_dots(std::string_view path);
std::string join(const std::vector<std::string>& segments, std::string_view prefix);

// The environment name a context or scope field is read under
// ("context.a.b", "@principal.dept"); empty for any other term.
std::string request_key(const extension::temporal::Term& term);

// A parameter as written: "?name" for a reference, "$name" for a binder.
std::string sigil_text(const extension::temporal::ConditionKind::Param& param);

// A left-nested chain And(And(And(c0, r0), r1), r2) as its innermost left
// operand c0 and its right operands r0, r1, r2 in evaluation order. Walking
// the spine with a loop keeps long chains from costing a stack frame each.
struct Spine {
  const extension::temporal::Condition* first;
  std::vector<const extension::temporal::Condition*> rights;
};
Spine and_spine(const extension::temporal::ConditionKind::And& top);

// ---------------------------------------------------------------------------
// Constructs that expansion or validation removes. Reaching one is a broken
// invariant: these stop the call with the message that names the pass
// (`eval`, `match_occurrences`) and the construct.

// A macro call, a condition sigil or a field-injection refinement.
[[noreturn]] void unexpanded_condition(std::string_view pass, const extension::temporal::ConditionKind& kind);
// A macro call in an aggregate's place.
[[noreturn]] void unexpanded_call(std::string_view pass, const extension::temporal::Call& call);
// A macro parameter (`?`) or binder (`$`) where a value is read.
[[noreturn]] void unresolved_macro_name(std::string_view what, char sigil, const std::string& name);

// ---------------------------------------------------------------------------
// Terms.

// Where a term's value comes from: a literal (long, decimal, string, bool,
// entity), the request (a context or scope field), a variable, nowhere (a
// wildcard), its items (an array); or it has none where values are read (an
// aggregate outside a comparison operand, a macro parameter or binder).
enum class TermSource : std::uint8_t { Literal, Request, Var, Wildcard, Array, Unresolvable };
inline TermSource term_source(const extension::temporal::Term& term) {
  using extension::temporal::Term;
  switch (term.tag()) {
    case Term::Tag::Long:
    case Term::Tag::Decimal:
    case Term::Tag::String:
    case Term::Tag::Bool:
    case Term::Tag::Entity: return TermSource::Literal;
    case Term::Tag::ContextField:
    case Term::Tag::ScopeField: return TermSource::Request;
    case Term::Tag::Var: return TermSource::Var;
    case Term::Tag::Wildcard: return TermSource::Wildcard;
    case Term::Tag::Array: return TermSource::Array;
    case Term::Tag::Agg:
    case Term::Tag::Param:
    case Term::Tag::BinderRef: return TermSource::Unresolvable;
  }
  invariant_failed("a term kind outside its variant");
}

// What a leaf reads of the environment, kept by each evaluator in its own
// form:
//   var(name)      the value of a variable, null when unbound;
//   request(term)  the value of a context or scope field, null when the
//                  request has none.
// A reader may also keep the values of literals for the life of the call:
//   literal(term)  the term_value of a literal term, never null.
template <class R>
concept EnvReader = requires(const R& r, std::string_view name, const extension::temporal::Term& term) {
  { r.var(name) } -> std::same_as<const Value*>;
  { r.request(term) } -> std::same_as<const Value*>;
};

// The value of a term that is not an aggregate, or none (a wildcard, an
// unbound variable, a field the request lacks, an array with such an item).
// Reaching an aggregate, a macro parameter or a macro binder stops the call.
template <EnvReader R>
std::optional<Value> term_value(const R& reader, const extension::temporal::Term& term) {
  using extension::temporal::Term;
  auto copied = [](const Value* v) { return v ? std::optional<Value>(*v) : std::nullopt; };
  switch (term.tag()) {
    case Term::Tag::Long: return Value::long_value(std::get<Term::Long>(term.v).value);
    case Term::Tag::Decimal: return Value::decimal(std::get<Term::Decimal>(term.v).text);
    case Term::Tag::String: return Value::string(std::get<Term::String>(term.v).value);
    case Term::Tag::Bool: return Value::boolean(std::get<Term::Bool>(term.v).value);
    case Term::Tag::ContextField:
    case Term::Tag::ScopeField: return copied(reader.request(term));
    case Term::Tag::Var: return copied(reader.var(std::get<Term::Var>(term.v).name));
    case Term::Tag::Wildcard: return std::nullopt;
    case Term::Tag::Array: {
      // Arrays nest no deeper than the parser's limit.
      SetItems items;
      for (const Term& item : std::get<Term::Array>(term.v).items) {
        std::optional<Value> v = term_value(reader, item);
        if (!v) return std::nullopt;
        items.push_back(std::move(*v));
      }
      return Value::set(std::move(items));
    }
    case Term::Tag::Agg:
      invariant_failed(
          "resolve_term reached an aggregate outside a comparison operand \u2014 validation did "
          "not run or admitted an aggregate in a non-operand position");
    case Term::Tag::Param: unresolved_macro_name("param", '?', std::get<Term::Param>(term.v).name);
    case Term::Tag::BinderRef: unresolved_macro_name("binder", '$', std::get<Term::BinderRef>(term.v).name);
    case Term::Tag::Entity: {
      const Term::Entity& e = std::get<Term::Entity>(term.v);
      return Value::entity(e.entity_type, e.id);
    }
  }
  invariant_failed("a term kind outside its variant");
}

// The same value without copying what the environment holds: a pointer into
// it or to a literal the reader keeps, or the value made here (held, so that
// it is made in place rather than moved).
struct TermRef {
  const Value* ptr = nullptr;
  std::optional<Value> held;
  // The value, or null for none.
  const Value* get() const { return held ? &*held : ptr; }
};
template <EnvReader R>
TermRef term_ref(const R& reader, const extension::temporal::Term& term) {
  using extension::temporal::Term;
  switch (term_source(term)) {
    case TermSource::Request: return {reader.request(term), std::nullopt};
    case TermSource::Var: return {reader.var(std::get<Term::Var>(term.v).name), std::nullopt};
    case TermSource::Literal:
      if constexpr (requires {
                      { reader.literal(term) } -> std::same_as<const Value*>;
                    }) {
        return {reader.literal(term), std::nullopt};
      }
      break;
    case TermSource::Wildcard:
    case TermSource::Array:
    case TermSource::Unresolvable: break;
  }
  return {nullptr, term_value(reader, term)};
}

// ---------------------------------------------------------------------------
// Predicates.

// Matches an event's fields against a predicate's arguments (its action and
// kind already match): the new bindings, or none. `path(k)` gives argument
// k's path split at the dots. Every named field must exist; a wildcard
// matches any value; a variable bound outside or earlier in the list must
// hold a domain-equal value, an unbound one binds to the field; any other
// term's value must be domain-equal to the field.
template <EnvReader R, class Path>
std::optional<NewBindings> match_fields(const R& reader, const Event& event,
                                        const std::vector<extension::temporal::NamedArg>& args, Path&& path) {
  using extension::temporal::Term;
  NewBindings bound;
  for (std::size_t a = 0; a < args.size(); ++a) {
    const extension::temporal::NamedArg& arg = args[a];
    const Value* field = event.data.field_path(path(a));
    if (!field) return std::nullopt;
    switch (term_source(arg.value)) {
      case TermSource::Wildcard: continue;
      case TermSource::Var: {
        const std::string& name = std::get<Term::Var>(arg.value.v).name;
        if (const Value* outer = reader.var(name)) {
          if (!outer->dom_eq(*field)) return std::nullopt;
        } else if (auto earlier = bound.find(name); earlier != bound.end()) {
          if (!earlier->second.dom_eq(*field)) return std::nullopt;
        } else {
          bound.emplace(name, *field);
        }
        continue;
      }
      case TermSource::Literal:
      case TermSource::Request:
      case TermSource::Array:
      case TermSource::Unresolvable: break;
    }
    const TermRef expected = term_ref(reader, arg.value);
    if (!expected.get() || !expected.get()->dom_eq(*field)) return std::nullopt;
  }
  return bound;
}

// ---------------------------------------------------------------------------
// Comparisons, `tp` and binding sets.

// `left op right`: `==` and `!=` by domain equality, the orderings on longs
// only (false for any other pair).
bool compare_values(const Value& left, const Value& right, extension::temporal::CmpOp op);

// In matching, `x == term` (either way round) with x an unbound variable and
// the other side not one binds x to the other side's value; every other
// comparison only tests. The variable's name and the other operand, or none.
struct EqBinding {
  const std::string* name;
  const extension::temporal::Term* other;
};
template <EnvReader R>
std::optional<EqBinding> binding_equality(const R& reader, const extension::temporal::ConditionKind::Comparison& cmp) {
  using extension::temporal::Term;
  if (cmp.op != extension::temporal::CmpOp::Eq) return std::nullopt;
  const Term::Var* lv = cmp.lhs.get_if<Term::Var>();
  const Term::Var* rv = cmp.rhs.get_if<Term::Var>();
  const bool left_unbound = lv && !reader.var(lv->name);
  const bool right_unbound = rv && !reader.var(rv->name);
  if (left_unbound == right_unbound) return std::nullopt;
  return left_unbound ? EqBinding{&lv->name, &cmp.rhs} : EqBinding{&rv->name, &cmp.lhs};
}

// `tp(t)` at timepoint i: the value it gives t (i as a long), or none when t
// is already bound (`bound`) to a value not domain-equal to it.
std::optional<Value> tp_value(const Value* bound, std::size_t i);
// Whether `tp(t)` holds: tp_value has a value.
inline bool tp_holds(const Value* bound, std::size_t i) { return !bound || tp_value(bound, i).has_value(); }

// Whether two binding sets are the same: equal names in the same places,
// with domain-equal values.
inline bool same_bindings(const Bindings& a, const Bindings& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k) {
    if (a[k].first != b[k].first || !a[k].second.dom_eq(b[k].second)) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Aggregates.

// The parts of a `count` or `sum`: its for-binders, its where body and, for
// `sum`, the name it adds up (null for `count`); all null for a macro call.
struct AggregateParts {
  const std::vector<extension::temporal::TypedBinder>* binders = nullptr;
  const extension::temporal::Condition* body = nullptr;
  const std::string* summed = nullptr;
};
AggregateParts aggregate_parts(const extension::temporal::AggExpr& agg);
// The same for an aggregate being evaluated: a macro call stops the call.
AggregateParts evaluated_parts(const extension::temporal::AggExpr& agg);

// A binding set projected onto the for-binders: for each binder in order,
// the first pair of its name, if any.
Bindings projection(const Bindings& set, const std::vector<extension::temporal::TypedBinder>& binders);

// The exact total of the long values a projection holds under `summed`.
__int128 projection_total(const Bindings& projection, const std::string& summed);

// An exact total as a long, clamped once to the 64-bit limits (so that a
// large partial sum followed by negative terms is not clamped early).
Value clamped_long(__int128 total);

// The value of an aggregate over its distinct projections: their number for
// `count`, the clamped total of their summed values for `sum`.
template <class Projections>
Value aggregate_value(const AggregateParts& parts, const Projections& distinct) {
  if (!parts.summed) return Value::long_value(static_cast<std::int64_t>(distinct.size()));
  __int128 total = 0;
  for (const Bindings& p : distinct) total += projection_total(p, *parts.summed);
  return clamped_long(total);
}

}  // namespace quorrel::interpreter::eval
