#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "src/engine/fast_eval.h"
#include "src/engine/fast_eval_testing.h"
#include "src/engine/run.h"
#include "src/engine/since_windows.h"
#include "src/engine/test_length.h"
#include "src/extension/temporal/testing.h"

// The relativized operators (`since` and `previous` relative to a request's
// own events) decided by the fast evaluator against the reference, and the
// state their copies share.
namespace quorrel::engine::fast {
namespace {

using namespace extension::temporal::testing;  // NOLINT: the condition builders read as a small language
using namespace test_fixtures;                 // NOLINT
using extension::temporal::CmpOp;
using extension::temporal::Condition;
using extension::temporal::ConditionKind;
using extension::temporal::Term;
using interpreter::Event;
using slices::kInstrumented;
using slices::length;

// The relativized `since` of `lhs` and `held` within `w` seconds, relative
// to the request's own events `mu`, as the relativizer records it.
event_schema::relativize::RelativizedOperator since_operator(const Condition& mu, const Condition& lhs,
                                                             const Condition& held, std::int64_t w) {
  using event_schema::relativize::RelativizedOperator;
  using Box = RelativizedOperator::CondBox;
  return RelativizedOperator{
      RelativizedOperator::Kind::Since, Box(relativized_since(mu, lhs, held, within(w))), within(w), Box(mu), Box(held),
      std::optional<Box>(Box(lhs))};
}

// Pushes onto `log` the next event of the since operators' replays and
// returns its timestamp: a P or a Q (drawn from `state`), of a value among
// `values` and one of three principals, 0 to 3 s after the one before
// (`ts`); with `late`, from the middle of the `events` on, one in five
// comes 7 s before its time.
std::int64_t push_since_event(Trace& log, std::uint64_t& state, std::int64_t& ts, int k, int events, bool late,
                              const std::int64_t (&values)[3]) {
  static const char* const principals[] = {"a", "b", "c"};
  state = state * 6364136223846793005ULL + 1442695040888963407ULL;
  ts += static_cast<std::int64_t>(state >> 62);
  const std::int64_t at = late && k >= events / 2 && (state >> 20) % 5 == 0 ? ts - 7 : ts;
  log.push(
      trace_of({{(state >> 40) % 2 == 0 ? "Q" : "P", at, values[(state >> 24) % 3], principals[(state >> 30) % 3]}})
          .events.front());
  return at;
}

// Decides each of `roots` at the newest timepoint of `log` by the fast
// evaluator alone, as the engine does between the checked events.
void decide_at_newest(Program& program, LogIndex& index, const Trace& log, std::span<const Condition* const> roots) {
  const std::size_t now = log.size() - 1;
  const Env env = interpreter::eval::request_env(log, now);
  for (const Condition* root : roots) eval_condition(program, log, index, now, env, *root);
}

// A field for each of `ops` in one program (of at most `budget` kept
// bytes), with the log they are decided over, its index, and how often each
// field held (agrees_at_newest).
struct OperatorFields {
  Program program;
  std::vector<const Condition*> roots;
  LogIndex index;
  Trace log;
  std::vector<int> holds;

  explicit OperatorFields(const std::vector<event_schema::relativize::RelativizedOperator>& ops,
                          std::optional<std::size_t> budget = std::nullopt) {
    if (budget) program.set_kept_bytes(*budget);
    roots = add_operator_fields(program, ops);
    holds.assign(roots.size(), 0);
  }
};

// What a replay of since operators' fields did: the work counted, the
// edges reached and the most bytes kept after a call.
struct SinceReplay {
  Work work;
  Edges edges;
  std::size_t bytes = 0;
};

// Replays `events` events of push_since_event (drawn from `seed`) with a
// field for each of `ops`: at even events the newest decided against the
// reference, at odd ones every field by the fast evaluator alone, the most
// bytes kept taken after those. Each field must hold at some event and
// fail at others.
SinceReplay replay_since_fields(const std::vector<event_schema::relativize::RelativizedOperator>& ops,
                                std::uint64_t seed, int events, bool late, const std::int64_t (&values)[3],
                                std::optional<std::size_t> budget = std::nullopt) {
  OperatorFields fields(ops, budget);
  auto& [program, roots, index, log, holds] = fields;
  std::uint64_t state = seed;
  std::int64_t ts = 0;
  SinceReplay out;
  for (int k = 0; k < events; ++k) {
    push_since_event(log, state, ts, k, events, late, values);
    if (k % 2 == 0) {
      EXPECT_TRUE(agrees_at_newest(program, index, log, roots, holds)) << "after " << k + 1 << " events";
      continue;
    }
    decide_at_newest(program, index, log, roots);
    out.bytes = std::max(out.bytes, program.kept_bytes());
  }
  for (std::size_t c = 0; c < roots.size(); ++c) {
    EXPECT_GT(holds[c], 0) << "copy " << c << " never holds";
    EXPECT_LT(holds[c], events / 2) << "copy " << c << " always holds";
  }
  out.work = program.work();
  out.edges = program.state().kept.edges;
  return out;
}

// A relativized operator whose parts read a variable bound around it (by a
// `formerly` on its left) is decided by its scheme's reading with the
// variable's value, kept per value; bound nowhere around it, or named like a
// binder of the scheme (which would capture it inside), the scheme is
// evaluated as written. Every case agrees with the reference on a replay of
// three principals with late timestamps towards its end.
TEST(FastEval, RelativizedOperatorsReadBoundVariables) {
  using event_schema::relativize::RelativizedOperator;
  using Box = RelativizedOperator::CondBox;
  const char* principals[] = {"a", "b", "c"};
  const Condition mu = or_(pinned("P"), pinned("Q"));
  struct Field {
    Condition root;
    RelativizedOperator op;
  };
  // exists (name). (formerly W P{n: name} && scheme), or the scheme alone
  // under the `exists`.
  auto field = [&](const char* name, RelativizedOperator::Kind kind, bool bound_left, std::optional<Condition> lhs) {
    const Condition held = pinned("Q", var(name));
    Box scheme(kind == RelativizedOperator::Kind::Previous ? relativized_previous(mu, held, within(12))
                                                           : relativized_since(mu, *lhs, held, within(12)));
    RelativizedOperator op{kind,    scheme,    within(12),
                           Box(mu), Box(held), lhs ? std::optional<Box>(Box(*lhs)) : std::nullopt};
    Condition body = bound_left ? cond(ConditionKind::And{Box(formerly(pinned("P", var(name)), within(30))), scheme})
                                : cond(ConditionKind::And{scheme, Box(formerly(pinned("P", var(name)), within(30)))});
    return Field{exists(binder(name, {"Long"}), std::move(body)), std::move(op)};
  };
  const Condition reads_request = not_(cmp(ctx({"amount"}), CmpOp::Eq, lng(1)));
  std::vector<Field> fields;
  fields.push_back(field("x", RelativizedOperator::Kind::Previous, true, std::nullopt));
  fields.push_back(field("x", RelativizedOperator::Kind::Since, true, reads_request));
  fields.push_back(field("x", RelativizedOperator::Kind::Since, true, not_(pinned("P", lng(2)))));
  fields.push_back(field("x", RelativizedOperator::Kind::Previous, false, std::nullopt));
  fields.push_back(field("x", RelativizedOperator::Kind::Since, false, reads_request));
  fields.push_back(field("tk", RelativizedOperator::Kind::Previous, true, std::nullopt));
  fields.push_back(field("ka", RelativizedOperator::Kind::Since, true, reads_request));
  Program program;
  std::vector<const Condition*> roots;
  for (const Field& f : fields) {
    program.add_operators(f.root, std::span(&f.op, 1));
    roots.push_back(&f.root);
  }
  LogIndex index;
  Trace log;
  std::uint64_t state = 5;
  std::int64_t ts = 0;
  std::vector<int> held(fields.size(), 0);
  for (int k = 0; k < 300; ++k) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    ts += static_cast<std::int64_t>(state >> 62);
    const std::int64_t at = k >= 200 && (state >> 20) % 9 == 0 ? ts - 5 : ts;
    const Trace one = trace_of({{(state >> 40) % 3 == 0 ? "Q" : "P", at, static_cast<std::int64_t>((state >> 24) % 3),
                                 principals[(state >> 30) % 3]}});
    log.push(one.events.front());
    ASSERT_TRUE(agrees_at_newest(program, index, log, roots, held)) << "after " << k + 1 << " events";
  }
  for (std::size_t c = 0; c < fields.size(); ++c) EXPECT_GT(held[c], 0) << "field " << c << " never holds";
}

// Copies of one relativized `since` in many fields, some with windows of
// their own, keep one scan per principal: a call costs each copy a lookup
// of it, and the scan takes in (and evaluates the parts at) each new event
// once, however many copies ask. Copies whose held parts differ in a
// literal keep one history keyed by the value carried, on a monotone log
// and over a log that goes back in its last stretch: there its deciding
// timepoints are those of some copy, for the longest window, each with the
// keys it decides for, and the scan goes on past a timepoint that decides
// for some copies only (counted). The work of a program of many copies is
// that of one copy but for one lookup per copy and call.
TEST(FastEval, CopiesOfARelativizedOperatorKeepOneScan) {
  using event_schema::relativize::RelativizedOperator;
  const char* principals[] = {"a", "b", "c"};
  const Condition mu = or_(pinned("P"), pinned("Q"));
  const Condition lhs = pinned("P");
  constexpr int kEvents = 240, kFrom = 120;
  std::uint64_t partly = 0;  // Edges::keyed_partly_deciding of the last program
  auto work_of = [&](int copies, int values, bool late) {
    std::vector<RelativizedOperator> ops;
    for (int k = 0; k < copies; ++k) {
      const std::int64_t w = k % 2 == 0 ? 12 : 12 + k;
      const Condition held = pinned("Q", lng(1 + k % values));
      ops.push_back(since_operator(mu, lhs, held, w));
    }
    // And one whose lhs differs, which keeps a scan of its own.
    const Condition other = pinned("P", lng(1));
    ops.push_back(since_operator(mu, other, pinned("Q", lng(1)), 12));
    OperatorFields fields(ops);
    auto& [program, roots, index, log, holds] = fields;
    std::uint64_t state = 3;
    std::int64_t ts = 0;
    Work start;
    for (int k = 0; k < kEvents; ++k) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      ts += static_cast<std::int64_t>(state >> 62);
      const std::int64_t at = late && k >= kFrom && (state >> 20) % 5 == 0 ? ts - 7 : ts;
      const Trace one = trace_of({{(state >> 40) % 3 == 0 ? "Q" : "P", at, static_cast<std::int64_t>((state >> 24) % 3),
                                   principals[(state >> 30) % 3]}});
      log.push(one.events.front());
      if (k == kFrom) start = program.work();
      if (k % 8 == 0) {
        EXPECT_TRUE(agrees_at_newest(program, index, log, roots, holds)) << "after " << k + 1 << " events";
        continue;
      }
      decide_at_newest(program, index, log, roots);
    }
    for (std::size_t c = 0; c < roots.size(); ++c) EXPECT_GT(holds[c], 0) << "copy " << c << " never holds";
    partly = program.state().kept.edges.keyed_partly_deciding;
    return program.work() - start;
  };
  constexpr int kCopies = 40;
  for (const int values : {1, 2}) {
    for (const bool late : {false, true}) {
      SCOPED_TRACE(testing::Message() << values << " values, " << (late ? "late events" : "monotone"));
      const Work one = work_of(1, 1, late), many = work_of(kCopies, values, late);
      EXPECT_EQ(partly > 0, late);
      const std::uint64_t calls = kEvents - kFrom, scans = 1;
      EXPECT_LE(many.scanned, scans * one.scanned);
      // Each copy's own node, evaluated once per call.
      EXPECT_LE(many.evaluations, scans * one.evaluations + (kCopies - 1) * calls);
      EXPECT_LE(many.kept_made, scans * one.kept_made);
      EXPECT_LE(many.kept_touched, scans * one.kept_touched + (kCopies - 1) * calls);
      EXPECT_EQ(many.kept_refused, one.kept_refused);
    }
  }
}

// Relativized `since` operators that differ in their windows (their own,
// and that of a `formerly` inside their anchor and inside their lhs) keep
// one state (since_windows.cc) and decide as the reference does. The anchor
// is a Q of value 1 with a P within U before it; the lhs fails where a Q of
// value 9 came within V, or (plainly) at a Q of value 9, a failure under
// every V, or (keyed) where a Q of the copy's own value K came within V,
// K one of 9, 1 (the anchor's: a failure at the anchor itself), 0 and 7
// (never carried). Events of three principals, values 0, 1 and 9, two to
// four events per window. On a monotone clock the one state answers every
// copy (counted; keyed, also from an X of its key before the anchor) and
// costs what copies of one operator cost, in work counted and kept bytes;
// with late events the copies go back to their own scans and still agree,
// and so do they when the state is dropped after every call.
TEST(FastEval, RelativizedSinceOperatorsThatDifferInTheirWindowsKeepOneState) {
  using event_schema::relativize::RelativizedOperator;
  const std::int64_t values[] = {0, 1, 9};
  const Condition mu = or_(pinned("P"), pinned("Q"));
  constexpr int kCopies = 24, kEvents = 200;
  using Run = SinceReplay;
  enum class Lhs { Windowed, Plain, Keyed };
  const std::int64_t keys[] = {9, 1, 0, 7};
  auto run = [&](bool distinct, Lhs kind, bool late, std::optional<std::size_t> budget = std::nullopt) {
    std::vector<RelativizedOperator> ops;
    for (int k = 0; k < kCopies; ++k) {
      const int at = distinct ? k : 0;
      const std::int64_t w = 6 + (at * 5) % 11, u = 2 + (at * 3) % 7, v = 1 + (at * 7) % 9;
      const Condition held = and_(pinned("Q", lng(1)), formerly(pinned("P"), within(u)));
      const std::int64_t key = kind == Lhs::Keyed ? keys[at % 4] : 9;
      const Condition lhs =
          kind == Lhs::Plain ? not_(pinned("Q", lng(9))) : not_(formerly(pinned("Q", lng(key)), within(v)));
      ops.push_back(since_operator(mu, lhs, held, w));
    }
    return replay_since_fields(ops, 11, kEvents, late, values, budget);
  };
  for (const Lhs kind : {Lhs::Windowed, Lhs::Plain, Lhs::Keyed}) {
    SCOPED_TRACE(kind == Lhs::Plain ? "plain lhs" : kind == Lhs::Keyed ? "keyed windowed lhs" : "windowed lhs");
    const bool plain_lhs = kind == Lhs::Plain;
    const Run copies = run(false, kind, false), distinct = run(true, kind, false);
    EXPECT_EQ(copies.edges.since_window_answers, 0u);
    // Every copy at nearly every event (not before an anchor has come),
    // answered by the one state.
    EXPECT_GE(distinct.edges.since_window_answers, std::uint64_t{kCopies} * (kEvents - 10));
    EXPECT_EQ(distinct.edges.since_window_resets > 0, plain_lhs);
    // (A windowed lhs whose X has a literal is keyed, of one key or more.)
    EXPECT_EQ(distinct.edges.since_window_key_before_anchor > 0, !plain_lhs);
    // Each event taken in once per principal's state (and each copy's
    // lookups made at most once per call), as the copies' one scan does.
    EXPECT_LE(distinct.work.scanned, 2 * copies.work.scanned);
    EXPECT_LE(distinct.work.kept_made, copies.work.kept_made);
    EXPECT_LE(distinct.bytes, 2 * copies.bytes);
    if (kind == Lhs::Keyed) {
      // Over a log whose timestamps go back the state is not keyed: the
      // operators of each key keep their own.
      const Run late = run(true, kind, true);
      EXPECT_LT(late.edges.since_window_answers, distinct.edges.since_window_answers);
    } else {
      // Over a log whose timestamps go back, the one state answers too (S8),
      // walking its entries where the newest anchor does not tell, and costs
      // what the copies' one timed scan costs.
      const Run late_copies = run(false, kind, true), late = run(true, kind, true);
      EXPECT_GE(late.edges.since_window_answers, std::uint64_t{kCopies} * (kEvents - 10));
      EXPECT_GT(late.edges.since_window_timed_walks, 0u);
      EXPECT_LE(late.work.scanned, 2 * late_copies.work.scanned);
      EXPECT_LE(late.work.entries_read, 2 * late_copies.work.entries_read);
      EXPECT_LE(late.bytes, 2 * late_copies.bytes);
    }
    // Dropped after every call, the state is made again from the window on,
    // with the X before it that a `formerly` of the parts still sees.
    const Run dropped = run(true, kind, false, 0);
    EXPECT_GT(dropped.edges.since_window_earlier_x, 0u);
  }
}

// Relativized `since` operators that differ also in the literal of their
// held part's predicate (since_windows.cc, S14) keep one state on a
// monotone clock, the anchors of each literal in a list of their own, and
// decide as the reference does. Each copy's held part is a Q of its own
// value K among 1, 0 and 9 (each carried by the log), alone or beside a
// `formerly U P`; its lhs fails where a Q of value 9 (keyed: of the copy's
// own value among 9, 1 and 0) came within V; its windows its own. Events
// of three principals, values 0, 1 and 9. Every copy is answered from its
// key's list (counted); the one state takes each event in once for every
// copy and keeps a list per literal the log carries, so work stays within
// twice what copies of one operator cost and bytes within three times.
// With late events the one state answers too (S8), its entries passed by
// the copies of other keys, within twice the copies' work counted; with
// keys in both parts, the copies of each held literal go back to its
// state (S6 holds on a monotone log only); all agree.
TEST(FastEval, RelativizedSinceOperatorsThatDifferInTheirHeldLiteralKeepOneState) {
  const std::int64_t values[] = {1, 0, 9};
  const Condition mu = or_(pinned("P"), pinned("Q"));
  constexpr int kCopies = 24, kEvents = 200;
  using Run = SinceReplay;
  struct Case {
    const char* name;
    bool held_window, keyed_lhs;
  };
  const Case cases[] = {
      {"held literal alone, windowed lhs", false, false},
      {"held literal and window, windowed lhs", true, false},
      {"held literal alone, keyed windowed lhs", false, true},
      {"held literal and window, keyed windowed lhs", true, true},
  };
  auto run = [&](const Case& kase, bool distinct, bool late) {
    std::vector<event_schema::relativize::RelativizedOperator> ops;
    for (int k = 0; k < kCopies; ++k) {
      const int at = distinct ? k : 0;
      const std::int64_t w = 6 + (at * 5) % 11, u = 2 + (at * 3) % 7, v = 1 + (at * 7) % 9;
      const Condition literal = pinned("Q", lng(values[at % 3]));
      const Condition held = kase.held_window ? and_(literal, formerly(pinned("P"), within(u))) : literal;
      const Condition lhs = not_(formerly(pinned("Q", lng(kase.keyed_lhs ? values[(at / 3 + 2) % 3] : 9)), within(v)));
      ops.push_back(since_operator(mu, lhs, held, w));
    }
    return replay_since_fields(ops, 5, kEvents, late, values);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Run copies = run(c, false, false), distinct = run(c, true, false);
    EXPECT_EQ(copies.edges.since_window_held_keys, 0u);
    // Every copy at nearly every event (not before an anchor has come),
    // from its key's list.
    EXPECT_GE(distinct.edges.since_window_held_keys, std::uint64_t{kCopies} * (kEvents - 10));
    EXPECT_LE(distinct.work.scanned, 2 * copies.work.scanned);
    EXPECT_LE(distinct.work.evaluations, 2 * copies.work.evaluations);
    // At most an anchor, an X and a failure per event, however many
    // copies.
    EXPECT_LE(distinct.work.entries_added, std::uint64_t{3} * kEvents);
    EXPECT_LE(distinct.work.kept_made, copies.work.kept_made);
    EXPECT_LE(distinct.bytes, 3 * copies.bytes);
    const Run late = run(c, true, true);
    if (c.keyed_lhs) {
      EXPECT_LT(late.edges.since_window_held_keys, distinct.edges.since_window_held_keys);
      continue;
    }
    const Run late_copies = run(c, false, true);
    EXPECT_GE(late.edges.since_window_held_keys, std::uint64_t{kCopies} * (kEvents - 10));
    EXPECT_GT(late.edges.since_window_timed_walks, 0u);
    EXPECT_LE(late.work.scanned, 2 * late_copies.work.scanned);
    EXPECT_LE(late.work.evaluations, 2 * late_copies.work.evaluations);
    EXPECT_LE(late.work.entries_read, 2 * late_copies.work.entries_read);
    EXPECT_LE(late.bytes, 3 * late_copies.bytes);
  }
}

// Relativized `since` operators that differ in the literals of their held
// part and of their lhs window, with literals the log carries or not, keep
// one state on a monotone clock (since_windows.cc, S6, S14), which keeps
// per node key a slot (S3's list of its anchors, S6's X and failures),
// filled only for the keys the log carries: the bytes are at most twice
// what copies of one operator keep, and those slots per state (one per
// principal). Twenty-four copies, each with literals of its own, the first
// three among the values the log carries (1, 0, 9), the others never
// carried; the work within twice the copies' and the decisions the
// reference's.
TEST(FastEval, SinceOperatorsThatDifferInLiteralsTheLogDoesNotCarryKeepASlotPerKey) {
  const char* principals[] = {"a", "b", "c"};
  const std::int64_t values[] = {1, 0, 9};
  const Condition mu = or_(pinned("P"), pinned("Q"));
  constexpr int kCopies = 24, kEvents = 200;
  struct Run {
    Work work;
    std::size_t bytes = 0;
    std::uint64_t answers = 0;
  };
  auto run = [&](bool distinct) {
    std::vector<event_schema::relativize::RelativizedOperator> ops;
    for (int k = 0; k < kCopies; ++k) {
      const int at = distinct ? k : 0;
      const std::int64_t w = 6 + (at * 5) % 11, v = 1 + (at * 7) % 9;
      const std::int64_t held = at < 3 ? values[at] : 100 + at, lhs = at < 3 ? values[(at + 2) % 3] : 200 + at;
      ops.push_back(since_operator(mu, not_(formerly(pinned("Q", lng(lhs)), within(v))), pinned("Q", lng(held)), w));
    }
    OperatorFields fields(ops);
    auto& [program, roots, index, log, holds] = fields;
    std::uint64_t state = 5;
    std::int64_t ts = 0;
    Run out;
    for (int k = 0; k < kEvents; ++k) {
      push_since_event(log, state, ts, k, kEvents, false, values);
      EXPECT_TRUE(agrees_at_newest(program, index, log, roots, holds)) << "after " << k + 1 << " events";
      out.bytes = std::max(out.bytes, program.kept_bytes());
    }
    out.work = program.work();
    out.answers = program.state().kept.edges.since_window_held_keys;
    return out;
  };
  const Run copies = run(false), distinct = run(true);
  // The copies whose held literal the log carries (the others' has held
  // nowhere: false, asked of no state), from their key's list.
  EXPECT_GE(distinct.answers, std::uint64_t{3} * (kEvents - 10));
  EXPECT_LE(distinct.work.scanned, 2 * copies.work.scanned);
  EXPECT_LE(distinct.work.evaluations, 2 * copies.work.evaluations);
  constexpr std::size_t kSlot = sizeof(detail::TimedList<detail::SinceWindowEntry>) + sizeof(detail::SinceWindowKey);
  EXPECT_LE(distinct.bytes, 2 * copies.bytes + std::size(principals) * kCopies * kSlot);
}

// Over a log whose timestamps go back, relativized `since` operators that
// differ in the literal of their held part and in their windows read what
// their windows hold, however many there are. A `formerly` inside a part
// holds at j by the X closest to it in time, which need not be the newest
// (since_windows.cc, S8): sharing one state, the copies have each
// timepoint taken in once, its thresholds found by a scan down that stops
// where no timepoint below can come closer, so the work is at most, per
// event, the events within the longest window before it (the two windows'
// X, a P and a Q, each scanned among its kind), whatever the number of
// copies. Copies that differ also in
// the literal of their lhs's X have a failure per key there (the distance
// back to the closest X of each key): they keep their own states (with
// one held literal or several), each
// reading what its windows hold, so they cost what each copy alone costs,
// no more (but for the one state kept while the log was monotone). The same copies, events and values as the test
// above, every event from the middle on late by 7 seconds one time in five; each row agrees with the reference, and
// reaches its path (counted).
TEST(FastEval, SinceOperatorsThatDifferInTheirHeldLiteralOverALogThatGoesBackReadWhatTheirWindowsHold) {
  const std::int64_t values[] = {1, 0, 9};
  const Condition mu = or_(pinned("P"), pinned("Q"));
  const int kCopies = static_cast<int>(length(24, 8)), kEvents = static_cast<int>(length(200, 120));
  struct Run {
    Work work;
    Edges edges;
    std::size_t bytes = 0;
    std::uint64_t window_events = 0;  // per event, the events within the longest window before it, summed
  };
  auto run = [&](bool keyed_lhs, int first, int copies, bool held_keys = true) {
    std::vector<event_schema::relativize::RelativizedOperator> ops;
    std::int64_t longest = 0;
    for (int at = first; at < first + copies; ++at) {
      const std::int64_t w = 6 + (at * 5) % 11, u = 2 + (at * 3) % 7, v = 1 + (at * 7) % 9;
      longest = std::max({longest, w, u, v});
      const Condition held = and_(pinned("Q", lng(held_keys ? values[at % 3] : 1)), formerly(pinned("P"), within(u)));
      const Condition lhs = not_(formerly(pinned("Q", lng(keyed_lhs ? values[(at / 3 + 2) % 3] : 9)), within(v)));
      ops.push_back(since_operator(mu, lhs, held, w));
    }
    OperatorFields fields(ops);
    auto& [program, roots, index, log, holds] = fields;
    std::uint64_t state = 5;
    std::int64_t ts = 0;
    Run out;
    for (int k = 0; k < kEvents; ++k) {
      const std::int64_t at = push_since_event(log, state, ts, k, kEvents, true, values);
      for (std::size_t x = 0; x + 1 < log.size(); ++x) {
        const std::int64_t back = at - log.at(x).timestamp;
        out.window_events += back >= 0 && back <= longest;
      }
      EXPECT_TRUE(agrees_at_newest(program, index, log, roots, holds)) << "after " << k + 1 << " events";
      out.bytes = std::max(out.bytes, program.kept_bytes());
    }
    out.work = program.work();
    out.edges = program.state().kept.edges;
    return out;
  };
  {
    SCOPED_TRACE("one state");
    const Run shared = run(false, 0, kCopies);
    // Every copy at nearly every event from its key's list or entries.
    EXPECT_GE(shared.edges.since_window_held_keys, std::uint64_t{kCopies} * (kEvents - 10));
    EXPECT_GT(shared.edges.since_window_timed_walks, 0u);
    EXPECT_LE(shared.work.scanned, kEvents + shared.window_events);
  }
  for (const bool held_keys : {true, false}) {
    SCOPED_TRACE(held_keys ? "keys in both parts" : "keys in the lhs");
    const Run own = run(true, 0, kCopies, held_keys);
    // Answered by the one state while the log is monotone only.
    EXPECT_EQ(own.edges.since_window_held_keys > 0, held_keys);
    EXPECT_GT(own.edges.since_window_answers, 0u);
    EXPECT_LE(own.edges.since_window_answers, std::uint64_t{kCopies} * kEvents / 2);
    Work alone;
    std::size_t bytes = 0;
    for (int at = 0; at < kCopies; ++at) {
      const Run one = run(true, at, 1, held_keys);
      alone.scanned += one.work.scanned;
      alone.evaluations += one.work.evaluations;
      alone.entries_read += one.work.entries_read;
      bytes += one.bytes;
    }
    EXPECT_LE(own.work.scanned, alone.scanned);
    EXPECT_LE(own.work.evaluations, alone.evaluations);
    // (And the one state the copies kept while the log was monotone, at
    // most a copy's share of the reads and the bytes: measured 1 % more
    // entries read over the sanitizers' shorter log.)
    EXPECT_LE(own.work.entries_read, alone.entries_read + alone.entries_read / kCopies);
    EXPECT_LE(own.bytes, bytes + bytes / kCopies);
  }
}

// Over a log that goes back, a `formerly U P` in the held part of
// operators that differ in U holds at a timepoint by the P closest to it
// in time, which need not be the newest: a P at 10, one that came late at
// 5, and a Q at 11 make the Q an anchor for U = 2 (by the first P, found
// below the second, counted) as for U = 6, and so for each operator.
TEST(FastEval, RelativizedSinceOperatorsThatDifferInTheirWindowsFindTheClosestXOverALogThatGoesBack) {
  using event_schema::relativize::RelativizedOperator;
  const Condition mu = or_(pinned("P"), pinned("Q"));
  std::vector<RelativizedOperator> ops;
  for (const std::int64_t u : {2, 6}) {
    const Condition held = and_(pinned("Q", lng(1)), formerly(pinned("P"), within(u)));
    const Condition lhs = not_(pinned("Q", lng(9)));
    ops.push_back(since_operator(mu, lhs, held, 20));
  }
  OperatorFields fields(ops);
  auto& [program, roots, index, log, holds] = fields;
  for (const Ev& e : std::vector<Ev>{{"P", 10, 0}, {"P", 5, 0}, {"Q", 11, 1}, {"P", 12, 0}}) {
    log.push(trace_of({e}).events.front());
    ASSERT_TRUE(agrees_at_newest(program, index, log, roots, holds)) << "after " << log.size() << " events";
  }
  EXPECT_EQ(holds, (std::vector<int>{2, 2}));
  EXPECT_GT(program.state().kept.edges.since_window_closer_x, 0u);
}

// Root `exists p. formerly W0 (P{n: p} && (L since W Q{n: p}))` fields that
// differ in W0 and W keep one state per lhs (since_windows.cc) and decide as
// the reference does: L blocking on a Q of a value K, one of 9, 1, 0 and 7
// (never carried), which is a parameter too, or on a Q of the binder's
// value; p bound by P, or by a Q before the `formerly`. A field passes
// timepoints where the body held for other keys only (counted). Events of
// two principals, values 0, 1 and 9, one to four events per window, on a
// monotone clock and on one where an event in four comes late (S9; there
// the fields of several K keep their own states once a Q of one of them
// comes between a P and its anchor, S11). The state answers every
// field (counted), also when the budget drops it after every call and it
// is made again from the window on.
TEST(FastEval, ABindersSinceUnderFormerlyThatDiffersInItsWindowsKeepsOneState) {
  std::vector<Condition> conds;
  for (int k = 0; k < 12; ++k) {
    const std::int64_t outer = 5 + (k * 5) % 9, inner = 2 + (k * 3) % 8;
    const std::int64_t keys[] = {9, 1, 0, 7};
    const Condition blocker =
        k % 2 == 0 ? pred("Q", {arg("n", lng(keys[k / 2 % 4]))}) : pred("Q", {arg("n", var("p"))});
    Condition field = formerly(
        and_(pred("P", {arg("n", var("p"))}), since(not_(blocker), pred("Q", {arg("n", var("p"))}), within(inner))),
        within(outer));
    // A third of them with p bound before the `formerly` (each value its
    // own state).
    if (k % 3 == 2) field = and_(pred("Q", {arg("n", var("p"))}), std::move(field));
    conds.push_back(exists(binder("p", {"Long"}), std::move(field)));
  }
  std::vector<const Condition*> roots;
  for (const Condition& c : conds) roots.push_back(&c);
  const std::int64_t values[] = {0, 1, 9};
  struct Case {
    std::optional<std::size_t> budget;
    bool late;
  };
  for (const Case& run : {Case{std::nullopt, false}, Case{0, false}, Case{std::nullopt, true}, Case{0, true}}) {
    const std::optional<std::size_t> budget = run.budget;
    SCOPED_TRACE(std::string(budget ? "dropped after every call" : "kept") + (run.late ? ", late" : ""));
    Program program;
    if (budget) program.set_kept_bytes(*budget);
    LogIndex index;
    Trace log;
    std::uint64_t state = 5;
    std::int64_t ts = 0;
    std::vector<int> holds(roots.size(), 0);
    constexpr int kEvents = 160;
    for (int k = 0; k < kEvents; ++k) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      ts += static_cast<std::int64_t>(state >> 62);
      // Late: one event in four after the first 20, by up to 15 (beyond
      // the longest windows).
      const std::int64_t at = run.late && k >= 20 && (state >> 20) % 4 == 0 ? ts - (state >> 50) % 16 : ts;
      const Trace one = trace_of(
          {{(state >> 40) % 2 == 0 ? "Q" : "P", at, values[(state >> 24) % 3], (state >> 30) % 2 ? "a" : "b"}});
      log.push(one.events.front());
      // Under one bound request, as the engine decides a request's fields.
      const std::size_t now = log.size() - 1;
      const Env env = interpreter::eval::request_env(log, now);
      program.bind_request(&env);
      for (std::size_t c = 0; c < roots.size(); ++c) {
        const bool want = interpreter::eval::eval_condition(log, now, env, *roots[c]);
        ASSERT_EQ(eval_condition(program, log, index, now, env, *roots[c]), want)
            << "field " << c << " after " << k + 1 << " events";
        holds[c] += want;
      }
      program.bind_request(nullptr);
    }
    for (std::size_t c = 0; c < roots.size(); ++c) {
      EXPECT_GT(holds[c], 0) << "field " << c << " never holds";
      EXPECT_LT(holds[c], kEvents) << "field " << c << " always holds";
    }
    EXPECT_EQ(program.state().kept.formerly_since_shapes.size(), 2u);  // one per lhs
    // The fields whose p P binds at nearly every event, the others where a
    // Q binds it.
    const Edges& edges = program.state().kept.edges;
    if (!run.late) {
      EXPECT_GE(edges.since_window_answers, 8 * (kEvents - 10) + kEvents / 4);
      if (!budget) {
        EXPECT_GT(edges.since_window_blocked_passed, 0u);
      }
    } else {
      // Over a log that goes back, those that block on the binder's value
      // (four of them bound by P).
      EXPECT_GE(edges.since_window_answers, 4 * (kEvents - 10));
    }
    // Late, the entries below the newest under W are gone down; dropped,
    // the log below the first kept is scanned for a window that reaches
    // there.
    EXPECT_EQ(edges.since_window_timed_walks > 0, run.late && !budget);
    EXPECT_EQ(edges.since_window_scans_below > 0, run.late && budget);
  }
  // Over the whole log, a state settles (answers for good) only once its
  // oldest threshold is at most every W: here 10 answers W = 20 but not
  // W = 0, which a P at the time of its Q answers later.
  std::vector<Condition> whole;
  for (const std::int64_t inner : {0, 20}) {
    whole.push_back(exists(binder("p", {"Long"}), formerly(and_(pred("P", {arg("n", var("p"))}),
                                                                since(not_(pred("Q", {arg("n", lng(0))})),
                                                                      pred("Q", {arg("n", var("p"))}), within(inner))),
                                                           within(std::numeric_limits<std::int64_t>::max()))));
  }
  const std::vector<const Condition*> whole_roots{&whole[0], &whole[1]};
  Program program;
  LogIndex index;
  Trace log;
  std::vector<int> holds(2, 0);
  for (const Ev& e :
       std::vector<Ev>{{"Q", 0, 1}, {"P", 10, 1}, {"P", 15, 1}, {"Q", 20, 1}, {"P", 20, 1}, {"P", 30, 1}}) {
    log.push(trace_of({e}).events.front());
    ASSERT_TRUE(agrees_at_newest(program, index, log, whole_roots, holds)) << "after " << log.size() << " events";
  }
  EXPECT_EQ(holds, (std::vector<int>{2, 5}));
  // Over a log that goes back, the body's timepoint of least timestamp
  // under W answers, which need not be the newest under W: a P at 25 (its
  // Q 15 before), one at 100 (its Q then) and one at 105 (the same Q)
  // leave a request late at 50 held for W = 20 by the first, and not for
  // W = 0 or 7, and one at 102 held for W = 7 by the second (counted); the
  // timepoints stamped at or after 100 change no least and are passed.
  std::vector<Condition> late_fields;
  for (const std::int64_t inner : {0, 7, 20}) {
    late_fields.push_back(exists(
        binder("p", {"Long"}),
        formerly(and_(pred("P", {arg("n", var("p"))}),
                      since(not_(pred("Q", {arg("n", lng(0))})), pred("Q", {arg("n", var("p"))}), within(inner))),
                 within(std::numeric_limits<std::int64_t>::max()))));
  }
  const std::vector<const Condition*> late_roots{&late_fields[0], &late_fields[1], &late_fields[2]};
  Program late;
  LogIndex late_index;
  Trace late_log;
  std::vector<int> late_holds(3, 0);
  for (const Ev& e : std::vector<Ev>{
           {"Q", 10, 1}, {"P", 25, 1}, {"Q", 100, 1}, {"P", 100, 1}, {"P", 105, 1}, {"P", 50, 7}, {"P", 102, 7}}) {
    late_log.push(trace_of({e}).events.front());
    ASSERT_TRUE(agrees_at_newest(late, late_index, late_log, late_roots, late_holds))
        << "after " << late_log.size() << " events";
  }
  EXPECT_EQ(late_holds, (std::vector<int>{3, 3, 6}));
  EXPECT_GT(late.state().kept.edges.since_window_least, 0u);
  // The P at 105 and the request at 102, stamped after the P at 100 (of
  // threshold 0), passed by a search.
  EXPECT_GT(late.state().kept.edges.since_window_least_skips, 0u);
}

// A binder's fields that differ in the window of their `since`, over a log
// whose clock went back by a little early on and by 40 later: the state has
// dropped what lay before the windows, and the windows after the step
// reach there; as the index keeps from further back, the state takes the
// log in again from there, once for every field, rather than each field
// scanning there for itself on every call (counted), and each decides as
// the reference does.
TEST(FastEval, SinceWindowStatesTakeTheLogInAgainWhenAWindowReachesWhatTheyDropped) {
  std::vector<Condition> fields;
  for (const std::int64_t inner : {2, 3, 5, 8}) {
    fields.push_back(exists(binder("p", {"Long"}), formerly(and_(pred("P", {arg("n", var("p"))}),
                                                                 since(not_(pred("Q", {arg("n", lng(9))})),
                                                                       pred("Q", {arg("n", var("p"))}), within(inner))),
                                                            within(10))));
  }
  std::vector<const Condition*> roots;
  for (const Condition& c : fields) roots.push_back(&c);
  Program program;
  // The index's answer of where to keep from serves one timepoint (as the
  // differential's --trim), so that it moves back at the step.
  Program::Tuning tuning;
  tuning.keep_from_serves = 1;
  program.set_tuning(tuning);
  LogIndex index;
  Trace log;
  std::vector<int> holds(roots.size(), 0);
  for (std::int64_t k = 0; k < 80; ++k) {
    const std::int64_t ts = k == 3 ? 1 : k >= 60 ? k - 40 : k;
    log.push(trace_of({{k % 2 == 0 ? "Q" : "P", ts, k % 5 == 4 ? 2 : 1}}).events.front());
    ASSERT_TRUE(agrees_at_newest(program, index, log, roots, holds)) << "after " << log.size() << " events";
  }
  for (std::size_t c = 0; c < roots.size(); ++c) EXPECT_GT(holds[c], 0) << "field " << c << " never holds";
  const Edges& edges = program.state().kept.edges;
  EXPECT_GT(edges.since_window_taken_again, 0u);
  EXPECT_EQ(edges.since_window_scans_below, 0u);

  // The same for relativized `since` operators that differ in the window
  // of a `formerly` in their held part.
  using event_schema::relativize::RelativizedOperator;
  const Condition mu = or_(pinned("P"), pinned("Q"));
  std::vector<RelativizedOperator> ops;
  for (const std::int64_t u : {2, 3, 5, 8}) {
    const Condition held = and_(pinned("Q", lng(1)), formerly(pinned("P"), within(u)));
    const Condition lhs = not_(pinned("Q", lng(9)));
    ops.push_back(since_operator(mu, lhs, held, 10));
  }
  Program operators;
  operators.set_tuning(tuning);
  const std::vector<const Condition*> op_roots = add_operator_fields(operators, ops);
  LogIndex op_index;
  Trace op_log;
  std::vector<int> op_holds(op_roots.size(), 0);
  // The reference decides these in time quadratic in the log: 50 events,
  // the clock stepping back by 25 at the 40th.
  for (std::int64_t k = 0; k < 50; ++k) {
    const std::int64_t ts = k == 3 ? 1 : k >= 40 ? k - 25 : k;
    op_log.push(trace_of({{k % 3 == 0 ? "P" : "Q", ts, k % 5 == 4 ? 9 : 1}}).events.front());
    ASSERT_TRUE(agrees_at_newest(operators, op_index, op_log, op_roots, op_holds))
        << "after " << op_log.size() << " events";
  }
  for (std::size_t c = 0; c < op_roots.size(); ++c) EXPECT_GT(op_holds[c], 0) << "operator " << c << " never holds";
  const Edges& op_edges = operators.state().kept.edges;
  EXPECT_GT(op_edges.since_window_taken_again, 0u);
  EXPECT_EQ(op_edges.since_window_scans_below, 0u);
}

// A request later than the states keep for, whose window reaches before
// the first timepoint its shared state keeps: the field scans the log
// there for itself (S9), and what that costs is bounded by what its window
// holds. The clock steps by one second, but for an event early on, late by
// 40 (more than the index lets any lateness move where states keep from:
// four times the longest window), and the last event, stamped 60, when the
// states keep from about 130 on. Around 60 the log holds P events only, so
// no timepoint there decides for any field: each one's scan goes through
// its whole window and stops below it. Per field, the late call visits at
// most the timepoints its window holds, and one on either side, each with
// a scan down a since (or formerly) window for its threshold, which holds
// at most S timepoints, and one more: counted (scanned), for a binder's
// fields that differ in both windows, and for relativized `since`
// operators that differ in W and in the window of a `formerly` in their
// held part, each deciding as the reference does where checked.
TEST(FastEval, ALateWindowBelowASharedSinceStateScansWhatItHolds) {
  using event_schema::relativize::RelativizedOperator;
  constexpr int kEvents = 150;
  constexpr std::int64_t kLate = 60;
  const std::pair<std::int64_t, std::int64_t> windows[] = {{4, 1}, {5, 2}, {6, 3}, {6, 1}};
  // The outer window (W0, or the operator's W) and the inner one (W, or U).
  constexpr std::int64_t kLongestInner = 3;
  std::vector<Condition> binder_fields;
  for (const auto& [outer, inner] : windows) {
    binder_fields.push_back(exists(
        binder("p", {"Long"}),
        formerly(and_(pred("P", {arg("n", var("p"))}),
                      since(not_(pred("Q", {arg("n", lng(9))})), pred("Q", {arg("n", var("p"))}), within(inner))),
                 within(outer))));
  }
  const Condition mu = or_(pinned("P"), pinned("Q"));
  std::vector<RelativizedOperator> ops;
  for (const auto& [outer, inner] : windows) {
    const Condition held = and_(pinned("Q", lng(1)), formerly(pinned("P"), within(inner)));
    const Condition lhs = not_(pinned("Q", lng(9)));
    ops.push_back(since_operator(mu, lhs, held, outer));
  }
  Trace log;
  for (int k = 0; k <= kEvents; ++k) {
    const std::int64_t ts = k == kEvents ? kLate : k == 5 ? -40 : k;
    const bool quiet = (k >= 40 && k < 80) || k == kEvents;  // P events only
    const char* action = quiet || k % 2 == 1 ? "P" : "Q";
    log.push(trace_of({{action, ts, !quiet && k % 10 == 8 ? 9 : 1}}).events.front());
  }
  struct Row {
    const char* name;
    bool operators;
  };
  for (const Row row : {Row{"binder", false}, Row{"operators", true}}) {
    SCOPED_TRACE(row.name);
    Program program;
    const std::vector<const Condition*> roots = row.operators ? add_operator_fields(program, ops) : [&] {
      std::vector<const Condition*> out;
      for (const Condition& c : binder_fields) out.push_back(&c);
      return out;
    }();
    LogIndex index;
    Trace seen;
    for (std::size_t now = 0; now < log.size(); ++now) {
      seen.push(log.events[now]);
      const Env env = interpreter::eval::request_env(seen, now);
      program.bind_request(&env);
      const bool late = now + 1 == log.size();
      const bool checked = late || now < 12 || now % 10 == 0;  // the reference scans the log per call
      for (std::size_t c = 0; c < roots.size(); ++c) {
        const Work before = program.work();
        const std::uint64_t below = program.state().kept.edges.since_window_scans_below;
        const bool answer = eval_condition(program, seen, index, now, env, *roots[c]);
        if (checked) {
          ASSERT_EQ(answer, interpreter::eval::eval_condition(seen, now, env, *roots[c]))
              << "field " << c << " after " << now + 1 << " events";
        }
        if (!late) continue;
        EXPECT_FALSE(answer) << "field " << c;
        // The edge: the field's window reaches below the state.
        EXPECT_EQ(program.state().kept.edges.since_window_scans_below, below + 1) << "field " << c;
        const std::int64_t outer = windows[c].first;
        std::uint64_t holds = 0;
        for (std::size_t j = 0; j <= now; ++j) {
          const std::int64_t ts = seen.at(j).timestamp;
          holds += ts >= kLate - outer && ts <= kLate;
        }
        const std::uint64_t most = (holds + 2) * (kLongestInner + 2);
        const std::uint64_t scanned = program.work().scanned - before.scanned;
        EXPECT_LE(scanned, most) << "field " << c << ": " << holds << " timepoints within its window";
        EXPECT_GE(scanned, holds - 1) << "field " << c;
      }
      program.bind_request(nullptr);
    }
    EXPECT_EQ(program.state().kept.edges.since_window_taken_again, 0u);
  }
}

// Binder fields `exists p. formerly W0 (P{n: p} && (!Q{n: K} since W Q{n:
// p}))` that differ in K (9, 1, 0 and 7, the first three carried) and W,
// under one W0 of 6 or W0 that differ too (4 to 10), keep one state
// (since_windows.cc, S7), and decide as the reference does. What it costs
// more than one field's state is bounded by what the windows hold: at each
// P it scans down to the anchor through every Q of a field's key (a field's
// own scan stops at the first Q of its own), so its scan visits at most,
// per P, the Q events within the longest W before it and one more; counted,
// with the P events the state takes in. A field's answer goes down the P
// kept for some keys only, newer than the newest kept for every key that
// answers it: at most the P within its W0 per field and call.
TEST(FastEval, ABindersSinceThatDiffersInItsBlockingLiteralScansWhatItsWindowHolds) {
  const std::int64_t keys[] = {9, 1, 0, 7};
  for (const bool outer_differs : {false, true}) {
    SCOPED_TRACE(outer_differs ? "W0 of 4 to 10" : "W0 of 6");
    std::vector<Condition> conds;
    std::vector<std::int64_t> outers;
    std::int64_t longest = 0;
    for (int k = 0; k < 8; ++k) {
      const std::int64_t inner = 3 + (k * 3) % 7;
      outers.push_back(outer_differs ? 4 + (k * 5) % 7 : 6);
      longest = std::max(longest, inner);
      conds.push_back(
          exists(binder("p", {"Long"}),
                 formerly(and_(pred("P", {arg("n", var("p"))}), since(not_(pred("Q", {arg("n", lng(keys[k % 4]))})),
                                                                      pred("Q", {arg("n", var("p"))}), within(inner))),
                          within(outers.back()))));
    }
    std::vector<const Condition*> roots;
    for (const Condition& c : conds) roots.push_back(&c);
    Program program;
    LogIndex index;
    Trace log;
    std::uint64_t state = 3;
    std::int64_t ts = 0;
    std::vector<int> holds(roots.size(), 0);
    std::uint64_t bound = 0, read_bound = 0;
    std::vector<std::int64_t> ps, qs;  // the timestamps of the P and Q events so far
    constexpr int kEvents = 200;
    for (int k = 0; k < kEvents; ++k) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      ts += static_cast<std::int64_t>(state >> 62);
      const bool p = (state >> 40) % 2 == 0;
      const std::int64_t values[] = {0, 1, 9};
      log.push(trace_of({{p ? "P" : "Q", ts, values[(state >> 24) % 3]}}).events.front());
      if (p) {
        bound += 2;
        for (const std::int64_t q : qs) bound += ts - q <= longest;
        ps.push_back(ts);
      } else {
        qs.push_back(ts);
      }
      for (const std::int64_t outer : outers) {
        for (const std::int64_t at : ps) read_bound += ts - at <= outer;
      }
      ASSERT_TRUE(agrees_at_newest(program, index, log, roots, holds)) << "after " << k + 1 << " events";
    }
    for (std::size_t c = 0; c < roots.size(); ++c) {
      EXPECT_GT(holds[c], 0) << "field " << c << " never holds";
      EXPECT_LT(holds[c], kEvents) << "field " << c << " always holds";
    }
    EXPECT_EQ(program.state().kept.formerly_since_shapes.size(), 1u);
    EXPECT_GE(program.state().kept.edges.since_window_answers, roots.size() * (kEvents - 10));
    EXPECT_GT(program.state().kept.edges.since_window_blocked_passed, 0u);
    EXPECT_LE(program.work().scanned, bound);
    EXPECT_GT(program.work().entries_read, 0u);
    EXPECT_LE(program.work().entries_read, read_bound);
  }
}

// Binder fields `exists p. formerly W0 (P{n: p} && (!Q{n: K} since W Q{n:
// p}))` that differ in K (5 to 8) and W, over a log whose clock steps back
// one event in five, under a W0 of 10, one of 10^9 (beyond what the log's
// timestamps span: kept as for saturating windows at first) or one that
// saturates. While the log carries none of their K, the lhs holds for
// every key or none, and one state answers every field (S11, counted).
// Then a Q of K = 5 between a P and its anchor makes the lhs fail for one
// key only: under finite W0 the state keeps that P with key 5 apart and
// goes on answering every field (S13, the entry read apart counted; the
// W0 of 10^9 first leaves the state of least timestamps, counted); under
// saturating W0 the fields keep their own states from there (counted, the
// state answering no more). Then a log of Q events of keys 4 to 8 keeps
// the keys apart at many P: every field decides as the reference does at
// every event.
TEST(FastEval, ABindersSinceThatDiffersInItsBlockingLiteralSharesOverALogThatGoesBack) {
  struct Row {
    const char* name;
    std::int64_t outer;
    bool shared;  // whether the state answers on once the keys part
  };
  const Row rows[] = {
      {"W0 of 10", 10, true},
      {"W0 beyond the log's span", 1'000'000'000, true},
      {"W0 over the whole log", std::numeric_limits<std::int64_t>::max(), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<Condition> conds;
    for (const std::int64_t key : {5, 6, 7, 8}) {
      for (const std::int64_t inner : {3, 6}) {
        conds.push_back(exists(
            binder("p", {"Long"}),
            formerly(and_(pred("P", {arg("n", var("p"))}),
                          since(not_(pred("Q", {arg("n", lng(key))})), pred("Q", {arg("n", var("p"))}), within(inner))),
                     within(row.outer))));
      }
    }
    std::vector<const Condition*> roots;
    for (const Condition& c : conds) roots.push_back(&c);
    Program program;
    LogIndex index;
    Trace log;
    std::vector<int> holds(roots.size(), 0);
    std::uint64_t state = 7;
    std::int64_t ts = 0;
    auto push = [&](int k, std::int64_t first_value, std::int64_t values) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      ts += k % 5 == 4 ? -4 : static_cast<std::int64_t>(state >> 62);
      const std::int64_t value = first_value + static_cast<std::int64_t>((state >> 24) % values);
      log.push(trace_of({{(state >> 40) % 2 == 0 ? "P" : "Q", ts, value}}).events.front());
    };
    constexpr int kEvents = 120;
    for (int k = 0; k < kEvents; ++k) {
      push(k, 0, 3);
      ASSERT_TRUE(agrees_at_newest(program, index, log, roots, holds)) << "after " << k + 1 << " events";
    }
    EXPECT_FALSE(index.monotone());
    const Edges& edges = program.state().kept.edges;
    EXPECT_GE(edges.since_window_answers, roots.size() * (kEvents - 10));
    EXPECT_EQ(edges.since_window_keys_apart, 0u);
    EXPECT_EQ(edges.since_window_parted_read, 0u);
    for (std::size_t c = 0; c < roots.size(); ++c) EXPECT_GT(holds[c], 0) << "field " << c << " never holds";
    // A Q of K = 5 between a P and its anchor, stamped before every other
    // event (so that a state of least timestamps takes the P in): its
    // fields' lhs fails there, the others' does not. Under saturating W0
    // the two Q are answered by the state, the P no more.
    const std::uint64_t answers = edges.since_window_answers;
    for (const Ev& e : std::vector<Ev>{{"Q", -102, 1}, {"Q", -101, 5}, {"P", -100, 1}, {"P", ts + 1, 1}}) {
      log.push(trace_of({e}).events.front());
      ASSERT_TRUE(agrees_at_newest(program, index, log, roots, holds)) << "after " << log.size() << " events";
    }
    if (!row.shared) {
      EXPECT_GT(edges.since_window_keys_apart, 0u);
      EXPECT_LE(edges.since_window_answers, answers + 2 * roots.size());
      continue;
    }
    EXPECT_EQ(edges.since_window_keys_apart, 0u);
    EXPECT_EQ(edges.since_window_parted_finite, row.outer == 10 ? 0u : 1u);
    EXPECT_EQ(edges.since_window_answers, answers + 4 * roots.size());
    EXPECT_GT(edges.since_window_parted_read, 0u);
    // Keys 4 to 11 carried: the lhs fails for one node key, or none, at
    // most Q events. A field's answer goes down the entries from the
    // newest under its W to the first that answers it, or to the lowest
    // timepoint its W0 holds: at most the timepoints from there on, and
    // one more (the whole log under the W0 of 10^9).
    const std::uint64_t read_apart = edges.since_window_parted_read;
    const std::uint64_t read = program.work().entries_read;
    std::uint64_t read_bound = 0;
    std::vector<int> held_on(roots.size(), 0);
    for (int k = 0; k < kEvents; ++k) {
      push(k, 4, 8);
      ASSERT_TRUE(agrees_at_newest(program, index, log, roots, held_on)) << "after " << log.size() << " events";
      std::size_t lowest = log.size();
      for (std::size_t at = 0; at < log.size(); ++at) {
        if (log.at(at).timestamp <= ts && ts - log.at(at).timestamp <= row.outer) {
          lowest = at;
          break;
        }
      }
      read_bound += (log.size() - lowest + 1) * roots.size();
    }
    EXPECT_EQ(edges.since_window_keys_apart, 0u);
    EXPECT_EQ(edges.since_window_answers, answers + (4 + kEvents) * roots.size());
    EXPECT_GT(edges.since_window_parted_read, read_apart);
    EXPECT_LE(program.work().entries_read - read, read_bound);
  }
}

// Relativized `since` operators that differ in the literals of their held
// part or lhs (positive, under a negation, both) and in their windows keep
// one list of deciding timepoints per shape over a log whose clock steps
// back one event in five: each timepoint that decides for some of them is
// kept with the keys it decides for (a held part that holds for every key
// but one, an lhs that fails for every key but one, or for one), and each
// answers as the reference does at every event. Values 0 to 2 carried,
// constants 0 to 3.
TEST(FastEval, KeyedRelativizedSinceOperatorsShareOverALogThatGoesBack) {
  using event_schema::relativize::RelativizedOperator;
  const char* principals[] = {"a", "b"};
  const Condition mu = or_(pinned("P"), pinned("Q"));
  std::vector<RelativizedOperator> ops;
  auto add = [&](const Condition& lhs, const Condition& held, std::int64_t w) {
    ops.push_back(since_operator(mu, lhs, held, w));
  };
  // The reference decides each of these in time quadratic in the log: 100
  // events (60 under the sanitizers) keep the check to a second or two.
  const int kEvents = static_cast<int>(length(100, 60));
  constexpr int kShapes = 5;
  for (std::int64_t k = 0; k < 8; ++k) {
    const std::int64_t w = 6 + k;
    add(pinned("P"), pinned("Q", lng(k % 4)), w);
    add(pinned("P", lng(k % 4)), pinned("Q"), w);
    add(not_(pinned("P", lng(k % 4))), pinned("Q"), w);
    add(pinned("P"), and_(pinned("Q"), not_(pinned("Q", lng(k % 4)))), w);
    add(not_(pinned("P", lng(k % 3))), pinned("Q", lng(k % 4)), w);
  }
  OperatorFields fields(ops);
  auto& [program, roots, index, log, held] = fields;
  std::uint64_t state = 11;
  std::int64_t ts = 0;
  for (int k = 0; k < kEvents; ++k) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    ts += k % 5 == 4 ? -5 : static_cast<std::int64_t>(state >> 62);
    const Trace one = trace_of({{(state >> 40) % 3 == 0 ? "Q" : "P", ts, static_cast<std::int64_t>((state >> 24) % 3),
                                 principals[(state >> 30) % 2]}});
    log.push(one.events.front());
    ASSERT_TRUE(agrees_at_newest(program, index, log, roots, held)) << "after " << k + 1 << " events";
  }
  EXPECT_FALSE(index.monotone());
  for (std::size_t c = 0; c < roots.size(); ++c) {
    if (c / kShapes % 4 == 3 && c % kShapes != 3) continue;  // a constant the log never carries
    EXPECT_GT(held[c], 0) << "field " << c << " never holds";
  }
  EXPECT_EQ(program.state().kept.keyed_shapes.size(), std::size_t{kShapes});
  EXPECT_GT(program.state().kept.edges.keyed_partly_deciding, 0u);
}

}  // namespace
}  // namespace quorrel::engine::fast
