/*
 * Tests the policy grammar through QuorrelParser::parse: each test runs one start rule over a text
 * and checks whether it is accepted, how far the root reached, which child rules a node has, what
 * text each node spans, or where a failure is reported and what it expected. Small helpers walk
 * the tree in pre-order (collect, nodes_of, texts_of) and render rules by their grammar names
 * (names, child_rules), so expectations read as space-separated rule names. The last group covers
 * deep nesting, long flat chains, the step budget, and agreement between memo on and memo off.
 */
#include "src/parser/grammar.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace quorrel::parser {
namespace {

using R = Rule;

// Uses the default options, so every test except the memo comparison runs with the step budget
// that default_options derives from the text's length.
[[nodiscard]] std::expected<peg::ParseTree, peg::Failure> run(Rule start, std::string_view text) {
  return QuorrelParser::parse(start, text);
}

// All nodes of rule `r` under `node` (itself included), in pre-order.
void collect(peg::NodeRef node, Rule r, std::vector<peg::NodeRef>& out) {
  // The node is checked before its children, which gives pre-order: outer nodes come before the
  // nodes they contain. Tests that index the result, such as defs[0] or cond[0], rely on this
  // order.
  if (node.is(r)) out.push_back(node);
  for (peg::NodeRef c : node.children()) collect(c, r, out);
}

std::vector<peg::NodeRef> nodes_of(const peg::ParseTree& tree, Rule r) {
  std::vector<peg::NodeRef> out;
  // A tree may have several roots; they are walked in the order roots() yields them, and nodes
  // from all of them go into one list.
  for (peg::NodeRef root : tree.roots()) collect(root, r, out);
  return out;
}

std::vector<std::string_view> texts_of(const peg::ParseTree& tree, Rule r) {
  std::vector<std::string_view> out;
  // Each text is the node's span of the input, and for many rules that span includes trailing
  // blanks, as SpansFollowTheSkipRules pins down.
  for (peg::NodeRef n : nodes_of(tree, r)) out.push_back(n.text());
  return out;
}

std::vector<Rule> child_rules(peg::NodeRef node) {
  std::vector<Rule> out;
  // Only direct children are listed, each converted back to Rule so it can be compared or named.
  for (peg::NodeRef c : node.children()) out.push_back(c.rule<Rule>());
  return out;
}

// Joins rule names with single spaces and no trailing space, so an empty list gives an empty
// string; {R::or_, R::ref_} gives "or ref_". Tests compare these strings rather than Rule vectors,
// so a mismatch prints readable names.
std::string names(const std::vector<Rule>& rules) {
  std::string out;
  for (Rule r : rules) {
    if (!out.empty()) out += ' ';
    out += rule_name(r);
  }
  return out;
}

// The failure a test expects: the byte offset of the report and the rules the parser listed as
// expected there, in the order the failure gives them.
struct Report {
  std::uint64_t pos;
  std::vector<Rule> expected;
};

// Renders a failure for test output, e.g. "pos 5 expected [unary]", and appends the runtime
// message when one is set, such as the one for input nested too deeply.
std::string describe(const peg::Failure& f) {
  return "pos " + std::to_string(f.pos) + " expected [" + names(f.expected_as<Rule>()) + "]" +
         (f.message ? " message " + *f.message : "");
}

// Besides position and expected rules, the failure must have no unexpected entries and no message,
// so it is an ordinary grammar mismatch and not a run cut off by the runtime.
void expect_report(Rule start, std::string_view text, const Report& want) {
  auto result = run(start, text);
  // In a void helper, a failing ASSERT returns from the helper only; the calling test goes on to
  // its next check.
  ASSERT_FALSE(result.has_value()) << "accepted: " << text;
  const peg::Failure& f = result.error();
  EXPECT_EQ(f.pos, want.pos) << text << ": " << describe(f);
  EXPECT_EQ(names(f.expected_as<Rule>()), names(want.expected)) << text;
  EXPECT_TRUE(f.unexpected.empty()) << text;
  EXPECT_FALSE(f.message.has_value()) << text;
}

// The whole text is consumed when the start rule ends in EOI; for the other
// rules, how much was consumed is the root's end.
std::uint64_t consumed(Rule start, std::string_view text) {
  auto result = run(start, text);
  // A refused run yields 0, the same as an empty match; every caller expects a nonzero count, so a
  // refusal still fails its check.
  if (!result) return 0;
  return result->root().end();
}

// Samples some of the ninety rules: their debug names (including "or" and "and" for or_ and and_),
// the texts that parse errors show for them, and the node kinds of a few lexical rules.
TEST(PolicyGrammarTable, NamesDisplayTextsAndKinds) {
  const peg::Grammar& g = policy_grammar();
  struct Row {
    Rule rule;
    std::string_view name;
    std::string_view display;
  };
  const Row rows[] = {
      {R::EOI, "EOI", "end of input"},
      {R::kw_def_temporal, "kw_def_temporal", "'temporal'"},
      {R::slot_principal, "slot_principal", "'?principal'"},
      {R::policies, "policies", "`permit`, `forbid`, or a macro definition"},
      {R::dialect_tag, "dialect_tag", "`temporal`"},
      {R::guardrails_tag, "guardrails_tag", "`{`"},
      {R::or_, "or", "expression"},
      {R::and_, "and", "expression"},
      {R::mem_access, "mem_access", "'.', '(', or '['"},
      {R::ref_, "ref_", "entity reference"},
      {R::literal, "literal", "literal"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(rule_name(row.rule), row.name);
    EXPECT_EQ(rule_display(row.rule), row.display);
  }
  EXPECT_EQ(g.kind(R::WHITESPACE), peg::Kind::SilentAtomic);
  EXPECT_EQ(g.kind(R::ident_cont), peg::Kind::Silent);
  EXPECT_EQ(g.kind(R::any_ident), peg::Kind::CompoundAtomic);
  EXPECT_EQ(g.kind(R::param), peg::Kind::CompoundAtomic);
  EXPECT_EQ(g.kind(R::block_inner), peg::Kind::Atomic);
}

// --- Identifiers and keywords ------------------------------------------------

TEST(PolicyGrammarIdentifiers, CommonIdentTellsKeywordsFromBareIdentifiers) {
  // child is the single child common_ident must produce for the whole word. Words that only begin
  // like a keyword (permits, truex, iff) or differ from one in case fall to bare_ident.
  struct Row {
    std::string_view text;
    std::optional<Rule> child;  // nullopt: refused
  };
  const Row rows[] = {
      {"permits", R::bare_ident},
      {"permit_1", R::bare_ident},
      {"permit2", R::bare_ident},
      {"index", R::bare_ident},
      {"iff", R::bare_ident},
      {"is_set", R::bare_ident},
      {"Permit", R::bare_ident},
      {"Context", R::bare_ident},
      {"def", R::bare_ident},
      {"cedar", R::bare_ident},
      {"temporal", R::bare_ident},
      {"guardrails", R::bare_ident},
      {"truex", R::bare_ident},
      {"_", R::bare_ident},
      {"then", R::kw_then},
      {"else", R::kw_else},
      {"in", R::kw_in},
      {"has", R::kw_has},
      {"like", R::kw_like},
      {"is", R::kw_is},
      {"permit", R::kw_permit},
      {"forbid", R::kw_forbid},
      {"when", R::kw_when},
      {"unless", R::kw_unless},
      {"principal", R::kw_principal},
      {"action", R::kw_action},
      {"resource", R::kw_resource},
      {"context", R::kw_context},
      {"if", std::nullopt},
      {"true", std::nullopt},
      {"false", std::nullopt},
      {"1x", std::nullopt},
  };
  // Every accepted word must be consumed whole; common_ident refuses if, true and false outright,
  // as well as any word that starts with a digit.
  for (const Row& row : rows) {
    auto result = run(R::common_ident, row.text);
    if (!row.child) {
      EXPECT_FALSE(result.has_value()) << row.text;
      continue;
    }
    ASSERT_TRUE(result.has_value()) << row.text;
    peg::NodeRef root = result->root();
    EXPECT_EQ(root.end(), row.text.size()) << row.text;
    EXPECT_EQ(names(child_rules(root)), names({*row.child})) << row.text;
  }
}

TEST(PolicyGrammarIdentifiers, AnyIdentAcceptsEveryWord) {
  // These three words reach any_ident only through special_ident, which wraps the keyword rule;
  // any other word goes through common_ident.
  for (auto [text, kw] : {std::pair{"if", R::kw_if}, {"true", R::kw_true}, {"false", R::kw_false}}) {
    auto result = run(R::any_ident, text);
    ASSERT_TRUE(result.has_value()) << text;
    peg::NodeRef root = result->root();
    EXPECT_EQ(names(child_rules(root)), "special_ident") << text;
    EXPECT_EQ(names(child_rules(root.child(0))), names({kw})) << text;
  }
  auto result = run(R::any_ident, "principal");
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(names(child_rules(result->root())), "common_ident");
  // `ident` excludes nothing: keywords are valid macro and parameter names.
  for (std::string_view w : {"if", "true", "permit", "def"}) {
    // Each keyword must be matched by ident in full, with no shorter match and no refusal.
    EXPECT_EQ(consumed(R::ident, w), w.size()) << w;
  }
}

TEST(PolicyGrammarIdentifiers, KeywordBoundaryIsAsciiOnly) {
  // The boundary forbids only ASCII letters, digits and "_": in `permité` the
  // keyword matches and the non-ASCII letter is left over.
  EXPECT_EQ(consumed(R::kw_permit, "permité"), 6u);
  EXPECT_EQ(consumed(R::any_ident, "permité"), 6u);
  EXPECT_FALSE(run(R::kw_permit, "permits").has_value());
  // "(" and "." end a keyword, so kw_in consumes 2 bytes of "in(" and kw_context consumes 7 bytes
  // of "context.".
  EXPECT_EQ(consumed(R::kw_in, "in("), 2u);
  EXPECT_EQ(consumed(R::kw_context, "context."), 7u);
  // In a whole policy, the bytes left after the keyword fit no rule, so the text is refused
  // instead of being read as permit.
  EXPECT_FALSE(run(R::policies, "permité(principal, action, resource);").has_value());
}

TEST(PolicyGrammarIdentifiers, OneSegmentNamesExcludeIfTrueFalse) {
  for (std::string_view w : {"if", "true", "false"}) {
    EXPECT_FALSE(run(R::name, w).has_value()) << w;
  }
  for (std::string_view w : {"principal", "context", "permit", "then", "in", "truex", "iffy"}) {
    EXPECT_EQ(consumed(R::name, w), w.size()) << w;
  }
  // Segments of a longer name may be any identifier.
  auto result = run(R::expr_entry, "if::x");
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(texts_of(*result, R::name), std::vector<std::string_view>{"if::x"});
  // `true` is read as the literal first, and "::" is left over.
  EXPECT_FALSE(run(R::expr_entry, "true::x").has_value());
  // Field names after "." may be any identifier.
  for (std::string_view e : {"e.if", "e.true", "e.permit"}) {
    // Each of these must produce exactly one access_field node, even when the field is a reserved
    // word.
    auto r = run(R::expr_entry, e);
    ASSERT_TRUE(r.has_value()) << e;
    EXPECT_EQ(nodes_of(*r, R::access_field).size(), 1u) << e;
  }
}

TEST(PolicyGrammarIdentifiers, Slots) {
  struct Row {
    std::string_view text;
    std::optional<Rule> child;
  };
  // slot_principal and slot_resource match only when the word stops there; any longer run of
  // identifier characters after "?" is slot_other. The "?" must be followed directly by the name,
  // with no blank before it and no digit as its first character.
  const Row rows[] = {
      {"?principal", R::slot_principal},
      {"?resource", R::slot_resource},
      {"?principalX", R::slot_other},
      {"?principal_2", R::slot_other},
      {"?resource_id", R::slot_other},
      {"?x", R::slot_other},
      {"? x", std::nullopt},
      {"?1", std::nullopt},
  };
  for (const Row& row : rows) {
    auto result = run(R::slot, row.text);
    if (!row.child) {
      EXPECT_FALSE(result.has_value()) << row.text;
      continue;
    }
    ASSERT_TRUE(result.has_value()) << row.text;
    EXPECT_EQ(result->root().end(), row.text.size()) << row.text;
    EXPECT_EQ(names(child_rules(result->root())), names({*row.child})) << row.text;
  }
  // The boundary: `?principal` followed by ")" or "," is still the slot.
  EXPECT_EQ(consumed(R::slot_principal, "?principal)"), 10u);
}

// --- Numbers, strings, blanks and comments ------------------------------------

TEST(PolicyGrammarLexical, NumbersAndStrings) {
  // number is unsigned digits only: leading zeros stay in the match, a fraction stops at the dot
  // (1 byte of "1.5"), and a leading sign is not part of the number.
  EXPECT_EQ(consumed(R::number, "007"), 3u);
  EXPECT_EQ(consumed(R::number, "1.5"), 1u);
  EXPECT_FALSE(run(R::number, "-5").has_value());
  // A backslash consumes the next character whatever it is (\q included), a raw newline may appear
  // inside the quotes, and // inside quotes is string content, not a comment.
  const std::string_view strings[] = {R"("a\"b")", R"("a\\")", "\"line\nbreak\"", R"("\q")", R"("// not a comment")",
                                      R"("")"};
  for (std::string_view s : strings) EXPECT_EQ(consumed(R::string, s), s.size()) << s;
  // In "a\\" the backslash is itself escaped, so the next quote closes the literal after 5 bytes
  // and ` tail"` is left over.
  EXPECT_EQ(consumed(R::string, R"("a\\" tail")"), 5u);
  // An unterminated literal fails as a whole, recorded at its opening quote.
  expect_report(R::expr_entry, "x == \"abc", {5, {R::unary}});
}

// Only space, tab, CR and LF count as blanks, and // is the only comment form. Form feed, vertical
// tab, a no-break space and block comments each make the text fail.
TEST(PolicyGrammarLexical, OnlyFourWhitespaceCharactersAndLineComments) {
  const std::string_view accepted[] = {
      "a&&b", " a \t&&\r\n b ", "a // note\n&& b", "a && b // end", "// lead\na",
  };
  // One accepted text ends in a comment with no newline after it, so a comment may run to the end
  // of the input.
  for (std::string_view t : accepted) EXPECT_TRUE(run(R::expr_entry, t).has_value()) << t;
  const std::string_view refused[] = {
      "a \f&& b",
      "a \v&& b",
      "a \u00a0&& b",
      "a /* x */ && b",
  };
  for (std::string_view t : refused) EXPECT_FALSE(run(R::expr_entry, t).has_value()) << t;
}

// --- Block bodies ----------------------------------------------------------------

TEST(PolicyGrammarBlocks, BlockInnerCapture) {
  struct Row {
    // Each row traces brace matching. body is the text between the tag's brace and its matching
    // brace, without the blank after the opening brace but with the blank before the closing one.
    // A comment right after the opening brace is skipped with the blanks. Inside the body, // is
    // ordinary text whose braces still count, while a quoted brace is skipped when a closing quote
    // follows.
    std::string_view text;  // given to extension_marker
    std::string_view body;
    std::size_t consumed;  // 0: the marker fails
  };
  const Row rows[] = {
      {"temporal { a { b { c } } }", "a { b { c } } ", 26},
      {"temporal {}", "", 11},
      {"temporal {   }", "", 14},
      {"temporal { x == \"}\" }", "x == \"}\" ", 21},
      {"temporal { // {\na }", "a ", 19},
      {"temporal { a // }\nb }", "a // ", 17},
      {"temporal{x}", "x", 11},
      {"temporal { \" } ; \"}", "\" } ; \"", 19},
  };
  for (const Row& row : rows) {
    auto result = run(R::extension_marker, row.text);
    ASSERT_TRUE(result.has_value()) << row.text;
    EXPECT_EQ(result->root().end(), row.consumed) << row.text;
    auto bodies = nodes_of(*result, R::block_inner);
    ASSERT_EQ(bodies.size(), 1u) << row.text;
    EXPECT_EQ(bodies[0].text(), row.body) << row.text;
    // An empty body lies just before the closing brace.
    if (row.body.empty()) {
      EXPECT_EQ(bodies[0].start(), row.consumed - 1) << row.text;
    }
    EXPECT_EQ(names(child_rules(result->root())), "dialect_tag block_inner") << row.text;
  }
  // The tag needs a word boundary: temporalx is one identifier, so extension_marker fails.
  EXPECT_FALSE(run(R::extension_marker, "temporalx {x}").has_value());
}

TEST(PolicyGrammarBlocks, BlocksInPolicies) {
  // A lone quote with no later quote is an ordinary character of the body.
  {
    std::string_view text = "permit(principal) when temporal { \" };";
    auto result = run(R::policies, text);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(texts_of(*result, R::block_inner), std::vector<std::string_view>{"\" "});
  }
  // The brace in the comment closes the block; `b }` is left over.
  expect_report(R::policies, "permit(principal) when temporal { a // }\nb };",
                {43, {R::dialect_tag, R::guardrails_tag}});
  // An unclosed nested brace swallows the rest; the report is at the tag.
  expect_report(R::policies, "permit(principal) when temporal { a { b };",
                {23, {R::extension_marker, R::guardrails_tag}});
  // A temporal block directly after `when` is the whole clause.
  EXPECT_FALSE(run(R::policies, "permit(principal) when temporal { a } && x;").has_value());
  // Inside a braced clause the block is an ordinary primary, so it can be joined with && and
  // further operands.
  auto braced = run(R::policies, "permit(principal) when { temporal { a } && x };");
  ASSERT_TRUE(braced.has_value());
  EXPECT_EQ(nodes_of(*braced, R::extension_marker).size(), 1u);
}

// --- Expressions -------------------------------------------------------------------

TEST(PolicyGrammarExpressions, AcceptedAndRefused) {
  // The accepted texts pin down lenient spots: "=" as a relational operator, in directly before
  // "[", runs of "!" or "-" with or without blanks, empty lists, calls and records holding a
  // single comma, keywords as record keys and as has operands, and a temporal block as an operand.
  const std::string_view accepted[] = {
      "a = b",
      "a <= b",
      "a in b",
      "a in[1, 2]",
      "(x is T) == y",
      "!x",
      "!!x",
      "! ! x",
      "- -1",
      "a - -b",
      "a--b",
      "x && (if c then a else b)",
      "f(,)",
      "[,]",
      "{,}",
      "[1,]",
      "{if: 1}",
      "{if c then a else b: 1}",
      "e has if",
      "e has if.x",
      "e has a.b",
      "A::B::\"x\"",
      "A::B",
      "A :: B",
      "A::{ id: \"x\" }",
      "temporal {b} && x",
      "temporal.x",
      "x.f(1)(2)[0].g",
      "x like \"a*\" + \"b\"",
      "principal",
      "context",
      "in",
      "?principal",
      "if c then a else b || d",
      "x is A::B in y",
      "a < b < c",
      "{\"k\": 1, a: [2]}",
      "decimal(\"1.0\").lessThan(x)",
      "A::\"a\" in [B::\"b\"]",
      "-9223372036854775808",
  };
  for (std::string_view t : accepted) EXPECT_TRUE(run(R::expr_entry, t).has_value()) << t;
  // Refused: a blank inside "<=", a sign placed inside a run of the other sign, an unparenthesised
  // if after &&, doubled commas, a further comparison after has, is or like, a record entry
  // without a key, and dangling operators or brackets.
  const std::string_view refused[] = {
      "a < = b", "a inb",         "!-x",          "-!x",         "x && if c then a else b",
      "[1,,]",   "f(1,,)",        "a == b has c", "x is T == y", "x like \"a\" == y",
      "true::x", "temporalx {x}", "1 +",          "a ||",        "(a",
      "[a",      "{a}",           "a.",           "x is",        "+5",
  };
  for (std::string_view t : refused) EXPECT_FALSE(run(R::expr_entry, t).has_value()) << t;
}

// Every node of `rule` in the tree of `text`, each as its children's rules
// and texts, `(kw_is'is' add'A::B ')`, or as its own text, `'='`, when it
// has no children; nodes are joined by " ".
std::string shapes(std::string_view text, Rule rule) {
  // Always parses from expr_entry, so each row must be an expression. A refusal returns the
  // failure text, which makes the row's comparison fail with a readable reason.
  auto r = run(R::expr_entry, text);
  if (!r) return "refused: " + describe(r.error());
  std::string out;
  for (peg::NodeRef n : nodes_of(*r, rule)) {
    if (!out.empty()) out += ' ';
    // A leaf is shown as its quoted text, so the rel_op of "a = b" gives '='. A node with children
    // lists each child as rule name plus quoted text, for example (kw_in'in').
    if (n.child_count() == 0) {
      out += '\'';
      out += n.text();
      out += '\'';
      continue;
    }
    out += '(';
    for (std::size_t i = 0; i < n.child_count(); ++i) {
      if (i > 0) out += ' ';
      out += rule_name(n.child(i).rule<Rule>());
      out += '\'';
      out += n.child(i).text();
      out += '\'';
    }
    out += ')';
  }
  return out;
}

TEST(PolicyGrammarExpressions, NodeShapes) {
  struct Row {
    std::string_view text;
    Rule rule;
    std::string_view want;
  };
  // The rows also pin down grouping and spans. "a < b < c" gives one rel_op_tail holding both
  // comparisons. The else branch takes "b || d" whole. In "a--b" the first dash is a binary minus
  // and the second is a one-dash run. Child texts keep their trailing blank, as in add'b '.
  const Row rows[] = {
      {"a < b < c", R::rel_op_tail, "(rel_op'<' add'b ' rel_op'<' add'c')"},
      {"a in b", R::rel_op, "(kw_in'in')"},
      {"a = b", R::rel_op, "'='"},
      {"- -1", R::dash_run, "'- -'"},
      {"a--b", R::add_op, "'-'"},
      {"a--b", R::dash_run, "'-'"},
      {"if c then a else b || d", R::if_expr, "(kw_if'if' expr'c ' kw_then'then' expr'a ' kw_else'else' expr'b || d')"},
      {"{if: 1}", R::rec_init_if, "(kw_if'if' expr'1')"},
      {"{if c then a else b: 1}", R::rec_init_expr, "(expr'if c then a else b' expr'1')"},
      {"{if c then a else b: 1}", R::if_expr, "(kw_if'if' expr'c ' kw_then'then' expr'a ' kw_else'else' expr'b')"},
      {"x is A::B in y", R::is_tail, "(kw_is'is' add'A::B ' kw_in'in' add'y')"},
      {"[1,]", R::list, "(expr'1')"},
      {"f(,)", R::access_call, "'(,)'"},
      {"[,]", R::list, "'[,]'"},
      {"{,}", R::record, "'{,}'"},
      {"e has if.x", R::has_if_rhs, "(kw_if'if' mem_access'.x')"},
      {"e has a.b", R::has_rhs, "(add'a.b')"},
      {"A::B::\"x\"", R::ref_, "(name'A::B' string'\"x\"')"},
      {"A :: B", R::name, "(any_ident'A' any_ident'B')"},
      {"A::{ id: \"x\" }", R::ref_, "(name'A' ref_record'{ id: \"x\" }')"},
      {"temporal {b} && x", R::rel, "(add'temporal {b} ') (add'x')"},
      {"temporal {b} && x", R::primary, "(extension_marker'temporal {b}') (name'x')"},
      {"temporal.x", R::name, "(common_ident'temporal')"},
      {"x.f(1)(2)[0].g", R::member,
       "(primary'x' mem_access'.f' mem_access'(1)' mem_access'(2)' mem_access'[0]' mem_access'.g') "
       "(primary'1') (primary'2') (primary'0')"},
      {"x like \"a*\" + \"b\"", R::like_tail, "(kw_like'like' add'\"a*\" + \"b\"')"},
      // `true` and `false` are literals, `?x` a slot, `principal` a name.
      {"[true, false, ?x, principal, 7, \"s\"]", R::primary,
       "(list'[true, false, ?x, principal, 7, \"s\"]') (literal'true') (literal'false') (slot'?x') "
       "(name'principal') (literal'7') (literal'\"s\"')"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(shapes(row.text, row.rule), row.want) << row.text << " / " << rule_name(row.rule);
  }
}

TEST(PolicyGrammarExpressions, SpansFollowTheSkipRules) {
  {
    // In `{ a }` the expression nodes of `a` hold the blank after it; its
    // primary and name do not.
    auto r = run(R::policies, "permit(principal) when { a };");
    ASSERT_TRUE(r.has_value());
    auto cond = nodes_of(*r, R::cond);
    ASSERT_EQ(cond.size(), 1u);
    for (Rule rule : {R::expr, R::or_, R::and_, R::rel, R::add, R::mult, R::unary, R::member}) {
      EXPECT_EQ(texts_of(*r, rule), std::vector<std::string_view>{"a "}) << rule_name(rule);
    }
    EXPECT_EQ(texts_of(*r, R::primary), std::vector<std::string_view>{"a"});
    EXPECT_EQ(texts_of(*r, R::name), std::vector<std::string_view>{"a"});
    // A clause ends at its closing brace.
    EXPECT_EQ(cond[0].text(), "when { a }");
  }
  {
    auto r1 = run(R::expr_entry, "! x");
    ASSERT_TRUE(r1.has_value());
    // After a single "!" the run's span includes the following blank, but "!!" stops at its second
    // bang; both spans are pinned here.
    EXPECT_EQ(texts_of(*r1, R::bang_run), std::vector<std::string_view>{"! "});
    auto r2 = run(R::expr_entry, "!! x");
    ASSERT_TRUE(r2.has_value());
    EXPECT_EQ(texts_of(*r2, R::bang_run), std::vector<std::string_view>{"!!"});
  }
  {
    auto r = run(R::expr_entry, "a + b  ");
    ASSERT_TRUE(r.has_value());
    // Both trailing blanks fall inside add's span.
    EXPECT_EQ(texts_of(*r, R::add), std::vector<std::string_view>({"a + b  "}));
  }
}

// --- Policies, scopes, conditions and definitions ------------------------------------

TEST(PolicyGrammarTopLevel, EmptyTextsAndScopes) {
  // Empty, blank and comment-only texts must give a lone EOI child that starts at the text's end,
  // so the blanks and comments before it are skipped.
  for (std::string_view t : {"", "   ", "// only a comment", "// a\n  // b\n"}) {
    auto r = run(R::policies, t);
    ASSERT_TRUE(r.has_value()) << t;
    EXPECT_EQ(names(child_rules(r->root())), "EOI") << t;
    EXPECT_EQ(r->root().child(0).start(), t.size()) << t;
  }
  struct Row {
    std::string_view text;
    std::size_t variables;
    std::string_view scope;
  };
  // variables counts the scope's children, the variable_def nodes. The scope text excludes the
  // parentheses, so an empty scope has empty text. Effect and condition words are plain
  // identifiers to the grammar, so frobnicate and whenever are accepted.
  const Row rows[] = {
      {"permit();", 0, ""},
      {"permit(,);", 0, ","},
      {"permit(principal, action, resource,);", 3, "principal, action, resource,"},
      {"permit(principal, action, resource);", 3, "principal, action, resource"},
      {"permit( principal );", 1, "principal "},
      {"forbid(principal == User::\"a\", action in [A::\"x\"], resource is Photo in "
       "Album::\"b\") when { true } unless { false };",
       3, "principal == User::\"a\", action in [A::\"x\"], resource is Photo in Album::\"b\""},
      {"frobnicate(principal: User) whenever { x };", 1, "principal: User"},
  };
  for (const Row& row : rows) {
    auto r = run(R::policies, row.text);
    ASSERT_TRUE(r.has_value()) << row.text;
    auto scopes = nodes_of(*r, R::scope);
    ASSERT_EQ(scopes.size(), 1u) << row.text;
    EXPECT_EQ(scopes[0].child_count(), row.variables) << row.text;
    EXPECT_EQ(scopes[0].text(), row.scope) << row.text;
  }
}

TEST(PolicyGrammarTopLevel, VariableDefTails) {
  // Each variable_def starts with the variable's any_ident and then has one tail: ":" with a name,
  // a relational operator with an expression, or is with a type and an optional comparison.
  auto r = run(R::scope, "principal: User, action == A::\"x\", resource is T in G::\"g\"");
  ASSERT_TRUE(r.has_value());
  auto defs = nodes_of(*r, R::variable_def);
  ASSERT_EQ(defs.size(), 3u);
  EXPECT_EQ(names(child_rules(defs[0])), "any_ident name");
  EXPECT_EQ(names(child_rules(defs[1])), "any_ident rel_op expr");
  // `is` takes an `add`; `in` then is the comparison tail.
  EXPECT_EQ(names(child_rules(defs[2])), "any_ident kw_is add rel_op expr");
}

TEST(PolicyGrammarTopLevel, SpansOfScopeVariablesAnnotationsAndClauses) {
  auto r = run(R::policies, "@a @b(\"v\") permit(principal , action == A::\"x\" ) when { x } ;");
  ASSERT_TRUE(r.has_value());
  // A variable and an annotation without a value end after the blanks that
  // follow them; a policy and a clause end at their last token.
  EXPECT_EQ(texts_of(*r, R::variable_def), (std::vector<std::string_view>{"principal ", "action == A::\"x\" "}));
  EXPECT_EQ(texts_of(*r, R::annotation), (std::vector<std::string_view>{"@a ", "@b(\"v\")"}));
  EXPECT_EQ(texts_of(*r, R::cond), std::vector<std::string_view>{"when { x }"});
  EXPECT_EQ(texts_of(*r, R::policy),
            std::vector<std::string_view>{"@a @b(\"v\") permit(principal , action == A::\"x\" ) when { x } ;"});
  // Blanks around a definition lie outside def_decl, which includes its final ";". The body keeps
  // its trailing blank, just as under extension_marker.
  auto d = run(R::policies, " def cedar m(?a) { x } ; ");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(texts_of(*d, R::def_decl), std::vector<std::string_view>{"def cedar m(?a) { x } ;"});
  EXPECT_EQ(texts_of(*d, R::block_inner), std::vector<std::string_view>{"x "});
}

TEST(PolicyGrammarTopLevel, AnnotationsConditionsAndDefinitions) {
  // guardrails may touch its brace, keywords may serve as macro and parameter names (if, ?then),
  // and a definition body may be empty.
  const std::string_view accepted[] = {
      "@a permit();",
      "@a(\"x\") @if(\"y\") permit(principal);",
      "@a ( \"x\" ) permit();",
      "permit() when guardrails { x };",
      "permit() when guardrails{ x };",
      "permit() when temporal { a } unless { b };",
      "def cedar m() { x };",
      "def cedar m(?a) { ?a };",
      "def temporal m(?a, ?b) { tp(?a) && ?b };",
      "def cedar if(?then) { 1 }; permit();",
      "def cedar m() { } ;",
  };
  for (std::string_view t : accepted) EXPECT_TRUE(run(R::policies, t).has_value()) << t;
  // Parameters need "?" directly before the name and take no trailing comma. The parentheses and
  // the final ";" are required, and the only definition kinds are cedar and temporal. An
  // annotation with parentheses needs a string inside them, and a clause needs braces or a block.
  const std::string_view refused[] = {
      "def cedar m(?a,) { x };",
      "def cedar m(? a) { x };",
      "def cedar m { x };",
      "def cedar m() { x }",
      "def other m() { x };",
      "@a() permit();",
      "permit() when temporal { a } && x;",
      "permit()",
      "permit principal",
      "permit() when x;",
  };
  for (std::string_view t : refused) EXPECT_FALSE(run(R::policies, t).has_value()) << t;

  auto def = run(R::policies, "def cedar m() { x };");
  ASSERT_TRUE(def.has_value());
  auto decls = nodes_of(*def, R::def_decl);
  ASSERT_EQ(decls.size(), 1u);
  // Empty parentheses leave no param_list child, so a builder must treat its absence as no
  // parameters.
  EXPECT_EQ(names(child_rules(decls[0])), "kw_def def_kind ident block_inner");
  EXPECT_EQ(decls[0].text(), "def cedar m() { x };");

  auto params = run(R::policies, "def temporal m(?a, ?b) { x };");
  ASSERT_TRUE(params.has_value());
  EXPECT_EQ(texts_of(*params, R::param), (std::vector<std::string_view>{"?a", "?b"}));
  EXPECT_EQ(texts_of(*params, R::param_list), std::vector<std::string_view>{"?a, ?b"});
  auto one = run(R::policies, "def temporal m( ?a ) { x };");
  ASSERT_TRUE(one.has_value());
  // With a single parameter, param_list's span includes the blank after it, while the param node
  // itself ends at its last character.
  EXPECT_EQ(texts_of(*one, R::param_list), std::vector<std::string_view>{"?a "});

  auto guard = run(R::policies, "permit() when guardrails { x };");
  ASSERT_TRUE(guard.has_value());
  // A guardrails clause has its tag followed by a separate expr child, while a temporal clause has
  // a single extension_marker that holds the raw body.
  EXPECT_EQ(names(child_rules(nodes_of(*guard, R::cond)[0])), "cond_kw guardrails_tag expr");
  auto block = run(R::policies, "permit() when temporal { a };");
  ASSERT_TRUE(block.has_value());
  EXPECT_EQ(names(child_rules(nodes_of(*block, R::cond)[0])), "cond_kw extension_marker");

  auto ann = run(R::policies, "@a @b(\"v\") permit();");
  ASSERT_TRUE(ann.has_value());
  auto anns = nodes_of(*ann, R::annotation);
  ASSERT_EQ(anns.size(), 2u);
  EXPECT_EQ(names(child_rules(anns[0])), "any_ident");
  EXPECT_EQ(names(child_rules(anns[1])), "any_ident string");
  // Annotations are direct children of policy, placed before effect and scope; a policy without
  // clauses has no cond child.
  EXPECT_EQ(names(child_rules(nodes_of(*ann, R::policy)[0])), "annotation annotation effect scope");
}

TEST(PolicyGrammarTopLevel, DefinitionsAndPoliciesInterleave) {
  auto r = run(R::policies, "permit(); def cedar m() { 1 }; forbid(); def temporal t() { ?x };");
  ASSERT_TRUE(r.has_value());
  // Definitions and policies may come in any order at the top level, and the root always ends with
  // EOI.
  EXPECT_EQ(names(child_rules(r->root())), "policy def_decl policy def_decl EOI");
}

TEST(PolicyGrammarTopLevel, PrefixRunsOfNonEntryRules) {
  // Only rules that end in EOI demand the whole text.
  EXPECT_EQ(consumed(R::policy, "permit(); trailing junk"), 9u);
  EXPECT_FALSE(run(R::policy_entry, "permit(); trailing junk").has_value());
  EXPECT_TRUE(run(R::policy_entry, " permit(); // c").has_value());
  // expr stops before ")" but keeps the blank after b, so 6 bytes of "a + b ) c" are consumed.
  EXPECT_EQ(consumed(R::expr, "a + b ) c"), 6u);
}

TEST(PolicyGrammarTopLevel, FailureReports) {
  // The report names the top rule itself when nothing got further.
  expect_report(R::policies, "permit principal", {0, {R::policies}});
  // A policy without its final ";": a condition clause was wanted at the end.
  expect_report(R::policies, "permit(principal, action, resource)", {35, {R::any_ident}});
  // A definition without its final ";": nothing records past the parameter
  // list, so the report stays where the parameter was tried.
  expect_report(R::policies, "def cedar m() { x", {12, {R::param}});
  expect_report(R::policies, "def cedar m() { x }", {12, {R::param}});
  // With nothing to read, the report is at 0 and names expr itself.
  expect_report(R::expr_entry, "", {0, {R::expr}});
}

// --- Robustness ----------------------------------------------------------------------

TEST(PolicyGrammarRobustness, DeepNestingEndsInAnOrderlyFailure) {
  // Each opener is repeated 100000 times without closing. The run must fail with its message set,
  // as parse promises for input nested too deeply.
  for (std::string open : {"(", "[", "{a: ", "!(", "f(", "if "}) {
    std::string text;
    for (int i = 0; i < 100000; ++i) text += open;
    text += "x";
    auto r = run(R::expr_entry, text);
    ASSERT_FALSE(r.has_value()) << open;
    EXPECT_TRUE(r.error().message.has_value()) << open;
  }
  std::string braces = "permit() when temporal { ";
  for (int i = 0; i < 100000; ++i) braces += "{";
  // An unclosed run of braces in a temporal body only has to be refused; the test does not require
  // a message.
  auto r = run(R::policies, braces);
  ASSERT_FALSE(r.has_value());
}

TEST(PolicyGrammarRobustness, LongFlatChainsParse) {
  struct Row {
    std::string_view op;
    int length;
  };
  // Chains of 10000 or 100000 operators that do not nest must parse inside a list, so long flat
  // input must not trip the nesting limit or the step budget.
  for (auto [op, length] : {Row{" && ", 100000}, Row{".", 100000}, Row{" || ", 10000}, Row{" + ", 10000},
                            Row{" * ", 10000}, Row{" < ", 10000}, Row{"::", 10000}, Row{", ", 10000}}) {
    std::string text = "[a";
    for (int i = 0; i < length; ++i) {
      text += op;
      text += "a";
    }
    text += "]";
    auto r = run(R::expr_entry, text);
    EXPECT_TRUE(r.has_value()) << op;
  }
  std::string bangs(100000, '!');
  // Long unary runs must parse as well, both "!" before a name and "-" before a number.
  EXPECT_TRUE(run(R::expr_entry, bangs + "x").has_value());
  std::string dashes(100000, '-');
  EXPECT_TRUE(run(R::expr_entry, dashes + "1").has_value());
}

TEST(PolicyGrammarRobustness, StepBudgetGrowsWithTheText) {
  // An empty text gets the runtime's default budget, while a 10-million-byte text gets
  // kStepsPerByte for each byte.
  EXPECT_EQ(QuorrelParser::default_options("").max_steps, peg::kDefaultMaxSteps);
  const std::string big(10'000'000, ' ');
  EXPECT_EQ(QuorrelParser::default_options(big).max_steps, kStepsPerByte * big.size());
  EXPECT_EQ(QuorrelParser::default_options(big).max_nesting, kMaxWrittenNesting);
}

// Memoisation must not change trees or reports: run every generated text with
// memo off and memo on for every rule and compare the results byte for byte.
TEST(PolicyGrammarRobustness, MemoOnAndOffAgreeOnTokenSoups) {
  // The tokens mix keywords, punctuation, a lone quote, blanks and comments, so random texts reach
  // many partial matches and backtracking paths.
  const std::vector<std::string_view> tokens = {
      "permit", "forbid",  "(",     ")",    ";",        ",",          "principal", "action", "resource", "context",
      "when",   "unless",  "{",     "}",    "temporal", "guardrails", "def",       "cedar",  "?a",       "?principal",
      "@k",     "(\"v\")", "==",    "!=",   "<=",       "<",          "=",         "in",     "is",       "has",
      "like",   "if",      "then",  "else", "&&",       "||",         "!",         "-",      "+",        "*",
      "/",      ".",       "[",     "]",    ":",        "::",         "x",         "A",      "1",        "\"s\"",
      "\"",     "true",    "false", " ",    "\n",       "// c\n"};
  // A fixed seed makes the 3000 generated texts the same on every run, so a failing text can be
  // reproduced.
  std::mt19937 rng(20261213);
  std::uniform_int_distribution<std::size_t> pick(0, tokens.size() - 1);
  std::uniform_int_distribution<int> length(1, 24);
  const peg::Grammar& g = policy_grammar();
  int accepted = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string text;
    const int n = length(rng);
    for (int k = 0; k < n; ++k) {
      text += tokens[pick(rng)];
      // A blank after every third token varies the spacing, so some tokens run together and others
      // stand apart.
      if (k % 3 == 2) text += ' ';
    }
    for (Rule start : {R::policies, R::expr_entry}) {
      auto off = QuorrelParser::parse(start, text, {.memo = peg::MemoMode::Off});
      auto on = QuorrelParser::parse(start, text, {.memo = peg::MemoMode::All});
      ASSERT_EQ(off.has_value(), on.has_value()) << text;
      if (off) {
        ++accepted;
        // Trees are compared through debug_string, which covers their rules and spans in one
        // string.
        EXPECT_EQ(peg::debug_string(g, *off), peg::debug_string(g, *on)) << text;
      } else {
        // For refusals, the two failures must compare equal as whole values.
        EXPECT_EQ(off.error(), on.error()) << text;
      }
    }
  }
  // Makes sure at least one text parsed, so the tree comparison above was actually exercised.
  EXPECT_GT(accepted, 0);
}

}  // namespace
}  // namespace quorrel::parser
