// Small pieces of condition evaluation that every evaluator of temporal
// conditions shares: saturating window arithmetic, dotted paths, parameter
// texts and the left spine of an `&&` chain. Both the reference evaluator and
// the engine's fast evaluator use them, so the two agree by construction on
// these details.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "src/extension/temporal/ast.h"

namespace quorrel::interpreter::eval {

// a - b and a * b, clamped to the 64-bit limits instead of overflowing.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b);
std::int64_t saturating_mul(std::int64_t a, std::int64_t b);

// A window's length in seconds, saturated.
std::int64_t window_length(const extension::temporal::WithinClause& within);

// "a.b.c" as {"a", "b", "c"}, and back with a prefix.
std::vector<std::string> split_dots(std::string_view path);
std::string join(const std::vector<std::string>& segments, std::string_view prefix);

// A parameter as written: "?name" for a reference, "$name" for a binder.
std::string sigil_text(const extension::temporal::ConditionKind::Param& param);

// A left-nested chain And(And(And(c0, r0), r1), r2) as its innermost left
// operand c0 and its right operands r0, r1, r2 in evaluation order. Walking
// the spine with a loop keeps long chains from costing a stack frame each.
struct Spine {
  const extension::temporal::Condition* first;
  std::vector<const extension::temporal::Condition*> rights;
};
Spine and_spine(const extension::temporal::ConditionKind::And& top);

}  // namespace quorrel::interpreter::eval
