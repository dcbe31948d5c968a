/*
 * Tests target-action selection, the Boolean and provider context additions, and normalize_value
 * against small schemas parsed from Cedar schema text. Helpers build scopes and temporal fields,
 * and table cases pair an input with the expected actions or the start of the expected error
 * message.
 */
#include "src/cedarify/schema_augment.h"
#include "src/cedarify/schema_augment_internal.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/cedar/schema/json.h"
#include "platform/cedar/schema/parser.h"
#include "platform/cedar/schema/printer.h"

namespace quorrel::cedarify::schema_augment {
namespace {

using Json = nlohmann::ordered_json;

// A parse failure records a non-fatal expectation with the parser's message and returns an empty
// fragment, so the test goes on and fails on its own checks.
cedar::SchemaFragment parse(const std::string& text) {
  auto parsed = cedar::parse_schema_text(text);
  EXPECT_TRUE(parsed.has_value()) << (parsed ? "" : parsed.error().message);
  return parsed ? parsed->fragment : cedar::SchemaFragment{};
}

ScopedAction one(std::string ns, std::string id) { return ScopedAction{ScopedAction::One{{ns, id}}}; }
ScopedAction list(std::vector<ActionPair> pairs) { return ScopedAction{ScopedAction::List{std::move(pairs)}}; }
ScopedAction any() { return ScopedAction{ScopedAction::Any{}}; }

// Only the name and scope vary; the other members stay empty and the temporal condition is a fixed
// Tp one, because adding Boolean fields reads only the name and scope.
ContextField field(std::string name, ScopedAction scope) {
  return ContextField{
      std::move(name),
      {},
      std::move(scope),
      {},
      {},
      {extension::temporal::Condition(extension::temporal::ConditionKind{extension::temporal::ConditionKind::Tp{}}, {}),
       0, 0}};
}

// A is a group without appliesTo, B in A and C in B form a chain, D belongs to a group of
// namespace Other, and Cy1 and Cy2 are members of each other.
const char* kGroups = R"(
namespace Other { action grp; entity E; action x in [Action::"grp"] appliesTo { principal: E, resource: E }; }
entity U;
action A;
action B in [A] appliesTo { principal: U, resource: U };
action C in [B] appliesTo { principal: U, resource: U };
action D in [Other::Action::"grp"] appliesTo { principal: U, resource: U };
action Cy1 in [Cy2] appliesTo { principal: U, resource: U };
action Cy2 in [Cy1] appliesTo { principal: U, resource: U };
)";

TEST(SchemaAugmentTest, TargetActions) {
  const cedar::SchemaFragment f = parse(kGroups);
  using V = std::vector<ActionPair>;
  struct Case {
    ScopedAction scope;
    V want;
  };
  // Expected lists are sorted by namespace text, then id; the last case shows that repeated,
  // unordered roots collapse into one sorted list.
  std::vector<Case> cases = {
      {one("", "B"), V{{"", "B"}}},
      // A has no appliesTo: dropped without error; its members stay.
      {list({{"", "A"}}), V{{"", "B"}, {"", "C"}}},
      {list({{"", "Cy1"}}), V{{"", "Cy1"}, {"", "Cy2"}}},
      // A member named with another namespace's action type.
      {list({{"Other", "grp"}}), V{{"", "D"}, {"Other", "x"}}},
      // Undeclared actions stay for the adding step to report.
      {one("Photo", "view"), V{{"Photo", "view"}}},
      {any(), V{{"", "B"}, {"", "C"}, {"", "Cy1"}, {"", "Cy2"}, {"", "D"}, {"Other", "x"}}},
      {list({{"", "C"}, {"", "B"}, {"", "C"}}), V{{"", "B"}, {"", "C"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(scope_target_actions(c.scope, f), c.want);
  // A schema with no actions gives an Any scope no targets.
  EXPECT_TRUE(scope_target_actions(any(), parse("entity U;")).empty());
  EXPECT_EQ(ns_key("A::B"), "A::B");
  EXPECT_FALSE(ns_key("A :: B").has_value());
  // A namespace that ns_key rejects makes action_is_declared return false instead of failing.
  EXPECT_FALSE(action_is_declared(f, "Bad Ns", "x"));
  EXPECT_TRUE(action_is_appliable(f, "Other", "x"));
  // A is declared but has no appliesTo, so it is not appliable.
  EXPECT_FALSE(action_is_appliable(f, "", "A"));
}

TEST(SchemaAugmentTest, BoolFields) {
  cedar::SchemaFragment f = parse(R"(
    type Ctx = { a: Long };
    entity U;
    action r appliesTo { principal: U, resource: U, context: Ctx };
    action w appliesTo { principal: U, resource: U, context: { f: Long } };
  )");
  // w already has f: Long, which the Boolean replaces; r's context is the common type Ctx, which
  // is inlined before t is added.
  ASSERT_TRUE(add_bool_context_fields(f, {field("f", one("", "w")), field("t", list({{"", "r"}}))}).has_value());
  const auto& actions = f.namespaces.at("").actions;
  const auto& w = actions.at("w").applies_to->context;
  EXPECT_EQ(w.attributes.at("f").type->kind, cedar::SchemaTypeKind::Boolean);
  EXPECT_TRUE(w.attributes.at("f").required);
  // The referenced context was written out as its own record.
  const auto& r = actions.at("r").applies_to->context;
  EXPECT_EQ(r.kind, cedar::SchemaTypeKind::Record);
  EXPECT_TRUE(r.attributes.contains("a"));
  EXPECT_TRUE(r.attributes.contains("t"));

  struct Case {
    std::string schema;
    ScopedAction scope;
    std::string want;
  };
  // Each case expects a failure whose message starts with want; the quoted-id case keeps a
  // backslash the declared id lacks, and the last case checks only the prefix because the rest
  // comes from the resolver.
  std::vector<Case> cases = {
      {"entity U; action r appliesTo { principal: U, resource: U };", one("Photo", "view"),
       "namespace `Photo` not found in schema"},
      {"entity U; action r appliesTo { principal: U, resource: U };", one("", "nope"),
       "action `nope` not found in schema"},
      {"entity U; action \"a\\\"b\" appliesTo { principal: U, resource: U };", one("", "a\\\"b"),
       "action `a\\\"b` not found in schema"},
      {"type A = { a: A }; entity U; action r appliesTo { principal: U, resource: U, context: A };", one("", "r"),
       "action `r`: context type reference chain is cyclic and cannot be resolved"},
      {"type A = { s: Set<B> }; type B = { a: A }; entity U; action r appliesTo { principal: U, resource: U, "
       "context: A };",
       one("", "r"), "action `r`: context type reference chain is cyclic and cannot be resolved"},
      {"entity U; action r appliesTo { principal: U, resource: U, context: Missing };", one("", "r"),
       "resolve schema type references: "},
  };
  for (const auto& c : cases) {
    cedar::SchemaFragment g = parse(c.schema);
    auto added = add_bool_context_fields(g, {field("t", c.scope)});
    ASSERT_FALSE(added.has_value()) << c.schema;
    // rfind(want, 0) == 0 tests that the message starts with want.
    EXPECT_EQ(added.error().message.rfind(c.want, 0), 0u) << c.schema << " => " << added.error().message;
  }
  // A raw id with a quote is found as it is.
  cedar::SchemaFragment q = parse("entity U; action \"a\\\"b\" appliesTo { principal: U, resource: U };");
  EXPECT_TRUE(add_bool_context_fields(q, {field("t", one("", "a\"b"))}).has_value());
}

TEST(SchemaAugmentTest, ProviderFields) {
  cedar::SchemaFragment f = parse(R"(
    entity U;
    action r appliesTo { principal: U, resource: U, context: { providers: { keep: String, p_0: Long } } };
    action group;
  )");
  extension::provider::ParamType rec;
  rec.type_name = "record";
  extension::provider::ParamType str;
  str.type_name = "string";
  rec.properties.emplace("a b", Box(str));
  rec.required = {"a b"};
  // p0 has no declared result type, so it becomes String and overrides the existing p_0: Long.
  HoistedProviderField p0{{}, "p_0", "String", std::nullopt, {}, {}, any(), 0};
  // p1 is a record with one required property whose name contains a space, which the printer
  // quotes.
  HoistedProviderField p1{{}, "p_1", rec.to_cedar_type(), rec, {}, {}, any(), 0};
  ASSERT_TRUE(add_provider_context_fields(f, {p0, p1}).has_value());
  auto text = cedar::print_schema(f);
  ASSERT_TRUE(text.has_value());
  // keep stays beside the merged fields in the printed record.
  EXPECT_NE(
      text->find(
          "providers: {\n      keep: String,\n      p_0: String,\n      p_1: {\n        \"a b\": String\n      }\n    }"),
      std::string::npos)
      << *text;
  // An action written without `appliesTo` has empty type lists in the
  // fragment (as in Cedar's own form), so it receives the record too.
  EXPECT_TRUE(f.namespaces.at("").actions.at("group").applies_to->context.attributes.contains("providers"));

  cedar::SchemaFragment bad =
      parse("entity U; action r appliesTo { principal: U, resource: U, context: { providers: Long } };");
  // providers: Long cannot take fields, so merging fails with the full message.
  auto r = add_provider_context_fields(bad, {p0});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message,
            "action `r` already has a `providers` attribute that is not an inline record; cannot merge "
            "hoisted provider fields into it");
}

TEST(SchemaAugmentTest, NormalizeValue) {
  std::map<std::string, Json> defs = {
      {"A", Json::parse(R"({"type":"B"})")},
      {"B", Json::parse(R"({"type":"Record","attributes":{"x":{"type":"Long"}}})")},
      {"C1", Json::parse(R"({"type":"C2"})")},
      {"C2", Json::parse(R"({"type":"C1"})")},
  };
  const std::set<std::string> ext = {"decimal", "ipaddr"};
  // a refers to A, which refers to B; its required and annotations survive the expansion, and
  // decimal and ipaddr take the extension prefix, inside a Set element as well.
  auto r = normalize_value(
      Json::parse(
          R"({"type":"Record","attributes":{"a":{"type":"A","required":false,"annotations":{"k":"v"}},"d":{"type":"decimal"},"s":{"type":"Set","element":{"type":"ipaddr"}}}})"),
      defs, ext);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(
      r->dump(),
      R"({"type":"Record","attributes":{"a":{"type":"Record","attributes":{"x":{"type":"Long"}},"required":false,"annotations":{"k":"v"}},"d":{"type":"__cedar::decimal"},"s":{"type":"Set","element":{"type":"__cedar::ipaddr"}}}})");
  // C1 and C2 name each other, so the chain repeats.
  auto cyc = normalize_value(Json::parse(R"({"type":"C1"})"), defs, ext);
  ASSERT_FALSE(cyc.has_value());
  EXPECT_EQ(cyc.error().message, "context type reference chain is cyclic and cannot be resolved");
  // A non-object value comes back as given.
  EXPECT_EQ(*normalize_value(Json(5), defs, ext), Json(5));
}

}  // namespace
}  // namespace quorrel::cedarify::schema_augment
