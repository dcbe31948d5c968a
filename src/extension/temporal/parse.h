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

[[nodiscard]] std::expected<TemporalMacroBody, std::string> parse_macro_body(std::string_view body);

// The message for a failed grammar run over `text`. A run aborted by a safety
// limit of the parser keeps its own message unchanged.
std::string enhance_temporal_error(const peg::Failure& failure, std::string_view text);

// The token at a report position, or none at the end of the text.
std::optional<std::string_view> extract_temporal_token(std::string_view text, std::uint64_t pos);

// The display texts of the rules, in ascending byte order, without repeats.
std::vector<std::string_view> deduplicate_temporal_descriptions(std::span<const Rule> rules);

}  // namespace quorrel::extension::temporal
