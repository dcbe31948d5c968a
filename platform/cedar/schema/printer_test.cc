/*
 * Tests for the Cedar schema printer. Single types come from their JSON form, and whole schemas
 * come from the text parser or the JSON reader. Expected strings pin exact bytes. The last two
 * tests push types to the nesting limit through JSON, printing, reparsing and resolution.
 */
#include "platform/cedar/schema/printer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/base/limits.h"
#include "platform/cedar/schema/json.h"
#include "platform/cedar/schema/parser.h"
#include "platform/cedar/schema/resolve.h"

namespace cedar {
namespace {

// Parses one JSON schema type. A parse failure is recorded as a test failure, and an empty record
// is returned so the remaining cases still run.
SchemaType type_of(const char* json) {
  auto t = schema_type_from_json(OrderedJson::parse(json));
  EXPECT_TRUE(t) << json;
  return t ? *t : make_record();
}

// The JSON keyword `Boolean` prints as `__cedar::Bool`, while a type written by the name `Bool`
// prints bare. Record keys print in sorted order (`"a b"` before `b`), and so do annotations (`@d`
// before `@z`). A non-required attribute gets `?`. A top-level empty record prints `{}`, but a
// nested one prints `{  }`.
TEST(SchemaPrinter, PrintsSingleTypesAsWritten) {
  struct Case {
    const char* json;
    const char* text;
  } cases[] = {
      {R"({"type":"Bool"})", "Bool"},
      {R"({"type":"Boolean"})", "__cedar::Bool"},
      {R"({"type":"String"})", "__cedar::String"},
      {R"({"type":"__cedar::String"})", "__cedar::String"},
      {R"({"type":"Extension","name":"ipaddr"})", "__cedar::ipaddr"},
      {R"({"type":"ipaddr"})", "ipaddr"},
      {R"({"type":"Entity","name":"A::E"})", "A::E"},
      {R"({"type":"Set","element":{"type":"Long"}})", "Set<__cedar::Long>"},
      {R"({"type":"Set","element":{"type":"EntityOrCommon","name":"String"}})", "Set<String>"},
      {R"({"type":"Set","element":{"type":"Record","attributes":{"a":{"type":"EntityOrCommon","name":"Long"}}}})",
       "Set<{\n  a: Long\n}>"},
      {R"({"type":"Record","attributes":{}})", "{}"},
      {R"({"type":"Record","attributes":{"b":{"type":"Record","attributes":{}},"a b":{"type":"Long","required":false,"annotations":{"z":"","d":"x\"y"}}}})",
       "{\n  @d(\"x\\\"y\")\n  @z(\"\")\n  \"a b\"?: __cedar::Long,\n  b: {  }\n}"},
  };
  for (const auto& c : cases) EXPECT_EQ(print_schema_type(type_of(c.json)), c.text) << c.json;
}

TEST(SchemaPrinter, QuotesAttributeNamesThatAreNotPlainIdentifiers) {
  // Words such as `principal`, `Set` and `entity` stay bare, while `if`, `true` and `in` are
  // quoted.
  for (const char* bare : {"principal", "_x1", "Set", "entity"}) EXPECT_EQ(print_attribute_name(bare), bare);
  EXPECT_EQ(print_attribute_name("if"), "\"if\"");
  EXPECT_EQ(print_attribute_name("true"), "\"true\"");
  EXPECT_EQ(print_attribute_name("in"), "\"in\"");
  EXPECT_EQ(print_attribute_name("__cedar"), "\"__cedar\"");
  EXPECT_EQ(print_attribute_name("a-b"), "\"a-b\"");
  EXPECT_EQ(print_attribute_name(""), "\"\"");
}

// The expected text below shows declarations sorted by name within the namespace. Action names are
// quoted, and a parent is printed as `Action::"group"`. An omitted context prints as `{}`. The
// tags type is printed at base indentation 0, so its `t: Long` line is not indented with the
// namespace.
TEST(SchemaPrinter, PrintsTheWorkedExample) {
  auto parsed = parse_schema_text(R"(namespace App {
  type Ctx = { input: { q: String, n: Long }, flag: Bool };
  entity User;
  entity Doc in [User] = { owner: User } tags Set<{ t: Long }>;
  action view appliesTo { principal: User, resource: Doc, context: Ctx };
  action group;
  action edit in [group] appliesTo { principal: [User], resource: [Doc] };
}
entity Top;)");
  ASSERT_TRUE(parsed);
  auto text = print_schema(parsed->fragment);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"(entity Top;

namespace App {
  type Ctx = {
    flag: Bool,
    input: {
      n: Long,
      q: String
    }
  };

  entity Doc in [User] = {
    owner: User
  } tags Set<{
  t: Long
}>;

  entity User;

  action "edit" in [Action::"group"] appliesTo {
    principal: [User],
    resource: [Doc],
    context: {}
  };

  action "group";

  action "view" appliesTo {
    principal: [User],
    resource: [Doc],
    context: Ctx
  };
}
)");
}

TEST(SchemaPrinter, RefusesWhatTheTextSyntaxCannotSay) {
  // In `N`, both `X` and `Y` collide and both are listed. `Z` collides in the unnamed namespace,
  // which is not reported.
  auto collide = fragment_from_json(OrderedJson::parse(
      R"({"N":{"commonTypes":{"X":{"type":"Long"},"Y":{"type":"Long"}},"entityTypes":{"X":{},"Y":{}},"actions":{}},
          "":{"commonTypes":{"Z":{"type":"Long"}},"entityTypes":{"Z":{}},"actions":{}}})"));
  ASSERT_TRUE(collide);
  auto text = print_schema(*collide);
  ASSERT_FALSE(text);
  // The unnamed namespace may hold both.
  EXPECT_EQ(text.error().message, "There are name collisions: [N::X, N::Y]");

  // This shape names common type `T` instead of writing an inline record, so it cannot be printed
  // even though `T` is a record.
  auto shape = fragment_from_json(OrderedJson::parse(
      R"({"":{"commonTypes":{"T":{"type":"Record","attributes":{}}},"entityTypes":{"X":{"shape":{"type":"T"}}},"actions":{}}})"));
  ASSERT_TRUE(shape);
  text = print_schema(*shape);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message,
            "The following entities have shapes that cannot be converted to Cedar schema syntax: [X]");
}

TEST(SchemaPrinter, EmptyFragments) {
  // An empty unnamed namespace prints nothing. A named one, even empty, prints a block preceded by
  // a blank line.
  EXPECT_EQ(print_schema(SchemaFragment{}).value(), "");
  SchemaFragment f;
  f.namespaces[""];
  EXPECT_EQ(print_schema(f).value(), "");
  f.namespaces["N"];
  EXPECT_EQ(print_schema(f).value(), "\nnamespace N {\n}\n");
}

// The deepest types a text may write go through every walk of this layer:
// the JSON form both ways, the printer and resolution.
TEST(SchemaPrinter, DeepestTypesGoThroughEveryWalk) {
  // The text test uses one level fewer than the limit for both a chain of Sets and a chain of
  // nested records. For example, with a limit of N, `s` is N-1 `Set<` around `Long`.
  const std::size_t levels = quorrel::kMaxNesting - 1;
  std::string text = "entity U = { s: ";
  for (std::size_t i = 0; i < levels; ++i) text += "Set<";
  text += "Long" + std::string(levels, '>') + ", r: ";
  for (std::size_t i = 0; i < levels; ++i) text += "{a: ";
  text += "Long" + std::string(levels, '}') + " };";
  auto parsed = parse_schema_text(text);
  ASSERT_TRUE(parsed) << parsed.error().message;
  // The JSON round trip must give an equal fragment, and so must printing and reparsing it.
  auto back = fragment_from_json(fragment_to_json(parsed->fragment));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, parsed->fragment);
  auto printed = print_schema(*back);
  ASSERT_TRUE(printed);
  auto reparsed = parse_schema_text(*printed);
  ASSERT_TRUE(reparsed) << reparsed.error().message;
  EXPECT_EQ(reparsed->fragment, parsed->fragment);
  EXPECT_TRUE(resolve_schema(parsed->fragment));
}

// The deepest type the JSON form takes prints to a text that reads back.
TEST(SchemaPrinter, DeepestJsonTypePrintsToReadableText) {
  std::string json = R"({"type":"Long"})";
  // The JSON form takes kMaxNesting Sets around `Long`, one more than the text test above.
  for (std::size_t i = 0; i < quorrel::kMaxNesting; ++i) json = R"({"type":"Set","element":)" + json + "}";
  auto fragment =
      fragment_from_json_text(R"({"":{"commonTypes":{"T":)" + json + R"(},"entityTypes":{},"actions":{}}})");
  ASSERT_TRUE(fragment) << fragment.error().message;
  auto printed = print_schema(*fragment);
  ASSERT_TRUE(printed);
  auto reparsed = parse_schema_text(*printed);
  ASSERT_TRUE(reparsed) << reparsed.error().message;
  // The check is that printing the reparsed fragment reproduces the same text byte for byte.
  EXPECT_EQ(print_schema(reparsed->fragment).value(), *printed);
}

}  // namespace
}  // namespace cedar
