/*
 * Tests the expression builder by building policy text and comparing a dump of the result, spans
 * included, with an expected string; a failure dumps as "error start..end: message". The cases run
 * through the levels of the builder in turn: operator chains, refused operators, signs and integer
 * literals, members and calls, primaries, records, `has`, `is`, `like` and temporal blocks. A few
 * tests call build_text directly to look at fields the dump does not show, such as a `has` path, a
 * `like` pattern or the offsets of an error. The depth tests feed inputs of 100000 pieces to show
 * that limits end in an orderly message, and that long flat chains stay two levels deep.
 */
#include "src/parser/build_expr_internal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/base/limits.h"
#include "src/parser/helpers_internal.h"
#include "src/parser/testing.h"

namespace quorrel::parser {
namespace {

using testing::build_text;
using testing::dump;

// One input and the whole dump it must give; the dump is compared as a single string, so every
// span and nested node of the tree is checked at once.
struct Case {
  std::string text;
  std::string expected;  // tree dump with spans, or "error start..end: message"
};

// Uses EXPECT rather than ASSERT, so a failing case does not stop the rest of the list, and each
// failure prints its input text.
void check(const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(dump(c.text), c.expected) << c.text;
}

// Left folding: `principal - action - resource` becomes Sub(Sub(principal, action), resource), and
// the inner Sub also spans 0..29, the whole chain, rather than 0..18. `*` binds tighter than `+`,
// `&&` tighter than `||`, and comparisons and `in` chain the same way.
TEST(BuildExpr, OperatorChainsNestLeftAndSpanTheWholeChain) {
  check({
      {"1 + 2 * 3", "Binary@0..9(Add, Lit@0..1(1), Binary@4..9(Mul, Lit@4..5(2), Lit@8..9(3)))"},
      {"principal - action - resource",
       "Binary@0..29(Sub, Binary@0..29(Sub, Var@0..9(principal), Var@12..18(action)), Var@21..29(resource))"},
      {"1 < 2 < 3", "Binary@0..9(Lt, Binary@0..9(Lt, Lit@0..1(1), Lit@4..5(2)), Lit@8..9(3))"},
      {"1 in 2 in 3", "Binary@0..11(In, Binary@0..11(In, Lit@0..1(1), Lit@5..6(2)), Lit@10..11(3))"},
      {"context * principal", "Binary@0..19(Mul, Var@0..7(context), Var@10..19(principal))"},
      {"context.a == 1 && 2 != 3 || 4 >= 5",
       "Binary@0..34(Or, Binary@0..24(And, Binary@0..14(Eq, GetAttr@0..9(Var@0..7(context), \"a\"), "
       "Lit@13..14(1)), Binary@18..24(Ne, Lit@18..19(2), Lit@23..24(3))), Binary@28..34(Ge, Lit@28..29(4), "
       "Lit@33..34(5)))"},
      {"1 <= 2", "Binary@0..6(Le, Lit@0..1(1), Lit@5..6(2))"},
      {"1 > 2", "Binary@0..5(Gt, Lit@0..1(1), Lit@4..5(2))"},
      {"1 < 2", "Binary@0..5(Lt, Lit@0..1(1), Lit@4..5(2))"},
      // Trailing blanks of a chain stay out of its span.
      {"1 + 2   ", "Binary@0..5(Add, Lit@0..1(1), Lit@4..5(2))"},
      {"if principal then action else resource",
       "If@0..38(Var@3..12(principal), Var@18..24(action), Var@30..38(resource))"},
      {"true", "Lit@0..4(true)"},
  });
}

// The error span covers only the refused operator (8..9), and only `=` gets a suggestion. The
// chain before a refused operator is built first, and operands are built left to right, so the
// earliest error in the text is the one reported.
TEST(BuildExpr, RefusedOperators) {
  check({
      {"context = 1", "error 8..9: `=` is not a valid operator in this scope; did you mean `==`?"},
      {"context / 2", "error 8..9: `/` is not a supported operator"},
      {"context % 2", "error 8..9: `%` is not a supported operator"},
      // The product is built first; the operand after `/` never is.
      {"ip(\"x\") * context / bogus", "error 18..19: `/` is not a supported operator"},
      // Operands are built left to right: the first error wins.
      {"bogus + nope", "error 0..5: `bogus` is not a valid variable"},
      {"if principal then bogus else nope", "error 18..23: `bogus` is not a valid variable"},
  });
}

// A run of minus signs just before an integer literal folds into the literal, whose span is then
// only its digits: three signs give -5, two cancel out. Parentheses (`-(5)`) and member accesses
// stop the folding, and `!` never folds. The most negative integer fits only with one sign folded
// in; any further signs stay Neg nodes. Out-of-range errors cover the digits as written, leading
// zeros included.
TEST(BuildExpr, SignsAndIntegerLiterals) {
  check({
      {"-5", "Lit@1..2(-5)"},
      {"---5", "Lit@3..4(-5)"},
      {"- - 5", "Lit@4..5(5)"},
      {"!!!context", "Unary@0..10(Not, Unary@0..10(Not, Unary@0..10(Not, Var@3..10(context))))"},
      {"! !context", "Unary@0..10(Not, Unary@0..10(Not, Var@3..10(context)))"},
      {"-(5)", "Unary@0..4(Neg, Lit@2..3(5))"},
      {"-context.y", "Unary@0..10(Neg, GetAttr@1..10(Var@1..8(context), \"y\"))"},
      // Signs inside a comment are no signs.
      {"- // a-b\n-5", "Lit@10..11(5)"},
      {"! // !!\ncontext", "Unary@0..15(Not, Var@8..15(context))"},
      {"007", "Lit@0..3(7)"},
      {"9223372036854775807", "Lit@0..19(9223372036854775807)"},
      {"-9223372036854775808", "Lit@1..20(-9223372036854775808)"},
      {"- 9223372036854775808", "Lit@2..21(-9223372036854775808)"},
      {"--9223372036854775808", "Unary@0..21(Neg, Lit@2..21(-9223372036854775808))"},
      {"(-9223372036854775808)", "Lit@2..21(-9223372036854775808)"},
      {"9223372036854775808", "error 0..19: integer literal `9223372036854775808` is out of range"},
      {"-09223372036854775808", "error 1..21: integer literal `09223372036854775808` is out of range"},
      {"-(9223372036854775808)", "error 2..21: integer literal `9223372036854775808` is out of range"},
      {"!9223372036854775808", "error 1..20: integer literal `9223372036854775808` is out of range"},
      {"9223372036854775808.a", "error 0..19: integer literal `9223372036854775808` is out of range"},
      {"9223372036854775809", "error 0..19: integer literal `9223372036854775809` is out of range"},
      {"99999999999999999999999", "error 0..23: integer literal `99999999999999999999999` is out of range"},
  });
}

// `ip` and `decimal` become Unary nodes, `isEmpty` a Unary and `contains` and the comparison
// methods Binary nodes; any other method becomes a MethodCall and any other free call a Call with
// its qualified name. Arity is checked only after the arguments are built. Calling anything but a
// name or a method is refused over its argument list, so the span of `f(1)(2)` is 4..7, the `(2)`.
TEST(BuildExpr, MembersAndCalls) {
  check({
      {"ip(\"10.0.0.1\")", "Unary@0..14(Ip, Lit@3..13(\"10.0.0.1\"))"},
      {"decimal(\"1.0\")", "Unary@0..14(Decimal, Lit@8..13(\"1.0\"))"},
      {"ip(\"a\",\"b\")", "error 0..11: `ip` takes exactly one argument, got 2"},
      {"decimal()", "error 0..9: `decimal` takes exactly one argument, got 0"},
      {"context.isEmpty()", "Unary@0..17(IsEmpty, Var@0..7(context))"},
      {"context.isEmpty(1)", "error 0..18: `isEmpty` takes no arguments, got 1"},
      {"context.isEmpty", "GetAttr@0..15(Var@0..7(context), \"isEmpty\")"},
      {"context.contains(1)", "Binary@0..19(Contains, Var@0..7(context), Lit@17..18(1))"},
      {"context.contains()", "error 0..18: `contains` takes exactly one argument, got 0"},
      {"context.lessThanOrEqual(1)", "Binary@0..26(LessThanOrEqual, Var@0..7(context), Lit@24..25(1))"},
      {"context.greaterThanOrEqual(1)", "Binary@0..29(GreaterThanOrEqual, Var@0..7(context), Lit@27..28(1))"},
      {"context.ip()", "MethodCall@0..12(Var@0..7(context), ip, [])"},
      {"isEmpty(context)", "Call@0..16(isEmpty, [Var@8..15(context)])"},
      {"foo(1, 2)", "Call@0..9(foo, [Lit@4..5(1), Lit@7..8(2)])"},
      {"A::b(context)", "Call@0..13(A::b, [Var@5..12(context)])"},
      // The callee is read from the name's identifiers.
      {"A :: b(context)", "Call@0..15(A::b, [Var@7..14(context)])"},
      {"A // c\n:: b()", "Call@0..13(A::b, [])"},
      {"context.foo(1).bar", "GetAttr@0..18(MethodCall@0..14(Var@0..7(context), foo, [Lit@12..13(1)]), \"bar\")"},
      {"context.b.c", "GetAttr@0..11(GetAttr@0..11(Var@0..7(context), \"b\"), \"c\")"},
      {"context[\"k\"]", "GetAttr@0..12(Var@0..7(context), \"k\")"},
      {"context[\"a b\"].c", "GetAttr@0..16(GetAttr@0..16(Var@0..7(context), \"a b\"), \"c\")"},
      {"context[k]", "error 7..10: index access requires a string-literal key, e.g. `record[\"field\"]`"},
      {"context[1]", "error 7..10: index access requires a string-literal key, e.g. `record[\"field\"]`"},
      {"context[\"a\"+\"b\"]", "error 7..16: index access requires a string-literal key, e.g. `record[\"field\"]`"},
      {"f(1)(2)", "error 4..7: unexpected call: only extension functions and methods can be called"},
      {"(context.f)(1)", "error 11..14: unexpected call: only extension functions and methods can be called"},
      {"context[\"f\"](1)", "error 12..15: unexpected call: only extension functions and methods can be called"},
      {"\"s\"(1)", "error 3..6: unexpected call: only extension functions and methods can be called"},
      {"(f)(1)", "error 1..2: `f` is not a valid variable"},
      // Arguments are built before the arity is examined.
      {"ip(bogus, 2)", "error 3..8: `bogus` is not a valid variable"},
  });
}

// `?principal` and `?resource` are slots and any other `?name` is a parameter. Capitalised names
// and keywords are not variables, and a qualified name without an id is not an expression. An
// entity id keeps its escapes as written, and an empty id is accepted.
TEST(BuildExpr, Primaries) {
  check({
      {"?principal", "Slot@0..10(?principal)"},
      {"?resource", "Slot@0..9(?resource)"},
      {"?limit", "Param@0..6(?limit)"},
      {"(principal)", "Var@1..10(principal)"},
      {"[action, resource, context]", "Set@0..27([Var@1..7(action), Var@9..17(resource), Var@19..26(context)])"},
      {"\"a\\tb\"", "Lit@0..6(\"a\\tb\")"},
      {"false", "Lit@0..5(false)"},
      {"Principal", "error 0..9: `Principal` is not a valid variable"},
      {"when", "error 0..4: `when` is not a valid variable"},
      {"Ns::Type", "error 0..8: `Ns::Type` is not a valid expression"},
      {"User::\"alice\"", "Lit@0..13(User::\"alice\")"},
      {"Ns::User::\"a\\\"b\"", "Lit@0..16(Ns::User::\"a\\\"b\")"},
      {"User::\"\"", "Lit@0..8(User::\"\")"},
      {"User::{id: \"a\"}", "error 6..15: entity initializer syntax `Type::{ \xE2\x80\xA6 }` is not supported"},
      {"if::x::\"a\"", "error 0..10: invalid entity type `if::x`: this identifier is reserved and cannot be used: if"},
      {"[]", "Set@0..2([])"},
      {"[1, \"a\", [2]]", "Set@0..13([Lit@1..2(1), Lit@4..7(\"a\"), Set@9..12([Lit@10..11(2)])])"},
  });
  // In a scope operand a qualified type name gets a hint.
  EXPECT_EQ(dump("Ns::Group", BuildContext{.in_scope = true}),
            "error 0..9: `Ns::Group` is not a valid entity reference; try `Ns::Group::\"<id>\"` for a specific "
            "entity, or `is Ns::Group` to match by type");
}

// The dump lists keys in sorted order, so `"b"` written first still appears after `a`. With a
// duplicate key the later value is kept. Keywords, `true` and a parenthesised string literal are
// all accepted as keys. A key of any other shape is refused over the whole record.
TEST(BuildExpr, Records) {
  check({
      {"{\"b\":1, a:2}", "Record@0..12({\"a\": Lit@10..11(2), \"b\": Lit@5..6(1)})"},
      {"{a: 1, \"b c\": 2}", "Record@0..16({\"a\": Lit@4..5(1), \"b c\": Lit@14..15(2)})"},
      {"{if:1}", "Record@0..6({\"if\": Lit@4..5(1)})"},
      {"{(\"k\"):1}", "Record@0..9({\"k\": Lit@7..8(1)})"},
      {"{a:1,a:2}", "Record@0..9({\"a\": Lit@7..8(2)})"},
      {"{a // c\n: 1}", "Record@0..12({\"a\": Lit@10..11(1)})"},
      {"{true: 1}", "Record@0..9({\"true\": Lit@7..8(1)})"},
      {"{a.b:1}", "error 0..7: record keys must be identifiers or string literals"},
      {"{1:2}", "error 0..5: record keys must be identifiers or string literals"},
      {"{f(x):1}", "error 0..8: record keys must be identifiers or string literals"},
      {"{x + y: 1}", "error 0..10: record keys must be identifiers or string literals"},
      {"{a::b: 1}", "error 0..9: record keys must be identifiers or string literals"},
      // The key is accepted before the value is built.
      {"{a: bogus}", "error 4..9: `bogus` is not a valid variable"},
  });
}

// Names inside the path may be keywords. A lone operand that is not a name gives "expected an
// attribute name"; any other shape gives "expected an attribute path". Both spans run from `has`
// (offset 8) to the end of the text.
TEST(BuildExpr, HasTakesOnlyAnAttributePath) {
  check({
      {"context has a.b.c", "Has@0..17(Var@0..7(context), a.b.c)"},
      {"context has \"first name\"", "Has@0..24(Var@0..7(context), first name)"},
      {"context has if", "Has@0..14(Var@0..7(context), if)"},
      {"context has if.y", "Has@0..16(Var@0..7(context), if.y)"},
      {"context has principal", "Has@0..21(Var@0..7(context), principal)"},
      {"context has 1", "error 8..13: expected an attribute name"},
      {"context has true", "error 8..16: expected an attribute name"},
      {"context has ?principal", "error 8..22: expected an attribute name"},
      {"context has a[\"b\"].c", "error 8..20: expected an attribute path"},
      {"context has a::b", "error 8..16: expected an attribute path"},
      {"context has (a)", "error 8..15: expected an attribute path"},
      {"context has -a", "error 8..14: expected an attribute path"},
      {"context has a + b", "error 8..17: expected an attribute path"},
      {"context has a.f()", "error 8..17: expected an attribute path"},
      {"context has if(1)", "error 8..17: expected an attribute path"},
      // The left operand is built first.
      {"bogus has a", "error 0..5: `bogus` is not a valid variable"},
  });
  // The dump prints the path joined with dots; here it is read back as separate names.
  auto built = build_text("context has a.b");
  ASSERT_TRUE(built);
  EXPECT_EQ(built->kind.get_if<ast::ExprKind::Has>()->path, (std::vector<std::string>{"a", "b"}));

  // A path of kMaxHasPath names is read; one more, whichever form the path
  // starts with, is refused over the `has` tail.
  EXPECT_EQ(has_path_message(), fmt::format("`has` path is too long (more than {} attribute names)", kMaxHasPath));
  // One name followed by kMaxHasPath - 1 copies of `.a`, so kMaxHasPath names in all; with a limit
  // of 3 this would be `a.a.a`.
  std::string names = "a";
  for (std::size_t i = 1; i < kMaxHasPath; ++i) names += ".a";
  built = build_text("context has " + names);
  ASSERT_TRUE(built) << built.error().message;
  EXPECT_EQ(built->kind.get_if<ast::ExprKind::Has>()->path.size(), kMaxHasPath);
  // Each start replaces the first `a`, and the appended `.a` makes kMaxHasPath + 1 names; the
  // error must span from `has` to the end of the text.
  for (const char* first : {"a", "\"a\"", "if"}) {
    const std::string text = "context has " + std::string(first) + names.substr(1) + ".a";
    EXPECT_EQ(dump(text), "error 8.." + std::to_string(text.size()) + ": " + has_path_message()) << text;
  }
}

// The type is put together from the name's identifiers, so blanks and comments around `::` drop
// out. A bad type is reported over the whole `is` expression (0..16), but a bad `in` operand only
// over itself.
TEST(BuildExpr, IsReadsTheTypeFromTheName) {
  check({
      {"context is T", "Is@0..12(Var@0..7(context), T)"},
      {"context is T in principal", "Is@0..25(Var@0..7(context), T, in Var@16..25(principal))"},
      {"context is Ns :: Photo", "Is@0..22(Var@0..7(context), Ns::Photo)"},
      {"context is Ns // c\n :: Photo", "Is@0..28(Var@0..7(context), Ns::Photo)"},
      {"context is if::x",
       "error 0..16: invalid entity type `if::x`: this identifier is reserved and cannot be used: if"},
      {"context is a.b", "error 0..14: invalid entity type `a.b`: unexpected token `.`"},
      {"context is T in bogus", "error 16..21: `bogus` is not a valid variable"},
  });
}

// The pattern elements of `context like <pattern>`: literal characters, and
// '\x01' standing for the wildcard.
std::u32string pattern_of(std::string pattern) {
  // A failure becomes "error: " followed by the message, one byte to each code unit, so the caller
  // can compare both outcomes as one value.
  auto built = build_text("context like " + pattern);
  if (!built) return U"error: " + std::u32string(built.error().message.begin(), built.error().message.end());
  std::u32string out;
  for (const cedar::PatternElem& e : built->kind.get_if<ast::ExprKind::Like>()->pattern) {
    // The wildcard is written as '\x01', so an escaped, literal `*` and a wildcard come out
    // different.
    out += e.is_wildcard() ? U'\x01' : e.ch;
  }
  return out;
}

TEST(BuildExpr, LikePatterns) {
  EXPECT_EQ(pattern_of(R"("a\*b*")"), U"a*b\x01");
  EXPECT_EQ(pattern_of(R"("\u{41}")"), U"A");
  EXPECT_EQ(pattern_of(R"("\u{110000}")"), U"\\u{110000}");
  EXPECT_EQ(pattern_of(R"("\u{41")"), U"\\u{41");
  EXPECT_EQ(pattern_of(R"("\u0041")"), U"\\u0041");
  EXPECT_EQ(pattern_of(R"("\q")"), U"q");
  EXPECT_EQ(pattern_of(R"("\"\'\0\\\n\r\t")"), std::u32string(U"\"'\0\\\n\r\t", 7));
  EXPECT_EQ(pattern_of(R"("caf\u{E9}*")"), U"caf\u00E9\x01");
  EXPECT_EQ(pattern_of("(\"x*\")"), U"x\x01");
  EXPECT_EQ(pattern_of("\"\""), U"");
  check({
      {"context like \"a\\*b*\"", "Like@0..20(Var@0..7(context), \"a\\*b*\")"},
      {"context like y", "error 0..14: `like` requires a string-literal pattern, but got `y`"},
      // Only a lone literal is a pattern; a literal somewhere inside is not.
      {"context like context.f(\"*\")",
       "error 0..27: `like` requires a string-literal pattern, but got `context.f(\"*\")`"},
      {"context like \"a*\" + y", "error 0..21: `like` requires a string-literal pattern, but got `\"a*\" + y`"},
  });
}

// In "temporal { context.a == 1 }" the braces sit at 9 and 26, so the body runs from 11, after the
// skipped blank, to 26.
TEST(BuildExpr, TemporalBlocks) {
  // The block spans `temporal` through `}`; the body offsets are those of the
  // text between the braces, leading blanks skipped.
  EXPECT_EQ(dump("temporal { context.a == 1 } && true"),
            "Binary@0..35(And, TemporalBlock@0..27(11..26, Cmp@0..14(Context a == Long 1)), Lit@31..35(true))");
  // A failing body is reported over the body text with the temporal message.
  auto bad = build_text("temporal { ??? }");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().start, 11u);
  EXPECT_EQ(bad.error().end, 15u);
  EXPECT_EQ(bad.error().message, "unexpected token `?`, expected temporal condition");
}

// Reserves room for all n copies at once, since the depth tests call it with n of 100000.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// Each input nests 100000 levels, far past kMaxNesting, and must give the nesting message instead
// of exhausting native recursion. In the last input only one minus sign can fold into the literal,
// since only then does it fit, so the remaining signs become nested Neg nodes.
TEST(BuildExpr, DeepInputGivesAnOrderlyError) {
  const std::string too_deep = nesting_message();
  EXPECT_EQ(too_deep, fmt::format("expression is nested too deeply (more than {} levels)", kMaxNesting));
  const std::size_t n = 100000;
  const std::vector<std::string> texts = {
      "1" + repeat(" < 1", n),                 // comparisons
      repeat("!", n) + "true",                 // a sign run
      "context" + repeat(".a", n),             // accesses
      repeat("-", n) + "9223372036854775808",  // negations past the most negative integer
  };
  for (const std::string& text : texts) {
    auto built = build_text(text);
    ASSERT_FALSE(built) << text.substr(0, 20);
    EXPECT_EQ(built.error().message, too_deep) << text.substr(0, 20);
  }
  // Nested parentheses stop in the grammar run, also with an orderly message.
  auto parens = build_text(repeat("(", n) + "1" + repeat(")", n));
  ASSERT_FALSE(parens);
  EXPECT_NE(parens.error().message.find("nested too deeply"), std::string::npos);
  // A long run of minus signs before a plain literal folds into the literal.
  EXPECT_EQ(dump(repeat("-", n) + "5"), fmt::format("Lit@{}..{}(5)", n, n + 1));
}

// n operands joined by n - 1 operators. Each chain must be as high as a single binary node over
// leaves, depth 2, and clone and equality must also get through a chain this long.
TEST(BuildExpr, ChainLinksAreOneLevelOfNesting) {
  const std::size_t n = 100000;
  for (const char* op : {" || ", " && ", " + ", " - ", " * "}) {
    auto built = build_text("context" + repeat(std::string(op) + "context", n - 1));
    ASSERT_TRUE(built) << op << built.error().message;
    EXPECT_EQ(ast::nesting_depth(*built), 2u) << op;
    ast::Expr copy = built->clone();
    EXPECT_EQ(copy, *built) << op;
  }
  // What the operands nest still counts: a chain stands one level above its
  // highest operand.
  const std::string at_limit = "true || " + repeat("!", kMaxNesting - 2) + "true || true";
  ASSERT_TRUE(build_text(at_limit));
  auto over = build_text("true || !" + at_limit.substr(8));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, nesting_message());
  // The error points at the chain whose link went past the limit.
  EXPECT_EQ(over.error().start, 0u);
  // kMaxNesting - 1 signs over a literal come to exactly kMaxNesting levels; one more sign is
  // refused.
  const std::string nots = repeat("!", kMaxNesting - 1) + "true";
  ASSERT_TRUE(build_text(nots));
  ASSERT_FALSE(build_text("!" + nots));
}

// Parses an expr_entry and passes its first member node. The digits come back as written, leading
// zeros included; parentheses, a member access or a non-number give nullopt.
TEST(BareNumberText, OnlyAPlainIntegerLiteral) {
  auto member_of = [](std::string_view text) -> std::optional<std::string> {
    auto tree = QuorrelParser::parse(Rule::expr_entry, text);
    auto member = find_descendant(tree->root(), Rule::member);
    return bare_number_text(*member);
  };
  EXPECT_EQ(member_of("0042"), "0042");
  EXPECT_EQ(member_of("(5)"), std::nullopt);
  EXPECT_EQ(member_of("5.a"), std::nullopt);
  EXPECT_EQ(member_of("true"), std::nullopt);
}

}  // namespace
}  // namespace quorrel::parser
