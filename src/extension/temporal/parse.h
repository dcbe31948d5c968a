// The entry points of the temporal condition language and its one-line
// parse-error messages.
//
//   Temporal::parse (declared in ast.h)  the body of a `temporal` block:
//       grammar, tree, then the checks; one message on failure.
//   parse_macro_body                     the body of a `def temporal`
//       definition: a condition or an aggregation, not checked here (the
//       checks run on blocks again after macro expansion).
//
// Messages carry no position: the policy tree builder locates them (a
// `temporal` block's message at the whole block body).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/peg/parser.h"
#include "src/extension/temporal/ast.h"
#include "src/extension/temporal/grammar.h"

namespace quorrel::extension::temporal {

// The body of a `def temporal` definition; the policy syntax tree stores index
// 0 as MacroBody::TemporalCondition and index 1 as MacroBody::TemporalAgg.
using TemporalMacroBody = std::variant<Condition, AggExpr>;

[[nodiscard]] std::expected<TemporalMacroBody, BodyError> parse_macro_body(std::string_view body);

}  // namespace quorrel::extension::temporal
