#include "src/engine/kept_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "src/engine/fast_eval.h"
#include "src/engine/fast_eval_testing.h"
#include "src/engine/kept_stores.h"
#include "src/engine/program_state.h"
#include "src/engine/shapes.h"
#include "src/engine/test_length.h"
#include "src/extension/temporal/testing.h"
#include "src/interpreter/eval.h"

namespace quorrel::engine::fast {
namespace {

using namespace extension::temporal::testing;  // NOLINT: the condition builders read as a small language
using extension::temporal::CmpOp;
using extension::temporal::Condition;
using interpreter::Event;

// An event of action A::"<action>" (kind k) with the field n, the context
// entry `key` (which the aggregates below read, so that each value makes
// its own kept state) and a principal.
Event event_of(const char* action, std::int64_t ts, std::int64_t n, std::int64_t key, const char* principal) {
  Event event = Event::from_action_parts({"A"}, action, "k");
  event.timestamp = ts;
  event.data.fields.emplace("n", Value::long_value(n));
  event.data.fields.emplace("callerPrincipal", Value::entity("User", principal));
  event.data.request_context.emplace("key", Value::long_value(key));
  event.scope.principal = Value::entity("User", principal);
  return event;
}

// `count for (t). where formerly within W (P{n: context.key} && tp(t))`: one
// shape for every W.
extension::temporal::Term count_of_key(std::int64_t w) {
  return count({binder("t")}, formerly(and_(pred("P", {arg("n", ctx({"key"}))}), tp("t")), within(w)));
}

// The store of kept states: states stay found, with what they hold, while
// others are made and the least recently used are dropped, whatever the
// keys' hashes (all equal, a few, all distinct: long runs of colliding
// slots, also across the table's end, which a drop must leave findable);
// drops go oldest first; a value tells keys of one node apart; a dropped
// key comes back empty.
struct Held {
  int value = 0;
  std::size_t bytes() const { return sizeof(Held); }
};
TEST(KeptState, StoreFindsEveryStateAcrossDropsWhateverTheHashes) {
  const Value one = Value::long_value(1);
  const Value two = Value::long_value(2);
  for (const std::size_t distinct_hashes : {1, 2, 3, 5, 8, 13, 1000}) {
    SCOPED_TRACE(distinct_hashes);
    std::uint64_t clock = 0;
    detail::StateStore<Held> store(clock);
    constexpr int kKeys = 60;
    static int nodes[kKeys / 2];
    // Key k: node k / 2, valued 1 or 2 by parity; hashes spread over the
    // top bits as well, so that tags collide as often as homes.
    std::vector<const Value*> vals(1);
    auto get = [&](int k) -> Held& {
      vals[0] = k % 2 == 0 ? &one : &two;
      const std::size_t hash = (static_cast<std::size_t>(k) % distinct_hashes) * 0x9e3779b97f4a7c15ULL;
      return store.get(&nodes[k / 2], 7, vals, hash);
    };
    for (int k = 0; k < kKeys; ++k) {
      Held& h = get(k);
      EXPECT_EQ(h.value, 0);
      h.value = k + 1;
    }
    EXPECT_EQ(store.size(), std::size_t{kKeys});
    for (int dropped = 0; dropped < kKeys; ++dropped) {
      store.account();
      store.evict_oldest();
      // Asked oldest first, the remaining keys keep their order.
      for (int k = dropped + 1; k < kKeys; ++k) ASSERT_EQ(get(k).value, k + 1) << "after dropping " << dropped;
    }
    EXPECT_EQ(store.size(), std::size_t{0});
    EXPECT_FALSE(store.oldest());
    EXPECT_EQ(get(5).value, 0);
  }
}

// Keys of one node told apart by their values alone: none, unbound and a
// bound null, one or two values held in place (in either order, unbound at
// either place), more than two, and values of other types. Each keeps its
// own state whether the keys are asked for in the order they were made
// (each found after the one before it), in reverse, or skipping some, and
// whether their hashes are distinct or all equal.
TEST(KeptState, StoreTellsValuationsApart) {
  const Value null = Value::null();
  const Value one = Value::long_value(1);
  const Value two = Value::long_value(2);
  const Value text = Value::string("1");
  const Value user = Value::entity("User", "1");
  const Value other = Value::entity("User", "2");
  const std::vector<std::vector<const Value*>> keys = {
      {},
      {nullptr},
      {&null},
      {&one},
      {&text},
      {&user},
      {&other},
      {nullptr, nullptr},
      {&one, nullptr},
      {nullptr, &one},
      {&one, &two},
      {&two, &one},
      {&one, &one},
      {&user, &one},
      {&one, &two, nullptr},
      {&one, &two, &two},
      {&one, nullptr, &two},
      {&one, &two, &two, &one},
  };
  const std::vector<std::vector<std::size_t>> orders = {
      {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17},
      {17, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0},
      {0, 2, 4, 6, 8, 10, 12, 14, 16, 1, 3, 5, 7, 9, 11, 13, 15, 17},
      {3, 10, 14, 3, 10, 14, 5, 6, 5, 6, 0, 1, 2, 7},
  };
  static int node;
  for (const bool same_hash : {false, true}) {
    SCOPED_TRACE(same_hash);
    std::uint64_t clock = 0;
    detail::StateStore<Held> store(clock);
    auto get = [&](std::size_t k) -> Held& {
      return store.get(&node, 1, keys[k], same_hash ? 42 : (k + 1) * 0x9e3779b97f4a7c15ULL);
    };
    for (std::size_t k = 0; k < keys.size(); ++k) {
      Held& h = get(k);
      ASSERT_EQ(h.value, 0) << k;
      h.value = static_cast<int>(k) + 1;
    }
    for (const auto& order : orders) {
      for (std::size_t k : order) EXPECT_EQ(get(k).value, static_cast<int>(k) + 1) << k;
    }
    EXPECT_EQ(store.size(), keys.size());
    // Another log is another key.
    EXPECT_EQ(store.get(&node, 2, keys[3], 3 * 0x9e3779b97f4a7c15ULL).value, 0);
  }
}

// A replay in which the request values cycle through more kept states than
// a small budget holds, so that states are evicted and made again all the
// time; after each event one program decides every condition at the newest
// timepoint and at an older one, and the reference agrees. Budgets from none
// at all (every state dropped after each call) to ample.
TEST(KeptState, EvictedStateIsRebuiltToTheSameAnswers) {
  std::vector<Condition> conds;
  for (std::int64_t w : {3, 8, 20, 1000}) conds.push_back(cmp(count_of_key(w), CmpOp::Ge, lng(2)));
  // Sums of the same shape with other windows, and one more binder.
  for (std::int64_t w : {5, 30}) {
    conds.push_back(cmp(sum("v", {binder("v", {"Long"}), binder("t")},
                            formerly(and_(and_(pred("Q", {arg("n", var("v"))}), tp("t")),
                                          pred("Q", {arg("callerPrincipal", scope({"principal"}))})),
                                     within(w))),
                        CmpOp::Gt, lng(4)));
  }
  // Several projections at one timepoint (the q of every Q within 6 s of it).
  for (std::int64_t w : {4, 25}) {
    conds.push_back(cmp(
        count(
            {binder("t"), binder("q", {"Long"})},
            formerly(and_(and_(pred("P"), tp("t")), formerly(pred("Q", {arg("n", var("q"))}), within(6))), within(w))),
        CmpOp::Ge, lng(9)));
  }
  // Windows over shared matches, one set of matches per request value.
  for (std::int64_t w : {15, 40, 4}) {
    conds.push_back(
        cmp(count({binder("v", {"Long"})},
                  formerly(and_(pred("P", {arg("n", var("v"))}), cmp(var("v"), CmpOp::Le, ctx({"key"}))), within(w))),
            CmpOp::Ge, lng(3)));
  }
  for (std::int64_t w : {6, 50}) {
    conds.push_back(cmp(sum("v", {binder("v", {"Long"})}, formerly(pred("Q", {arg("n", var("v"))}), within(w))),
                        CmpOp::Gt, lng(30)));
  }
  // A budget of none drops every state, even its tables' memory aside; a
  // small one keeps a few, within it.
  struct Budget {
    std::size_t bytes;
    bool check_bound;
  };
  for (const Budget& b : {Budget{0, false}, Budget{4096, true}, Budget{std::size_t{1} << 30, false}}) {
    const std::size_t budget = b.bytes;
    Program program;
    program.set_kept_bytes(budget);
    LogIndex index;
    Trace log;
    std::uint64_t state = 11;
    std::int64_t ts = 0;
    std::size_t most = 0;
    std::vector<int> held(conds.size(), 0);
    for (int k = 0; k < 300; ++k) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      ts += static_cast<std::int64_t>(state >> 62);  // steps of 0..3 seconds
      const auto key = static_cast<std::int64_t>((state >> 20) % 24);
      log.push(event_of((state >> 40) % 3 == 0 ? "Q" : "P", ts, static_cast<std::int64_t>((state >> 24) % 24), key,
                        (state >> 30) % 2 ? "a" : "b"));
      const std::size_t now = log.size() - 1;
      for (const std::size_t at : {now, now / 2}) {
        // The older timepoint is asked with the newest request's values.
        const Env env = interpreter::eval::request_env(log, now);
        for (std::size_t c = 0; c < conds.size(); ++c) {
          const bool want = interpreter::eval::eval_condition(log, at, env, conds[c]);
          ASSERT_EQ(eval_condition(program, log, index, at, env, conds[c]), want)
              << "condition " << c << " at " << at << " after " << k + 1 << " events, budget " << budget;
          if (at == now) held[c] += want;
        }
      }
      most = std::max(most, program.kept_bytes());
    }
    for (std::size_t c = 0; c < conds.size(); ++c) EXPECT_GT(held[c], 0) << "condition " << c << " never holds";
    if (b.check_bound) {
      EXPECT_LE(most, budget) << "the budget bounds the kept state";
    }
  }
}

// Nodes whose deciding part has matched nowhere yet under any valuation (it
// needs a literal no event has carried) keep nothing while they answer;
// once such events come, they answer from what they keep as the reference
// does: `formerly` and `since`, in each mode, nested (a `since` whose anchor
// needs the literal, held by a `formerly`, too), and an aggregate; asked at
// the newest timepoint and at an older one. A literal under `!` marks no
// such node: the negation holds wherever the literal's events are missing,
// so those nodes (the last rows, in a program of their own) keep state
// from the start.
TEST(KeptState, NodesWithNothingToRememberKeepNothingUntilTheirEventsCome) {
  const auto nine = arg("n", lng(9));
  const std::vector<Condition> conds = {
      formerly(pred("P", {nine}), within(50)),
      since(not_(pred("Q")), pred("P", {nine}), within(50)),
      exists(binder("v", {"Long"}), formerly(and_(pred("P", {arg("n", var("v"))}), pred("P", {nine})), within(50))),
      exists(binder("v", {"Long"}), since(not_(pred("Q", {arg("n", var("v"))})),
                                          and_(pred("P", {nine}), pred("P", {arg("n", var("v"))})), within(50))),
      formerly(formerly(pred("P", {nine}), within(5)), within(50)),
      cmp(count({binder("t")}, formerly(and_(pred("P", {nine}), tp("t")), within(50))), CmpOp::Ge, lng(1)),
      formerly(since(not_(pred("Q")), pred("P", {nine}), within(5)), within(50)),
      // Under `!`:
      formerly(not_(pred("P", {nine})), within(50)),
      since(pred("P"), and_(pred("Q"), not_(pred("Q", {nine}))), within(50)),
      formerly(since(not_(pred("Q", {nine})), pred("P"), within(5)), within(50)),
      cmp(count({binder("t")}, formerly(and_(not_(pred("P", {nine})), tp("t")), within(50))), CmpOp::Ge, lng(1)),
  };
  const std::size_t negated = 7;  // the first row under `!`
  Program program, negated_program;
  LogIndex index;
  Trace log;
  std::uint64_t state = 3;
  std::vector<int> held(conds.size(), 0);
  for (int k = 0; k < 80; ++k) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    // Until event 40, values of n in 0..5; then n takes 9 too.
    const bool late = k >= 40;
    const auto n = static_cast<std::int64_t>((state >> 24) % (late ? 7 : 6));
    log.push(event_of((state >> 40) % 3 == 0 ? "Q" : "P", k, n == 6 ? 9 : n, 0, "a"));
    const std::size_t now = log.size() - 1;
    const Env env = interpreter::eval::request_env(log, now);
    for (const std::size_t at : {now, now / 2}) {
      for (std::size_t c = 0; c < conds.size(); ++c) {
        const bool want = interpreter::eval::eval_condition(log, at, env, conds[c]);
        ASSERT_EQ(eval_condition(c < negated ? program : negated_program, log, index, at, env, conds[c]), want)
            << "condition " << c << " at " << at << " after " << k + 1 << " events";
        if (at == now) held[c] += want;
      }
    }
    if (!late) {
      ASSERT_EQ(program.kept_bytes(), std::size_t{0}) << "after " << k + 1 << " events";
      ASSERT_GT(negated_program.kept_bytes(), std::size_t{0}) << "after " << k + 1 << " events";
    }
  }
  EXPECT_GT(program.kept_bytes(), std::size_t{0});
  for (std::size_t c = 0; c < conds.size(); ++c) EXPECT_GT(held[c], 0) << "condition " << c << " never holds";
}

// A program over many fields (enough nodes that calls follow each field's
// lookup path rather than probe the node table), of mixed shapes whose
// calls look nodes up in orders that change from event to event (a test
// that fails early, a scan that goes further back): after each event every
// field agrees with the reference.
TEST(KeptState, ManyFieldsAgreeWithTheReferenceEventAfterEvent) {
  std::vector<Condition> conds;
  for (std::int64_t k = 0; k < 1200; ++k) {
    const std::int64_t w = 2 + k % 11;
    const auto n = arg("n", lng(k % 5));
    switch (k % 6) {
      case 0: conds.push_back(formerly(and_(pred("P", {n}), not_(pred("Q"))), within(w))); break;
      case 1: conds.push_back(since(not_(pred("Q", {n})), pred("P"), within(w))); break;
      case 2: conds.push_back(previous(or_(pred("Q", {n}), pred("P", {arg("n", ctx({"key"}))})), within(w))); break;
      case 3: conds.push_back(cmp(count_of_key(w), CmpOp::Ge, lng(1 + k % 3))); break;
      case 4: conds.push_back(or_(pred("Q"), formerly(formerly(pred("P", {n}), within(w)), within(3)))); break;
      default:
        conds.push_back(exists(binder("v", {"Long"}),
                               and_(formerly(pred("P", {arg("n", var("v"))}), within(w)),
                                    since(not_(pred("Q", {arg("n", var("v"))})), pred("P"), within(w + 5)))));
        break;
    }
  }
  Program program;
  LogIndex index;
  Trace log;
  std::uint64_t state = 5;
  std::int64_t ts = 0;
  for (int k = 0; k < 40; ++k) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    ts += static_cast<std::int64_t>(state >> 62);
    log.push(event_of((state >> 40) % 3 == 0 ? "Q" : "P", ts, static_cast<std::int64_t>((state >> 24) % 5),
                      static_cast<std::int64_t>((state >> 20) % 5), "a"));
    const std::size_t now = log.size() - 1;
    const Env env = interpreter::eval::request_env(log, now);
    for (std::size_t c = 0; c < conds.size(); ++c) {
      ASSERT_EQ(eval_condition(program, log, index, now, env, conds[c]),
                interpreter::eval::eval_condition(log, now, env, conds[c]))
          << "condition " << c << " after " << k + 1 << " events";
    }
  }
}

// Fields that differ only in the window of their root `formerly` or
// `since` share one history, kept for the longest of those windows; each
// answers for its own window. The boolean, non-empty and matching kinds,
// and a nested `formerly` whose inner windows differ (they are part of what
// is shared, not left out). The clock steps by 0 to 3 seconds, then goes
// back for a while, so that each window holds other timepoints. Until event
// 30 only the fields with the shorter windows are asked, one event in ten,
// so that their histories leave out what lies before their windows;
// from then on the fields with the longest window share them too, and
// every field is asked after every event.
TEST(KeptState, FieldsThatDifferOnlyInTheirWindowsShareAHistoryAndKeepTheirOwnAnswers) {
  const std::int64_t windows[] = {2, 3, 5, 40};
  std::vector<Condition> conds;
  std::vector<bool> late;
  for (const std::int64_t w : windows) {
    conds.push_back(formerly(and_(pred("P", {arg("n", lng(9))}), not_(pred("Q"))), within(w)));
    conds.push_back(since(not_(pred("Q", {arg("n", lng(2))})), pred("P", {arg("n", lng(9))}), within(w)));
    // Non-empty: the root `formerly` under `exists`; matching: beside a
    // conjunct that reads the binder.
    conds.push_back(exists(binder("v", {"Long"}), formerly(pred("P", {arg("n", var("v"))}), within(w))));
    conds.push_back(exists(binder("v", {"Long"}), and_(formerly(pred("P", {arg("n", var("v"))}), within(w)),
                                                       pred("Q", {arg("n", var("v"))}))));
    conds.push_back(exists(
        binder("v", {"Long"}),
        and_(since(not_(pred("Q", {arg("n", var("v"))})), pred("P", {arg("n", var("v"))}), within(w)), pred("Q"))));
    conds.push_back(formerly(formerly(pred("P", {arg("n", lng(9))}), within(w)), within(4)));
    for (std::size_t k = late.size(); k < conds.size(); ++k) late.push_back(w == 40);
  }
  Program program;
  LogIndex index;
  Trace log;
  std::uint64_t state = 11;
  std::int64_t ts = 100;
  std::vector<int> held(conds.size(), 0);
  for (int k = 0; k < 90; ++k) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    ts += k < 60 ? static_cast<std::int64_t>(state >> 62) : -static_cast<std::int64_t>(state >> 63);
    // The value 9 one event in nine: the windows often hold none.
    const std::int64_t n = k % 9 == 4 ? 9 : static_cast<std::int64_t>((state >> 24) % 4);
    log.push(event_of(k % 9 == 4 || (state >> 40) % 3 != 0 ? "P" : "Q", ts, n, 0, "a"));
    const std::size_t now = log.size() - 1;
    const Env env = interpreter::eval::request_env(log, now);
    for (std::size_t c = 0; c < conds.size(); ++c) {
      if (k < 30 && (late[c] || k % 10 != 0)) continue;
      const bool expected = interpreter::eval::eval_condition(log, now, env, conds[c]);
      ASSERT_EQ(eval_condition(program, log, index, now, env, conds[c]), expected)
          << "condition " << c << " after " << k + 1 << " events";
      held[c] += expected;
    }
  }
  for (std::size_t c = 0; c < conds.size(); ++c) {
    EXPECT_GT(held[c], 0) << "condition " << c << " never holds";
    EXPECT_LT(held[c], 90) << "condition " << c << " always holds";
  }
}

// Fields `formerly within W P{n: K}` for 300 constants K keep one history,
// keyed by the value each event carries; a log that carries a new value at
// every event, one second apart, fills it with values that leave the
// windows of 2 and 5 seconds, which are swept out while the others stay. One
// request is bound for the whole replay (the fields read none of it), so
// that the history the first field brings up to date serves the others at
// the same timepoint only, and, under small budgets, only until it is
// dropped after a call (and its place taken by the history of one of the
// fields asked between them, each its own shape, keyed by the principal):
// each field agrees with the reference after every event.
TEST(KeptState, FieldsThatDifferOnlyInAConstantShareAHistoryKeyedByTheValue) {
  // Instrumented: 100 constants over 100 events, which still sweep the
  // history (once it holds 64 entries for only a key).
  const int n = static_cast<int>(slices::length(300, 100));
  std::vector<Condition> conds;
  for (std::int64_t k = 0; k < n; ++k) {
    conds.push_back(formerly(pred("P", {arg("n", lng(k))}), within(k % 2 == 0 ? 2 : 5)));
    conds.push_back(formerly(pred("P", {arg("callerPrincipal", ent("User", "a")), arg("n", lng(k))}), within(9)));
  }
  for (const std::size_t budget : {Program::kDefaultKeptBytes, std::size_t{0}, std::size_t{2048}}) {
    Program program;
    program.set_kept_bytes(budget);
    LogIndex index;
    Trace log;
    const Env bound;
    program.bind_request(&bound);
    std::vector<int> held(conds.size(), 0);
    for (int k = 0; k < n; ++k) {
      log.push(event_of("P", k, k, 0, "a"));
      const std::size_t now = log.size() - 1;
      for (std::size_t c = 0; c < conds.size(); ++c) {
        const bool expected = interpreter::eval::eval_condition(log, now, bound, conds[c]);
        ASSERT_EQ(eval_condition(program, log, index, now, bound, conds[c]), expected)
            << "condition " << c << " after " << k + 1 << " events, budget " << budget;
        held[c] += expected;
      }
    }
    const int half = n / 2;  // even, so that its window is 2 seconds
    EXPECT_EQ(held[2 * (n - 1)], 1);
    EXPECT_EQ(held[2 * half], 3);
    EXPECT_EQ(held[2 * (half + 1)], 6);
    EXPECT_EQ(held[2 * half + 1], 10);
  }
}

// Fields that differ only in the literals of one predicate, wherever it
// stands in the part that decides (under `!`, `||` or `!(A && P)`, several
// literals of it, a `since`'s lhs or both its sides, beside a binder that
// makes the `formerly` non-empty) and in their windows keep one history per
// row, keyed by the values carried, and each answers as the reference does
// after every event. Constants 0 to 5 against values 0 to 3 carried, so
// that some are never carried; principals a and b, so that the tuple of a
// principal and a value takes four values. The rows under `!` reach the
// key sets of every key but the one carried. A literal under a nested
// `formerly` keeps the states of its own text.
TEST(KeptState, FieldsThatDifferInTheLiteralsOfOnePredicateAnywhereShareAKeyedHistory) {
  using Shape = Condition (*)(std::int64_t k, std::int64_t w);
  const Shape rows[] = {
      [](std::int64_t k, std::int64_t w) {
        return formerly(and_(pred("P"), not_(pred("Q", {arg("n", lng(k))}))), within(w));
      },
      [](std::int64_t k, std::int64_t w) {
        return formerly(or_(pred("Q", {arg("n", lng(k))}), pred("P", {arg("n", ctx({"key"}))})), within(w));
      },
      [](std::int64_t k, std::int64_t w) {
        return formerly(and_(pred("P", {arg("n", ctx({"key"}))}), not_(and_(pred("P"), pred("P", {arg("n", lng(k))})))),
                        within(w));
      },
      [](std::int64_t k, std::int64_t w) {
        return formerly(pred("P", {arg("callerPrincipal", ent("User", k % 2 == 0 ? "a" : "b")), arg("n", lng(k / 2))}),
                        within(w));
      },
      [](std::int64_t k, std::int64_t w) { return since(not_(pred("Q", {arg("n", lng(k))})), pred("P"), within(w)); },
      [](std::int64_t k, std::int64_t w) { return since(pred("P", {arg("n", lng(k % 3))}), pred("Q"), within(w)); },
      [](std::int64_t k, std::int64_t w) {
        return since(not_(pred("Q", {arg("n", lng(k))})), pred("P", {arg("n", lng((k + 1) % 4))}), within(w));
      },
      [](std::int64_t k, std::int64_t w) {
        return exists(binder("v", {"Long"}),
                      formerly(and_(pred("P", {arg("n", var("v"))}), not_(pred("Q", {arg("n", lng(k))}))), within(w)));
      },
      // Not keyed: the literal is asked at other timepoints than the root's.
      [](std::int64_t k, std::int64_t w) {
        return formerly(and_(pred("P"), formerly(pred("Q", {arg("n", lng(k))}), within(3))), within(w));
      },
  };
  std::vector<Condition> conds;
  for (const Shape row : rows) {
    for (std::int64_t k = 0; k < 6; ++k) conds.push_back(row(k, 2 + k % 3));
  }
  Program program;
  LogIndex index;
  Trace log;
  std::uint64_t state = 7;
  std::int64_t ts = 0;
  std::vector<int> held(conds.size(), 0);
  for (int k = 0; k < 80; ++k) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    ts += static_cast<std::int64_t>(state >> 62);
    log.push(event_of((state >> 40) % 3 == 0 ? "Q" : "P", ts, static_cast<std::int64_t>((state >> 24) % 4),
                      static_cast<std::int64_t>((state >> 20) % 3), (state >> 33) % 2 == 0 ? "a" : "b"));
    const std::size_t now = log.size() - 1;
    const Env env = interpreter::eval::request_env(log, now);
    for (std::size_t c = 0; c < conds.size(); ++c) {
      const bool expected = interpreter::eval::eval_condition(log, now, env, conds[c]);
      ASSERT_EQ(eval_condition(program, log, index, now, env, conds[c]), expected)
          << "row " << c / 6 << ", constant " << c % 6 << " after " << k + 1 << " events";
      held[c] += expected;
    }
  }
  EXPECT_EQ(program.state().kept.keyed_shapes.size(), std::size(rows) - 1);
  EXPECT_GT(program.state().kept.edges.keyed_all_but, 0u);
  for (std::size_t c = 0; c < conds.size(); ++c) {
    EXPECT_LT(held[c], 80) << "row " << c / 6 << ", constant " << c % 6 << " always holds";
  }
}

// The history that the first field of a keyed shape brings up to date
// serves the others asked at the same timepoint under the same request only
// while it is kept: under a budget that holds about one history, each call
// for another shape drops the one before, and a third shape's history takes
// its place. P events carry n = 0, 1, 2, ... and Q events values from 1000
// on, so that each shape's values are its own.
TEST(KeptState, AKeyedHistoryServesTheFieldsAfterItOnlyWhileItIsKept) {
  std::vector<Condition> conds;
  for (std::int64_t k = 0; k < 40; ++k) {
    conds.push_back(formerly(pred("P", {arg("n", lng(k))}), within(5)));
    conds.push_back(formerly(pred("Q", {arg("n", lng(1000 + k))}), within(5)));
    conds.push_back(formerly(
        and_(pred("Q", {arg("n", lng(1000 + k))}), pred("Q", {arg("callerPrincipal", ent("User", "a"))})), within(9)));
  }
  auto event = [](int k) { return event_of(k % 2 == 0 ? "P" : "Q", k, k % 2 == 0 ? k / 2 : 1000 + k / 2, 0, "a"); };
  // What one keyed history takes, with its store.
  std::size_t one = 0;
  {
    Program program;
    LogIndex index;
    Trace log;
    log.push(event(0));
    const Env bound;
    ASSERT_TRUE(eval_condition(program, log, index, 0, bound, conds[0]));
    one = program.kept_bytes();
  }
  Program program;
  program.set_kept_bytes(one + one / 2);
  LogIndex index;
  Trace log;
  const Env bound;
  program.bind_request(&bound);
  int held = 0;
  for (int k = 0; k < 80; ++k) {
    log.push(event(k));
    const std::size_t now = log.size() - 1;
    for (std::size_t c = 0; c < conds.size(); ++c) {
      const bool expected = interpreter::eval::eval_condition(log, now, bound, conds[c]);
      ASSERT_EQ(eval_condition(program, log, index, now, bound, conds[c]), expected)
          << "condition " << c << " after " << k + 1 << " events";
      held += expected;
    }
  }
  EXPECT_GT(held, 80);
}

// Over a log whose clock goes back, fields whose `formerly` differs only in
// the literals of one predicate of its body (and in its window) keep one
// history, per key every timepoint where the body holds with it: each
// timepoint is taken in once for all of a shape's fields, not once per
// field, and what has left the windows is dropped, so that the kept bytes
// stay flat as the log grows. Three shapes of 12 fields: windows of 3 to 9
// seconds; every window saturating (the entry of least timestamp per key);
// beside a binder (non-empty), keyed by a principal. Constants 0 to 5
// against values 0 to 3 carried; the clock steps back by up to 6 seconds
// one event in five. Each field answers as the reference does at every
// event.
TEST(KeptState, FieldsThatDifferInALiteralShareAKeyedHistoryOverALogThatGoesBack) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::vector<Condition> conds;
  for (std::int64_t k = 0; k < 12; ++k) {
    conds.push_back(formerly(pred("P", {arg("n", lng(k % 6))}), within(3 + k % 7)));
    conds.push_back(formerly(pred("Q", {arg("n", lng(k % 6))}), within(kMax)));
    conds.push_back(exists(binder("v", {"Long"}),
                           formerly(and_(pred("P", {arg("n", var("v"))}),
                                         pred("P", {arg("callerPrincipal", ent("User", k % 2 == 0 ? "a" : "b"))})),
                                    within(2 + k))));
  }
  Program program;
  LogIndex index;
  Trace log;
  const Env bound;
  program.bind_request(&bound);
  std::uint64_t state = 5;
  std::int64_t ts = 1000;
  constexpr int kEvents = 900;
  std::size_t bytes_midway = 0;
  std::vector<int> held(conds.size(), 0);
  for (int k = 0; k < kEvents; ++k) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    ts += k % 5 == 4 ? -static_cast<std::int64_t>(state >> 61) : static_cast<std::int64_t>(state >> 62);
    log.push(event_of((state >> 40) % 3 == 0 ? "Q" : "P", ts, static_cast<std::int64_t>((state >> 24) % 4), 0,
                      (state >> 33) % 2 == 0 ? "a" : "b"));
    const std::size_t now = log.size() - 1;
    for (std::size_t c = 0; c < conds.size(); ++c) {
      const bool expected = interpreter::eval::eval_condition(log, now, bound, conds[c]);
      ASSERT_EQ(eval_condition(program, log, index, now, bound, conds[c]), expected)
          << "condition " << c << " after " << k + 1 << " events";
      held[c] += expected;
    }
    if (k == kEvents / 2) bytes_midway = program.state().kept.keyed.bytes();
  }
  EXPECT_FALSE(index.monotone());
  EXPECT_EQ(program.state().kept.keyed_shapes.size(), 3u);
  // One kept state per shape, where each field's own would make one each
  // (those whose constant is never carried none).
  const Work work = program.work();
  EXPECT_EQ(work.kept_made, 3u);
  // Each timepoint once per shape (and a little more where a field scans).
  EXPECT_LE(work.scanned, 3u * kEvents * 3 / 2) << work.scanned;
  // What the windows left is dropped: no more kept at the end than midway,
  // but for the tables' growth (kept, each key's list would grow by a
  // third of the log).
  EXPECT_LE(program.state().kept.keyed.bytes(), bytes_midway + bytes_midway / 8)
      << bytes_midway << " -> " << program.state().kept.keyed.bytes();
  for (std::size_t c = 0; c < conds.size(); ++c) {
    if (c % 3 == 1) continue;
    EXPECT_LT(held[c], kEvents) << "condition " << c << " always holds";
  }
}

// The same where the literal stands under a negation, or in a `since`: at
// a timepoint the part holds for every key, or for every key but the one
// carried, and a `since`'s anchors before the newest failure of the lhs
// for a node's key do not count for it. Six shapes of 12 fields:
//   formerly within W (P && !P{n: K}), W of 3 to 9 seconds, and (written
//     the other way round) every W saturating (the entry of least timestamp
//     and the least of another key);
//   formerly within W (!P{n: K}), W of 1 to 3 (for every key at a Q);
//   !P{n: K} since within W Q (the lhs's literal), !P{n: 3} since within
//     W P{n: K} (the anchor's, and a literal in both parts), and
//     (Q || !P{n: K}) since within W P: an anchor at a timepoint where the
//     lhs fails stays.
// Values 0 to 3 carried, in runs (n changes one event in three), against
// constants 0 to 5; the clock steps back by up to 6 seconds one event in
// five. Each field answers as the reference does at every event, each
// shape keeps one state, each timepoint is taken in about once per shape,
// and an answer passes a run of its own key at one step and stops at its
// key's newest failure.
TEST(KeptState, FieldsThatDifferInANegatedOrSinceLiteralShareAKeyedHistoryOverALogThatGoesBack) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::vector<Condition> conds;
  for (std::int64_t k = 0; k < 12; ++k) {
    const Condition literal = pred("P", {arg("n", lng(k % 6))});
    conds.push_back(formerly(and_(pred("P"), not_(literal)), within(3 + k % 7)));
    conds.push_back(formerly(and_(not_(literal), pred("P")), within(kMax)));
    conds.push_back(formerly(not_(literal), within(1 + k % 3)));
    conds.push_back(since(not_(literal), pred("Q"), within(3 + k % 7)));
    conds.push_back(since(not_(pred("P", {arg("n", lng(3))})), literal, within(2 + k % 5)));
    conds.push_back(since(or_(pred("Q"), not_(literal)), pred("P"), within(3 + k % 4)));
  }
  Program program;
  LogIndex index;
  Trace log;
  const Env bound;
  program.bind_request(&bound);
  std::uint64_t state = 7;
  std::int64_t ts = 1000, n = 0;
  constexpr int kEvents = 900;
  std::size_t bytes_midway = 0;
  std::vector<int> held(conds.size(), 0);
  for (int k = 0; k < kEvents; ++k) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    ts += k % 5 == 4 ? -static_cast<std::int64_t>(state >> 61) : static_cast<std::int64_t>(state >> 62);
    if (k % 3 == 0) n = static_cast<std::int64_t>((state >> 24) % 4);
    log.push(event_of((state >> 40) % 4 == 0 ? "Q" : "P", ts, n, 0, "a"));
    const std::size_t now = log.size() - 1;
    for (std::size_t c = 0; c < conds.size(); ++c) {
      const bool expected = interpreter::eval::eval_condition(log, now, bound, conds[c]);
      ASSERT_EQ(eval_condition(program, log, index, now, bound, conds[c]), expected)
          << "condition " << c << " after " << k + 1 << " events";
      held[c] += expected;
    }
    if (k == kEvents / 2) bytes_midway = program.state().kept.keyed.bytes();
  }
  EXPECT_FALSE(index.monotone());
  EXPECT_EQ(program.state().kept.keyed_shapes.size(), 6u);
  const Work work = program.work();
  EXPECT_EQ(work.kept_made, 6u);
  EXPECT_LE(work.scanned, 6u * kEvents * 3 / 2) << work.scanned;
  // Flat but for a step of a list's capacity (lists that kept the log would
  // have doubled).
  EXPECT_LE(program.state().kept.keyed.bytes(), bytes_midway + bytes_midway / 4)
      << bytes_midway << " -> " << program.state().kept.keyed.bytes();
  const Edges& edges = program.state().kept.edges;
  EXPECT_GT(edges.keyed_runs_passed, 0u);
  EXPECT_GT(edges.keyed_below_failure, 0u);
  // Of the constants the log carries (the others hold always, or never).
  for (std::size_t c = 0; c < conds.size(); ++c) {
    if ((c / 6) % 6 >= 4) continue;
    EXPECT_GT(held[c], 0) << "condition " << c << " never holds";
    if (c % 6 != 1) {
      EXPECT_LT(held[c], kEvents) << "condition " << c << " always holds";
    }
  }
}

// Fields whose `formerly` differs in its window and in the literal of its
// body read, over a log whose clock steps back, one entry of their key's
// list per call, and besides only the entries of their key that lie
// outside the window while a timepoint at or before them lies within it
// (out of timestamp order: after the step, those stamped above now, and
// those below the window after the step while the window still holds a
// timepoint before it), whatever the other keys' lists hold; and the
// sweeps of what left the windows, which read each list once per so many
// entries added. Counted against those, found for each call from the log;
// the clock steps back by 40 seconds (a few windows) at the 150th event.
TEST(KeptState, AKeyedFormerlyReadsOneEntryAndThoseOutOfOrderPerCall) {
  std::vector<Condition> conds;
  std::vector<std::pair<std::int64_t, std::int64_t>> fields;  // key, window
  for (std::int64_t k = 0; k < 6; ++k) {
    fields.emplace_back(k, 5 + k);
    conds.push_back(formerly(pred("P", {arg("n", lng(k))}), within(5 + k)));
  }
  Program program;
  LogIndex index;
  Trace log;
  const Env bound;
  program.bind_request(&bound);
  std::uint64_t state = 11;
  std::int64_t ts = 1000;
  std::uint64_t most = 0, out_of_order = 0;
  std::vector<std::int64_t> p_of;  // per event, the n of a P, or -1
  for (int k = 0; k < 300; ++k) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    ts += k == 150 ? -40 : 1 + static_cast<std::int64_t>(state >> 63);
    const bool p = (state >> 40) % 4 != 0;
    const auto n = static_cast<std::int64_t>((state >> 24) % 6);
    log.push(event_of(p ? "P" : "Q", ts, n, 0, "a"));
    p_of.push_back(p ? n : -1);
    const std::size_t now = log.size() - 1;
    for (std::size_t c = 0; c < conds.size(); ++c) {
      ASSERT_EQ(eval_condition(program, log, index, now, bound, conds[c]),
                interpreter::eval::eval_condition(log, now, bound, conds[c]))
          << "condition " << c << " after " << k + 1 << " events";
      const auto [key, w] = fields[c];
      auto within = [&](std::size_t j) { return log.at(j).timestamp <= ts && log.at(j).timestamp >= ts - w; };
      bool reached = false;  // a timepoint up to j within the window
      std::vector<std::size_t> passed;
      for (std::size_t j = 0; j <= now; ++j) {
        reached = reached || within(j);
        if (reached && !within(j) && p_of[j] == key) passed.push_back(j);
      }
      // Going down from the newest, only those above the newest of its key
      // within the window are read.
      std::size_t newest_within = 0;
      for (std::size_t j = 0; j <= now; ++j) {
        if (within(j) && p_of[j] == key) newest_within = j;
      }
      const auto read = static_cast<std::uint64_t>(
          std::count_if(passed.begin(), passed.end(), [&](std::size_t j) { return j > newest_within; }));
      most += 1 + read;
      out_of_order += read;
    }
  }
  EXPECT_GT(out_of_order, 0u);
  const Work work = program.work();
  EXPECT_LE(work.entries_read, most + work.entries_added)
      << most << " for the calls, " << work.entries_added << " added";
}

// Two edges of the keyed histories over a log that goes back, each a small
// log through fields of one shape, each field answering as the reference
// does at every event:
//   `least`: under every window saturating, a history whose body holds for
//     every key but the one carried keeps the entry of least timestamp and
//     the least of another key, which answers for the first one's key. Here
//     the second least of all is of the first one's key (two late events of
//     n = 0 below one of n = 1): the fields of key 0 hold by the one of n = 1.
//   `since dropped`: a `since` whose lhs failed for key 0 (at a P of n = 0)
//     before its only anchor (a Q), which the history then dropped (a long
//     run of P of n = 1 after it), asked by a request later than any before
//     whose window holds that anchor: the missing anchor lies after the
//     failure, so the answer is left to a scan (counted refused), which
//     finds it.
//   `joined`: a field of a window that does not saturate first asked after
//     one of a saturating window, at the same timepoint under the same
//     bound request, joins its shape then: the history that kept least
//     entries for the first (the P of n = 1 at 5, the least of another key
//     at 6) starts again for it, though the first brought it up to this
//     call (counted), and the P of n = 2 at 11 holds within its window.
TEST(KeptState, KeyedHistoriesOverALogThatGoesBackAnswerAtTheirEdges) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct At {
    const char* action;
    std::int64_t ts, n;
  };
  struct Row {
    const char* name;
    std::vector<Condition> conds;
    std::vector<At> log;
    bool refused;
    // The event each field is first asked after (0: the first), if not
    // every one; and whether a history of least entries starts again.
    std::vector<std::size_t> first = {};
    bool least_restarts = false;
  };
  std::vector<Row> rows;
  {
    Row& r = rows.emplace_back(Row{"least", {}, {}, false});
    for (std::int64_t k = 0; k < 3; ++k)
      r.conds.push_back(formerly(and_(pred("P"), not_(pred("P", {arg("n", lng(k))}))), within(kMax)));
    r.log = {{"P", 12, 1}, {"Q", 13, 0}, {"P", 5, 0}, {"P", 6, 0}, {"Q", 14, 0}, {"P", 4, 2}, {"Q", 15, 0}};
  }
  {
    Row& r = rows.emplace_back(Row{"since dropped", {}, {}, true});
    for (std::int64_t k = 0; k < 2; ++k)
      r.conds.push_back(since(not_(pred("P", {arg("n", lng(k))})), pred("Q"), within(10 + k)));
    r.log = {{"Q", 100, 0}, {"Q", 99, 0}, {"P", 101, 0}, {"Q", 102, 0}};
    for (std::int64_t ts = 103; ts < 300; ++ts) r.log.push_back({"P", ts, 1});
    r.log.push_back({"P", 105, 1});
  }
  {
    Row& r = rows.emplace_back(Row{"joined", {}, {}, false, {0, 2}, true});
    for (const std::int64_t w : {kMax, std::int64_t{3}})
      r.conds.push_back(formerly(and_(pred("P"), not_(pred("P", {arg("n", lng(1))}))), within(w)));
    r.log = {{"P", 6, 0}, {"P", 5, 1}, {"P", 11, 2}};
  }
  for (const Row& row : rows) {
    Program program;
    LogIndex index;
    Trace log;
    const Env bound;
    program.bind_request(&bound);
    for (const At& at : row.log) {
      log.push(event_of(at.action, at.ts, at.n, 0, "a"));
      const std::size_t now = log.size() - 1;
      for (std::size_t c = 0; c < row.conds.size(); ++c) {
        if (!row.first.empty() && now < row.first[c]) continue;
        ASSERT_EQ(eval_condition(program, log, index, now, bound, row.conds[c]),
                  interpreter::eval::eval_condition(log, now, bound, row.conds[c]))
            << row.name << ": condition " << c << " after " << now + 1 << " events";
      }
    }
    EXPECT_EQ(program.state().kept.keyed_shapes.size(), 1u) << row.name;
    EXPECT_EQ(program.work().kept_refused > 0, row.refused) << row.name;
    EXPECT_EQ(program.state().kept.edges.keyed_least_restarts > 0, row.least_restarts) << row.name;
  }
}

// On a clock that runs back (every event stamped before the one before),
// no timepoint before now lies within now's windows, and the smallest
// timestamp so far says so at once: fields that differ in a literal of a
// negated lhs or body and in their windows, and a `since` of one text in
// many windows, answer from their kept states without a search of the
// timestamps, each as the reference does. Counted: fewer tree blocks in
// all than events (the searches for where the states keep from, one per
// shape every few dozen events); searching at every call, the fields
// visit thousands.
TEST(KeptState, StatesOnAClockThatRunsBackAnswerWithoutSearchingTheTimestamps) {
  std::vector<Condition> conds;
  for (std::int64_t k = 0; k < 4; ++k) {
    const Condition literal = pred("P", {arg("n", lng(k))});
    conds.push_back(since(not_(literal), pred("Q"), within(3 + k)));
    conds.push_back(formerly(and_(pred("P"), not_(literal)), within(2 + k)));
    conds.push_back(since(not_(pred("R")), pred("Q"), within(1 + k)));
  }
  Program program;
  LogIndex index;
  Trace log;
  const Env bound;
  program.bind_request(&bound);
  std::uint64_t state = 3;
  std::int64_t ts = 100000;
  std::vector<int> held(conds.size(), 0);
  constexpr int kEvents = 200;
  for (int k = 0; k < kEvents; ++k) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    ts -= 1 + static_cast<std::int64_t>(state >> 62);
    const char* action = (state >> 40) % 3 == 0 ? "Q" : (state >> 40) % 3 == 1 ? "P" : "R";
    log.push(event_of(action, ts, static_cast<std::int64_t>((state >> 24) % 4), 0, "a"));
    const std::size_t now = log.size() - 1;
    for (std::size_t c = 0; c < conds.size(); ++c) {
      const bool expected = interpreter::eval::eval_condition(log, now, bound, conds[c]);
      ASSERT_EQ(eval_condition(program, log, index, now, bound, conds[c]), expected)
          << "condition " << c << " after " << k + 1 << " events";
      held[c] += expected;
    }
  }
  for (std::size_t c = 0; c < conds.size(); ++c) EXPECT_GT(held[c], 0) << "condition " << c << " never holds";
  EXPECT_LT(program.work().tree_blocks, static_cast<std::uint64_t>(kEvents));
}

// A history shared by nodes of one text and no literal, over a log that
// goes back: a field of the largest window, asked at every event, keeps
// the least entry only (the P at 5) while it is the only node; a field of
// a 3 s window first asked at the last event, under the same request after
// the first brought the history up to that call, joins the shape then, and
// the history starts again for it (counted), so that the P at 11 holds
// within its window. In each mode of a `formerly` and a `since`.
TEST(KeptState, AHistoryOfLeastEntriesStartsAgainForAShorterWindowThatJoinsAtTheSameCall) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const auto p = [](auto n) { return pred("P", {arg("n", n)}); };
  const auto q = [](auto n) { return pred("Q", {arg("n", n)}); };
  struct Row {
    const char* name;
    std::function<Condition(std::int64_t)> field;
  };
  const Row rows[] = {
      {"formerly", [&](std::int64_t w) { return formerly(pred("P"), within(w)); }},
      {"formerly, non-empty",
       [&](std::int64_t w) { return exists(binder("v", {"Long"}), formerly(p(var("v")), within(w))); }},
      {"formerly, matching",
       [&](std::int64_t w) {
         return exists(binder("v", {"Long"}), and_(formerly(p(var("v")), within(w)), q(var("v"))));
       }},
      {"since", [&](std::int64_t w) { return since(not_(pred("R")), pred("P"), within(w)); }},
      {"since, matching",
       [&](std::int64_t w) {
         return exists(binder("v", {"Long"}), and_(since(not_(pred("R")), p(var("v")), within(w)), q(var("v"))));
       }},
  };
  const std::pair<const char*, std::int64_t> events[] = {{"P", 6}, {"P", 5}, {"P", 11}, {"Q", 12}};
  for (const Row& row : rows) {
    const Condition fields[] = {row.field(kMax), row.field(3)};
    Program program;
    LogIndex index;
    Trace log;
    const Env bound;
    program.bind_request(&bound);
    bool joined = false;
    for (const auto& [action, ts] : events) {
      log.push(event_of(action, ts, 0, 0, "a"));
      const std::size_t now = log.size() - 1;
      for (const Condition& field : fields) {
        if (&field == &fields[1] && now + 1 < std::size(events)) continue;
        const bool answer = eval_condition(program, log, index, now, bound, field);
        ASSERT_EQ(answer, interpreter::eval::eval_condition(log, now, bound, field))
            << row.name << ": window " << (&field == &fields[0] ? "max" : "3") << " after " << now + 1 << " events";
        joined = answer;
      }
    }
    EXPECT_TRUE(joined) << row.name;
    EXPECT_FALSE(index.monotone()) << row.name;
    EXPECT_GT(program.state().kept.edges.history_least_restarts, 0u) << row.name;
  }
}

// Fields `formerly within W (A && !(formerly within V X))` that differ only
// in W and V share the gaps of their body (the distance back to the newest
// X); each answers for its own windows. The clock steps by 0 to 3 seconds,
// so that V runs over the gaps it makes, equal to one, and below and above
// (0, negative and saturating too), and W's edge passes the timepoints with
// the largest gaps. X, an event of either action (at times A's timepoint
// itself), reads the request's key, three values in turn, so that each
// key's history is left behind for a few events. A second shape, of short
// windows, has its fields with the longest ones asked only from event 60
// on; a third is the first without the negation. Under a budget of 0 every
// history is dropped after each call.
TEST(KeptState, FieldsThatDifferOnlyInAnInnerWindowShareTheGapsOfTheirBody) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // An event of either action with n equal to the key: at times at the same
  // timepoint as A.
  const auto marker = [] { return or_(pred("Q", {arg("n", ctx({"key"}))}), pred("P", {arg("n", ctx({"key"}))})); };
  std::vector<Condition> conds;
  std::vector<bool> late;
  for (const std::int64_t w : {std::int64_t{0}, std::int64_t{1}, std::int64_t{3}, std::int64_t{6}, kMax}) {
    for (const std::int64_t v : {std::int64_t{-1}, std::int64_t{0}, std::int64_t{1}, std::int64_t{2}, std::int64_t{3},
                                 std::int64_t{5}, kMax}) {
      conds.push_back(formerly(and_(pred("P"), not_(formerly(marker(), within(v)))), within(w)));
      late.push_back(false);
    }
  }
  for (const std::int64_t w : {1, 2, 4}) {
    for (const std::int64_t v : {0, 3, 8}) {
      conds.push_back(formerly(
          and_(and_(pred("P", {arg("n", lng(1))}), not_(pred("Q"))), not_(formerly(marker(), within(v)))), within(w)));
      late.push_back(w == 4 || v == 8);
    }
  }
  // Without the negation: the smallest gap of the window decides.
  for (const std::int64_t w : {std::int64_t{0}, std::int64_t{2}, std::int64_t{6}, kMax}) {
    for (const std::int64_t v : {std::int64_t{-1}, std::int64_t{0}, std::int64_t{1}, std::int64_t{3}, kMax}) {
      conds.push_back(formerly(and_(pred("P"), formerly(marker(), within(v))), within(w)));
      late.push_back(w == 6 && v == 1);
    }
  }
  for (const std::size_t budget : {Program::kDefaultKeptBytes, std::size_t{0}}) {
    Program program;
    program.set_kept_bytes(budget);
    LogIndex index;
    Trace log;
    std::uint64_t state = 7;
    std::int64_t ts = 50;
    std::vector<int> held(conds.size(), 0);
    for (int k = 0; k < 120; ++k) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      ts += static_cast<std::int64_t>(state >> 62);
      log.push(
          event_of((state >> 40) % 3 == 0 ? "Q" : "P", ts, static_cast<std::int64_t>((state >> 24) % 3), k % 3, "a"));
      const std::size_t now = log.size() - 1;
      const Env env = interpreter::eval::request_env(log, now);
      for (std::size_t c = 0; c < conds.size(); ++c) {
        if (k < 60 && late[c]) continue;
        const bool expected = interpreter::eval::eval_condition(log, now, env, conds[c]);
        ASSERT_EQ(eval_condition(program, log, index, now, env, conds[c]), expected)
            << "condition " << c << " after " << k + 1 << " events, budget " << budget;
        held[c] += expected;
      }
    }
    // The fields of windows between the extremes hold at some calls only.
    for (const std::size_t c : {8, 9, 10, 15, 16, 17, 18, 37, 39, 42, 51, 52, 55, 61}) {
      EXPECT_GT(held[c], 0) << "condition " << c << " never holds";
      EXPECT_LT(held[c], 120) << "condition " << c << " always holds";
    }
  }
}

// Fields `formerly W (P && !(formerly 5s Q{n: 1}))` with W the largest Long
// and the three below it share a keyed history of gaps that lists nothing
// while every W holds the log's first timepoint: its bytes stay as they were
// after the first pairs however many pairs of Q and P come. Then events far
// ahead make the log's span outgrow W = largest - 3 and then largest - 2,
// each listing again what lies within it (an edge count): the first of them
// holds P at 1, whose body holds (no Q before 10), and after the second
// the first holds only timepoints of Q and P together, where a W that still
// holds the log's start finds P at 0.
TEST(KeptState, KeyedGapsOfWindowsThatHoldTheWholeLogListNothingUntilTheSpanOutgrowsThem) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::vector<Condition> conds;
  for (std::int64_t k = 0; k < 4; ++k)
    conds.push_back(
        formerly(and_(pred("P"), not_(formerly(pred("Q", {arg("n", lng(1))}), within(5)))), within(kMax - k)));
  std::vector<const Condition*> asked;
  for (const Condition& c : conds) asked.push_back(&c);
  Program program;
  LogIndex index;
  Trace log;
  std::vector<int> held(conds.size(), 0);
  const detail::KeptStores& kept = program.state().kept;
  auto push = [&](const char* action, std::int64_t ts) {
    log.push(test_fixtures::trace_of({{action, ts, 1}}).events[0]);
    return test_fixtures::agrees_at_newest(program, index, log, asked, held);
  };
  ASSERT_TRUE(push("P", 0));
  ASSERT_TRUE(push("P", 1));
  std::size_t early = 0;
  for (std::int64_t ts = 10; ts < 160; ++ts) {
    ASSERT_TRUE(push("Q", ts)) << "at " << ts;
    ASSERT_TRUE(push("P", ts)) << "at " << ts;
    if (ts == 20) early = kept.keyed_gaps.bytes();
  }
  EXPECT_LE(kept.keyed_gaps.bytes(), early);
  EXPECT_EQ(kept.edges.gap_relists, 0u);
  held.assign(conds.size(), 0);
  ASSERT_TRUE(push("Q", kMax - 2));
  EXPECT_EQ(held, (std::vector<int>{1, 1, 1, 1}));
  ASSERT_TRUE(push("P", kMax - 2));
  held.assign(conds.size(), 0);
  ASSERT_TRUE(push("Q", kMax - 1));
  ASSERT_TRUE(push("P", kMax - 1));
  EXPECT_EQ(held, (std::vector<int>{2, 2, 2, 0}));
  EXPECT_EQ(kept.edges.gap_relists, 2u);
}

// A keyed gap history of a shape with a W that reaches over the whole log,
// first asked while its other W still holds the first timepoint (nothing
// listed) by both its fields (of both keys), is asked again only once the
// log's span has outgrown that W: it lists again what lies within the reach
// (W + V) from further on (counted), and its summaries still take in what
// came between (an X of key 1 and an A a second after it), which makes the
// whole-log field of key 1 hold.
TEST(KeptState, KeyedGapsListedAgainStillSumWhatLiesBeforeTheReach) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const std::vector<Condition> conds = {
      formerly(and_(pred("P"), formerly(pred("R", {arg("n", lng(1))}), within(5))), within(kMax)),
      formerly(and_(pred("P"), formerly(pred("R", {arg("n", lng(2))}), within(5))), within(30))};
  Program program;
  LogIndex index;
  Trace log;
  const Env bound;
  program.bind_request(&bound);
  std::vector<int> held(conds.size(), 0);
  auto push = [&](const char* action, std::int64_t ts, std::int64_t n) {
    log.push(test_fixtures::trace_of({{action, ts, n}}).events[0]);
  };
  auto agree = [&] {
    const std::size_t now = log.size() - 1;
    for (std::size_t c = 0; c < conds.size(); ++c) {
      const bool want = interpreter::eval::eval_condition(log, now, bound, conds[c]);
      ASSERT_EQ(eval_condition(program, log, index, now, bound, conds[c]), want) << "condition " << c;
      held[c] += want;
    }
  };
  push("R", 0, 1);
  push("R", 0, 2);
  push("P", 20, 0);
  agree();
  push("R", 21, 1);
  push("P", 22, 0);
  for (std::int64_t ts = 100; ts < 110; ++ts) push("Q", ts, 0);
  agree();
  EXPECT_EQ(held, (std::vector<int>{1, 0}));
  EXPECT_EQ(program.state().kept.edges.gap_relists, 1u);
  EXPECT_EQ(program.state().kept.gap_shapes.size(), 1u);
}

// Nested fields `formerly W (R && formerly M (A && [!](formerly V X)))`, as
// lowering writes a nested `formerly` (R: the requester's events, which A
// implies), that differ in W, M and V keep one history of gaps per
// polarity, and answer from the range that starts M before the oldest
// R-timepoint within W. Two principals take turns, and events of a third
// action that R leaves out come between, so that the oldest timepoint
// within W is at times not an R-timepoint and the range starts later;
// windows of 0, of a few steps, one just below the largest Long and the
// largest. Fields whose A does not imply R (another action, or the same
// one of any principal), or whose M is negative or the largest, are of the
// plain shape with R as A. Fields whose X has a
// literal of their own share a keyed history. Under a budget of 0 every
// history is dropped after each call. The range's start is reached (an
// edge count), and the nested fields make three shapes (one keyed by a
// literal of X), whatever the budget.
TEST(KeptState, NestedFieldsThatDifferInTheirWindowsShareTheGapsOfTheirInnerBody) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const auto mine = [](const char* action) { return pred(action, {arg("callerPrincipal", scope({"principal"}))}); };
  const auto relative = [&] { return or_(mine("P"), mine("Q")); };
  const auto marker = [] { return pred("Q", {arg("n", ctx({"key"}))}); };
  std::vector<Condition> conds;
  for (const bool negated : {true, false}) {
    // (Without the negation, no window reaches over the whole log: the
    // history keeps what lies within the longest W + M only.)
    const std::vector<std::int64_t> ws =
        negated ? std::vector<std::int64_t>{0, 2, 6, kMax - 1, kMax} : std::vector<std::int64_t>{0, 2, 6};
    const std::vector<std::int64_t> ms =
        negated ? std::vector<std::int64_t>{0, 3, kMax} : std::vector<std::int64_t>{0, 3, 8};
    for (const std::int64_t w : ws) {
      for (const std::int64_t m : ms) {
        for (const std::int64_t v : {std::int64_t{-1}, std::int64_t{1}, kMax}) {
          Condition inner = formerly(marker(), within(v));
          conds.push_back(
              formerly(and_(relative(),
                            formerly(and_(mine("P"), negated ? not_(std::move(inner)) : std::move(inner)), within(m))),
                       within(w)));
        }
      }
    }
  }
  // X with a literal of the field's own: one keyed history, each node its
  // key (keyed_gaps.cc), whose range start is sought in the log.
  for (const std::int64_t key : {0, 1}) {
    for (const std::int64_t w : {1, 2, 6}) {
      conds.push_back(formerly(
          and_(relative(),
               formerly(and_(mine("P"), not_(formerly(pred("Q", {arg("n", lng(key))}), within(2)))), within(3))),
          within(w)));
    }
  }
  const std::size_t nested = conds.size();
  conds.push_back(
      formerly(and_(relative(), formerly(and_(mine("Z"), not_(formerly(marker(), within(1)))), within(2))), within(3)));
  conds.push_back(formerly(and_(relative(), formerly(and_(mine("P"), not_(formerly(marker(), within(1)))), within(-1))),
                           within(3)));
  // (Any principal's P: not only the requester's events.)
  conds.push_back(
      formerly(and_(relative(), formerly(and_(pred("P"), not_(formerly(marker(), within(1)))), within(2))), within(3)));
  for (const std::size_t budget : {Program::kDefaultKeptBytes, std::size_t{0}}) {
    Program program;
    program.set_kept_bytes(budget);
    LogIndex index;
    Trace log;
    std::uint64_t state = 11;
    std::int64_t ts = 50;
    std::vector<int> held(conds.size(), 0);
    for (int k = 0; k < 120; ++k) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      ts += static_cast<std::int64_t>(state >> 62);
      const char* action = (state >> 40) % 4 == 0 ? "Q" : (state >> 40) % 4 == 1 ? "Z" : "P";
      log.push(
          event_of(action, ts, static_cast<std::int64_t>((state >> 24) % 2), k % 2, (state >> 50) % 3 ? "a" : "b"));
      const std::size_t now = log.size() - 1;
      const Env env = interpreter::eval::request_env(log, now);
      for (std::size_t c = 0; c < conds.size(); ++c) {
        const bool expected = interpreter::eval::eval_condition(log, now, env, conds[c]);
        ASSERT_EQ(eval_condition(program, log, index, now, env, conds[c]), expected)
            << "condition " << c << " after " << k + 1 << " events, budget " << budget;
        held[c] += expected;
      }
    }
    const auto& kept = program.state().kept;
    // (Under a budget of 0 the shapes' histories, kept for W that reach
    // over the whole log, are dropped, and the nodes keep their own.)
    if (budget != 0) {
      EXPECT_GT(kept.edges.gap_middle_windows, 0u);
    }
    EXPECT_EQ(std::ranges::count_if(kept.gap_shapes, [](const auto& s) { return s.second.nested; }), 3)
        << "budget " << budget;
    // Windows between the extremes hold at some calls only.
    std::size_t between = 0;
    for (std::size_t c = 0; c < nested; ++c) between += held[c] > 0 && held[c] < 120;
    EXPECT_GE(between, nested / 2) << "budget " << budget;
  }
}

// Nested fields whose W + M lies at or past the largest Long answer as the
// fields whose W reaches over the whole log, from their shape's gaps, while
// W holds the log's first timepoint, or the range from M before the oldest
// R-timepoint within W does; else they are left to scans of their own. The
// log: events from
// half the least Long on, then from half the largest on, a second apart,
// so that the first ones leave W (a few seconds below the largest Long)
// one by one; A (the requester's P) holds in the first part only, so that
// a field that kept answering from what B did there would hold where the
// reference does not. W + M lies below, at and past the largest Long, and
// at it alone in a program of its own.
TEST(KeptState, NestedFieldsWhoseWindowsSumPastTheLargestLongAnswerAsWholeWhileWHoldsTheFirstTimepoint) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const auto mine = [](const char* action) { return pred(action, {arg("callerPrincipal", scope({"principal"}))}); };
  struct Case {
    std::vector<std::int64_t> ws, ms;
    bool range;  // whether the range's clause is reached in the second part
  };
  // (The second: a W + M of exactly the largest Long, alone, so that no
  // other field's window lists what it needs.)
  const Case cases[] = {{{kMax - 3, kMax - 10, kMax}, {0, 3, 10}, true}, {{kMax - 3}, {3}, false}};
  for (const Case& t : cases) {
    std::vector<Condition> conds;
    for (const bool negated : {true, false}) {
      for (const std::int64_t w : t.ws) {
        for (const std::int64_t m : t.ms) {
          for (const std::int64_t v : {1, 4}) {
            Condition inner = formerly(pred("Q"), within(v));
            conds.push_back(formerly(
                and_(or_(mine("P"), mine("Q")),
                     formerly(and_(mine("P"), negated ? not_(std::move(inner)) : std::move(inner)), within(m))),
                within(w)));
          }
        }
      }
    }
    Program program;
    LogIndex index;
    Trace log;
    std::uint64_t early = 0;  // the edge's visits over the first part
    for (int k = 0; k < 60; ++k) {
      const bool first = k < 24;
      const char* action = first ? (k % 3 == 0 ? "Q" : k % 3 == 1 ? "P" : "Z") : (k % 2 == 0 ? "Q" : "Z");
      const std::int64_t ts = first ? std::numeric_limits<std::int64_t>::min() / 2 + k : kMax / 2 + (k - 24);
      log.push(event_of(action, ts, 0, 0, k % 4 == 3 ? "b" : "a"));
      const std::size_t now = log.size() - 1;
      const Env env = interpreter::eval::request_env(log, now);
      for (std::size_t c = 0; c < conds.size(); ++c) {
        ASSERT_EQ(eval_condition(program, log, index, now, env, conds[c]),
                  interpreter::eval::eval_condition(log, now, env, conds[c]))
            << "condition " << c << " of " << conds.size() << " after " << k + 1 << " events";
      }
      if (first) early = program.state().kept.edges.gap_whole_reaches;
    }
    const auto& kept = program.state().kept;
    // (In the second part, no W below the largest Long holds the first
    // timepoint: the range from M before the oldest R-timepoint does, while
    // that lies within M of the first.)
    EXPECT_GT(early, 0u);
    if (t.range) {
      EXPECT_GT(kept.edges.gap_whole_reaches, early);
    }
    EXPECT_EQ(std::ranges::count_if(kept.gap_shapes, [](const auto& s) { return s.second.nested; }), 2);
  }
}

// `formerly` and `since` whose windows saturate (they hold every timepoint
// at or before now, however far back) keep, over a log whose clock jumps
// back and ahead, one deciding timepoint (per binding set): the one with
// the smallest timestamp. In every mode, alone or sharing their history
// with a field of a shorter window asked from event 60 on (which makes it
// start again and keep every deciding timepoint), under the default budget
// and under none (every history dropped after each call and taken in
// again), they answer as the reference does; the program of the saturating
// fields alone keeps no more at the 600th event than at the 150th. The
// clock steps by 0 to 3 seconds for 40 events, then each event lies up to
// 40 seconds before or after a clock that goes on stepping, one in twenty
// 500 seconds ahead of it.
TEST(KeptState, HistoriesOfSaturatingWindowsKeepTheirLeastTimestamp) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const auto fields = [](std::int64_t w) {
    const auto p = [](auto n) { return pred("P", {arg("n", n)}); };
    const auto q = [](auto n) { return pred("Q", {arg("n", n)}); };
    return std::vector<Condition>{
        formerly(and_(pred("P"), not_(formerly(pred("Q"), within(2)))), within(w)),
        formerly(p(lng(1)), within(w)),
        // Non-empty, matching, and `since` in both modes, with an lhs that
        // reads the anchor's binding and one that does not.
        exists(binder("v", {"Long"}), formerly(p(var("v")), within(w))),
        exists(binder("v", {"Long"}), and_(formerly(p(var("v")), within(w)), q(var("v")))),
        since(not_(q(lng(2))), p(lng(1)), within(w)),
        exists(binder("v", {"Long"}), and_(since(not_(q(var("v"))), p(var("v")), within(w)), pred("Q"))),
        exists(binder("v", {"Long"}), and_(since(not_(q(lng(2))), p(var("v")), within(w)), q(var("v")))),
    };
  };
  const std::vector<Condition> saturating = fields(kMax);
  std::vector<Condition> shared = saturating;
  for (Condition& c : fields(5)) shared.push_back(std::move(c));
  struct Row {
    const char* name;
    const std::vector<Condition>* conds;
    std::size_t budget;
  };
  const Row rows[] = {
      {"saturating", &saturating, Program::kDefaultKeptBytes},
      {"saturating, no budget", &saturating, 0},
      {"a shorter window comes to share", &shared, Program::kDefaultKeptBytes},
      {"a shorter window comes to share, no budget", &shared, 0},
  };
  for (const Row& row : rows) {
    const std::vector<Condition>& conds = *row.conds;
    Program program;
    program.set_kept_bytes(row.budget);
    LogIndex index;
    Trace log;
    std::uint64_t state = 5;
    std::int64_t clock = 1000;
    std::vector<int> held(conds.size(), 0);
    std::size_t early_bytes = 0, late_bytes = 0;
    for (int k = 0; k < 600; ++k) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      clock += static_cast<std::int64_t>(state >> 62);
      std::int64_t ts = clock;
      if (k >= 40) ts += (state >> 20) % 20 == 0 ? 500 : static_cast<std::int64_t>((state >> 24) % 81) - 40;
      log.push(event_of((state >> 40) % 3 == 0 ? "Q" : "P", ts, static_cast<std::int64_t>((state >> 32) % 3), 0, "a"));
      const std::size_t now = log.size() - 1;
      const Env env = interpreter::eval::request_env(log, now);
      // The reference's nested scans cost the square of the log: after
      // every event early, then one in 25.
      const bool checked = k < 200 || k % 25 == 0;
      for (std::size_t c = 0; c < conds.size(); ++c) {
        if (c >= saturating.size() && k < 60) continue;
        const bool answer = eval_condition(program, log, index, now, env, conds[c]);
        if (!checked) continue;
        const bool expected = interpreter::eval::eval_condition(log, now, env, conds[c]);
        ASSERT_EQ(answer, expected) << row.name << ": condition " << c << " after " << k + 1 << " events";
        held[c] += expected;
      }
      if (k >= 100 && k < 150) early_bytes = std::max(early_bytes, program.kept_bytes());
      if (k >= 550) late_bytes = std::max(late_bytes, program.kept_bytes());
    }
    for (std::size_t c = 0; c < conds.size(); ++c) {
      EXPECT_GT(held[c], 0) << row.name << ": condition " << c << " never holds";
      EXPECT_LT(held[c], 220) << row.name << ": condition " << c << " always holds";
    }
    if (row.conds == &saturating && row.budget != 0) {
      EXPECT_LE(late_bytes, early_bytes) << row.name;
    }
  }
}

// Fields whose windows reach as far back as the log's timestamps lie apart
// hold what a saturating one holds at every call, so, sharing a history
// with one (kMax seconds, the others a few seconds short of it), they keep
// its least entries too: one history of the window alone (its body not
// keyed, a `formerly` under it), and one keyed by the literal of a negated
// predicate, over a clock that jumps back and
// ahead (as in the test above), keep no more at the 600th event than at
// the 150th. One event at the 400th, far behind every other (its distance
// to now saturates), puts the span beyond the shorter windows: from then
// on they no longer hold it, the history takes in every entry again (its
// bytes grow) and every answer stays the reference's.
TEST(KeptState, HistoriesOfWindowsThatReachOverTheWholeLogKeepTheirLeastTimestamp) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  const auto fields = [](bool keyed) {
    std::vector<Condition> out;
    for (const std::int64_t short_by : {0, 1, 25}) {
      if (!keyed)
        out.push_back(exists(
            binder("v", {"Long"}),
            and_(formerly(pred("P", {arg("n", var("v"))}), within(kMax - short_by)), pred("Q", {arg("n", var("v"))}))));
      for (const std::int64_t key : {0, 1}) {
        if (keyed)
          out.push_back(formerly(and_(pred("P"), not_(pred("P", {arg("n", lng(key))}))), within(kMax - short_by)));
      }
    }
    return out;
  };
  struct Row {
    const char* name;
    bool keyed;
    bool far_behind;
  };
  const Row rows[] = {
      {"window", false, false},
      {"window + literal", true, false},
      {"window, an event far behind", false, true},
      {"window + literal, an event far behind", true, true},
  };
  for (const Row& row : rows) {
    const std::vector<Condition> conds = fields(row.keyed);
    Program program;
    LogIndex index;
    Trace log;
    std::uint64_t state = 5;
    std::int64_t clock = 1000;
    std::vector<int> held(conds.size(), 0);
    std::size_t early_bytes = 0, late_bytes = 0;
    for (int k = 0; k < 600; ++k) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      clock += static_cast<std::int64_t>(state >> 62);
      std::int64_t ts = clock;
      if (k >= 40) ts += (state >> 20) % 20 == 0 ? 500 : static_cast<std::int64_t>((state >> 24) % 81) - 40;
      const bool far = row.far_behind && k == 400;  // a P of n 2: the body holds for every key
      log.push(event_of(!far && (state >> 40) % 3 == 0 ? "Q" : "P", far ? kMin + 7 : ts,
                        far ? 2 : static_cast<std::int64_t>((state >> 32) % 3), 0, "a"));
      const std::size_t now = log.size() - 1;
      const Env env = interpreter::eval::request_env(log, now);
      for (std::size_t c = 0; c < conds.size(); ++c) {
        const bool answer = eval_condition(program, log, index, now, env, conds[c]);
        const bool expected = interpreter::eval::eval_condition(log, now, env, conds[c]);
        ASSERT_EQ(answer, expected) << row.name << ": condition " << c << " after " << k + 1 << " events";
        held[c] += expected;
      }
      if (k >= 100 && k < 150) early_bytes = std::max(early_bytes, program.kept_bytes());
      if (k >= 550) late_bytes = std::max(late_bytes, program.kept_bytes());
    }
    for (std::size_t c = 0; c < conds.size(); ++c) {
      EXPECT_GT(held[c], 0) << row.name << ": condition " << c << " never holds";
    }
    if (row.far_behind) {
      EXPECT_GT(late_bytes, 2 * early_bytes) << row.name;
    } else {
      EXPECT_LE(late_bytes, early_bytes) << row.name;
    }
  }
}

// Once the clock goes back, a saturating `formerly` kept on the monotone
// log before keeps the first timepoint where its body held as its least
// entry; the newest anchor a `since` kept does not have the least
// timestamp, so its history starts again. Each field is asked after every
// event: P, or a neutral R, at the timestamps given, the last one late.
TEST(KeptState, ASaturatingHistoryKeptOnAMonotoneLogCarriesItsFirstTimepointOver) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Row {
    const char* name;
    Condition cond;
    std::vector<std::pair<const char*, std::int64_t>> events;
    bool expected;  // at the last event
  };
  const Row rows[] = {
      {"formerly, first P before the late now",
       formerly(pred("P"), within(kMax)),
       {{"P", 10}, {"P", 20}, {"R", 15}},
       true},
      {"formerly, first P after the late now",
       formerly(pred("P"), within(kMax)),
       {{"R", 10}, {"P", 20}, {"R", 15}},
       false},
      {"since, the older anchor before the late now",
       since(not_(pred("Q")), pred("P"), within(kMax)),
       {{"P", 10}, {"P", 20}, {"R", 15}},
       true},
  };
  for (const Row& row : rows) {
    Program program;
    LogIndex index;
    Trace log;
    bool answer = false;
    for (const auto& [action, ts] : row.events) {
      log.push(event_of(action, ts, 0, 0, "a"));
      const std::size_t now = log.size() - 1;
      const Env env = interpreter::eval::request_env(log, now);
      answer = eval_condition(program, log, index, now, env, row.cond);
      ASSERT_EQ(answer, interpreter::eval::eval_condition(log, now, env, row.cond)) << row.name << " at " << now;
    }
    EXPECT_EQ(answer, row.expected) << row.name;
  }
}

// Made again while the budget drops it, on a clock that runs back, a
// saturating history starts at the call: nothing before lies within its
// window. Once the clock has caught up with what it left out, it is made
// whole, and answers the calls after without a scan.
TEST(KeptState, ASaturatingHistoryStartedAtACallIsMadeWholeOnceTheClockCatchesUp) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const Condition cond = formerly(and_(pred("P"), not_(formerly(pred("Q"), within(0)))), within(kMax));
  Program program;
  LogIndex index;
  Trace log;
  auto call = [&] {
    const std::size_t now = log.size() - 1;
    const Env env = interpreter::eval::request_env(log, now);
    ASSERT_EQ(eval_condition(program, log, index, now, env, cond),
              interpreter::eval::eval_condition(log, now, env, cond))
        << "at " << now;
  };
  // Backwards, with nothing kept between calls.
  program.set_kept_bytes(0);
  for (std::int64_t ts = 1000; ts > 900; ts -= 10) {
    log.push(event_of("P", ts, 0, 0, "a"));
    call();
  }
  program.set_kept_bytes(std::size_t{1} << 20);
  for (std::int64_t ts = 890; ts > 800; ts -= 10) {
    log.push(event_of("R", ts, 0, 0, "a"));
    call();
  }
  // Forward again, past where it began.
  for (std::int64_t ts = 810; ts < 1100; ts += 10) {
    log.push(event_of("R", ts, 0, 0, "a"));
    call();
  }
  const Work before = program.work();
  for (std::int64_t ts = 1100; ts < 1400; ts += 10) {
    log.push(event_of("R", ts, 0, 0, "a"));
    call();
  }
  EXPECT_EQ((program.work() - before).kept_refused, 0U);
}

// A history of gaps kept for the shorter windows of the fields asked so far
// has skipped what lies beyond them; when a field with a longer outer or
// inner window comes, it starts again, also when a field's outer window
// reaching over the whole log (whose answers need no suffix maxima) is
// asked beside the short one. The fields with short windows are asked after
// every event, the other one after the last only.
TEST(KeptState, AGapHistoryStartsAgainForALongerWindow) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Row {
    const char* name;
    std::vector<std::pair<const char*, std::int64_t>> events;  // action and timestamp
    std::int64_t outer, inner;                                 // of the field asked last
    bool whole;  // whether a field over the whole log is asked with the short one
  };
  const Row rows[] = {
      {"a longer outer window reaches an A without X before it", {{"P", 0}, {"Q", 3}, {"P", 3}}, 10, 0, false},
      {"a longer inner window reaches an X before an A", {{"Q", 0}, {"P", 5}}, 1, 10, false},
      {"a longer outer window beside the whole log's reaches an A without X before it",
       {{"P", 0}, {"Q", 3}, {"P", 3}},
       10,
       0,
       true},
  };
  for (const Row& row : rows) {
    const Condition early = formerly(and_(pred("P"), not_(formerly(pred("Q"), within(0)))), within(1));
    const Condition whole = formerly(and_(pred("P"), not_(formerly(pred("Q"), within(0)))), within(kMax));
    const Condition later = formerly(and_(pred("P"), not_(formerly(pred("Q"), within(row.inner)))), within(row.outer));
    Program program;
    LogIndex index;
    Trace log;
    for (const auto& [action, ts] : row.events) {
      log.push(event_of(action, ts, 0, 0, "a"));
      const std::size_t now = log.size() - 1;
      const Env env = interpreter::eval::request_env(log, now);
      ASSERT_EQ(eval_condition(program, log, index, now, env, early),
                interpreter::eval::eval_condition(log, now, env, early))
          << row.name << ", at " << ts;
      if (row.whole) {
        ASSERT_EQ(eval_condition(program, log, index, now, env, whole),
                  interpreter::eval::eval_condition(log, now, env, whole))
            << row.name << ", at " << ts;
      }
    }
    const std::size_t now = log.size() - 1;
    const Env env = interpreter::eval::request_env(log, now);
    EXPECT_EQ(eval_condition(program, log, index, now, env, later),
              interpreter::eval::eval_condition(log, now, env, later))
        << row.name;
  }
}

// Clocks that go back, for the gap histories' tests: one event in four
// after the first 20 late by up to 40, one step back by 50 at the middle,
// or one event in two 20 ahead.
enum class SteppingClock { Late, StepBack, Interleaved };

// The timestamp of the k-th of `events` events, due at `ts`, on `clock`
// (`state` draws how late).
std::int64_t stepping_at(SteppingClock clock, std::int64_t ts, int k, int events, std::uint64_t state) {
  switch (clock) {
    case SteppingClock::Late:
      return k >= 20 && (state >> 20) % 4 == 0 ? ts - static_cast<std::int64_t>((state >> 40) % 41) : ts;
    case SteppingClock::StepBack: return k >= events / 2 ? ts - 50 : ts;
    case SteppingClock::Interleaved: return k % 2 == 1 ? ts + 20 : ts;
  }
  return ts;
}

// The histories the program's fields keep of their own.
std::size_t own_histories(Program& program) {
  std::size_t own = 0;
  for (const auto& store : program.state().kept.histories) own += store.size();
  return own;
}

// Over clocks that go back, fields `formerly W (P && [!](formerly V Q))`
// that differ in V (and in W, some reaching over the whole log) share one
// history of their body's gaps per negation, and keep none of their own:
// the least stamped A-timepoints answer the whole log's fields; the runs of
// the window's stretches, or a walk down the entries on a clock of many
// stretches, the others; and, kept nothing between calls, a scan below the
// first timepoint kept. Every field's decision is the reference's after
// every event, and each row reaches the edges it is there for.
TEST(KeptState, GapsThatDifferInTheirInnerWindowShareOneHistoryOnClocksThatGoBack) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::vector<Condition> conds;
  for (const bool negated : {true, false}) {
    for (const std::int64_t outer : {kMax, std::int64_t{30}, std::int64_t{60}}) {
      for (const std::int64_t inner : {0, 3, 8, 15}) {
        Condition held = formerly(pred("Q"), within(inner));
        if (negated) held = not_(std::move(held));
        conds.push_back(formerly(and_(pred("P"), std::move(held)), within(outer)));
      }
    }
  }
  // And shapes whose W all reach over the whole log: their timepoints
  // stamped after the least under every V are passed by a search.
  for (const bool negated : {true, false}) {
    for (const std::int64_t inner : {0, 3, 8, 15}) {
      Condition held = formerly(pred("Q"), within(inner));
      if (negated) held = not_(std::move(held));
      conds.push_back(formerly(and_(pred("R"), std::move(held)), within(kMax)));
    }
  }
  std::vector<const Condition*> roots;
  for (const Condition& c : conds) roots.push_back(&c);
  using Clock = SteppingClock;
  struct Row {
    const char* name;
    Clock clock;
    bool dropped;  // nothing kept between calls
    // Whether the log's span outgrows a W after the log stops being
    // monotone, and whether the window has more stretches than the runs
    // serve.
    bool relists, walks;
  };
  const Row rows[] = {
      {"late", Clock::Late, false, false, true},
      {"a step back", Clock::StepBack, false, false, false},
      {"two clocks", Clock::Interleaved, false, true, true},
      {"late, dropped after every call", Clock::Late, true, false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Program program;
    if (row.dropped) program.set_kept_bytes(0);
    LogIndex index;
    Trace log;
    std::uint64_t state = 11;
    std::int64_t ts = 0;
    std::vector<int> holds(roots.size(), 0);
    constexpr int kEvents = 200;
    for (int k = 0; k < kEvents; ++k) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      ts += static_cast<std::int64_t>(state >> 61);
      const std::int64_t at = stepping_at(row.clock, ts, k, kEvents, state);
      const char* action = (state >> 33) % 3 == 0 ? "Q" : ((state >> 33) % 3 == 1 ? "P" : "R");
      log.push(event_of(action, at, 0, 0, "a"));
      ASSERT_TRUE(test_fixtures::agrees_at_newest(program, index, log, roots, holds)) << "after " << k + 1 << " events";
    }
    const Edges& edges = program.state().kept.edges;
    EXPECT_GT(edges.gap_timed_least, 0u);
    if (row.dropped) {
      EXPECT_GT(edges.gap_timed_scans_below, 0u);
      continue;
    }
    EXPECT_EQ(edges.gap_relists > 0, row.relists);
    EXPECT_GT(edges.gap_timed_runs, 0u);
    EXPECT_EQ(edges.gap_timed_walks > 0, row.walks);
    EXPECT_GT(edges.gap_timed_least_skips, 0u);
    EXPECT_EQ(own_histories(program), 0u) << "fields kept histories of their own";
    EXPECT_EQ(program.state().kept.gaps.size(), 4u);
  }
}

// Over clocks that go back, fields `formerly W (P && [!](formerly V
// Q{n: L}))` that differ in the literal L (carried by the log or not), in V
// and in W (one reaching over the whole log) share one history per
// negation, and keep none of their own: the A-timepoints with the keys
// whose gap there is within the longest V, the marks of Q by timestamp, the
// least stamped for the whole log's fields. Every field's decision is the
// reference's after every event; each row reaches the edges it is there for
// (a late A-timepoint whose Q were swept from the marks; a walk on a clock
// of many stretches; the scan below the first timepoint kept).
TEST(KeptState, GapsThatDifferInTheLiteralOfTheirInnerBodyShareOneHistoryOnClocksThatGoBack) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::vector<Condition> conds;
  for (const bool negated : {true, false}) {
    for (const std::int64_t outer : {kMax, std::int64_t{30}}) {
      for (const std::int64_t inner : {0, 6}) {
        for (const std::int64_t literal : {1, 2, 3, 9}) {  // (9: carried by no event)
          Condition held = formerly(pred("Q", {arg("n", lng(literal))}), within(inner));
          if (negated) held = not_(std::move(held));
          conds.push_back(formerly(and_(pred("P"), std::move(held)), within(outer)));
        }
      }
    }
  }
  std::vector<const Condition*> roots;
  for (const Condition& c : conds) roots.push_back(&c);
  using Clock = SteppingClock;
  struct Row {
    const char* name;
    Clock clock;
    bool dropped;  // nothing kept between calls
    // Whether windows of a few stretches are answered by their runs, and
    // of many by a walk; whether a late A-timepoint seeks Q below the marks.
    bool runs, walks, below;
  };
  const Row rows[] = {
      {"late", Clock::Late, false, true, true, true},
      {"a step back", Clock::StepBack, false, true, false, false},
      {"two clocks", Clock::Interleaved, false, false, true, false},
      {"late, dropped after every call", Clock::Late, true, false, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Program program;
    if (row.dropped) program.set_kept_bytes(0);
    LogIndex index;
    Trace log;
    std::uint64_t state = 5;
    std::int64_t ts = 0;
    std::vector<int> holds(roots.size(), 0);
    constexpr int kEvents = 300, kFarLate = 250;
    for (int k = 0; k < kEvents; ++k) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      ts += static_cast<std::int64_t>(state >> 62);
      // (And on the late clock a P late by 300.)
      const std::int64_t at =
          stepping_at(row.clock, ts, k, kEvents, state) - (row.clock == Clock::Late && k == kFarLate ? 300 : 0);
      const bool q = (state >> 33) % 2 == 0 && !(row.clock == Clock::Late && k == kFarLate);
      log.push(event_of(q ? "Q" : "P", at, 1 + static_cast<std::int64_t>((state >> 45) % 3), 0, "a"));
      ASSERT_TRUE(test_fixtures::agrees_at_newest(program, index, log, roots, holds)) << "after " << k + 1 << " events";
    }
    // Every field held somewhere but those without the negation of the
    // literal not carried.
    for (std::size_t c = 0; c < roots.size(); ++c) {
      const bool never = conds.size() / 2 <= c && c % 4 == 3;
      EXPECT_EQ(holds[c] == 0, never) << "field " << c;
    }
    const Edges& edges = program.state().kept.edges;
    EXPECT_GT(edges.gap_keyed_timed, 0u);
    if (row.dropped) {
      EXPECT_GT(edges.gap_timed_scans_below, 0u);
      continue;
    }
    EXPECT_GT(edges.gap_timed_least, 0u);
    EXPECT_EQ(edges.gap_timed_runs > 0, row.runs);
    EXPECT_EQ(edges.gap_timed_walks > 0, row.walks);
    EXPECT_TRUE(!row.below || edges.gap_keyed_marks_below > 0);
    EXPECT_EQ(own_histories(program), 0u) << "fields kept histories of their own";
    EXPECT_EQ(program.state().kept.keyed_gaps.size(), 2u);
  }
}

// Fields of literals the log carries are distinct conditions whose matches
// the log holds: over a clock that goes back, what their shared history
// takes in per A-timepoint is its keys whose Q the longest V before it
// holds, and what a call reads beyond a lookup is the A-timepoints within
// its window where its own key has a gap that does not make its body hold
// under its V (and the runs of the window's stretches; over more
// stretches, those outside the window from its oldest timepoint on). So
// too for fields of one literal that differ in V, whose shared history
// keeps their gaps (gaps.cc, G7). Under the negation and without, of a W
// that is listed and one that reaches over the whole log: each call's
// reads are bounded so, the entries added by what the log holds, and every
// timepoint is taken in once per history, not per field (fields with
// histories of their own would scan it once each).
TEST(KeptState, GapsOfCarriedLiteralsCostWhatTheirWindowsHoldOfTheirKeys) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kOuter = 30, kNoGap = -1;
  constexpr int kMostLiterals = 8;
  struct Row {
    const char* name;
    std::int64_t literals;
    std::vector<std::int64_t> inners;
    bool keyed;
  };
  const Row rows[] = {
      {"eight literals", 8, {6}, true},
      {"one literal, two inner windows", 1, {2, 6}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::int64_t longest = row.inners.back();
    struct Field {
      Condition cond;
      bool negated;
      std::int64_t outer, literal, inner;
    };
    std::vector<Field> fields;
    for (const bool negated : {true, false}) {
      for (const std::int64_t outer : {kMax, kOuter}) {
        for (std::int64_t literal = 1; literal <= row.literals; ++literal) {
          for (const std::int64_t inner : row.inners) {
            Condition held = formerly(pred("Q", {arg("n", lng(literal))}), within(inner));
            if (negated) held = not_(std::move(held));
            fields.push_back(
                Field{formerly(and_(pred("P"), std::move(held)), within(outer)), negated, outer, literal, inner});
          }
        }
      }
    }
    Program program;
    LogIndex index;
    Trace log;
    // gaps[j][n]: the gap of key n at the A-timepoint j, when at most the
    // longest V (brute force).
    std::vector<std::array<std::int64_t, kMostLiterals + 1>> gaps;
    std::vector<bool> required;
    std::vector<std::int64_t> stamps, literals;  // of each event; literals: a Q's n, else 0
    std::uint64_t state = 3, shadows = 0, reached = 0;
    std::int64_t ts = 0;
    constexpr int kEvents = 400;
    for (int k = 0; k < kEvents; ++k) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      ts += static_cast<std::int64_t>(state >> 62);
      // One event in four late by up to 40, after the first twenty.
      const std::int64_t at =
          ts - (k >= 20 && (state >> 20) % 4 == 0 ? static_cast<std::int64_t>((state >> 40) % 41) : 0);
      const bool q = (state >> 33) % 2 == 0;
      const std::int64_t n = 1 + static_cast<std::int64_t>((state >> 45) % static_cast<std::uint64_t>(row.literals));
      log.push(event_of(q ? "Q" : "P", at, n, 0, "a"));
      const std::size_t now = log.size() - 1;
      stamps.push_back(at);
      literals.push_back(q ? n : 0);
      std::array<std::int64_t, kMostLiterals + 1> gap;
      gap.fill(kNoGap);
      for (std::size_t m = 0; m <= now && !q; ++m) {
        auto& g = gap[static_cast<std::size_t>(literals[m])];
        if (literals[m] != 0 && stamps[m] <= at && at - stamps[m] <= longest && (g == kNoGap || at - stamps[m] < g))
          g = at - stamps[m];
      }
      gaps.push_back(gap);
      required.push_back(!q);
      for (const std::int64_t g : gap) shadows += g != kNoGap;
      const Env env = interpreter::eval::request_env(log, now);
      for (const Field& field : fields) {
        // (The first field of each negation takes in the new event for its
        // history; the others only answer.)
        const bool takes_in = field.outer == kMax && field.literal == 1 && field.inner == row.inners.front();
        const std::uint64_t before = program.work().entries_read;
        ASSERT_EQ(eval_condition(program, log, index, now, env, field.cond),
                  interpreter::eval::eval_condition(log, now, env, field.cond))
            << "after " << k + 1 << " events";
        if (takes_in) continue;
        // The A-timepoints kept for the field's key (with the negation
        // all, without it those where it has a gap) from the oldest within
        // W on, whose gap does not make its body hold under V, or that lie
        // outside W (a walk down a window of more stretches than the runs
        // serve passes them).
        std::uint64_t own = 0;
        bool reached_window = false;
        for (std::size_t j = 0; j <= now; ++j) {
          const std::int64_t then = stamps[j], g = gaps[j][static_cast<std::size_t>(field.literal)];
          const bool within = then <= at && (field.outer == kMax || at - then <= field.outer);
          reached_window = reached_window || within;
          const bool holds = field.negated != (g != kNoGap && g <= field.inner);
          own += reached_window && required[j] && (field.negated || g != kNoGap) && (!within || !holds);
        }
        const std::uint64_t read = program.work().entries_read - before;
        reached += read > 2;
        // (Twice: with the negation, the walk to the first entry within W
        // is made once per window and call, by the first field to ask.)
        EXPECT_LE(read, 2 + 2 * (4 + own)) << "after " << k + 1 << " events";
      }
    }
    // Calls that went down entries beyond a lookup and the runs.
    EXPECT_GT(reached, 0u);
    const detail::KeptStores& kept = program.state().kept;
    EXPECT_EQ(kept.edges.gap_keyed_timed > 0, row.keyed);
    std::size_t own = 0;
    for (const auto& store : kept.histories) own += store.size();
    EXPECT_EQ(own, 0u) << "fields kept histories of their own";
    const std::size_t histories = row.keyed ? kept.keyed_gaps.size() : kept.gaps.size();
    EXPECT_EQ(histories, 2u);
    // Each timepoint taken in about once per history (a candidate of P or
    // Q, and again when its history went timed), and per A-timepoint an
    // entry, a least stamped one and its keys with a gap, per Q a mark.
    EXPECT_LE(program.work().scanned, 3 * kEvents * histories);
    EXPECT_LE(program.work().entries_added, (3 * kEvents + 2 * shadows) * histories);
  }
}

// Aggregates that differ only in their window share their kept matches, and
// so do those that differ only in the names of their bound variables; a
// different body, free variable or binder list makes its own. Only a `tp` of
// a for-binder at the top of the body makes projections of distinct
// timepoints distinct.
TEST(KeptState, ShapesAreSharedExactlyWhenOnlyWindowsAndBoundNamesDiffer) {
  using detail::shared_shape;
  auto shape = [](const Condition& cmp_node, std::vector<std::string> free = {}) {
    const auto& c = std::get<extension::temporal::ConditionKind::Comparison>(cmp_node.kind.v);
    return shared_shape(*c.lhs.get_if<extension::temporal::Term::Agg>()->agg, free);
  };
  auto counted = [](const char* t, Condition body, std::int64_t w) {
    return cmp(count({binder(t)}, formerly(and_(std::move(body), tp(t)), within(w))), CmpOp::Gt, lng(0));
  };
  const auto base = shape(counted("t", pred("P"), 5));
  ASSERT_TRUE(base.has_value());
  EXPECT_TRUE(base->disjoint);
  EXPECT_EQ(shape(counted("t", pred("P"), 500)), base);
  EXPECT_EQ(shape(counted("u$1", pred("P"), 5)), base);
  EXPECT_NE(shape(counted("t", pred("Q"), 5)), base);
  EXPECT_NE(shape(counted("t", pred("P", {arg("n", lng(1))}), 5)), base);
  EXPECT_NE(shape(counted("t", pred("P", {arg("n", var("x"))}), 5), {"x"}),
            shape(counted("t", pred("P", {arg("n", var("y"))}), 5), {"y"}));
  auto by_value = [](Condition body) {
    return cmp(count({binder("v", {"Long"}), binder("t")}, formerly(std::move(body), within(5))), CmpOp::Gt, lng(0));
  };
  const auto no_tp = shape(by_value(pred("P", {arg("n", var("v"))})));
  const auto other_tp = shape(by_value(and_(pred("P", {arg("n", var("v"))}), tp("s"))));
  ASSERT_TRUE(no_tp && other_tp);
  EXPECT_FALSE(no_tp->disjoint);
  EXPECT_FALSE(other_tp->disjoint);
  EXPECT_NE(no_tp, other_tp);
}

// A window's cursor over shared matches, moved from one set of runs to the
// next (ends forward and back, runs that part, merge, move apart, none),
// against a direct count of each set. The matches: no match at timepoints
// 3 and 7; at any other timepoint k, the values k mod 3 and k mod 4.
TEST(KeptState, WindowCursorMovesTheEndsOfItsRuns) {
  using detail::BSet;
  using detail::SharedMatches;
  using detail::WindowCursor;
  using Runs = std::vector<WindowCursor::Range>;
  const std::string summed = "v";
  auto values_at = [](std::uint32_t k) { return std::vector<std::int64_t>{k % 3, k % 4}; };
  SharedMatches matches;
  matches.start(0, 1);
  for (std::uint32_t k = 0; k < 12; ++k) {
    if (k == 3 || k == 7) continue;
    std::vector<std::int64_t> seen;
    for (std::int64_t v : values_at(k)) {
      if (std::find(seen.begin(), seen.end(), v) != seen.end()) continue;
      seen.push_back(v);
      matches.enter(BSet{{summed, Value::long_value(v)}}, &summed);
    }
    matches.close(k, &summed);
  }
  matches.set_upto(12);
  // The distinct values and their total over the runs.
  auto direct = [&](const Runs& runs) {
    std::vector<std::int64_t> distinct;
    for (const auto& [first, upto] : runs) {
      for (std::uint32_t k = first; k < upto; ++k) {
        if (k == 3 || k == 7) continue;
        for (std::int64_t v : values_at(k)) {
          if (std::find(distinct.begin(), distinct.end(), v) == distinct.end()) distinct.push_back(v);
        }
      }
    }
    std::int64_t total = 0;
    for (std::int64_t v : distinct) total += v;
    return std::pair<std::size_t, std::int64_t>{distinct.size(), total};
  };
  struct Step {
    const char* what;
    Runs runs;
  };
  const Step steps[] = {
      {"a first run", {{2, 6}}},
      {"forward at both ends", {{4, 10}}},
      {"the end back", {{4, 5}}},
      {"the start back", {{0, 5}}},
      {"both back and forth", {{1, 9}}},
      {"a second run after it", {{1, 9}, {10, 11}}},
      {"a run parts in three", {{1, 2}, {4, 5}, {6, 9}}},
      {"a clock stepped back: two runs", {{0, 2}, {8, 11}}},
      {"both runs move forward", {{1, 4}, {9, 12}}},
      {"one run ends, the other grows", {{10, 12}}},
      {"runs that touch", {{5, 8}, {8, 12}}},
      {"no overlap", {{0, 2}}},
      {"no runs", {}},
      {"runs after none", {{1, 3}, {6, 9}}},
      {"everything", {{0, 12}}},
  };
  WindowCursor cursor;
  for (const Step& step : steps) {
    cursor.move(matches, step.runs);
    const auto [distinct, total] = direct(step.runs);
    EXPECT_EQ(cursor.distinct(), distinct) << step.what;
    EXPECT_EQ(cursor.total(), total) << step.what;
  }
}

// Cutting the front of kept matches (least 1, so a cut is due whenever the
// entries have grown by half of what the last cut left): a window counted
// over a range that a cut has since passed is counted afresh, and so is one
// counted before the projections were numbered afresh (once those of the
// entries cut outnumber those kept); per-timepoint counts answer ranges
// from their new first timepoint on. Each step is checked against a direct
// count. The matches: at timepoint k (none where k mod 5 is 3) the values
// 100 + k and k mod 3, each one a projection.
TEST(KeptState, WindowsOverCutMatchesCountAsADirectCount) {
  using detail::BSet;
  using detail::SharedMatches;
  using detail::TimepointCounts;
  using detail::WindowCursor;
  const std::string summed = "v";
  auto has = [](std::uint32_t k) { return k % 5 != 3; };
  auto values_at = [](std::uint32_t k) { return std::vector<std::int64_t>{100 + k, k % 3}; };
  SharedMatches matches;
  TimepointCounts counts;
  matches.start(0, 1);
  counts.start(0);
  std::uint64_t serials = 1;
  auto add_upto = [&](std::uint32_t upto) {
    for (std::uint32_t k = matches.upto(); k < upto; ++k) {
      if (!has(k)) continue;
      for (std::int64_t v : values_at(k)) {
        matches.enter(BSet{{summed, Value::long_value(v)}}, &summed);
        counts.enter(BSet{{summed, Value::long_value(v)}}, &summed);
      }
      matches.close(k, &summed);
      counts.close(k, &summed);
    }
    matches.set_upto(upto);
    counts.set_upto(upto);
  };
  // Over [first, upto): the distinct values and their total, and the
  // values of every timepoint (as per-timepoint counts add them up) and
  // their total.
  struct Direct {
    std::size_t distinct = 0;
    std::int64_t total = 0;
    std::uint64_t all = 0;
    std::int64_t all_total = 0;
  };
  auto direct = [&](std::uint32_t first, std::uint32_t upto) {
    Direct out;
    std::vector<std::int64_t> seen;
    for (std::uint32_t k = first; k < upto; ++k) {
      if (!has(k)) continue;
      for (std::int64_t v : values_at(k)) {
        ++out.all;
        out.all_total += v;
        if (std::find(seen.begin(), seen.end(), v) != seen.end()) continue;
        seen.push_back(v);
        ++out.distinct;
        out.total += v;
      }
    }
    return out;
  };
  struct Step {
    const char* what;
    std::uint32_t upto;                              // the matches added up to here
    std::pair<std::uint32_t, std::uint32_t> before;  // the window counted, then
    std::uint32_t asked;                             // the first timepoint asked
    std::uint32_t from;                              // where the cut leaves the matches
    std::pair<std::uint32_t, std::uint32_t> after;   // the window counted again
  };
  // Each cut goes to the lowest first timepoint asked since the one before
  // (or, for the first, to the one asked).
  const Step steps[] = {
      {"the first cut", 30, {2, 12}, 2, 2, {2, 12}},
      {"a cut to where the last one was asked", 50, {2, 45}, 20, 2, {2, 45}},
      {"a cut past the window's first timepoint", 80, {2, 45}, 75, 20, {20, 70}},
      {"the projections numbered afresh", 140, {76, 100}, 130, 75, {80, 120}},
  };
  WindowCursor cursor;
  for (const Step& step : steps) {
    add_upto(step.upto);
    cursor.move(matches, std::vector<WindowCursor::Range>{step.before});
    matches.asked(step.asked, 1, serials);
    counts.asked(step.asked, 1);
    EXPECT_EQ(matches.from(), step.from) << step.what;
    EXPECT_EQ(counts.from(), step.from) << step.what;
    cursor.move(matches, std::vector<WindowCursor::Range>{step.after});
    const Direct want = direct(step.after.first, step.after.second);
    EXPECT_EQ(cursor.distinct(), want.distinct) << step.what;
    EXPECT_EQ(cursor.total(), want.total) << step.what;
    const auto [all, all_total] = counts.range(step.after.first, step.after.second);
    EXPECT_EQ(all, want.all) << step.what;
    EXPECT_EQ(all_total, want.all_total) << step.what;
  }
  // The last cut kept the projections of timepoints 75 to 139 alone.
  EXPECT_EQ(matches.projections(), direct(75, 140).distinct);
}

}  // namespace
}  // namespace quorrel::engine::fast
