/*
 * Checks the printer against fixed texts for cases a differential corpus cannot carry, and checks
 * that the EST writer and reader round-trip a policy, read attribute paths and Long extremes, and
 * refuse malformed or over-deep input. Each test builds trees with ExprBuilder and compares either
 * the printed text or tree equality.
 */
#include "platform/cedar/printer.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <limits>

#include "platform/base/limits.h"
#include "platform/cedar/builder.h"
#include "platform/cedar/est.h"
#include "platform/cedar/est_reader.h"

namespace cedar {
namespace {

// Callers pass valid type names, since the parse result is unwrapped with value().
EntityUIDRef uid(std::string_view type, std::string_view id) {
  return EntityUID::make(EntityType(Name::parse(type).value()), Str(id));
}

// value() holds only because callers pass conditions without slots; a slot would make
// from_template refuse.
StaticPolicy make_static(std::string id, Expr condition, Effect effect = Effect::Permit) {
  Template t;
  t.id = std::move(id);
  t.effect = effect;
  t.condition = std::move(condition);
  return StaticPolicy::from_template(std::move(t)).value();
}

// What the differential corpus cannot carry: 64-bit extremes (JavaScript
// numbers lose them) and slots (the oracle prints static policies only).
TEST(Printer, LongExtremesAndSlots) {
  const ExprBuilder b;
  // The smallest Long is a negative literal, so it is wrapped; the largest under Neg gets Neg's
  // own -( ) instead.
  EXPECT_EQ(print_expr(b.val(std::numeric_limits<std::int64_t>::min())), "(-9223372036854775808)");
  EXPECT_EQ(print_expr(b.neg(b.val(std::numeric_limits<std::int64_t>::max()))), "-(9223372036854775807)");
  // A slot prints as its name, and the `in` operands are not wrapped because a var and a slot are
  // atoms.
  EXPECT_EQ(print_expr(b.is_in(b.var(Var::Principal), b.slot(SlotId::Principal))), "principal in ?principal");

  Template t;
  // The scope keeps slots in IsIn and Eq, which print as `is User in ?principal` and `==
  // ?resource`.
  t.principal = scope::IsIn{std::make_shared<const EntityType>(Name::unqualified("User")), Slot{SlotId::Principal, {}}};
  t.resource = scope::Eq{Slot{SlotId::Resource, {}}};
  EXPECT_EQ(print_policy(t), "permit(principal is User in ?principal, action, resource == ?resource) when { true };");
}

TEST(Printer, ActionConstraints) {
  EXPECT_EQ(print_action_constraint(scope::Any{}), "action");
  EXPECT_EQ(print_action_constraint(scope::ActionEq{uid("Action", "r")}), "action == Action::\"r\"");
  EXPECT_EQ(print_action_constraint(scope::ActionIn{{uid("Action", "r")}}), "action in Action::\"r\"");
  // An empty list still gets brackets, since only a size of one drops them.
  EXPECT_EQ(print_action_constraint(scope::ActionIn{{}}), "action in []");
  EXPECT_EQ(print_action_constraint(scope::ActionIn{{uid("Action", "r"), uid("Files::Action", "w")}}),
            "action in [Action::\"r\", Files::Action::\"w\"]");
}

TEST(Printer, PolicySetJoinsByLineFeedsInInsertionOrder) {
  const ExprBuilder b;
  PolicySet set;
  EXPECT_EQ(print_policy_set(set), "");
  ASSERT_TRUE(set.add(make_static("z", b.val(true))).has_value());
  Template annotated;
  annotated.id = "a";
  annotated.effect = Effect::Forbid;
  // Keys go in as id, if, advice and print sorted as advice, id, if; the value a, quote, line feed
  // is escaped as a\"\n.
  annotated.annotations.insert_or_assign(AnyId::parse("id").value(), Annotation{"p1", {}});
  annotated.annotations.insert_or_assign(AnyId::parse("if").value(), Annotation{"", {}});
  annotated.annotations.insert_or_assign(AnyId::parse("advice").value(), Annotation{"a\"\n", {}});
  ASSERT_TRUE(set.add(StaticPolicy::from_template(std::move(annotated)).value()).has_value());
  // Policy z prints before a, following insertion order rather than id order, and the second
  // policy's annotations start right after the joining line feed.
  EXPECT_EQ(print_policy_set(set),
            "permit(principal, action, resource) when { true };\n"
            "@advice(\"a\\\"\\n\")\n@id(\"p1\")\n@if(\"\")\n"
            "forbid(principal, action, resource) when { true };");
}

TEST(Printer, NodePositionsCoverEachNodeWithoutItsParentheses) {
  const ExprBuilder b;
  Template t;
  // context.a > 3 && -5 == context.x.contains(1)
  t.condition = b.and_(
      b.greater(b.get_attr(b.var(Var::Context), "a"), b.val(std::int64_t{3})),
      b.is_eq(b.val(std::int64_t{-5}), b.contains(b.get_attr(b.var(Var::Context), "x"), b.val(std::int64_t{1}))));
  // The expected text shows the builder storing greater as !(<=); the whole conjunction is a node,
  // so its span covers everything between the braces.
  PrintedPolicy printed = print_policy_with_spans(t);
  EXPECT_EQ(printed.text,
            "permit(principal, action, resource) when { (!(context.a <= 3)) && ((-5) == context.x.contains(1)) };");
  std::vector<std::string> texts;
  for (const NodeSpan& s : printed.spans) texts.push_back(printed.text.substr(s.offset, s.length));
  // Spans are sorted before comparing because their push order, as nodes close, is not what this
  // test pins; the two "context" entries are the two var nodes.
  std::sort(texts.begin(), texts.end());
  const std::vector<std::string> want = {
      "(!(context.a <= 3)) && ((-5) == context.x.contains(1))",
      "!(context.a <= 3)",
      "(-5) == context.x.contains(1)",
      "-5",
      "1",
      "3",
      "context",
      "context",
      "context.a",
      "context.a <= 3",
      "context.x",
      "context.x.contains(1)",
  };
  std::vector<std::string> sorted_want = want;
  std::sort(sorted_want.begin(), sorted_want.end());
  EXPECT_EQ(texts, sorted_want);
}

TEST(Est, RoundTripsThroughTheReader) {
  const ExprBuilder b;
  Template t;
  t.id = "p";
  // A g followed by a combining acute accent exercises escaping of combining marks in the uid; the
  // pattern is a wildcard then a literal star.
  t.principal = scope::In{uid("Group", "g\u0301")};
  t.action = scope::ActionIn{{uid("Action", "one")}};
  t.condition = b.and_(b.is_eq(b.val(std::numeric_limits<std::int64_t>::min()), b.neg(b.val(std::int64_t{1}))),
                       b.like(b.var(Var::Context), Pattern({PatternElem::wildcard(), PatternElem::literal(U'*')})));
  const std::string est = policy_to_est(t);
  auto back = policy_from_est(nlohmann::json::parse(est));
  ASSERT_TRUE(back.has_value()) << back.error().message;
  // The round trip is checked three ways: the printed text, tree equality, and the EST text
  // written again from the result.
  EXPECT_EQ(print_policy(*back), print_policy(t));
  EXPECT_TRUE(back->condition == t.condition);
  EXPECT_EQ(policy_to_est(*back), est);
}

// `e has a.b.c` as the engine writes it (the path as a list) reads as the
// tree of (e has a) && (e.a has b) && (e.a.b has c), folded to the left, which
// is also how the engine writes that conjunction.
TEST(Est, ReaderReadsAttributePaths) {
  // Helpers that build EST JSON for a var, has, dot access and a conjunction, so each case can be
  // written as nested calls.
  const std::string p = R"({"Var":"principal"})";
  const auto has = [](const std::string& left, const std::string& attr) {
    return R"({"has":{"left":)" + left + R"(,"attr":)" + attr + "}}";
  };
  const auto dot = [](const std::string& left, const std::string& attr) {
    return R"({".":{"left":)" + left + R"(,"attr":")" + attr + "\"}}";
  };
  const auto conj = [](const std::string& l, const std::string& r) {
    return R"({"&&":{"left":)" + l + R"(,"right":)" + r + "}}";
  };
  const std::string px = dot(p, "x");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {has(p, R"(["a","b","c"])"),
       conj(conj(has(p, R"("a")"), has(dot(p, "a"), R"("b")")), has(dot(dot(p, "a"), "b"), R"("c")"))},
      {has(px, R"(["a b","c"])"), conj(has(px, R"("a b")"), has(dot(px, "a b"), R"("c")"))},
      {has(p, R"(["a"])"), has(p, R"("a")")},
  };
  // Each attribute path must read into the same tree as its spelled-out conjunction.
  for (const auto& [path, conjunction] : cases) {
    auto read = expr_from_est(nlohmann::json::parse(path));
    auto expected = expr_from_est(nlohmann::json::parse(conjunction));
    ASSERT_TRUE(read.has_value()) << path << ": " << read.error().message;
    ASSERT_TRUE(expected.has_value()) << conjunction << ": " << expected.error().message;
    EXPECT_TRUE(*read == *expected) << path;
  }
}

TEST(Est, ReaderReadsLongsToTheEdges) {
  const ExprBuilder b;
  for (std::int64_t v :
       {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(), std::int64_t{0}}) {
    // The doubled braces are fmt escapes, so the text is {"Value":v} with the number written in
    // full.
    auto read = expr_from_est(nlohmann::json::parse(fmt::format(R"({{"Value":{}}})", v)));
    ASSERT_TRUE(read.has_value()) << v;
    EXPECT_TRUE(*read == b.val(v)) << v;
  }
}

TEST(Est, ReaderRefusesMalformedInput) {
  // Each document is refused for one fault: an unknown or extra key, a bad operator, an unknown
  // variable, an empty set as value, wrong types for effect and kind, integers beyond 64 bits,
  // floats, and bad attribute paths.
  for (const char* bad : {R"({"effect":"permit","conditions":[{"kind":"when","body":{"Nope":1,"x":2}}]})",
                          R"({"principal":{"op":"~"}})", R"({"conditions":[{"kind":"when","body":{"Var":"x"}}]})",
                          R"({"conditions":[{"kind":"when","body":{"Record":{"a":{"Value":[]}}}}]})", R"({"effect":1})",
                          R"({"conditions":[{"kind":2,"body":{"Value":true}}]})",
                          R"({"conditions":[{"body":{"Value":18446744073709551615}}]})",
                          // Integers past 64 bits (the JSON reader keeps them as doubles, and
                          // -9223372036854775809 would round to the smallest Long) and floats.
                          R"({"conditions":[{"body":{"Value":9223372036854775808}}]})",
                          R"({"conditions":[{"body":{"Value":-9223372036854775809}}]})",
                          R"({"conditions":[{"body":{"Value":-9223372036854776000}}]})",
                          R"({"conditions":[{"body":{"Value":1e3}}]})", R"({"conditions":[{"body":{"Value":1.0}}]})",
                          // An attribute path must name at least one attribute, by strings;
                          // `.` takes one name only.
                          R"({"conditions":[{"body":{"has":{"left":{"Var":"principal"},"attr":[]}}}]})",
                          R"({"conditions":[{"body":{"has":{"left":{"Var":"principal"},"attr":["a",1]}}}]})",
                          R"({"conditions":[{"body":{"has":{"left":{"Var":"principal"},"attr":{"a":"b"}}}}]})",
                          R"({"conditions":[{"body":{".":{"left":{"Var":"principal"},"attr":["a","b"]}}}]})"}) {
    EXPECT_FALSE(policy_from_est(nlohmann::json::parse(bad)).has_value()) << bad;
  }
  // Nesting past the limit is refused, not followed.
  std::string deep;
  // Opens kMaxNesting + 10 nested negations; each is closed by two braces, one for the arg object
  // and one for its wrapper, and the reader must refuse the whole.
  for (std::size_t i = 0; i < quorrel::kMaxNesting + 10; ++i) deep += R"({"!":{"arg":)";
  deep += R"({"Value":true})" + std::string(2 * (quorrel::kMaxNesting + 10), '}');
  EXPECT_FALSE(expr_from_est(nlohmann::json::parse(deep)).has_value());
}

}  // namespace
}  // namespace cedar
