// What the differential suite (tests/oracle, op `validate`) cannot show:
// label spans against the source they index, the order of findings, repeats
// across request environments, and trees far deeper than any policy text.
#include "platform/cedar/validator/validator.h"
#include "platform/cedar/validator/schema_queries.h"

#include <gtest/gtest.h>

#include "platform/base/limits.h"
#include "platform/cedar/builder.h"
#include "platform/cedar/schema/parser.h"

namespace cedar::validation {
namespace {

constexpr std::string_view kSchema = R"(
entity User { name: String, age?: Long };
entity Doc;
action view appliesTo { principal: [User], resource: [Doc], context: { a: Long } };
action edit appliesTo { principal: [User], resource: [Doc], context: { a: Long } };
)";

ValidatorSchema schema() {
  auto parsed = parse_schema_text(kSchema);
  EXPECT_TRUE(parsed.has_value());
  auto built = ValidatorSchema::build(parsed->fragment);
  EXPECT_TRUE(built.has_value());
  return *built;
}

Template policy(std::string id, Expr condition) {
  Template t;
  t.id = std::move(id);
  t.condition = std::move(condition);
  return t;
}

ValidationReport run(std::vector<Template> policies) {
  PolicySet set;
  for (auto& t : policies) EXPECT_TRUE(set.add(*StaticPolicy::from_template(std::move(t))).has_value());
  return validate_strict(schema(), set);
}

ExprBuilder b;

Expr principal_attr(std::string attr, std::optional<Loc> loc = std::nullopt) {
  return b.with_loc(std::move(loc)).get_attr(b.var(Var::Principal), Str(std::move(attr)));
}

TEST(FuzzySearch, SmallestDistanceThenByteOrder) {
  EXPECT_EQ(fuzzy_search("Usr", {"Group", "User"}), "User");
  EXPECT_EQ(fuzzy_search("zzz", {"view", "edit"}), "edit");  // tie: byte order, not list order
  EXPECT_EQ(fuzzy_search("é", {"e", "ee"}), "e");            // distance in characters
  EXPECT_EQ(fuzzy_search("", {"a"}), std::nullopt);
  EXPECT_EQ(fuzzy_search("a", {}), std::nullopt);
}

TEST(Validator, EmptySetReportsNothing) {
  auto r = run({});
  EXPECT_TRUE(r.errors.empty());
  EXPECT_TRUE(r.warnings.empty());
}

// The same optional access in two environments (view and edit) is one
// finding; findings keep policy order, then discovery order.
TEST(Validator, RepeatsAcrossEnvironmentsAreReportedOnce) {
  auto src = make_source("principal.age > 1 && principal.name");
  auto r = run({policy("p0", b.and_(b.less(b.val(std::int64_t{1}), principal_attr("age", Loc{0, 13, src})),
                                    principal_attr("name", Loc{21, 14, src}))),
                policy("p1", b.is_eq(principal_attr("nope", Loc{0, 4, src}), b.val(std::int64_t{1})))});
  ASSERT_EQ(r.errors.size(), 3u);
  EXPECT_EQ(r.errors[0].kind, FindingKind::UnsafeOptionalAttributeAccess);
  EXPECT_EQ(r.errors[0].policy_id, "p0");
  EXPECT_EQ(r.errors[1].kind, FindingKind::UnexpectedType);  // `principal.name` is not Bool
  EXPECT_EQ(r.errors[1].message, "for policy `p0`, unexpected type: expected Bool but saw String");
  EXPECT_EQ(r.errors[2].policy_id, "p1");
  EXPECT_EQ(r.errors[2].message, "for policy `p1`, attribute `nope` on entity type `User` not found");
  EXPECT_EQ(r.errors[2].help, "did you mean `name`?");
  ASSERT_EQ(r.errors[0].labels.size(), 1u);
  EXPECT_EQ(r.errors[0].labels[0].offset, 0u);
  EXPECT_EQ(r.errors[0].labels[0].length, 13u);
}

TEST(Validator, LabelsAreClampedToTheirSource) {
  auto src = make_source("short");
  auto r = run({policy("p", b.is_eq(principal_attr("nope", Loc{3, 100, src}), b.val(std::int64_t{1}))),
                policy("q", b.is_eq(principal_attr("nope", Loc{50, 4, src}), b.val(std::int64_t{1})))});
  ASSERT_EQ(r.errors.size(), 2u);
  EXPECT_EQ(r.errors[0].labels[0].offset, 3u);
  EXPECT_EQ(r.errors[0].labels[0].length, 2u);
  EXPECT_EQ(r.errors[1].labels[0].offset, 5u);
  EXPECT_EQ(r.errors[1].labels[0].length, 0u);
}

TEST(Validator, NoLocationGivesNoLabel) {
  auto r = run({policy("p", b.is_eq(principal_attr("nope"), b.val(std::int64_t{1})))});
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_TRUE(r.errors[0].labels.empty());
}

// Flat chains build trees as deep as they are long; they are checked with a
// loop, so their length is not bounded by the nesting limit.
TEST(Validator, LongFlatChainsAreChecked) {
  Expr conj = b.val(true);
  Expr sum = b.val(std::int64_t{0});
  for (int i = 0; i < 5000; ++i) {
    conj = b.and_(std::move(conj), b.is_eq(principal_attr("name"), b.val(Str("x"))));
    sum = b.add(std::move(sum), b.val(std::int64_t{1}));
  }
  auto r = run({policy("p", b.and_(std::move(conj), b.less(std::move(sum), b.val(std::int64_t{5})))),
                policy("q", b.or_(b.val(false), b.add(b.val(std::int64_t{1}), b.val(Str("s")))))});
  ASSERT_EQ(r.errors.size(), 2u);
  EXPECT_EQ(r.errors[0].policy_id, "q");  // `+` of a String, then the `||` operand is not Bool
  EXPECT_TRUE(r.warnings.empty());
}

// The clauses of a policy are joined to the right, `c1 && (c2 && c3)`: any
// number of them is checked with a loop, what a clause proves reaches the
// clauses after it, and an ill-typed clause leaves the whole of the rest of
// the conjunction of unknown truth (no "impossible" warning for a `false`
// after it, as Cedar types it).
TEST(Validator, LongClauseListsAreChecked) {
  auto clauses = [&](Expr first, Expr last) {
    Expr e = std::move(last);
    for (int i = 0; i < 5000; ++i) e = b.and_(b.is_eq(principal_attr("name"), b.val(Str("x"))), std::move(e));
    return b.and_(std::move(first), std::move(e));
  };
  auto r = run({policy("p", clauses(b.has_attr(b.var(Var::Principal), Str("age")),
                                    b.less(b.val(std::int64_t{1}), principal_attr("age")))),
                policy("q", clauses(b.val(Str("a")), b.val(false)))});
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_EQ(r.errors[0].message, "for policy `q`, unexpected type: expected Bool but saw String");
  EXPECT_TRUE(r.warnings.empty());
}

// `e has a` is always true of a record with the required attribute `a`, but
// only Bool of an entity (the entity may be missing from the data) unless an
// earlier test proved it.
TEST(Validator, HasOnEntitiesIsNeverTrueByTheSchema) {
  auto has_name = [&] { return b.has_attr(b.var(Var::Principal), Str("name")); };
  auto r = run({policy("entity", b.not_(has_name())),
                policy("record", b.not_(b.has_attr(*b.record({{Str("a"), b.val(std::int64_t{1})}}), Str("a")))),
                policy("proved", b.and_(has_name(), b.not_(has_name())))});
  EXPECT_TRUE(r.errors.empty());
  ASSERT_EQ(r.warnings.size(), 2u);
  EXPECT_EQ(r.warnings[0].policy_id, "record");
  EXPECT_EQ(r.warnings[1].policy_id, "proved");
}

// Other nesting is checked recursively up to the nesting limit, then
// reported instead of exhausting the stack.
TEST(Validator, NestingPastTheLimitIsAFinding) {
  // Every kind of node that nests, in turn.
  Expr e = b.val(true);
  for (std::size_t i = 0; i < quorrel::kMaxNesting + 10; ++i) {
    switch (i % 8) {
      case 0: e = b.not_(std::move(e)); break;
      case 1: e = b.is_eq(std::move(e), b.val(true)); break;
      case 2: e = b.ite(b.val(true), std::move(e), b.val(false)); break;
      case 3: e = b.contains(b.set({std::move(e)}), b.val(true)); break;
      case 4: e = b.get_attr(*b.record({{Str("a"), std::move(e)}}), Str("a")); break;
      case 5: e = b.or_(std::move(e), b.val(false)); break;
      case 6: e = b.and_(b.is_eq(principal_attr("name"), b.val(Str("x"))), std::move(e)); break;
      default: e = b.has_attr(*b.record({{Str("a"), std::move(e)}}), Str("a")); break;
    }
  }
  auto r = run({policy("p", std::move(e))});
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_EQ(r.errors[0].kind, FindingKind::NestingLimit);
}

TEST(Validator, ImpossiblePolicyWarning) {
  auto r = run({policy("p", b.val(false)), policy("q", b.val(true))});
  EXPECT_TRUE(r.errors.empty());
  ASSERT_EQ(r.warnings.size(), 1u);
  EXPECT_EQ(r.warnings[0].message,
            "for policy `p`, policy is impossible: the policy expression evaluates to false for all valid requests");
}

TEST(SchemaQueries, TypesContainingAndSingleEntityType) {
  auto parsed = parse_schema_text("entity A; entity B in [A]; entity C in [B]; entity D;");
  auto s = ValidatorSchema::build(parsed->fragment);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(types_containing(*s, "C"), (std::vector<std::string>{"A", "B"}));
  EXPECT_TRUE(types_containing(*s, "D").empty());
  EXPECT_TRUE(types_containing(*s, "Nope").empty());
  EXPECT_EQ(single_entity_type(ValidatorType::entity({"A"})), "A");
  EXPECT_EQ(single_entity_type(ValidatorType::entity({})), std::nullopt);
  EXPECT_EQ(single_entity_type(ValidatorType::entity({"A", "B"})), std::nullopt);
  EXPECT_EQ(single_entity_type(ValidatorType::of(ValidatorTypeKind::Long)), std::nullopt);
}

}  // namespace
}  // namespace cedar::validation
