// Differential testing of the fast temporal evaluator against the reference.
//
// A seed makes one case: a random closed condition (every condition kind,
// windows from negative to saturating, binders, `count` and `sum`, and, for
// half the seeds, the condition relativized to the requesting principal with
// its side table; for a fifth of them one of the shapes whose scans revisit
// the log: a binder bound inside `formerly` and read by a nested `since` or
// `previous`, aggregates over binder pairs, disjunctions built of negations)
// and a random trace (monotone or not, several principals, repeated values,
// decimals that are domain-equal without being equal). The
// case is replayed as the engine runs it: the log grows one event at a time,
// and after each event both evaluators decide the condition at the newest
// timepoint (and at one older timepoint) with the newest event's environment;
// one program and one index serve every step, as in the engine. A tenth of
// the seeds make a crowd: a log of many principals and resources, and a
// program deciding up to a few dozen fields over predicates with several
// known arguments, some with a kept-state budget so small that state is
// dropped after nearly every call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "src/event_schema/relativize.h"
#include "src/extension/temporal/ast.h"
#include "src/interpreter/value.h"

namespace quorrel::engine::differential {

struct Case {
  std::uint64_t seed = 0;
  interpreter::Trace trace;
  extension::temporal::Condition condition;
  std::vector<event_schema::relativize::RelativizedOperator> operators;  // empty unless relativized
  // More fields decided by the same program at every step, as the fields of
  // a policy set are (each relativized or not).
  struct Field {
    extension::temporal::Condition condition;
    std::vector<event_schema::relativize::RelativizedOperator> operators;
  };
  std::vector<Field> more;
  // The program's kept-state budget, when not the default.
  std::optional<std::size_t> kept_bytes;
  bool crowd = false;  // made by Family::Crowd's generator
};

// Which cases a seed makes: any (crowds among them), or crowds only.
enum class Family : std::uint8_t { Any, Crowd };

Case generate(std::uint64_t seed, Family family = Family::Any);

// The first disagreement of the two evaluators on the case, described, or
// none when they agree at every step. `held` (when given) counts the
// decisions that were true.
std::optional<std::string> check(const Case& c, std::uint64_t* held = nullptr);

// The outcome of a run over the seeds first .. first + count - 1.
struct Summary {
  std::uint64_t cases = 0;
  std::uint64_t decisions = 0;  // evaluations compared
  std::uint64_t relativized = 0;
  std::uint64_t crowds = 0;           // cases of many principals and fields
  std::uint64_t held = 0;             // decisions that were true
  std::vector<std::string> failures;  // at most a few
};
Summary run(std::uint64_t first, std::uint64_t count, Family family = Family::Any);

}  // namespace quorrel::engine::differential
