// Provider evaluation: a declared provider's value, and the values of its
// method chain, computed by the provider's script in the one shared script
// engine.
//
// Nothing is cached: every `evaluate` and every `run_methods` compiles the
// script from its text, and every function call first reruns the script's
// top-level statements in a fresh scope. Any number of evaluations may run at
// once on different threads; they share only the read-only engine.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rhai/engine.h"
#include "src/extension/provider/declarations.h"
#include "src/interpreter/value.h"

namespace quorrel::extension::provider::eval {

using interpreter::value::Value;

// The process-wide script engine: the standard packages, the limits and the
// regular-expression host functions. Built on the first call under a
// thread-safe one-time initialisation, then only read. Never fails.
const rhai::Engine& engine();

// One step of a method chain: the name of the script function to call and
// its arguments after the receiver.
// The failure of an evaluation: the message names the provider and, for a
// script failure, the script engine's text.
struct EvalError {
  std::string message;

  friend bool operator==(const EvalError&, const EvalError&) = default;
};

struct MethodStep {
  std::string name;
  std::vector<Value> args;
};

namespace detail {
// The provider's value: the script's `evaluate` called with the arguments.
// Failures are the message texts of the evaluation.
[[nodiscard]] std::expected<Value, EvalError> evaluate_path(std::span<const std::string> path, const ProviderDecl& decl,
                                                            std::vector<Value> args);
}  // namespace detail

// The same for a provider call; only its path (the name's segments) is read.
template <typename Call>
requires requires(const Call& c) { std::span<const std::string>(c.path); }
[[nodiscard]] std::expected<Value, EvalError> evaluate(const Call& call, const ProviderDecl& decl,
                                                       std::vector<Value> args) {
  return detail::evaluate_path(std::span<const std::string>(call.path), decl, std::move(args));
}

// Runs a method chain on a value: each step's script function gets the
// current value first, then the step's arguments; its result becomes the
// current value. With no steps the value comes back unchanged (after the
// declaration and the script have been checked).
[[nodiscard]] std::expected<Value, EvalError> run_methods(std::string_view provider_name, const ProviderDecl& decl,
                                                          Value current, std::span<const MethodStep> steps);

// Value to script value. Entities become their uid text; decimal texts become
// script decimals when they parse (plainly, or lossily in scientific form when
// they hold an e), and strings otherwise.
rhai::Dynamic value_to_dynamic(const Value& value);

}  // namespace quorrel::extension::provider::eval
