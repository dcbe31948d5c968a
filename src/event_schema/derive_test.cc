/*
 * Tests the queries on hand-built derived events, then `derive` over Cedar schema texts: event
 * order, field and selector messages, pins, resolution of context groups, sharing of groups
 * between events, qualified type references, and the depth, alias and node limits. The builders
 * `event`, `record`, `leaf`, `entity_types` and `make_pin` come from the testing header;
 * `events_of` parses an event-schema text, `derive_error` reduces a derivation to "derived" or its
 * message, and `group` reads a named field group of an event.
 */
#include "src/event_schema/derive.h"

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/event_schema/default_event_schema.h"
#include "src/event_schema/parse.h"
#include "src/event_schema/testing.h"

namespace quorrel::event_schema {
namespace {

using namespace testing;  // NOLINT: the builders are the point of this file

using Path = std::vector<std::string>;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(DerivedEventQueries, LeafFieldsAndDeclaredPaths) {
  // `input` holds a record `a` with a leaf `x` and, beside it, a leaf `a-b`:
  // the walk gives input.a.x first, the sort puts input.a-b first.
  DerivedEvent e =
      event({"Action"}, "v", "request", {},
            FieldMap{{"caller", entity_types({"User", "Admin"})},
                     {"input", record(FieldMap{{"a", record(FieldMap{{"x", leaf("Long")}})}, {"a-b", leaf("String")}})},
                     {"output", record(FieldMap{})},
                     {"z", leaf("Set<String>")}});
  // The empty `output` record adds no leaf, so four leaves remain: caller, input.a-b, input.a.x
  // and z.
  const auto leaves = e.leaf_fields();
  ASSERT_EQ(leaves.size(), 4u);
  EXPECT_EQ(leaves[0].first, (Path{"caller"}));
  // Entity-type fields count as leaves and keep their names in the order given.
  EXPECT_EQ(leaves[0].second, (FieldType{FieldType::EntityTypes{{"User", "Admin"}}}));
  // '-' sorts before '.', so "input.a-b" precedes "input.a.x" although the map walks "a" before
  // "a-b".
  EXPECT_EQ(leaves[1].first, (Path{"input", "a-b"}));
  EXPECT_EQ(leaves[2].first, (Path{"input", "a", "x"}));
  EXPECT_EQ(leaves[2].second, (FieldType{FieldType::Type{"Long"}}));
  EXPECT_EQ(leaves[3].first, (Path{"z"}));
  // Both queries sort by the dotted text, so the paths come out in the same order as the leaves.
  EXPECT_EQ(e.declared_paths(), (Path{"caller", "input.a-b", "input.a.x", "z"}));

  // Stable among equal keys: a dotted name and a nested path.
  DerivedEvent dotted =
      event({"Action"}, "v", "k", {}, FieldMap{{"a", record(FieldMap{{"b", leaf("T1")}})}, {"a.b", leaf("T2")}});
  // Both leaves join to "a.b"; the map walks "a" before "a.b", and the stable sort keeps that, so
  // T1 comes first.
  const auto same = dotted.leaf_fields();
  ASSERT_EQ(same.size(), 2u);
  EXPECT_EQ(same[0].second, (FieldType{FieldType::Type{"T1"}}));
  EXPECT_EQ(same[1].second, (FieldType{FieldType::Type{"T2"}}));

  // Records with no fields give neither leaves nor paths.
  DerivedEvent empty = event({"Action"}, "v", "k", {}, FieldMap{{"input", record({})}, {"output", record({})}});
  EXPECT_TRUE(empty.leaf_fields().empty());
  EXPECT_TRUE(empty.declared_paths().empty());
}

TEST(DerivedEventQueries, GetAndDecisionKinds) {
  DerivedEventSchema s;
  // Two decision events and one non-decision event share the kind "request"; "alpha" is a decision
  // kind of its own.
  s.events = {
      event({"Action"}, "a", "request", {}, {}, true),
      event({"App", "Action"}, "a", "request", {make_pin({"x"}, {"principal"}, false)}, {}, true),
      event({"App", "Action"}, "a", "request", {}, {}, false),
      event({"App", "Action"}, "a", "alpha", {}, {}, true),
  };
  EXPECT_EQ(s.get({"Action"}, "a", "request"), &s.events[0]);
  // The first in derivation order.
  EXPECT_EQ(s.get({"App", "Action"}, "a", "request"), &s.events[1]);
  // Paths must match in full and case-sensitively, and so must the action id.
  EXPECT_EQ(s.get({}, "a", "request"), nullptr);
  EXPECT_EQ(s.get({"App"}, "a", "request"), nullptr);
  EXPECT_EQ(s.get({"app", "Action"}, "a", "request"), nullptr);
  EXPECT_EQ(s.get({"App", "Action"}, "A", "request"), nullptr);
  // "request" appears once although three events carry it, and "alpha" sorts before it.
  EXPECT_EQ(s.decision_kinds(), (Path{"alpha", "request"}));
  s.events.clear();
  EXPECT_TRUE(s.decision_kinds().empty());
}

// ---------------------------------------------------------------------------
// Derivation over Cedar schema texts.

EventSchema events_of(const std::string& text) {
  // A parse failure is recorded as a test failure; the empty schema returned then lets the test go
  // on.
  auto schema = parse::parse_event_schema(text);
  EXPECT_TRUE(schema.has_value()) << schema.error().message;
  return schema.value_or(EventSchema{});
}

// "derived" stands for success, so a test can compare one string for both outcomes.
std::string derive_error(const std::string& event_schema, const std::string& cedar) {
  auto derived = derive(events_of(event_schema), cedar);
  if (derived) return "derived";
  return derived.error().message;
}

// Only for fields known to be groups: `at` throws on a missing name and a non-record node would
// give a null map.
const FieldMap& group(const DerivedEvent& e, const std::string& name) { return *e.fields.at(name).record(); }

TEST(Derive, DefaultSchemaOverOneAction) {
  const std::string cedar =
      "namespace App {\n"
      "  entity User; entity Doc;\n"
      "  action view appliesTo { principal: User, resource: Doc,\n"
      "                          context: { input: { q: String } } };\n"
      "}\n";
  auto derived = derive(events_of(std::string(DEFAULT_EVENT_SCHEMA)), cedar);
  ASSERT_TRUE(derived.has_value()) << derived.error().message;
  EXPECT_EQ(derived->max_window, (Interval{24, TimeUnit::Hours}));
  // One event per declaration of the default schema for the single action.
  ASSERT_EQ(derived->events.size(), 3u);
  const std::vector<std::string> kinds = {"request", "response", "error"};
  for (std::size_t i = 0; i < 3; ++i) {
    const DerivedEvent& e = derived->events[i];
    EXPECT_EQ(e.action_path, (Path{"App", "Action"}));
    EXPECT_EQ(e.action, "view");
    EXPECT_EQ(e.kind, kinds[i]);
    // Only the request declaration carries `decision`.
    EXPECT_EQ(e.decision, i == 0);
    EXPECT_EQ(e.pins, (std::vector<Pin>{make_pin({"callerPrincipal"}, {"principal"}, false)}));
    EXPECT_EQ(e.fields.at("callerPrincipal"), entity_types({"User"}));
    EXPECT_EQ(e.fields.at("callerResource"), entity_types({"Doc"}));
    EXPECT_EQ(e.fields.at("requestId"), leaf("String"));
    EXPECT_EQ(e.fields.at("sessionId"), leaf("String"));
    EXPECT_EQ(group(e, "input"), (FieldMap{{"q", leaf("String")}}));
  }
  // The request event has callerPrincipal, callerResource, input, requestId and sessionId; only
  // the response event spreads `outputs`.
  EXPECT_EQ(derived->events[0].fields.size(), 5u);
  // The context declares no `output` attribute, so the response's output group is an empty map.
  EXPECT_TRUE(group(derived->events[1], "output").empty());
  EXPECT_EQ(derived->events[0].declared_paths(),
            (Path{"callerPrincipal", "callerResource", "input.q", "requestId", "sessionId"}));
  const auto leaves = derived->events[0].leaf_fields();
  ASSERT_EQ(leaves.size(), 5u);
  EXPECT_EQ(leaves[0].second, (FieldType{FieldType::EntityTypes{{"User"}}}));
  // Index 2 is input.q because "callerResource" < "input.q" < "requestId" bytewise.
  EXPECT_EQ(leaves[2].first, (Path{"input", "q"}));
  EXPECT_EQ(leaves[2].second, (FieldType{FieldType::Type{"String"}}));
  EXPECT_EQ(derived->decision_kinds(), (Path{"request"}));
  EXPECT_EQ(derived->get({"App", "Action"}, "view", "error"), &derived->events[2]);
}

// Namespaces come out unnamed first, then A::Y, B::Y and Z; within each, actions sort by id even
// though `b` is declared before `a`; each action gives both declarations in source order.
TEST(Derive, EventOrder) {
  const std::string cedar =
      "entity U;\n"
      "action b, a;\n"
      "namespace Z { action b, a; }\n"
      "namespace A::Y { action b, a; }\n"
      "namespace B::Y { action c; }\n";
  auto derived = derive(events_of("event <A>::one {} event <A>::two {}"), cedar);
  ASSERT_TRUE(derived.has_value()) << derived.error().message;
  std::vector<std::string> order;
  for (const DerivedEvent& e : derived->events) {
    std::string path;
    for (const std::string& s : e.action_path) path += s + "::";
    order.push_back(path + e.action + "/" + e.kind);
  }
  EXPECT_EQ(order, (Path{"Action::a/one", "Action::a/two", "Action::b/one", "Action::b/two", "A::Y::Action::a/one",
                         "A::Y::Action::a/two", "A::Y::Action::b/one", "A::Y::Action::b/two", "B::Y::Action::c/one",
                         "B::Y::Action::c/two", "Z::Action::a/one", "Z::Action::a/two", "Z::Action::b/one",
                         "Z::Action::b/two"}));
  // Neither declaration is written with `decision`.
  EXPECT_TRUE(derived->decision_kinds().empty());
}

TEST(Derive, NoDeclarationsOrNoActions) {
  // No declarations give no events, while `max_window` is still carried over.
  auto none = derive(events_of("max_window = 5m"), "entity U; action a;");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->events.empty());
  EXPECT_EQ(none->max_window, (Interval{5, TimeUnit::Minutes}));
  // A Cedar text with no actions gives no events even for the default schema.
  auto no_actions = derive(events_of(std::string(DEFAULT_EVENT_SCHEMA)), "entity U;");
  ASSERT_TRUE(no_actions.has_value());
  EXPECT_TRUE(no_actions->events.empty());
  EXPECT_TRUE(no_actions->decision_kinds().empty());
  // The Cedar text is parsed even when nothing is derived from it.
  auto bad = derive(events_of(""), "entity U; action a appliesTo {");
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().message, StartsWith("parse action schema: "));
}

TEST(Derive, FieldMessages) {
  const std::string cedar =
      "entity U;\n"
      "action view appliesTo { principal: U, resource: U, context: { input: { q: String } } };\n";
  struct Case {
    std::string fields;
    std::string message;
  };
  // Each case is placed in `event <A>::k { ... }`, so every message names `view::k`. The first two
  // cases hit the spread-collision message whether the earlier `input` came from a spread or a
  // named field; the third, a named field after a spread, hits the shadowing message. Nested
  // duplicates fail within their record, and a pinned field typed by `outputs` fails on its
  // selector.
  const std::vector<Case> cases = {
      {"...inputs(A), ...inputs(A)",
       "the `input` field group produced by `...inputs(A)` (on `view::k`) collides with another "
       "field named `input`; a spread group and a named field may not share a name"},
      {"input: String, ...inputs(A)",
       "the `input` field group produced by `...inputs(A)` (on `view::k`) collides with another "
       "field named `input`; a spread group and a named field may not share a name"},
      {"...inputs(A), input: String",
       "event-schema field `input` (injected on `view::k`) collides with the `input` field group "
       "produced by a spread; a named field may not shadow a spread group"},
      {"x: String, x: Long",
       "event-schema field `x` is defined more than once on `view::k`; field names must be "
       "unique at each level"},
      {"r: { x: String, x: Long }",
       "event-schema field `x` is defined more than once on `view::k`; field names must be "
       "unique at each level"},
      {"...principalType(A)",
       "selector `principalType` cannot be spread (it yields entity types, not a field record); "
       "use it as a field type instead"},
      {"...resourceType(A)",
       "selector `resourceType` cannot be spread (it yields entity types, not a field record); "
       "use it as a field type instead"},
      {"pin o: outputs(A) = principal",
       "selector `outputs` cannot be used as a field type (it yields a field record, not a "
       "type); spread it with `...` instead"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(derive_error("event <A>::k { " + c.fields + " }", cedar), c.message) << c.fields;
  }
  // The "(A)" of the group message stands whatever the binder is called.
  EXPECT_THAT(derive_error("event <Act>::k { ...outputs(Act), ...outputs(Act) }", cedar),
              HasSubstr("produced by `...outputs(A)` (on `view::k`)"));
  // The same name on different levels is fine.
  EXPECT_EQ(derive_error("event <A>::k { x: String, r: { x: Long, s: { x: Bool } } }", cedar), "derived");
}

TEST(Derive, NamedFieldsAndPins) {
  const std::string cedar =
      "namespace App {\n"
      "  entity User; entity Admin; entity Doc;\n"
      "  action view appliesTo { principal: [User, Admin], resource: Doc };\n"
      "}\n";
  auto derived =
      derive(events_of("event <A>::k {\n"
                       "  pin t: Ns::Tenant = context.tenant,\n"
                       "  r: { pin owner: principalType(A) = principal, inner: { pin x: Long = resource.id } },\n"
                       "  pin z: String = context.z.y,\n"
                       "}"),
             cedar);
  ASSERT_TRUE(derived.has_value()) << derived.error().message;
  const DerivedEvent& e = derived->events.at(0);
  EXPECT_EQ(e.fields.at("t"), leaf("Ns::Tenant"));
  EXPECT_EQ(e.fields.at("r"), record(FieldMap{{"inner", record(FieldMap{{"x", leaf("Long")}})},
                                              {"owner", entity_types({"User", "Admin"})}}));
  EXPECT_EQ(e.pins, (std::vector<Pin>{make_pin({"t"}, {"tenant"}, true), make_pin({"r", "owner"}, {"principal"}, false),
                                      make_pin({"r", "inner", "x"}, {"resource", "id"}, false),
                                      make_pin({"z"}, {"z", "y"}, true)}));
}

TEST(Derive, ContextGroups) {
  // `far: Other::Missing2` names an existing namespace that declares no such type, so the first
  // derivation fails; the test then replaces it with the entity type `Other::X` to derive the
  // rest.
  const std::string cedar =
      "type Top = { input: { fromTop: String } };\n"
      "namespace Other { entity X; type Rec = { o: Long }; }\n"
      "namespace App {\n"
      "  entity U;\n"
      "  type Str = String;\n"
      "  type Rec = { a: Long, tags: Set<String> };\n"
      "  type Ctx = { input: { rec: Rec, s: Str, e: U, other: Other::Rec, far: Other::Missing2,\n"
      "                        gone: Nowhere::T, builtin: __cedar::Long, dec: decimal } };\n"
      "  action withCtx appliesTo { principal: U, resource: U, context: Ctx };\n"
      "  action unnamedCtx appliesTo { principal: U, resource: U, context: Top };\n"
      "  action inlineCtx appliesTo { principal: U, resource: U, context: { input: String } };\n"
      "  action bare;\n"
      "}\n";
  // A reference into an existing namespace that declares nothing of that name fails.
  EXPECT_EQ(derive_error("event <A>::k { ...inputs(A) }", cedar),
            "type reference `Other::Missing2` does not resolve to a declared common type");
  const std::string fixed = std::string(cedar).replace(cedar.find("far: Other::Missing2,"),
                                                       std::string("far: Other::Missing2,").size(), "far: Other::X,");
  auto derived = derive(events_of("event <A>::k { ...inputs(A), ...outputs(A), p: principalType(A) }"), fixed);
  ASSERT_TRUE(derived.has_value()) << derived.error().message;
  // Four actions and one declaration give four events.
  ASSERT_EQ(derived->events.size(), 4u);
  // Actions by id: bare, inlineCtx, unnamedCtx, withCtx.
  const DerivedEvent& bare = derived->events[0];
  EXPECT_EQ(bare.action, "bare");
  // `bare` has no `appliesTo`, so its principal types are empty and both groups are empty maps.
  EXPECT_EQ(bare.fields.at("p"), entity_types({}));
  EXPECT_TRUE(group(bare, "input").empty());
  EXPECT_TRUE(group(bare, "output").empty());
  // A group that is no record is empty.
  EXPECT_TRUE(group(derived->events[1], "input").empty());
  // Unqualified names are looked up in the current namespace only: the
  // unnamed namespace's `Top` is not found from App, so the group is empty.
  EXPECT_TRUE(group(derived->events[2], "input").empty());
  const DerivedEvent& with = derived->events[3];
  // `builtin` is a `__cedar` name, `dec` and `gone` are unresolved names, `e` and `far` are entity
  // types: all stay leaves as written. `other` and `rec` expand the records of their own
  // namespaces, and `s` keeps the common-type name "Str".
  EXPECT_EQ(group(with, "input"),
            (FieldMap{{"builtin", leaf("__cedar::Long")},
                      {"dec", leaf("decimal")},
                      {"e", leaf("U")},
                      {"far", leaf("Other::X")},
                      {"gone", leaf("Nowhere::T")},
                      {"other", record(FieldMap{{"o", leaf("Long")}})},
                      {"rec", record(FieldMap{{"a", leaf("Long")}, {"tags", leaf("Set<String>")}})},
                      {"s", leaf("Str")}}));
}

TEST(Derive, GroupsAreSharedBetweenEvents) {
  const std::string cedar =
      "entity U;\n"
      "type Ctx = { input: { q: String }, output: { r: Long } };\n"
      "action a appliesTo { principal: U, resource: U, context: Ctx };\n"
      "action b appliesTo { principal: U, resource: U, context: Ctx };\n"
      "action c appliesTo { principal: U, resource: U, context: { input: { q: Long } } };\n";
  // Actions a and b share context type and namespace, so their six events (indices 0 to 5) share
  // one input Box; action c (indices 6 to 8) has its own.
  auto derived = derive(events_of(std::string(DEFAULT_EVENT_SCHEMA)), cedar);
  ASSERT_TRUE(derived.has_value()) << derived.error().message;
  ASSERT_EQ(derived->events.size(), 9u);
  auto input_box = [&](std::size_t i) -> const Box<FieldMap>& {
    return derived->events[i].fields.at("input").get_if<DerivedFieldNode::Record>()->fields;
  };
  // `shares_with` checks that the same Box is held, not just equal contents.
  for (std::size_t i = 1; i < 6; ++i) EXPECT_TRUE(input_box(0).shares_with(input_box(i))) << i;
  EXPECT_FALSE(input_box(0).shares_with(input_box(6)));
  EXPECT_EQ(group(derived->events[6], "input"), (FieldMap{{"q", leaf("Long")}}));
  // The output group is shared the same way and expanded from the same `Ctx`.
  EXPECT_EQ(group(derived->events[1], "output"), (FieldMap{{"r", leaf("Long")}}));
  // Changing one copy leaves the others as they were.
  DerivedEvent copy = derived->events[0];
  // The copy's own map gets a new node; the group map still held by the other events stays
  // unchanged.
  copy.fields.at("input").v = DerivedFieldNode::Leaf{"x"};
  EXPECT_EQ(group(derived->events[3], "input"), (FieldMap{{"q", leaf("String")}}));
}

TEST(Derive, QualifiedReferences) {
  auto with_input = [](const std::string& type, const std::string& extra = "") {
    return extra + "entity U;\naction a appliesTo { principal: U, resource: U, context: { input: { x: " + type +
           " } } };";
  };
  const std::string spread = "event <A>::k { ...inputs(A) }";
  // The head "A::__cedar" is refused by Cedar name parsing before any lookup.
  EXPECT_EQ(derive_error(spread, with_input("A::__cedar::T")),
            "bad namespace `A::__cedar` in type reference: The name `A::__cedar` contains "
            "`__cedar`, which is reserved");
  // With `Other` declared, an unknown type qualified into it fails.
  EXPECT_EQ(derive_error(spread, with_input("Other::Missing", "namespace Other { entity X; }\n")),
            "type reference `Other::Missing` does not resolve to a declared common type");
  // Without `Other` the namespace is unknown, so the name stays a leaf.
  EXPECT_EQ(derive_error(spread, with_input("Other::Missing")), "derived");
  // Any name under `__cedar::` is treated as built-in and stays a leaf.
  EXPECT_EQ(derive_error(spread, with_input("__cedar::Foo::T")), "derived");
  // Unknown unqualified names stay leaves.
  EXPECT_EQ(derive_error(spread, with_input("Missing")), "derived");
}

// Wraps `String` in `records` record layers; the outermost is the type of `input`, so the leaf
// sits at depth `records`.
std::string nested_inline(std::size_t records) {
  // `input` itself is the first record.
  std::string type = "String";
  for (std::size_t i = 0; i < records; ++i) type = "{ f: " + type + " }";
  return "entity U;\naction a appliesTo { principal: U, resource: U, context: { input: " + type + " } };\n";
}

TEST(Derive, Limits) {
  const std::string spread = "event <A>::k { ...inputs(A) }";
  const std::string depth =
      "event-schema field record nests deeper than 64 levels; the action schema likely has a "
      "cyclic type definition";
  const std::string alias =
      "event-schema field type aliases through more than 64 common types; the action schema "
      "likely has a cyclic type definition";
  const std::string fanout =
      "event-schema field record expands to more than 10000 fields; the action schema likely has "
      "a type whose nesting fans out exponentially";
  // The group is depth 0: 64 records in all hold a leaf at depth 64.
  EXPECT_EQ(derive_error(spread, nested_inline(64)), "derived");
  // 65 layers fail the depth check; 300 fail with the same message because derivation stops at the
  // first level beyond 64.
  EXPECT_EQ(derive_error(spread, nested_inline(65)), depth);
  EXPECT_EQ(derive_error(spread, nested_inline(300)), depth);

  // Self-reference through an attribute: the reference at depth 64 makes the
  // alias count 65.
  EXPECT_EQ(derive_error(spread,
                         "entity U; type T = { a: T };\n"
                         "action a appliesTo { principal: U, resource: U, context: { input: T } };"),
            alias);
  // A ring of common types.
  EXPECT_EQ(derive_error(spread,
                         "entity U; type A = B; type B = A;\n"
                         "action a appliesTo { principal: U, resource: U, context: { input: A } };"),
            alias);
  // Here the context type itself aliases forever, so resolution fails before any group is
  // expanded.
  EXPECT_EQ(derive_error(spread,
                         "entity U; type C = C;\n"
                         "action a appliesTo { principal: U, resource: U, context: C };"),
            alias);
  // A chain of 64 common types is followed; 65 are not.
  auto chain = [](std::size_t n) {
    std::string text = "entity U;\n";
    // chain(n) defines n + 1 common types: T0 to T(n-1) alias the next one and Tn is the record.
    // Reaching Tn's record takes n + 1 aliases, so chain(63) makes 64 and passes, chain(64) makes
    // 65 and fails.
    for (std::size_t i = 0; i < n; ++i) text += fmt::format("type T{} = T{};\n", i, i + 1);
    text += fmt::format("type T{} = {{ q: Long }};\n", n);
    return text + "action a appliesTo { principal: U, resource: U, context: { input: T0 } };";
  };
  EXPECT_EQ(derive_error(spread, chain(63)), "derived");
  EXPECT_EQ(derive_error(spread, chain(64)), alias);

  // 10000 nodes in one group pass (the group and 9999 leaves); 10001 fail.
  auto wide = [](std::size_t leaves) {
    std::string attrs;
    for (std::size_t i = 0; i < leaves; ++i) attrs += fmt::format("a{}: Long, ", i);
    return "entity U;\naction a appliesTo { principal: U, resource: U, context: { input: { " + attrs + "} } };";
  };
  // The group node plus 9999 leaves make 10000 nodes, exactly the limit; 10000 leaves make 10001.
  EXPECT_EQ(derive_error(spread, wide(9999)), "derived");
  EXPECT_EQ(derive_error(spread, wide(10000)), fanout);
  // Exponential fan-out through common types.
  std::string fan = "entity U;\n";
  // F0 expands to 2^30 leaves while nesting only 30 levels, so the node counter trips long before
  // any depth or alias limit.
  for (int i = 0; i < 30; ++i) fan += fmt::format("type F{} = {{ l: F{}, r: F{} }};\n", i, i + 1, i + 1);
  fan += "type F30 = Long;\naction a appliesTo { principal: U, resource: U, context: { input: F0 } };";
  EXPECT_EQ(derive_error(spread, fan), fanout);
  // The counter is per group: two groups of 9999 leaves each pass.
  std::string two = wide(9999);
  const std::string head = "context: { input: ";
  const std::size_t at = two.find(head);
  const std::size_t close = two.rfind("} } };");
  // Cuts the input record text, from its opening brace to its closing brace, out of the wide
  // context, then inserts a copy as an `output` attribute beside `input`; each group counts its
  // own 10000 nodes.
  const std::string record = two.substr(at + head.size(), close + 1 - (at + head.size()));
  two.replace(at, head.size(), "context: { output: " + record + ", input: ");
  EXPECT_EQ(derive_error("event <A>::k { ...inputs(A), ...outputs(A) }", two), "derived");
}

}  // namespace
}  // namespace quorrel::event_schema
