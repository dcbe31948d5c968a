/*
 * Tests the JSON schema reader and writer. Writing reproduces Cedar's key order and leaves out
 * defaults, and only the exact keywords become built-in type kinds. Namespaces come back in a
 * fixed order, refusals carry Cedar's first error text, deep nesting is refused, and the text
 * reader agrees with the JSON library's parser. The tests share no state.
 */
#include "platform/cedar/schema/json.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/base/limits.h"

namespace cedar {
namespace {

TEST(SchemaJson, WritesCedarsKeyOrderAndLeavesOutDefaults) {
  const char* json =
      R"({"":{"commonTypes":{"T":{"type":"Long","annotations":{"a":"b"}}},"entityTypes":{"E":{"memberOfTypes":["E"],"shape":{"type":"Record","attributes":{"a":{"type":"Set","element":{"type":"T"},"annotations":{"k":""},"required":false}}},"tags":{"type":"String"},"annotations":{"d":""}}},"actions":{"a":{"appliesTo":{"resourceTypes":["E"],"principalTypes":["E"],"context":{"type":"Record","attributes":{"x":{"type":"Boolean"}}}},"memberOf":[{"id":"b","type":"Action"},{"id":"b"}],"annotations":{"z":"1"}},"b":{}}},"N":{"entityTypes":{},"actions":{},"annotations":{"n":"1"}}})";
  auto fragment = fragment_from_json_text(json);
  ASSERT_TRUE(fragment) << fragment.error().message;
  // The input is already in the written form, so the dump must equal it byte for byte; this checks
  // key order and omissions together, and also that the empty action "b":{} and both memberOf
  // entries, with and without "type", are kept.
  EXPECT_EQ(fragment_to_json(*fragment).dump(), json);

  // Defaults come back out: required true, additionalAttributes false, empty
  // lists, shapes and contexts, empty commonTypes and namespace annotations.
  auto defaults = fragment_from_json_text(
      R"({"N":{"commonTypes":{},"entityTypes":{"E":{"memberOfTypes":[],"shape":{"type":"Record","attributes":{"a":{"type":"Long","required":true}},"additionalAttributes":false}}},"actions":{"a":{"appliesTo":{"principalTypes":[],"resourceTypes":[],"context":{"type":"Record","attributes":{}}}}},"annotations":{}}})");
  ASSERT_TRUE(defaults);
  // The input puts principalTypes before resourceTypes and the output swaps them, so resourceTypes
  // comes first; the empty lists inside appliesTo stay in the output, unlike an empty
  // memberOfTypes.
  EXPECT_EQ(
      fragment_to_json(*defaults).dump(),
      R"({"N":{"entityTypes":{"E":{"shape":{"type":"Record","attributes":{"a":{"type":"Long"}}}}},"actions":{"a":{"appliesTo":{"resourceTypes":[],"principalTypes":[]}}}}})");
}

TEST(SchemaJson, OnlyKeywordsAreTypesEverythingElseIsAReference) {
  // None of these spells a keyword exactly: a lowercase spelling, a qualified keyword and
  // qualified names all read as CommonRef, with the name kept verbatim.
  for (const char* name : {"Bool", "__cedar::Long", "ipaddr", "A::T", "string"}) {
    auto t = schema_type_from_json(OrderedJson{{"type", name}});
    ASSERT_TRUE(t);
    EXPECT_EQ(t->kind, SchemaTypeKind::CommonRef) << name;
    EXPECT_EQ(t->name, name);
  }
  // Only the exact spelling gives the built-in kind; the result is dereferenced unchecked, so a
  // refusal here would be undefined behaviour, not a clean failure.
  EXPECT_EQ(schema_type_from_json(OrderedJson{{"type", "Boolean"}})->kind, SchemaTypeKind::Boolean);
}

TEST(SchemaJson, NamespacesFollowCedarsNameOrder) {
  auto f = fragment_from_json_text(
      R"({"B":{"entityTypes":{},"actions":{}},"A::C":{"entityTypes":{},"actions":{}},"Z::A":{"entityTypes":{},"actions":{}},"":{"entityTypes":{},"actions":{}},"A":{"entityTypes":{},"actions":{}}})");
  ASSERT_TRUE(f);
  std::vector<std::string> keys;
  for (const auto& [k, _] : f->namespaces) keys.push_back(k);
  // The empty namespace comes first, and "Z::A" comes before "B", so the order is neither input
  // order nor plain string order.
  EXPECT_EQ(keys, (std::vector<std::string>{"", "A", "Z::A", "B", "A::C"}));
}

TEST(SchemaJson, Refusals) {
  struct Case {
    const char* json;
    const char* message;
  } cases[] = {
      {R"({"":{"entityTypes":{"A":{"shape":{"type":"Record","attributes":{},"additionalAttributes":true}}},"actions":{}}})",
       "unsupported feature used in schema: records and entities with `additionalAttributes` are experimental, but "
       "the experimental `partial-validate` feature is not enabled"},
      {R"({"":{"entityTypes":{},"actions":{},"annotations":{"a":"b"}}})",
       "annotations are not allowed on the empty namespace"},
      {R"({"":{"actions":{}}})", "missing field `entityTypes`"},
      {R"({"":{"entityTypes":{"A":{"shape":{"type":"Set"}}},"actions":{}}})", "missing field `element`"},
      {R"([1])", "invalid type: sequence, expected a map"},
      {R"({"":)", "schema JSON does not parse"},
  };
  // Besides Cedar's messages, a top-level array gets the type error, and truncated text gets the
  // reader's own parse message.
  for (const auto& c : cases) {
    auto f = fragment_from_json_text(c.json);
    ASSERT_FALSE(f) << c.json;
    EXPECT_EQ(f.error().message, c.message);
  }
}

TEST(SchemaJson, RefusesNestingPastTheLimit) {
  std::string deep = R"({"":{"commonTypes":{"T":)";
  // Each Set layer opens one more object, so the text nests well past three times the limit; only
  // refusal is asserted, not its message.
  for (std::size_t i = 0; i < 3 * quorrel::kMaxNesting; ++i) deep += R"({"type":"Set","element":)";
  deep += R"({"type":"Long"})";
  // One closing brace per opened layer keeps the text well formed, so the refusal comes from depth
  // and not from syntax.
  for (std::size_t i = 0; i < 3 * quorrel::kMaxNesting; ++i) deep += "}";
  deep += R"(},"entityTypes":{},"actions":{}}})";
  EXPECT_FALSE(fragment_from_json_text(deep));
}

// The text reader builds its own tree; it must read every text exactly as the
// JSON library's parser would, repeated keys included (first position, last
// value), in objects small enough to be searched directly and in ones large
// enough to be indexed.
TEST(SchemaJson, ReadsTextAsTheJsonLibraryWould) {
  std::string many_types;
  std::string many_namespaces;
  for (int i = 0; i < 12; ++i) {
    // Each of the twelve entries ends in a comma so that a repeated key can be appended last.
    // Entry N5 carries "actions":7, an error that a later repeated N5 replaces with a valid value.
    many_types += fmt::format(R"("T{}":{{"memberOfTypes":["T{}"]}},)", i, (i + 1) % 12);
    many_namespaces += fmt::format(R"("N{}":{{"entityTypes":{{}},"actions":{}}},)", i, i == 5 ? "7" : "{}");
  }
  const std::vector<std::string> texts = {
      R"({"":{"entityTypes":{"A":{}},"actions":{"a":{}}}})",
      // A repeated key takes the last value...
      R"({"":{"actions":1,"entityTypes":{},"actions":{}}})",
      // ...at the first position, which decides which error comes first.
      R"({"":{"actions":{},"entityTypes":1,"commonTypes":2,"actions":3}})",
      R"({"":{"entityTypes":{)" + many_types +
          R"("T3":{"shape":{"type":"Record","attributes":{"x":{"type":"Long"}}}}},"actions":{}}})",
      "{" + many_namespaces + R"("N3":{"entityTypes":{},"actions":8}})",
      "{" + many_namespaces + R"("N5":{"entityTypes":{},"actions":{}}})",
      R"({"":{"entityTypes":{},"actions":{}}} trailing)",
      R"({"":{"entityTypes":{},"actions":{})",
      "",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    auto ours = fragment_from_json_text(text);
    // With exceptions off, bad text gives a discarded value instead of a throw; the trailing-text,
    // truncated and empty samples take this branch.
    OrderedJson json = OrderedJson::parse(text, nullptr, /*allow_exceptions=*/false);
    if (json.is_discarded()) {
      ASSERT_FALSE(ours);
      EXPECT_EQ(ours.error().message, "schema JSON does not parse");
      continue;
    }
    auto library = fragment_from_json(json);
    // Both readers must agree on success; on success they must write the same JSON, and on failure
    // give the same message.
    ASSERT_EQ(ours.has_value(), library.has_value());
    if (ours) {
      EXPECT_EQ(fragment_to_json(*ours).dump(), fragment_to_json(*library).dump());
    } else {
      EXPECT_EQ(ours.error().message, library.error().message);
    }
  }
}

}  // namespace
}  // namespace cedar
