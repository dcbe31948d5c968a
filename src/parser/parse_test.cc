/*
 * Tests the whole policy parse from text to PolicySet. Covered are the shape and spans of
 * policies, annotations and conditions; how syntax and build errors are counted and located;
 * byte-order-mark handling; `def cedar` and `def temporal` bodies; nesting limits; and copies that
 * are deep yet share entity uids. errors_of renders each error as `start..end: message`, so a
 * whole error list compares as strings. parsed expects success and yields an empty set otherwise.
 */
#include "src/parser/parse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/base/limits.h"
#include "src/parser/build_expr_internal.h"

namespace quorrel::parser {
namespace {

using ast::CondKind;
using ast::ExprKind;

std::vector<std::string> errors_of(std::string_view text) {
  auto set = parse_policies(text);
  std::vector<std::string> out;
  // A successful parse renders as an empty list, which is what the tests compare against when they
  // expect text to parse.
  if (set) return out;
  for (const RawParseError& e : set.error()) out.push_back(fmt::format("{}..{}: {}", e.start, e.end, e.message));
  return out;
}

ast::PolicySet parsed(std::string_view text) {
  auto set = parse_policies(text);
  EXPECT_TRUE(set) << text << "\n" << (set ? "" : set.error().front().message);
  // On failure an empty set is returned, so the later checks fail on missing policies instead of
  // reading an absent value.
  return set ? std::move(*set) : ast::PolicySet{};
}

// kAll is 35 bytes long, so errors placed right after it start at 35, or at 36 past one blank.
constexpr std::string_view kAll = "permit(principal, action, resource)";

TEST(ParsePolicies, EmptyTexts) {
  // Blank text, comment-only text and a bare byte-order mark all give a set with no policies and
  // no macros.
  for (std::string_view text : {"", "  \n\t", "// only a comment", "\xEF\xBB\xBF"}) {
    const ast::PolicySet set = parsed(text);
    EXPECT_TRUE(set.policies.empty());
    EXPECT_TRUE(set.macros.empty());
  }
}

TEST(ParsePolicies, PolicyShape) {
  // The policy span runs from the first annotation at 0 to the final `;`, covering all 86 bytes.
  const std::string text = "@id(\"p1\") @if(\"x\") forbid(principal, action, resource) when { true } unless { false };";
  const ast::PolicySet set = parsed(text);
  ASSERT_EQ(set.policies.size(), 1u);
  const ast::Policy& p = set.policies[0];
  EXPECT_EQ(p.effect, ast::Effect::Forbid);
  EXPECT_EQ(p.span, (Span{0, text.size()}));
  // `if` is accepted as an annotation key, and the annotations keep their written order.
  EXPECT_EQ(p.annotations, (std::vector<ast::Annotation>{{"id", "p1"}, {"if", "x"}}));
  ASSERT_EQ(p.conds.size(), 2u);
  EXPECT_EQ(p.conds[0].kind, CondKind::When);
  // `when` starts at 55, and the condition span runs from the keyword through its closing brace.
  EXPECT_EQ(p.conds[0].span, (Span{55, 68}));
  EXPECT_EQ(p.conds[1].kind, CondKind::Unless);
  EXPECT_EQ(p.conds[1].span, (Span{69, 85}));
  // The body span covers only `false`, which sits at 78 after `unless {`.
  EXPECT_EQ(p.conds[1].body.span, (Span{78, 83}));
  // The scope span, 26..53, covers what lies between the parentheses but not the parentheses
  // themselves.
  EXPECT_EQ(p.scope.span, (Span{26, 53}));
}

TEST(ParsePolicies, Annotations) {
  const ast::PolicySet set =
      parsed(R"(@a @b("") @c("x\"y") @a("say \"hi\"\n") @d("\u{41}\q") permit(principal, action, resource);)");
  const std::vector<ast::Annotation> expected = {
      {"a", std::nullopt}, {"b", ""}, {"c", "x\"y"}, {"a", "say \"hi\"\n"}, {"d", "A\\q"}};
  EXPECT_EQ(set.policies.at(0).annotations, expected);
}

TEST(ParsePolicies, GuardrailsWord) {
  const ast::PolicySet with = parsed(std::string(kAll) + " when guardrails { true };");
  const ast::PolicySet without = parsed(std::string(kAll) + " when            { true };");
  // Only the kind of the body is compared: a body written with `guardrails` builds to the same
  // kind as one without it.
  EXPECT_EQ(with.policies.at(0).conds.at(0).body.kind.v.index(),
            without.policies.at(0).conds.at(0).body.kind.v.index());
  // On its own in keyword position, `guardrails` is refused at 36..46, just past kAll and one
  // blank.
  EXPECT_EQ(errors_of(std::string(kAll) + " guardrails { true };"),
            (std::vector<std::string>{"36..46: condition keyword must be `when` or `unless`, found `guardrails`"}));
}

TEST(ParsePolicies, ErrorCollection) {
  // A text that does not parse: one error, however many policies are broken.
  EXPECT_EQ(errors_of(std::string(kAll) + " when { x == };\n" + "forbid(principal, action, resource) when { x == };"),
            (std::vector<std::string>{"48..49: unexpected token `}`, expected expression"}));
  // Build errors: one per policy or definition, in source order.
  EXPECT_EQ(errors_of("allow(principal, action, resource); def cedar m() { a / b }; "
                      "allow(principal, action, resource); permit(principal, action, resource);"),
            (std::vector<std::string>{"0..5: policy effect must be `permit` or `forbid`, found `allow`",
                                      "52..53: in `def cedar` body: `a` is not a valid variable",
                                      "61..66: policy effect must be `permit` or `forbid`, found `allow`"}));
  // Only the first error of a policy counts.
  EXPECT_EQ(errors_of("permit(principal == bogus) when { nope };"),
            (std::vector<std::string>{"20..25: `bogus` is not a valid variable"}));
  EXPECT_EQ(errors_of(std::string(kAll) + " whenever { true };"),
            (std::vector<std::string>{"36..44: condition keyword must be `when` or `unless`, found `whenever`"}));
}

TEST(ParsePolicies, SpecialSyntaxMessages) {
  // kAll alone ends at 35; the error points at that end of input and names both ways to continue.
  EXPECT_EQ(errors_of(kAll),
            (std::vector<std::string>{"35..36: unexpected end of input; expected `;` to end the policy, or "
                                      "`when`/`unless` to add a condition"}));
  EXPECT_EQ(errors_of(std::string(kAll) + " { true };"),
            (std::vector<std::string>{"36..37: expected `when` or `unless` before `{`; condition bodies must be "
                                      "preceded by a keyword"}));
  // Without `(`, the error points at `permit` itself, 0..1.
  EXPECT_EQ(errors_of("permit principal, action, resource);"),
            (std::vector<std::string>{"0..1: expected `(` after `permit` to begin the scope, found `principal`"}));
  EXPECT_EQ(errors_of("def cedar m {x};"),
            (std::vector<std::string>{"0..1: expected `(` after macro name `m`, found `{`"}));
}

TEST(ParsePolicies, ByteOrderMark) {
  const std::string body = "permit(principal == User::\"u\", action, resource) when { context.a };";
  // Parsing the same body with and without a mark checks that spans and condition bodies come out
  // the same.
  const ast::PolicySet plain = parsed(body);
  const ast::PolicySet marked = parsed("\xEF\xBB\xBF" + body);
  ASSERT_EQ(marked.policies.size(), 1u);
  EXPECT_EQ(marked.policies[0].span, plain.policies[0].span);
  EXPECT_EQ(marked.policies[0].conds[0].body, plain.policies[0].conds[0].body);
  // Errors count from after the mark too.
  EXPECT_EQ(errors_of("\xEF\xBB\xBF"
                      "allow(principal);"),
            (std::vector<std::string>{"0..5: policy effect must be `permit` or `forbid`, found `allow`"}));
  // The mark is stripped once.
  EXPECT_EQ(errors_of("\xEF\xBB\xBF\xEF\xBB\xBF" + body).size(), 1u);
  EXPECT_EQ(*shared_source("\xEF\xBB\xBF"
                           "x"),
            "x");
  // Two bytes of an incomplete mark are not a mark and are kept.
  EXPECT_EQ(*shared_source("\xEF\xBB"), "\xEF\xBB");
}

TEST(ParsePolicies, CedarMacroBodies) {
  const std::string text = "def cedar is_owner(?p, ?r) { ?p == ?r.owner && temporal { context.a == 1 } };";
  const ast::PolicySet set = parsed(text);
  ASSERT_EQ(set.macros.size(), 1u);
  const ast::MacroDef& def = set.macros[0];
  EXPECT_EQ(def.name, "is_owner");
  // `?p` starts at 19, just after `is_owner(`. Each parameter span covers the `?` and the name.
  EXPECT_EQ(def.params, (std::vector<ast::MacroParam>{{"p", Span{19, 21}}, {"r", Span{23, 25}}}));
  EXPECT_EQ(def.span, (Span{0, text.size()}));
  const ast::Expr* body = def.body.get_if<ast::MacroBody::Cedar>();
  ASSERT_NE(body, nullptr);
  // Spans inside the body count from the body's first byte.
  EXPECT_EQ(ast::debug_string(*body),
            "Binary@0..45(And, Binary@0..14(Eq, Param@0..2(?p), GetAttr@6..14(Param@6..8(?r), \"owner\")), "
            "TemporalBlock@18..45(29..44, Cmp@0..14(Context a == Long 1)))");
}

TEST(ParsePolicies, CedarMacroBodyErrorsPointIntoTheOuterText) {
  // The body starts at offset 100; a syntax error at body offset 3.
  const std::string pad(100 - std::string_view("def cedar m() { ").size(), ' ');
  const std::string text = pad + "def cedar m() { 1 +) };";
  ASSERT_EQ(text.find("1 +)"), 100u);
  const std::vector<std::string> errors = errors_of(text);
  ASSERT_EQ(errors.size(), 1u);
  // The `)` at body offset 3 is reported at 103..104 with the body prefix.
  EXPECT_EQ(errors[0].rfind("103..104: in `def cedar` body: unexpected token `)`", 0), 0u) << errors[0];
  // Build errors are shifted and prefixed the same way.
  EXPECT_EQ(errors_of(pad + "def cedar m() { context / 2 };"),
            (std::vector<std::string>{"108..109: in `def cedar` body: `/` is not a supported operator"}));
  // An empty body fails at body offset 0, which is shifted to 15, the byte after `{`.
  EXPECT_EQ(errors_of("def cedar m() {};"),
            (std::vector<std::string>{"15..16: in `def cedar` body: unexpected end of input, expected expression"}));
}

TEST(ParsePolicies, TemporalMacroBodies) {
  const ast::PolicySet set = parsed(
      "def temporal c() { count for (e: Timepoint). where tp(e) };\n"
      "def temporal w(?x) { context.a == ?x };");
  ASSERT_EQ(set.macros.size(), 2u);
  // An aggregation body and a condition body are kept as different body kinds.
  EXPECT_TRUE(set.macros[0].body.is<ast::MacroBody::TemporalAgg>());
  EXPECT_TRUE(set.macros[1].body.is<ast::MacroBody::TemporalCondition>());
  EXPECT_EQ(
      errors_of("def temporal m() { ??? };"),
      (std::vector<std::string>{"19..23: in `def temporal` body: unexpected token `?`, expected temporal macro body"}));
  // A clause's temporal block: the message unchanged, over the body only.
  EXPECT_EQ(errors_of(std::string(kAll) + " when temporal { ??? };"),
            (std::vector<std::string>{"52..56: unexpected token `?`, expected temporal condition"}));
}

TEST(ParsePolicies, TemporalConditionsInWalkOrder) {
  const std::string text = std::string(kAll) +
                           " when { {b: temporal { context.b == 1 }, a: temporal { context.a == 1 }} == context && "
                           "temporal { context.c == 1 } } when temporal { context.d == 1 };";
  const ast::PolicySet set = parsed(text);
  const ast::Policy& policy = set.policies.at(0);
  const auto conditions = policy.temporal_conditions();
  const auto spans = policy.temporal_block_spans();
  ASSERT_EQ(conditions.size(), 4u);
  ASSERT_EQ(spans.size(), 4u);
  const std::string names[] = {"a", "b", "c", "d"};
  for (std::size_t i = 0; i < 4; ++i) {
    // Each span cuts exactly the `temporal { ... }` block out of the outer text.
    const std::string block = text.substr(spans[i].start, spans[i].end - spans[i].start);
    EXPECT_EQ(block, "temporal { context." + names[i] + " == 1 }");
    EXPECT_NE(extension::temporal::debug_string(conditions[i].get()).find("Context " + names[i]), std::string::npos);
  }
  const ast::PolicySet none = parsed(std::string(kAll) + ";");
  EXPECT_TRUE(none.policies.at(0).temporal_conditions().empty());
  EXPECT_TRUE(none.policies.at(0).temporal_block_spans().empty());
}

TEST(ParsePolicies, DeepInputGivesOneOrderlyError) {
  // A hundred thousand `!` signs give a single error that carries the nesting message rather than
  // many errors.
  const std::string signs = std::string(100000, '!') + "true";
  const std::vector<std::string> errors = errors_of(std::string(kAll) + " when { " + signs + " };");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find(nesting_message()), std::string::npos);
  // The grammar counts what the user nests: 256 parentheses parse, one more
  // is refused in those units.
  auto parenthesised = [](std::size_t n) {
    return std::string(kAll) + " when { " + std::string(n, '(') + "1" + std::string(n, ')') + " };";
  };
  // Exactly kMaxWrittenNesting parentheses parse, and one more is refused with a message that
  // counts written nesting.
  EXPECT_TRUE(errors_of(parenthesised(kMaxWrittenNesting)).empty());
  const std::vector<std::string> over = errors_of(parenthesised(kMaxWrittenNesting + 1));
  ASSERT_EQ(over.size(), 1u);
  EXPECT_NE(over[0].find(fmt::format("input is nested too deeply (more than {} nested parentheses, brackets, "
                                     "braces or conditionals)",
                                     kMaxWrittenNesting)),
            std::string::npos)
      << over[0];
  // A hundred thousand parentheses also give exactly one error about nesting.
  const std::string parens = std::string(100000, '(') + "1" + std::string(100000, ')');
  const std::vector<std::string> deep = errors_of(std::string(kAll) + " when { " + parens + " };");
  ASSERT_EQ(deep.size(), 1u);
  EXPECT_NE(deep[0].find("nested too deeply"), std::string::npos);
}

TEST(ParsePolicies, CopiesAreDeepAndShareUids) {
  const ast::PolicySet set =
      parsed(std::string(kAll) +
             " when { if principal == User::\"u\" then [1, \"s\", ?resource] else {a: context.b, c: -context.d} } "
             "when { context has a.b && context like \"x*\" && context is T in resource && context.f(1) && A::g(2) "
             "&& ip(\"1.2.3.4\").isLoopback() && context.contains(3) && temporal { context.e == 1 } };"
             "def cedar m(?p) { ?p };");
  const ast::Policy& original = set.policies.at(0);
  const ast::Expr& cond = original.conds.at(0).body;
  const auto& uid = std::get<cedar::EntityUIDRef>(cond.kind.get_if<ExprKind::If>()
                                                      ->cond->kind.get_if<ExprKind::Binary>()
                                                      ->rhs->kind.get_if<ExprKind::Lit>()
                                                      ->value);
  // The uid's use count before any copy is taken as the baseline for the sharing checks below.
  const long before = uid.use_count();

  ast::Policy copy = original;
  EXPECT_EQ(copy.conds, original.conds);
  // Reaching the literal for change gives the copy its own nodes on the way;
  // the entity uid itself stays one shared value.
  auto* lit = copy.conds.at(0)
                  .body.kind.get_if<ExprKind::If>()
                  ->cond.mut()
                  ->kind.get_if<ExprKind::Binary>()
                  ->rhs.mut()
                  ->kind.get_if<ExprKind::Lit>();
  EXPECT_EQ(std::get<cedar::EntityUIDRef>(lit->value).get(), uid.get());
  // Reaching the literal through mut() gives the copy its own nodes, and the count rises because
  // those nodes hold the same uid.
  EXPECT_GT(uid.use_count(), before);
  lit->value = std::int64_t{7};
  // Replacing the copy's literal with a number releases its reference, so the count falls back to
  // the baseline.
  EXPECT_EQ(uid.use_count(), before);

  // Change the copy deep inside; the original stays as it was.
  const std::string dump_before = ast::debug_string(original.conds.at(1).body);
  auto* conj = copy.conds.at(1).body.kind.get_if<ExprKind::Binary>();
  ASSERT_NE(conj, nullptr);
  // A condition operand is replaced and a record entry erased in the copy. The original's dump and
  // its two record entries show no change.
  conj->rhs = Box<ast::Expr>(ast::Expr(ExprKind{ExprKind::Param{"changed"}}, Span{}));
  auto* record = copy.conds.at(0).body.kind.get_if<ExprKind::If>()->else_expr.mut()->kind.get_if<ExprKind::Record>();
  record->entries.erase("a");
  EXPECT_EQ(ast::debug_string(original.conds.at(1).body), dump_before);
  EXPECT_EQ(
      original.conds.at(0).body.kind.get_if<ExprKind::If>()->else_expr->kind.get_if<ExprKind::Record>()->entries.size(),
      2u);
  EXPECT_NE(copy.conds, original.conds);

  ast::MacroDef def_copy = set.macros.at(0);
  // A macro body copies deeply too: renaming the copy's parameter to `q` leaves the original `p`.
  def_copy.body.get_if<ast::MacroBody::Cedar>()->kind.get_if<ExprKind::Param>()->name = "q";
  EXPECT_EQ(set.macros.at(0).body.get_if<ast::MacroBody::Cedar>()->kind.get_if<ExprKind::Param>()->name, "p");
}

}  // namespace
}  // namespace quorrel::parser
