// Helpers for the policy tree builder's tests: build one expression text and
// render the result (tree dump with spans, or the error with its range).
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "src/ast/expr.h"
#include "src/parser/build_expr_internal.h"
#include "src/parser/errors_internal.h"
#include "src/parser/grammar.h"

namespace quorrel::parser::testing {

inline std::string render(const RawParseError& e) { return fmt::format("error {}..{}: {}", e.start, e.end, e.message); }

inline std::string render(const ExprResult& r) { return r ? ast::debug_string(*r) : render(r.error()); }

// The expression `text` (the whole text, as a `def cedar` body is read).
[[nodiscard]] inline ExprResult build_text(std::string_view text, BuildContext context = {}) {
  auto tree = QuorrelParser::parse(Rule::expr_entry, text);
  if (!tree) return std::unexpected(RawParseError{"syntax: " + format_parse_error(tree.error(), text), 0, 0});
  return build_expr(*tree->root().first_child(Rule::expr), context);
}

inline std::string dump(std::string_view text, BuildContext context = {}) { return render(build_text(text, context)); }

}  // namespace quorrel::parser::testing
