/*
 * Checks the condition of each temporal block against the Cedar schema and the event schema, and
 * turns each problem into a finding with a code, message arguments and a source span.
 * TemporalDialect::validate drives the checks for each block in a fixed order: event-schema
 * validation, window lengths, entity and decimal literals, context and scope paths, timepoint
 * dependence, per-action types and sum summands. Checks append LeafErrors whose spans are relative
 * to the block, and to_finding shifts them by the block's start. The tree walks share each_node
 * and descend, which treat the `where` bodies of a comparison's aggregates as its children. render
 * builds the message from the code, then picks help text by matching phrases in that message.
 */
#include "src/extension/temporal/dialect/validate.h"
#include "platform/base/text.h"
#include "src/extension/temporal/check.h"
#include "src/extension/temporal/dialect/schema_info_internal.h"
#include "src/extension/temporal/dialect/validate_internal.h"

#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "platform/base/assert.h"
#include "platform/base/limits.h"
#include "platform/cedar/escape.h"
#include "platform/cedar/validator/ext_literal.h"
#include "src/event_schema/validate.h"
#include "src/extension/temporal/check.h"

namespace quorrel::extension::temporal {
namespace {

using CK = ConditionKind;

// Returns the max when b exceeds the headroom left above a, instead of wrapping: a = max - 1 and b
// = 5 gives max, not 3.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The plain name of a binder slot; a slot that still holds a macro sigil
// (which loading never lets through) reads as its name.
const std::string& slot_name(const BinderSlot& slot) {
  // Every alternative of slot.v must expose a `name` member; the reference returned points into
  // the slot and lives as long as it does.
  return std::visit([](const auto& s) -> const std::string& { return s.name; }, slot.v);
}

// The `where` body of a `sum` or `count` aggregate term, or null.
const Condition* agg_body(const Term& term) {
  // The pointer returned points into the term's own aggregate, so it stays valid only while the
  // term does; aggregate kinds other than sum and count give null, and descend then adds no child.
  const Term::Agg* agg = term.get_if<Term::Agg>();
  if (agg == nullptr) return nullptr;
  if (auto* s = agg->agg->kind.get_if<AggExprKind::Sum>()) return &*s->body;
  if (auto* c = agg->agg->kind.get_if<AggExprKind::Count>()) return &*c->body;
  return nullptr;
}

// The `for` binder list of a sum or count aggregate, or null for any other term; like agg_body, it
// points into the term.
const std::vector<TypedBinder>* agg_binders(const Term& term) {
  const Term::Agg* agg = term.get_if<Term::Agg>();
  if (agg == nullptr) return nullptr;
  if (auto* s = agg->agg->kind.get_if<AggExprKind::Sum>()) return &s->binders;
  if (auto* c = agg->agg->kind.get_if<AggExprKind::Count>()) return &c->binders;
  return nullptr;
}

// The node itself, then its descendants in pre-order.
void each_node(const Condition& cond, const std::function<void(const Condition&)>& visit) {
  // descend visits only what lies below cond, so the root is visited here first.
  visit(cond);
  descend(cond, visit);
}

// The terms of one node whose terms are visited: a comparison's two sides,
// a predicate's argument values.
void each_node_term(const Condition& node, const std::function<void(const Term&)>& visit) {
  // Only comparisons and predicates carry terms; other node kinds yield nothing, and visit_term
  // also reaches each item of an array term.
  if (auto* cmp = node.kind.get_if<CK::Comparison>()) {
    visit_term(cmp->lhs, visit);
    visit_term(cmp->rhs, visit);
  } else if (auto* pred = node.kind.get_if<CK::Predicate>()) {
    for (const NamedArg& arg : pred->args) visit_term(arg.value, visit);
  }
}

// The separator goes only between parts, and an empty list gives an empty string: {"a", "b", "c"}
// with ", " gives "a, b, c".
std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// The text after the last "::", or the whole text if there is none: "App::Sub::User" gives "User".
std::string_view last_segment(std::string_view text) {
  const std::size_t pos = text.rfind("::");
  return pos == std::string_view::npos ? text : text.substr(pos + 2);
}

// a * b, saturating at the bounds of int64; `overflowed` tells.
std::int64_t saturating_mul(std::int64_t a, std::int64_t b, bool& overflowed) {
  std::int64_t out = 0;
  // The builtin stores the wrapped product in out and returns true when the exact product does not
  // fit in int64.
  overflowed = __builtin_mul_overflow(a, b, &out);
  if (overflowed) {
    // The true product is negative exactly when the signs differ, so that picks the bound: 2^62 *
    // 4 gives max, and -(2^62) * 4 gives min.
    return (a < 0) != (b < 0) ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  return out;
}

}  // namespace

// A leaf without a span covers the whole block; a leaf span is shifted by block.start, so
// block.start = 100 with a leaf span of 5..9 gives 105..109, saturating rather than wrapping.
TemporalFinding to_finding(const LeafError& leaf, const Temporal& block) {
  if (!leaf.span) return TemporalFinding{leaf.code, leaf.args, block.start, block.end};
  return TemporalFinding{leaf.code, leaf.args, saturating_add(block.start, leaf.span->start),
                         saturating_add(block.start, leaf.span->end)};
}

// Iterative pre-order walk over cond's descendants, not cond itself, using an explicit stack so
// the depth of the tree does not grow the call stack.
void descend(const Condition& cond, const std::function<void(const Condition&)>& visit) {
  // Children are pushed right to left so they pop left to right.
  std::vector<const Condition*> stack;
  auto push_children = [&](const Condition& c) {
    // A comparison has no child conditions of its own; the `where` bodies of
    // its aggregate terms are visited as if they were.
    std::vector<const Condition*> kids;
    if (auto* cmp = c.kind.get_if<CK::Comparison>()) {
      if (const Condition* b = agg_body(cmp->lhs)) kids.push_back(b);
      if (const Condition* b = agg_body(cmp->rhs)) kids.push_back(b);
    } else {
      for_each_child(c, [&](const Condition& child) { kids.push_back(&child); });
    }
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back(*it);
  };
  // Seeds the stack with the root's children only, which is why each_node visits the root itself
  // first.
  push_children(cond);
  while (!stack.empty()) {
    const Condition* c = stack.back();
    stack.pop_back();
    // Visiting before pushing the children gives pre-order: a node comes before everything under
    // it.
    visit(*c);
    push_children(*c);
  }
}

// Pre-order over a term and the items of array terms, left to right, with nested arrays expanded
// in place; other compound terms, aggregates included, are not entered.
void visit_term(const Term& term, const std::function<void(const Term&)>& visit) {
  std::vector<const Term*> stack{&term};
  while (!stack.empty()) {
    const Term* t = stack.back();
    stack.pop_back();
    visit(*t);
    if (auto* arr = t->get_if<Term::Array>()) {
      for (auto it = arr->items.rbegin(); it != arr->items.rend(); ++it) stack.push_back(&*it);
    }
  }
}

// True for "Action" and for any namespaced "X::Action"; check_entity_types skips such literals.
bool is_action_ref(std::string_view entity_type) { return last_segment(entity_type) == "Action"; }

std::vector<std::string> enum_choices(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  // Each id is escaped with escape_debug and wrapped in double quotes, for the list of permitted
  // ids in a message.
  for (const std::string& id : ids) out.push_back("\"" + cedar::escape_debug(id) + "\"");
  return out;
}

// ---------------------------------------------------------------------------
// Windows

void check_windows(const Condition& cond, const Interval& max_window, std::vector<LeafError>& out) {
  bool ignored = false;
  // The cap's own overflow is ignored: it saturates to int64 max or min, so an oversized cap is
  // never exceeded by a window that did not itself overflow.
  const std::int64_t max_seconds = saturating_mul(max_window.value, unit_seconds(max_window.unit), ignored);
  const std::string max_text = max_window.render();
  // Only `formerly`, `previous` and `since` carry a `within` clause; a clause whose variant does
  // not hold an Interval is skipped.
  each_node(cond, [&](const Condition& node) {
    const WithinClause* within = nullptr;
    if (auto* k = node.kind.get_if<CK::Formerly>()) within = &k->within;
    if (auto* k = node.kind.get_if<CK::Previous>()) within = &k->within;
    if (auto* k = node.kind.get_if<CK::Since>()) within = &k->within;
    if (within == nullptr) return;
    const Interval* iv = std::get_if<Interval>(&within->v);
    if (iv == nullptr) return;
    const std::string text = iv->render();
    // Positivity is checked first and ends the check, so a zero or negative window is never also
    // reported as overflowing or too long.
    if (iv->value <= 0) {
      out.push_back({node.span, TemporalCode::kWindowNotPositive, {text}});
      return;
    }
    bool overflowed = false;
    const std::int64_t seconds = saturating_mul(iv->value, unit_seconds(iv->unit), overflowed);
    if (overflowed) {
      out.push_back({node.span, TemporalCode::kWindowOverflows, {text}});
    } else if (seconds > max_seconds) {
      out.push_back({node.span, TemporalCode::kWindowExceedsMax, {text, max_text}});
    }
  });
}

// ---------------------------------------------------------------------------
// Entity literals

void check_entity_types(const Condition& cond, const SchemaInfo& info, std::vector<LeafError>& out) {
  // Looks at every entity literal in comparisons and predicate arguments, arrays included; Action
  // references are not looked up as entity types.
  each_node(cond, [&](const Condition& node) {
    each_node_term(node, [&](const Term& term) {
      const Term::Entity* e = term.get_if<Term::Entity>();
      if (e == nullptr || is_action_ref(e->entity_type)) return;
      std::optional<std::string> ns;
      std::string name = e->entity_type;
      // Splits at the last "::": "App::User" gives namespace "App" and name "User"; with no "::"
      // the namespace stays empty and only the name is looked up.
      if (const std::size_t pos = name.rfind("::"); pos != std::string::npos) {
        ns = name.substr(0, pos);
        name = name.substr(pos + 2);
      }
      auto handle = info.entity_type(ns, name);
      if (!handle) {
        out.push_back(
            {node.span, TemporalCode::kUnknownEntityType, {e->entity_type, join(info.known_entity_refs(), ", ")}});
        return;
      }
      auto ids = handle->enum_eids();
      // A type without an enum id list accepts any id, so only enum types go on to the membership
      // test.
      if (!ids) return;
      if (std::find(ids->begin(), ids->end(), e->id) != ids->end()) return;
      // An enum type with no permitted ids is shown as "(none)" instead of an empty list.
      std::string choices = ids->empty() ? "(none)" : join(enum_choices(*ids), ", ");
      out.push_back(
          {node.span, TemporalCode::kEnumIdNotPermitted, {e->entity_type, cedar::escape_debug(e->id), choices}});
    });
  });
}

// ---------------------------------------------------------------------------
// Decimal literals

void check_decimal_literals(const Condition& cond, std::vector<LeafError>& out) {
  each_node(cond, [&](const Condition& node) {
    each_node_term(node, [&](const Term& term) {
      const Term::Decimal* d = term.get_if<Term::Decimal>();
      // check_extension_literal gives a value only when Cedar's decimal reader refuses the text,
      // so accepted literals add nothing.
      if (d == nullptr || !cedar::validation::check_extension_literal("decimal", d->text)) return;
      out.push_back({node.span, TemporalCode::kDecimalLiteral, {d->text}});
    });
  });
}

// ---------------------------------------------------------------------------
// Context and scope paths

void check_context_fields(const Condition& cond, const ActionHandle& action, const ScopeConstraint& principal,
                          const ScopeConstraint& resource, std::vector<LeafError>& out) {
  each_node(cond, [&](const Condition& node) {
    each_node_term(node, [&](const Term& term) {
      if (auto* cf = term.get_if<Term::ContextField>()) {
        // A bare `context` with no path is not resolved or reported.
        if (cf->path.empty()) return;
        ContextPath path = action.resolve_context_path(cf->path);
        switch (path.tag()) {
          case ContextPath::Tag::Resolved: break;
          case ContextPath::Tag::NotApplicable:
            // Only the first segment is named, since the action offers no context at all for the
            // path.
            out.push_back({node.span, TemporalCode::kNoContextField, {action.predicate_ref(), cf->path[0]}});
            break;
          case ContextPath::Tag::MissingAttribute:
            out.push_back({node.span,
                           TemporalCode::kContextFieldMissing,
                           {std::get<ContextPath::MissingAttribute>(path.v).segment, join(cf->path, ".")}});
            break;
          case ContextPath::Tag::NonRecord:
            out.push_back(
                {node.span, TemporalCode::kContextNonRecord, {std::get<ContextPath::NonRecord>(path.v).segment}});
            break;
        }
        return;
      }
      auto* sf = term.get_if<Term::ScopeField>();
      // A bare `principal` or `resource` has no attribute to resolve, and roots other than these
      // two are left alone.
      if (sf == nullptr || sf->path.size() < 2) return;
      const std::string& root = sf->path[0];
      if (root != "principal" && root != "resource") return;
      const std::string display = join(sf->path, ".");
      const std::vector<std::string> rest(sf->path.begin() + 1, sf->path.end());
      // The scope constraint of the matching root is passed so resolution can narrow the entity
      // types the scope may be.
      ScopePath path = action.resolve_scope_path(root, rest, root == "principal" ? &principal : &resource);
      switch (path.tag()) {
        case ScopePath::Tag::Resolved:
        // Unlike context fields, a scope path that does not apply is not reported.
        case ScopePath::Tag::NotApplicable: break;
        case ScopePath::Tag::MissingAttribute: {
          const auto& m = std::get<ScopePath::MissingAttribute>(path.v);
          out.push_back({node.span,
                         TemporalCode::kScopeAttributeMissing,
                         {display, root, join(m.entity_types, "`, `"), m.segment}});
          break;
        }
        case ScopePath::Tag::NonRecord:
          out.push_back(
              {node.span, TemporalCode::kScopeNonRecord, {std::get<ScopePath::NonRecord>(path.v).segment, display}});
          break;
        case ScopePath::Tag::DifferentTypes:
          out.push_back({node.span,
                         TemporalCode::kScopeDifferentTypes,
                         {display, root, join(std::get<ScopePath::DifferentTypes>(path.v).types, "`, `")}});
          break;
      }
    });
  });
}

// ---------------------------------------------------------------------------
// Timepoint dependence

namespace {

// Declared ahead because tp_dep and report_body call each other.
bool tp_dep(const Condition& cond, const VarNames& bound, std::vector<LeafError>& out, std::size_t depth);

// A body that does not vary gets a finding spanning it.
void report_body(const Condition& body, const VarNames& bound, std::string_view subject, std::vector<LeafError>& out,
                 std::size_t depth) {
  // The body is checked one level deeper; findings from inside the body are appended before the
  // body's own finding.
  if (!tp_dep(body, bound, out, depth + 1))
    out.push_back({body.span, TemporalCode::kDoesNotVary, {std::string(subject)}});
}

bool tp_dep(const Condition& cond, const VarNames& bound, std::vector<LeafError>& out, std::size_t depth) {
  // Loading refuses trees deeper than the limit; past it, nothing is claimed.
  if (depth > kMaxNesting) return true;
  switch (cond.kind.tag()) {
    case CK::Tag::And:
    case CK::Tag::Or: {
      // Every operand is examined (each may report its own bodies); a
      // conjunction varies when one operand does, a disjunction when all do.
      const bool conjunction = cond.kind.is<CK::And>();
      bool any = false;
      bool all = true;
      // No short circuit: every operand is checked so that each can add its own findings.
      for (const Condition* operand : chain_operands(cond)) {
        const bool varies = tp_dep(*operand, bound, out, depth + 1);
        any = any || varies;
        all = all && varies;
      }
      // With only `a` varying, `a && b` varies, but `a || b` does not, since the `b` branch can
      // hold whatever the timepoint.
      return conjunction ? any : all;
    }
    // A negation varies exactly when its operand does.
    case CK::Tag::Not: return tp_dep(*std::get<CK::Not>(cond.kind.v).inner, bound, out, depth + 1);
    // Temporal operators always count as varying; their bodies are checked on their own and may be
    // reported.
    case CK::Tag::Formerly:
      report_body(*std::get<CK::Formerly>(cond.kind.v).body, bound, "this temporal operator's body", out, depth);
      return true;
    case CK::Tag::Previous:
      report_body(*std::get<CK::Previous>(cond.kind.v).body, bound, "this temporal operator's body", out, depth);
      return true;
    case CK::Tag::Since: {
      auto& k = std::get<CK::Since>(cond.kind.v);
      report_body(*k.lhs, bound, "the left side of `since`", out, depth);
      report_body(*k.anchor, bound, "the right side of `since`", out, depth);
      return true;
    }
    // A predicate matches an event at the timepoint, so it always varies.
    case CK::Tag::Predicate: return true;
    case CK::Tag::Comparison: {
      auto& k = std::get<CK::Comparison>(cond.kind.v);
      for (const Term* side : {&k.lhs, &k.rhs}) {
        const Term::Agg* agg = side->get_if<Term::Agg>();
        if (agg == nullptr) continue;
        if (auto* s = agg->agg->kind.get_if<AggExprKind::Sum>()) {
          VarNames inner = bound;
          // The summed variable counts as bound inside the `where` body, but a slot still holding
          // a sigil adds nothing; `count` has no such variable and keeps `bound` as is.
          if (!s->var.has_sigil()) inner.insert(slot_name(s->var));
          report_body(*s->body, inner, "the `where` body of the aggregation", out, depth);
        } else if (auto* c = agg->agg->kind.get_if<AggExprKind::Count>()) {
          report_body(*c->body, bound, "the `where` body of the aggregation", out, depth);
        }
      }
      // The aggregate bodies above only produce findings; the comparison's own answer comes from
      // its two sides, and any aggregate side makes it vary.
      return term_is_tp_dep(k.lhs, bound) || term_is_tp_dep(k.rhs, bound);
    }
    case CK::Tag::Exists: {
      auto& k = std::get<CK::Exists>(cond.kind.v);
      VarNames inner = bound;
      // Unlike the `sum` variable, the `exists` binder is added even when its slot holds a sigil,
      // through slot_name.
      inner.insert(slot_name(k.binder.slot));
      report_body(*k.body, inner, "the body of the `exists`", out, depth);
      return true;
    }
    // `tp`, calls and parameters all count as varying.
    case CK::Tag::Tp:
    case CK::Tag::Call:
    case CK::Tag::Param: return true;
    case CK::Tag::Refinement: return tp_dep(*std::get<CK::Refinement>(cond.kind.v).body, bound, out, depth + 1);
  }
  // Reached only if the tag lies outside the switch's cases; it then counts as varying.
  return true;
}

}  // namespace

// Collects the variables passed directly as predicate argument values anywhere in the tree, except
// under a negation; variables nested inside array arguments are not collected. A predicate's own
// children are not searched, since only non-predicate nodes push children.
VarNames collect_rule_wide_tp_binders(const Condition& cond) {
  VarNames out;
  std::vector<const Condition*> stack{&cond};
  while (!stack.empty()) {
    const Condition* c = stack.back();
    stack.pop_back();
    if (auto* p = c->kind.get_if<CK::Predicate>()) {
      for (const NamedArg& arg : p->args) {
        if (auto* v = arg.value.get_if<Term::Var>()) out.insert(v->name);
      }
    } else if (!c->kind.get_if<CK::Not>()) {
      // The body of a negation is not searched.
      for_each_child(*c, [&](const Condition& child) { stack.push_back(&child); });
    }
  }
  return out;
}

// Starts the recursion at depth zero.
bool is_tp_dep(const Condition& cond, const VarNames& bound, std::vector<LeafError>& out) {
  return tp_dep(cond, bound, out, 0);
}

// A term varies when it or any array item inside it is a variable in `bound`, or is an aggregate:
// [x, 1] with x bound gives true.
bool term_is_tp_dep(const Term& term, const VarNames& bound) {
  bool varies = false;
  visit_term(term, [&](const Term& t) {
    if (auto* v = t.get_if<Term::Var>()) varies = varies || bound.contains(v->name);
    if (t.is<Term::Agg>()) varies = true;
  });
  return varies;
}

// Each top-level `&&` operand is judged on its own against the rule-wide binders; a conjunct that
// does not vary gets its finding after any findings from inside it.
void check_tp_dependence(const Condition& cond, std::vector<LeafError>& out) {
  const VarNames bound = collect_rule_wide_tp_binders(cond);
  for (const Condition* conj : flatten_and(cond)) {
    if (!is_tp_dep(*conj, bound, out)) {
      out.push_back({conj->span, TemporalCode::kDoesNotVary, {"this `when`/`unless` conjunct"}});
    }
  }
}

// ---------------------------------------------------------------------------
// Types

std::string binder_type_name(const Type& type) {
  const Type::Path* path = std::get_if<Type::Path>(&type.v);
  if (path == nullptr) return "timepoint";
  const std::string last = path->segments.empty() ? std::string() : path->segments.back();
  if (last == "Long") return "int";
  if (last == "String") return "string";
  if (last == "Bool" || last == "Boolean") return "boolean";
  if (last == "decimal" || last == "Decimal") return "decimal";
  return "entity:" + last;
}

namespace {

// The declared binders of `cond` in pre-order: `exists` binders, then the
// `for` binders of a comparison's left and right aggregates.
void each_declared_binder(const Condition& cond, const std::function<void(const TypedBinder&)>& visit) {
  // Pre-order, so a binder that appears earlier in the tree is visited first and a later one with
  // the same name wins in the maps filled from it.
  each_node(cond, [&](const Condition& node) {
    if (auto* e = node.kind.get_if<CK::Exists>()) {
      visit(e->binder);
    } else if (auto* cmp = node.kind.get_if<CK::Comparison>()) {
      for (const Term* side : {&cmp->lhs, &cmp->rhs}) {
        if (auto* binders = agg_binders(*side)) {
          for (const TypedBinder& b : *binders) visit(b);
        }
      }
    }
  });
}

std::optional<std::string> type_of(const Term& term, const TypeEnv& env, const ActionHandle* action,
                                   const ScopeConstraint* principal, const ScopeConstraint* resource,
                                   std::size_t depth);

// An empty literal is plain "array", all items of one type give "array<T>", and differing or
// untyped items give "array<?>": [1, 2] gives "array<int>", [1, "a"] gives "array<?>". Items are
// typed with an empty environment and no action, so a variable or context field item gives
// "array<?>".
std::string array_type(const Term::Array& array, std::size_t depth) {
  if (array.items.empty()) return "array";
  std::optional<std::string> common;
  for (const Term& item : array.items) {
    auto t = type_of(item, {}, nullptr, nullptr, nullptr, depth + 1);
    if (!t) return "array<?>";
    if (!common) {
      common = std::move(t);
    } else if (*common != *t) {
      return "array<?>";
    }
  }
  return "array<" + *common + ">";
}

std::optional<std::string> type_of(const Term& term, const TypeEnv& env, const ActionHandle* action,
                                   const ScopeConstraint* principal, const ScopeConstraint* resource,
                                   std::size_t depth) {
  // Past the nesting cap the type is unknown, which makes callers skip the check.
  if (depth > kMaxNesting) return std::nullopt;
  switch (term.tag()) {
    case Term::Tag::Long: return "int";
    case Term::Tag::Decimal: return "decimal";
    case Term::Tag::String: return "string";
    case Term::Tag::Bool: return "boolean";
    case Term::Tag::ContextField: {
      if (action == nullptr) return std::nullopt;
      ContextPath path = action->resolve_context_path(std::get<Term::ContextField>(term.v).path);
      // Only a path that resolves gives a type; every other outcome leaves the term untyped.
      if (auto* r = std::get_if<ContextPath::Resolved>(&path.v)) return r->type;
      return std::nullopt;
    }
    case Term::Tag::ScopeField: {
      if (action == nullptr) return std::nullopt;
      const auto& path = std::get<Term::ScopeField>(term.v).path;
      if (path.empty()) return std::nullopt;
      const std::string& root = path[0];
      if (root != "principal" && root != "resource") return std::nullopt;
      const ScopeConstraint* c = root == "principal" ? principal : resource;
      // A bare `principal` or `resource` has the entity type the scope constraint narrows it to.
      if (path.size() == 1) {
        return root == "principal" ? action->principal_type_narrowed(c) : action->resource_type_narrowed(c);
      }
      return action->scope_attribute_type(root, std::vector<std::string>(path.begin() + 1, path.end()), c);
    }
    case Term::Tag::Var: {
      auto it = env.find(std::get<Term::Var>(term.v).name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    }
    // Wildcards, parameters and binder references have no type here, so a comparison involving one
    // is not type-checked.
    case Term::Tag::Wildcard: return std::nullopt;
    case Term::Tag::Array: return array_type(std::get<Term::Array>(term.v), depth);
    // An aggregate, sum or count, is always typed "int".
    case Term::Tag::Agg: return "int";
    case Term::Tag::Param:
    case Term::Tag::BinderRef: return std::nullopt;
    // Only the last segment is kept, so "A::User" and "B::User" give the same type string.
    case Term::Tag::Entity: return "entity:" + std::string(last_segment(std::get<Term::Entity>(term.v).entity_type));
  }
  return std::nullopt;
}

// "entity" alone is an entity of any type; "entity:X" names one.
bool is_entity_type(std::string_view t) { return t == "entity" || t.starts_with("entity:"); }

// "array<X>" gives X.
std::optional<std::string_view> array_element(std::string_view t) {
  if (!t.starts_with("array<") || !t.ends_with(">")) return std::nullopt;
  // Strips "array<" (6 chars) and the closing ">" (1 char): "array<int>" gives "int", and
  // "array<array<int>>" gives "array<int>".
  return t.substr(6, t.size() - 7);
}

// a is the left side or field type and b the right side or value type; equality mode is symmetric,
// while argument mode accepts "null" only as the value.
bool compatible(std::string_view a, std::string_view b, bool equality) {
  // Nested array types peel one level per step, so this loops instead of
  // recursing.
  for (;;) {
    if (a == b) return true;
    if (equality ? (a == "null" || b == "null") : b == "null") return true;
    if (is_entity_type(a) && is_entity_type(b)) {
      // Equality accepts any two entity types; argument mode needs the names after "entity:" to
      // match unless either side is plain "entity".
      if (equality || a == "entity" || b == "entity") return true;
      return a.substr(7) == b.substr(7);
    }
    auto ea = array_element(a);
    auto eb = array_element(b);
    if (ea && eb) {
      // A mixed-type element never matches at this point; two identical strings such as "array<?>"
      // and "array<?>" already matched at the top.
      if (*ea == "?" || *eb == "?") return false;
      a = *ea;
      b = *eb;
      continue;
    }
    // An empty literal's untyped "array" matches any typed array at the same depth:
    // "array<array<int>>" against "array<array>" peels once, then "array<int>" against "array"
    // matches.
    if ((a == "array" && b.starts_with("array<")) || (b == "array" && a.starts_with("array<"))) return true;
    return false;
  }
}

}  // namespace

// Sigil slots are skipped; a later binder with the same name overwrites the earlier one.
void collect_declared_binders(const Condition& cond, TypeEnv& env) {
  each_declared_binder(cond, [&](const TypedBinder& b) {
    if (b.slot.has_sigil()) return;
    env[slot_name(b.slot)] = binder_type_name(b.ty);
  });
}

std::optional<std::string> term_type(const Term& term, const TypeEnv& env, const ActionHandle* action,
                                     const ScopeConstraint* principal, const ScopeConstraint* resource) {
  return type_of(term, env, action, principal, resource, 0);
}

std::string array_literal_type(const Term::Array& array) { return array_type(array, 0); }

// Rewrites an internal type string for messages, keeping array nesting: "array<entity:User>" shows
// as "array<User>", and "array<array<?>>" as "array<mixed-type array>".
std::string display_type(std::string_view type) {
  std::string prefix;
  std::string suffix;
  for (;;) {
    if (type == "array<?>") return prefix + "mixed-type array" + suffix;
    if (auto elem = array_element(type)) {
      prefix += "array<";
      suffix += ">";
      type = *elem;
      continue;
    }
    if (type.starts_with("entity:")) return prefix + std::string(type.substr(7)) + suffix;
    return prefix + std::string(type) + suffix;
  }
}

bool compatible_for_equality(std::string_view a, std::string_view b) { return compatible(a, b, true); }
bool compatible_for_argument(std::string_view field, std::string_view value) { return compatible(field, value, false); }

// The action's input fields go in first, so declared binders of the same name replace them; with a
// null action only binders are present.
TypeEnv type_env_for(const Condition& cond, const ActionHandle* action) {
  TypeEnv env;
  if (action != nullptr) {
    for (const auto& [name, type] : action->input_fields()) env[name] = rich_type(*type);
  }
  collect_declared_binders(cond, env);
  return env;
}

void check_types_for_action(const Condition& cond, const SchemaInfo& info, const TypeEnv& env,
                            const ActionHandle* action, const ScopeConstraint& principal,
                            const ScopeConstraint& resource, std::vector<LeafError>& out) {
  each_node(cond, [&](const Condition& node) {
    if (auto* cmp = node.kind.get_if<CK::Comparison>()) {
      auto l = term_type(cmp->lhs, env, action, &principal, &resource);
      auto r = term_type(cmp->rhs, env, action, &principal, &resource);
      // If either side has no type the comparison is not checked, so untyped terms never produce
      // type findings.
      if (!l || !r) return;
      switch (cmp->op) {
        case CmpOp::Le:
        case CmpOp::Lt:
        case CmpOp::Ge:
        case CmpOp::Gt:
          // Ordering needs "int" on both sides exactly; any other type, decimal included, is
          // reported.
          if (*l != "int" || *r != "int") {
            out.push_back({node.span, TemporalCode::kOrderingNotNumeric, {display_type(*l), display_type(*r)}});
          }
          break;
        case CmpOp::Eq:
        case CmpOp::Ne:
          if (!compatible_for_equality(*l, *r)) {
            out.push_back({node.span, TemporalCode::kEqualityTypesDiffer, {display_type(*l), display_type(*r)}});
          }
          break;
      }
    } else if (auto* pred = node.kind.get_if<CK::Predicate>()) {
      std::vector<std::string> path = pred->action_path;
      // A trailing "Action" segment is dropped before the lookup: {"App", "Action"} gives
      // namespace "App", and {"Action"} alone gives no namespace.
      if (!path.empty() && path.back() == "Action") path.pop_back();
      std::optional<std::string> ns;
      if (!path.empty()) ns = join(path, "::");
      auto own = info.action(ns, pred->action);
      // The argument types come from the predicate's own action; if that action is unknown, its
      // arguments are not checked.
      if (!own) return;
      for (const NamedArg& arg : pred->args) {
        std::vector<std::string> segments;
        // Splits the argument path on '.': "a.b" gives {"a", "b"}, and a path without dots gives a
        // single segment.
        for (std::size_t start = 0;;) {
          const std::size_t dot = arg.path.find('.', start);
          segments.push_back(arg.path.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
          if (dot == std::string::npos) break;
          start = dot + 1;
        }
        ContextPath field = own->resolve_context_path(segments);
        auto* resolved = std::get_if<ContextPath::Resolved>(&field.v);
        // Fields that do not resolve, or values that have no type, are skipped instead of reported
        // here.
        if (resolved == nullptr) continue;
        auto value = term_type(arg.value, env, action, &principal, &resource);
        if (!value) continue;
        if (!compatible_for_argument(resolved->type, *value)) {
          // Argument findings take the predicate's span, since a NamedArg carries none here.
          out.push_back({pred->span,
                         TemporalCode::kArgumentType,
                         {arg.path, pred->action, display_type(resolved->type), display_type(*value)}});
        }
      }
    } else if (auto* tp = node.kind.get_if<CK::Tp>()) {
      // A `tp` slot holding a sigil, or a name with no declared type, is accepted; env also holds
      // the action's input fields, so a same-named field not declared Timepoint is reported too.
      if (tp->slot.has_sigil()) return;
      const std::string& x = slot_name(tp->slot);
      auto it = env.find(x);
      if (it == env.end() || it->second == "timepoint") return;
      out.push_back({node.span, TemporalCode::kTpNotTimepoint, {x, display_type(it->second)}});
    }
  });
}

// Like collect_declared_binders, but keeps the declared Type itself, with later binders of the
// same name overwriting earlier ones.
std::map<std::string, Type> collect_declared_binder_types(const Condition& cond) {
  std::map<std::string, Type> out;
  each_declared_binder(cond, [&](const TypedBinder& b) {
    if (b.slot.has_sigil()) return;
    out.insert_or_assign(slot_name(b.slot), b.ty);
  });
  return out;
}

// Checks the declared type of each `sum` variable: only a Long type passes; Timepoint and decimal
// types get their own codes, and other types are reported with their rendered form. Undeclared or
// sigil variables are skipped.
void check_sum_summands(const Condition& cond, std::vector<LeafError>& out) {
  const std::map<std::string, Type> declared = collect_declared_binder_types(cond);
  each_node(cond, [&](const Condition& node) {
    each_node_term(node, [&](const Term& term) {
      const Term::Agg* agg = term.get_if<Term::Agg>();
      if (agg == nullptr) return;
      const AggExprKind::Sum* sum = agg->agg->kind.get_if<AggExprKind::Sum>();
      if (sum == nullptr || sum->var.has_sigil()) return;
      const std::string& x = slot_name(sum->var);
      auto it = declared.find(x);
      if (it == declared.end()) return;
      const Type& ty = it->second;
      if (std::holds_alternative<Type::Timepoint>(ty.v)) {
        out.push_back({agg->agg->span, TemporalCode::kSumOfTimepoint, {x}});
        return;
      }
      // The last path segment decides, so "NS::Long" passes as Long.
      const auto& segs = std::get<Type::Path>(ty.v).segments;
      const std::string last = segs.empty() ? std::string() : segs.back();
      if (last == "Long") return;
      if (last == "decimal" || last == "Decimal") {
        out.push_back({agg->agg->span, TemporalCode::kSumOfDecimal, {x}});
      } else {
        out.push_back({agg->agg->span, TemporalCode::kSumNotLong, {x, ty.render()}});
      }
    });
  });
}

// ---------------------------------------------------------------------------
// Messages

std::string temporal_message(TemporalCode code, const std::vector<std::string>& args) {
  // Each finding code maps to one message format filled from the finding's arguments, in the order
  // the checks pushed them.
  auto arg = [&](std::size_t i) -> const std::string& { return message_arg(args, i); };
  switch (code) {
    case TemporalCode::kEventPredicate: return arg(0);
    case TemporalCode::kWindowNotPositive:
      return fmt::format(
          "temporal window `{}` must be positive; a zero or negative window matches no events, "
          "silently disabling this guard",
          arg(0));
    case TemporalCode::kWindowOverflows:
      return fmt::format(
          "temporal window `{}` is too large; its length in seconds overflows a 64-bit integer. Use "
          "a smaller window.",
          arg(0));
    case TemporalCode::kWindowExceedsMax:
      return fmt::format(
          "temporal window `{0}` exceeds the maximum allowed window `{1}` set by the event schema's "
          "`max_window`; shorten this window to at most `{1}`, or raise `max_window` in the event "
          "schema",
          arg(0), arg(1));
    case TemporalCode::kUnknownEntityType:
      return fmt::format("unknown entity type `{}`; {}", arg(0),
                         arg(1).empty() ? "the schema declares no entity types" : "known entity types: " + arg(1));
    case TemporalCode::kEnumIdNotPermitted:
      return fmt::format("`{}` is an enum entity type; `\"{}\"` is not one of its permitted ids ({})", arg(0), arg(1),
                         arg(2));
    // A decimal finding is pushed only when Cedar refused the text, so reading it again must
    // refuse too; otherwise the invariant fails.
    case TemporalCode::kDecimalLiteral: {
      // Cedar's stage words the same literal in a `when` clause this way.
      auto refused = cedar::validation::check_extension_literal("decimal", arg(0));
      if (!refused) invariant_failed("a decimal literal finding names a text Cedar's decimal reader accepts");
      return refused->message;
    }
    case TemporalCode::kNoContextField:
      return fmt::format("action `{0}` has no context field `{1}` for `context.{1}`", arg(0), arg(1));
    case TemporalCode::kContextFieldMissing:
      return fmt::format("record has no field `{}` in `context.{}` path", arg(0), arg(1));
    case TemporalCode::kContextNonRecord: return fmt::format("`{}` accesses a field of a non-record type", arg(0));
    case TemporalCode::kScopeAttributeMissing:
      return fmt::format(
          "`{0}` does not resolve for every entity the rule's `{1}` may be: `{2}` declares no "
          "attribute `{3}`, so for those requests the comparison can never match and the condition is "
          "permanently false. Narrow the rule's scope (`{1} is <type>`) if only some types are meant.",
          arg(0), arg(1), arg(2), arg(3));
    case TemporalCode::kScopeNonRecord:
      return fmt::format("`{}` accesses a field of a non-record type in `{}`", arg(0), arg(1));
    case TemporalCode::kScopeDifferentTypes:
      return fmt::format(
          "`{}` has a different type on each entity the action's `{}` may be (`{}`), so the condition "
          "cannot be checked against one type; it is evaluated whichever entity the request carries",
          arg(0), arg(1), arg(2));
    case TemporalCode::kDoesNotVary:
      return fmt::format("{} does not vary with the current timepoint; it monitors nothing", arg(0));
    case TemporalCode::kOrderingNotNumeric:
      return fmt::format("comparison requires numeric operands on both sides, got `{}` and `{}`", arg(0), arg(1));
    case TemporalCode::kEqualityTypesDiffer:
      return fmt::format("equality requires both sides to have the same type, got `{}` and `{}`", arg(0), arg(1));
    case TemporalCode::kArgumentType:
      return fmt::format("argument `{}` of `{}` expects `{}` but got `{}`", arg(0), arg(1), arg(2), arg(3));
    case TemporalCode::kTpNotTimepoint:
      return fmt::format(
          "`tp({0})` binds `{0}` to the current timepoint, but `{0}` is declared `{1}`; a `tp` "
          "variable must be declared `Timepoint`",
          arg(0), arg(1));
    case TemporalCode::kSumOfTimepoint:
      return fmt::format(
          "cannot sum `{0}`: sum requires a `Long` summand, but `{0}` is `Timepoint`. Timepoints are "
          "ordinal positions, not quantities — use a Timepoint in the `for (…)` binders to keep "
          "per-timepoint rows, not as the value being summed.",
          arg(0));
    case TemporalCode::kSumOfDecimal:
      return fmt::format(
          "cannot sum `{0}`: sum requires a `Long` summand, but `{0}` is `Decimal`. Quorrel "
          "arithmetic operates only on `Long` values, not decimals.",
          arg(0));
    case TemporalCode::kSumNotLong:
      return fmt::format("cannot sum `{0}`: sum requires a `Long` summand, but `{0}` is `{1}`.", arg(0), arg(1));
  }
  // Reached only when code holds a value outside the enum, since every case above returns.
  invariant_failed("a temporal finding code outside its enum");
}

// ---------------------------------------------------------------------------
// Help texts

std::optional<std::string> temporal_help(std::string_view m) {
  // Help is picked by finding phrases in the message text, and the first match wins, so the order
  // of the tests matters and the phrases must match the message formats. Several phrases appear in
  // no format above and apply only to messages passed in whole, such as the event-schema message
  // kept as the argument of kEventPredicate.
  auto has = [&](std::string_view needle) { return m.find(needle) != std::string_view::npos; };
  if (has("comparison requires numeric operands")) {
    return "ordering comparisons (<, <=, >, >=) require both operands to be Long or decimal; use == or != for "
           "non-numeric equality";
  }
  if (has("equality requires both sides to have the same type")) {
    return "== and != compare values of the same type; check that both sides resolve to the same schema type (e.g. "
           "both String, both Long)";
  }
  if (m.starts_with("argument `") && has("expects")) {
    return "predicate field types are inferred from the event schema; check that the value matches the declared type "
           "for this field";
  }
  if (m.starts_with("cannot sum `")) {
    return "only `Long` fields can be summed; use `count for (…)` to tally matching rows, or sum a `Long`-typed field. "
           "This matches Cedar, whose +, -, * operate only on Long.";
  }
  if (m.starts_with("unknown entity type")) {
    return "entity types must be declared in the Cedar schema; check the spelling and namespace";
  }
  if (has("is an enum entity type") && has("not one of its permitted")) {
    return "enum entity types restrict their ids to a fixed set declared in the schema; use one of the permitted values";
  }
  if (has("must be of the form `context.input.<field>`")) {
    return "temporal conditions access context fields as `context.input.<field>`; output fields are accessed via a "
           "resolved-predicate binding";
  }
  if (has("has no input field")) {
    return "check the field name against the action's input type declaration in the Cedar schema";
  }
  if (has("record has no field")) {
    return "the path traverses into a record type that does not declare this field; check the nested record "
           "structure in the schema";
  }
  if (has("accesses a field of a non-record type")) {
    return "dot-access (`.field`) is only valid on record types; the preceding segment resolves to a scalar or "
           "entity, not a record";
  }
  if (has("exceeds the maximum allowed window")) {
    return "every temporal `within` window is capped by the event schema's `max_window` (default 24h); either shorten "
           "this window or raise the cap with a `max_window = <interval>` directive at the top of the event schema";
  }
  if (has("a `tp` variable must be declared `Timepoint`")) {
    return "`tp(t)` binds `t` to the current timepoint index; declare the binder as `Timepoint` (`exists (t: "
           "Timepoint)` or `for (t: Timepoint)`), and use a separate variable for data fields";
  }
  if (has("does not vary with the current timepoint")) {
    return "every temporal conjunct must reference at least one event (predicate match, `formerly`, `previous`, or "
           "`tp`); a conjunct that depends only on `context` is a static guard and belongs in a Cedar `when { … }` "
           "clause instead";
  }
  if (has("does not name a declared event")) {
    return "check the action name and event kind; event kinds are typically `request` or `response` and derive from "
           "the schema";
  }
  if (has("mentions field") && has("which is not declared")) {
    return "check the field name against the event schema; the declared fields are listed in the error above";
  }
  // This test, which needs "exists", comes before the wider "not range-restricted by a preceding
  // conjunct" test, so `exists` messages get their own help.
  if (has("not range-restricted") && has("exists")) {
    return "an `exists` variable must appear in a positive predicate field binding, `tp(var)`, or `(agg) == var` "
           "within the body";
  }
  if (has("not range-restricted by a preceding conjunct")) {
    return "filters (ordering comparisons and negations) require their variables to be bound by an earlier conjunct in "
           "the same `&&` chain; reorder so the binding predicate comes first";
  }
  if (has("aggregate") && has("immediate operand")) {
    return "aggregates (`sum`/`count`) can only appear directly as one side of a comparison (e.g. `(count …) == n`), "
           "not nested inside other terms or passed as predicate arguments";
  }
  if (has("not in its `for` domain")) {
    return "the `sum` bound variable must be declared in the `for` list so its values are collected for aggregation";
  }
  if (has("used in the aggregation body but is bound by neither")) {
    return "every free variable in a `where` body must be bound by the `for` list or an enclosing `exists`; add it to "
           "`for`";
  }
  return std::nullopt;
}

// A decimal literal takes Cedar's own help for the refused text; every other code, or a decimal
// refusal with no help, falls back to matching the rendered message.
std::optional<std::string> finding_help(TemporalCode code, const std::vector<std::string>& args) {
  if (code == TemporalCode::kDecimalLiteral) {
    if (auto refused = cedar::validation::check_extension_literal("decimal", message_arg(args, 0))) {
      return refused->help;
    }
  }
  return temporal_help(temporal_message(code, args));
}

// ---------------------------------------------------------------------------
// The dialect

std::vector<TemporalFinding> TemporalDialect::validate(std::span<const api::TemporalField> items,
                                                       const dialect::DialectContext& ctx) const {
  // Per block, the findings come in this order: the event-schema message, windows, then the other
  // leaf checks, each converted with to_finding.
  std::vector<TemporalFinding> findings;
  if (items.empty()) return findings;
  // The schema view is built once per call and shared by all blocks; an empty span returns before
  // building it.
  const SchemaInfo info = SchemaInfo::from_validator_schema(ctx.schema);
  for (const api::TemporalField& field : items) {
    const Temporal& block = field.temporal;
    const Condition& cond = block.condition;
    // An event-schema problem keeps its message as the only argument and spans the whole block.
    if (auto message = event_schema::validate::validate_condition(cond, ctx.event_schema)) {
      findings.push_back(TemporalFinding{TemporalCode::kEventPredicate, {std::move(*message)}, block.start, block.end});
    }
    std::vector<LeafError> windows;
    check_windows(cond, ctx.event_schema.max_window, windows);
    for (const LeafError& leaf : windows) findings.push_back(to_finding(leaf, block));

    std::vector<LeafError> leaves;
    check_entity_types(cond, info, leaves);
    check_decimal_literals(cond, leaves);
    for (const api::ActionRef& ref : field.actions) {
      auto action = info.action(ref.namespace_, ref.id);
      // Context and scope paths are checked once for each listed action that is known and admits
      // the field's principal and resource constraints; findings repeated across actions are not
      // merged.
      if (action && action->admits_any_env(&field.principal, &field.resource)) {
        check_context_fields(cond, *action, field.principal, field.resource, leaves);
      }
    }
    check_tp_dependence(cond, leaves);

    // Type findings from different actions are merged by rendered message plus relative start
    // offset, so the same mismatch found under two actions is reported once.
    std::set<std::pair<std::string, std::optional<std::uint64_t>>> seen;
    for (const api::ActionRef& ref : field.actions) {
      auto action = info.action(ref.namespace_, ref.id);
      std::vector<LeafError> per_action;
      if (!action) {
        // An unknown action still gets type checks, with only the declared binders as its
        // environment and no context or scope types.
        check_types_for_action(cond, info, type_env_for(cond, nullptr), nullptr, field.principal, field.resource,
                               per_action);
      } else if (action->admits_any_env(&field.principal, &field.resource)) {
        const TypeEnv env = type_env_for(cond, &*action);
        check_types_for_action(cond, info, env, &*action, field.principal, field.resource, per_action);
      }
      for (LeafError& leaf : per_action) {
        std::optional<std::uint64_t> start;
        if (leaf.span) start = leaf.span->start;
        if (seen.emplace(leaf.message(), start).second) leaves.push_back(std::move(leaf));
      }
    }
    // Summand types do not depend on the action, so they are checked once, after all per-action
    // findings.
    check_sum_summands(cond, leaves);
    for (const LeafError& leaf : leaves) findings.push_back(to_finding(leaf, block));
  }
  return findings;
}

// Computes the message and its help text from the finding, then builds a "temporal" dialect error
// over the finding's absolute span in the source.
dialect::DialectDiagnostic TemporalDialect::render(TemporalFinding finding, const cedar::SourceText& source) const {
  std::string message = finding.message();
  std::optional<std::string> help = finding_help(finding.code, finding.args);
  return dialect::DialectDiagnostic{dialect::DialectDiagnostic::Error{
      validate::dialect_error("temporal", std::move(message), std::move(help), finding.start, finding.end, source)}};
}

}  // namespace quorrel::extension::temporal
