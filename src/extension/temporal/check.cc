// The structural checks walk the tree in source order (left before right,
// `lhs` before `anchor`, a binder's own tests before its body) and stop at the
// first violation, so the message a user sees is always the leftmost one.
//
// check_condition: names, aggregate placement and range restriction.
// check_chain: reads an `&&` chain left to right; predicates, `tp(x)` and
// binding equalities bind, filters (comparisons, negations, the left operand
// of a `since`) only read what a conjunct before them bound.
#include "src/extension/temporal/check.h"
#include "platform/base/text.h"
#include "src/extension/temporal/check_internal.h"

#include <fmt/format.h>

#include <algorithm>
#include <variant>

#include "platform/base/assert.h"
#include "platform/base/limits.h"
#include "platform/base/tag.h"
#include "platform/base/try.h"

namespace quorrel::extension::temporal {
namespace {

using K = ConditionKind;

// The Cedar request variable names, which check_condition and check_aggregation refuse as binder
// names.
bool is_reserved(const std::string& name) {
  return name == "principal" || name == "action" || name == "resource" || name == "context";
}

// Wraps a code and its message arguments as a failed CheckResult; CheckError::message renders the
// text later.
[[nodiscard]] CheckResult fail(CheckCode code, std::vector<std::string> args = {}) {
  return std::unexpected(CheckError{code, std::move(args)});
}

// `?x` is a macro parameter, `$x` a macro binder.
[[nodiscard]] CheckResult stray_sigil(const BinderSlot& slot) {
  // Any slot that is not a `$` binder is reported as a parameter; the message shows the slot's
  // written form.
  const bool binder = std::holds_alternative<BinderSlot::Binder>(slot.v);
  return fail(binder ? CheckCode::kStrayMacroBinder : CheckCode::kStrayMacroParameter, {slot.written()});
}

// Null for sigil slots, so callers can tell an expanded name from an unexpanded `?` or `$` slot.
const std::string* plain_name(const BinderSlot& slot) {
  if (const auto* n = std::get_if<BinderSlot::Name>(&slot.v)) return &n->name;
  return nullptr;
}

// The first name of `vars` (ascending) that `known` lacks.
const std::string* first_missing(const VarSet& vars, const VarSet& known) {
  // Returns a pointer into `vars`, valid only while that set lives.
  for (const auto& v : vars) {
    if (!known.contains(v)) return &v;
  }
  return nullptr;
}

const AggExpr* sum_or_count(const Term& term) {
  const auto* agg = term.get_if<Term::Agg>();
  // Only `sum` and `count` have bodies and binders to inspect; an aggregation macro call yields
  // null.
  if (agg == nullptr || agg->agg->kind.tag() == AggExprKind::Tag::Call) return nullptr;
  return agg->agg.get();
}

const Condition& agg_body(const AggExpr& agg) {
  // Precondition: the aggregate is a sum or a count, as sum_or_count ensures.
  if (const auto* s = agg.kind.get_if<AggExprKind::Sum>()) return *s->body;
  return *std::get<AggExprKind::Count>(agg.kind.v).body;
}

const std::vector<TypedBinder>& agg_binders(const AggExpr& agg) {
  if (const auto* s = agg.kind.get_if<AggExprKind::Sum>()) return s->binders;
  return std::get<AggExprKind::Count>(agg.kind.v).binders;
}

[[nodiscard]] CheckResult check_operand(const Term& term, const VarSet& scope, SigilSlots sigils) {
  // An aggregate is allowed only here, as the direct operand of a comparison. Any other term goes
  // through reject_nested_agg.
  if (const auto* agg = term.get_if<Term::Agg>()) {
    const auto& kind = agg->agg->kind;
    if (const auto* s = kind.get_if<AggExprKind::Sum>())
      return check_aggregation(&s->var, s->binders, *s->body, scope, sigils);
    if (const auto* c = kind.get_if<AggExprKind::Count>())
      return check_aggregation(nullptr, c->binders, *c->body, scope, sigils);
    return {};  // an aggregation macro call is examined after expansion
  }
  return reject_nested_agg(term);
}

}  // namespace

std::string CheckError::message() const {
  const std::string& a = message_arg(args, 0);
  const std::string& b = message_arg(args, 1);
  switch (code) {
    case CheckCode::kReservedBinderName:
      return fmt::format(
          "`{}` is a reserved word and cannot be used as a binder name; `principal`, `action`, "
          "`resource`, and `context` are the Cedar request variables — rename the `exists` / `for` / "
          "`tp` variable",
          a);
    case CheckCode::kNestedAggregation:
      return "an aggregate (`sum`/`count`) may appear only as the immediate operand of a comparison, not "
             "as a predicate-argument value or nested in another term";
    // The wording of the two stray sigils matches the expansion's messages.
    case CheckCode::kStrayMacroParameter:
      return fmt::format("stray macro parameter reference `{}` in a binder position outside a macro body", a);
    case CheckCode::kStrayMacroBinder:
      return fmt::format("stray macro binder reference `{}` in a binder position outside a macro body", a);
    case CheckCode::kSummedVariableNotBound:
      return fmt::format(
          "aggregation sums `{}`, which is not one of its `for` binders ({}); the summed variable must "
          "appear in the `for` list (the sum is computed over the `for` columns)",
          a, b);
    case CheckCode::kUnboundInAggregationBody:
      return fmt::format(
          "variable `{}` is used in the aggregation body but is bound by neither the `for` list ({}) "
          "nor an enclosing binder; add it to the `for` list",
          a, b);
    case CheckCode::kUnusedForVariable:
      return fmt::format(
          "`for`-variable `{}` does not occur in the aggregation body ({}); a group-by variable must "
          "be used in the `where` body, otherwise the grouping ranges over an unbounded domain",
          a, b);
    case CheckCode::kForVariableNotRestricted:
      // The doubled braces are fmt escapes, so the user sees `P{ f: x }` with the variable filled
      // in.
      return fmt::format(
          "aggregation `for`-variable `{0}` is not range-restricted by any positive atom in the "
          "`where` body; bind it with a predicate field (`P{{ f: {0} }}`), a `tp({0})`, or an "
          "equality (`(count …) == {0}`) — an occurrence under a negation or in the left operand of a "
          "`since` does not restrict",
          a);
    case CheckCode::kExistsVariableNotRestricted:
      return fmt::format(
          "existential variable `{0}` is not range-restricted by any positive atom in the `exists` "
          "body; bind it with a predicate field (`P{{ f: {0} }}`), a `tp({0})`, or an equality "
          "(`(count …) == {0}`)",
          a);
    case CheckCode::kFreeVariable:
      return fmt::format(
          "variable `{0}` is free in this temporal condition (bound by no `exists` binder or "
          "aggregation `for` list); a temporal condition must be closed — wrap it as `exists ({0}: "
          "<type>). (…)`, or use `*` to match any value",
          a);
    case CheckCode::kUnboundInSinceLeft:
      return fmt::format(
          "variable `{0}` is used in the left operand of a `since` but is restricted neither by the "
          "`since` anchor (its right operand) nor by a preceding conjunct; the left of a `since` is a "
          "per-step condition and cannot bind `{0}` — restrict it in the anchor or in a conjunct "
          "before the `since`",
          a);
    case CheckCode::kUnboundInFilter:
      return fmt::format(
          "variable `{0}` is used in a filter (a comparison or negation) that is not range-restricted "
          "by a preceding conjunct; place a conjunct that binds `{0}` (a predicate, `tp`, or a "
          "binding equality) before it",
          a);
    case CheckCode::kEqualityReadsUnbound:
      return fmt::format(
          "the equality binding `{0}` reads `{1}` inside its aggregate operand (`{1}` is used in the "
          "aggregation body but not bound by its `for` list), and `{1}` is not range-restricted by a "
          "preceding conjunct; place the conjunct that binds `{1}` before the equality, widening the "
          "`exists` scope if needed",
          a, b);
    case CheckCode::kNestedTooDeeply:
      return fmt::format("temporal condition is nested too deeply (more than {} levels)", kMaxNesting);
  }
  // Reached only for a code value outside the listed enumerators.
  invariant_failed("a check code outside its enum");
}

[[nodiscard]] std::expected<void, BodyError> with_message(const CheckResult& result) {
  // Converts a failed check into a BodyError that carries the rendered message.
  if (!result) return std::unexpected(BodyError{result.error().message()});
  return {};
}

std::string fmt_for_vars(const std::vector<TypedBinder>& binders) {
  // Example: binders x and $t give `x, $t`; an empty list gives an empty string.
  std::string out;
  for (const auto& b : binders) {
    if (!out.empty()) out += ", ";
    out += b.slot.written();
  }
  return out;
}

[[nodiscard]] CheckResult reject_nested_agg(const Term& term) {
  // Refuses an aggregation term even when it sits inside arrays at any depth; other kinds of term
  // pass.
  if (term.is<Term::Agg>()) return fail(CheckCode::kNestedAggregation);
  if (const auto* arr = term.get_if<Term::Array>()) {
    for (const auto& item : arr->items) {
      QUORREL_TRY(reject_nested_agg(item));
    }
  }
  return {};
}

[[nodiscard]] CheckResult check_condition(const Condition& cond, const VarSet& scope, SigilSlots sigils) {
  // Returns the first failure in source order. `scope` holds the names bound by enclosing `exists`
  // and `for` binders and is consulted only by aggregations. `sigils` decides whether an
  // unexpanded `?` or `$` slot is an error or is left for after expansion.
  const auto& kind = cond.kind;
  switch (kind.tag()) {
    case K::Tag::And:
    case K::Tag::Or:
      for (const Condition* operand : chain_operands(cond)) {
        QUORREL_TRY(check_condition(*operand, scope, sigils));
      }
      return {};
    case K::Tag::Not: return check_condition(*std::get<K::Not>(kind.v).inner, scope, sigils);
    case K::Tag::Formerly: return check_condition(*std::get<K::Formerly>(kind.v).body, scope, sigils);
    case K::Tag::Previous: return check_condition(*std::get<K::Previous>(kind.v).body, scope, sigils);
    case K::Tag::Since: {
      const auto& k = std::get<K::Since>(kind.v);
      // The left operand is checked before the anchor, so the leftmost violation is the one
      // reported.
      QUORREL_TRY(check_condition(*k.lhs, scope, sigils));
      return check_condition(*k.anchor, scope, sigils);
    }
    case K::Tag::Predicate: {
      // Predicate argument values may not hold aggregates at all.
      for (const auto& arg : std::get<Predicate>(kind.v).args) {
        QUORREL_TRY(reject_nested_agg(arg.value));
      }
      return {};
    }
    case K::Tag::Comparison: {
      const auto& k = std::get<K::Comparison>(kind.v);
      QUORREL_TRY(check_operand(k.lhs, scope, sigils));
      return check_operand(k.rhs, scope, sigils);
    }
    case K::Tag::Exists: {
      const auto& k = std::get<K::Exists>(kind.v);
      const std::string* name = plain_name(k.binder.slot);
      // A sigil binder has no name yet, so the reserved-name and range-restriction tests cannot
      // run.
      if (name == nullptr) {
        if (sigils == SigilSlots::kRefuse) return stray_sigil(k.binder.slot);
        // Before expansion the binder has no name yet; its body is still
        // checked, with the scope it had.
        return check_condition(*k.body, scope, sigils);
      }
      // A reserved name is refused before range restriction is considered.
      if (is_reserved(*name)) return fail(CheckCode::kReservedBinderName, {*name});
      // While the body still holds sigils its bindings are unknown, so the restriction test waits
      // for expansion. Example: `exists (x: T). P{f: x}` passes, and `exists (x: T). x > 3` fails
      // because only `==` can restrict.
      if (!body_has_sigil(*k.body)) {
        VarSet restricted;
        collect_range_restricted(*k.body, restricted);
        if (!restricted.contains(*name)) return fail(CheckCode::kExistsVariableNotRestricted, {*name});
      }
      // The body sees the enclosing scope plus this binder.
      VarSet inner = scope;
      inner.insert(*name);
      return check_condition(*k.body, inner, sigils);
    }
    case K::Tag::Tp: {
      const auto& slot = std::get<K::Tp>(kind.v).slot;
      if (const std::string* name = plain_name(slot)) {
        if (is_reserved(*name)) return fail(CheckCode::kReservedBinderName, {*name});
      } else if (sigils == SigilSlots::kRefuse) {
        return stray_sigil(slot);
      }
      return {};
    }
    case K::Tag::Refinement: return check_condition(*std::get<K::Refinement>(kind.v).body, scope, sigils);
    case K::Tag::Call:
    // Macro calls and parameters are examined only after expansion.
    case K::Tag::Param: return {};
  }
  invariant_failed("a condition kind outside its variant");
}

[[nodiscard]] CheckResult check_aggregation(const BinderSlot* summed, const std::vector<TypedBinder>& binders,
                                            const Condition& body, const VarSet& scope, SigilSlots sigils) {
  // 1. Slots that still hold macro sigils: nothing here can be examined yet.
  const BinderSlot* first_sigil = nullptr;
  // The summed slot is preferred over the binders, and among the binders the first sigil slot
  // wins.
  if (summed != nullptr && summed->has_sigil()) first_sigil = summed;
  for (const auto& b : binders) {
    if (first_sigil == nullptr && b.slot.has_sigil()) first_sigil = &b.slot;
  }
  if (first_sigil != nullptr) {
    if (sigils == SigilSlots::kRefuse) return stray_sigil(*first_sigil);
    // With sigils allowed the whole aggregation, body included, is deferred.
    return {};
  }
  // 2. Reserved names.
  for (const auto& b : binders) {
    if (is_reserved(b.slot.name())) return fail(CheckCode::kReservedBinderName, {b.slot.name()});
  }
  // 3. The scope inside the body.
  VarSet inner = scope;
  // Example: with scope {y} and binders e and k, the body's scope is {e, k, y}.
  for (const auto& b : binders) inner.insert(b.slot.name());
  const std::string vars = fmt_for_vars(binders);
  // 4. The summed variable is one of the binders.
  if (summed != nullptr) {
    const std::string& name = summed->name();
    bool found =
        std::any_of(binders.begin(), binders.end(), [&](const TypedBinder& b) { return b.slot.name() == name; });
    if (!found) return fail(CheckCode::kSummedVariableNotBound, {name, vars});
  }
  // 5. Every body variable is bound.
  VarSet free;
  collect_free(body, free);
  // Example: `count for (e: T). where P{a: e, b: z}` fails with z when z is neither a binder nor
  // in the scope. The name reported is the first missing one in the set's order.
  if (const std::string* v = first_missing(free, inner)) return fail(CheckCode::kUnboundInAggregationBody, {*v, vars});
  // 6. Every binder is used.
  for (const auto& b : binders) {
    // `free` is the body's set of free variables, so a binder counts as used only where it occurs
    // free in the body, not under an inner binder of the same name.
    if (!free.contains(b.slot.name())) return fail(CheckCode::kUnusedForVariable, {b.slot.name(), vars});
  }
  // 7. Every binder is range-restricted.
  VarSet restricted;
  // Restriction comes from collect_range_restricted, so an occurrence only under `!`, inside `||`
  // or in a since's left operand does not count.
  collect_range_restricted(body, restricted);
  for (const auto& b : binders) {
    if (!restricted.contains(b.slot.name())) return fail(CheckCode::kForVariableNotRestricted, {b.slot.name()});
  }
  // 8. The body itself.
  return check_condition(body, inner, sigils);
}

void collect_term_var(const Term& term, VarSet& out) {
  // Adds the variables a term reads: a Var, the Vars at any depth inside arrays, and for a sum or
  // count the free variables of its body minus its own plain-named binders. Other terms add
  // nothing, aggregation calls included.
  if (const auto* v = term.get_if<Term::Var>()) {
    out.insert(v->name);
  } else if (const auto* arr = term.get_if<Term::Array>()) {
    for (const auto& item : arr->items) collect_term_var(item, out);
  } else if (const AggExpr* agg = sum_or_count(term)) {
    VarSet body;
    collect_free(agg_body(*agg), body);
    for (const auto& b : agg_binders(*agg)) {
      // These binders hide names only inside this aggregate; what remains is merged into out.
      if (const std::string* name = plain_name(b.slot)) body.erase(*name);
    }
    out.merge(body);
  }
}

void collect_free(const Condition& cond, VarSet& out) {
  // Collects every variable that occurs free anywhere in cond, including under `!`, in `||` and on
  // both sides of `since`; an `exists` removes its binder from its own body's set before merging.
  const auto& kind = cond.kind;
  switch (kind.tag()) {
    case K::Tag::And:
    case K::Tag::Or:
      for (const Condition* operand : chain_operands(cond)) collect_free(*operand, out);
      return;
    case K::Tag::Not: collect_free(*std::get<K::Not>(kind.v).inner, out); return;
    case K::Tag::Formerly: collect_free(*std::get<K::Formerly>(kind.v).body, out); return;
    case K::Tag::Previous: collect_free(*std::get<K::Previous>(kind.v).body, out); return;
    case K::Tag::Since: {
      const auto& k = std::get<K::Since>(kind.v);
      collect_free(*k.lhs, out);
      collect_free(*k.anchor, out);
      return;
    }
    case K::Tag::Predicate:
      for (const auto& arg : std::get<Predicate>(kind.v).args) collect_term_var(arg.value, out);
      return;
    case K::Tag::Comparison: {
      const auto& k = std::get<K::Comparison>(kind.v);
      collect_term_var(k.lhs, out);
      collect_term_var(k.rhs, out);
      return;
    }
    case K::Tag::Exists: {
      const auto& k = std::get<K::Exists>(kind.v);
      VarSet body;
      collect_free(*k.body, body);
      if (const std::string* name = plain_name(k.binder.slot)) body.erase(*name);
      out.merge(body);
      return;
    }
    case K::Tag::Tp:
      // A tp slot with a plain name counts as a use of that name.
      if (const std::string* name = plain_name(std::get<K::Tp>(kind.v).slot)) out.insert(*name);
      return;
    case K::Tag::Refinement: {
      const auto& k = std::get<K::Refinement>(kind.v);
      collect_free(*k.body, out);
      for (const auto& f : k.fields) collect_term_var(f.value, out);
      return;
    }
    case K::Tag::Call:
    // Calls and parameters contribute nothing until expansion.
    case K::Tag::Param: return;
  }
}

std::optional<std::string> eq_restricted_var(const Term& lhs, const Term& rhs) {
  // An equality restricts a variable only when exactly one side is a Var and the other side is
  // neither a Var nor a wildcard. Examples: `x == 3` and `(count …) == x` both give x; `x == y`
  // and `x == *` give none.
  const auto* l = lhs.get_if<Term::Var>();
  const auto* r = rhs.get_if<Term::Var>();
  if (l != nullptr && r == nullptr && !rhs.is<Term::Wildcard>()) return l->name;
  if (r != nullptr && l == nullptr && !lhs.is<Term::Wildcard>()) return r->name;
  return std::nullopt;
}

void collect_range_restricted(const Condition& cond, VarSet& out) {
  // Collects the variables a condition binds positively: predicate and refinement fields whose
  // value is a bare Var, `tp(x)` and binding equalities. They are looked for through `&&`,
  // `formerly`, `previous`, `exists` (minus its binder) and the anchor of a `since`.
  const auto& kind = cond.kind;
  switch (kind.tag()) {
    case K::Tag::And:
      for (const Condition* operand : chain_operands(cond)) collect_range_restricted(*operand, out);
      return;
    case K::Tag::Formerly: collect_range_restricted(*std::get<K::Formerly>(kind.v).body, out); return;
    case K::Tag::Previous: collect_range_restricted(*std::get<K::Previous>(kind.v).body, out); return;
    // Only the anchor binds; the left operand of a since is a per-step condition.
    case K::Tag::Since: collect_range_restricted(*std::get<K::Since>(kind.v).anchor, out); return;
    case K::Tag::Predicate:
      for (const auto& arg : std::get<Predicate>(kind.v).args) {
        // A Var inside an array argument does not restrict.
        if (const auto* v = arg.value.get_if<Term::Var>()) out.insert(v->name);
      }
      return;
    case K::Tag::Comparison: {
      const auto& k = std::get<K::Comparison>(kind.v);
      if (k.op == CmpOp::Eq) {
        if (auto v = eq_restricted_var(k.lhs, k.rhs)) out.insert(std::move(*v));
      }
      return;
    }
    case K::Tag::Exists: {
      const auto& k = std::get<K::Exists>(kind.v);
      VarSet body;
      collect_range_restricted(*k.body, body);
      if (const std::string* name = plain_name(k.binder.slot)) body.erase(*name);
      out.merge(body);
      return;
    }
    case K::Tag::Tp:
      if (const std::string* name = plain_name(std::get<K::Tp>(kind.v).slot)) out.insert(*name);
      return;
    case K::Tag::Refinement: {
      const auto& k = std::get<K::Refinement>(kind.v);
      collect_range_restricted(*k.body, out);
      for (const auto& f : k.fields) {
        if (const auto* v = f.value.get_if<Term::Var>()) out.insert(v->name);
      }
      return;
    }
    // Disjunctions, negations, calls and parameters restrict nothing, so a variable bound in just
    // one branch of `||` stays unrestricted.
    case K::Tag::Or:
    case K::Tag::Not:
    case K::Tag::Call:
    case K::Tag::Param: return;
  }
}

bool term_has_sigil(const Term& term) {
  // A term still depends on expansion when it is a `?` or `$` reference, an aggregation macro
  // call, a sum or count whose body holds a sigil, or an array holding any of these. The summed
  // and `for` slots of a sum or count are not looked at here.
  if (term.is<Term::Param>() || term.is<Term::BinderRef>()) return true;
  if (const auto* agg = term.get_if<Term::Agg>()) {
    if (agg->agg->kind.tag() == AggExprKind::Tag::Call) return true;
    return body_has_sigil(agg_body(*agg->agg));
  }
  if (const auto* arr = term.get_if<Term::Array>()) {
    return std::any_of(arr->items.begin(), arr->items.end(), term_has_sigil);
  }
  return false;
}

bool body_has_sigil(const Condition& cond) {
  const auto& kind = cond.kind;
  switch (kind.tag()) {
    case K::Tag::And:
    case K::Tag::Or: {
      const std::vector<const Condition*> operands = chain_operands(cond);
      return std::any_of(operands.begin(), operands.end(), [](const Condition* c) { return body_has_sigil(*c); });
    }
    case K::Tag::Not: return body_has_sigil(*std::get<K::Not>(kind.v).inner);
    case K::Tag::Formerly: return body_has_sigil(*std::get<K::Formerly>(kind.v).body);
    case K::Tag::Previous: return body_has_sigil(*std::get<K::Previous>(kind.v).body);
    case K::Tag::Since: {
      const auto& k = std::get<K::Since>(kind.v);
      return body_has_sigil(*k.lhs) || body_has_sigil(*k.anchor);
    }
    case K::Tag::Predicate: {
      const auto& args = std::get<Predicate>(kind.v).args;
      return std::any_of(args.begin(), args.end(), [](const NamedArg& a) { return term_has_sigil(a.value); });
    }
    case K::Tag::Comparison: {
      const auto& k = std::get<K::Comparison>(kind.v);
      return term_has_sigil(k.lhs) || term_has_sigil(k.rhs);
    }
    case K::Tag::Exists: return body_has_sigil(*std::get<K::Exists>(kind.v).body);
    case K::Tag::Tp: return std::get<K::Tp>(kind.v).slot.has_sigil();
    case K::Tag::Call:
    // Unexpanded calls and parameters count as sigils, so a body containing one is deferred.
    case K::Tag::Param: return true;
    case K::Tag::Refinement: {
      const auto& k = std::get<K::Refinement>(kind.v);
      return body_has_sigil(*k.body) ||
             std::any_of(k.fields.begin(), k.fields.end(), [](const NamedArg& a) { return term_has_sigil(a.value); });
    }
  }
  // Reached only for a tag outside the listed cases.
  return false;
}

[[nodiscard]] CheckResult check_leaf_closed(const Condition& cond) {
  VarSet free;
  collect_free(cond, free);
  if (free.empty()) return {};
  // Reports the first member of the free set.
  return fail(CheckCode::kFreeVariable, {*free.begin()});
}

// ---------------------------------------------------------------------------
// Binding order

std::vector<const Condition*> flatten_and(const Condition& cond) {
  // Flattens nested Ands into their non-And leaves in source order, using an explicit stack so
  // that deep chains need no recursion. Pushing rhs before lhs pops lhs first. Example: And(And(a,
  // b), c) gives a, b, c; an `||` stays a single item.
  std::vector<const Condition*> out;
  std::vector<const Condition*> work{&cond};
  while (!work.empty()) {
    const Condition* c = work.back();
    work.pop_back();
    if (const auto* a = c->kind.get_if<K::And>()) {
      work.push_back(a->rhs.get());
      work.push_back(a->lhs.get());
    } else {
      out.push_back(c);
    }
  }
  return out;
}

namespace {

VarSet without_binder(const VarSet& bound, const BinderSlot& slot) {
  // Removes a name that the binder hides; a sigil slot leaves the set unchanged.
  VarSet out = bound;
  if (const std::string* name = plain_name(slot)) out.erase(*name);
  return out;
}

// Step 2.4.2: the chains nested inside one conjunct.
[[nodiscard]] CheckResult check_nested_chains(const Condition& conj, const VarSet& bound) {
  // Not and Refinement wrappers are peeled in a loop, and a chain found inside them is checked
  // against the same bound set.
  const Condition* node = &conj;
  while (true) {
    if (const auto* n = node->kind.get_if<K::Not>())
      node = n->inner.get();
    else if (const auto* r = node->kind.get_if<K::Refinement>())
      node = r->body.get();
    else
      break;
  }
  const auto& kind = node->kind;
  switch (kind.tag()) {
    case K::Tag::And: return check_chain(*node, bound);
    case K::Tag::Or:
      for (const Condition* operand : chain_operands(*node)) {
        QUORREL_TRY(check_chain(*operand, bound));
      }
      return {};
    case K::Tag::Formerly: return check_chain(*std::get<K::Formerly>(kind.v).body, bound);
    case K::Tag::Previous: return check_chain(*std::get<K::Previous>(kind.v).body, bound);
    case K::Tag::Since: {
      const auto& k = std::get<K::Since>(kind.v);
      // The left operand's chain may use what the anchor restricts; the anchor's own chain sees
      // only what was bound before.
      VarSet with_anchor = bound;
      collect_range_restricted(*k.anchor, with_anchor);
      QUORREL_TRY(check_chain(*k.lhs, with_anchor));
      return check_chain(*k.anchor, bound);
    }
    case K::Tag::Comparison: {
      const auto& k = std::get<K::Comparison>(kind.v);
      // Each sum or count body is a chain of its own. Its `for` binders are removed from bound, so
      // an outer binding of the same name does not count inside.
      for (const Term* operand : {&k.lhs, &k.rhs}) {
        if (const AggExpr* agg = sum_or_count(*operand)) {
          VarSet inner = bound;
          for (const auto& b : agg_binders(*agg)) {
            if (const std::string* name = plain_name(b.slot)) inner.erase(*name);
          }
          QUORREL_TRY(check_chain(agg_body(*agg), inner));
        }
      }
      return {};
    }
    case K::Tag::Exists: {
      const auto& k = std::get<K::Exists>(kind.v);
      // The binder's name is removed, so an outer binding of that name does not count inside the
      // body.
      return check_chain(*k.body, without_binder(bound, k.binder.slot));
    }
    case K::Tag::Not:
    case K::Tag::Predicate:
    case K::Tag::Tp:
    case K::Tag::Call:
    case K::Tag::Param:
    // These kinds hold no nested chain: Not and Refinement were peeled above, and predicates, tp,
    // calls and parameters have no condition children.
    case K::Tag::Refinement: return {};
  }
  invariant_failed("a condition kind outside its variant");
}

}  // namespace

[[nodiscard]] CheckResult check_conjunct_demands(const Condition& conj, const VarSet& bound) {
  // Checks that one conjunct reads only names bound by earlier conjuncts of its chain, which
  // arrive in `bound`. formerly and previous wrappers are peeled first; when one of them wraps an
  // `&&`, the chain is left to check_nested_chains.
  const Condition* node = &conj;
  while (true) {
    const Condition* body = nullptr;
    if (const auto* f = node->kind.get_if<K::Formerly>())
      body = f->body.get();
    else if (const auto* p = node->kind.get_if<K::Previous>())
      body = p->body.get();
    if (body == nullptr) break;
    if (body->kind.is<K::And>()) return {};  // the nested chain is checked on its own
    node = body;
  }
  const auto& kind = node->kind;
  switch (kind.tag()) {
    case K::Tag::Not: {
      VarSet free;
      collect_free(*std::get<K::Not>(kind.v).inner, free);
      // Example: with bound {x}, `!P{f: y}` fails with y.
      if (const std::string* v = first_missing(free, bound)) return fail(CheckCode::kUnboundInFilter, {*v});
      return {};
    }
    case K::Tag::Since: {
      const auto& k = std::get<K::Since>(kind.v);
      VarSet free;
      collect_free(*k.lhs, free);
      VarSet known = bound;
      collect_range_restricted(*k.anchor, known);
      // Example: `P{f: x} since within 1h P{g: x}` passes because the anchor restricts x, while `x
      // > 1 since within 1h P{g: y}` with x unbound fails with x.
      if (const std::string* v = first_missing(free, known)) return fail(CheckCode::kUnboundInSinceLeft, {*v});
      return {};
    }
    case K::Tag::Comparison: {
      const auto& k = std::get<K::Comparison>(kind.v);
      if (k.op == CmpOp::Eq) {
        // For a binding equality only the other side must already be bound; check_chain adds the
        // bound side afterwards. Example: with bound {y}, `x == (count for (e: T). where P{a: e,
        // b: y})` passes, and with nothing bound it fails naming x and y.
        if (auto v = eq_restricted_var(k.lhs, k.rhs)) {
          const auto* lvar = k.lhs.get_if<Term::Var>();
          const Term& other = (lvar != nullptr && lvar->name == *v) ? k.rhs : k.lhs;
          VarSet read;
          collect_term_var(other, read);
          if (const std::string* r = first_missing(read, bound))
            return fail(CheckCode::kEqualityReadsUnbound, {*v, *r});
          return {};
        }
      }
      // Any other comparison is a filter, so every variable on both sides must already be bound;
      // `x > 3` before anything binds x fails with x.
      VarSet read;
      collect_term_var(k.lhs, read);
      collect_term_var(k.rhs, read);
      if (const std::string* v = first_missing(read, bound)) return fail(CheckCode::kUnboundInFilter, {*v});
      return {};
    }
    case K::Tag::Exists: {
      const auto& k = std::get<K::Exists>(kind.v);
      // An exists over a chain is left to check_nested_chains. Otherwise its single body conjunct
      // is checked with the binder removed from bound.
      if (k.body->kind.is<K::And>()) return {};
      return check_conjunct_demands(*k.body, without_binder(bound, k.binder.slot));
    }
    case K::Tag::And:
    case K::Tag::Or:
    case K::Tag::Formerly:
    case K::Tag::Previous:
    case K::Tag::Predicate:
    case K::Tag::Tp:
    case K::Tag::Call:
    case K::Tag::Param:
    case K::Tag::Refinement: return {};
  }
  invariant_failed("a condition kind outside its variant");
}

[[nodiscard]] CheckResult check_chain(const Condition& cond, const VarSet& bound) {
  // Checks one `&&` chain left to right. Each conjunct's demands and nested chains are checked
  // against the names bound so far, and only then are its own restrictions added. Example: `P{f:
  // x} && x > 3` passes, while `x > 3 && P{f: x}` fails with x.
  const std::vector<const Condition*> conjuncts = flatten_and(cond);
  for (const Condition* c : conjuncts) {
    // The whole chain is skipped when any conjunct has an unexpanded sigil, because expansion may
    // change what binds.
    if (body_has_sigil(*c)) return {};  // checked again after expansion
  }
  VarSet current = bound;
  for (const Condition* c : conjuncts) {
    QUORREL_TRY(check_conjunct_demands(*c, current));
    QUORREL_TRY(check_nested_chains(*c, current));
    collect_range_restricted(*c, current);
  }
  return {};
}

// The top-level chain starts with nothing bound.
[[nodiscard]] CheckResult check_demands(const Condition& cond) { return check_chain(cond, VarSet{}); }

// ---------------------------------------------------------------------------
// Depth

namespace {

// One pending node of the depth walk.
struct DepthItem {
  // One of the three kinds of node the walk visits, together with its level; the root starts at 1.
  std::variant<const Condition*, const Term*, const AggExpr*> node;
  std::size_t depth;
};

std::size_t depth_walk(DepthItem root, std::size_t limit) {
  // Finds the deepest level reachable from the root with an explicit stack instead of recursion.
  // It returns as soon as the maximum passes `limit`, so such a result only shows that the limit
  // was exceeded.
  std::size_t max_depth = 0;
  std::vector<DepthItem> work{root};
  auto push_terms = [&work](const std::vector<NamedArg>& args, std::size_t d) {
    for (const auto& a : args) work.push_back({&a.value, d});
  };
  auto push_call = [&work](const Call& call, std::size_t d) {
    for (const auto& arg : call.args) {
      if (const auto* c = arg.get_if<Condition>())
        work.push_back({c, d});
      else if (const auto* t = arg.get_if<Term>())
        work.push_back({t, d});
    }
  };
  while (!work.empty()) {
    DepthItem item = work.back();
    work.pop_back();
    max_depth = std::max(max_depth, item.depth);
    if (max_depth > limit) return max_depth;  // deep enough to refuse
    const std::size_t d = item.depth + 1;
    if (const auto* const* cp = std::get_if<const Condition*>(&item.node)) {
      const ConditionKind& kind = (*cp)->kind;
      std::visit(
          [&](const auto& k) {
            using T = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<T, K::And> || std::is_same_v<T, K::Or>) {
              // A link of a chain stands at the level of the chain.
              work.push_back({k.lhs.get(), continues_chain(kind, *k.lhs) ? item.depth : d});
              // The right operand, and a left operand that does not continue the chain, sit one
              // level deeper. So in `a && b && c`, when the inner And continues the chain it stays
              // at the chain's level and a, b and c are one level below it.
              work.push_back({k.rhs.get(), d});
            } else if constexpr (std::is_same_v<T, K::Not>) {
              work.push_back({k.inner.get(), d});
            } else if constexpr (std::is_same_v<T, K::Formerly> || std::is_same_v<T, K::Previous> ||
                                 std::is_same_v<T, K::Exists>) {
              work.push_back({k.body.get(), d});
            } else if constexpr (std::is_same_v<T, K::Since>) {
              // Both operands of a since sit one level deeper.
              work.push_back({k.lhs.get(), d});
              work.push_back({k.anchor.get(), d});
            } else if constexpr (std::is_same_v<T, Predicate>) {
              push_terms(k.args, d);
            } else if constexpr (std::is_same_v<T, K::Comparison>) {
              work.push_back({&k.lhs, d});
              work.push_back({&k.rhs, d});
            } else if constexpr (std::is_same_v<T, Call>) {
              push_call(k, d);
            } else if constexpr (std::is_same_v<T, K::Refinement>) {
              work.push_back({k.body.get(), d});
              push_terms(k.fields, d);
            } else if constexpr (std::is_same_v<T, K::Tp> || std::is_same_v<T, K::Param>) {
              // Nothing nested.
            } else {
              static_assert(quorrel::unhandled<T>);
            }
          },
          kind.v);
    } else if (const auto* const* tp = std::get_if<const Term*>(&item.node)) {
      // Only arrays and aggregations nest inside terms; every other term is a leaf.
      if (const auto* arr = (*tp)->get_if<Term::Array>()) {
        for (const auto& t : arr->items) work.push_back({&t, d});
      } else if (const auto* agg = (*tp)->get_if<Term::Agg>()) {
        work.push_back({agg->agg.get(), d});
      }
    } else {
      const AggExpr* agg = std::get<const AggExpr*>(item.node);
      // A macro call contributes its arguments, and a sum or count its body; the binders are not
      // walked.
      if (const auto* call = agg->kind.get_if<AggExprKind::Call>())
        push_call(*call, d);
      else
        work.push_back({&agg_body(*agg), d});
    }
  }
  return max_depth;
}

[[nodiscard]] CheckResult depth_result(std::size_t depth) {
  // Example: a depth of exactly kMaxNesting passes and one more level fails.
  if (depth <= kMaxNesting) return {};
  return fail(CheckCode::kNestedTooDeeply);
}

// The largest size_t, so nesting_depth never stops early.
constexpr std::size_t kNoLimit = static_cast<std::size_t>(-1);

}  // namespace

// Both overloads count the root as level 1 and return the full depth.
std::size_t nesting_depth(const Condition& cond) { return depth_walk({&cond, 1}, kNoLimit); }
std::size_t nesting_depth(const AggExpr& agg) { return depth_walk({&agg, 1}, kNoLimit); }
[[nodiscard]] CheckResult check_nesting(const Condition& cond) {
  // Passing kMaxNesting lets the walk stop at the first level beyond it.
  return depth_result(depth_walk({&cond, 1}, kMaxNesting));
}
[[nodiscard]] CheckResult check_nesting(const AggExpr& agg) { return depth_result(depth_walk({&agg, 1}, kMaxNesting)); }

}  // namespace quorrel::extension::temporal
