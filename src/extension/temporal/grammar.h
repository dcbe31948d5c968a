// The grammar of the temporal condition language, run by the PEG runtime.
//
// 58 rules; `Rule` values are the rule numbers. Two entry rules are used:
// `condition_entry` for the body of a `temporal` block and
// `temporal_macro_body_entry` for the body of a `def temporal` definition.
// No word is reserved, and `&&` is the only connective: `since` binds tighter
// than `&&`, and `!` tighter than `since`. Blanks, tabs, line breaks and `//`
// comments may stand between any two tokens.
//
// The rule `call` is memoised: nested macro calls `f(f(f(...)))` are re-read
// by several alternatives at every level, which without memoisation doubles
// the work per level. Trees and failure reports are the same either way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

#include "platform/peg/grammar.h"
#include "platform/peg/parser.h"

namespace quorrel::extension::temporal {

enum class Rule : std::uint8_t {
  EOI,
  WHITESPACE,
  COMMENT,
  ident,
  integer,
  string,
  kw_true,
  kw_false,
  param_ref,
  binder_ref,
  binder_slot,
  condition_entry,
  temporal_macro_body_entry,
  condition,
  conjunct_or_since,
  neg_conjunct,
  bang,
  conjunct,
  sigil_cond,
  refinable,
  field_block,
  parenthesized,
  tp_op,
  exists_op,
  temporal_op,
  once_op,
  previous_op,
  atom,
  qualified_action,
  predicate,
  event_kind,
  named_arg_list,
  named_arg,
  field_path,
  comparison,
  cmp_op,
  agg_expr,
  sum_expr,
  count_expr,
  for_binders,
  typed_binder,
  type_expr,
  within,
  within_payload,
  time_unit,
  call,
  call_arg_list,
  call_arg,
  interval_lit,
  term,
  paren_agg,
  entity,
  decimal_lit,
  array,
  context_field,
  scope_field,
  scope_root,
  wildcard,
};

inline constexpr std::size_t kRuleCount = 58;
static_assert(static_cast<std::size_t>(Rule::wildcard) + 1 == kRuleCount);

// The grammar tables, built once; immutable and shareable between threads.
const peg::Grammar& temporal_grammar();

// How parse-error messages name a rule ("temporal condition", "'('", ...).
std::string_view temporal_rule_display(Rule rule);
// The rule's name, its printable text in assertion texts ("condition").
std::string_view temporal_rule_name(Rule rule);

struct TemporalParser {
  // The run options of the system's parses: nesting counted in what the user
  // writes, up to quorrel::kMaxWrittenNesting levels.
  static peg::Options default_options();
  // Runs the grammar from `start` over `text`. The tree slices `text`, which
  // must outlive it.
  [[nodiscard]] static std::expected<peg::ParseTree, peg::Failure> parse(
      Rule start, std::string_view text, const peg::Options& options = default_options());
  // The system's reading of a temporal text: the hand-written reader's tree
  // (the same tree, several times faster) when it reads the text, else the
  // grammar's run with the default options, tree or failure report.
  [[nodiscard]] static std::expected<peg::ParseTree, peg::Failure> read(Rule start, std::string_view text);
};

}  // namespace quorrel::extension::temporal
