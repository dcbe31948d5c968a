// The body of a macro definition: a policy expression for `def cedar`, a
// temporal condition or a temporal aggregation for `def temporal`.
#pragma once

#include <utility>
#include <variant>

#include "src/ast/expr.h"
#include "src/extension/temporal/ast.h"

namespace quorrel::ast {

struct MacroBody {
  using Cedar = Expr;                                        // tag 0
  using TemporalCondition = extension::temporal::Condition;  // tag 1
  using TemporalAgg = extension::temporal::AggExpr;          // tag 2

  std::variant<Cedar, TemporalCondition, TemporalAgg> v;

  // The body of a `def temporal` definition as the temporal macro-body parser
  // returns it: a condition or an aggregation.
  static MacroBody from_temporal(std::variant<extension::temporal::Condition, extension::temporal::AggExpr> body) {
    if (auto* cond = std::get_if<TemporalCondition>(&body)) return MacroBody{TemporalCondition(std::move(*cond))};
    return MacroBody{TemporalAgg(std::move(std::get<TemporalAgg>(body)))};
  }

  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&v);
  }
  template <typename T>
  T* get_if() {
    return std::get_if<T>(&v);
  }
  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(v);
  }

  MacroBody clone() const { return *this; }

  friend bool operator==(const MacroBody&, const MacroBody&) = default;
};

}  // namespace quorrel::ast
