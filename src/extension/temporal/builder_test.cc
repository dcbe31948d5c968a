/*
 * Tests the builder by parsing texts and comparing debug strings, or single fields, of the built
 * trees. dump parses a `temporal` block body with the condition_entry rule and builds its
 * condition with its own TreeBuilder; value_of and the later tests go through parse_macro_body
 * instead. Spans in the expected strings are byte offsets into the parsed text, so every value_of
 * case is shifted by the five characters of `x == `. The cases cover how chains and `since` group,
 * `!` runs, merging of field blocks, decoding of literals, refusal of out-of-range integers,
 * binder types and the two kinds of macro body.
 */
#include "src/extension/temporal/builder.h"

#include <gtest/gtest.h>

#include <string>

#include "src/extension/temporal/grammar.h"
#include "src/extension/temporal/parse.h"

namespace quorrel::extension::temporal {
namespace {

// The unchecked tree of a `temporal` block body.
std::string dump(std::string_view text) {
  auto parsed = TemporalParser::parse(Rule::condition_entry, text);
  // A parse failure and a builder error give different strings, so a case can tell them apart.
  if (!parsed) return "syntax error";
  TreeBuilder builder;
  // The builder is given the root's condition child, not the root itself.
  Condition cond = builder.build_condition(*parsed->root().first_child(Rule::condition));
  // error() is read only after the whole build, which matches the builder finishing the tree even
  // after a refused literal.
  if (builder.error()) return "error: " + *builder.error();
  return debug_string(cond);
}

// The first operand of a comparison `x == <value>`.
Term value_of(std::string_view value_text) {
  // Example: value text `*` becomes `x == *`, whose right operand is the Wildcard term.
  std::string text = "x == " + std::string(value_text);
  auto body = parse_macro_body(text);
  EXPECT_TRUE(body.has_value()) << text;
  // An empty Term is returned only after the failed expectation has been recorded.
  if (!body) return Term{};
  // Assumes the body is a Condition whose kind is a Comparison.
  return std::get<Condition>(*body).kind.get_if<ConditionKind::Comparison>()->rhs;
}

TEST(TemporalBuilderTest, ConditionStructure) {
  struct Case {
    std::string text;
    std::string tree;
  };
  const Case cases[] = {
      {"a == 1 && b == 2 && c == 3",
       "And@0..26(And@0..16(Cmp@0..6(Var a == Long 1), Cmp@10..16(Var b == Long 2)), Cmp@20..26(Var c == Long 3))"},
      {"x <= 3", "Cmp@0..6(Var x <= Long 3)"},
      {"!!!?p", "Not@0..5(Not@0..5(Not@0..5(Param@3..5 ?p)))"},
      {"(a == 1 && b == 2)", "And@1..17(Cmp@1..7(Var a == Long 1), Cmp@11..17(Var b == Long 2))"},
      {"!?a since within 1h ?b", "Since@0..22(Not@0..4(Param@1..3 ?a), 1h, Param@20..22 ?b)"},
      {"?a && ?b since within 1h ?c", "And@0..27(Param@0..2 ?a, Since@6..27(Param@6..8 ?b, 1h, Param@25..27 ?c))"},
      {"?p since within ?w ?q", "Since@0..21(Param@0..2 ?p, ?w, Param@19..21 ?q)"},
      {"formerly within 5m ?p", "Formerly@0..21 5m (Param@19..21 ?p)"},
      {"previous within 2d (?a && ?b)", "Previous@0..29 2d (And@20..28(Param@20..22 ?a, Param@26..28 ?b))"},
      {"formerly within -3h ?p", "Formerly@0..22 -3h (Param@20..22 ?p)"},
      {"formerly within -9223372036854775808s ?p", "Formerly@0..40 -9223372036854775808s (Param@38..40 ?p)"},
      {"exists (x: T). ?p && ?q", "Exists@0..23 (x: T). (And@15..23(Param@15..17 ?p, Param@21..23 ?q))"},
      {"tp($t)", "Tp@0..6($t)"},
      {"?p", "Param@0..2 ?p"},
      {"?p {a: 1}", "Refine@0..9(Param@0..2 ?p, {a: Long 1})"},
      {"A::\"v\"::k{} {}", "Pred@0..11 A::\"v\"::k {}"},
      {"A::\"v\"::k{} {a: 1} {} {b: 2, c: 3}",
       "Refine@0..34(Pred@0..11 A::\"v\"::k {}, {a: Long 1, b: Long 2, c: Long 3})"},
      {"m(5m, ?w, x, 3, g(1), x == 1)",
       "Call@0..29 m(Interval 5m, Cond Param@6..8 ?w, Term Var x, Term Long 3, Cond Call@16..20 g(Term Long 1), "
       "Cond Cmp@22..28(Var x == Long 1))"},
      {"m()", "Call@0..3 m()"},
      {"formerly within 5 min (?a)", "Formerly@0..26 5m (Call@19..26 in(Cond Param@23..25 ?a))"},
      {"formerly within 1h ?a since within 1h ?b",
       "Since@0..40(Formerly@0..22 1h (Param@19..21 ?a), 1h, Param@38..40 ?b)"},
      {"?a && exists (x: T). ?b && ?c",
       "And@0..29(Param@0..2 ?a, Exists@6..29 (x: T). (And@21..29(Param@21..23 ?b, Param@27..29 ?c)))"},
      {"f(decimal(\"1.5\"))", "Call@0..17 f(Cond Call@2..16 decimal(Term String \"1.5\"))"},
  };
  // Each case compares the whole debug string, spans included, so any change in grouping or in the
  // span chosen shows up as a string difference.
  for (const auto& c : cases) EXPECT_EQ(dump(c.text), c.tree) << c.text;
  const std::string ops[] = {"<=", "<", ">=", ">", "==", "!="};
  // Relies on CmpOp's enumerators being declared in the order of `ops`, so index i is the expected
  // operator.
  for (int i = 0; i < 6; ++i) {
    auto body = parse_macro_body("x " + ops[i] + " 3");
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(std::get<Condition>(*body).kind.get_if<ConditionKind::Comparison>()->op, static_cast<CmpOp>(i));
  }
}

TEST(TemporalBuilderTest, Values) {
  struct Case {
    std::string text;
    std::string term;
  };
  const Case cases[] = {
      {"_", "Wildcard"},
      {"*", "Wildcard"},
      {"__", "Var __"},
      {"_x", "Var _x"},
      {"9223372036854775807", "Long 9223372036854775807"},
      {"-9223372036854775808", "Long -9223372036854775808"},
      {"007", "Long 7"},
      {"-0", "Long 0"},
      {"\"\"", "String \"\""},
      {"decimal(\"1.50\")", "Decimal \"1.50\""},
      {"decimal(\"abc\")", "Decimal \"abc\""},
      {"Ns::User::\"alice\"", "Entity Ns::User::\"alice\""},
      {"context.a.b", "Context a.b"},
      {"principal.dept.name", "Scope principal.dept.name"},
      {"principal", "Scope principal"},
      {"context", "Var context"},
      {"[1, \"a\", x, [true]]", "[Long 1, String \"a\", Var x, [Bool true]]"},
      {"[]", "[]"},
      {"?lim", "Param ?lim"},
      {"$t", "BinderRef $t"},
      {"false", "Bool false"},
      {"f(1, x)", "Agg@5..12 Call@5..12 f(Term Long 1, Term Var x)"},
      {"(count for (e: Timepoint). where tp(e))", "Count@6..43 for (e: Timepoint) where Tp@38..43(e)"},
      {"sum ?a for (?a: Long), ($t: Timepoint). where tp($t)",
       "Sum@5..57 ?a for (?a: Long), ($t: Timepoint) where Tp@51..57($t)"},
  };
  // `f(1, x)` reads as an aggregation call, and its span 5..12 starts after the `x == ` prefix.
  for (const auto& c : cases) EXPECT_EQ(debug_string(value_of(c.text)), c.term) << c.text;
}

TEST(TemporalBuilderTest, StringLiteralsAreDecoded) {
  // One quote stripped at each end, then the escapes decoded, so a literal
  // equals the event value it denotes.
  EXPECT_EQ(value_of(R"("a\"b")"), Term{Term::String{"a\"b"}});
  // The closing quote is taken only at the very end, and the `\"` before it then decodes to a
  // quote character.
  EXPECT_EQ(value_of(R"("x\"")"), Term{Term::String{"x\""}});
  EXPECT_EQ(value_of(R"("tab\there\u{e9}")"), Term{Term::String{"tab\there\xC3\xA9"}});
  EXPECT_EQ(value_of(R"(Ns::User::"a\"b")"), (Term{Term::Entity{"Ns::User", "a\"b"}}));
  const std::string text = R"(Ns::Action::"vi\"ew"::request { user: principal.id, context.amount: 5 })";
  auto body = parse_macro_body(text);
  ASSERT_TRUE(body.has_value());
  const auto& pred = *std::get<Condition>(*body).kind.get_if<Predicate>();
  EXPECT_EQ(pred.action_path, (std::vector<std::string>{"Ns", "Action"}));
  EXPECT_EQ(pred.action, "vi\"ew");
  EXPECT_EQ(pred.kind, "request");
  ASSERT_EQ(pred.args.size(), 2u);
  EXPECT_EQ(pred.args[0].path, "user");
  EXPECT_EQ(pred.args[0].value, (Term{Term::ScopeField{{"principal", "id"}}}));
  EXPECT_EQ(pred.args[1].path, "context.amount");
  EXPECT_EQ(pred.args[1].value, Term{Term::Long{5}});
  // The predicate's span covers the whole text, argument block included.
  EXPECT_EQ(pred.span, (Span{0, text.size()}));
}

TEST(TemporalBuilderTest, IntegersOutOfRangeAreRefused) {
  // The last case has two overflowing literals, and only the first one in source order is
  // reported.
  const std::pair<std::string, std::string> cases[] = {
      {"x == 9223372036854775808", "9223372036854775808"},
      {"x == -9223372036854775809", "-9223372036854775809"},
      {"formerly within 99999999999999999999s ?p", "99999999999999999999"},
      {"m(99999999999999999999m)", "99999999999999999999"},
      {"A::\"a\"::k{f: 1, g: 18446744073709551616} && x == 99999999999999999999", "18446744073709551616"},
  };
  for (const auto& [text, literal] : cases) {
    auto body = parse_macro_body(text);
    // An out-of-range literal makes parse_macro_body fail; it does not return a tree with 0 in its
    // place.
    ASSERT_FALSE(body.has_value()) << text;
    EXPECT_EQ(body.error().message, "integer literal `" + literal + "` does not fit in a signed 64-bit integer");
  }
}

TEST(TemporalBuilderTest, BindersAndTypes) {
  // `_` is accepted as a binder name, and in `tp(_)` it stays a name slot, not a wildcard.
  EXPECT_EQ(dump("exists (_: timepoint). tp(_)"), "Exists@0..28 (_: timepoint). (Tp@23..28(_))");
  auto typed = [](std::string_view type) {
    auto body = parse_macro_body("exists (x: " + std::string(type) + "). tp(x)");
    // Assumes the parse succeeded and produced an Exists condition.
    return std::get<Condition>(*body).kind.get_if<ConditionKind::Exists>()->binder.ty;
  };
  EXPECT_EQ(typed("Timepoint"), Type{Type::Timepoint{}});
  EXPECT_EQ(typed("timepoint"), (Type{Type::Path{{"timepoint"}}}));
  EXPECT_EQ(typed("Ns::Timepoint"), (Type{Type::Path{{"Ns", "Timepoint"}}}));
  // Whitespace around `::` is not part of the segments.
  EXPECT_EQ(typed("A :: B"), (Type{Type::Path{{"A", "B"}}}));
}

TEST(TemporalBuilderTest, MacroBodyForms) {
  auto agg = parse_macro_body("count for (e: Timepoint). where tp(e)");
  ASSERT_TRUE(agg.has_value());
  // Index 0 of the returned variant is the Condition alternative and index 1 the AggExpr
  // alternative.
  EXPECT_EQ(agg->index(), 1u);
  auto cond = parse_macro_body("x == 1");
  ASSERT_TRUE(cond.has_value());
  EXPECT_EQ(cond->index(), 0u);
  auto call = parse_macro_body("f(x)");
  ASSERT_TRUE(call.has_value());
  // A bare call parses as an aggregation call, not as a condition.
  EXPECT_EQ(debug_string(std::get<AggExpr>(*call)), "Agg@0..4 Call@0..4 f(Term Var x)");
  // No checks run on macro bodies.
  EXPECT_TRUE(parse_macro_body("y > 3 && exists (principal: T). tp(principal)").has_value());
}

}  // namespace
}  // namespace quorrel::extension::temporal
