/*
 * Checks the schema view against one schema text with a group hierarchy, an enum, extension-typed
 * attributes, a namespaced action and an id holding a quote. A fixture builds a fresh schema and
 * view for each test. The tests cover lookups, admission, scope paths, context paths and type
 * naming, each compared with exact expected values.
 */
#include "src/extension/temporal/dialect/schema_info.h"
#include "src/extension/temporal/dialect/schema_info_internal.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/cedar/schema/parser.h"

namespace quorrel::extension::temporal {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Throws on a parse or build failure, so a bad schema text fails the fixture's construction
// instead of yielding an empty schema.
cedar::ValidatorSchema schema_of(const std::string& text) {
  auto parsed = cedar::parse_schema_text(text);
  if (!parsed) throw std::runtime_error(parsed.error().message);
  auto built = cedar::ValidatorSchema::build(parsed->fragment);
  if (!built) throw std::runtime_error(built.error().message);
  return std::move(*built);
}

// User has a String department and Admin a Long one, so unconstrained paths disagree. Admin lacks
// info, so nested paths fail on one type. User's declared id shadows the built-in one. The action
// nothing has no appliesTo.
const char* kInfoSchema = R"(
entity Group;
entity User in [Group] { department: String, info: { team: String }, id: Long };
entity Admin { department: Long };
entity Robot;
entity Doc { owner: User, tags: Set<Long>, sets: Set<Set<Long>>, ip: ipaddr, bal: decimal };
entity Color enum ["red", "green"];
action read appliesTo { principal: [User, Admin], resource: Doc,
  context: { input: { b: Long, a: String }, flag: Bool } };
action nothing;
action "q\"uote" appliesTo { principal: [User], resource: Doc };
action plain appliesTo { principal: [User], resource: Doc, context: { input: String } };
namespace Bank {
  entity Member { department: Long };
  action withdraw appliesTo { principal: [Member], resource: [Member] };
}
)";

// eq and in build the same Entity constraint and differ only in the is_in flag.
ScopeConstraint none() { return ScopeConstraint{ScopeConstraint::None{}}; }
ScopeConstraint is(std::string t) { return ScopeConstraint{ScopeConstraint::Is{std::move(t)}}; }
ScopeConstraint eq(std::string t) { return ScopeConstraint{ScopeConstraint::Entity{std::move(t), false}}; }
ScopeConstraint in(std::string t) { return ScopeConstraint{ScopeConstraint::Entity{std::move(t), true}}; }

// Members are built in declaration order, so schema exists before info borrows it. Swapping the
// two would leave info pointing at an unbuilt schema.
class SchemaInfoTest : public ::testing::Test {
 protected:
  cedar::ValidatorSchema schema = schema_of(kInfoSchema);
  SchemaInfo info = SchemaInfo::from_validator_schema(schema);
  // Dereferences the lookup without a check, since read is declared in kInfoSchema.
  ActionHandle read() const { return *info.action(std::nullopt, "read"); }
};

TEST_F(SchemaInfoTest, Lookups) {
  EXPECT_TRUE(info.action(std::nullopt, "read"));
  EXPECT_TRUE(info.action(std::string(), "read"));  // an empty namespace counts as none
  EXPECT_FALSE(info.action(std::string("Bank"), "read"));
  EXPECT_TRUE(info.action(std::string("Bank"), "withdraw"));
  EXPECT_FALSE(info.action(std::string("No Such"), "read"));
  // Ids are raw: a quote in the id is found as it is, never as its escape.
  EXPECT_TRUE(info.action(std::nullopt, "q\"uote"));
  EXPECT_FALSE(info.action(std::nullopt, "q\\\"uote"));

  EXPECT_TRUE(info.entity_type(std::string("Bank"), "Member"));
  // User is declared outside Bank, and the lookup does not fall back to the names outside the
  // namespace.
  EXPECT_FALSE(info.entity_type(std::string("Bank"), "User"));
  EXPECT_FALSE(info.entity_type(std::string("Bank"), "Group"));
  EXPECT_TRUE(info.entity_type(std::nullopt, "User"));
  EXPECT_FALSE(info.entity_type(std::nullopt, "not a name"));
  // Declaration order, not sorted, and the namespaced type keeps its full name.
  EXPECT_THAT(info.known_entity_refs(), ElementsAre("Group", "User", "Admin", "Robot", "Doc", "Color", "Bank::Member"));
  EXPECT_THAT(*info.entity_type(std::nullopt, "Color")->enum_eids(), ElementsAre("red", "green"));
  EXPECT_FALSE(info.entity_type(std::nullopt, "User")->enum_eids());

  EXPECT_EQ(info.action(std::string("Bank"), "withdraw")->predicate_ref(), "Bank::withdraw");
  EXPECT_EQ(read().predicate_ref(), "read");
  // The output is escaped even though the lookup used the raw id.
  EXPECT_EQ(info.action(std::nullopt, "q\"uote")->predicate_ref(), "q\\\"uote");
}

TEST_F(SchemaInfoTest, Admission) {
  const ActionHandle r = read();
  // The schema puts User in Group, so in admits it. Admin has no parent, and eq ignores the
  // hierarchy.
  EXPECT_TRUE(r.admits(in("Group"), "User"));
  EXPECT_TRUE(r.admits(in("Group"), "Group"));
  EXPECT_FALSE(r.admits(in("Group"), "Admin"));
  EXPECT_FALSE(r.admits(eq("Group"), "User"));
  EXPECT_TRUE(r.admits(eq("Group"), "Group"));
  EXPECT_TRUE(r.admits(is("User"), "User"));
  EXPECT_FALSE(r.admits(is("User"), "Admin"));
  EXPECT_TRUE(r.admits(none(), "Anything"));
  EXPECT_TRUE(r.admits(in("Ghost"), "Ghost"));  // undeclared: only by equal text
  EXPECT_FALSE(r.admits(in("Group"), "Ghost"));

  const ScopeConstraint n = none(), robot = is("Robot"), user = is("User");
  EXPECT_TRUE(r.admits_any_env(&n, &n));
  EXPECT_TRUE(r.admits_any_env(nullptr, nullptr));
  // Robot is not one of read's principal types, so the principal side fails.
  EXPECT_FALSE(r.admits_any_env(&robot, &n));
  EXPECT_TRUE(r.admits_any_env(&user, nullptr));
  // No principal types: no present constraint is admitted.
  const ActionHandle nothing = *info.action(std::nullopt, "nothing");
  EXPECT_FALSE(nothing.admits_any_env(&n, &n));
  EXPECT_TRUE(nothing.admits_any_env(nullptr, nullptr));

  // Two admitted principal types collapse to plain entity, and a constraint that admits none gives
  // nullopt.
  EXPECT_EQ(r.principal_type_narrowed(nullptr), "entity");
  EXPECT_EQ(r.principal_type_narrowed(&user), "entity:User");
  EXPECT_EQ(r.principal_type_narrowed(&robot), std::nullopt);
  EXPECT_EQ(info.action(std::string("Bank"), "withdraw")->principal_type_narrowed(nullptr), "entity:Member");
}

TEST_F(SchemaInfoTest, ScopePaths) {
  const ActionHandle r = read();
  using SP = ScopePath;
  const ScopeConstraint user = is("User"), admin = is("Admin");
  // Without a constraint, User's String and Admin's Long departments differ; narrowing to User
  // resolves the path.
  EXPECT_EQ(r.resolve_scope_path("principal", {"department"}, nullptr), (SP{SP::DifferentTypes{{"int", "string"}}}));
  EXPECT_EQ(r.resolve_scope_path("principal", {"department"}, &user), (SP{SP::Resolved{"string"}}));
  // Admin lacks info, and that failure outranks User's successful walk.
  EXPECT_EQ(r.resolve_scope_path("principal", {"info", "team"}, nullptr),
            (SP{SP::MissingAttribute{{"Admin"}, "info"}}));
  EXPECT_EQ(r.resolve_scope_path("principal", {"info", "team"}, &user), (SP{SP::Resolved{"string"}}));
  EXPECT_EQ(r.resolve_scope_path("principal", {"info", "nope"}, &user), (SP{SP::MissingAttribute{{"User"}, "nope"}}));
  // id and type are strings on every type, unless declared.
  EXPECT_EQ(r.resolve_scope_path("principal", {"type"}, nullptr), (SP{SP::Resolved{"string"}}));
  EXPECT_EQ(r.resolve_scope_path("principal", {"id"}, &admin), (SP{SP::Resolved{"string"}}));
  // User declares id as Long, so the declared attribute beats the built-in string.
  EXPECT_EQ(r.resolve_scope_path("principal", {"id"}, &user), (SP{SP::Resolved{"int"}}));
  EXPECT_EQ(r.resolve_scope_path("principal", {"id", "length"}, &admin), (SP{SP::NonRecord{"length"}}));
  // owner is an entity, not a record, so name cannot be reached through it.
  EXPECT_EQ(r.resolve_scope_path("resource", {"owner", "name"}, nullptr), (SP{SP::NonRecord{"name"}}));
  // context is not a scope root.
  EXPECT_EQ(r.resolve_scope_path("context", {"flag"}, nullptr), (SP{SP::NotApplicable{}}));
  EXPECT_EQ(r.resolve_scope_path("principal", {}, nullptr), (SP{SP::NotApplicable{}}));
  const ScopeConstraint robot = is("Robot");
  // is("Robot") filters out every principal type of read.
  EXPECT_EQ(r.resolve_scope_path("principal", {"department"}, &robot), (SP{SP::NotApplicable{}}));
  EXPECT_EQ(r.scope_attribute_type("resource", {"tags"}, nullptr), "array<int>");
  // The two department types differ, so the shortcut gives nullopt.
  EXPECT_EQ(r.scope_attribute_type("principal", {"department"}, nullptr), std::nullopt);
}

TEST_F(SchemaInfoTest, ContextPathsAndInput) {
  const ActionHandle r = read();
  using CP = ContextPath;
  EXPECT_EQ(r.resolve_context_path({}), (CP{CP::NotApplicable{}}));
  // A missing first context segment is NotApplicable, unlike a missing deeper segment.
  EXPECT_EQ(r.resolve_context_path({"nope"}), (CP{CP::NotApplicable{}}));
  EXPECT_EQ(r.resolve_context_path({"input", "missing"}), (CP{CP::MissingAttribute{"missing"}}));
  EXPECT_EQ(r.resolve_context_path({"input", "b", "cents"}), (CP{CP::NonRecord{"cents"}}));
  EXPECT_EQ(r.resolve_context_path({"input", "b"}), (CP{CP::Resolved{"int"}}));
  // The input record itself is named object.
  EXPECT_EQ(r.resolve_context_path({"input"}), (CP{CP::Resolved{"object"}}));
  // Declared as b then a, the names come back in byte order.
  EXPECT_THAT(r.input_field_names(), ElementsAre("a", "b"));
  // plain's input is a String, not a record, so it has no fields.
  EXPECT_THAT(info.action(std::nullopt, "plain")->input_field_names(), IsEmpty());
  EXPECT_THAT(info.action(std::nullopt, "nothing")->input_field_names(), IsEmpty());
}

TEST_F(SchemaInfoTest, RichTypes) {
  const cedar::ValidatorEntityType& doc = *schema.entity_type("Doc");
  // at throws when the attribute is missing, which fails the test.
  auto attr = [&](const char* name) { return rich_type(*doc.attributes.at(name).type); };
  EXPECT_EQ(attr("tags"), "array<int>");
  EXPECT_EQ(attr("sets"), "array<array<int>>");
  // ipaddr falls back to string, and only decimal keeps its name.
  EXPECT_EQ(attr("ip"), "string");
  EXPECT_EQ(attr("bal"), "decimal");
  EXPECT_EQ(attr("owner"), "entity:User");
  using K = cedar::ValidatorTypeKind;
  EXPECT_EQ(rich_type(cedar::ValidatorType::of(K::Never)), "never");
  EXPECT_EQ(rich_type(cedar::ValidatorType::of(K::True)), "boolean");
  EXPECT_EQ(rich_type(cedar::ValidatorType::set(std::nullopt)), "array");
  EXPECT_EQ(rich_type(cedar::ValidatorType::record({})), "object");
  EXPECT_EQ(rich_type(cedar::ValidatorType::entity({})), "entity");
  // Two possible entity types give no base name, even when the base names match.
  EXPECT_EQ(rich_type(cedar::ValidatorType::entity({"A::User", "B::User"})), "entity");
  // Only the text after the last "::" is shown.
  EXPECT_EQ(rich_type(cedar::ValidatorType::entity({"A::B::User"})), "entity:User");
}

}  // namespace
}  // namespace quorrel::extension::temporal
