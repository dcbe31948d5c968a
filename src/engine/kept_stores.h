// Every state a program keeps between calls, in stores that share one clock
// and one memory budget; for the files of this folder only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "src/engine/fast_eval.h"
#include "src/engine/gaps.h"
#include "src/engine/histories.h"
#include "src/engine/kept_state.h"
#include "src/engine/since_windows.h"
#include "src/engine/work.h"

namespace quorrel::engine::fast::detail {

// The states kept between calls for a node (an aggregate's window, an
// operator's scan, a history), each keyed by what it belongs to, the log
// and the values of what the node reads (detail::valuation, kept_hash). One
// clock orders the uses of all of them, for trimming to the budget.
struct KeptStores {
  std::uint64_t clock = 0;
  std::size_t budget = Program::kDefaultKeptBytes;
  // The windows of aggregates, each over the matches it shares with the
  // aggregates that differ from it only in their window, and the
  // per-timepoint counts that serve every window of a disjoint shape (see
  // kept_state.h): both keyed by the shape's text (its address in
  // `shape_texts`), the windows by the shape and the window's length (the
  // address in `window_keys`), so that aggregates alike in both move one
  // window. A window that the matches' own index answers (most windows:
  // see windowed.cc) keeps none. Each shape's text maps to the aggregate
  // that met it first, whose where body matches for all of them (so that
  // what its nodes keep, an inner `formerly`'s history, is kept once), and
  // each window to its shape's.
  StateStore<WindowCursor> windows{clock};
  StateStore<SharedMatches> matches{clock};
  std::uint64_t serials = 0;  // of SharedMatches started
  StateStore<StretchCounts> counts{clock};
  std::unordered_map<std::string, const temporal::AggExpr*> shape_texts;
  std::map<std::pair<const std::string*, std::int64_t>, const temporal::AggExpr*> window_keys;
  // The scans of relativized operators, keyed by the operator.
  StateStore<OperatorScan> scans{clock};
  // The kept histories of `formerly` and `since` nodes (F6), one store per
  // HistoryKind. Held in place: states are dropped only between calls, so a
  // history being brought up to date stays where it is while the nodes
  // below it use the stores.
  //
  // A window that saturates holds every timepoint up to now, so a history
  // whose windows all saturate (Run::saturates_all), made again, takes in
  // the whole log (its answer may rest on a timepoint anywhere, or on there
  // being none), while it keeps one entry per binding set at most. Every
  // other state, made again, takes in what its windows hold (or less: see
  // Run::open_history). So such a history is asked for as dropped last
  // (StateStore::get): the budget drops it only once every other state is
  // gone, when such histories alone exceed it.
  using HistoryStore = StateStore<History>;
  std::array<HistoryStore, 3> histories{{HistoryStore(clock), HistoryStore(clock), HistoryStore(clock)}};
  // The shapes of shared histories by text (detail::history_text and the
  // request key numbers): a history's key holds the address of its shape.
  std::unordered_map<std::string, HistoryShape> history_shapes;
  // The same for the histories keyed by a literal argument's value.
  StateStore<KeyedHistory> keyed{clock};
  std::unordered_map<std::string, KeyedShape> keyed_shapes;
  // The same for the histories of gaps (gap_text and the request key
  // numbers).
  StateStore<GapHistory> gaps{clock};
  std::unordered_map<std::string, GapShape> gap_shapes;
  // Those of gap shapes whose nodes differ in X's literals.
  StateStore<KeyedGapHistory> keyed_gaps{clock};
  // The states of relativized `since` operators that differ in their
  // windows (since_windows.cc), by the shape's text (operator_text with
  // those windows as marks, and the request key numbers).
  StateStore<SinceWindowHistory> since_windows{clock};
  std::unordered_map<std::string, SinceWindowShape> since_window_shapes;
  std::deque<SinceWindowNode> since_window_nodes;  // in place: nodes point to theirs
  // The same for root `formerly W0 (A && S)` nodes that differ in W0 and
  // in the window of S (keyed by history_text with that window as a mark);
  // their states are in `since_windows` too.
  std::unordered_map<std::string, FormerlySinceShape> formerly_since_shapes;
  std::unordered_map<const temporal::Condition*, FormerlySinceNode> formerly_since_nodes;

  HistoryStore& history(HistoryKind kind) { return histories[static_cast<std::size_t>(kind)]; }

  // Every store above, once: trimming, the byte count and the work count
  // all read this list, so that a store listed here is trimmed, weighed
  // and counted, and one left out is none of them (the tests of every
  // store's counts show it: work_test.cc).
  template <class Self>
  static auto all_stores(Self& self) {
    return std::tuple_cat(std::tie(self.windows, self.matches, self.counts, self.scans),
                          std::apply([](auto&... store) { return std::tie(store...); }, self.histories),
                          std::tie(self.keyed, self.gaps, self.keyed_gaps, self.since_windows));
  }
  auto stores() { return all_stores(*this); }
  auto stores() const { return all_stores(*this); }

  // Drops kept states, least recently used first, down to the budget.
  void trim() {
    const std::size_t kept = keyed.size() + keyed_gaps.size() + since_windows.size();
    std::apply(
        [&](auto&... store) {
          trim_stores(
              budget, [&](const void* node) { dropped_nodes.insert(node); }, store...);
        },
        stores());
    if (keyed.size() + keyed_gaps.size() + since_windows.size() != kept) ++drops;
  }
  // The nodes (or shapes) of which the budget has dropped a state: the
  // budget holds less than their states take, and a state made again may be
  // dropped again (Run::open_history). As many as the program's nodes.
  std::unordered_set<const void*> dropped_nodes;
  // How many trims have dropped a keyed history, a keyed gap history or a
  // since's windowed state (KeyedShape::LastCall, GapShape::LastCall,
  // SinceWindowShape::LastCall).
  std::uint64_t drops = 0;
  // Adds what the stores have counted to `work`.
  void add_work(Work& work) const {
    std::apply([&](const auto&... store) { (store.add_work(work), ...); }, stores());
  }
  // What they take now, as last accounted.
  std::size_t bytes() const {
    return std::apply([](const auto&... store) { return (std::size_t{0} + ... + store.bytes()); }, stores());
  }
  // Rare edges of the stores' bookkeeping met so far (work.h).
  Edges edges;
};

}  // namespace quorrel::engine::fast::detail
