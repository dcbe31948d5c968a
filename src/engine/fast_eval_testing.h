#pragma once
// Fixtures the fast evaluator's tests share: events of a small schema, a
// predicate pinned to the request's principal, and a check of every field at
// the newest timepoint against the reference evaluator.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "src/engine/fast_eval.h"
#include "src/extension/temporal/testing.h"
#include "src/interpreter/eval.h"

namespace quorrel::engine::fast::test_fixtures {

using namespace extension::temporal::testing;  // NOLINT: the condition builders read as a small language
using extension::temporal::Condition;
using extension::temporal::Term;
using interpreter::Event;

// One event of action A::"<action>" (kind k) at a timestamp, with the field
// n and the principal User::"<principal>".
struct Ev {
  const char* action;
  std::int64_t ts;
  std::int64_t n = 0;
  const char* principal = "u";
};

inline Trace trace_of(const std::vector<Ev>& events) {
  Trace out;
  for (const Ev& e : events) {
    Event event = Event::from_action_parts({"A"}, e.action, "k");
    event.timestamp = e.ts;
    event.data.fields.emplace("n", Value::long_value(e.n));
    event.data.fields.emplace("callerPrincipal", Value::entity("User", e.principal));
    event.data.request_context.emplace("amount", Value::long_value(e.n));
    event.scope.principal = Value::entity("User", e.principal);
    out.push(std::move(event));
  }
  return out;
}

// A predicate of action A::"<action>" pinned to the request's principal,
// and with the field n when given.
inline Condition pinned(const char* action, std::optional<Term> n = std::nullopt) {
  std::vector<extension::temporal::NamedArg> args;
  if (n) args.push_back(arg("n", std::move(*n)));
  args.push_back(arg("callerPrincipal", scope({"principal"})));
  return pred(action, std::move(args));
}

// Adds each relativized operator to `program` as a field of its own; their
// roots.
inline std::vector<const Condition*> add_operator_fields(
    Program& program, const std::vector<event_schema::relativize::RelativizedOperator>& ops) {
  std::vector<const Condition*> roots;
  for (const event_schema::relativize::RelativizedOperator& op : ops) {
    program.add_operators(*op.node, std::span(&op, 1));
    roots.push_back(&*op.node);
  }
  return roots;
}

// Decides each condition at the newest timepoint of `log` with one program
// and index, as the engine does after each event, and checks that the
// reference agrees; counts in `held` where each one holds.
inline ::testing::AssertionResult agrees_at_newest(Program& program, LogIndex& index, const Trace& log,
                                                   std::span<const Condition* const> conds, std::vector<int>& held) {
  const std::size_t now = log.size() - 1;
  const Env env = interpreter::eval::request_env(log, now);
  for (std::size_t c = 0; c < conds.size(); ++c) {
    const bool want = interpreter::eval::eval_condition(log, now, env, *conds[c]);
    if (eval_condition(program, log, index, now, env, *conds[c]) != want)
      return ::testing::AssertionFailure() << "condition " << c << " is " << !want << ", the reference says " << want;
    held[c] += want;
  }
  return ::testing::AssertionSuccess();
}

// The same for conditions held in a list, without counting where they hold.
inline ::testing::AssertionResult agrees_at_newest(Program& program, LogIndex& index, const Trace& log,
                                                   std::span<const Condition> conds) {
  std::vector<const Condition*> roots;
  for (const Condition& c : conds) roots.push_back(&c);
  std::vector<int> held(roots.size(), 0);
  return agrees_at_newest(program, index, log, roots, held);
}

}  // namespace quorrel::engine::fast::test_fixtures
