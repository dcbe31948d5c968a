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
// dropped after nearly every call. A quarter of the other seeds make a
// late-bound case: a variable bound by one operator and read by a
// relativized `since` (whose lhs may read the request) or `previous`,
// lookups narrowed by pins, resources and literals, relativized as the
// engine does, over logs of up to 42 principals where one event in eight
// may come late, under kept-state budgets down to nothing. One seed in
// twenty of the rest (and every seed of Family::Shapes) makes a program of
// the shapes that once made the engine rescan its log, written as policy
// text over a schema of `view` and `edit` requests with an optional
// `input.n` and `input.tag`, and lowered and relativized by the real
// lowering, as the engine loads them: a binder read by a nested `since`
// whose lhs blocks on a literal; `count_within` against bounds that both
// answers meet; a binder bound with a request key beside a `since` over the
// binder; a relativized `previous` narrowed by the resource and a request
// key, alone and in conjunction; `formerly` with the saturating window over
// a negated `formerly`, copied into several fields; `formerly` and
// `count_within` over literals, one field per literal; relativized
// operators reading different request keys beside fields reading none; and
// in two programs in five, fields that differ only in windows (outer,
// inner, nested) or in a constant the log may carry, which share their kept
// histories. Their
// logs run on clocks that step: monotone, one event far ahead (all later
// ones late relative to it), some events late by more than the window,
// every event before the one before it, one step back, one event late by
// one to four windows after a monotone stretch, two clocks (every odd event
// ahead by an offset), or one event in ten late by one to two windows; with
// windows of seconds over steps of seconds, or of hours over steps of
// minutes, so that events fall both in and out of the windows; under
// kept-state budgets down to nothing. Family::Growth makes the programs and clocks
// of `growth` (below) over short logs.
#pragma once

#include <cstddef>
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
  // More fields decided by the same program at every step, as the fields of
  // a policy set are (each relativized or not).
  struct Field {
    extension::temporal::Condition condition;
    std::vector<event_schema::relativize::RelativizedOperator> operators;
  };
  std::vector<Field> more;
  // The program's kept-state budget, when not the default.
  std::optional<std::size_t> kept_bytes;
  bool crowd = false;       // made by Family::Crowd's generator
  bool late_bound = false;  // made by Family::LateBound's generator
  bool shapes = false;      // made by Family::Shapes's generator
  bool cut = false;         // log cut or fields dropped to bound the reference's work
};

// Which cases a seed makes: any (crowds, late-bound cases and shapes among
// them), crowds only, late-bound cases only, shapes only, the cases of
// `growth` over short logs, or programs of aggregates over one body that
// differ in their windows and binders' names (Growth and Aggregates are
// never drawn for Any).
enum class Family : std::uint8_t { Any, Crowd, LateBound, Shapes, Growth, Aggregates };

Case generate(std::uint64_t seed, Family family = Family::Any);

// Policy text loaded as Family::Shapes loads its fields: one `forbid` per
// temporal condition of `fields` (over the shapes' schema of `view` and
// `edit` requests with an optional `input.n` and `input.tag`), lowered, with
// pins injected and each field relativized with its side table, into
// `out`'s first field and `more`.
void load_policies(Case& out, const std::vector<std::string>& fields);

// The case's fields registered with `program` as the engine registers them
// (its budget and tuning too), and the request entries they read: the
// environment the fast evaluator is given holds only those.
interpreter::eval::EnvFilter load_program(fast::Program& program, const Case& c,
                                          const fast::Program::Tuning* tuning = nullptr);

// The time each evaluator spent deciding a case's conditions.
struct Cost {
  std::uint64_t reference_ns = 0;
  std::uint64_t fast_ns = 0;
};

// When a case's fields are decided: all of them after every event, in
// their order, at the newest timepoint and at one older one; or in a random
// order at random calls: each field from an event of its own on (as a
// field behind a conjunct on the request is reached at some requests only),
// then at about three calls in four, with no call at all after some events
// and the older timepoint asked at half of them. A state that fields share
// is then made and followed by some of them, and met by the others later
// (a gap history that skipped what a longer window holds, say), which
// deciding every field after every event never shows.
enum class Decide : std::uint8_t { EveryEvent, RandomOrder };

// The first disagreement of the two evaluators on the case, described, or
// none when they agree at every step. `held` (when given) counts the
// decisions that were true; `cost` (when given) adds up each evaluator's
// time; `tuning` (when given) is the fast evaluator's, so that a small case
// takes the ways that the default tuning keeps for large programs;
// `decided` (when given) counts the decisions compared.
std::optional<std::string> check(const Case& c, std::uint64_t* held = nullptr, Cost* cost = nullptr,
                                 const fast::Program::Tuning* tuning = nullptr, Decide decide = Decide::EveryEvent,
                                 std::uint64_t* decided = nullptr);

// The size of a case along the dimensions that make the reference slow.
struct Shape {
  std::size_t events = 0;
  std::size_t fields = 0;
  std::size_t principals = 0;  // distinct principals of the log
  std::size_t resources = 0;   // distinct resources of the log
};
Shape shape(const Case& c);

// An estimate of the reference evaluator's work on a case (evaluations of a
// leaf, summed over the steps): what the generator keeps in bounds.
double reference_work(const Case& c);

// The outcome of a run over the seeds first .. first + count - 1.
struct Summary {
  std::uint64_t cases = 0;
  std::uint64_t decisions = 0;  // evaluations compared
  std::uint64_t relativized = 0;
  std::uint64_t crowds = 0;           // cases of many principals and fields
  std::uint64_t late_bound = 0;       // of Family::LateBound
  std::uint64_t shapes = 0;           // of Family::Shapes
  std::uint64_t small_budget = 0;     // with a kept-state budget below the default
  std::uint64_t cut = 0;              // cut to bound the reference's work
  std::uint64_t held = 0;             // decisions that were true
  std::uint64_t most_principals = 0;  // the most distinct principals in one case's log
  Cost cost;
  std::vector<std::string> failures;  // at most a few
  // The cases on which the reference spent the most time, slowest first.
  struct Slow {
    std::uint64_t seed = 0;
    Cost cost;
    Shape shape;
    double work = 0;  // reference_work of the case
  };
  std::vector<Slow> slowest;  // at most kSlowest
  static constexpr std::size_t kSlowest = 5;
  // Adds another run's outcome to this one.
  void merge(Summary other);
};
Summary run(std::uint64_t first, std::uint64_t count, Family family = Family::Any,
            const fast::Program::Tuning* tuning = nullptr, Decide decide = Decide::EveryEvent);

// Growth of the fast evaluator's work as the log grows, without the
// reference: a seed makes a program of the shapes (binder, count_within, a
// distinct `count for`, `formerly` over a negated `formerly`, ...; the
// shapes alone for most seeds) with windows of a few to a few hundred clock
// steps, a long log of requests on one of the growth clocks (monotone, one
// event far ahead, one late by one to four windows, a step back, running
// backwards, two interleaved clocks at an offset, one event in ten late by
// one to two windows), and the program decides every field at every new
// event; the work per call (Program::work) of the log's last eighth (where
// a one-off step of the clock falls) is compared with that of the bucket of
// events ending at `early`, and the kept bytes after it with those at
// `early`.
struct GrowthOptions {
  std::size_t events = 16000;
  std::size_t early = 1000;  // a multiple of `bucket`
  std::size_t bucket = 250;
  double factor = 4;
  const fast::Program::Tuning* tuning = nullptr;
  // Events that follow the log on the same clock, after which each count
  // that grew is measured again over a span as long as the last eighth
  // (Growth::Count::after): a count back near its baseline grew for a
  // one-off step of the clock, not for the log's length.
  std::size_t settle = 0;
  // When given: the work and kept bytes of every bucket, and the run goes
  // on to the end of the log.
  struct Bucket {
    fast::Work work;
    std::size_t kept_bytes = 0;
    fast::Work total;  // up to the bucket's end
  };
  std::vector<Bucket>* buckets = nullptr;
};
struct Growth {
  std::uint64_t seed = 0;
  std::string program;  // the shapes of its fields, by name
  std::string clock;    // the clock's name
  std::string mix;      // the requests: principals, documents, edits, values of input.n
  // A clock whose cost is known to grow (one event late, interleaved
  // clocks, a share of late events): marked, not failed.
  bool known = false;
  std::size_t fields = 0;
  std::size_t events = 0;  // run (to the first bucket that grew past the factor)
  // The count (or "kept_bytes") whose factor was the largest: per call at
  // the baseline and in the bucket ending at event `at`.
  std::string counter;
  double early = 0, late = 0, factor = 0;
  std::size_t at = 0;
  bool grew = false;  // factor beyond options.factor
  // Every count that grew beyond the factor where the run stopped.
  struct Count {
    const char* name;
    double early = 0, late = 0, factor = 0;
    double floor = 1;  // added to both sides of a factor
    // Per call over the end of the longer log (options.settle), and over as
    // long a span ending halfway through the events to settle in.
    double after = 0, middle = 0;
  };
  std::vector<Count> grown;
  // With options.settle, what became of the counts that grew, the worst of
  // them: back within the factor of the baseline; at most 1.25 times where
  // they were, or where they were halfway through the events to settle in
  // (a plateau the log's length did not raise, reached by then); or risen
  // further.
  enum class Settle { Unmeasured, Settles, Stays, Grows };
  Settle settle = Settle::Unmeasured;
};
Growth growth(std::uint64_t seed, const GrowthOptions& options = {});

}  // namespace quorrel::engine::differential
