// The policy grammar's tables.
//
// Rule names, display texts and kinds live in one table (kRules, in rule
// order); the bodies are written below with the PEG runtime's combinators, one
// `define` call per rule, in the notation of the grammar:
//   seq = juxtaposition, choice = "|", opt/star/plus = "?"/"*"/"+",
//   pos/neg = "&"/"!", lit = a quoted text, range = 'a'..'z'.
// Repetitions of one or more that the grammar writes `e e*` are written that
// way here too: the skip before the repetition then stays inside the node when
// the repetition matches nothing, which is what node spans depend on.
#include "src/parser/grammar.h"

#include <algorithm>
#include <array>
#include <utility>

#include "platform/base/assert.h"
#include "platform/base/limits.h"
#include "src/parser/fast_reader.h"

namespace quorrel::parser {
namespace {

using peg::Kind;
using R = Rule;

// One row of the rule table: the rule's own number, the name and display text that rule_name and
// rule_display return, and the kind handed to the grammar builder with the rule's body.
struct RuleInfo {
  Rule rule;
  std::string_view name;
  std::string_view display;
  Kind kind;
};

// Indexed by rule number, so info() finds a rule's row by position without a search; the
// static_assert below rejects any row placed at another rule's number.
constexpr std::array<RuleInfo, kRuleCount> kRules = {{
    {R::EOI, "EOI", "end of input", Kind::Normal},
    {R::WHITESPACE, "WHITESPACE", "whitespace", Kind::SilentAtomic},
    {R::COMMENT, "COMMENT", "comment", Kind::SilentAtomic},
    {R::ident_start, "ident_start", "identifier", Kind::Silent},
    {R::ident_cont, "ident_cont", "identifier", Kind::Silent},
    {R::ident, "ident", "identifier", Kind::Atomic},
    {R::kw_def, "kw_def", "'def'", Kind::Atomic},
    {R::kw_def_cedar, "kw_def_cedar", "'cedar'", Kind::Atomic},
    {R::kw_def_temporal, "kw_def_temporal", "'temporal'", Kind::Atomic},
    {R::kw_true, "kw_true", "'true'", Kind::Atomic},
    {R::kw_false, "kw_false", "'false'", Kind::Atomic},
    {R::kw_if, "kw_if", "'if'", Kind::Atomic},
    {R::kw_then, "kw_then", "'then'", Kind::Atomic},
    {R::kw_else, "kw_else", "'else'", Kind::Atomic},
    {R::kw_in, "kw_in", "'in'", Kind::Atomic},
    {R::kw_has, "kw_has", "'has'", Kind::Atomic},
    {R::kw_like, "kw_like", "'like'", Kind::Atomic},
    {R::kw_is, "kw_is", "'is'", Kind::Atomic},
    {R::kw_permit, "kw_permit", "'permit'", Kind::Atomic},
    {R::kw_forbid, "kw_forbid", "'forbid'", Kind::Atomic},
    {R::kw_when, "kw_when", "'when'", Kind::Atomic},
    {R::kw_unless, "kw_unless", "'unless'", Kind::Atomic},
    {R::kw_principal, "kw_principal", "'principal'", Kind::Atomic},
    {R::kw_action, "kw_action", "'action'", Kind::Atomic},
    {R::kw_resource, "kw_resource", "'resource'", Kind::Atomic},
    {R::kw_context, "kw_context", "'context'", Kind::Atomic},
    {R::number, "number", "number", Kind::Atomic},
    {R::string, "string", "string literal", Kind::Atomic},
    {R::slot_principal, "slot_principal", "'?principal'", Kind::Atomic},
    {R::slot_resource, "slot_resource", "'?resource'", Kind::Atomic},
    {R::slot_other, "slot_other", "template slot", Kind::Atomic},
    {R::common_ident, "common_ident", "identifier", Kind::CompoundAtomic},
    {R::special_ident, "special_ident", "identifier", Kind::CompoundAtomic},
    {R::any_ident, "any_ident", "identifier", Kind::CompoundAtomic},
    {R::bare_ident, "bare_ident", "identifier", Kind::Atomic},
    {R::policy_entry, "policy_entry", "policy", Kind::Normal},
    {R::expr_entry, "expr_entry", "expression", Kind::Normal},
    {R::policies, "policies", "`permit`, `forbid`, or a macro definition", Kind::Normal},
    {R::def_decl, "def_decl", "macro definition", Kind::Normal},
    {R::def_kind, "def_kind", "'cedar' or 'temporal'", Kind::Normal},
    {R::param_list, "param_list", "parameter list", Kind::Normal},
    {R::param, "param", "parameter", Kind::CompoundAtomic},
    {R::policy, "policy", "policy", Kind::Normal},
    {R::effect, "effect", "'permit' or 'forbid'", Kind::Normal},
    {R::scope, "scope", "scope", Kind::Normal},
    {R::annotation, "annotation", "annotation", Kind::Normal},
    {R::variable_def, "variable_def", "scope variable", Kind::Normal},
    {R::cond, "cond", "condition clause", Kind::Normal},
    {R::cond_kw, "cond_kw", "'when' or 'unless'", Kind::Normal},
    {R::extension_marker, "extension_marker", "temporal block", Kind::Normal},
    {R::dialect_tag, "dialect_tag", "`temporal`", Kind::Atomic},
    {R::guardrails_tag, "guardrails_tag", "`{`", Kind::Atomic},
    {R::block_inner, "block_inner", "block body", Kind::Atomic},
    {R::expr, "expr", "expression", Kind::Normal},
    {R::if_expr, "if_expr", "'if' expression", Kind::Normal},
    {R::or_, "or", "expression", Kind::Normal},
    {R::and_, "and", "expression", Kind::Normal},
    {R::rel, "rel", "expression", Kind::Normal},
    {R::rel_op_tail, "rel_op_tail", "comparison", Kind::Normal},
    {R::has_tail, "has_tail", "'has'", Kind::Normal},
    {R::has_rhs, "has_rhs", "attribute name", Kind::Normal},
    {R::has_if_rhs, "has_if_rhs", "attribute name", Kind::Normal},
    {R::like_tail, "like_tail", "'like'", Kind::Normal},
    {R::is_tail, "is_tail", "'is'", Kind::Normal},
    {R::rel_op, "rel_op", "comparison operator", Kind::Normal},
    {R::add, "add", "expression", Kind::Normal},
    {R::mult, "mult", "expression", Kind::Normal},
    {R::add_op, "add_op", "'+' or '-'", Kind::Normal},
    {R::mult_op, "mult_op", "'*'", Kind::Normal},
    {R::unary, "unary", "expression", Kind::Normal},
    {R::bang_run, "bang_run", "'!'", Kind::Normal},
    {R::dash_run, "dash_run", "'-'", Kind::Normal},
    {R::member, "member", "expression", Kind::Normal},
    {R::mem_access, "mem_access", "'.', '(', or '['", Kind::Normal},
    {R::access_field, "access_field", "'.'", Kind::Normal},
    {R::access_call, "access_call", "'('", Kind::Normal},
    {R::access_index, "access_index", "'['", Kind::Normal},
    {R::primary, "primary", "expression", Kind::Normal},
    {R::paren_expr, "paren_expr", "'('", Kind::Normal},
    {R::list, "list", "'['", Kind::Normal},
    {R::record, "record", "'{'", Kind::Normal},
    {R::rec_init, "rec_init", "record entry", Kind::Normal},
    {R::rec_init_if, "rec_init_if", "'if' record key", Kind::Normal},
    {R::rec_init_expr, "rec_init_expr", "record entry", Kind::Normal},
    {R::name, "name", "name", Kind::Normal},
    {R::ref_, "ref_", "entity reference", Kind::Normal},
    {R::ref_record, "ref_record", "entity record", Kind::Normal},
    {R::ref_init, "ref_init", "entity record field", Kind::Normal},
    {R::slot, "slot", "template slot", Kind::Normal},
    {R::literal, "literal", "literal", Kind::Normal},
}};

// Compares each row's rule number with its index; a misplaced row, or a row left out (its rule
// then value-initializes to 0 at a later index), makes this false and stops compilation.
constexpr bool table_in_rule_order() {
  for (std::size_t i = 0; i < kRules.size(); ++i) {
    if (static_cast<std::size_t>(kRules[i].rule) != i) return false;
  }
  return true;
}
static_assert(table_in_rule_order(), "the rule table lists every rule at its own number");

// Every lookup from a Rule goes through here; a number past the table trips the assertion instead
// of reading outside the array.
const RuleInfo& info(Rule rule) {
  const auto i = static_cast<std::size_t>(rule);
  QUORREL_ASSERT(i < kRules.size(), "a policy grammar rule is below 90");
  return kRules[i];
}

// Builds every rule once from the table and the bodies below; rules refer to one another by Rule
// through r(), so each body can name rules that are defined further down.
peg::Grammar build_grammar() {
  using namespace peg;
  GrammarBuilder b(kRuleCount);
  // Takes name, display text and kind from the table, so a rule's body is the only thing written
  // for it here.
  auto define = [&b](Rule r, peg::Expr body) {
    const RuleInfo& i = info(r);
    b.rule(r, i.name, i.display, i.kind, std::move(body));
  };
  auto r = [](Rule rule) { return ref(rule); };
  // A fixed word followed by the keyword boundary: no ASCII letter, digit or
  // underscore may follow it.
  auto word = [&r](std::string_view w) { return seq(lit(w), neg(r(R::ident_cont))); };
  // `e ("," e)*`, the comma-separated lists of the grammar.
  auto comma_list = [&r](Rule e) { return seq(r(e), star(seq(lit(","), r(e)))); };

  // Lexical layer.
  define(R::EOI, eoi());
  // Single characters only; the runtime skips blanks through this rule, and a run of spaces is
  // many matches of it.
  define(R::WHITESPACE, choice(lit(" "), lit("\t"), lit("\r"), lit("\n")));
  // Stops before a line break without taking it, so the break is then read as WHITESPACE; a
  // comment at the very end of the text stops when any() finds no character.
  define(R::COMMENT, seq(lit("//"), star(seq(neg(choice(lit("\n"), lit("\r"))), any()))));
  // ASCII only: a letter like `é` starts no identifier, so it is read only inside strings,
  // comments and raw blocks.
  define(R::ident_start, choice(range('a', 'z'), range('A', 'Z'), lit("_")));
  define(R::ident_cont, choice(range('a', 'z'), range('A', 'Z'), range('0', '9'), lit("_")));
  // For example `_x9`: `_` from ident_start, then `x` and `9` from ident_cont.
  define(R::ident, seq(r(R::ident_start), star(r(R::ident_cont))));
  // word() makes `define` fail here (the `i` is an ident_cont) while `def(` and `def ` match.
  define(R::kw_def, word("def"));
  define(R::kw_def_cedar, word("cedar"));
  define(R::kw_def_temporal, word("temporal"));
  define(R::kw_true, word("true"));
  define(R::kw_false, word("false"));
  define(R::kw_if, word("if"));
  define(R::kw_then, word("then"));
  define(R::kw_else, word("else"));
  define(R::kw_in, word("in"));
  define(R::kw_has, word("has"));
  define(R::kw_like, word("like"));
  define(R::kw_is, word("is"));
  define(R::kw_permit, word("permit"));
  define(R::kw_forbid, word("forbid"));
  define(R::kw_when, word("when"));
  define(R::kw_unless, word("unless"));
  define(R::kw_principal, word("principal"));
  define(R::kw_action, word("action"));
  define(R::kw_resource, word("resource"));
  define(R::kw_context, word("context"));
  // Digits only: `-1` is a dash_run followed by the number `1`.
  define(R::number, plus(range('0', '9')));
  define(R::string,
         seq(lit("\""), star(choice(seq(lit("\\"), any()), seq(neg(lit("\"")), neg(lit("\\")), any()))), lit("\"")));
  // The boundary after `?principal` sends `?principals` past this rule to slot_other.
  define(R::slot_principal, word("?principal"));
  define(R::slot_resource, word("?resource"));
  // Any `?` followed by an identifier, for example `?other`; slot tries the two fixed slots before
  // this one.
  define(R::slot_other, seq(lit("?"), r(R::ident_start), star(r(R::ident_cont))));
  // The keywords come before bare_ident, and bare_ident refuses them, so each word matches exactly
  // one alternative and the keyword's own node shows which word it was.
  define(R::common_ident,
         choice(r(R::kw_permit), r(R::kw_forbid), r(R::kw_when), r(R::kw_unless), r(R::kw_in), r(R::kw_has),
                r(R::kw_like), r(R::kw_is), r(R::kw_then), r(R::kw_else), r(R::kw_principal), r(R::kw_action),
                r(R::kw_resource), r(R::kw_context), r(R::bare_ident)));
  // `if`, `true` and `false` are kept out of common_ident, so they are never a bare name or the
  // one-word form of name.
  define(R::special_ident, choice(r(R::kw_if), r(R::kw_true), r(R::kw_false)));
  define(R::any_ident, choice(r(R::special_ident), r(R::common_ident)));
  // The lookahead refuses a reserved word only when the word ends there: `iffy` and `trueish` pass
  // because an ident_cont follows `if` and `true`; `def`, `cedar`, `temporal` and `guardrails` are
  // not in this list and pass as plain identifiers.
  define(R::bare_ident,
         seq(neg(seq(choice(lit("true"), lit("false"), lit("if"), lit("then"), lit("else"), lit("in"), lit("has"),
                            lit("like"), lit("is"), lit("permit"), lit("forbid"), lit("when"), lit("unless"),
                            lit("principal"), lit("action"), lit("resource"), lit("context")),
                     neg(r(R::ident_cont)))),
             r(R::ident_start), star(r(R::ident_cont))));

  // Entry, policies, scopes, conditions and macro definitions.
  define(R::policy_entry, seq(soi(), r(R::policy), r(R::EOI)));
  // Framed by soi and EOI, so the expression must cover the whole text, blanks and comments
  // included.
  define(R::expr_entry, seq(soi(), r(R::expr), r(R::EOI)));
  // Macro definitions and policies in any order and number; an empty text or a text with only
  // comments matches with no items. `def(principal, action, resource);` fails def_decl at def_kind
  // and is then read as a policy whose effect is `def`.
  define(R::policies, seq(soi(), star(choice(r(R::def_decl), r(R::policy))), r(R::EOI)));
  // The body is raw text read by block_inner, not an expression; the definition needs `;` after
  // its closing brace.
  define(R::def_decl, seq(r(R::kw_def), r(R::def_kind), r(R::ident), lit("("), opt(r(R::param_list)), lit(")"),
                          lit("{"), r(R::block_inner), lit("}"), lit(";")));
  define(R::def_kind, choice(r(R::kw_def_cedar), r(R::kw_def_temporal)));
  // No trailing comma here, unlike scope, list, record and call arguments.
  define(R::param_list, comma_list(R::param));
  define(R::param, seq(lit("?"), r(R::ident)));
  // Zero or more annotations, an effect, a parenthesised scope, zero or more conditions, then `;`.
  define(R::policy,
         seq(star(r(R::annotation)), r(R::effect), lit("("), r(R::scope), lit(")"), star(r(R::cond)), lit(";")));
  // Any identifier or keyword matches here; nothing in this rule restricts the effect to `permit`
  // or `forbid`.
  define(R::effect, r(R::any_ident));
  // Both parts are optional, so `()`, `(,)` and `(principal, action, resource, )` all match.
  define(R::scope, seq(opt(comma_list(R::variable_def)), opt(lit(","))));
  // For example `@flag` alone or `@id("p")`; the parenthesised value is a single string.
  define(R::annotation, seq(lit("@"), r(R::any_ident), opt(seq(lit("("), r(R::string), lit(")")))));
  // `principal is User in Group::"g"`: any_ident reads `principal`, kw_is and add read `is User`
  // (add stops before `in`), then rel_op takes `in` and expr reads the entity reference.
  define(R::variable_def, seq(r(R::any_ident), opt(seq(lit(":"), r(R::name))), opt(seq(r(R::kw_is), r(R::add))),
                              opt(seq(r(R::rel_op), r(R::expr)))));
  // The temporal block is tried first; `when { temporal { ... } }` fails it at `{` and reads a
  // braced expression instead, optionally after `guardrails`.
  define(R::cond, seq(r(R::cond_kw),
                      choice(r(R::extension_marker), seq(opt(r(R::guardrails_tag)), lit("{"), r(R::expr), lit("}")))));
  // As with effect, any identifier matches as the condition keyword.
  define(R::cond_kw, r(R::any_ident));

  // Temporal blocks and raw block bodies.
  define(R::extension_marker, seq(r(R::dialect_tag), lit("{"), r(R::block_inner), lit("}")));
  define(R::dialect_tag, word("temporal"));
  define(R::guardrails_tag, word("guardrails"));
  // Strings are taken whole, so the `}` in `{x {"}" y} z}` closes nothing; braces must balance,
  // and each nested pair is one block_inner, which counts a nesting level.
  define(R::block_inner, star(choice(r(R::string), seq(lit("{"), r(R::block_inner), lit("}")),
                                     seq(neg(lit("{")), neg(lit("}")), any()))));

  // Expressions: operators and tails.
  define(R::expr, choice(r(R::if_expr), r(R::or_)));
  // Branches are full expressions, so `if a then b else if c then d else e` nests the second
  // conditional inside the first's else branch.
  define(R::if_expr, seq(r(R::kw_if), r(R::expr), r(R::kw_then), r(R::expr), r(R::kw_else), r(R::expr)));
  // A chain like `a || b || c` is one node with its operands as children, not nested pairs.
  define(R::or_, seq(r(R::and_), star(seq(lit("||"), r(R::and_)))));
  define(R::and_, seq(r(R::rel), star(seq(lit("&&"), r(R::rel)))));
  // At most one tail; `has` is tried before `like`, `is` and the operators, and `a in b in c` is
  // read as one rel_op_tail because rel_op includes `in`.
  define(R::rel, seq(r(R::add), opt(choice(r(R::has_tail), r(R::like_tail), r(R::is_tail), r(R::rel_op_tail)))));
  // Chains of comparisons, `a < c <= d`, stay in one node, operators and operands alternating.
  define(R::rel_op_tail, seq(r(R::rel_op), r(R::add), star(seq(r(R::rel_op), r(R::add)))));
  define(R::has_tail, seq(r(R::kw_has), r(R::has_rhs)));
  // has_if_rhs first, so `a has if.b.c` reads `if` and the accesses `.b` and `.c`, while `a has
  // name` and `a has "s"` fall to add.
  define(R::has_rhs, choice(r(R::has_if_rhs), r(R::add)));
  define(R::has_if_rhs, seq(r(R::kw_if), star(r(R::mem_access))));
  define(R::like_tail, seq(r(R::kw_like), r(R::add)));
  define(R::is_tail, seq(r(R::kw_is), r(R::add), opt(seq(r(R::kw_in), r(R::add)))));
  // Two-character operators precede their one-character prefixes: with `<` first, `<=` would leave
  // `=` behind. A lone `=` is tried last and is accepted as a comparison.
  define(R::rel_op, choice(lit("<="), lit(">="), lit("!="), lit("=="), lit("<"), lit(">"), r(R::kw_in), lit("=")));
  // mult sits below add, so `10 * 2 + resource.q % 3` is an add with the mult operands `10 * 2`
  // and `resource.q % 3`.
  define(R::add, seq(r(R::mult), star(seq(r(R::add_op), r(R::mult)))));
  define(R::mult, seq(r(R::unary), star(seq(r(R::mult_op), r(R::unary)))));
  define(R::add_op, choice(lit("+"), lit("-")));
  define(R::mult_op, choice(lit("*"), lit("/"), lit("%")));
  // At most one run, of one sign: `!!b` is one bang_run; `!-a` fails, since no primary starts with
  // `-`.
  define(R::unary, seq(opt(choice(r(R::bang_run), r(R::dash_run))), r(R::member)));
  define(R::bang_run, seq(lit("!"), star(lit("!"))));
  define(R::dash_run, seq(lit("-"), star(lit("-"))));

  // Members.
  define(R::member, seq(r(R::primary), star(r(R::mem_access))));
  define(R::mem_access, choice(r(R::access_field), r(R::access_call), r(R::access_index)));
  // any_ident accepts keywords after the dot, so `a.permit.when` and `else.in` read as fields.
  define(R::access_field, seq(lit("."), r(R::any_ident)));
  // Arguments and the trailing comma are optional, so `f()` and `isInRange(x,)` match.
  define(R::access_call, seq(lit("("), opt(comma_list(R::expr)), opt(lit(",")), lit(")")));
  define(R::access_index, seq(lit("["), r(R::expr), lit("]")));

  // Primaries.
  define(R::primary, choice(r(R::extension_marker), r(R::literal), r(R::slot), r(R::ref_), r(R::name), r(R::paren_expr),
                            r(R::list), r(R::record)));
  define(R::paren_expr, seq(lit("("), r(R::expr), lit(")")));
  // `[]`, `[,]` and `[a, b, ]` all match, since both parts are optional.
  define(R::list, seq(lit("["), opt(comma_list(R::expr)), opt(lit(",")), lit("]")));
  define(R::record, seq(lit("{"), opt(comma_list(R::rec_init)), opt(lit(",")), lit("}")));
  // rec_init_if first: in `{if::x: 1}` it reads `if` and the first `:` of `::`, fails at `:x`, and
  // rec_init_expr then reads `if::x` as the key.
  define(R::rec_init, choice(r(R::rec_init_if), r(R::rec_init_expr)));
  define(R::rec_init_if, seq(r(R::kw_if), lit(":"), r(R::expr)));
  // The key is any expression: `level`, `"k"` and `principal.level` alike.
  define(R::rec_init_expr, seq(r(R::expr), lit(":"), r(R::expr)));
  // In `A::B::C::"x"` the first alternative reads `A`, `::B`, `::C`; the next `::` has no
  // identifier after it, so that repetition step is given back and ref_ then reads `::"x"`. `A::{`
  // fails this alternative and reads `A` through common_ident.
  define(R::name, choice(seq(r(R::any_ident), lit("::"), r(R::any_ident), star(seq(lit("::"), r(R::any_ident)))),
                         r(R::common_ident)));
  define(R::ref_, seq(r(R::name), lit("::"), choice(r(R::string), r(R::ref_record))));
  define(R::ref_record, seq(lit("{"), opt(comma_list(R::ref_init)), opt(lit(",")), lit("}")));
  // Field values are literals only: `A::{a: 1, b: true, c: "s",}`.
  define(R::ref_init, seq(r(R::any_ident), lit(":"), r(R::literal)));
  define(R::slot, choice(r(R::slot_principal), r(R::slot_resource), r(R::slot_other)));
  // word() keeps `trueish` out of kw_true; bare_ident then reads it, since its lookahead refuses
  // `true` only when the word ends there.
  define(R::literal, choice(r(R::kw_true), r(R::kw_false), r(R::number), r(R::string)));

  // What the user nests: one level per parenthesis, bracket, brace, call
  // argument list, conditional and raw block; operator chains, sign runs and
  // member chains are repetitions and never count.
  for (R nests : {R::paren_expr, R::list, R::record, R::access_call, R::access_index, R::if_expr, R::block_inner}) {
    b.nesting(nests);
  }
  // The wording the runtime uses for what its nesting limit counts.
  b.nesting_unit("nested parentheses, brackets, braces or conditionals");
  return std::move(b).build();
}

}  // namespace

// Built on the first call; C++ makes this static's initialisation happen once even under
// concurrent first calls, and every call returns the same grammar.
const peg::Grammar& policy_grammar() {
  static const peg::Grammar grammar = build_grammar();
  return grammar;
}

std::string_view rule_display(Rule rule) { return info(rule).display; }

std::string_view rule_name(Rule rule) { return info(rule).name; }

// The step budget grows with the text, kStepsPerByte per byte, but never falls below the runtime's
// default; for an empty text the product is 0 and the default stays.
peg::Options QuorrelParser::default_options(std::string_view text) {
  peg::Options options;
  options.max_nesting = kMaxWrittenNesting;
  options.max_steps = std::max<std::uint64_t>(options.max_steps, kStepsPerByte * text.size());
  return options;
}

// The reader answers first; only when it gives up does the runtime run, once to recognise without
// building a tree, and again to build one only if that succeeds.
[[nodiscard]] std::expected<peg::ParseTree, peg::Failure> QuorrelParser::parse(Rule start, std::string_view text) {
  if (std::optional<peg::ParseTree> tree = fast_read(start, text)) return std::move(*tree);
  // A text the reader gives up on is first only recognised: a text with a
  // syntax error needs no tree.
  const peg::Options options = default_options(text);
  // The same options as the full parse, so both runs apply the same nesting and step limits and
  // the failure reported is the one the full parse would meet.
  if (auto checked = peg::recognize(policy_grammar(), start, text, options); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  return parse(start, text, options);
}

// Runs the grammar alone, without the reader, under the caller's options.
[[nodiscard]] std::expected<peg::ParseTree, peg::Failure> QuorrelParser::parse(Rule start, std::string_view text,
                                                                               const peg::Options& options) {
  return peg::parse(policy_grammar(), start, text, options);
}

}  // namespace quorrel::parser
