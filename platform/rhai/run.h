// One run of a compiled script: the tree-walking evaluator and its state.
// Internal to the engine; packages use it through NativeCall.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/rhai/dynamic_internal.h"
#include "platform/rhai/engine.h"

namespace rhai {

class Run {
 public:
  Run(const Engine& engine, const Ast& ast);
  // Empties every shared cell made during the run, so that closures which
  // captured their own variables (a reference cycle) are freed.
  ~Run();
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  // The top-level statements, giving the last one's value.
  [[nodiscard]] Result<Dynamic> run_statements(bool keep_scope);
  // Rewinds the scope to empty.
  void clear_scope() { scope_.clear(); }

  [[nodiscard]] Result<Dynamic> call_script(const FnDef& def, std::vector<Dynamic> args, Dynamic* this_ptr,
                                            Position pos);
  [[nodiscard]] Result<Dynamic> call_fn_ptr(const Dynamic& fp, std::vector<Dynamic> args, Position pos,
                                            Dynamic* this_ptr = nullptr);
  // Arity of the function a pointer calls (without curried arguments), or -1
  // when it names no script function.
  int fn_ptr_arity(const Dynamic& fp) const;
  // `matched` (when given) tells whether an overload took the arguments, so a
  // missing function can be told from an error raised inside one.
  [[nodiscard]] Result<Dynamic> call_native(std::string_view name, std::vector<Dynamic>& args, Position pos,
                                            bool* matched = nullptr);
  const FnDef* find_script_fn(std::string_view name, std::size_t arity) const;

  // Checks the nested sizes inside a value against the limits; the walk is
  // charged at one operation per 64 elements and properties. For a captured
  // variable (a shared value) it checks all captured values of the run.
  [[nodiscard]] Result<void> check_size(const Dynamic& v, Position pos);
  // Counts `n` operations at once: the work a native function or an operator
  // does in proportion to the size of its operands.
  [[nodiscard]] Result<void> charge(std::uint64_t n, Position pos);
  const Limits& limits() const { return engine_.limits(); }
  EvalError error(EvalError::Kind kind, std::string message, Position pos) const;

 private:
  struct Slot {
    std::string name;
    Dynamic value;
    bool constant = false;
  };

  [[nodiscard]] Result<void> tick(Position pos);
  DataSizes size_caps() const;
  [[nodiscard]] Result<void> check_sizes(const DataSizes& s, Position pos) const;
  // Recounts a captured variable's cell after it was made or changed.
  [[nodiscard]] Result<void> count_captured(const std::shared_ptr<SharedCell>& cell, Position pos);
  [[nodiscard]] Result<Dynamic> eval(const Node& n);
  [[nodiscard]] Result<Dynamic> eval_block(const Node& n);
  [[nodiscard]] Result<Dynamic> eval_fn_call(const Node& n);
  [[nodiscard]] Result<Dynamic> eval_method_call(const Node& n);
  [[nodiscard]] Result<Dynamic> dispatch_method(const std::string& name, Dynamic& recv, std::vector<Dynamic> args,
                                                Position pos);
  [[nodiscard]] Result<Dynamic> eval_assign(const Node& n);
  [[nodiscard]] Result<Dynamic> eval_for(const Node& n);
  [[nodiscard]] Result<Dynamic> eval_switch(const Node& n);
  [[nodiscard]] Result<Dynamic> eval_closure(const Node& n);
  [[nodiscard]] Result<Dynamic> index_get(const Dynamic& obj, const Dynamic& idx, Position pos);
  [[nodiscard]] Result<Dynamic> property_get(const Dynamic& obj, const std::string& name, Position pos);

  // Steps from a variable (or this) down to a place inside it.
  struct Step {
    bool is_index;
    Dynamic key;
    Position pos;
  };
  struct Place {
    const Node* root = nullptr;  // Variable or This
    std::vector<Step> steps;
  };
  // Whether `n` is a place (a chain of index and property steps from a
  // variable); fills the steps with the evaluated keys.
  [[nodiscard]] Result<bool> build_place(const Node& n, Place& place);
  // A pointer to the place's value; `create` makes a missing last map
  // property. Null with no error when a step finds nothing.
  [[nodiscard]] Result<Dynamic*> resolve(const Place& place, bool create, bool for_write);
  [[nodiscard]] Result<Dynamic*> root_slot(const Node& root, bool for_write);
  Slot* find_var(std::string_view name);
  // Checks the sizes of the variable (or this) a place starts from, after a
  // change through the place; a captured variable recounts its cell.
  [[nodiscard]] Result<void> check_root(const Node& root, Position pos);

  const Engine& engine_;
  const Ast& ast_;
  std::vector<Slot> scope_;
  std::size_t frame_base_ = 0;
  Dynamic* this_ = nullptr;
  std::uint64_t operations_ = 0;
  std::size_t level_ = 0;
  std::vector<std::shared_ptr<SharedCell>> cells_;
  // What each cell held when last counted, and the sum over all cells.
  std::unordered_map<const SharedCell*, DataSizes> captured_;
  DataSizes captured_total_;
};

// Binary operators on values (also used by compound assignment).
[[nodiscard]] Result<Dynamic> binary_op(std::string_view op, const Dynamic& a, const Dynamic& b, Position pos,
                                        const Run& run);
std::string type_list(const std::vector<Dynamic>& args);

}  // namespace rhai
