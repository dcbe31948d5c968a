// The evaluator walks the condition tree recursively, once per level, except
// along the two shapes that long inputs build: a left-nested `&&` chain is
// walked down its left spine with a loop, and a run of `!` is counted. Every
// other level of a condition was bounded by the parser's nesting check.
//
// Windows: timepoint j lies within window W of timepoint i when
// ts(i) >= ts(j) and ts(i) - ts(j) <= W.value * unit, both computed with
// saturation at the 64-bit limits. Scans test every candidate and never stop
// at the first timepoint outside the window, so traces whose timestamps are
// not monotone are handled.
#include "src/interpreter/eval.h"
#include "src/interpreter/eval_internal.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/base/assert.h"
#include "src/interpreter/condition_support.h"

namespace quorrel::interpreter::eval {

namespace temporal = extension::temporal;

namespace {

using temporal::Condition;
using temporal::ConditionKind;
using temporal::Predicate;
using temporal::Term;

// Passes ts(i) as "now" and ts(j) as "then", so j must not be later than i. Example: ts(i)=100,
// ts(j)=40, length 60 gives 100-40=60<=60, true; ts(j)=101 gives false whatever the length.
bool within(const Trace& trace, std::size_t i, std::size_t j, std::int64_t length) {
  return within_window(trace.at(i).timestamp, trace.at(j).timestamp, length);
}

// Returns a pointer into the map, or null when the name is absent; the pointer stays valid only
// while `env` is not changed.
const Value* lookup(const Env& env, std::string_view name) {
  auto it = env.find(name);
  return it == env.end() ? nullptr : &it->second;
}

// The leaves read the environment map directly (see EnvReader).
struct MapReader {
  // Holds a reference, so a reader must not outlive the map it reads. Request fields are looked up
  // under request_key names such as "context.a.b", which is how request_env seeds them. There is
  // no literal(), so term_ref builds each literal's value on every call.
  const Env& env;
  const Value* var(std::string_view name) const { return lookup(env, name); }
  const Value* request(const Term& field) const { return lookup(env, request_key(field)); }
};

// Copies the whole map, then overwrites: a pair in `b` replaces an outer value of the same name,
// and a later pair replaces an earlier one.
Env extended(const Env& env, const Bindings& b) {
  Env out = env;
  for (const auto& [name, value] : b) out.insert_or_assign(name, value);
  return out;
}

Env extended(const Env& env, const NewBindings& b) {
  Env out = env;
  for (const auto& [name, value] : b) out.insert_or_assign(name, value);
  return out;
}

// Removing the name makes an inner binder unbound, so the body binds it afresh instead of testing
// it against an outer value of the same name.
Env without(const Env& env, std::string_view name) {
  Env out = env;
  if (auto it = out.find(name); it != out.end()) out.erase(it);
  return out;
}

// Linear scan, so building a list this way is quadratic in its size. The first copy is kept in
// place. same_bindings compares pair by pair, so two sets holding the same pairs in a different
// order are both kept.
void append_unique(std::vector<Bindings>& out, Bindings b) {
  for (const Bindings& existing : out) {
    if (same_bindings(existing, b)) return;
  }
  out.push_back(std::move(b));
}

// Both sides are resolved at timepoint i, so aggregate operands count matches there. A side with
// no value (unbound variable, missing field, wildcard) makes every operator false, `!=` included.
bool eval_comparison(const Trace& trace, std::size_t i, const Env& env, const ConditionKind::Comparison& cmp) {
  std::optional<Value> left = resolve_term_at(env, trace, i, cmp.lhs);
  std::optional<Value> right = resolve_term_at(env, trace, i, cmp.rhs);
  if (!left || !right) return false;
  return compare_values(*left, *right, cmp.op);
}

// Whether lhs holds at every timepoint from `from` to i.
bool holds_throughout(const Trace& trace, std::size_t from, std::size_t i, const Env& env, const Condition& lhs) {
  for (std::size_t k = from; k <= i; ++k) {
    if (!eval_condition(trace, k, env, lhs)) return false;
  }
  return true;
}

// Example And(And(p, x > 1), y < 2): the spine is first = p, rights = [x > 1, y < 2]. p's bindings
// reach `x > 1` but not `y < 2`, which sees only `env`.
bool eval_and(const Trace& trace, std::size_t i, const Env& env, const ConditionKind::And& node) {
  Spine spine = and_spine(node);
  // The innermost conjunction: a predicate on its left passes its bindings
  // to its right operand. Outer conjunctions have a conjunction on their
  // left, so their right operands see the unextended environment.
  const Condition& right = *spine.rights.front();
  // A failed match returns false without evaluating the right operand; a match extends the
  // environment with the new bindings for that one operand.
  if (const Predicate* predicate = spine.first->kind.get_if<Predicate>()) {
    std::optional<NewBindings> bound = match_predicate(trace, i, env, *predicate);
    if (!bound || !eval_condition(trace, i, extended(env, *bound), right)) return false;
  } else if (!eval_condition(trace, i, env, *spine.first) || !eval_condition(trace, i, env, right)) {
    return false;
  }
  // The remaining right operands run left to right; the first false one stops the walk.
  for (std::size_t k = 1; k < spine.rights.size(); ++k) {
    if (!eval_condition(trace, i, env, *spine.rights[k])) return false;
  }
  return true;
}

// The binding sets of And(left, right) given the matches L of left.
std::vector<Bindings> conjoin(const Trace& trace, std::size_t i, const Env& env, const std::vector<Bindings>& left,
                              const Condition& right) {
  // Each left set extends the environment for matching `right`; a right set is then merged into
  // it. A name not yet present is appended, and a name already present must hold a domain-equal
  // value or the pair is dropped. Example: b = {x:1} with r = {x:1, y:2} gives {x:1, y:2}; with r
  // = {x:2} nothing is produced. Duplicates are not removed here.
  std::vector<Bindings> out;
  for (const Bindings& b : left) {
    std::vector<Bindings> rights = match_occurrences(trace, i, extended(env, b), right);
    for (const Bindings& r : rights) {
      Bindings combined = b;
      bool consistent = true;
      for (const auto& [name, value] : r) {
        auto it = std::find_if(combined.begin(), combined.end(), [&](const auto& pair) { return pair.first == name; });
        if (it == combined.end()) {
          combined.emplace_back(name, value);
        } else if (!it->second.dom_eq(value)) {
          consistent = false;
          break;
        }
      }
      if (consistent) out.push_back(std::move(combined));
    }
  }
  return out;
}

// A condition that holds yields one empty set, which conjoin merges with each left set unchanged;
// one that fails yields no sets, so nothing survives the conjunction.
std::vector<Bindings> holds_as_bindings(bool holds) {
  if (!holds) return {};
  return {Bindings{}};
}

}  // namespace

// ---------------------------------------------------------------------------
// Environment.

EnvFilter::EnvFilter(std::vector<std::string> names) : names_(std::move(names)) {
  // Sorting and removing duplicates let keeps use a binary search and keeps_below scan one
  // contiguous range.
  std::sort(names_.begin(), names_.end());
  names_.erase(std::unique(names_.begin(), names_.end()), names_.end());
}

bool EnvFilter::keeps(std::string_view name) const {
  // std::less<> compares std::string with std::string_view directly, so no string is built for the
  // lookup.
  return std::binary_search(names_.begin(), names_.end(), name, std::less<>());
}

// True only for a kept name that is a dotted descendant of `name`. With kept names
// {"context.a.b"}, "context.a" gives true, while "context.a.b" itself and "context.ab" give false.
bool EnvFilter::keeps_below(std::string_view name) const {
  // The names that start with `name` are adjacent in sorted order, from the
  // first one not less than it.
  for (auto it = std::lower_bound(names_.begin(), names_.end(), name, std::less<>());
       it != names_.end() && it->starts_with(name); ++it) {
    // The character right after the prefix must be a dot; "context.ab" starts with "context.a" but
    // continues with 'b'.
    if (it->size() > name.size() && (*it)[name.size()] == '.') return true;
  }
  return false;
}

// A record is expanded into its fields first, recursing only when some kept name lies below it;
// then the name itself is stored. Example: record "context.user" with field dept seeds
// "context.user.dept" and then "context.user".
void seed_env(Env& env, std::string_view name, const Value& value, const EnvFilter* only) {
  if (const Fields* record = value.as_record(); record && (!only || only->keeps_below(name))) {
    for (const auto& [field, inner] : *record) {
      seed_env(env, fmt::format("{}.{}", name, field), inner, only);
    }
  }
  if (!only || only->keeps(name)) env.insert_or_assign(std::string(name), value);
}

// The root key is "@" followed by the root, e.g. "@principal". A value that is not an entity seeds
// only that key.
void seed_scope_env(Env& env, std::string_view root, const Value& value, const Event& event, const EnvFilter* only) {
  std::string name = "@";
  name += root;
  if (!only || only->keeps(name)) env.insert_or_assign(name, value);
  const EntityUid* entity = value.as_entity();
  // Stops when the value is no entity or when the filter keeps nothing below the root.
  if (!entity || (only && !only->keeps_below(name))) return;
  auto record = event.data.entities.find(value::uid_string(entity->entity_type, entity->id));
  if (record != event.data.entities.end()) {
    for (const auto& [attr_name, attr] : record->second.attrs) {
      seed_env(env, fmt::format("@{}.{}", root, attr_name), attr, only);
    }
  }
  // An attribute of the entity record named id or type has already been stored under the same key;
  // the contains check keeps it rather than the resolved id or type.
  for (const char* part : {"id", "type"}) {
    std::string key = fmt::format("@{}.{}", root, part);
    if (env.contains(key) || (only && !only->keeps(key))) continue;
    // resolve_entity_attr takes a path of segments; a one-element array asks for the single
    // attribute.
    const std::string segment[] = {part};
    std::optional<Value> v = event.data.resolve_entity_attr(entity->entity_type, entity->id, segment);
    QUORREL_ASSERT(v.has_value(), "an entity always resolves its one-segment id and type");
    env.emplace(std::move(key), std::move(*v));
  }
}

namespace {

// Context entries are prefixed "context."; the principal and resource are seeded only when the
// event's scope has them. A null filter seeds everything.
Env seeded_request_env(const Trace& trace, std::size_t index, const EnvFilter* only) {
  const Event& event = trace.at(index);
  Env env;
  if (!only || only->keeps_below("context")) {
    for (const auto& [key, value] : event.data.request_context) {
      seed_env(env, fmt::format("context.{}", key), value, only);
    }
  }
  if (event.scope.principal) seed_scope_env(env, "principal", *event.scope.principal, event, only);
  if (event.scope.resource) seed_scope_env(env, "resource", *event.scope.resource, event, only);
  return env;
}

}  // namespace

Env request_env(const Trace& trace, std::size_t index) { return seeded_request_env(trace, index, nullptr); }

Env request_env(const Trace& trace, std::size_t index, const EnvFilter& only) {
  return seeded_request_env(trace, index, &only);
}

// ---------------------------------------------------------------------------
// Terms and predicates.

std::optional<Value> resolve_term(const Env& env, const Term& term) { return term_value(MapReader{env}, term); }

// For an aggregate, the for-binders are removed from a copy of `env` so its body binds them fresh.
// The body's matches at i are projected onto the binders and deduplicated before counting or
// summing. Example: matches {u:a, n:1}, {u:a, n:2}, {u:b, n:3} with binders [u] project to {u:a},
// {u:a}, {u:b}, so count gives 2. An aggregate always yields a value.
std::optional<Value> resolve_term_at(const Env& env, const Trace& trace, std::size_t i, const Term& term) {
  const Term::Agg* agg = term.get_if<Term::Agg>();
  if (!agg) return resolve_term(env, term);
  const AggregateParts parts = evaluated_parts(*agg->agg);
  Env scoped = env;
  for (const temporal::TypedBinder& binder : *parts.binders) {
    if (auto it = scoped.find(binder.slot.name()); it != scoped.end()) scoped.erase(it);
  }
  return aggregate_value(parts, project_dedup(match_occurrences(trace, i, scoped, *parts.body), *parts.binders));
}

std::optional<NewBindings> match_args(const Env& env, const Event& event, const std::vector<temporal::NamedArg>& args) {
  // Each argument's path is split again on every call.
  return match_fields(MapReader{env}, event, args, [&](std::size_t a) { return split_dots(args[a].path); });
}

std::optional<NewBindings> match_predicate(const Trace& trace, std::size_t i, const Env& env,
                                           const Predicate& predicate) {
  // The action, the kind and the action path must all match before any field is read.
  const Event& event = trace.at(i);
  if (event.data.action() != predicate.action || event.data.kind() != predicate.kind ||
      event.data.action_path() != predicate.action_path) {
    return std::nullopt;
  }
  return match_args(env, event, predicate.args);
}

// ---------------------------------------------------------------------------
// Boolean evaluation.

bool eval_condition(const Trace& trace, std::size_t i, const Env& env, const Condition& cond) {
  QUORREL_ASSERT(i < trace.size(), "a timepoint is an index of the trace (index out of range)");
  // A run of negations is counted rather than recursed into.
  const Condition* node = &cond;
  bool negate = false;
  // Each `!` flips the flag, so `!!!p` evaluates p once and negates its result once.
  while (const ConditionKind::Not* n = node->kind.get_if<ConditionKind::Not>()) {
    negate = !negate;
    node = n->inner.get();
  }
  const ConditionKind& kind = node->kind;
  bool result = false;
  switch (kind.tag()) {
    case ConditionKind::Tag::And: result = eval_and(trace, i, env, std::get<ConditionKind::And>(kind.v)); break;
    case ConditionKind::Tag::Or: {
      const auto& n = std::get<ConditionKind::Or>(kind.v);
      result = eval_condition(trace, i, env, *n.lhs) || eval_condition(trace, i, env, *n.rhs);
      break;
    }
    case ConditionKind::Tag::Formerly: {
      const auto& n = std::get<ConditionKind::Formerly>(kind.v);
      std::int64_t length = window_length(n.within);
      // `j-- > 0` walks j from i down to 0 without the unsigned index wrapping below zero; the
      // nearest qualifying timepoint stops the search.
      for (std::size_t j = i + 1; j-- > 0;) {
        if (within(trace, i, j, length) && eval_condition(trace, j, env, *n.body)) {
          result = true;
          break;
        }
      }
      break;
    }
    case ConditionKind::Tag::Previous: {
      const auto& n = std::get<ConditionKind::Previous>(kind.v);
      std::int64_t length = window_length(n.within);
      // The i > 0 test comes first so that i - 1 is never taken at the first timepoint.
      result = i > 0 && within(trace, i, i - 1, length) && eval_condition(trace, i - 1, env, *n.body);
      break;
    }
    case ConditionKind::Tag::Since: {
      const auto& n = std::get<ConditionKind::Since>(kind.v);
      std::int64_t length = window_length(n.within);
      // The anchor must hold at some j in the window and lhs at every later timepoint up to i;
      // when j == i, the anchor alone suffices.
      for (std::size_t j = i + 1; j-- > 0;) {
        if (within(trace, i, j, length) && eval_condition(trace, j, env, *n.anchor) &&
            holds_throughout(trace, j + 1, i, env, *n.lhs)) {
          result = true;
          break;
        }
      }
      break;
    }
    case ConditionKind::Tag::Predicate:
      // The bindings are discarded; only whether the match succeeds counts here.
      result = match_predicate(trace, i, env, std::get<Predicate>(kind.v)).has_value();
      break;
    case ConditionKind::Tag::Comparison:
      result = eval_comparison(trace, i, env, std::get<ConditionKind::Comparison>(kind.v));
      break;
    case ConditionKind::Tag::Exists: {
      const auto& n = std::get<ConditionKind::Exists>(kind.v);
      // The binder is removed from the environment so the body can bind it; the condition holds
      // when any binding set exists.
      result = !match_occurrences(trace, i, without(env, n.binder.slot.name()), *n.body).empty();
      break;
    }
    case ConditionKind::Tag::Tp:
      // An unbound variable always holds; a bound one holds only when its value is domain-equal to
      // i as a long.
      result = tp_holds(lookup(env, std::get<ConditionKind::Tp>(kind.v).slot.name()), i);
      break;
    case ConditionKind::Tag::Call:
    case ConditionKind::Tag::Param:
    case ConditionKind::Tag::Refinement: unexpanded_condition("eval", kind);
    case ConditionKind::Tag::Not: invariant_failed("a run of negations is stripped before the dispatch");
  }
  return negate ? !result : result;
}

// ---------------------------------------------------------------------------
// Occurrence matching.

std::vector<Bindings> project_dedup(const std::vector<Bindings>& sets,
                                    const std::vector<temporal::TypedBinder>& binders) {
  // Each set is cut down to the for-binders first, so sets that differ only outside them collapse
  // into one.
  std::vector<Bindings> out;
  for (const Bindings& m : sets) append_unique(out, projection(m, binders));
  return out;
}

namespace {

// One matcher per condition kind; `match_occurrences` picks the one for the
// node's kind. Kinds without bindings of their own (negation, the
// comparisons that bind nothing) match when they hold, with no bindings.

std::vector<Bindings> match_and(const Trace& trace, std::size_t i, const Env& env, const ConditionKind::And& n) {
  // Unlike eval_and, every right operand sees the bindings of everything to its left. Once no sets
  // remain, the later operands are not matched.
  Spine spine = and_spine(n);
  std::vector<Bindings> matches = match_occurrences(trace, i, env, *spine.first);
  for (const Condition* right : spine.rights) {
    if (matches.empty()) break;
    matches = conjoin(trace, i, env, matches, *right);
  }
  return matches;
}

std::vector<Bindings> match_or(const Trace& trace, std::size_t i, const Env& env, const ConditionKind::Or& n) {
  // The left sets are kept as they come, duplicates included; only the right sets are checked
  // against what is already there.
  std::vector<Bindings> out = match_occurrences(trace, i, env, *n.lhs);
  for (Bindings& b : match_occurrences(trace, i, env, *n.rhs)) append_unique(out, std::move(b));
  return out;
}

std::vector<Bindings> match_formerly(const Trace& trace, std::size_t i, const Env& env,
                                     const ConditionKind::Formerly& n) {
  // Timepoints are scanned from 0 upward and nothing is deduplicated, so a set matched at several
  // timepoints appears once for each.
  std::int64_t length = window_length(n.within);
  std::vector<Bindings> out;
  for (std::size_t j = 0; j <= i; ++j) {
    if (!within(trace, i, j, length)) continue;
    for (Bindings& b : match_occurrences(trace, j, env, *n.body)) out.push_back(std::move(b));
  }
  return out;
}

std::vector<Bindings> match_previous(const Trace& trace, std::size_t i, const Env& env,
                                     const ConditionKind::Previous& n) {
  std::int64_t length = window_length(n.within);
  // The first timepoint has no predecessor, so it gives no sets.
  if (i == 0 || !within(trace, i, i - 1, length)) return {};
  return match_occurrences(trace, i - 1, env, *n.body);
}

std::vector<Bindings> match_since(const Trace& trace, std::size_t i, const Env& env, const ConditionKind::Since& n) {
  std::int64_t length = window_length(n.within);
  std::vector<Bindings> out;
  // Each anchor set extends the environment under which lhs must hold, so lhs is tested against
  // that anchor's bindings; surviving sets are deduplicated.
  for (std::size_t j = 0; j <= i; ++j) {
    if (!within(trace, i, j, length)) continue;
    for (Bindings& a : match_occurrences(trace, j, env, *n.anchor)) {
      if (holds_throughout(trace, j + 1, i, extended(env, a), *n.lhs)) {
        append_unique(out, std::move(a));
      }
    }
  }
  return out;
}

std::vector<Bindings> match_predicate_occurrence(const Trace& trace, std::size_t i, const Env& env,
                                                 const Predicate& predicate) {
  std::optional<NewBindings> bound = match_predicate(trace, i, env, predicate);
  if (!bound) return {};
  // The new bindings become one set, in the order in which NewBindings iterates them.
  return {Bindings(bound->begin(), bound->end())};
}

// `x == term` with `x` unbound binds `x` to the term's value (either side);
// every other comparison only tests.
std::vector<Bindings> match_comparison(const Trace& trace, std::size_t i, const Env& env, const Condition& cond,
                                       const ConditionKind::Comparison& cmp) {
  // Example: `x == 5` with x unbound gives {x:5}. When the other side has no value, control falls
  // through to eval_condition, which is false because the unbound side has none either.
  if (std::optional<EqBinding> binding = binding_equality(MapReader{env}, cmp)) {
    if (std::optional<Value> v = resolve_term_at(env, trace, i, *binding->other)) {
      return {Bindings{{*binding->name, std::move(*v)}}};
    }
  }
  return holds_as_bindings(eval_condition(trace, i, env, cond));
}

std::vector<Bindings> match_exists(const Trace& trace, std::size_t i, const Env& env, const ConditionKind::Exists& n) {
  // The binder is stripped from every result so it does not escape the scope. Sets that differed
  // only in the binder become equal and are merged.
  const std::string& name = n.binder.slot.name();
  std::vector<Bindings> out;
  for (Bindings& b : match_occurrences(trace, i, without(env, name), *n.body)) {
    std::erase_if(b, [&](const auto& pair) { return pair.first == name; });
    append_unique(out, std::move(b));
  }
  return out;
}

// An unbound variable is bound to i; a bound one is returned again when it equals i and gives no
// sets otherwise.
std::vector<Bindings> match_tp(std::size_t i, const Env& env, const ConditionKind::Tp& n) {
  const std::string& name = n.slot.name();
  std::optional<Value> now = tp_value(lookup(env, name), i);
  if (!now) return {};
  return {Bindings{{name, std::move(*now)}}};
}

}  // namespace

std::vector<Bindings> match_occurrences(const Trace& trace, std::size_t i, const Env& env, const Condition& cond) {
  // match_occurrences checks this at every level it is called on, just as eval_condition does.
  QUORREL_ASSERT(i < trace.size(), "a timepoint is an index of the trace (index out of range)");
  const ConditionKind& kind = cond.kind;
  switch (kind.tag()) {
    case ConditionKind::Tag::And: return match_and(trace, i, env, std::get<ConditionKind::And>(kind.v));
    case ConditionKind::Tag::Or: return match_or(trace, i, env, std::get<ConditionKind::Or>(kind.v));
    case ConditionKind::Tag::Formerly: return match_formerly(trace, i, env, std::get<ConditionKind::Formerly>(kind.v));
    case ConditionKind::Tag::Previous: return match_previous(trace, i, env, std::get<ConditionKind::Previous>(kind.v));
    case ConditionKind::Tag::Since: return match_since(trace, i, env, std::get<ConditionKind::Since>(kind.v));
    case ConditionKind::Tag::Predicate: return match_predicate_occurrence(trace, i, env, std::get<Predicate>(kind.v));
    case ConditionKind::Tag::Comparison:
      return match_comparison(trace, i, env, cond, std::get<ConditionKind::Comparison>(kind.v));
    case ConditionKind::Tag::Exists: return match_exists(trace, i, env, std::get<ConditionKind::Exists>(kind.v));
    case ConditionKind::Tag::Tp: return match_tp(i, env, std::get<ConditionKind::Tp>(kind.v));
    case ConditionKind::Tag::Call:
    case ConditionKind::Tag::Param:
    case ConditionKind::Tag::Refinement: unexpanded_condition("match_occurrences", kind);
    // A negation binds nothing; eval_condition strips the whole run of `!` and reports whether it
    // holds.
    case ConditionKind::Tag::Not: return holds_as_bindings(eval_condition(trace, i, env, cond));
  }
  invariant_failed("a condition kind outside its variant");
}

}  // namespace quorrel::interpreter::eval
