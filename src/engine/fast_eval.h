// The fast temporal evaluator: the answers of the reference evaluator
// (src/interpreter/eval.h), bit for bit, at a cost that depends on what a
// condition has to look at rather than on how long the log has grown.
//
// It keeps the reference's two modes (boolean evaluation, occurrence
// matching) and adds a third that the reference spells as "matching is
// non-empty". What it changes is how much work each answer costs:
//   - values hash consistently with domain equality, and binding lists are
//     hash sets (the reference only ever consumes them as sets);
//   - results are memoised per call by (node, timepoint, the values of the
//     node's free variables);
//   - environments are overlays, never copies;
//   - scans visit only the timepoints an index says can match, newest first,
//     and stop at the window's edge when timestamps are monotone;
//   - the relativized `previous` and `since` schemes, recognised through the
//     relativizer's side table, are decided directly from their meaning;
//   - aggregates over `formerly` keep a sliding window between calls (those
//     that differ only in their window share its matches), the relativized
//     schemes keep how far their scan has gone, and `formerly` and `since`
//     keep a history per valuation of what they read (the newest timepoint,
//     or binding set, that decides), so a call costs what the new events
//     cost, and the fields whose conditions differ only in those operators'
//     windows, or in one constant they require, share one; over a log whose timestamps go back they keep every deciding
//     timepoint of the last two windows (and further back by as much as
//     events have come late, and ahead by as much as two clocks have
//     disagreed), and a tree of the timestamps finds the runs of timepoints
//     within a window, and their order the first of them and an aggregate's
//     count, so that neither a late event, nor one far ahead of the clock,
//     nor two clocks that disagree cost the timepoints whose windows they
//     lie outside;
//     what is kept is bounded by a memory budget, the least recently used
//     state dropped first.
// fast_eval.cc lists the files of each mechanism; each states the facts
// its shortcuts rely on.
//
// Thread-safety: a Program and a LogIndex belong to one engine and are used
// by one call at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "src/engine/log_index.h"
#include "src/engine/work.h"
#include "src/event_schema/relativize.h"
#include "src/extension/temporal/ast.h"
#include "src/interpreter/eval.h"
#include "src/interpreter/value.h"

namespace quorrel::engine::fast {

namespace temporal = extension::temporal;
using event_schema::relativize::RelativizedOperator;
using interpreter::Trace;
using interpreter::Value;
using interpreter::eval::Env;

// What the evaluator learns once about the conditions of a set of fields and
// keeps between calls: per-node analyses, the relativized operators of the
// side table, the sliding windows of aggregates and the scans of relativized
// operators (per log, per values of what the node reads). The kept states
// take at most a budget of memory between calls: past it the least recently
// used are dropped, which only costs recomputation when they are needed
// again. Nodes are identified by address, so the conditions must outlive the
// program and stay unchanged.
class Program {
 public:
  static constexpr std::size_t kDefaultKeptBytes = std::size_t{256} << 20;

  Program();
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Registers the side table of a relativized field whose tree is `root`
  // (the root may be a copy of the node the relativizer recorded).
  void add_operators(const temporal::Condition& root, std::span<const RelativizedOperator> operators);

  // The request keys ("context.*", "@*") that evaluating `root` reads,
  // sorted and unique: evaluation under an environment that holds only these
  // of the request's entries gives the same answers.
  std::vector<std::string> request_keys(const temporal::Condition& root);

  // The calls that follow, until the next bind_request, evaluate under
  // `env` (null: under no one environment), which stays unchanged and in
  // place meanwhile: they look each request value up once, for all of
  // them. A call under another environment ends the binding.
  void bind_request(const Env* env);

  // The memory the kept states may take between calls (an estimate of their
  // sizes, with their keys and tables), and what they take now.
  void set_kept_bytes(std::size_t budget);
  std::size_t kept_bytes() const;

  // Thresholds that choose between ways of finding the same answers, each
  // faster at some sizes: tests set them to reach every way whatever the
  // defaults are.
  struct Tuning {
    // How many nodes a program has before its calls follow lookup paths
    // (a smaller node table stays in the caches, where a probe costs less).
    std::uint32_t paths_from = 4096;
    // The most steps of a field's lookup path: a call whose scans look
    // nodes up over and over walks a loop that a longer path would only
    // repeat.
    std::size_t field_path_limit = 64;
    // How many timepoints one answer of LogIndex::keep_from serves, from
    // its own on: the states kept over a log whose timestamps go back
    // move their first timepoint at most this often. Tests set 1, so that
    // it moves on every call even in short logs.
    std::uint32_t keep_from_serves = 64;
    // How much an aggregate's kept counts or matches hold before their
    // front is cut to what its windows ask for (detail::FrontCut): 256
    // timepoints of per-timepoint counts (1 KiB), 256 projection ids of
    // shared matches (1 to 3 KiB), under a page; the backwards row of the
    // clock bench, whose windows hold one timepoint, then cuts once per 256
    // events, and every count, distinct and pairs row of it runs within
    // 0.3% of the instructions it took with no cut. Tests set 1, so that
    // short logs cut too.
    std::uint32_t aggregate_cut_from = 256;
    // Whether a call for a field written as one decided earlier under the
    // same bound request, at the same timepoint, takes its answer
    // (Work::answers_shared). The sharing mode of the differential tool
    // turns it off: it compares the kept state and the work of fields that
    // share it, which a field answered by another's answer does not show.
    bool share_answers = true;
  };
  void set_tuning(const Tuning& tuning);

  // The work done by the calls so far (see work.h).
  Work work() const;

  struct State;
  State& state() { return *state_; }

 private:
  std::unique_ptr<State> state_;
};

// The truth of `cond` at timepoint i of `trace` under `env`, exactly as
// interpreter::eval::eval_condition gives it. `index` is synced first.
bool eval_condition(Program& program, const Trace& trace, LogIndex& index, std::size_t i, const Env& env,
                    const temporal::Condition& cond);

// The same for a one-off evaluation (a fresh program and index).
bool eval_condition(const Trace& trace, std::size_t i, const Env& env, const temporal::Condition& cond);

}  // namespace quorrel::engine::fast
