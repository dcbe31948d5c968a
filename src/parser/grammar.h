// The policy grammar: the parsing expression grammar of the policy language
// (policies, scopes, condition clauses, annotations, macro definitions and the
// policy expression language), run by the PEG runtime of platform/peg.
//
// The grammar only recognises text. Effect words, condition keywords and scope
// variables are read as plain identifiers; the bodies of `temporal` blocks and
// of macro definitions are captured raw (`block_inner`, balanced braces) and
// parsed afterwards by their own parsers. The policy tree builder reads the
// nodes; the parse-error formatter names expected rules by `rule_display`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

#include "platform/peg/grammar.h"
#include "platform/peg/parse_tree.h"
#include "platform/peg/parser.h"

namespace quorrel::parser {

// The rules of the policy grammar; the value is the rule number. `or_` and
// `and_` stand for the rules named "or" and "and" (their debug names), which
// are reserved words in C++.
enum class Rule : std::uint8_t {
  EOI,
  WHITESPACE,
  COMMENT,
  ident_start,
  ident_cont,
  ident,
  kw_def,
  kw_def_cedar,
  kw_def_temporal,
  kw_true,
  kw_false,
  kw_if,
  kw_then,
  kw_else,
  kw_in,
  kw_has,
  kw_like,
  kw_is,
  kw_permit,
  kw_forbid,
  kw_when,
  kw_unless,
  kw_principal,
  kw_action,
  kw_resource,
  kw_context,
  number,
  string,
  slot_principal,
  slot_resource,
  slot_other,
  common_ident,
  special_ident,
  any_ident,
  bare_ident,
  policy_entry,
  expr_entry,
  policies,
  def_decl,
  def_kind,
  param_list,
  param,
  policy,
  effect,
  scope,
  annotation,
  variable_def,
  cond,
  cond_kw,
  extension_marker,
  dialect_tag,
  guardrails_tag,
  block_inner,
  expr,
  if_expr,
  or_,
  and_,
  rel,
  rel_op_tail,
  has_tail,
  has_rhs,
  has_if_rhs,
  like_tail,
  is_tail,
  rel_op,
  add,
  mult,
  add_op,
  mult_op,
  unary,
  bang_run,
  dash_run,
  member,
  mem_access,
  access_field,
  access_call,
  access_index,
  primary,
  paren_expr,
  list,
  record,
  rec_init,
  rec_init_if,
  rec_init_expr,
  name,
  ref_,
  ref_record,
  ref_init,
  slot,
  literal,
};

inline constexpr std::size_t kRuleCount = 90;
static_assert(static_cast<std::size_t>(Rule::literal) + 1 == kRuleCount, "the policy grammar has 90 rules");

// The grammar tables, built once on first use; immutable and shareable.
const peg::Grammar& policy_grammar();

// How parse-error messages name a rule ("'permit'", "expression", ...).
std::string_view rule_display(Rule rule);

// The rule's name in the grammar ("policies", "or", "ref_"): its debug text,
// used in assertion texts.
std::string_view rule_name(Rule rule);

// The policy grammar's parse entry.
struct QuorrelParser {
  // Runs rule `start` over `text` from offset 0. The system starts runs with
  // `Rule::policies` (a policy text or a macro library) and `Rule::expr_entry`
  // (the body of a `def cedar` definition); any rule may be the start rule.
  // The tree refers to `text`, which must outlive it. Input nested too deeply
  // for the parser ends in a failure whose `message` says so.
  [[nodiscard]] static std::expected<peg::ParseTree, peg::Failure> parse(Rule start, std::string_view text);
  // The same with explicit runtime options (tests, benchmarks).
  [[nodiscard]] static std::expected<peg::ParseTree, peg::Failure> parse(Rule start, std::string_view text,
                                                                         const peg::Options& options);

  // The options `parse` runs with. The grammar does a bounded amount of work
  // per byte (it backtracks over at most one name per choice), so the runtime's
  // step budget, a guard against runaway work, grows with the text: a large
  // but ordinary policy file must not run out of steps.
  static peg::Options default_options(std::string_view text);
};

// Parsing steps the policy grammar may take per byte of input before a run is
// cut off; ordinary texts need well under 500.
inline constexpr std::uint64_t kStepsPerByte = peg::kDefaultStepsPerByte;

}  // namespace quorrel::parser
