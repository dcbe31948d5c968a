// What a Program keeps between calls, one member per concern, and the
// analyses of a node that draw on several of them; for the files of this
// folder only.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "src/engine/fast_eval.h"
#include "src/engine/kept_stores.h"
#include "src/engine/memo.h"
#include "src/engine/node_info.h"
#include "src/engine/node_table.h"
#include "src/engine/relativized.h"
#include "src/engine/request_numbers.h"
#include "src/engine/small_vec.h"
#include "src/interpreter/condition_support.h"

namespace quorrel::engine::fast {

struct Program::State {
  detail::NodeTable nodes;          // the nodes met, numbered, with their data
  detail::RequestNumbers requests;  // the request keys read, numbered
  detail::KeptStores kept;          // the states kept between calls
  detail::Operators operators;      // the relativized operators
  detail::RunScratch scratch;       // the memo tables of the call under way (empty between calls)
  Work work;                        // counted by the calls (the kept stores count their own)
  Program::Tuning tuning;
  // The `formerly`, `since` and `exists` nodes that no temporal operator
  // holds (see Run::mark_roots): kept beside the node table, whose lookups a call's
  // lookup path records.
  std::unordered_set<const temporal::Condition*> at_root;
  // The `formerly` and `since` nodes held directly by a node that shares
  // its history, with the holder's shape (Program::State::hold_under).
  std::unordered_map<const temporal::Condition*, const void*> held_under;

  // A node's data, given `d` (the node's, looked up by the caller) when
  // the caller has it: one lookup serves every use a call makes of a node
  // (node_info.cc).
  const detail::NodeInfo& info(const temporal::Condition& c) { return info(nodes.cond(c), c); }
  const detail::NodeInfo& info(const temporal::AggExpr& a) { return info(nodes.agg(a), a); }
  const detail::NodeInfo& info(detail::NodeData& d, const temporal::Condition& c) {
    return d.has_info ? d.info : make_info(d, c);
  }
  const detail::NodeInfo& info(detail::NodeData& d, const temporal::AggExpr& a) {
    return d.has_info ? d.info : make_info(d, a);
  }
  const detail::NodeInfo& make_info(detail::NodeData& d, const temporal::Condition& c);
  const detail::NodeInfo& make_info(detail::NodeData& d, const temporal::AggExpr& a);
  void term_names(const temporal::Term& t, detail::NodeInfo& out);
  const std::string& term_key(const temporal::Term& t);
  detail::PredInfo& pred(const temporal::Predicate& p);
  // The shape of an aggregate (kept once), or none when it has none.
  const std::optional<detail::ShapeOf>& shape(detail::NodeData& d, const temporal::AggExpr& agg);
  // The numbers of an aggregate's request keys.
  const std::vector<std::uint32_t>& request_numbers(detail::NodeData& d, const temporal::AggExpr& a) {
    if (!d.has_numbers) {
      d.request_numbers = requests.numbered(info(d, a).request);
      d.has_numbers = true;
    }
    return d.request_numbers;
  }
  // The length of the window of a `formerly` or `since` node, or of an
  // aggregate's `formerly` body (`within`), kept in the node's data.
  std::int64_t window(detail::NodeData& d, const temporal::WithinClause& within) {
    if (!d.has_window) {
      d.window = interpreter::eval::window_length(within);
      d.has_window = true;
      longest_window = std::max(longest_window, d.window);
    }
    return d.window;
  }
  // The longest window met so far (LogIndex::keep_from's reach).
  std::int64_t longest_window = 0;

  // Fields written alike. Fields whose conditions have one text
  // (detail::shared_text, which is one exactly for structurally equal
  // trees: bound names renamed, spans left out) and no free names mean the
  // same: the truth of a field at i depends on nothing but its text, the
  // log up to i and the request's values. Each text that two fields or more
  // share (a class) is decided through one tree, that of its first field:
  // a call for another field of the class evaluates the first one's in its
  // place, so that the fields keep one set of node states (histories,
  // scans, windows) on every clock, whoever asks (the node table knows
  // nodes by address; each field's own tree would keep its own). A
  // relativized operator of the other field's tree marks a node of that
  // tree, not of the first's; the first's are marked by its own side table,
  // and both trees mean the same with or without one (relativized.cc
  // decides a scheme from what it means). Guarded by
  // Work.FieldsWrittenAlikeKeepOneFieldsStates.
  //
  // A class also keeps the last answer given, with the request serial
  // (RequestNumbers::serial, which stays the same only while one bound
  // request is asked), the log (LogIndex::id) and the timepoint it was
  // given for (past-time: events logged after it do not change it); while
  // Tuning::share_answers is on, a call that finds all three its own takes
  // it (eval_condition), and a request that asks N copies of a field
  // decides it once. A field that shares its text with none reads only its
  // flag (NodeData::answers, in the line of its data that its call reads
  // first). Guarded by Work.FieldsWrittenAlikeDecideOncePerRequest.
  struct Answer {
    std::uint64_t serial = 0;  // none given yet while 0 (serials start at 1)
    std::uint64_t log = 0;
    std::size_t i = 0;
    bool holds = false;
  };
  static constexpr std::uint32_t kNoClass = 0xffffffffU;
  // The number of a text's class (kNoClass while one field has it), and
  // the root and data of its first field.
  struct AnswerClass {
    std::uint32_t number = kNoClass;
    const temporal::Condition* first_root = nullptr;
    detail::NodeData* first = nullptr;
  };
  std::unordered_map<std::string, AnswerClass> answer_classes;
  // A class: the tree that decides it, and its last answer.
  struct WrittenAlike {
    const temporal::Condition* root = nullptr;
    detail::NodeData* data = nullptr;
    Answer answer;
  };
  std::vector<WrittenAlike> alike;  // by class
  // The class of a field's root `c` (whose data is `root`, its class
  // sought on its first call), or null when it has none.
  WrittenAlike* class_of(detail::NodeData& root, const temporal::Condition& c) {
    using Answers = detail::NodeData::Answers;
    if (root.answers == Answers::Unsought) [[unlikely]]
      make_class(root, c);
    return root.answers == Answers::Shared ? &alike[root.answer_class] : nullptr;
  }
  void make_class(detail::NodeData& root, const temporal::Condition& c);

  // The side-table entry of an `exists` node whose scheme's reading may
  // serve it, with the variables its parts read (which must be bound where
  // it is evaluated), or null; `d` is the node's data (relativized.cc).
  const RelativizedOperator* operator_of(detail::NodeData& d, const detail::NameSet** vars) {
    if (!d.op) return nullptr;
    std::optional<detail::Operators::Use>& use = operators.uses[*d.op];
    if (!use) use = operator_use(*d.op);
    if (!use->usable) return nullptr;
    *vars = &use->vars;
    return &operators.list[*d.op];
  }
  // Whether the scheme's reading may serve operator `at`, and the variables
  // its parts read (relativized.cc).
  detail::Operators::Use operator_use(std::uint32_t at);
  // The request keys the parts of every relativized operator read.
  const detail::NameSet& operators_reads();
  // What a node's history (or, for an `exists` that a relativized operator
  // stands for, the operator's scan) is keyed by: the request keys the node
  // (the operator's parts) reads, sorted and unique (histories.cc). Only
  // those: a key read elsewhere in the program cannot change the node's
  // answers, and keying by it would split one history into one per value.
  const detail::SmallVec<std::uint32_t, 2>& history_numbers(detail::NodeData& d, const temporal::Condition& c);
  void make_history_numbers(detail::NodeData& d, const temporal::Condition& c);
  // Makes a node `c` whose deciding parts `parts` (a `formerly`'s body; an
  // operator's held part and lhs, or null; a `since`'s anchor and lhs) have a predicate with literal
  // arguments keep its state with every node whose text with those
  // arguments as parameters (`text_of`) is the same and that reads the same
  // request keys, keyed by the values carried (KeyedShape; keyed.cc);
  // whether it did.
  bool make_keyed(detail::NodeData& d, const temporal::Condition& c, std::span<const temporal::Condition* const> parts,
                  const temporal::WithinClause& within,
                  const std::function<std::optional<std::string>(std::span<const temporal::Term* const>)>& text_of);
  // Makes the node's states kept under the shape of every node whose text
  // (`text`, none for a node that has none) is the same and that reads the
  // same request keys, kept for the longest of their windows (`within` the
  // node's) (histories.cc); called from make_history_numbers.
  void share_state(detail::NodeData& d, std::optional<std::string> text, const temporal::WithinClause& within);
  // Records the nodes that `c`, a `formerly` or `since` whose history is
  // kept under `shape`, holds directly (held_under): they share theirs
  // with their copies in the shape's other nodes (histories.cc).
  void hold_under(const temporal::Condition& c, const void* shape);
  static const temporal::WithinClause& within_of(const temporal::Condition& c);
  // Makes a root `formerly W (A && !(formerly V X))` or `formerly W (A &&
  // formerly V X)` that reads no variable share the gaps of its shape (gaps.cc); called from make_history_numbers.
  void make_gap(detail::NodeData& d, const temporal::Condition& c);
  // Makes a root relativized `since` operator `op` (of node data `d`) whose held
  // part or lhs has a `formerly` whose window may be a parameter keep its
  // state with the operators that differ from it only in their windows
  // (since_windows.cc); called from make_history_numbers.
  void make_since_windows(detail::NodeData& d, const RelativizedOperator& op);
  // The same for a root `formerly W0 (A && S)` node `c` (FormerlySinceShape).
  void make_formerly_since(detail::NodeData& d, const temporal::Condition& c);
};

}  // namespace quorrel::engine::fast
