// Steps of the condition evaluator shared by the files of this folder; not for use outside it.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/interpreter/condition_support.h"
#include "src/interpreter/eval.h"

namespace quorrel::interpreter::eval {

// Inserts `value` under `name`, after each field of a record under
// "{name}.{field}" (recursively); with `only`, just the names it keeps.
void seed_env(Env& env, std::string_view name, const Value& value, const EnvFilter* only = nullptr);
// Inserts a scope value under "@{root}" and, for an entity, its attributes
// from the event's entity records, its "id" and its "type"; with `only`, just
// the names it keeps.
void seed_scope_env(Env& env, std::string_view root, const Value& value, const Event& event,
                    const EnvFilter* only = nullptr);
// Matches an event's fields against a predicate's arguments.
std::optional<NewBindings> match_args(const Env& env, const Event& event,
                                      const std::vector<extension::temporal::NamedArg>& args);
// The value of a comparison operand: aggregates are evaluated at timepoint i,
// every other term goes to resolve_term.
std::optional<Value> resolve_term_at(const Env& env, const Trace& trace, std::size_t i,
                                     const extension::temporal::Term& term);
// The distinct projections of binding sets onto the for-binders, in order of
// first occurrence.
std::vector<Bindings> project_dedup(const std::vector<Bindings>& sets,
                                    const std::vector<extension::temporal::TypedBinder>& binders);

}  // namespace quorrel::interpreter::eval
