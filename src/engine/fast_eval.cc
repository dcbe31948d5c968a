// The fast evaluator's entry points and its Program. The evaluator is split
// by mechanism, each file opening with what it does and the facts that make
// its shortcuts exact:
//   hashing.h/.cc      values and binding sets hashed by domain class (F1)
//   bindings.h         binding sets and lists of matching (F2)
//   valuation.h        overlay environments, and the one key by which memo
//                      entries and kept states are found (F3)
//   request_numbers.h  request keys by number, looked up once per request
//   candidates.h/.cc   the timepoints a scan visits (F4)
//   log_index.h/.cc    the log index those candidates come from
//   timestamp_tree.h/.cc  which timepoints lie within a window when the
//                      clock steps (F5)
//   timestamp_order.h/.cc  timestamps in order, with each subtree's lowest
//                      timepoint and summed weights: a window's first
//                      timepoint and count whatever runs it makes
//   node_info.h/.cc    what a node reads, and a predicate's lookups
//   node_table.h       node numbering, per-node data, lookup paths
//   memo.h             the memo tables of one call
//   run.h, run.cc      one call: boolean evaluation, non-emptiness and
//                      matching, and the plain scans (F5)
//   histories.h/.cc    the histories `formerly` and `since` keep (F6)
//   gaps.h/.cc         one history for `formerly W (A && !(formerly V X))`
//                      whatever W and V (G1-G3)
//   keyed.cc           one history for nodes that differ in the literals of
//                      one predicate, keyed by the values carried
//   relativized.h/.cc  the relativized `previous` and `since` schemes
//   since_windows.h/.cc  one state for relativized `since` operators that
//                      differ in their windows, those inside their parts
//                      too (S1-S3), and for a binder's `since` under a
//                      root `formerly` (S4-S5)
//   windowed.cc        aggregates over kept windows (types in kept_state.h)
//   kept_state.h/.cc   the stores of kept states, and the aggregates' windows
//   shapes.h/.cc       the shape texts that sharing keys on: one text per
//                      condition, windows and literals as parameters
//   kept_stores.h      all the stores of a program, under one budget
//   program_state.h    what a Program keeps, one member per concern
//   work.h             the work of calls, counted (not timed)
#include "src/engine/fast_eval.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/assert.h"
#include "src/engine/program_state.h"
#include "src/engine/run.h"
#include "src/engine/shapes.h"
#include "src/engine/timestamp_order.h"

namespace quorrel::engine::fast {

Program::Program() : state_(std::make_unique<State>()) {}
Program::~Program() = default;

std::vector<std::string> Program::request_keys(const temporal::Condition& root) {
  // The relativized operators' parts are evaluated in place of the nodes
  // they stand for; they are counted too, whichever field they belong to.
  std::vector<std::string> keys = state_->info(root).request;
  detail::add_all(keys, state_->operators_reads());
  detail::normalise(keys);
  return keys;
}

void Program::bind_request(const Env* env) { state_->requests.bind(env); }

void Program::set_kept_bytes(std::size_t budget) {
  state_->kept.budget = budget;
  state_->kept.trim();
}

std::size_t Program::kept_bytes() const { return state_->kept.bytes(); }

void Program::set_tuning(const Tuning& tuning) {
  state_->tuning = tuning;
  state_->nodes.set_tuning(tuning);
}

Work Program::work() const {
  Work out = state_->work;
  state_->kept.add_work(out);
  return out;
}

void Program::State::make_class(detail::NodeData& root, const temporal::Condition& c) {
  using Answers = detail::NodeData::Answers;
  root.answers = Answers::Own;
  if (!info(root, c).vars.empty()) return;
  std::optional<std::string> text = detail::shared_text(c, {});
  if (!text) return;
  auto [at, fresh] = answer_classes.try_emplace(std::move(*text));
  AnswerClass& k = at->second;
  if (fresh) {
    k.first_root = &c;
    k.first = &root;
    return;
  }
  if (k.number == kNoClass) {
    // The second field of the text: the first is in the class from now on.
    k.number = static_cast<std::uint32_t>(alike.size());
    alike.push_back(WrittenAlike{.root = k.first_root, .data = k.first, .answer = {}});
    k.first->answers = Answers::Shared;
    k.first->answer_class = k.number;
  }
  root.answers = Answers::Shared;
  root.answer_class = k.number;
}

bool eval_condition(Program& program, const Trace& trace, LogIndex& index, std::size_t i, const Env& env,
                    const temporal::Condition& cond) {
  QUORREL_ASSERT(i < trace.size(), "a timepoint is an index of the trace (index out of range)");
  index.sync(trace);
  Program::State& state = program.state();
  ++state.work.calls;
  state.requests.begin(env);
  detail::NodeData* root = &state.nodes.begin_root(cond);
  // A field written as another is decided through the tree of its class
  // (Program::State::make_class).
  const temporal::Condition* tree = &cond;
  Program::State::Answer* answer = nullptr;
  if (Program::State::WrittenAlike* alike = state.class_of(*root, cond)) {
    tree = alike->root;
    root = alike->data;
    if (state.tuning.share_answers) answer = &alike->answer;
  }
  if (answer && answer->serial == state.requests.serial() && answer->log == index.id() && answer->i == i) {
    // A field written alike decided this timepoint under this request: no
    // state was used, none is to be trimmed.
    state.nodes.end_root();
    ++state.work.answers_shared;
    return answer->holds;
  }
  const std::uint64_t tree_blocks = index.timestamps().blocks_visited() + TimestampOrder::visited();
  bool holds = false;
  {
    // Empty already, unless an earlier call was cut short by a broken
    // invariant: memos hold only within one call.
    state.scratch.clear();
    detail::Run run(state, trace, index, env);
    holds = run.eval_root(*tree, *root, static_cast<std::uint32_t>(i));
    state.nodes.end_root();
  }
  if (answer)
    *answer = Program::State::Answer{.serial = state.requests.serial(), .log = index.id(), .i = i, .holds = holds};
  state.scratch.clear();
  state.work.tree_blocks += index.timestamps().blocks_visited() + TimestampOrder::visited() - tree_blocks;
  // Kept states are dropped only between calls: a call holds references to
  // the ones it works on.
  state.kept.trim();
  return holds;
}

bool eval_condition(const Trace& trace, std::size_t i, const Env& env, const temporal::Condition& cond) {
  Program program;
  LogIndex index;
  return eval_condition(program, trace, index, i, env, cond);
}

}  // namespace quorrel::engine::fast
