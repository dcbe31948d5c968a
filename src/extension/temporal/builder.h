// Builds the temporal syntax tree (ast.h) from a parse tree of the temporal
// grammar (grammar.h).
//
// The builder reads only trees the grammar accepted, so a missing child or a
// node of an unexpected rule is a broken invariant (QUORREL_ASSERT). Every
// span it stores is the span of a parse node, copied unchanged. It decodes
// literals as it goes:
//   - integers (values, windows, interval arguments) must fit a signed 64-bit
//     integer; the first that does not is recorded as the build error
//     "integer literal `{}` does not fit in a signed 64-bit integer" and the
//     tree is finished with 0 in its place;
//   - string literals (values, entity and action ids, decimal texts) lose
//     exactly one double quote at each end, and their backslash escapes are
//     decoded by quorrel::unescape, the decoder the trace reader uses, so a
//     literal equals the event value it denotes.
//
// The functions recurse once per level of nesting in the text; the grammar's
// nesting limit bounds that. Flat input (`&&` chains, `!` runs, field blocks,
// argument lists) is built with loops.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/peg/parse_tree.h"
#include "src/extension/temporal/ast.h"

namespace quorrel::extension::temporal {

class TreeBuilder {
 public:
  // Each function takes a node of the rule it is named after.
  Condition build_condition(peg::NodeRef node);
  Condition build_conjunct_or_since(peg::NodeRef node);
  // A node of a rule that can stand for a condition (conjunct alternatives,
  // atom alternatives, `condition`, `predicate`, `sigil_cond`).
  Condition build_node(peg::NodeRef node);
  Condition build_atom(peg::NodeRef node);
  Condition build_sigil_cond(peg::NodeRef node, Span span);
  WithinClause build_within(peg::NodeRef node);
  Call build_call(peg::NodeRef node, Span span);

  Term build_term(peg::NodeRef node);
  AggExpr build_agg_expr(peg::NodeRef node);
  Predicate build_predicate(peg::NodeRef node);
  std::vector<NamedArg> build_named_args(peg::NodeRef node);
  BinderSlot build_binder_slot(peg::NodeRef node);
  std::vector<TypedBinder> build_for_binders(peg::NodeRef node);
  TypedBinder build_typed_binder(peg::NodeRef node);

  // The first literal refused while building, if any. A tree built with an
  // error must be discarded.
  const std::optional<std::string>& error() const { return error_; }

 private:
  std::int64_t integer_value(peg::NodeRef node);
  Interval interval_of(peg::NodeRef integer, peg::NodeRef unit);

  std::optional<std::string> error_;
};

// The value of a string literal's text (quotes included): one quote stripped
// at each end, escapes decoded.
std::string string_literal_value(std::string_view literal);

}  // namespace quorrel::extension::temporal
