// The temporal evaluator: whether an expanded temporal condition holds at a
// timepoint of a trace, under an environment of named values.
//
// Two mutually recursive modes share this module:
//   - boolean evaluation (`eval_condition`), the meaning of a temporal block;
//   - occurrence matching (`match_occurrences`), which returns every set of
//     variable bindings under which a condition holds. It gives `exists` its
//     meaning and feeds the aggregates `count` and `sum`.
// The modes differ on purpose: in boolean mode only a predicate on the left
// of `&&` passes its bindings to the right, and `since` evaluates its lhs
// without the anchor's bindings; in matching mode bindings flow through every
// `&&` and from each anchor into the lhs.
//
// This is the reference evaluator: it walks the condition and scans the trace
// on every call, caching nothing. Evaluation never fails on data (a missing
// value makes a test false); a macro construct that expansion should have
// removed, or a timepoint outside the trace, is a broken invariant and throws
// InvariantViolation.
//
// Pure functions over borrowed data; safe to call from several threads on
// shared traces and conditions.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/extension/temporal/ast.h"
#include "src/interpreter/value.h"

namespace quorrel::interpreter::eval {

// The evaluation environment: request-context paths ("context.a.b"), scope
// paths ("@principal.dept") and variables, by exact name. Values share their
// set and record nodes, so an entry holding a whole sub-record costs no copy.
using Env = std::map<std::string, Value, std::less<>>;

// The new bindings of one predicate match, ordered by name.
using NewBindings = std::map<std::string, Value, std::less<>>;

// One binding set of the matcher: (name, value) pairs in binding order. Two
// sets are the same when they agree position by position on names and
// domain-equal values.
using Bindings = std::vector<std::pair<std::string, Value>>;

// The environment of the event at `index`: its request context under
// "context.{}" (records whole and by every dotted sub-path), and its
// principal and resource under "@principal"/"@resource", with their entity
// attributes and always "id" and "type" for an entity.
Env request_env(const Trace& trace, std::size_t index);

// A set of environment names to keep, sorted and unique: a seeded
// environment restricted to it holds exactly the entries of the full one
// whose names it lists, with the same values (entries are only ever added in
// the same order, so the same one wins where two seed the same name).
class EnvFilter {
 public:
  explicit EnvFilter(std::vector<std::string> names);
  bool keeps(std::string_view name) const;
  // Whether some kept name lies below `name` ("{name}." prefix).
  bool keeps_below(std::string_view name) const;
  const std::vector<std::string>& names() const { return names_; }

 private:
  std::vector<std::string> names_;
};
// The environment of the event at `index` restricted to `only`.
Env request_env(const Trace& trace, std::size_t index, const EnvFilter& only);

// The truth of `cond` at timepoint i (a valid index of the trace).
bool eval_condition(const Trace& trace, std::size_t i, const Env& env, const extension::temporal::Condition& cond);

// Matches the event at timepoint i against a predicate: its new bindings, or
// none when the action, kind or an argument does not match.
std::optional<NewBindings> match_predicate(const Trace& trace, std::size_t i, const Env& env,
                                           const extension::temporal::Predicate& predicate);

// The value of a term that is not an aggregate, or none.
std::optional<Value> resolve_term(const Env& env, const extension::temporal::Term& term);

// Every binding set under which `cond` holds at timepoint i.
std::vector<Bindings> match_occurrences(const Trace& trace, std::size_t i, const Env& env,
                                        const extension::temporal::Condition& cond);

}  // namespace quorrel::interpreter::eval
