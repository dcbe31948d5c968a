/*
 * Checks parse_schema_text against fixed schema texts: successful parses are compared through the
 * compact dump of fragment_to_json, failures through the error message or its help text. Two
 * helpers fold either outcome into one string, so table-driven cases can share a single EXPECT_EQ.
 * Warnings are compared without order, since the parser gives them in no fixed order. The last
 * test builds deeply nested types from quorrel::kMaxNesting to check the nesting bound from both
 * sides.
 */
#include "platform/cedar/schema/parser.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/base/limits.h"
#include "platform/cedar/schema/json.h"

namespace cedar {
namespace {

// Gives the dumped JSON of the fragment, or "error: " plus the message, so a case that fails to
// parse shows its error in the EXPECT_EQ diff instead of dereferencing an empty result.
std::string json_of(std::string_view text) {
  auto parsed = parse_schema_text(text);
  if (!parsed) return "error: " + parsed.error().message;
  return fragment_to_json(parsed->fragment).dump();
}

// Yields the literal "parsed" on success, so error rows and the limit checks below share one
// string comparison; warnings are ignored here.
std::string error_of(std::string_view text) {
  auto parsed = parse_schema_text(text);
  return parsed ? std::string("parsed") : parsed.error().message;
}

TEST(SchemaParser, MapsTextToTheJsonForm) {
  struct Case {
    const char* text;
    const char* json;
  } cases[] = {
      // An action without appliesTo still gets one, with two empty lists.
      {"action a;",
       R"({"":{"entityTypes":{},"actions":{"a":{"appliesTo":{"resourceTypes":[],"principalTypes":[]}}}}})"},
      // A context by name is a common-type reference; an empty one is left out.
      {"entity U; action a appliesTo { principal: U, resource: [U], context: Ctx }; type Ctx = {};",
       R"({"":{"commonTypes":{"Ctx":{"type":"Record","attributes":{}}},"entityTypes":{"U":{}},"actions":{"a":{"appliesTo":{"resourceTypes":["U"],"principalTypes":["U"],"context":{"type":"Ctx"}}}}}})"},
      {"entity U; action a appliesTo { principal: U, resource: U, context: {} };",
       R"({"":{"entityTypes":{"U":{}},"actions":{"a":{"appliesTo":{"resourceTypes":["U"],"principalTypes":["U"]}}}}})"},
      // Names of types stay as written.
      {"entity E { a: __cedar::Bool, b: Bool, c: A :: B, d?: Set<ipaddr> };",
       R"({"":{"entityTypes":{"E":{"shape":{"type":"Record","attributes":{"a":{"type":"EntityOrCommon","name":"__cedar::Bool"},"b":{"type":"EntityOrCommon","name":"Bool"},"c":{"type":"EntityOrCommon","name":"A::B"},"d":{"type":"Set","element":{"type":"EntityOrCommon","name":"ipaddr"},"required":false}}}}},"actions":{}}})"},
      // Parents: a bare name has no type; a qualified one keeps its type as written.
      {R"(namespace N { action all; action read in ["all", Action::"all", N::Action::"all"]; })",
       R"({"N":{"entityTypes":{},"actions":{"all":{"appliesTo":{"resourceTypes":[],"principalTypes":[]}},"read":{"appliesTo":{"resourceTypes":[],"principalTypes":[]},"memberOf":[{"id":"all"},{"id":"all","type":"Action"},{"id":"all","type":"N::Action"}]}}}})"},
      // Several names in one declaration; the later of two equal attributes wins.
      {"entity A, B in [A] = { x: Long, x: String, };",
       R"({"":{"entityTypes":{"A":{"memberOfTypes":["A"],"shape":{"type":"Record","attributes":{"x":{"type":"EntityOrCommon","name":"String"}}}},"B":{"memberOfTypes":["A"],"shape":{"type":"Record","attributes":{"x":{"type":"EntityOrCommon","name":"String"}}}}},"actions":{}}})"},
      {R"(@doc entity C enum ["a", "b\n"] ;)",
       R"({"":{"entityTypes":{"C":{"enum":["a","b\n"],"annotations":{"doc":""}}},"actions":{}}})"},
      {"", "{}"},
      {"// only a comment", "{}"},
  };
  // Streaming the input text names the failing row, since the table rows carry no other label.
  for (const auto& c : cases) EXPECT_EQ(json_of(c.text), c.json) << c.text;
}

// Every expected text carries the full "error parsing schema: " prefix, so a change to that prefix
// breaks every row here.
TEST(SchemaParser, ReportsCedarsFirstError) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"entity User", "error parsing schema: unexpected end of input"},
      {"entity User = { a: };", "error parsing schema: unexpected token `}`"},
      {"entity if;", "error parsing schema: `if` is a reserved identifier"},
      {"\xC3\xA9ntity A;", "error parsing schema: invalid token"},
      {"entity A; /* no block comments */", "error parsing schema: invalid token"},
      {R"(entity A = { "a\q": Long };)", "error parsing schema: Invalid escape codes"},
      {"entity U; entity U;", "error parsing schema: `U` is declared twice"},
      {"namespace A {} namespace A {}", "error parsing schema: duplicate namespace id: `A`"},
      {"type Long = String;", "error parsing schema: this uses a reserved schema keyword: `Long`"},
      {R"(@a("x") @a("y") entity A;)", "error parsing schema: duplicate annotations: `a`"},
      {"action a appliesTo { principal: [], resource: [A] };",
       "error parsing schema: for action `a`, `principal` is `[]`, which is invalid"},
      {"action a appliesTo { principal: A };", "error parsing schema: missing `resource` declaration for `a`"},
      {"action a appliesTo { principal: A, resource: A, principal: A };",
       "error parsing schema: duplicate `principal` declaration in action `a`"},
      {"entity __cedar;", "error parsing schema: use of the reserved `__cedar` namespace"},
      // Only the first error is reported, and a syntax error on the token right
      // after a reserved name takes its place.
      {"entity A = { a: }; entity B = { b: };", "error parsing schema: unexpected token `}`"},
      {"entity if; entity A = { a: };", "error parsing schema: `if` is a reserved identifier"},
      {"entity __cedar::A;", "error parsing schema: unexpected token `::`"},
      // Duplicates are found before appliesTo problems, named namespaces first.
      {"entity U; entity U; action a appliesTo { principal: A };", "error parsing schema: `U` is declared twice"},
      {"entity V; entity V; namespace N { entity U; entity U; }", "error parsing schema: `U` is declared twice"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.message) << c.text;
}

// Checks the help field rather than the message: text that opens with a brace, as JSON does, gets
// a pointer to the JSON reader, and an action block without appliesTo gets its own hint.
TEST(SchemaParser, HintsAtMisplacedBraces) {
  // The leading spaces show that the JSON hint still applies when the brace is not the first
  // character.
  auto json = parse_schema_text(R"(  {"": {}})");
  ASSERT_FALSE(json);
  EXPECT_EQ(json.error().help,
            "this API was expecting a schema in the Cedar schema format; did you mean to use a different function, "
            "which expects a JSON-format Cedar schema");
  auto action = parse_schema_text("action foo { principal: A };");
  ASSERT_FALSE(action);
  EXPECT_EQ(action.error().help, "action declarations require `appliesTo` before the `{ ... }` block");
}

// One parse triggers both warnings: `String` as an entity shadows the builtin, and T is both a
// common type and an entity. UnorderedElementsAre is needed because warnings come in no set order.
TEST(SchemaParser, Warns) {
  auto parsed = parse_schema_text("entity String; type T = Long; entity T;");
  ASSERT_TRUE(parsed);
  std::vector<std::string> messages;
  for (const auto& w : parsed->warnings) messages.push_back(w.message);
  EXPECT_THAT(messages, ::testing::UnorderedElementsAre(
                            "The common type name T shadows an entity name",
                            "The name `String` shadows a builtin Cedar name. You'll have to refer to the builtin as "
                            "`__cedar::String`."));
}

// The texts are built from the limit constant itself, while the expected message fixes the number
// as text, so the two must change together.
TEST(SchemaParser, RefusesNestingPastTheLimit) {
  std::string sets;
  // Five levels past the limit, with matching closing brackets, so depth is the only fault in the
  // text.
  for (std::size_t i = 0; i < quorrel::kMaxNesting + 5; ++i) sets += "Set<";
  sets += "Long";
  for (std::size_t i = 0; i < quorrel::kMaxNesting + 5; ++i) sets += ">";
  EXPECT_EQ(error_of("type T = " + sets + ";"), "error parsing schema: schema types nest deeper than 1000 levels");
  std::string records;
  for (std::size_t i = 0; i < quorrel::kMaxNesting + 5; ++i) records += "{a: ";
  // The record text is left unterminated, yet the expected error is the depth one, so depth is
  // reported before the parser reaches the end of input.
  EXPECT_EQ(error_of("type T = " + records), "error parsing schema: schema types nest deeper than 1000 levels");
  // Right at the limit (the JSON reader's too) parses; one more does not.
  std::string ok = "Long";
  // Wraps Long in exactly kMaxNesting sets; with a limit of 2 this would give Set<Set<Long>>.
  for (std::size_t i = 0; i < quorrel::kMaxNesting; ++i) ok = "Set<" + ok + ">";
  EXPECT_EQ(error_of("type T = " + ok + ";"), "parsed");
  // One Set more than the accepted text above, so the limit is inclusive: kMaxNesting levels pass
  // and kMaxNesting + 1 fail.
  EXPECT_EQ(error_of("type T = Set<" + ok + ">;"), "error parsing schema: schema types nest deeper than 1000 levels");
}

}  // namespace
}  // namespace cedar
