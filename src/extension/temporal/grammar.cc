/*
 * Builds the temporal grammar's rule table once and runs it. `build` declares each rule with its
 * name, display text, kind and body, then marks three rules for memoisation and seven as nesting
 * levels before handing the builder's result to a function-local static. `TemporalParser::parse`
 * runs the PEG runtime over that table. `read` tries the hand-written reader first and turns to
 * the runtime only when the reader returns nullopt. Both paths share one nesting limit,
 * `kMaxWrittenNesting`.
 */
#include "src/extension/temporal/grammar.h"

#include <utility>

#include "platform/base/limits.h"
#include "src/extension/temporal/fast_reader.h"

namespace quorrel::extension::temporal {
namespace {

using peg::Expr;
using peg::Kind;

// Shorthand for a reference to another rule; the referenced rule is looked up by id.
Expr r(Rule rule) { return peg::ref(rule); }

// A letter or underscore may start an identifier, and digits may follow it. These are plain
// expressions rather than rules, so they add no nodes to the tree.
Expr ident_start() { return peg::choice(peg::range('a', 'z'), peg::range('A', 'Z'), peg::lit("_")); }
Expr ident_char() {
  return peg::choice(peg::range('a', 'z'), peg::range('A', 'Z'), peg::range('0', '9'), peg::lit("_"));
}

peg::Grammar build() {
  using namespace peg;
  GrammarBuilder b(kRuleCount);
  auto rule = [&b](Rule id, std::string_view name, std::string_view display, Kind kind, Expr body) {
    b.rule(id, name, display, kind, std::move(body));
  };
  // Lexical rules.
  rule(Rule::EOI, "EOI", "end of input", Kind::Normal, eoi());
  rule(Rule::WHITESPACE, "WHITESPACE", "whitespace", Kind::SilentAtomic,
       choice(lit(" "), lit("\t"), lit("\r"), lit("\n")));
  // Runs up to, but not including, a line break. At the end of the text `any()` fails, so a final
  // comment with no line break still matches.
  rule(Rule::COMMENT, "COMMENT", "comment", Kind::SilentAtomic,
       seq(lit("//"), star(seq(neg(choice(lit("\n"), lit("\r"))), any()))));
  rule(Rule::ident, "ident", "identifier", Kind::Atomic, seq(ident_start(), star(ident_char())));
  // Leading zeros and a minus sign are allowed, so both "007" and "-5" are integers.
  rule(Rule::integer, "integer", "integer", Kind::Atomic, seq(opt(lit("-")), plus(range('0', '9'))));
  // A backslash takes whatever character follows it, so in "a\"b" the escaped quote does not end
  // the string. An unterminated string, or one ending on a lone backslash, fails.
  rule(Rule::string, "string", "string literal", Kind::Atomic,
       seq(lit("\""), star(choice(seq(lit("\\"), any()), seq(neg(lit("\"")), neg(lit("\\")), any()))), lit("\"")));
  // The check that no identifier character follows keeps "true_1" from matching here, so it falls
  // through to `ident`.
  rule(Rule::kw_true, "kw_true", "'true'", Kind::Atomic, seq(lit("true"), neg(ident_char())));
  rule(Rule::kw_false, "kw_false", "'false'", Kind::Atomic, seq(lit("false"), neg(ident_char())));
  rule(Rule::param_ref, "param_ref", "parameter reference", Kind::Atomic,
       seq(lit("?"), ident_start(), star(ident_char())));
  rule(Rule::binder_ref, "binder_ref", "binder reference", Kind::Atomic,
       seq(lit("$"), ident_start(), star(ident_char())));
  // An ordered choice: the first of the three alternatives that matches wins.
  rule(Rule::binder_slot, "binder_slot", "binder", Kind::Normal,
       choice(r(Rule::param_ref), r(Rule::binder_ref), r(Rule::ident)));

  // Entry rules.
  rule(Rule::condition_entry, "condition_entry", "temporal condition", Kind::Normal,
       seq(soi(), r(Rule::condition), r(Rule::EOI)));
  // An aggregation is tried before a condition, and `agg_expr` ends with `call`. A body that
  // starts with a macro call is therefore first taken as an aggregation.
  rule(Rule::temporal_macro_body_entry, "temporal_macro_body_entry", "temporal macro body", Kind::Normal,
       seq(soi(), choice(r(Rule::agg_expr), r(Rule::condition)), r(Rule::EOI)));

  // Condition structure.
  rule(Rule::condition, "condition", "temporal condition", Kind::Normal,
       seq(r(Rule::conjunct_or_since), star(seq(lit("&&"), r(Rule::conjunct_or_since)))));
  // A `since` suffix attaches to a single negated conjunct, which is why `since` binds tighter
  // than `&&`; in "(?a && ?b) since within 5m ?c" it applies to the parenthesis.
  rule(Rule::conjunct_or_since, "conjunct_or_since", "temporal condition", Kind::Normal,
       seq(r(Rule::neg_conjunct), opt(seq(lit("since"), r(Rule::within), r(Rule::atom)))));
  // Each `!` becomes its own `bang` child, so "! ! ?p" yields two of them before the conjunct.
  rule(Rule::neg_conjunct, "neg_conjunct", "temporal condition", Kind::Normal,
       seq(star(r(Rule::bang)), r(Rule::conjunct)));
  rule(Rule::bang, "bang", "'!'", Kind::Normal, lit("!"));
  // Order decides the tree. `comparison` comes first, so "tp($t) == 1" is a comparison whose left
  // term is a call. A plain "tp($t)" fails that attempt at the missing operator and ends up as
  // `tp_op`, which is tried before `call`.
  rule(Rule::conjunct, "conjunct", "temporal condition", Kind::Normal,
       choice(r(Rule::comparison), r(Rule::parenthesized), r(Rule::temporal_op), r(Rule::exists_op), r(Rule::tp_op),
              r(Rule::call), r(Rule::refinable)));
  // Wraps a bare `?p` in its own node, so a parameter used as a condition is told apart from a
  // parameter used as a value.
  rule(Rule::sigil_cond, "sigil_cond", "macro parameter", Kind::Normal, r(Rule::param_ref));
  rule(Rule::refinable, "refinable", "event predicate", Kind::Normal,
       seq(choice(r(Rule::predicate), r(Rule::sigil_cond)), star(r(Rule::field_block))));
  rule(Rule::field_block, "field_block", "field injection block", Kind::Normal,
       seq(lit("{"), opt(r(Rule::named_arg_list)), lit("}")));
  // An `atom` matches a parenthesised condition inline and creates no `parenthesized` node. `atom`
  // also offers no quantifier or temporal operator, and it tries `comparison` last.
  rule(Rule::parenthesized, "parenthesized", "'('", Kind::Normal, seq(lit("("), r(Rule::condition), lit(")")));
  rule(Rule::tp_op, "tp_op", "'tp'", Kind::Normal, seq(lit("tp"), lit("("), r(Rule::binder_slot), lit(")")));
  rule(Rule::exists_op, "exists_op", "'exists'", Kind::Normal,
       seq(lit("exists"), r(Rule::typed_binder), lit("."), r(Rule::condition)));
  rule(Rule::temporal_op, "temporal_op", "'formerly' or 'previous'", Kind::Normal,
       choice(r(Rule::once_op), r(Rule::previous_op)));
  // The `within` clause is required, so "formerly (?a)" fails here and `conjunct` reads it instead
  // as a macro call named `formerly`.
  rule(Rule::once_op, "once_op", "'formerly'", Kind::Normal, seq(lit("formerly"), r(Rule::within), r(Rule::atom)));
  rule(Rule::previous_op, "previous_op", "'previous'", Kind::Normal,
       seq(lit("previous"), r(Rule::within), r(Rule::atom)));
  rule(Rule::atom, "atom", "temporal condition", Kind::Normal,
       choice(seq(lit("("), r(Rule::condition), lit(")")), r(Rule::tp_op), r(Rule::call), r(Rule::refinable),
              r(Rule::comparison)));

  // Event predicates and field bindings.
  rule(Rule::qualified_action, "qualified_action", "qualified action", Kind::Normal,
       seq(r(Rule::ident), star(seq(lit("::"), r(Rule::ident))), lit("::"), r(Rule::string)));
  // The braces after the event kind are required even when empty, as in
  // "Action::\"login\"::request{}".
  rule(
      Rule::predicate, "predicate", "event predicate", Kind::Normal,
      seq(r(Rule::qualified_action), lit("::"), r(Rule::event_kind), lit("{"), opt(r(Rule::named_arg_list)), lit("}")));
  rule(Rule::event_kind, "event_kind", "event kind", Kind::Normal, r(Rule::ident));
  rule(Rule::named_arg_list, "named_arg_list", "field binding", Kind::Normal,
       seq(r(Rule::named_arg), star(seq(lit(","), r(Rule::named_arg)))));
  rule(Rule::named_arg, "named_arg", "field binding", Kind::Normal, seq(r(Rule::field_path), lit(":"), r(Rule::term)));
  rule(Rule::field_path, "field_path", "field name", Kind::Normal,
       seq(r(Rule::ident), star(seq(lit("."), r(Rule::ident)))));

  // Comparisons.
  rule(Rule::comparison, "comparison", "comparison", Kind::Normal, seq(r(Rule::term), r(Rule::cmp_op), r(Rule::term)));
  // Two-character operators come first, so "a<=b" is not read as `<` with a stray "=".
  rule(Rule::cmp_op, "cmp_op", "comparison operator", Kind::Normal,
       choice(lit("<="), lit(">="), lit("!="), lit("=="), lit("<"), lit(">")));

  // Aggregations and binders.
  rule(Rule::agg_expr, "agg_expr", "aggregation", Kind::Normal,
       choice(r(Rule::sum_expr), r(Rule::count_expr), r(Rule::call)));
  rule(Rule::sum_expr, "sum_expr", "'sum'", Kind::Normal,
       seq(lit("sum"), r(Rule::binder_slot), r(Rule::for_binders), lit("where"), r(Rule::condition)));
  rule(Rule::count_expr, "count_expr", "'count'", Kind::Normal,
       seq(lit("count"), r(Rule::for_binders), lit("where"), r(Rule::condition)));
  // The list ends with a ".", as in "for ($x: Long), ($y: T::U). where ...".
  rule(Rule::for_binders, "for_binders", "'for' clause", Kind::Normal,
       seq(lit("for"), r(Rule::typed_binder), star(seq(lit(","), r(Rule::typed_binder))), lit(".")));
  rule(Rule::typed_binder, "typed_binder", "typed binder", Kind::Normal,
       seq(lit("("), r(Rule::binder_slot), lit(":"), r(Rule::type_expr), lit(")")));
  rule(Rule::type_expr, "type_expr", "type", Kind::Normal, seq(r(Rule::ident), star(seq(lit("::"), r(Rule::ident)))));

  // Windows.
  rule(Rule::within, "within", "'within' clause", Kind::Normal, seq(lit("within"), r(Rule::within_payload)));
  rule(Rule::within_payload, "within_payload", "window interval", Kind::Normal,
       choice(r(Rule::param_ref), seq(r(Rule::integer), r(Rule::time_unit))));
  // Unlike the keywords, a unit letter has no check on the character after it.
  rule(Rule::time_unit, "time_unit", "time unit ('s', 'm', 'h', or 'd')", Kind::Normal,
       choice(lit("s"), lit("m"), lit("h"), lit("d")));

  // Macro calls.
  rule(Rule::call, "call", "macro call", Kind::Normal,
       seq(r(Rule::ident), lit("("), opt(r(Rule::call_arg_list)), lit(")")));
  rule(Rule::call_arg_list, "call_arg_list", "argument list", Kind::Normal,
       seq(r(Rule::call_arg), star(seq(lit(","), r(Rule::call_arg)))));
  // Arguments are tried as an interval, then a condition, then a value. "5m" is an interval, "?w"
  // a condition through `sigil_cond`, and a bare "x" falls through to `term`.
  rule(Rule::call_arg, "call_arg", "argument", Kind::Normal,
       choice(r(Rule::interval_lit), r(Rule::condition), r(Rule::term)));
  rule(Rule::interval_lit, "interval_lit", "interval literal", Kind::Normal, seq(r(Rule::integer), r(Rule::time_unit)));

  // Values.
  rule(Rule::term, "term", "value", Kind::Normal,
       choice({r(Rule::entity), r(Rule::decimal_lit), r(Rule::paren_agg), r(Rule::agg_expr), r(Rule::integer),
               r(Rule::string), r(Rule::kw_true), r(Rule::kw_false), r(Rule::array), r(Rule::context_field),
               r(Rule::scope_field), r(Rule::wildcard), r(Rule::param_ref), r(Rule::binder_ref), r(Rule::ident)}));
  rule(Rule::paren_agg, "paren_agg", "'('", Kind::Normal, seq(lit("("), r(Rule::agg_expr), lit(")")));
  rule(Rule::entity, "entity", "entity reference", Kind::Normal,
       seq(r(Rule::ident), star(seq(lit("::"), r(Rule::ident))), lit("::"), r(Rule::string)));
  rule(Rule::decimal_lit, "decimal_lit", "'decimal(...)'", Kind::Normal,
       seq(lit("decimal"), lit("("), r(Rule::string), lit(")")));
  // Elements are values only, and the list may be empty: "[]" parses.
  rule(Rule::array, "array", "'['", Kind::Normal,
       seq(lit("["), opt(seq(r(Rule::term), star(seq(lit(","), r(Rule::term))))), lit("]")));
  rule(Rule::context_field, "context_field", "'context' field", Kind::Normal,
       seq(lit("context"), lit("."), r(Rule::ident), star(seq(lit("."), r(Rule::ident)))));
  rule(Rule::scope_field, "scope_field", "'principal' or 'resource'", Kind::Normal,
       seq(r(Rule::scope_root), star(seq(lit("."), r(Rule::ident)))));
  // "principal" must not be followed by an identifier character, so "principals" is read as an
  // `ident`.
  rule(Rule::scope_root, "scope_root", "'principal' or 'resource'", Kind::Atomic,
       seq(choice(lit("principal"), lit("resource")), neg(ident_char())));
  rule(Rule::wildcard, "wildcard", "'*'", Kind::Normal, lit("*"));

  // A macro call and an aggregation are each reached from several
  // alternatives at the same position (a call argument is tried as a
  // condition, then as a value; a value as a parenthesised aggregation, then
  // as an aggregation); the memo keeps their nesting linear. So is a
  // conjunct: when an operand inside a quantifier fails, the enclosing levels
  // back out and try their other alternatives at the same positions.
  b.memoize(Rule::call);
  b.memoize(Rule::agg_expr);
  b.memoize(Rule::conjunct);
  // What the user nests: one level per parenthesised condition, operand of a
  // temporal operator, quantifier, aggregation, macro call and array; `&&`
  // chains and `!` runs are repetitions and never count.
  for (Rule nests :
       {Rule::atom, Rule::parenthesized, Rule::exists_op, Rule::agg_expr, Rule::paren_agg, Rule::call, Rule::array}) {
    b.nesting(nests);
  }
  b.nesting_unit("nested parentheses, brackets, calls, quantifiers or operators");
  // The builder is moved from, so it can produce only one grammar.
  return std::move(b).build();
}

}  // namespace

// The function-local static is built on first use, and the language makes that initialisation
// happen exactly once, even across threads.
const peg::Grammar& temporal_grammar() {
  static const peg::Grammar grammar = build();
  return grammar;
}

std::string_view temporal_rule_display(Rule rule) { return temporal_grammar().display(rule); }
std::string_view temporal_rule_name(Rule rule) { return temporal_grammar().name(rule); }

peg::Options TemporalParser::default_options() {
  peg::Options options;
  // The same constant as `kFastReaderNesting`, so the runtime refuses exactly where the reader
  // gives up.
  options.max_nesting = kMaxWrittenNesting;
  return options;
}

[[nodiscard]] std::expected<peg::ParseTree, peg::Failure> TemporalParser::parse(Rule start, std::string_view text,
                                                                                const peg::Options& options) {
  return peg::parse(temporal_grammar(), start, text, options);
}

[[nodiscard]] std::expected<peg::ParseTree, peg::Failure> TemporalParser::read(Rule start, std::string_view text) {
  // A nullopt here means either a text that does not parse or one the reader gave up on, such as
  // one that hit its call budget. The steps below handle both cases.
  if (std::optional<peg::ParseTree> tree = fast_read(start, text)) return std::move(*tree);
  // A text the reader gives up on is first only recognised: a text with a
  // syntax error needs no tree.
  const peg::Options options = default_options();
  // A failed recognition returns its failure report at once. Only a text that is recognised goes
  // on to the full parse, with the same options, to build the tree.
  if (auto checked = peg::recognize(temporal_grammar(), start, text, options); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  return parse(start, text, options);
}

}  // namespace quorrel::extension::temporal
