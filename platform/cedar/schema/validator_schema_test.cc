/*
 * Checks ValidatorSchema::build and its queries against schema texts: exact Cedar error messages
 * and help, texts that must build, common-type cycles and the nesting limit, very long alias
 * chains and hierarchies, and the built entity types, actions and request environments. Most tests
 * go through two helpers: `build` parses text and then builds the fragment, and `build_error`
 * collapses the result to "built" or the error message. The declaration-order test also builds
 * from JSON and from a fragment edited in code. Hierarchy queries are checked on chains of tens of
 * thousands of links, so a walk that recursed per link or stored pairwise closures would show up
 * here.
 */
#include "platform/cedar/schema/validator_schema.h"
#include "platform/base/try.h"

#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/base/limits.h"
#include "platform/cedar/schema/json.h"
#include "platform/cedar/schema/parser.h"

namespace cedar {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// A parse failure is reported as its own test failure, with the text and the parser's message, so
// it is not mistaken for a build error.
[[nodiscard]] std::expected<ValidatorSchema, SchemaError> build(std::string_view text) {
  auto parsed = parse_schema_text(text);
  EXPECT_TRUE(parsed) << text << ": " << (parsed ? "" : parsed.error().message);
  QUORREL_TRY(parsed);
  return ValidatorSchema::build(parsed->fragment);
}

// Success becomes the literal "built", so one EXPECT_EQ covers both outcomes; the help text is not
// compared here.
std::string build_error(std::string_view text) {
  auto s = build(text);
  return s ? std::string("built") : s.error().message;
}

// Each case pins both the message and the help; a null help means the error must carry no help at
// all, as for the action cycle.
TEST(ValidatorSchema, BuildErrorsCarryCedarsTexts) {
  struct Case {
    const char* text;
    const char* message;
    const char* help;
  } cases[] = {
      {"entity User in [Grp];", "failed to resolve type: Grp", "`Grp` has not been declared as an entity type"},
      {"entity User = { a: Foo };", "failed to resolve type: Foo",
       "`Foo` has not been declared as a common or entity type"},
      {"namespace N { entity User = { a: Foo }; }", "failed to resolve type: Foo",
       "neither `N::Foo` nor `Foo` refers to anything that has been declared as a common or entity type"},
      {"entity U = { a: Set };", "failed to resolve type: Set",
       "`Set` has not been declared as a common or entity type"},
      {"entity U; action a appliesTo { principal: U, resource: U, context: U };", "failed to resolve type: U",
       "`U` has not been declared as a common type"},
      {"entity U; action a in [b] appliesTo { principal: U, resource: U };", "undeclared action: Action::\"b\"",
       "any actions appearing as parents need to be declared as actions"},
      {R"(entity U; action a in [Foo::"x"];)", "undeclared action: Foo::\"x\"",
       "any actions appearing as parents need to be declared as actions"},
      {"action a in [a];", "cycle in action hierarchy containing `Action::\"a\"`", nullptr},
      {"entity U; action a appliesTo { principal: U, resource: U, context: Long };",
       "Context for action Action::\"a\" is declared with a type other than `Record`",
       "action contexts must have type `Record`"},
      {"type C = Long; entity U; action a appliesTo { principal: U, resource: U, context: C };",
       "Context for action Action::\"a\" is declared with a type other than `Record`",
       "action contexts must have type `Record`"},
      {"entity User; namespace N { entity User; }",
       "definition of `N::User` illegally shadows the existing definition of `User`",
       "try renaming one of the definitions, or moving `User` to a different namespace"},
      {"entity T; namespace N { type T = String; }",
       "definition of `N::T` illegally shadows the existing definition of `T`",
       "try renaming one of the definitions, or moving `T` to a different namespace"},
  };
  for (const auto& c : cases) {
    auto s = build(c.text);
    ASSERT_FALSE(s) << c.text;
    EXPECT_EQ(s.error().message, c.message) << c.text;
    // A null `help` becomes nullopt, so the cycle case fails if the build attaches any help text.
    EXPECT_EQ(s.error().help, c.help ? std::optional<std::string>(c.help) : std::nullopt) << c.text;
  }
  // An action redeclared under a named namespace shadows the unnamed namespace's action of the
  // same id; only the message is compared.
  EXPECT_EQ(build_error("entity U; action read; namespace N { action read; }"),
            "definition of `N::Action::\"read\"` illegally shadows the existing definition of `Action::\"read\"`");
}

// Covers an entity and a common type sharing a name inside a named namespace, an entity named like
// a primitive, extension types with and without the `__cedar` prefix, a qualified parent in
// another namespace followed by an unqualified parent resolved in the current one, enum types as
// parents and principals, and tags given by a common type.
TEST(ValidatorSchema, AcceptsWhatCedarAccepts) {
  for (
      const char* text : {
          "namespace N { entity X; type X = Long; }",
          "entity Long; entity U = { a: Long };",
          "entity U = { a: ipaddr, b: __cedar::ipaddr, c: decimal, d: datetime, e: duration };",
          R"(namespace A { action a; } namespace B { action b in [A::Action::"a"]; action c in [b]; })",
          R"(entity Color enum ["r", "g"]; entity U in [Color]; action a appliesTo { principal: Color, resource: U };)",
          "type T = Set<String>; entity U tags T;",
      }) {
    EXPECT_EQ(build_error(text), "built") << text;
  }
}

// A common type that contains itself must never make a walk recurse without
// end: it is a cycle, whether or not anything uses it.
TEST(ValidatorSchema, SelfContainingCommonTypesAreCycles) {
  EXPECT_EQ(build_error("type A = { a: A }; entity U = { x: A };"), "cycle in common type references containing `A`");
  // A set wrapping the self-reference is still a cycle, and it is reported although no entity type
  // uses `A`.
  EXPECT_EQ(build_error("type A = { a: Set<A> }; entity U;"), "cycle in common type references containing `A`");
  // Either member of the two-type cycle may be named, so both messages are accepted.
  std::string err = build_error("type A = B; type B = A; entity U = { a: A };");
  EXPECT_TRUE(err == "cycle in common type references containing `A`" ||
              err == "cycle in common type references containing `B`")
      << err;
}

// The chain is kMaxNesting + 10 record types deep plus a final Long, so inlining T0 into U's
// attribute exceeds the limit by a wide margin.
TEST(ValidatorSchema, WrittenOutCommonTypesStayWithinTheNestingLimit) {
  // Each common type nests one level; written out, the chain is too deep.
  std::string chain;
  for (std::size_t i = 0; i < quorrel::kMaxNesting + 10; ++i) {
    chain += "type T" + std::to_string(i) + " = { a: T" + std::to_string(i + 1) + " };\n";
  }
  chain += "type T" + std::to_string(quorrel::kMaxNesting + 10) + " = Long; entity U = { x: T0 };";
  EXPECT_EQ(build_error(chain), "schema types nest deeper than 1000 levels once common types are written out");

  // The deepest types a text may write build (and walk) within the stack.
  std::string sets, records;
  // With N levels the texts read "Set<" repeated N times around Long, and "{a: " repeated N times
  // around Long, each closed N times.
  const std::size_t levels = quorrel::kMaxNesting - 2;  // below the shape and its attribute
  for (std::size_t i = 0; i < levels; ++i) {
    sets += "Set<";
    records += "{a: ";
  }
  sets += "Long" + std::string(levels, '>');
  records += "Long" + std::string(levels, '}');
  EXPECT_EQ(build_error("entity U = { s: " + sets + ", r: " + records + " };"), "built");

  // Fanning out: T0 uses T1 twice, T1 uses T2 twice, ... Written out this is
  // 2^40 leaves; sharing keeps it small.
  std::string fan;
  for (int i = 0; i < 40; ++i) {
    fan +=
        "type F" + std::to_string(i) + " = { a: F" + std::to_string(i + 1) + ", b: F" + std::to_string(i + 1) + " };\n";
  }
  // F40 ends the fan at Long, so every F resolves and the failure, if any, can only come from the
  // size of the written-out type.
  fan += "type F40 = Long; entity U = { x: F0 };";
  EXPECT_EQ(build_error(fan), "built");
}

// Chains are not nesting: an alias chain and hierarchies of any length
// build without recursing per link, and keep no closure per pair of links.
TEST(ValidatorSchema, LongChains) {
  // Concatenates the n link texts produced by `link` and appends `last`, which closes or loops the
  // chain.
  auto chain = [](std::size_t n, auto link, std::string last) {
    std::string text;
    for (std::size_t i = 0; i < n; ++i) text += link(i);
    return text + last;
  };
  constexpr std::size_t kAliases = 100000;
  auto alias = [](std::size_t i) { return fmt::format("type T{} = T{};\n", i, i + 1); };
  // T0 aliases T1 and so on up to T100000 = Long, so E.a must resolve through all 100000 aliases
  // to Long.
  auto aliases = build(chain(kAliases, alias, fmt::format("type T{} = Long; entity E {{ a: T0 }};", kAliases)));
  ASSERT_TRUE(aliases) << aliases.error().message;
  EXPECT_EQ(aliases->entity_type("E")->attributes.at("a").type->kind, ValidatorTypeKind::Long);
  // Which member of a cycle the engine names depends on its hash order.
  EXPECT_THAT(build_error(chain(kAliases, alias, fmt::format("type T{} = T0;", kAliases))),
              ::testing::StartsWith("cycle in common type references containing `T"));

  constexpr std::size_t kTypes = 20000;
  auto parent = [](std::size_t i) { return fmt::format("entity G{} in [G{}];\n", i, i + 1); };
  // G0 in G1, ..., G19999 in G20000, with G20000 the root.
  auto types = build(chain(kTypes, parent, fmt::format("entity G{};", kTypes)));
  ASSERT_TRUE(types);
  const std::string top = fmt::format("G{}", kTypes);
  EXPECT_TRUE(types->is_descendant("G0", top));
  EXPECT_TRUE(types->may_be_member("G17", top));
  EXPECT_FALSE(types->is_descendant(top, "G0"));
  EXPECT_FALSE(types->is_descendant("G0", "G0"));
  // G0's ancestors are G1 through G20000, which is kTypes names.
  EXPECT_EQ(types->ancestor_types("G0").size(), kTypes);
  // G19998 has just G19999 and G20000 above it; byte order here matches chain order.
  EXPECT_THAT(types->ancestor_types(fmt::format("G{}", kTypes - 2)), ElementsAre(fmt::format("G{}", kTypes - 1), top));
  // A ring: every type is a descendant of every type, itself included.
  auto ring = build(chain(kTypes, parent, fmt::format("entity G{} in [G0];", kTypes)));
  ASSERT_TRUE(ring);
  EXPECT_TRUE(ring->is_descendant(top, "G0"));
  EXPECT_TRUE(ring->is_descendant("G5", "G5"));
  EXPECT_EQ(ring->ancestor_types("G5").size(), kTypes + 1);

  constexpr std::size_t kActions = 20000;
  auto action = [](std::size_t i) { return fmt::format("action a{} in [a{}];\n", i, i + 1); };
  // a0 in a1, ..., a19999 in a20000; both walks cover the whole chain once.
  auto actions = build(chain(kActions, action, fmt::format("action a{};", kActions)));
  ASSERT_TRUE(actions) << actions.error().message;
  const ActionUid first{"Action", "a0"}, last{"Action", fmt::format("a{}", kActions)};
  EXPECT_TRUE(actions->action_is_descendant(first, last));
  EXPECT_FALSE(actions->action_is_descendant(last, first));
  EXPECT_EQ(actions->action_ancestors(first).size(), kActions);
  EXPECT_EQ(actions->action_descendants(last).size(), kActions);
  // The cycle names its first action in uid order (`a0` < `a1` < `a10` ...).
  EXPECT_EQ(build_error(chain(kActions, action, fmt::format("action a{} in [a3];", kActions))),
            "cycle in action hierarchy containing `Action::\"a10\"`");
}

// Org lives in the unnamed namespace, so App::Group's parent resolves to "Org"; the common type
// Addr is written out into User's optional attribute.
TEST(ValidatorSchema, EntityTypes) {
  auto s = build(R"(
    entity Org;
    namespace App {
      type Addr = { city: String, zip?: Long };
      entity Group in [Org];
      entity User in [Group] = { name: String, addr?: Addr, roles: Set<Role>, any: Set<Set<ipaddr>> } tags Long;
      entity Role enum ["admin", "a\"b"];
    })");
  ASSERT_TRUE(s);
  std::vector<std::string> names;
  for (const auto& [n, _] : s->entity_types()) names.push_back(n);
  EXPECT_THAT(names, UnorderedElementsAre("Org", "App::Group", "App::User", "App::Role"));

  const ValidatorEntityType* user = s->entity_type("App::User");
  ASSERT_NE(user, nullptr);
  EXPECT_EQ(user->attributes.at("name").type->kind, ValidatorTypeKind::String);
  EXPECT_TRUE(user->attributes.at("name").required);
  const ValidatorAttribute& addr = user->attributes.at("addr");
  EXPECT_FALSE(addr.required);
  ASSERT_EQ(addr.type->kind, ValidatorTypeKind::Record);
  EXPECT_FALSE(addr.type->attributes.at("zip").required);
  const ValidatorType& roles = *user->attributes.at("roles").type;
  ASSERT_EQ(roles.kind, ValidatorTypeKind::Set);
  // Role is resolved within App, so the set's element is the entity type App::Role.
  EXPECT_EQ(**roles.element, ValidatorType::entity({"App::Role"}));
  EXPECT_EQ((*(*user->attributes.at("any").type->element)->element)->extension, "ipaddr");
  ASSERT_TRUE(user->tags);
  EXPECT_EQ(user->tags->kind, ValidatorTypeKind::Long);

  // Ancestors come sorted by name bytes, so "App::Group" precedes "Org" even though Org is farther
  // up.
  EXPECT_THAT(s->ancestor_types("App::User"), ElementsAre("App::Group", "Org"));
  EXPECT_THAT(s->ancestor_types("App::Group"), ElementsAre("Org"));
  EXPECT_THAT(s->ancestor_types("Org"), ElementsAre());
  EXPECT_TRUE(s->is_descendant("App::User", "Org"));
  // Org has no cycle, so it is not its own descendant, while may_be_member still accepts it by
  // type equality.
  EXPECT_FALSE(s->is_descendant("Org", "Org"));
  EXPECT_TRUE(s->may_be_member("App::User", "Org"));
  EXPECT_TRUE(s->may_be_member("Org", "Org"));
  EXPECT_FALSE(s->may_be_member("Org", "App::User"));
  // Enum ids are stored unescaped: the schema text's "a\"b" becomes a, quote, b.
  EXPECT_THAT(*s->entity_type("App::Role")->enum_ids, ElementsAre("admin", "a\"b"));
  EXPECT_FALSE(s->entity_type("Org")->enum_ids);
  EXPECT_EQ(s->entity_type("App::Nope"), nullptr);
}

// Messages list entity types in the order the schema declared them, whichever
// form it came in; the maps behind the schema are sorted.
TEST(ValidatorSchema, EntityTypesInDeclarationOrder) {
  struct Case {
    const char* schema;
    bool json;
    std::vector<std::string> expected;
  };
  // JSON cases keep the order of the object's keys, namespaces included, so "Z" comes before the
  // unnamed namespace; a schema with only actions lists nothing.
  const std::vector<Case> cases = {
      {"entity Zed; entity Bee, Ant; entity Cat;", false, {"Zed", "Bee", "Ant", "Cat"}},
      // The unnamed namespace's declarations around and between namespaces.
      {"entity Top; namespace Z { entity Y; entity A; } entity Mid; namespace B { entity X; } entity End;",
       false,
       {"Top", "Z::Y", "Z::A", "Mid", "B::X", "End"}},
      {R"({"Z": {"entityTypes": {"Y": {}, "A": {}}, "actions": {}},
           "": {"entityTypes": {"Mid": {}, "Bee": {}}, "actions": {}}})",
       true,
       {"Z::Y", "Z::A", "Mid", "Bee"}},
      // A key written twice keeps its first place.
      {R"({"": {"entityTypes": {"B": {}, "A": {}, "B": {"shape": {"type": "Record", "attributes": {}}}},
                "actions": {}}})",
       true,
       {"B", "A"}},
      {"action a;", false, {}},
  };
  for (const Case& c : cases) {
    // Text and JSON inputs both end in a fragment or its error, so a single assertion reports
    // either kind of failure.
    std::expected<SchemaFragment, SchemaError> fragment;
    if (c.json) {
      fragment = fragment_from_json_text(c.schema);
    } else if (auto parsed = parse_schema_text(c.schema)) {
      fragment = parsed->fragment;
    } else {
      fragment = std::unexpected(parsed.error());
    }
    ASSERT_TRUE(fragment) << c.schema << ": " << fragment.error().message;
    auto s = ValidatorSchema::build(*fragment);
    ASSERT_TRUE(s) << c.schema;
    EXPECT_EQ(s->entity_types_in_declaration_order(), c.expected) << c.schema;
  }

  // Types a fragment gains in code, not listed in its order, come after the
  // listed ones in key order; a listed name no longer declared is dropped.
  auto parsed = parse_schema_text("entity Zed; entity Bee;");
  ASSERT_TRUE(parsed);
  SchemaFragment edited = parsed->fragment;
  // Bee is erased and Yak and Ant are added by default construction, so only Zed keeps a listed
  // place.
  edited.namespaces[""].entity_types.erase("Bee");
  edited.namespaces[""].entity_types["Yak"];
  edited.namespaces[""].entity_types["Ant"];
  // Zed comes first as listed, then the unlisted Ant and Yak in key order; Bee is gone.
  EXPECT_THAT(declared_entity_types(edited), ElementsAre("Zed", "Ant", "Yak"));
  // Order is not content: the same schema declared in another order is equal.
  auto other = parse_schema_text("entity Bee; entity Zed;");
  ASSERT_TRUE(other);
  // The two fragments differ only in declaration order and still compare equal.
  EXPECT_EQ(parsed->fragment, other->fragment);
}

// read's parent names the unnamed namespace's action explicitly, while with"quote's `[read]`
// resolves to Bank::Action::"read".
TEST(ValidatorSchema, ActionsAndTheirHierarchy) {
  auto s = build(R"(
    entity U; entity D;
    type Ctx = { input: { q: String } };
    action all;
    namespace Bank {
      action read in [Action::"all"] appliesTo { principal: [U], resource: [D, U], context: Ctx };
      action "with\"quote" in [read];
      action group;
    })");
  ASSERT_TRUE(s) << s.error().message;
  const ValidatorAction* read = s->action({"Bank::Action", "read"});
  ASSERT_NE(read, nullptr);
  EXPECT_TRUE(read->has_applies_to);
  EXPECT_THAT(read->principal_types, ElementsAre("U"));
  // Entity types from the unnamed namespace keep unqualified names, in the order appliesTo lists
  // them.
  EXPECT_THAT(read->resource_types, ElementsAre("D", "U"));
  ASSERT_EQ(read->context.kind, ValidatorTypeKind::Record);
  EXPECT_EQ(read->context.attributes.at("input").type->attributes.at("q").type->kind, ValidatorTypeKind::String);
  EXPECT_THAT(read->parents, ElementsAre(ActionUid{"Action", "all"}));

  const ValidatorAction* all = s->action({"Action", "all"});
  ASSERT_NE(all, nullptr);
  // Descendants of `all` are reached through read, and both come back in uid order.
  EXPECT_THAT(s->action_descendants(all->uid),
              ElementsAre(ActionUid{"Bank::Action", "read"}, ActionUid{"Bank::Action", "with\"quote"}));
  // ActionUid compares the type first, so "Action" sorts before "Bank::Action".
  EXPECT_THAT(s->action_ancestors({"Bank::Action", "with\"quote"}),
              ElementsAre(ActionUid{"Action", "all"}, ActionUid{"Bank::Action", "read"}));
  EXPECT_TRUE(s->action_is_descendant({"Bank::Action", "with\"quote"}, {"Action", "all"}));
  EXPECT_FALSE(s->action_is_descendant({"Action", "all"}, {"Bank::Action", "read"}));
  // Declared without appliesTo: empty lists, empty record context.
  const ValidatorAction* group = s->action({"Bank::Action", "group"});
  ASSERT_NE(group, nullptr);
  EXPECT_TRUE(group->principal_types.empty());
  EXPECT_EQ(group->context, ValidatorType::record({}));

  // to_string escapes the quote inside the id.
  EXPECT_EQ(ActionUid({"Bank::Action", "with\"quote"}).to_string(), R"(Bank::Action::"with\"quote")");
  auto entities = s->action_entities();
  // The four actions are all, read, with"quote and group.
  EXPECT_EQ(entities.size(), 4u);
  for (const auto& [uid, parents] : entities) {
    if (uid.id == "with\"quote") {
      EXPECT_THAT(parents, ElementsAre(ActionUid{"Bank::Action", "read"}));
    }
  }
}

TEST(ValidatorSchema, RequestEnvironments) {
  auto s = build(R"(entity U in [G]; entity G; entity D;
    action a appliesTo { principal: [U, G], resource: [D] };
    action b in [a] appliesTo { principal: [U], resource: [D, U] };
    action c;)");
  ASSERT_TRUE(s);
  auto envs = [&](ScopeFilter p, ActionFilter a, ScopeFilter r) {
    std::vector<std::string> out;
    for (const auto& e : s->request_envs(p, a, r)) out.push_back(e.principal + " " + e.action + " " + e.resource);
    return out;
  };
  // With every filter at Any, each action with appliesTo yields its principals times its resources
  // in schema order; c declares no appliesTo and yields nothing.
  EXPECT_THAT(envs({}, {}, {}),
              ElementsAre("U Action::\"a\" D", "G Action::\"a\" D", "U Action::\"b\" D", "U Action::\"b\" U"));
  ActionFilter in_a{ActionFilter::Kind::In, {R"(Action::"a")"}};
  ScopeFilter in_g{ScopeFilter::Kind::In, "", "G"};
  // Action `in` a also takes b, its child, and principal `in` G keeps U (a declared child of G)
  // and G itself, so nothing is dropped.
  EXPECT_THAT(envs(in_g, in_a, {}),
              ElementsAre("U Action::\"a\" D", "G Action::\"a\" D", "U Action::\"b\" D", "U Action::\"b\" U"));
  ActionFilter eq_b{ActionFilter::Kind::Eq, {R"(Action::"b")"}};
  ScopeFilter is_u{ScopeFilter::Kind::Is, "U", ""};
  // Only b with resource type U matches, leaving a single environment.
  EXPECT_THAT(envs({}, eq_b, is_u), ElementsAre("U Action::\"b\" U"));
  ScopeFilter eq_nope{ScopeFilter::Kind::Eq, "", "Nope"};
  // A principal equal to an entity of the undeclared type Nope matches no environment.
  EXPECT_TRUE(envs(eq_nope, {}, {}).empty());
}

}  // namespace
}  // namespace cedar
