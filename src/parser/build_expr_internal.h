// Steps of the policy reader shared by the files of this folder; not for use outside it.
//
// The policy expression builder: turns `expr` nodes of the policy grammar into
// `ast::Expr` trees, or the first error met in source order.
//
// One builder per precedence level, each handing its operands to the next:
//   build_expr (if) -> build_or -> build_and -> build_rel (comparisons, has,
//   like, is) -> build_add -> build_mult -> build_unary (signs, member
//   accesses, calls) -> build_primary (literals, names, entity references,
//   parentheses, sets, records, temporal blocks).
// Chains of one operator fold to the left, every link spanning the whole
// chain; a level with a single operand returns that operand unchanged.
//
// Depth. The builder measures the height of every node it makes and refuses
// one past kMaxNesting with "expression is nested too deeply (more than N
// levels)" at the node that would exceed it. A node stands one level above
// its highest child, so sign runs (`!!!x`), member chains (`x.a.a`),
// conditionals, sets, records and calls nest; but the links of one `||`,
// `&&`, `+`/`-` or `*` chain are a single level however many there are
// (every later walk follows a chain's left spine with a loop; see
// ast::nesting_depth), so `a || b || ...` may be as long as the text.
// Comparisons, which lowering does not keep as a chain, count per link.
// A `has` path counts one level, but holds at most kMaxHasPath names, since
// lowering writes it out with the square of its length (see limits.h).
// Native recursion follows the parse tree, whose depth the grammar run
// already bounds; chains are folded in loops.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "platform/cedar/loc.h"
#include "platform/peg/parse_tree.h"
#include "src/ast/expr.h"
#include "src/error/raw_parse_error.h"

namespace quorrel::parser {

using error::RawParseError;

using ExprResult = std::expected<ast::Expr, RawParseError>;

// What the caller of the builder tells it about where the expression stands.
struct BuildContext {
  // Set while a scope operand is built: a qualified type name without an id
  // then gets a hint about entity references instead of the generic message.
  bool in_scope = false;
  // The text a scope operand is read from, when given: entity literals then
  // carry their location in it, as the scope's constraints keep them.
  const cedar::SourceText* source = nullptr;
};

// The entry: one complete expression from an `expr` node.
[[nodiscard]] ExprResult build_expr(peg::NodeRef expr, const BuildContext& context = {});

// The levels below the entry, each from a node of the rule in its name.
[[nodiscard]] ExprResult build_or(peg::NodeRef node, const BuildContext& context = {});
[[nodiscard]] ExprResult build_and(peg::NodeRef node, const BuildContext& context = {});
[[nodiscard]] ExprResult build_rel(peg::NodeRef node, const BuildContext& context = {});
[[nodiscard]] ExprResult build_add(peg::NodeRef node, const BuildContext& context = {});
[[nodiscard]] ExprResult build_mult(peg::NodeRef node, const BuildContext& context = {});
[[nodiscard]] ExprResult build_unary(peg::NodeRef node, const BuildContext& context = {});
[[nodiscard]] ExprResult build_primary(peg::NodeRef node, const BuildContext& context = {});

// The argument expressions of an `access_call` node, in order.
[[nodiscard]] std::expected<std::vector<ast::Expr>, RawParseError> call_args(peg::NodeRef access_call,
                                                                             const BuildContext& context = {});

// A temporal block (`extension_marker` node): its body parsed and checked by
// the temporal language, spanning the block from `temporal` through `}`. A
// failing body is reported with the temporal message over the body text.
[[nodiscard]] ExprResult build_extension_marker(peg::NodeRef marker);

// The digits of a `member` that is nothing but an integer literal, as written.
std::optional<std::string> bare_number_text(peg::NodeRef member);

// The message of a tree higher than the nesting limit.
std::string nesting_message();

// The message of a `has` path of more names than kMaxHasPath.
std::string has_path_message();

}  // namespace quorrel::parser
