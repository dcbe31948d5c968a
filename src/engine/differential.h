// Differential testing of the fast temporal evaluator against the reference.
//
// A seed makes one case: a random closed condition (every condition kind,
// windows from negative to saturating, binders, `count` and `sum`, and, for
// half the seeds, the condition relativized to the requesting principal with
// its side table; for a fifth of them one of the shapes whose scans revisit
// the log: a binder bound inside `formerly` and read by a nested `since` or
// `previous`, aggregates over binder pairs, disjunctions built of negations)
// and a random trace (monotone or not, several principals, repeated values,
// decimals that are domain-equal without being equal); and for a quarter of
// the seeds, the shapes of a service with many principals (a bound variable
// read by a relativized `since` or `previous`, lookups narrowed by pins,
// resources and literals), relativized, over logs of up to 42 principals
// with late events, under kept-state budgets down to nothing. The
// case is replayed as the engine runs it: the log grows one event at a time,
// and after each event both evaluators decide the condition at the newest
// timepoint (and at one older timepoint) with the newest event's environment;
// one program and one index serve every step, as in the engine.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "src/engine/fast_eval.h"
#include "src/event_schema/relativize.h"
#include "src/extension/temporal/ast.h"
#include "src/interpreter/value.h"

namespace quorrel::engine::differential {

struct Case {
  std::uint64_t seed = 0;
  interpreter::Trace trace;
  extension::temporal::Condition condition;
  std::vector<event_schema::relativize::RelativizedOperator> operators;  // empty unless relativized
  // The fast evaluator's kept-state budget.
  std::size_t kept_bytes = fast::Program::kDefaultKeptBytes;
};

Case generate(std::uint64_t seed);

// The first disagreement of the two evaluators on the case, described, or
// none when they agree at every step. `held` (when given) counts the
// decisions that were true.
std::optional<std::string> check(const Case& c, std::uint64_t* held = nullptr);

// The outcome of a run over the seeds first .. first + count - 1.
struct Summary {
  std::uint64_t cases = 0;
  std::uint64_t decisions = 0;  // evaluations compared
  std::uint64_t relativized = 0;
  std::uint64_t scale = 0;            // of the many-principals family
  std::uint64_t tiny_budget = 0;      // with a kept-state budget below the default
  std::uint64_t held = 0;             // decisions that were true
  std::vector<std::string> failures;  // at most a few
};
Summary run(std::uint64_t first, std::uint64_t count);

}  // namespace quorrel::engine::differential
