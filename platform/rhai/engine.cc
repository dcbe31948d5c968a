// The tree-walking evaluator.
//
// Every evaluated node, loop iteration and function call counts one
// operation against the run's budget. Recursion follows the tree (whose
// height the parser bounds) and script calls (bounded by the call-level
// limit), so the native stack use of a run is bounded.
//
// Places (a variable and index or property steps into it) are written by
// first evaluating every key, then resolving a pointer and writing through it
// at once, so no script code runs while a pointer into a value is held. A
// method call's receiver is moved out of its place for the call and written
// back after it, for the same reason: the call may run script code.
#include "platform/rhai/engine.h"
#include "platform/rhai/dynamic_internal.h"

#include <algorithm>
#include <cmath>

#include "platform/base/try.h"
#include "platform/base/utf8.h"
#include "platform/rhai/run.h"

namespace rhai {

std::string EvalError::to_string() const {
  if (pos.line == 0) return message;
  return message + " (line " + std::to_string(pos.line) + ", position " + std::to_string(pos.column) + ")";
}

// Joins the script type names of the arguments with ", ", for the "Function not found" messages;
// no arguments give an empty string, so the message ends in "()".
std::string type_list(const std::vector<Dynamic>& args) {
  std::string s;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) s += ", ";
    s += args[i].type_name();
  }
  return s;
}

// ---------------------------------------------------------------------------
// Engine

void Engine::register_fn(std::string name, std::vector<Arg> params, NativeFn fn, bool sized) {
  // `operator[]` creates an empty overload list the first time a name is registered. An overload
  // with exactly the same parameter list is replaced in place rather than added, so the list keeps
  // registration order, and call_native runs the first overload that matches.
  auto& list = natives_[name];
  for (auto& o : list) {
    if (o.params == params) {
      o.fn = std::move(fn);
      o.sized = sized;
      return;
    }
  }
  // A new parameter list goes after the existing overloads of the name, so it is tried after them.
  list.push_back(Overload{std::move(params), std::move(fn), sized});
}

// Returns a pointer into `natives_`, or null when nothing was registered under the name; callers
// use the null to skip native lookup entirely.
const std::vector<Engine::Overload>* Engine::natives(std::string_view name) const {
  auto it = natives_.find(name);
  return it == natives_.end() ? nullptr : &it->second;
}

// Parsing is checked against the engine's own limits, so an Ast from here has already passed the
// parser's height and size bounds.
std::expected<Ast, ParseError> Engine::compile(std::string_view script) const { return parse_script(script, limits_); }

// Each evaluation gets a fresh Run, so no variables, cells or operation counts carry over between
// calls.
Result<Dynamic> Engine::eval_ast(const Ast& ast) const {
  Run run(*this, ast);
  auto r = QUORREL_TRY(run.run_statements(false));
  // The result is flattened while the Run is still alive. The Run's destructor empties every cell
  // it made, so a result that was still a cell would lose its content.
  return r.flattened();
}

// A parse failure is reported as an EvalError of kind Runtime that carries the parser's message
// and position, so callers handle a single error type.
Result<Dynamic> Engine::eval(std::string_view script) const {
  auto ast = compile(script);
  if (!ast) {
    EvalError e;
    e.kind = EvalError::Kind::Runtime;
    e.message = ast.error().message;
    e.pos = ast.error().pos;
    return std::unexpected(e);
  }
  return eval_ast(*ast);
}

// The top-level statements run first with their scope kept (`true`), so functions and state they
// set up exist before the named function is called.
Result<Dynamic> Engine::call_fn(const Ast& ast, std::string_view name, std::vector<Dynamic> args) const {
  Run run(*this, ast);
  QUORREL_TRY(run.run_statements(true));
  run.clear_scope();
  // Script functions are looked up by name and argument count together, so a function with the
  // right name but a different arity is reported as not found.
  const FnDef* def = run.find_script_fn(name, args.size());
  if (!def) {
    return std::unexpected(run.error(EvalError::Kind::Function,
                                     "Function not found: " + std::string(name) + " (" + type_list(args) + ")",
                                     Position{}));
  }
  auto r = run.call_script(*def, std::move(args), nullptr, Position{});
  QUORREL_TRY(r);
  // Flattened before the Run is destroyed and empties its cells, for the same reason as in
  // eval_ast.
  return r->flattened();
}

// ---------------------------------------------------------------------------
// NativeCall

Result<Dynamic> NativeCall::call(const Dynamic& fn_ptr, std::vector<Dynamic> args) const {
  // Natives call function pointers through the Run with the position of the native call, so errors
  // raised inside point at the script line that called the native.
  return run.call_fn_ptr(fn_ptr, std::move(args), pos);
}

// Lets a native offer extra arguments that the pointer may not take. With arity 1 and three
// arguments, only the first is kept; with arity 2 and two arguments, nothing changes. Arity 0
// keeps every argument. An unknown arity (-1) keeps only the first argument when more than one is
// given.
Result<Dynamic> NativeCall::call_with_extra(const Dynamic& fn_ptr, std::vector<Dynamic> args) const {
  int arity = run.fn_ptr_arity(fn_ptr);
  if (arity >= 1 && static_cast<std::size_t>(arity) < args.size())
    args.resize(arity);
  else if (arity < 0 && args.size() > 1)
    args.resize(1);
  return run.call_fn_ptr(fn_ptr, std::move(args), pos);
}

// Lets a native pay for work that the per-node count does not see, under the same budget as the
// rest of the run.
Result<void> NativeCall::charge(std::uint64_t n) const { return run.charge(n, pos); }

// A limit of 0 means no limit. With max_string_size 10, a length of 11 fails and 10 passes.
Result<void> NativeCall::check_string(std::size_t n) const {
  std::size_t max = run.limits().max_string_size;
  if (max != 0 && n > max) return std::unexpected(error(EvalError::Kind::DataTooLarge, "Length of string too large"));
  return {};
}

Result<void> NativeCall::check_array(std::size_t n) const {
  std::size_t max = run.limits().max_array_size;
  if (max != 0 && n > max) return std::unexpected(error(EvalError::Kind::DataTooLarge, "Size of array too large"));
  return {};
}

// Errors made through the call carry the call's position, so a native need not track positions.
EvalError NativeCall::error(EvalError::Kind kind, std::string message) const {
  return run.error(kind, std::move(message), pos);
}

// ---------------------------------------------------------------------------
// Run

Run::Run(const Engine& engine, const Ast& ast) : engine_(engine), ast_(ast) {}

// The scope is cleared first so that variables drop their references. Each cell's value is then
// moved out and the cell set to unit before the old value is destroyed. A closure stored in a cell
// that it itself captured forms a cycle of counted references; emptying the cells breaks such
// cycles. `cells_` still holds every cell, so destroying `v` cannot free a cell that is visited
// later.
Run::~Run() {
  scope_.clear();
  for (auto& c : cells_) {
    Dynamic v = std::move(c->value);
    c->value = Dynamic();
  }
}

// Builds the error with an empty payload; Return, Break and Throw attach their value separately.
EvalError Run::error(EvalError::Kind kind, std::string message, Position pos) const {
  EvalError e;
  e.kind = kind;
  e.message = std::move(message);
  e.pos = pos;
  return e;
}

// Counts one operation. A max_operations of 0 disables the limit. With a max of 3, the fourth tick
// fails.
Result<void> Run::tick(Position pos) {
  ++operations_;
  std::uint64_t max = engine_.limits().max_operations;
  if (max != 0 && operations_ > max)
    return std::unexpected(error(EvalError::Kind::TooManyOperations, "Too many operations", pos));
  return {};
}

// Same rule as tick, but adds n at once. n may be 0 (for example a string shorter than 16 bytes),
// and then only an earlier overrun is seen.
Result<void> Run::charge(std::uint64_t n, Position pos) {
  operations_ += n;
  std::uint64_t max = engine_.limits().max_operations;
  if (max != 0 && operations_ > max)
    return std::unexpected(error(EvalError::Kind::TooManyOperations, "Too many operations", pos));
  return {};
}

namespace {

// The size of a value in operations: one per array element or map property
// (nested ones included), one per 16 bytes of string.
std::uint64_t work(const Dynamic& v) {
  // For example, a 40-byte string costs 2. An array of two 20-byte strings costs 2 for the
  // elements plus 40 / 16 = 2 for the bytes, 4 in all. Scalars cost nothing. The walk is uncapped
  // here.
  switch (v.type()) {
    case Dynamic::Type::String: return v.as_string().size() / 16;
    case Dynamic::Type::Array:
    case Dynamic::Type::Map: {
      DataSizes s = data_sizes(v);
      return s.arrays + s.maps + s.strings / 16;
    }
    default: return 0;
  }
}

}  // namespace

// A limit of 0 (unlimited) becomes SIZE_MAX, so data_sizes never stops early on that total and
// check_sizes never fails on it.
DataSizes Run::size_caps() const {
  const Limits& l = engine_.limits();
  auto cap = [](std::size_t limit) { return limit == 0 ? SIZE_MAX : limit; };
  return DataSizes{cap(l.max_array_size), cap(l.max_map_size), cap(l.max_string_size)};
}

// Checks arrays, then maps, then strings, and reports only the first total that is over its cap.
Result<void> Run::check_sizes(const DataSizes& s, Position pos) const {
  const DataSizes cap = size_caps();
  if (s.arrays > cap.arrays)
    return std::unexpected(error(EvalError::Kind::DataTooLarge, "Size of array too large", pos));
  if (s.maps > cap.maps)
    return std::unexpected(error(EvalError::Kind::DataTooLarge, "Size of object map too large", pos));
  if (s.strings > cap.strings)
    return std::unexpected(error(EvalError::Kind::DataTooLarge, "Length of string too large", pos));
  return {};
}

// When all three limits are 0 the value is not walked at all, which saves the cost of measuring
// large values.
Result<void> Run::check_size(const Dynamic& v, Position pos) {
  const Limits& l = engine_.limits();
  if (l.max_array_size == 0 && l.max_map_size == 0 && l.max_string_size == 0) return {};
  // A cell is counted against the shared total of all captured variables instead of on its own.
  if (v.is(Dynamic::Type::Shared)) return count_captured(v.as_shared(), pos);
  // Only containers, strings and function pointers (through their curried values) can exceed a
  // limit; other kinds return at once.
  if (!v.is(Dynamic::Type::Array) && !v.is(Dynamic::Type::Map) && !v.is(Dynamic::Type::String) &&
      !v.is(Dynamic::Type::FnPtr))
    return {};
  // The walk is capped at the limits, so an oversized value stops the walk soon after crossing a
  // cap. The walk itself is charged one operation per 64 elements or properties: 640 of them cost
  // 10.
  DataSizes s = data_sizes(v, size_caps());
  QUORREL_TRY(charge((s.arrays + s.maps) / 64, pos));
  return check_sizes(s, pos);
}

// Captured variables live in cells that closures share and that the run keeps
// until it ends, so they are counted together, each cell once: the contents
// of all the cells of a run stay within the size limits, as if they were held
// in one array, and so does the number of cells.
Result<void> Run::count_captured(const std::shared_ptr<SharedCell>& cell, Position pos) {
  // A cell that this run did not register in `captured_` is not measured here.
  auto it = captured_.find(cell.get());
  if (it == captured_.end()) return {};
  // The cells are counted as though they were elements of one array, so the array cap also bounds
  // how many captured variables a run can create.
  if (captured_.size() > size_caps().arrays)
    return std::unexpected(error(EvalError::Kind::DataTooLarge, "Too many captured variables", pos));
  // The cell is measured again on each check because its content may have grown or shrunk since
  // the last one.
  DataSizes now = data_sizes(cell->value, size_caps());
  QUORREL_TRY(charge((now.arrays + now.maps) / 64, pos));
  DataSizes& was = it->second;
  // The old measure of the cell is swapped for the new one. With a total of 20 of which this cell
  // had 5, and 8 now, the total becomes 23. The total always includes `was`, so the subtraction
  // cannot go below zero.
  captured_total_.arrays = captured_total_.arrays - was.arrays + now.arrays;
  captured_total_.maps = captured_total_.maps - was.maps + now.maps;
  captured_total_.strings = captured_total_.strings - was.strings + now.strings;
  // Stored so that the next check of this cell subtracts the right amount.
  was = now;
  return check_sizes(captured_total_, pos);
}

// Searches from the newest slot down to the frame base, so a later `let` shadows an earlier one
// with the same name, and a function body cannot see its caller's variables below `frame_base_`.
Run::Slot* Run::find_var(std::string_view name) {
  for (std::size_t i = scope_.size(); i > frame_base_; --i)
    if (scope_[i - 1].name == name) return &scope_[i - 1];
  return nullptr;
}

const FnDef* Run::find_script_fn(std::string_view name, std::size_t arity) const {
  // Functions are keyed by (name, arity), so overloads by parameter count coexist.
  auto it = ast_.functions.find(std::make_pair(std::string(name), arity));
  return it == ast_.functions.end() ? nullptr : it->second.get();
}

// `return` at top level ends the whole script with its value. Any other error, including a break
// or continue that reached top level, is passed to the caller.
Result<Dynamic> Run::run_statements(bool keep_scope) {
  Dynamic last;
  for (const auto& s : ast_.statements) {
    auto r = eval(*s);
    if (!r) {
      if (r.error().kind == EvalError::Kind::Return) return std::move(r.error().value);
      return r;
    }
    last = std::move(*r);
  }
  // The scope is cleared only when the caller does not need the variables afterwards, as call_fn
  // does.
  if (!keep_scope) scope_.clear();
  return last;
}

// Each script call counts one operation before the depth check.
Result<Dynamic> Run::call_script(const FnDef& def, std::vector<Dynamic> args, Dynamic* this_ptr, Position pos) {
  QUORREL_TRY(tick(pos));
  // With max_call_levels 8, a call made at level 8 would reach level 9 and fails as a stack
  // overflow.
  if (level_ + 1 > engine_.limits().max_call_levels)
    return std::unexpected(error(EvalError::Kind::StackOverflow, "Stack overflow", pos));
  ++level_;
  // The caller's frame base, scope size and `this` are saved, and restored after the body whether
  // it succeeds or fails, so an error cannot leave the caller's frame damaged.
  std::size_t saved_base = frame_base_, saved_size = scope_.size();
  Dynamic* saved_this = this_;
  frame_base_ = scope_.size();
  this_ = this_ptr;
  // Parameters are bound by position. Extra arguments are dropped, and parameters without an
  // argument are not bound at all, so reading one reports "Variable not found".
  for (std::size_t i = 0; i < def.params.size() && i < args.size(); ++i)
    scope_.push_back(Slot{def.params[i], std::move(args[i]), false});
  auto r = eval_block(*def.body);
  scope_.resize(saved_size);
  frame_base_ = saved_base;
  this_ = saved_this;
  --level_;
  if (!r) {
    // A `return` travels up as an error of kind Return; here it becomes the call's normal value.
    if (r.error().kind == EvalError::Kind::Return) return std::move(r.error().value);
    return r;
  }
  return r;
}

// Returns the number of arguments a pointer still takes, or -1 when it is not a function pointer
// or no matching script function is found. Natives are never counted.
int Run::fn_ptr_arity(const Dynamic& fp) const {
  const Dynamic& f = fp.flat();
  if (!f.is(Dynamic::Type::FnPtr)) return -1;
  const FnPtr& p = f.as_fn_ptr();
  // A closure's arity is its parameter count minus the values already curried.
  if (p.closure) return static_cast<int>(p.closure->params.size() - p.curry.size());
  // A named pointer tries 0 to 7 further arguments and takes the first arity for which a script
  // function exists. For example, name "f" with one curried value and a script f of 3 parameters
  // gives 2.
  for (std::size_t n = 0; n < 8; ++n)
    if (find_script_fn(p.name, n + p.curry.size())) return static_cast<int>(n);
  return -1;
}

// Curried values come before the caller's arguments. A closure needs the exact parameter count. A
// named pointer first tries a script function of that total arity, then a native of that name.
Result<Dynamic> Run::call_fn_ptr(const Dynamic& fp, std::vector<Dynamic> args, Position pos, Dynamic* this_ptr) {
  const Dynamic& f = fp.flat();
  if (!f.is(Dynamic::Type::FnPtr))
    return std::unexpected(
        error(EvalError::Kind::Type, "Mismatched types: expected Fn, found " + std::string(f.type_name()), pos));
  FnPtr p = f.as_fn_ptr();  // copy: the call may change the value holding it
  std::vector<Dynamic> all = p.curry;
  for (auto& a : args) all.push_back(std::move(a));
  if (p.closure) {
    if (all.size() != p.closure->params.size())
      return std::unexpected(
          error(EvalError::Kind::Function, "Function not found: " + p.name + " (" + type_list(all) + ")", pos));
    return call_script(*p.closure, std::move(all), this_ptr, pos);
  }
  if (const FnDef* def = find_script_fn(p.name, all.size())) return call_script(*def, std::move(all), this_ptr, pos);
  return call_native(p.name, all, pos);
}

namespace {

// Matching is exact: an Int never matches a Float or a Decimal parameter. A Shared value matches
// only Any, which is why call_native flattens its arguments before matching.
bool arg_matches(Arg a, const Dynamic& v) {
  using T = Dynamic::Type;
  switch (a) {
    case Arg::Any: return true;
    case Arg::Unit: return v.is(T::Unit);
    case Arg::Bool: return v.is(T::Bool);
    case Arg::Int: return v.is(T::Int);
    case Arg::Float: return v.is(T::Float);
    case Arg::Decimal: return v.is(T::Decimal);
    case Arg::Char: return v.is(T::Char);
    case Arg::String: return v.is(T::String);
    case Arg::Array: return v.is(T::Array);
    case Arg::Map: return v.is(T::Map);
    case Arg::FnPtr: return v.is(T::FnPtr);
    case Arg::Range: return v.is(T::Range);
  }
  return false;
}

}  // namespace

// `matched` tells a caller whether an overload was found, so it can tell "no such native" apart
// from a native that ran and failed, and try other routes only in the first case.
Result<Dynamic> Run::call_native(std::string_view name, std::vector<Dynamic>& args, Position pos, bool* matched) {
  if (matched) *matched = false;
  // Arguments are flattened so that natives see plain values and the type match sees the real kind
  // of each argument.
  for (auto& a : args)
    if (a.is(Dynamic::Type::Shared)) a = a.flattened();
  if (const auto* list = engine_.natives(name)) {
    for (const auto& o : *list) {
      // Overloads are tried in registration order; the first with the right count and matching
      // types runs, and later ones are ignored.
      if (o.params.size() != args.size()) continue;
      bool ok = true;
      for (std::size_t i = 0; i < args.size() && ok; ++i) ok = arg_matches(o.params[i], args[i]);
      if (!ok) continue;
      if (matched) *matched = true;
      // Natives run outside the per-node count; they are charged for the
      // size of what they work on, so that a loop over a costly call still
      // ends within the budget.
      std::uint64_t cost = 0;
      if (o.sized)
        for (const auto& a : args) cost += work(a);
      QUORREL_TRY(charge(cost, pos));
      NativeCall call{*this, pos};
      // The span lets the native change its arguments in place. dispatch_method relies on this to
      // carry a changed receiver back into its place.
      auto r = o.fn(call, std::span<Dynamic>(args));
      if (!r) {
        // A native's error that has no position gets the call's position.
        if (r.error().pos.line == 0) r.error().pos = pos;
        return r;
      }
      // The result is charged for its size and checked against the limits, so a native cannot
      // build oversized data without counting it.
      QUORREL_TRY(charge(work(*r), pos));
      QUORREL_TRY(check_size(*r, pos));
      return r;
    }
  }
  return std::unexpected(
      error(EvalError::Kind::Function, "Function not found: " + std::string(name) + " (" + type_list(args) + ")", pos));
}

// ---------------------------------------------------------------------------
// Evaluation

Result<Dynamic> Run::eval_block(const Node& n) {
  // Variables declared in the block are removed when it ends, on success and on error alike. The
  // block's value is that of its last statement, and unit when it is empty.
  std::size_t mark = scope_.size();
  Dynamic last;
  for (const auto& s : n.kids) {
    auto r = eval(*s);
    if (!r) {
      scope_.resize(mark);
      return r;
    }
    last = std::move(*r);
  }
  scope_.resize(mark);
  return last;
}

namespace {

// Only a real bool is accepted; there is no truthiness for numbers or strings. It returns false to
// signal a type error, with the bool itself in `out`.
bool truthy(const Dynamic& v, bool& out) {
  const Dynamic& f = v.flat();
  if (!f.is(Dynamic::Type::Bool)) return false;
  out = f.as_bool();
  return true;
}

}  // namespace

Result<Dynamic> Run::eval(const Node& n) {
  // Every node counts one operation before it is evaluated, so even a tight loop uses up the
  // budget.
  QUORREL_TRY(tick(n.pos));
  using K = NodeKind;
  using T = Dynamic::Type;
  switch (n.kind) {
    case K::Literal: return n.value;
    case K::Nop: return Dynamic();
    case K::InterpString: {
      // Each piece is charged by its size and the length is checked after every append, so an
      // oversized result fails as soon as it passes the limit instead of being built in full.
      std::string s;
      for (const auto& k : n.kids) {
        auto v = QUORREL_TRY(eval(*k));
        QUORREL_TRY(charge(work(v.flat()), k->pos));
        s += to_display(v);
        if (engine_.limits().max_string_size != 0 && s.size() > engine_.limits().max_string_size)
          return std::unexpected(error(EvalError::Kind::DataTooLarge, "Length of string too large", n.pos));
      }
      return Dynamic::string(std::move(s));
    }
    case K::ArrayLit: {
      Array items;
      items.reserve(n.kids.size());
      for (const auto& k : n.kids) {
        auto v = QUORREL_TRY(eval(*k));
        // Elements are flattened before they are stored, which keeps cells out of arrays as
        // dynamic.h requires.
        items.push_back(v.flattened());
      }
      Dynamic a = Dynamic::array(std::move(items));
      QUORREL_TRY(check_size(a, n.pos));
      return a;
    }
    case K::MapLit: {
      Map m;
      for (std::size_t i = 0; i < n.kids.size(); ++i) {
        auto v = QUORREL_TRY(eval(*n.kids[i]));
        // `names` runs parallel to `kids`. A repeated property name keeps the later value, because
        // `operator[]` overwrites.
        m[n.names[i]] = v.flattened();
      }
      Dynamic d = Dynamic::map(std::move(m));
      QUORREL_TRY(check_size(d, n.pos));
      return d;
    }
    case K::Variable: {
      Slot* s = find_var(n.name);
      if (!s) return std::unexpected(error(EvalError::Kind::Variable, "Variable not found: " + n.name, n.pos));
      // Reading a captured variable gives a copy of its cell's content, never the cell itself.
      return s->value.flattened();
    }
    case K::This: {
      if (!this_) return std::unexpected(error(EvalError::Kind::Variable, "'this' is not bound", n.pos));
      return this_->flattened();
    }
    case K::Index: {
      auto obj = QUORREL_TRY(eval(*n.kids[0]));
      // With safe indexing, a unit object returns unit before the index expression is evaluated,
      // so that expression's side effects do not happen.
      if (n.safe && obj.flat().is_unit()) return Dynamic();
      auto idx = QUORREL_TRY(eval(*n.kids[1]));
      return index_get(obj, idx, n.pos);
    }
    case K::Property: {
      auto obj = QUORREL_TRY(eval(*n.kids[0]));
      if (n.safe && obj.flat().is_unit()) return Dynamic();
      return property_get(obj, n.name, n.pos);
    }
    case K::MethodCall: return eval_method_call(n);
    case K::FnCall: return eval_fn_call(n);
    case K::Unary: {
      auto x = QUORREL_TRY(eval(*n.kids[0]));
      const Dynamic& v = x.flat();
      // Operators are applied directly; a kind that none of the branches handles falls through to
      // the "Function not found" error below.
      if (n.op == "!") {
        if (v.is(T::Bool)) return Dynamic::boolean(!v.as_bool());
      } else if (n.op == "-") {
        if (v.is(T::Int)) {
          // -INT64_MIN cannot be represented in 64 bits, so it is reported instead of wrapping.
          if (v.as_int() == INT64_MIN)
            return std::unexpected(error(EvalError::Kind::Arithmetic, "Negation overflow: -" + to_display(v), n.pos));
          return Dynamic::integer(-v.as_int());
        }
        if (v.is(T::Float)) return Dynamic::floating(-v.as_float());
        if (v.is(T::Decimal)) return Dynamic::decimal(v.as_decimal().neg());
      } else {
        // Any operator other than ! and - returns the number unchanged.
        if (v.is(T::Int) || v.is(T::Float) || v.is(T::Decimal)) return v;
      }
      return std::unexpected(error(EvalError::Kind::Function,
                                   "Function not found: " + n.op + " (" + std::string(v.type_name()) + ")", n.pos));
    }
    case K::Binary: {
      // The left operand is evaluated before the right. Both are charged for their size before the
      // operation runs, and the result's size is checked afterwards.
      auto a = QUORREL_TRY(eval(*n.kids[0]));
      auto b = QUORREL_TRY(eval(*n.kids[1]));
      QUORREL_TRY(charge(work(a.flat()) + work(b.flat()), n.pos));
      auto r = binary_op(n.op, a, b, n.pos, *this);
      if (r) {
        QUORREL_TRY(check_size(*r, n.pos));
      }
      return r;
    }
    case K::And:
    case K::Or: {
      auto a = QUORREL_TRY(eval(*n.kids[0]));
      bool x;
      if (!truthy(a, x))
        return std::unexpected(error(EvalError::Kind::Type,
                                     "Mismatched types: expected bool, found " + std::string(a.type_name()),
                                     n.kids[0]->pos));
      // Short-circuit: `false && x` and `true || x` return without evaluating x. Otherwise the
      // right-hand side decides the result and must also be a bool.
      if (n.kind == K::And ? !x : x) return Dynamic::boolean(x);
      auto b = QUORREL_TRY(eval(*n.kids[1]));
      bool y;
      if (!truthy(b, y))
        return std::unexpected(error(EvalError::Kind::Type,
                                     "Mismatched types: expected bool, found " + std::string(b.type_name()),
                                     n.kids[1]->pos));
      return Dynamic::boolean(y);
    }
    case K::Coalesce: {
      auto a = eval(*n.kids[0]);
      QUORREL_TRY(a);
      if (!a->flat().is_unit()) return a;
      return eval(*n.kids[1]);
    }
    case K::Range: {
      auto a = QUORREL_TRY(eval(*n.kids[0]));
      auto b = QUORREL_TRY(eval(*n.kids[1]));
      const Dynamic& x = a.flat();
      const Dynamic& y = b.flat();
      if (!x.is(T::Int) || !y.is(T::Int))
        return std::unexpected(error(EvalError::Kind::Function,
                                     "Function not found: " + std::string(n.inclusive ? "..=" : "..") + " (" +
                                         std::string(x.type_name()) + ", " + std::string(y.type_name()) + ")",
                                     n.pos));
      // Only integer bounds are accepted. Ranges made by `..` and `..=` always have step 1 and are
      // not marked as stepped.
      return Dynamic::range(Range{x.as_int(), y.as_int(), n.inclusive, 1, false});
    }
    case K::Closure: return eval_closure(n);
    case K::Block: return eval_block(n);
    case K::If: {
      auto c = QUORREL_TRY(eval(*n.kids[0]));
      bool x;
      if (!truthy(c, x))
        return std::unexpected(error(EvalError::Kind::Type,
                                     "Mismatched types: expected bool, found " + std::string(c.type_name()),
                                     n.kids[0]->pos));
      // Without an else branch, a false condition yields unit.
      if (x) return eval(*n.kids[1]);
      if (n.kids.size() > 2) return eval(*n.kids[2]);
      return Dynamic();
    }
    case K::Switch: return eval_switch(n);
    case K::While: {
      const Node& cond = *n.kids[0];
      const Node& body = *n.kids[1];
      bool first = true;
      for (;;) {
        // Each iteration counts an operation of its own, so a loop whose body does almost nothing
        // still uses the budget.
        QUORREL_TRY(tick(n.pos));
        // A post-test loop (`do`) skips the condition on its first pass. `until` inverts it, so
        // the loop ends when the condition is true.
        if (!(n.post && first)) {
          auto c = QUORREL_TRY(eval(cond));
          bool x;
          if (!truthy(c, x))
            return std::unexpected(error(EvalError::Kind::Type,
                                         "Mismatched types: expected bool, found " + std::string(c.type_name()),
                                         cond.pos));
          if (n.until ? x : !x) return Dynamic();
        }
        first = false;
        auto r = eval(body);
        if (!r) {
          // `break` ends the loop with its value, and `continue` only skips the rest of the body.
          // Any other error, `return` included, passes outward.
          if (r.error().kind == EvalError::Kind::Break) return std::move(r.error().value);
          if (r.error().kind != EvalError::Kind::Continue) return r;
        }
      }
    }
    case K::Loop: {
      for (;;) {
        QUORREL_TRY(tick(n.pos));
        // Only a break or a non-continue error leaves this loop.
        auto r = eval(*n.kids[0]);
        if (!r) {
          if (r.error().kind == EvalError::Kind::Break) return std::move(r.error().value);
          if (r.error().kind != EvalError::Kind::Continue) return r;
        }
      }
    }
    case K::For: return eval_for(n);
    case K::Let: {
      Dynamic v;
      if (!n.kids.empty()) {
        auto r = QUORREL_TRY(eval(*n.kids[0]));
        // The value is flattened before it is stored, so `let y = x` on a captured x gives y its
        // own copy, not a share of the cell.
        v = r.flattened();
        QUORREL_TRY(check_size(v, n.pos));
      }
      // The new slot is pushed at the end of the scope, so it shadows any earlier variable of the
      // same name until its block ends.
      scope_.push_back(Slot{n.name, std::move(v), n.constant});
      return Dynamic();
    }
    case K::Assign: return eval_assign(n);
    case K::Return:
    case K::Break:
    case K::Throw: {
      // Return, break and throw travel up as errors carrying their value. A bare return or break
      // carries unit.
      Dynamic v;
      if (!n.kids.empty()) {
        auto r = QUORREL_TRY(eval(*n.kids[0]));
        v = r.flattened();
      }
      EvalError e;
      e.pos = n.pos;
      e.kind = n.kind == K::Return  ? EvalError::Kind::Return
               : n.kind == K::Break ? EvalError::Kind::Break
                                    : EvalError::Kind::Runtime;
      // A thrown string becomes the message, and an empty one becomes "Runtime error". Any other
      // value is shown in its debug form after "Runtime error: ".
      if (n.kind == K::Throw) {
        if (v.is(T::String))
          e.message = v.as_string().empty() ? "Runtime error" : v.as_string();
        else
          e.message = "Runtime error: " + to_display(v, true);
      }
      e.value = std::move(v);
      return std::unexpected(std::move(e));
    }
    case K::Continue: {
      EvalError e;
      // `continue` carries no value; the nearest loop catches it.
      e.kind = EvalError::Kind::Continue;
      e.pos = n.pos;
      return std::unexpected(std::move(e));
    }
    case K::TryCatch: {
      std::size_t mark = scope_.size();
      auto r = eval(*n.kids[0]);
      // Errors that are not catchable pass straight through, as does success.
      if (r || !r.error().catchable()) return r;
      // Variables left over from the failed try block are removed before the handler runs.
      scope_.resize(mark);
      // A thrown value reaches the catch variable as it was thrown; any other catchable error
      // reaches it as its message string.
      Dynamic err_value =
          r.error().kind == EvalError::Kind::Runtime ? r.error().value : Dynamic::string(r.error().message);
      // A catch without a variable name binds nothing.
      if (!n.name.empty()) scope_.push_back(Slot{n.name, std::move(err_value), false});
      auto h = eval(*n.kids[1]);
      scope_.resize(mark);
      return h;
    }
    case K::Import: {
      // The module expression is still evaluated (and charged) first. Import then always fails:
      // with max_modules 0 as too many modules, otherwise as module not found.
      auto r = QUORREL_TRY(eval(*n.kids[0]));
      if (engine_.limits().max_modules == 0)
        return std::unexpected(error(EvalError::Kind::Module, "Too many modules imported", n.pos));
      return std::unexpected(error(EvalError::Kind::Module, "Module not found: " + to_display(r), n.pos));
    }
  }
  // Reached only for a node kind that the switch does not list; it yields unit.
  return Dynamic();
}

// The curried values bind to the leading parameters of the closure's definition, because
// call_fn_ptr puts the curry before the caller's arguments and requires the total to match the
// parameter count.
Result<Dynamic> Run::eval_closure(const Node& n) {
  FnPtr p;
  p.name = n.fn_def->name;
  p.closure = n.fn_def;
  for (const auto& name : n.names) {
    Slot* s = find_var(name);
    // A captured name with no visible variable is bound as unit.
    if (!s) {
      p.curry.push_back(Dynamic());
      continue;
    }
    // The first capture turns the variable itself into a cell, so the variable and the closure
    // read and write the same value from then on. A variable that is already a cell is shared as
    // it is, without a second cell.
    if (!s->value.is(Dynamic::Type::Shared)) {
      auto cell = std::make_shared<SharedCell>();
      cell->value = std::move(s->value);
      // The cell is kept in `cells_` so the destructor can empty it, and is registered in
      // `captured_` with zero sizes so that count_captured can add its content to the run's total.
      cells_.push_back(cell);
      captured_.emplace(cell.get(), DataSizes{});
      s->value = Dynamic::shared(cell);
      QUORREL_TRY(count_captured(cell, n.pos));
    }
    p.curry.push_back(s->value);
  }
  return Dynamic::fn_ptr(std::move(p));
}

Result<Dynamic> Run::eval_switch(const Node& n) {
  auto subject = QUORREL_TRY(eval(*n.kids[0]));
  // The subject is evaluated once and flattened, and every case is tested against that one value.
  const Dynamic& v = subject.flat();
  for (const auto& c : n.cases) {
    bool match = false;
    switch (c.kind) {
      case SwitchCase::Kind::Default: match = true; break;
      case SwitchCase::Kind::Value:
        // A value case needs the same kind as well as equality, so `1` does not match a case `1.0`
        // although `==` would call them equal.
        for (const auto& x : c.values)
          if (x.type() == v.type() && script_equal(x, v)) match = true;
        break;
      case SwitchCase::Kind::Range:
        // Range cases match only integers. For example, 5 matches `1..5` only when inclusive.
        if (v.is(Dynamic::Type::Int)) {
          std::int64_t i = v.as_int();
          match = i >= c.range.start && (c.range.inclusive ? i <= c.range.end : i < c.range.end);
        }
        break;
    }
    if (!match) continue;
    if (c.condition) {
      auto g = QUORREL_TRY(eval(*c.condition));
      bool x;
      if (!truthy(g, x))
        return std::unexpected(error(EvalError::Kind::Type,
                                     "Mismatched types: expected bool, found " + std::string(g.type_name()),
                                     c.condition->pos));
      // A false guard moves on to the later cases instead of ending the switch. When no case
      // matches, the result is unit.
      if (!x) continue;
    }
    return eval(*c.body);
  }
  return Dynamic();
}

Result<Dynamic> Run::eval_for(const Node& n) {
  auto iterable = QUORREL_TRY(eval(*n.kids[0]));
  // The iterable is evaluated once and flattened; changes made to it inside the body do not change
  // what is iterated.
  Dynamic it = iterable.flattened();
  const Node& body = *n.kids[1];
  std::size_t mark = scope_.size();
  std::int64_t counter = 0;
  // Runs the body once for an item; true to go on.
  auto step = [&](Dynamic item, Dynamic& result) -> Result<bool> {
    QUORREL_TRY(tick(n.pos));
    scope_.push_back(Slot{n.names[0], std::move(item), false});
    if (n.names.size() > 1) scope_.push_back(Slot{n.names[1], Dynamic::integer(counter), false});
    ++counter;
    auto r = eval(body);
    scope_.resize(mark);
    if (!r) {
      if (r.error().kind == EvalError::Kind::Break) {
        result = std::move(r.error().value);
        return false;
      }
      if (r.error().kind != EvalError::Kind::Continue) return std::unexpected(std::move(r.error()));
    }
    return true;
  };
  Dynamic result;
  using T = Dynamic::Type;
  if (it.is(T::Array)) {
    // The elements are copied, so the body may modify or reassign the array without disturbing the
    // iteration.
    const Array items = it.as_array();
    for (const auto& x : items) {
      auto r = QUORREL_TRY(step(x, result));
      if (!r) break;
    }
    return result;
  }
  if (it.is(T::String)) {
    // The string is copied and decoded as UTF-8, giving one char per code point.
    const std::string s = it.as_string();
    std::size_t pos = 0;
    while (pos < s.size()) {
      char32_t c = quorrel::decode_utf8(s, pos);
      auto r = QUORREL_TRY(step(Dynamic::character(c), result));
      if (!r) break;
    }
    return result;
  }
  if (it.is(T::Range)) {
    Range rg = it.as_range();
    // The bounds are held in 128 bits so `i += step` cannot overflow. With `INT64_MAX - 1 ..=
    // INT64_MAX`, i reaches INT64_MAX + 1 without wrapping, and the loop ends after two items.
    __int128 i = rg.start;
    __int128 end = rg.end;
    for (;;) {
      // A negative step counts downward, running while i > end, or i >= end when inclusive.
      bool go = rg.step > 0 ? (rg.inclusive ? i <= end : i < end) : (rg.inclusive ? i >= end : i > end);
      if (!go) break;
      auto r = QUORREL_TRY(step(Dynamic::integer(static_cast<std::int64_t>(i)), result));
      if (!r) break;
      i += rg.step;
    }
    return result;
  }
  return std::unexpected(error(EvalError::Kind::Type,
                               "For loop expects an iterable type, but gets " + std::string(it.type_name()),
                               n.kids[0]->pos));
}

Result<Dynamic> Run::index_get(const Dynamic& o, const Dynamic& i, Position pos) {
  const Dynamic& obj = o.flat();
  const Dynamic& idx = i.flat();
  using T = Dynamic::Type;
  // Maps take only string keys; a missing key reads as unit, not as an error.
  if (obj.is(T::Map)) {
    if (!idx.is(T::String))
      return std::unexpected(
          error(EvalError::Kind::Index, "Object map index must be a string, not " + std::string(idx.type_name()), pos));
    auto it = obj.as_map().find(idx.as_string());
    return it == obj.as_map().end() ? Dynamic() : it->second;
  }
  if (!idx.is(T::Int))
    return std::unexpected(error(
        EvalError::Kind::Index,
        "Indexing " + std::string(obj.type_name()) + " with " + std::string(idx.type_name()) + " is not supported",
        pos));
  std::int64_t k = idx.as_int();
  if (obj.is(T::Array)) {
    const Array& a = obj.as_array();
    std::int64_t len = static_cast<std::int64_t>(a.size());
    // Negative indices count from the end: -1 on a 3-element array gives index 2. An index outside
    // -len to len-1 is an error.
    std::int64_t j = k < 0 ? k + len : k;
    if (j < 0 || j >= len)
      return std::unexpected(error(
          EvalError::Kind::Index,
          "Array index " + std::to_string(k) + " out of bounds: " + std::to_string(len) + " elements in the array",
          pos));
    return a[j];
  }
  if (obj.is(T::String)) {
    // Characters are found by walking the text: charged by the bytes walked.
    const std::string& s = obj.as_string();
    // The character count is needed only for a negative index; it counts the bytes that are not
    // UTF-8 continuation bytes. For "héllo" and k = -1, len is 5 and j is 4.
    std::int64_t len = -1;
    std::int64_t j = k;
    if (k < 0) {
      len = 0;
      for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++len;
      j = k + len;
    }
    std::size_t p = 0;
    // Walks j characters to find the byte offset `p` of the wanted one. The walk stops at the end
    // of the string, which the check below reports as out of bounds.
    for (std::int64_t n = 0; j >= 0 && n < j && p < s.size(); ++n) quorrel::decode_utf8(s, p);
    QUORREL_TRY(charge(p / 16, pos));
    if (j < 0 || p >= s.size()) {
      if (len < 0) {
        len = 0;
        for (unsigned char c : s)
          if ((c & 0xC0) != 0x80) ++len;
      }
      return std::unexpected(error(
          EvalError::Kind::Index,
          "String index " + std::to_string(k) + " out of bounds: " + std::to_string(len) + " characters in the string",
          pos));
    }
    return Dynamic::character(quorrel::decode_utf8(s, p));
  }
  if (obj.is(T::Int)) {
    // An integer is indexed as 64 bits, bit 0 the lowest; -1 means bit 63.
    std::int64_t j = k < 0 ? k + 64 : k;
    if (j < 0 || j >= 64)
      return std::unexpected(
          error(EvalError::Kind::Index,
                "Bit-field index " + std::to_string(k) + " out of bounds: only 64 bits in the bit-field", pos));
    return Dynamic::boolean((static_cast<std::uint64_t>(obj.as_int()) >> j) & 1);
  }
  return std::unexpected(
      error(EvalError::Kind::Index, "Indexing type not supported: " + std::string(obj.type_name()), pos));
}

Result<Dynamic> Run::property_get(const Dynamic& o, const std::string& name, Position pos) {
  const Dynamic& obj = o.flat();
  // A missing map property reads as unit.
  if (obj.is(Dynamic::Type::Map)) {
    auto it = obj.as_map().find(name);
    return it == obj.as_map().end() ? Dynamic() : it->second;
  }
  // Other kinds read properties through a native named "get$" followed by the property name, which
  // takes the object as its only argument. When such a getter matches, its result is returned,
  // even if it is an error.
  std::string getter = "get$" + name;
  if (engine_.natives(getter)) {
    std::vector<Dynamic> args{obj};
    bool matched = false;
    auto r = call_native(getter, args, pos, &matched);
    if (matched) return r;
  }
  return std::unexpected(error(EvalError::Kind::Property,
                               "Unknown property '" + name + "' for type " + std::string(obj.type_name()), pos));
}

Result<Dynamic> Run::eval_fn_call(const Node& n) {
  const std::string& name = n.name;
  std::vector<Dynamic> args;
  args.reserve(n.kids.size());
  for (const auto& k : n.kids) {
    // All arguments are evaluated, left to right, and flattened before the function is chosen.
    auto v = QUORREL_TRY(eval(*k));
    args.push_back(v.flattened());
  }
  // Functions the language itself provides.
  if (name == "type_of" && args.size() == 1) return Dynamic::string(std::string(args[0].type_name()));
  if ((name == "print" || name == "debug") && args.size() == 1) return Dynamic();
  if (name == "Fn" && args.size() == 1) {
    if (!args[0].is(Dynamic::Type::String))
      return std::unexpected(error(EvalError::Kind::Type,
                                   "Mismatched types: expected string, found " + std::string(args[0].type_name()),
                                   n.pos));
    const std::string& s = args[0].as_string();
    // A name must be non-empty, must not start with a digit, and may contain only ASCII letters,
    // digits and underscores. For example "1f" and "a-b" are rejected.
    bool ok = !s.empty() && !(s[0] >= '0' && s[0] <= '9');
    for (char c : s)
      ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_');
    if (!ok) return std::unexpected(error(EvalError::Kind::Function, "Invalid function name: " + s, n.pos));
    FnPtr p;
    p.name = s;
    return Dynamic::fn_ptr(std::move(p));
  }
  if (name == "call" && !args.empty() && args[0].is(Dynamic::Type::FnPtr)) {
    Dynamic f = std::move(args[0]);
    args.erase(args.begin());
    return call_fn_ptr(f, std::move(args), n.pos);
  }
  if (name == "curry" && !args.empty() && args[0].is(Dynamic::Type::FnPtr)) {
    FnPtr p = args[0].as_fn_ptr();
    for (std::size_t i = 1; i < args.size(); ++i) p.curry.push_back(std::move(args[i]));
    return Dynamic::fn_ptr(std::move(p));
  }
  if (name == "is_def_var" && args.size() == 1 && args[0].is(Dynamic::Type::String))
    return Dynamic::boolean(find_var(args[0].as_string()) != nullptr);
  if (name == "is_def_fn" && args.size() == 2 && args[0].is(Dynamic::Type::String) && args[1].is(Dynamic::Type::Int))
    return Dynamic::boolean(args[1].as_int() >= 0 &&
                            find_script_fn(args[0].as_string(), static_cast<std::size_t>(args[1].as_int())));
  // Script functions are tried first, then natives, and last a variable holding a function
  // pointer. A local variable therefore cannot override a function of the same name.
  if (const FnDef* def = find_script_fn(name, args.size())) return call_script(*def, std::move(args), nullptr, n.pos);
  if (engine_.natives(name)) {
    bool matched = false;
    auto r = call_native(name, args, n.pos, &matched);
    if (matched) return r;
  }
  if (Slot* s = find_var(name)) {
    if (s->value.flat().is(Dynamic::Type::FnPtr)) {
      Dynamic f = s->value.flattened();
      return call_fn_ptr(f, std::move(args), n.pos);
    }
  }
  return std::unexpected(
      error(EvalError::Kind::Function, "Function not found: " + name + " (" + type_list(args) + ")", n.pos));
}

Result<Dynamic> Run::dispatch_method(const std::string& name, Dynamic& recv, std::vector<Dynamic> args, Position pos) {
  using T = Dynamic::Type;
  // `call` and `curry` on a pointer are handled before any function lookup.
  if (recv.is(T::FnPtr)) {
    if (name == "call") {
      Dynamic f = recv;
      return call_fn_ptr(f, std::move(args), pos);
    }
    if (name == "curry") {
      FnPtr p = recv.as_fn_ptr();
      for (auto& a : args) p.curry.push_back(std::move(a));
      return Dynamic::fn_ptr(std::move(p));
    }
  }
  // A script method is matched on the arguments alone, without the receiver, and sees the receiver
  // as `this`, which points at the caller's `recv`.
  if (const FnDef* def = find_script_fn(name, args.size())) return call_script(*def, std::move(args), &recv, pos);
  if (engine_.natives(name)) {
    std::vector<Dynamic> all;
    all.reserve(args.size() + 1);
    // For a native, the receiver becomes the first argument. It is moved back after the call
    // because the native may change it in place; the caller then writes it back to its place.
    all.push_back(std::move(recv));
    for (auto& a : args) all.push_back(std::move(a));
    bool matched = false;
    auto r = call_native(name, all, pos, &matched);
    recv = std::move(all[0]);
    if (matched) return r;
    // When no overload matched, the remaining arguments are restored so the map route below still
    // has them.
    args.assign(std::make_move_iterator(all.begin() + 1), std::make_move_iterator(all.end()));
  }
  // A map property holding a function pointer is called as a method, with the map bound as `this`.
  if (recv.is(T::Map)) {
    auto it = recv.as_map().find(name);
    if (it != recv.as_map().end() && it->second.is(T::FnPtr)) {
      Dynamic f = it->second;
      return call_fn_ptr(f, std::move(args), pos, &recv);
    }
  }
  std::vector<Dynamic> shown{recv};
  for (auto& a : args) shown.push_back(a);
  return std::unexpected(
      error(EvalError::Kind::Function, "Function not found: " + name + " (" + type_list(shown) + ")", pos));
}

Result<Dynamic> Run::eval_method_call(const Node& n) {
  // A target that is a variable, or index and property steps into one, is treated as a place so
  // that the method can change it. Its keys are evaluated before the arguments.
  const Node& target = *n.kids[0];
  Place place;
  auto is_place = QUORREL_TRY(build_place(target, place));
  Dynamic temp;
  if (!is_place) {
    auto obj = QUORREL_TRY(eval(target));
    temp = obj.flattened();
    if (n.safe && temp.is_unit()) return Dynamic();
  }
  std::vector<Dynamic> args;
  for (std::size_t i = 1; i < n.kids.size(); ++i) {
    auto v = QUORREL_TRY(eval(*n.kids[i]));
    args.push_back(v.flattened());
  }
  if (!is_place) return dispatch_method(n.name, temp, std::move(args), n.pos);
  // Resolved for reading only, so no property is created and the constant check is not made yet.
  auto p = resolve(place, false, false);
  QUORREL_TRY(p);
  bool constant = false;
  if (place.root->kind == NodeKind::Variable) {
    Slot* s = find_var(place.root->name);
    // A constant root is never changed: the method gets a copy, so changes it makes are discarded.
    constant = s && s->constant;
  }
  // When the place does not resolve (for example a getter-only property), the method gets unit as
  // its receiver.
  if (!*p || constant) {
    Dynamic recv = *p ? (*p)->flattened() : Dynamic();
    if (n.safe && recv.is_unit()) return Dynamic();
    return dispatch_method(n.name, recv, std::move(args), n.pos);
  }
  if (n.safe && (*p)->is_unit()) return Dynamic();
  // The receiver is moved out and unit left in its place. Script code run by the method then sees
  // unit there, and no pointer into the value is held during the call.
  Dynamic recv = std::move(**p);
  **p = Dynamic();
  auto r = dispatch_method(n.name, recv, std::move(args), n.pos);
  // Write the receiver back where it came from, if that place still exists.
  auto back = resolve(place, false, true);
  if (back && *back) {
    **back = std::move(recv);
    if (r) QUORREL_TRY(check_root(*place.root, n.pos));
  }
  // A shared result is flattened so that no cell leaves the call.
  if (r && r->is(Dynamic::Type::Shared)) return r->flattened();
  return r;
}

Result<bool> Run::build_place(const Node& n, Place& place) {
  switch (n.kind) {
    // Only variables and `this` can start a place; any other target is evaluated as a plain value.
    case NodeKind::Variable:
    case NodeKind::This: place.root = &n; return true;
    case NodeKind::Index: {
      // Safe-navigation steps are not places, so the whole target is evaluated as a value instead.
      if (n.safe) return false;
      // The inner steps are built first, so keys are evaluated from the root outward: in
      // `a[f()][g()]`, f runs before g.
      auto inner = build_place(*n.kids[0], place);
      if (!inner || !*inner) return inner;
      auto k = QUORREL_TRY(eval(*n.kids[1]));
      place.steps.push_back(Step{true, k.flattened(), n.pos});
      return true;
    }
    case NodeKind::Property: {
      if (n.safe) return false;
      auto inner = build_place(*n.kids[0], place);
      if (!inner || !*inner) return inner;
      // A property step stores its name as a string key, so map lookups treat properties and
      // string indices alike.
      place.steps.push_back(Step{false, Dynamic::string(n.name), n.pos});
      return true;
    }
    default: return false;
  }
}

Result<Dynamic*> Run::root_slot(const Node& root, bool for_write) {
  if (root.kind == NodeKind::This) {
    if (!this_) return std::unexpected(error(EvalError::Kind::Variable, "'this' is not bound", root.pos));
    // flat_mut goes through a cell, so writes to a captured variable reach the cell that its
    // closures share.
    return &this_->flat_mut();
  }
  Slot* s = find_var(root.name);
  if (!s) return std::unexpected(error(EvalError::Kind::Variable, "Variable not found: " + root.name, root.pos));
  // Only a direct write to the whole variable is checked here; resolve checks writes made through
  // steps.
  if (for_write && s->constant)
    return std::unexpected(error(EvalError::Kind::Constant, "Cannot modify constant " + root.name, root.pos));
  return &s->value.flat_mut();
}

Result<Dynamic*> Run::resolve(const Place& place, bool create, bool for_write) {
  // The constant check is left to root_slot only when there are no steps; writes through steps are
  // checked just below.
  auto r = QUORREL_TRY(root_slot(*place.root, for_write && place.steps.empty()));
  if (for_write && !place.steps.empty() && place.root->kind == NodeKind::Variable) {
    Slot* s = find_var(place.root->name);
    if (s && s->constant)
      return std::unexpected(
          error(EvalError::Kind::Constant, "Cannot modify constant " + place.root->name, place.root->pos));
  }
  Dynamic* cur = r;
  using T = Dynamic::Type;
  for (std::size_t i = 0; i < place.steps.size(); ++i) {
    const Step& st = place.steps[i];
    bool last = i + 1 == place.steps.size();
    Dynamic& c = cur->flat_mut();
    // Both property and index steps into a map look up a string key.
    if (c.is(T::Map)) {
      if (!st.key.is(T::String))
        return std::unexpected(error(EvalError::Kind::Index,
                                     "Object map index must be a string, not " + std::string(st.key.type_name()),
                                     st.pos));
      Map& m = c.map_mut();
      auto it = m.find(st.key.as_string());
      if (it == m.end()) {
        // A missing key gives null, unless this is the last step of a create. Assignment can
        // therefore add a new property, but only at the end: `m.a.b = 1` with no `a` fails.
        if (!(create && last)) return nullptr;
        it = m.emplace(st.key.as_string(), Dynamic()).first;
      }
      cur = &it->second;
      continue;
    }
    // A property step on something that is not a map is allowed only as the last step, where it
    // stands for a getter or setter.
    if (!st.is_index) {
      if (!last)
        return std::unexpected(
            error(EvalError::Kind::Property,
                  "Unknown property '" + st.key.as_string() + "' for type " + std::string(c.type_name()), st.pos));
      return nullptr;  // a getter-only property: read through property_get
    }
    if (c.is(T::Array)) {
      if (!st.key.is(T::Int))
        return std::unexpected(error(EvalError::Kind::Index,
                                     "Array index must be an integer, not " + std::string(st.key.type_name()), st.pos));
      // array_mut makes a private copy when the array node is shared, so the write does not show
      // through other holders of the same array.
      Array& a = c.array_mut();
      std::int64_t len = static_cast<std::int64_t>(a.size());
      std::int64_t k = st.key.as_int();
      // Negative indices count from the end, as in index_get; they are never created, only
      // reached.
      std::int64_t j = k < 0 ? k + len : k;
      if (j < 0 || j >= len)
        return std::unexpected(error(
            EvalError::Kind::Index,
            "Array index " + std::to_string(k) + " out of bounds: " + std::to_string(len) + " elements in the array",
            st.pos));
      cur = &a[j];
      continue;
    }
    // Characters of strings and bits of integers are not places of their
    // own; assignment handles them through the parent.
    return nullptr;
  }
  return cur;
}

Result<Dynamic> Run::eval_assign(const Node& n) {
  const Node& lhs = *n.kids[0];
  Place place;
  auto ok = QUORREL_TRY(build_place(lhs, place));
  // Only places can be assigned. The place's keys are evaluated before the right-hand side.
  if (!ok) return std::unexpected(error(EvalError::Kind::Variable, "Assignment to an invalid target", lhs.pos));
  auto rhs_r = QUORREL_TRY(eval(*n.kids[1]));
  Dynamic rhs = rhs_r.flattened();
  using T = Dynamic::Type;

  // Combines the old value with the right-hand side for compound operators.
  auto combine = [&](const Dynamic& old) -> Result<Dynamic> {
    if (n.op.empty()) return rhs;
    if (n.op == "??") return old.flat().is_unit() ? rhs : old.flattened();
    return binary_op(n.op, old, rhs, n.pos, *this);
  };

  // The last step into a string (a character) or an integer (a bit).
  if (!place.steps.empty() && place.steps.back().is_index) {
    // A char or bit assignment is done by resolving the parent for writing and rebuilding its
    // string or integer, since a char or bit has no place of its own.
    Place parent = place;
    Step last = parent.steps.back();
    parent.steps.pop_back();
    auto pp = QUORREL_TRY(resolve(parent, false, true));
    if (pp) {
      Dynamic& c = (pp)->flat_mut();
      if ((c.is(T::String) || c.is(T::Int)) && last.key.is(T::Int)) {
        // Reading the old value checks bounds too, so the index used below is known to be valid.
        auto old = QUORREL_TRY(index_get(c, last.key, last.pos));
        auto nv = QUORREL_TRY(combine(old));
        std::int64_t k = last.key.as_int();
        if (c.is(T::String)) {
          QUORREL_TRY(charge(c.as_string().size() / 16, n.pos));
          if (!nv.is(T::Char))
            return std::unexpected(error(
                EvalError::Kind::Type, "Mismatched types: expected char, found " + std::string(nv.type_name()), n.pos));
          // The string is decoded to UTF-32, one code point replaced, and encoded again, so
          // replacing a char with one of another byte length works. For example "abc"[1] = 'x'
          // gives "axc".
          std::u32string chars;
          const std::string& s = c.as_string();
          for (std::size_t p = 0; p < s.size();) chars.push_back(quorrel::decode_utf8(s, p));
          std::int64_t len = static_cast<std::int64_t>(chars.size());
          chars[k < 0 ? k + len : k] = nv.as_char();
          std::string out;
          for (char32_t ch : chars) quorrel::append_utf8(out, ch);
          c = Dynamic::string(std::move(out));
        } else {
          if (!nv.is(T::Bool))
            return std::unexpected(error(
                EvalError::Kind::Type, "Mismatched types: expected bool, found " + std::string(nv.type_name()), n.pos));
          std::int64_t j = k < 0 ? k + 64 : k;
          std::uint64_t bits = static_cast<std::uint64_t>(c.as_int());
          // For example, with x = 4, `x[0] = true` sets bit 0 and x becomes 5; `x[2] = false`
          // clears it and x becomes 0.
          bits = nv.as_bool() ? (bits | (std::uint64_t(1) << j)) : (bits & ~(std::uint64_t(1) << j));
          c = Dynamic::integer(static_cast<std::int64_t>(bits));
        }
        return Dynamic();
      }
    }
  }

  Dynamic old;
  if (!n.op.empty()) {
    // A compound operator needs the old value. A missing map property reads as unit.
    auto p = QUORREL_TRY(resolve(place, false, false));
    if (p)
      old = (p)->flattened();
    else if (!place.steps.empty() && !place.steps.back().is_index) {
      Place parent = place;
      parent.steps.pop_back();
      auto pp = resolve(parent, false, false);
      QUORREL_TRY(pp);
      if (*pp && !(*pp)->flat().is(T::Map)) {
        auto g = QUORREL_TRY(property_get(**pp, place.steps.back().key.as_string(), n.pos));
        old = std::move(g);
      }
    }
  }
  Dynamic value;
  // For example `[1, 2] += 3` gives [1, 2, 3], and `[1, 2] += [3, 4]` gives [1, 2, 3, 4].
  if (!n.op.empty() && n.op == "+" && old.is(T::Array)) {
    // += appends to an array: a whole array, or one element.
    value = std::move(old);
    if (rhs.is(T::Array)) {
      Array& a = value.array_mut();
      for (const auto& x : rhs.as_array()) a.push_back(x);
    } else {
      value.array_mut().push_back(std::move(rhs));
    }
  } else {
    auto nv = QUORREL_TRY(combine(old));
    value = nv.flattened();
  }
  // Resolved again for writing, with create set, so a missing last map key is added. The constant
  // checks happen here, after the right-hand side has been evaluated.
  auto p = resolve(place, true, true);
  QUORREL_TRY(p);
  // Null here means a property with no map behind it, or an index into something that is not an
  // array or map; neither can be written.
  if (!*p) {
    if (!place.steps.empty() && !place.steps.back().is_index)
      return std::unexpected(error(EvalError::Kind::Property,
                                   "Cannot assign to property '" + place.steps.back().key.as_string() + "'", n.pos));
    return std::unexpected(error(EvalError::Kind::Index, "Cannot assign through this index", n.pos));
  }
  **p = std::move(value);
  // The whole root value is measured after the write, so growth anywhere inside it is caught
  // against the limits.
  QUORREL_TRY(check_root(*place.root, n.pos));
  return Dynamic();
}

Result<void> Run::check_root(const Node& root, Position pos) {
  // Checks the root of a place: `this`, or the named variable. A variable that is not found is not
  // checked.
  const Dynamic* v = root.kind == NodeKind::This ? this_ : nullptr;
  if (root.kind == NodeKind::Variable)
    if (const Slot* s = find_var(root.name)) v = &s->value;
  return v ? check_size(*v, pos) : Result<void>{};
}

}  // namespace rhai
