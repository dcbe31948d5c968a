// Hashes and equalities of values, binding sets and valuations that agree
// with the domain equality the reference evaluator compares by; for the
// files of this folder only.
//
// (F1) Domain equality is an equivalence, and nothing the evaluator does with
//      a value tells two domain-equal values apart: values are only compared
//      with dom_eq, ordered as longs (equal longs are identical), added as
//      longs, or copied into bindings that are compared the same way. So
//      values may be hashed by their domain class (dom_hash).
#pragma once

#include <cstddef>
#include <optional>

#include "src/engine/fast_eval.h"
#include "src/interpreter/condition_support.h"
#include "src/interpreter/value.h"

namespace quorrel::engine::fast::detail {

inline std::size_t mix(std::size_t seed, std::size_t h) {
  return seed ^ (h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

// A binding set of the reference's form, kept with its pairs sorted by name
// (names are unique).
using BSet = interpreter::eval::Bindings;

// A hash consistent with interpreter::eval::same_bindings.
std::size_t bset_hash(const BSet& b);
using interpreter::eval::same_bindings;

struct BSetHash {
  std::size_t operator()(const BSet& b) const { return bset_hash(b); }
};
struct BSetEq {
  bool operator()(const BSet& a, const BSet& b) const { return same_bindings(a, b); }
};

// Whether two valuations (the values of what a node reads, by position;
// none or null: unbound) are the same: unbound at the same places, and
// domain-equal values elsewhere. Either side holds optional values or
// pointers to values.
inline const Value* valuation_entry(const std::optional<Value>& v) { return v ? &*v : nullptr; }
inline const Value* valuation_entry(const Value* v) { return v; }
template <class A, class B>
bool same_valuation(const A& a, const B& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k) {
    const Value* x = valuation_entry(a[k]);
    const Value* y = valuation_entry(b[k]);
    if ((x == nullptr) != (y == nullptr)) return false;
    if (x && !x->dom_eq(*y)) return false;
  }
  return true;
}

}  // namespace quorrel::engine::fast::detail
