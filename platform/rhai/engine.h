// The script engine: a registry of native functions (the packages), its
// limits, compilation and the calls into a compiled script.
//
// Thread-safety: an Engine is configured once and then only read; compiling
// and running scripts through a const Engine is safe from several threads at
// once. Every run keeps its own state (scope, counters, shared cells) in a
// Run that never leaves the calling thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rhai/ast.h"
#include "platform/rhai/dynamic.h"
#include "platform/rhai/limits.h"
#include "platform/rhai/parser.h"

namespace rhai {

// A failed run. Limit errors cannot be caught by the script's try/catch.
struct EvalError {
  enum class Kind : std::uint8_t {
    Runtime,     // thrown by the script; `value` holds what was thrown
    Function,    // function not found
    Variable,    // variable not found
    Type,        // mismatched data type
    Arithmetic,  // overflow, division by zero, invalid operation
    Index,       // index out of bounds, or indexing an unsupported type
    Property,    // property access on an unsupported type
    Constant,    // assignment to a constant
    Module,      // imports are not allowed
    TooManyOperations,
    StackOverflow,
    DataTooLarge,
    // Control flow travelling up through expressions, never seen outside a run.
    Return,
    Break,
    Continue,
  };
  Kind kind = Kind::Runtime;
  std::string message;
  Position pos;
  Dynamic value;

  bool catchable() const {
    return kind != Kind::TooManyOperations && kind != Kind::StackOverflow && kind != Kind::DataTooLarge &&
           kind != Kind::Return && kind != Kind::Break && kind != Kind::Continue;
  }
  // The message with its position.
  std::string to_string() const;
};

template <typename T>
using Result = std::expected<T, EvalError>;

class Run;

// A native function's view of its call: the run, for calling function
// pointers and checking sizes.
struct NativeCall {
  Run& run;
  Position pos;
  // Calls a function pointer with the given arguments.
  [[nodiscard]] Result<Dynamic> call(const Dynamic& fn_ptr, std::vector<Dynamic> args) const;
  // Calls a function pointer with the first `n` of the arguments, where `n`
  // is the number the pointer's function takes (at least one).
  [[nodiscard]] Result<Dynamic> call_with_extra(const Dynamic& fn_ptr, std::vector<Dynamic> args) const;
  // Fails unless a string of `n` bytes / array of `n` elements may be made.
  [[nodiscard]] Result<void> check_string(std::size_t n) const;
  // Counts `n` operations of work against the run's budget.
  [[nodiscard]] Result<void> charge(std::uint64_t n) const;
  [[nodiscard]] Result<void> check_array(std::size_t n) const;
  EvalError error(EvalError::Kind kind, std::string message) const;
};

// Argument type accepted by a native function's parameter.
enum class Arg : std::uint8_t { Any, Unit, Bool, Int, Float, Decimal, Char, String, Array, Map, FnPtr, Range };

// A native function: gets its arguments in place (the first one is the
// receiver of a method call, and changes to it are written back).
using NativeFn = std::function<Result<Dynamic>(NativeCall&, std::span<Dynamic>)>;

class Engine {
 public:
  Engine() = default;

  Limits& limits() { return limits_; }
  const Limits& limits() const { return limits_; }

  // Registers a function under a name for one signature. A later
  // registration with the same name and signature replaces the earlier one.
  // A `sized` function is charged operations for the size of its arguments
  // and result (its work grows with them); others take constant time.
  void register_fn(std::string name, std::vector<Arg> params, NativeFn fn, bool sized = true);

  [[nodiscard]] std::expected<Ast, ParseError> compile(std::string_view script) const;

  // Runs the top-level statements in a fresh scope and gives the value of
  // the last one.
  [[nodiscard]] Result<Dynamic> eval_ast(const Ast& ast) const;
  // Compiles and runs a script.
  [[nodiscard]] Result<Dynamic> eval(std::string_view script) const;

  // Calls a function defined in the script: the top-level statements run
  // first in a fresh scope (an error there is the call's error), the scope
  // is rewound, then the function with that name and as many parameters as
  // arguments runs. The result is flattened (never a shared value).
  [[nodiscard]] Result<Dynamic> call_fn(const Ast& ast, std::string_view name, std::vector<Dynamic> args) const;

  struct Overload {
    std::vector<Arg> params;
    NativeFn fn;
    bool sized = true;
  };
  const std::vector<Overload>* natives(std::string_view name) const;

 private:
  Limits limits_;
  std::map<std::string, std::vector<Overload>, std::less<>> natives_;
};

// Registers the standard packages: core (arithmetic, basic strings,
// iterators, function pointers), logic, basic math, basic array, basic map,
// bit field and extended strings.
void register_core_package(Engine& e);
void register_logic_package(Engine& e);
void register_basic_math_package(Engine& e);
void register_basic_array_package(Engine& e);
void register_basic_map_package(Engine& e);
void register_bit_field_package(Engine& e);
void register_more_string_package(Engine& e);

}  // namespace rhai
