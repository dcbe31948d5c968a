/*
 * Tests request_event: how action texts split into path and id, when principal and resource texts
 * set the scope and caller fields, how each JSON kind converts, and which inputs are refused with
 * which messages, including the nesting limit.
 */
#include "src/authorize/request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/interpreter/testing.h"

namespace quorrel::authorize {
namespace {

using interpreter::Event;
using interpreter::Fields;
using interpreter::Value;

// Reports a refused input as a test failure but returns a default event, so the caller's own
// expectations still run.
Event request(std::string_view action, std::string_view principal, std::string_view resource,
              std::string_view input_json) {
  auto event = request_event(action, principal, resource, input_json);
  EXPECT_TRUE(event.has_value()) << input_json << ": " << event.error().message;
  return event.value_or(Event{});
}

TEST(RequestEventTest, ActionScopeAndCallerFields) {
  // The resource id holds an escaped quote: the text Ns::Doc::"a\"b" yields the id a"b.
  const Event e = request("Photo::Action::view", R"(User::"alice")", R"(Ns::Doc::"a\"b")", "{}");
  Event want;
  want.data.set_head({{"Photo", "Action"}, "view", "request"});
  want.scope.principal = Value::entity("User", "alice");
  want.scope.resource = Value::entity("Ns::Doc", "a\"b");
  want.data.fields = {{"callerPrincipal", Value::entity("User", "alice")},
                      {"callerResource", Value::entity("Ns::Doc", "a\"b")}};
  EXPECT_EQ(e, want);  // timestamp 0, no input, no context, no entities
}

TEST(RequestEventTest, ActionTexts) {
  struct Case {
    std::string action;
    std::vector<std::string> path;
    std::string id;
  };
  // Without a separator the whole text is the id; a quoted id keeps its quotes; an empty action
  // gives an empty path and id.
  const Case cases[] = {
      {"view", {}, "view"},
      {"Photo::Action::view", {"Photo", "Action"}, "view"},
      {R"(Ns::Action::"view")", {"Ns", "Action"}, R"("view")"},
      {"", {}, ""},
  };
  for (const Case& c : cases) {
    const Event e = request(c.action, "", "", "{}");
    EXPECT_EQ(e.data.action_path(), c.path) << c.action;
    EXPECT_EQ(e.data.action(), c.id) << c.action;
  }
}

TEST(RequestEventTest, TextsWithoutEntityFormLeaveScopeUnset) {
  // None is a complete Type::"id": no type, an unquoted id, a lone quote, an unclosed id, and the
  // empty text.
  for (const char* text : {"alice", R"(User::alice)", R"(User::")", R"(User::"a)", ""}) {
    const Event e = request("view", text, text, "{}");
    EXPECT_FALSE(e.scope.principal.has_value()) << text;
    EXPECT_FALSE(e.scope.resource.has_value()) << text;
    // Empty because no caller field is set and "{}" adds no input.
    EXPECT_TRUE(e.data.fields.empty()) << text;
  }
}

TEST(RequestEventTest, InputsGoToFieldsAndContext) {
  // Edge numbers: the largest Long stays a Long, one past it is Unsigned and becomes its digits,
  // -0 is a Long 0, and 2 to the 64th no longer fits an unsigned integer so it arrives as a Float
  // in float_text form.
  const Event e = request("view", R"(User::"u")", R"(Doc::"d")", R"({
    "n": 9223372036854775807, "big": 9223372036854775808, "neg": -0,
    "f": 1.0, "e": 1e16, "huge": 18446744073709551616,
    "s": "x", "b": true, "z": null,
    "arr": [1, 1, "a", [2.5]], "obj": {"k": [], "j": {}}
  })");
  const Value input = Value::record({
      {"n", Value::long_value(9223372036854775807)},
      {"big", Value::decimal("9223372036854775808")},
      {"neg", Value::long_value(0)},
      {"f", Value::decimal("1.0")},
      {"e", Value::decimal("1e+16")},
      {"huge", Value::decimal("1.8446744073709552e+19")},
      {"s", Value::string("x")},
      {"b", Value::boolean(true)},
      {"z", Value::null()},
      {"arr", Value::set({Value::long_value(1), Value::long_value(1), Value::string("a"),
                          Value::set({Value::decimal("2.5")})})},
      {"obj", Value::record({{"k", Value::set({})}, {"j", Value::record({})}})},
  });
  ASSERT_NE(e.data.field("input"), nullptr);
  EXPECT_EQ(*e.data.field("input"), input);
  EXPECT_EQ(e.data.request_context, (Fields{{"input", input}}));
  EXPECT_EQ(e.data.fields.size(), 3u);  // callerPrincipal, callerResource, input
  // One record serves both; the scope shares the caller's entities.
  EXPECT_EQ(e.data.field("input")->as_record(), e.data.request_context.at("input").as_record());
  EXPECT_EQ(e.scope.principal->as_entity(), e.data.field("callerPrincipal")->as_entity());
}

TEST(RequestEventTest, MemberOrderDoesNotMatterAndTheLastDuplicateWins) {
  const Event a = request("view", "", "", R"({"a": 1, "b": {"x": 1, "y": 2}})");
  const Event b = request("view", "", "", R"({"b": {"y": 2, "x": 1}, "a": 1})");
  // The first "a" is overwritten by the later 1, so c equals a.
  const Event c = request("view", "", "", R"({"a": 0, "b": {"x": 1, "y": 2}, "a": 1})");
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, c);
}

TEST(RequestEventTest, RefusedInputs) {
  struct Case {
    std::string input_json;
    std::string message;
  };
  // Values that parse but are not objects share one message; parse failures carry the reader's
  // message with line and column. Two hundred braces fail at the second one, where a key belongs,
  // before any depth limit; after {"a": the 127th bracket, at column 132, makes 128 levels, one
  // more than the deepest accepted.
  const Case cases[] = {
      {"[]", "input_json must be a JSON object"},
      {"null", "input_json must be a JSON object"},
      {R"("{}")", "input_json must be a JSON object"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"a":1e400})", "number out of range at line 1 column 10"},
      {"{\"a\":\n  [1,]}", "trailing comma at line 2 column 6"},
      {R"({"a":"\udc00"})", "invalid unicode code point at line 1 column 12"},
      {std::string(200, '{'), "key must be a string at line 1 column 2"},
      {"{\"a\":" + std::string(200, '['), "recursion limit exceeded at line 1 column 132"},
  };
  for (const Case& c : cases) {
    auto e = request_event("view", R"(User::"u")", R"(Doc::"d")", c.input_json);
    ASSERT_FALSE(e.has_value()) << c.input_json;
    EXPECT_EQ(e.error().message, c.message) << c.input_json;
  }
}

TEST(RequestEventTest, DeepestAcceptedInput) {
  // The object itself is the first level.
  const std::string deepest = "{\"a\":" + std::string(126, '[') + std::string(126, ']') + "}";
  const Event e = request("view", "", "", deepest);
  const Value* v = e.data.field("input");
  ASSERT_NE(v, nullptr);
  v = &v->as_record()->at("a");
  // Descends 125 single-element sets; the 126th array is the innermost, empty one.
  for (int level = 0; level < 125; ++level) {
    ASSERT_EQ(v->as_set()->size(), 1u);
    v = &v->as_set()->front();
  }
  EXPECT_EQ(*v, Value::set({}));
}

}  // namespace
}  // namespace quorrel::authorize
