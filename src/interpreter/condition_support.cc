/*
 * Helpers the evaluator shares across its passes. Window lengths and aggregate sums are computed
 * with saturating int64 arithmetic. Dotted paths are split and joined to form the keys for context
 * and scope fields. Left-grouped And chains are flattened into a first item plus the right
 * operands in order. Macro forms that expansion should have removed are reported through
 * invariant_failed with the name of the pass that met them.
 */
#include "src/interpreter/condition_support.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace quorrel::interpreter::eval {

namespace temporal = extension::temporal;

namespace {
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
}  // namespace

// On overflow, the result takes the sign the true product would have. For example, 2^62 * 4 gives
// kMax, and -2^62 * 4 gives kMin.
std::int64_t saturating_mul(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  if (__builtin_mul_overflow(a, b, &out)) return (a < 0) != (b < 0) ? kMin : kMax;
  return out;
}

// The window in seconds, value times the unit's seconds. A product too large saturates at kMax
// instead of wrapping to a negative length.
std::int64_t window_length(const temporal::WithinClause& within) {
  const temporal::Interval& interval = within.interval();
  return saturating_mul(interval.value, temporal::unit_seconds(interval.unit));
}

// Empty segments are kept: "a.b" gives ["a", "b"], "a." gives ["a", ""], and "" gives [""]. The
// last segment takes the rest of the string because substr with npos runs to the end.
std::vector<std::string> split_dots(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t at = path.find('.', start);
    out.emplace_back(path.substr(start, at == std::string_view::npos ? at : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

// The prefix is written as given and the segments are joined by dots after it. join({"x", "y"},
// "context.") gives "context.x.y", and an empty list gives just the prefix.
std::string join(const std::vector<std::string>& segments, std::string_view prefix) {
  std::string out(prefix);
  for (std::size_t k = 0; k < segments.size(); ++k) {
    if (k) out.push_back('.');
    out.append(segments[k]);
  }
  return out;
}

// Context fields are keyed as "context.a.b" and scope fields as "@a.b". Every other term kind
// yields an empty string.
std::string request_key(const temporal::Term& term) {
  if (const auto* c = term.get_if<temporal::Term::ContextField>()) return join(c->path, "context.");
  if (const auto* s = term.get_if<temporal::Term::ScopeField>()) return join(s->path, "@");
  return {};
}

// is_binder equal to 0 prints "?", and any other value prints "$", followed by the name.
std::string sigil_text(const temporal::ConditionKind::Param& param) {
  return fmt::format("{}{}", param.is_binder == 0 ? "?" : "$", param.name);
}

// The walk goes down the left operands while they are And nodes, collecting right operands from
// the top down, then reverses them. And(And(a, b), c) gives first = a and rights = [b, c]. The
// pointers refer into the tree, so `top` must outlive the spine.
Spine and_spine(const temporal::ConditionKind::And& top) {
  Spine spine;
  const temporal::ConditionKind::And* node = &top;
  while (true) {
    spine.rights.push_back(node->rhs.get());
    const temporal::ConditionKind::And* inner = node->lhs->kind.get_if<temporal::ConditionKind::And>();
    if (!inner) break;
    node = inner;
  }
  spine.first = node->lhs.get();
  std::reverse(spine.rights.begin(), spine.rights.end());
  return spine;
}

// Each kind ends in an invariant_failed call. Call, Param and Refinement each name the macro form
// that was met, and the kinds expansion keeps reach the final report.
void unexpanded_condition(std::string_view pass, const temporal::ConditionKind& kind) {
  using temporal::ConditionKind;
  switch (kind.tag()) {
    case ConditionKind::Tag::Call: unexpanded_call(pass, std::get<temporal::Call>(kind.v));
    case ConditionKind::Tag::Param:
      invariant_failed(fmt::format("{} reached unresolved condition sigil `{}` \u2014 expansion did not run", pass,
                                   sigil_text(std::get<ConditionKind::Param>(kind.v))));
    case ConditionKind::Tag::Refinement:
      invariant_failed(
          fmt::format("{} reached an unfolded field-injection refinement \u2014 expansion did not run", pass));
    case ConditionKind::Tag::And:
    case ConditionKind::Tag::Or:
    case ConditionKind::Tag::Not:
    case ConditionKind::Tag::Formerly:
    case ConditionKind::Tag::Previous:
    case ConditionKind::Tag::Since:
    case ConditionKind::Tag::Predicate:
    case ConditionKind::Tag::Comparison:
    case ConditionKind::Tag::Exists:
    case ConditionKind::Tag::Tp: break;
  }
  // Reached only for the kinds listed above. The message therefore says the pass stopped at a kept
  // kind instead of naming a macro form.
  invariant_failed(fmt::format("{} stopped at a condition kind that expansion keeps", pass));
}

void unexpanded_call(std::string_view pass, const temporal::Call& call) {
  invariant_failed(fmt::format("{} reached unresolved macro call `{}` \u2014 expansion did not run", pass, call.name));
}

void unresolved_macro_name(std::string_view what, char sigil, const std::string& name) {
  invariant_failed(
      fmt::format("resolve_term reached unresolved macro {} `{}{}` \u2014 expansion did not run", what, sigil, name));
}

// Eq and Ne compare any two values by dom_eq. Orderings hold only when both sides are longs;
// otherwise every ordering is false. So for a string and a long, Lt and Ge are both false, not
// opposites.
bool compare_values(const Value& left, const Value& right, temporal::CmpOp op) {
  using temporal::CmpOp;
  switch (op) {
    case CmpOp::Eq: return left.dom_eq(right);
    case CmpOp::Ne: return !left.dom_eq(right);
    case CmpOp::Le:
    case CmpOp::Lt:
    case CmpOp::Ge:
    case CmpOp::Gt: break;
  }
  const std::int64_t* a = left.as_long();
  const std::int64_t* b = right.as_long();
  if (!a || !b) return false;
  switch (op) {
    case CmpOp::Le: return *a <= *b;
    case CmpOp::Lt: return *a < *b;
    case CmpOp::Ge: return *a >= *b;
    case CmpOp::Gt: return *a > *b;
    case CmpOp::Eq:
    case CmpOp::Ne: break;  // decided above
  }
  // Reached only by an op outside the listed cases.
  return false;
}

// The timepoint value is the trace index i. If the variable is already bound, it must equal i: a
// bound value of 3 with i = 5 gives nullopt, and an unbound one gives 5.
std::optional<Value> tp_value(const Value* bound, std::size_t i) {
  Value now = Value::long_value(static_cast<std::int64_t>(i));
  if (bound && !bound->dom_eq(now)) return std::nullopt;
  return now;
}

// Sum yields binders, body and summed name, Count yields the same without a name, and any other
// kind yields empty parts. The pointers refer into agg.
AggregateParts aggregate_parts(const temporal::AggExpr& agg) {
  using temporal::AggExprKind;
  if (const auto* sum = agg.kind.get_if<AggExprKind::Sum>()) return {&sum->binders, sum->body.get(), &sum->var.name()};
  if (const auto* count = agg.kind.get_if<AggExprKind::Count>()) return {&count->binders, count->body.get(), nullptr};
  return {};
}

// A macro call is reported first, so evaluation never takes parts from an unexpanded aggregate.
AggregateParts evaluated_parts(const temporal::AggExpr& agg) {
  if (const auto* call = agg.kind.get_if<temporal::Call>()) unexpanded_call("eval", *call);
  return aggregate_parts(agg);
}

// For each binder in order, the first pair in the set with that name is kept. Binders missing from
// the set are skipped, and later duplicates in the set are ignored.
Bindings projection(const Bindings& set, const std::vector<temporal::TypedBinder>& binders) {
  Bindings out;
  out.reserve(binders.size());
  for (const temporal::TypedBinder& binder : binders) {
    const std::string& name = binder.slot.name();
    for (const auto& pair : set) {
      if (pair.first == name) {
        out.push_back(pair);
        break;
      }
    }
  }
  return out;
}

// Only long values under the summed name count; others are skipped. The total is kept in __int128,
// so summing many int64 values cannot overflow before it is clamped.
__int128 projection_total(const Bindings& projection, const std::string& summed) {
  __int128 total = 0;
  for (const auto& [name, value] : projection) {
    if (name != summed) continue;
    if (const std::int64_t* n = value.as_long()) total += *n;
  }
  return total;
}

// Clamps into the int64 range, so kMax + 1 becomes kMax and kMin - 1 becomes kMin.
Value clamped_long(__int128 total) {
  if (total > kMax) total = kMax;
  if (total < kMin) total = kMin;
  return Value::long_value(static_cast<std::int64_t>(total));
}

}  // namespace quorrel::interpreter::eval
