/*
 * Tests the reader for logged values and the trace parser built on it. `parse_value_depth` reads
 * one value from text, starting at a given nesting depth. It tries, in turn, a long, a decimal, a
 * quoted string, the keywords, an entity ref, a set and a record, and otherwise keeps the raw
 * trimmed text as a string. `parse_trace` splits a trace into lines of the form `@timestamp
 * [scope(..)] [entities(..)] [request_context(..)] Path::"action"::kind(args)`. It builds one
 * `Event` per line, or returns an error prefixed with `line N:`. The scanners underneath
 * (`split_top_level`, `split_top_level_once`, `matching_paren`, `unquote`) are also checked on
 * their own.
 */
#include "src/interpreter/log_parse.h"
#include "src/interpreter/log_parse_internal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/interpreter/testing.h"

namespace quorrel::interpreter::log_parse {
namespace {

// Short builders that keep the case tables readable.
Value lng(std::int64_t n) { return Value::long_value(n); }
Value str(std::string text) { return Value::string(std::move(text)); }
Value ent(const char* type, const char* id) { return Value::entity(type, id); }

// Wraps `core` in `depth` brackets, e.g. nested_sets(2, "1") is "[[1]]", used to sit just at or
// just past the nesting limit of 128.
std::string nested_sets(int depth, const std::string& core) {
  return std::string(depth, '[') + core + std::string(depth, ']');
}

// Each text is read at depth 0 and must give exactly the value beside it.
TEST(LoggedValueTest, ReadingOrder) {
  struct Case {
    std::string text;
    Value value;
  };
  // Text that no reading accepts stays a string rather than failing. For example,
  // "9223372036854775808" overflows int64 and "1e5" has no point for a decimal, so both stay
  // strings. Only lowercase `null` is null, so "NULL" stays a string. Decimals keep their written
  // text, so ".5" and "5." are distinct values.
  const Case cases[] = {
      {"12", lng(12)},
      {"+12", lng(12)},
      {"-0", lng(0)},
      {"-9223372036854775808", lng(std::numeric_limits<std::int64_t>::min())},
      {"9223372036854775808", str("9223372036854775808")},
      {"1.5", Value::decimal("1.5")},
      {".5", Value::decimal(".5")},
      {"5.", Value::decimal("5.")},
      {"-2.5e3", Value::decimal("-2.5e3")},
      {"1.5E+10", Value::decimal("1.5E+10")},
      {"123456789012345678901234567890.5", Value::decimal("123456789012345678901234567890.5")},
      {"1e5", str("1e5")},
      {"1.2.3", str("1.2.3")},
      {"1.5e", str("1.5e")},
      {".", str(".")},
      {R"("a\tb")", str("a\tb")},
      {R"("say \"hi\"")", str("say \"hi\"")},
      {R"("")", str("")},
      {R"("\u{41}\x42")", str("AB")},
      {"abc", str("abc")},
      {R"(a\tb)", str(R"(a\tb)")},
      {"", str("")},
      {"   ", str("")},
      {"NULL", str("NULL")},
      {"null", Value::null()},
      {"true", Value::boolean(true)},
      {" false ", Value::boolean(false)},
      {R"(User::"alice")", ent("User", "alice")},
      {R"(Ns::User::"a\"b")", ent("Ns::User", "a\"b")},
      {R"(T::"say \"hi\"")", ent("T", "say \"hi\"")},
      {R"(T::"")", ent("T", "")},
      {R"(::"x")", ent("", "x")},
      {R"("x::"y")", ent("\"x", "y")},
      {R"(A::"b"::"c")", ent("A::\"b\"", "c")},
      {R"(T::"a\")", str(R"(T::"a\")")},
      {R"(T::"a"b)", str(R"(T::"a"b)")},
      {"[1, , 2]", Value::set({lng(1), lng(2)})},
      {"[ ]", Value::set({})},
      {"[1, 2", str("[1, 2")},
      {"[[1], \"a,b\", {x: [2]}]",
       Value::set({Value::set({lng(1)}), str("a,b"), Value::record({{"x", Value::set({lng(2)})}})})},
      {R"({a: 1, "b c": "x", "q\"": 2})", Value::record({{"a", lng(1)}, {"b c", str("x")}, {"q\"", lng(2)}})},
      {"{}", Value::record({})},
      {"{ a : { b : null } }", Value::record({{"a", Value::record({{"b", Value::null()}})}})},
      {"\u00a0 7 \u3000", lng(7)},
  };
  for (const Case& c : cases) {
    auto v = parse_value_depth(c.text, 0);
    // On failure the message names the input; on a mismatch `debug_string` shows what was read
    // instead.
    ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error().message;
    EXPECT_EQ(*v, c.value) << c.text << " read as " << value::debug_string(*v);
  }
}

// Errors that make the whole read fail rather than fall back to a string: duplicate record fields,
// a field without `:`, and nesting past 128.
TEST(LoggedValueTest, Errors) {
  struct Case {
    std::string text;
    std::string error;
  };
  // A record counts as one level like a set, so a record holding 128 nested sets is 129 levels and
  // fails, while 128 bare sets pass.
  const Case cases[] = {
      {"{a: 1, \"a\": 2}", "record has a duplicate field `a`"},
      {"{a}", "object field `a` missing `:`"},
      {"[1, {b: 2, b: 3}]", "record has a duplicate field `b`"},
      {"[{ x }]", "object field `x` missing `:`"},
      {nested_sets(129, "1"), "logged value nested deeper than the limit of 128"},
      {"{a: " + nested_sets(128, "1") + "}", "logged value nested deeper than the limit of 128"},
  };
  for (const Case& c : cases) {
    auto v = parse_value_depth(c.text, 0);
    ASSERT_FALSE(v.has_value()) << c.text;
    EXPECT_EQ(v.error().message, c.error) << c.text;
  }
  // The depth argument counts levels already used by the caller: starting at 128 still reads,
  // starting at 129 fails even on empty text.
  EXPECT_TRUE(parse_value_depth(nested_sets(128, "1"), 0).has_value());
  EXPECT_FALSE(parse_value_depth("", 129).has_value());
  EXPECT_TRUE(parse_value_depth("", 128).has_value());
}

// 100000 balanced brackets must stop at the depth limit with the usual message, while the same
// number of unclosed brackets falls back to a raw string.
TEST(LoggedValueTest, DeepAndLargeInputsFailCleanly) {
  // Far past the limit, and unbalanced: no crash, one message.
  auto deep = parse_value_depth(std::string(100000, '[') + std::string(100000, ']'), 0);
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message, "logged value nested deeper than the limit of 128");
  EXPECT_EQ(*parse_value_depth(std::string(100000, '['), 0), str(std::string(100000, '[')));
  // 5000 digits overflow a long and stay a string; with ".5" appended the text is a decimal, which
  // keeps its text and has no range limit here.
  std::string huge(5000, '9');
  EXPECT_EQ(*parse_value_depth(huge, 0), str(huge));
  EXPECT_EQ(*parse_value_depth(huge + ".5", 0), Value::decimal(huge + ".5"));
}

// Arguments are split at top-level commas and empty pieces are skipped. Keys are compared as
// written, so the quoted key `"a"` keeps its quotes and does not clash with `a`. A key with
// nothing after `:` gets the empty string, and bare words inside a set read as strings.
TEST(LoggedValueTest, ArgumentLists) {
  auto args = parse_args(R"(a: 1, "a": 2, b: [x, y],, c:)");
  ASSERT_TRUE(args.has_value()) << args.error().message;
  EXPECT_EQ(*args, (Fields{{"a", lng(1)}, {"\"a\"", lng(2)}, {"b", Value::set({str("x"), str("y")})}, {"c", str("")}}));
  EXPECT_EQ(parse_args("").value(), Fields{});
  EXPECT_EQ(parse_args("x").error().message, "argument `x` missing `:`");
  EXPECT_EQ(parse_args("a: 1, a: 2").error().message, "duplicate field `a`");
  EXPECT_EQ(parse_args("a: 1, a: {b}").error().message, "object field `b` missing `:`");
}

// `split_top_level` cuts at commas outside quotes and brackets and keeps surrounding spaces. Empty
// input gives one empty piece, and a trailing comma gives a trailing empty piece.
TEST(LoggedValueTest, Scanners) {
  using Pieces = std::vector<std::string_view>;
  EXPECT_EQ(split_top_level(R"(a, "b,c", [d, e])"), (Pieces{"a", R"( "b,c")", " [d, e]"}));
  EXPECT_EQ(split_top_level(""), Pieces{""});
  EXPECT_EQ(split_top_level("a,"), (Pieces{"a", ""}));
  EXPECT_EQ(split_top_level(R"("a\",b",c)"), (Pieces{R"("a\",b")", "c"}));
  // A closer at depth 0 stops the splitting until an opener balances it.
  EXPECT_EQ(split_top_level("a],b,[c,d"), (Pieces{"a],b,[c", "d"}));
  // Here the closer `]` never gets balanced before the end, so no comma is split and the whole
  // text is one piece.
  EXPECT_EQ(split_top_level("a],b,[c],d"), Pieces{"a],b,[c],d"});

  // `split_top_level_once` cuts at the first colon outside quotes and brackets. A quoted colon is
  // skipped, and text with no such colon gives nullopt.
  auto once = split_top_level_once(R"("a:b": {c: d})");
  ASSERT_TRUE(once.has_value());
  EXPECT_EQ(once->first, R"("a:b")");
  EXPECT_EQ(once->second, " {c: d}");
  EXPECT_FALSE(split_top_level_once("").has_value());
  EXPECT_FALSE(split_top_level_once("[a: b]").has_value());

  // Returns the index of the first `)` that closes past the starting level: in "a(b)c) d)" the
  // pair at 1 and 3 balances, so the answer is 5. Parentheses inside quotes are skipped.
  EXPECT_EQ(matching_paren("a(b)c) d)"), 5u);
  EXPECT_EQ(matching_paren(R"x(")" ) ))x"), 4u);
  EXPECT_EQ(matching_paren("(("), std::nullopt);
  EXPECT_EQ(matching_paren(R"("\)"), std::nullopt);

  // `unquote` trims spaces, strips the quotes and unescapes; text without quotes comes back
  // unchanged.
  EXPECT_EQ(unquote(R"(  "a\"" )"), "a\"");
  EXPECT_EQ(unquote("plain"), "plain");
}

// One line with every section. Entities are keyed by their uid text, and the head
// `App::Action::"view"::request` splits into path, quoted action and kind. `0.5` reads as a
// decimal.
TEST(TraceTest, ExampleLineFieldByField) {
  auto events = parse_trace(
      R"(@12 scope(principal: User::"alice", resource: Doc::"d1") entities(User::"alice": {dept: "eng"} in [Group::"g"]) request_context(channel: "web") App::Action::"view"::request(doc: Doc::"d1", size: 3, ratio: 0.5))");
  ASSERT_TRUE(events.has_value()) << events.error().message;
  ASSERT_EQ(events->size(), 1u);
  const Event& e = events->front();
  EXPECT_EQ(e.timestamp, 12);
  EXPECT_EQ(e.data.action_path(), (std::vector<std::string>{"App", "Action"}));
  EXPECT_EQ(e.data.action(), "view");
  EXPECT_EQ(e.data.kind(), "request");
  EXPECT_EQ(e.data.fields, (Fields{{"doc", ent("Doc", "d1")}, {"size", lng(3)}, {"ratio", Value::decimal("0.5")}}));
  ASSERT_EQ(e.data.entities.size(), 1u);
  const EntityRecord& alice = e.data.entities.at(R"(User::"alice")");
  EXPECT_EQ(alice.attrs, (Fields{{"dept", str("eng")}}));
  EXPECT_EQ(alice.parents, std::vector<Value>{ent("Group", "g")});
  EXPECT_EQ(e.data.request_context, (Fields{{"channel", str("web")}}));
  EXPECT_EQ(e.scope.principal, ent("User", "alice"));
  EXPECT_EQ(e.scope.resource, ent("Doc", "d1"));
}

// A byte-order mark, blank lines and CRLF endings produce no events. Repeated and negative
// timestamps are accepted, and text after the closing `)` of an event is ignored.
TEST(TraceTest, Lines) {
  EXPECT_EQ(parse_trace("")->size(), 0u);
  EXPECT_EQ(parse_trace("\xEF\xBB\xBF")->size(), 0u);
  EXPECT_EQ(parse_trace("\n  \r\n\t\n")->size(), 0u);

  auto events = parse_trace("\xEF\xBB\xBF@5 A::\"x\"::k()\r\n\n@5 A::\"y\"::k(a: 1) trailing\n@-3 A::\"z\"::k()\n");
  ASSERT_TRUE(events.has_value()) << events.error().message;
  ASSERT_EQ(events->size(), 3u);
  EXPECT_EQ((*events)[0].timestamp, 5);
  EXPECT_EQ((*events)[1].timestamp, 5);
  EXPECT_EQ((*events)[1].data.fields, (Fields{{"a", lng(1)}}));
  EXPECT_EQ((*events)[2].timestamp, -3);
  EXPECT_EQ((*events)[2].data.action(), "z");
}

// The kind may itself contain `::` and inner spaces, and spaces around each part are trimmed.
// Empty path segments are kept, so `A::::"x"` has path {"A", ""}.
TEST(TraceTest, HeadsSectionsAndScope) {
  struct Case {
    std::string line;
    std::vector<std::string> path;
    std::string action;
    std::string kind;
  };
  const Case cases[] = {
      {R"(@1 Action::"a\"b"::request())", {"Action"}, "a\"b", "request"},
      {R"(@1 Ns::Action::"x"::req::sub())", {"Ns", "Action"}, "x", "req::sub"},
      {R"(@1 ::"x"::k())", {""}, "x", "k"},
      {R"(@1 A::::"x"::k())", {"A", ""}, "x", "k"},
      {R"(@1 A::"x" ::  k k ())", {"A"}, "x", "k k"},
  };
  for (const Case& c : cases) {
    auto events = parse_trace(c.line);
    ASSERT_TRUE(events.has_value()) << c.line << ": " << events.error().message;
    const EventData& d = events->front().data;
    EXPECT_EQ(d.action_path(), c.path) << c.line;
    EXPECT_EQ(d.action(), c.action) << c.line;
    EXPECT_EQ(d.kind(), c.kind) << c.line;
  }

  // Scope keys other than principal and resource are ignored, and the principal may be any value,
  // not only an entity.
  auto scoped = parse_trace("@1 scope(principal: 5, other: x) A::\"x\"::k()");
  ASSERT_TRUE(scoped.has_value());
  EXPECT_EQ(scoped->front().scope.principal, lng(5));
  EXPECT_EQ(scoped->front().scope.resource, std::nullopt);

  // The scope section ends at the first ")", even inside quotes; the rest of
  // the line is read from after it.
  auto cut = parse_trace(R"(@1 scope(principal: User::"a)b") A::"x"::k())");
  ASSERT_TRUE(cut.has_value()) << cut.error().message;
  // The cut leaves `User::"a` with no closing quote, which is not an entity ref, so it falls back
  // to a string.
  EXPECT_EQ(cut->front().scope.principal, str(R"(User::"a)"));
  EXPECT_EQ(cut->front().data.action_path(), std::vector<std::string>{R"(b") A)"});

  // Empty entries between commas are skipped, `in []` gives no parents, and a key's escapes stay
  // in its map key.
  auto entities = parse_trace(
      R"(@1 entities(User::"a": {} , User::"b": {x: 1} in [], , Ns::G::"q\"": {} in [User::"a", User::"b"]) A::"x"::k())");
  ASSERT_TRUE(entities.has_value()) << entities.error().message;
  const auto& records = entities->front().data.entities;
  ASSERT_EQ(records.size(), 3u);
  EXPECT_TRUE(records.at(R"(User::"a")").parents.empty());
  EXPECT_EQ(records.at(R"(User::"b")").attrs, (Fields{{"x", lng(1)}}));
  EXPECT_EQ(records.at(R"(Ns::G::"q\"")").parents, (std::vector<Value>{ent("User", "a"), ent("User", "b")}));
}

// Equal values read within one line share one node, compared here by record pointer. This holds
// even when a record lists its fields in another order, and for the principal and
// `callerPrincipal`. Values that differ anywhere get their own nodes.
TEST(TraceTest, EqualValuesOfOneLineShareTheirNodes) {
  auto events = parse_trace(
      R"(@1 scope(principal: User::"u", resource: Doc::"d") request_context(input: {a: [1], b: 1.5}, x: {y: 1}) )"
      R"(A::"v"::request(callerPrincipal: User::"u", callerResource: Doc::"e", input: {b: 1.5, a: [1]}, x: {y: 2}))");
  ASSERT_TRUE(events.has_value()) << events.error().message;
  const Event& e = events->front();
  EXPECT_EQ(e.data.field("input")->as_record(), e.data.request_context.at("input").as_record());
  EXPECT_NE(e.data.field("x")->as_record(), e.data.request_context.at("x").as_record());
  EXPECT_EQ(e.scope.principal->as_entity(), e.data.field("callerPrincipal")->as_entity());
  EXPECT_NE(e.scope.resource->as_entity(), e.data.field("callerResource")->as_entity());
  EXPECT_EQ(*e.scope.resource, ent("Doc", "d"));
  EXPECT_EQ(*e.data.field("callerResource"), ent("Doc", "e"));

  // Equal in the domain but written differently: kept apart.
  auto decimals = parse_trace(R"(@1 request_context(d: {v: 1.5}) A::"v"::k(d: {v: 1.50}))");
  ASSERT_TRUE(decimals.has_value()) << decimals.error().message;
  EXPECT_EQ(*decimals->front().data.field("d"), Value::record({{"v", Value::decimal("1.50")}}));
  EXPECT_EQ(decimals->front().data.request_context.at("d"), Value::record({{"v", Value::decimal("1.5")}}));
}

TEST(TraceTest, QuotedTextReadsBackWhatTheSystemWrites) {
  // The uid text the system prints for an id with quotes reads back as the
  // same entity, in every place the trace holds an entity or a name.
  Value tricky = ent("T", "say \"hi\"");
  // The uid text built by the value layer's escaper is used verbatim as scope, entities key,
  // parent and argument, and must read back to `tricky` in each place.
  std::string uid = *value::value_uid_string(tricky);
  auto events = parse_trace("@1 scope(principal: " + uid + ") entities(" + uid + R"(: {"q\"": 1} in [)" + uid +
                            "]) A::\"x\"::k(a: \"say \\\"hi\\\"\", e: " + uid + ")");
  ASSERT_TRUE(events.has_value()) << events.error().message;
  const Event& e = events->front();
  EXPECT_EQ(e.scope.principal, tricky);
  EXPECT_EQ(e.data.fields.at("a"), str("say \"hi\""));
  EXPECT_EQ(e.data.fields.at("e"), tricky);
  const EntityRecord& record = e.data.entities.at(uid);
  EXPECT_EQ(record.attrs, (Fields{{"q\"", lng(1)}}));
  EXPECT_EQ(record.parents, std::vector<Value>{tricky});
}

// Each malformed line gives exactly one message, prefixed with the 1-based line number counting
// blank lines. When several parts are wrong, the first failure in reading order wins.
TEST(TraceTest, Messages) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"A::\"x\"::k()", "line 1: timepoint must start with `@`"},
      {"@5", "line 1: expected whitespace after timestamp"},
      {"\n\n@5   ", "line 3: expected whitespace after timestamp"},
      {"@ 5 A::\"x\"::k()", "line 1: bad timestamp ``"},
      {"@9223372036854775808 A::\"x\"::k()", "line 1: bad timestamp `9223372036854775808`"},
      {"@1x A::\"x\"::k()", "line 1: bad timestamp `1x`"},
      {"@1 scope(principal: 1 A::\"x\"::k(", "line 1: scope missing `)`"},
      {"@1 entities(User::\"a\": {} A::\"x\"::k(", "line 1: entities missing `)`"},
      {"@1 entities(User::\"a\") A::\"x\"::k()",
       "line 1: entities entry `User::\"a\"` missing an attribute record `{ ... }`"},
      {"@1 entities(User::\"a\" {}) A::\"x\"::k()", "line 1: entities entry `User::\"a\" {}` missing `:` before `{`"},
      {"@1 entities(User::\"a\": {x: \"}\" 1]) A::\"x\"::k()",
       "line 1: entities entry `User::\"a\": {x: \"}\" 1]` has an unterminated `{ ... }`"},
      {"@1 entities(User::\"a\": {} of [G::\"g\"]) A::\"x\"::k()",
       "line 1: entities entry `User::\"a\"` has trailing text after its record; expected `in "
       "[ ... ]`, found `of [G::\"g\"]`"},
      {"@1 entities(User::\"a\": {} in G::\"g\") A::\"x\"::k()",
       "line 1: entities entry `User::\"a\"` parents must be a bracketed list `in [ ... ]`, "
       "found `G::\"g\"`"},
      {"@1 entities(User::\"a\": {} in [G::\"g\", 5]) A::\"x\"::k()",
       "line 1: entities entry `User::\"a\"` parent `5` is not an entity ref `Ns::Type::\"id\"`"},
      {"@1 entities(alice: {}) A::\"x\"::k()",
       "line 1: entities entry `alice` key is not an entity ref `Ns::Type::\"id\"`"},
      {"@1 entities(User::\"a\": {}, User::\"a\": {x: 1}) A::\"x\"::k()",
       "line 1: entities envelope has a duplicate uid `User::\"a\"`"},
      {"@1 request_context(a: (1) A::\"x\"::k()", "line 1: request_context missing `)`"},
      {"@1 A::\"x\"::k", "line 1: event missing `(`"},
      {"@1 A::\"x\"::k(", "line 1: event missing `)`"},
      {"@1 ) A::\"x\"::k(", "line 1: event group `(` and `)` are out of order"},
      {"@1 view::k()", "line 1: event head `view::k` is missing a quoted action id"},
      {"@1 A::\"x\\\"::k()", "line 1: event head `A::\"x\\\"::k` has an unterminated action id"},
      {"@1 A::\"x\"::k()\n@2 A::\"x\"()", "line 2: event head `A::\"x\"` is missing a `::kind` segment"},
      {"@1 A::\"x\"::  ()", "line 1: event head `A::\"x\"::` is missing a `::kind` segment"},
      {"@1 A::\"x\" k()", "line 1: event head `A::\"x\" k` is missing a `::kind` segment"},
      // Argument and value messages, prefixed the same way.
      {"@1 A::\"x\"::k(x)", "line 1: argument `x` missing `:`"},
      {"@1 A::\"x\"::k(a: 1, a: 2)", "line 1: duplicate field `a`"},
      {"\n\n@1 entities(User::\"a\": {a}) A::\"x\"::k()", "line 3: object field `a` missing `:`"},
      {"@1 request_context(r: {a: 1, \"a\": 2}) A::\"x\"::k()", "line 1: record has a duplicate field `a`"},
      {"@1 A::\"x\"::k(a: " + nested_sets(129, "1") + ")", "line 1: logged value nested deeper than the limit of 128"},
      // Sections out of order are not recognised.
      {"@1 entities() scope(principal: 1) A::\"x\"::k()", "line 1: event head `scope` is missing a quoted action id"},
      // The head's errors come before those of the arguments.
      {"@1 view::k(x)", "line 1: event head `view::k` is missing a quoted action id"},
      // The record is read before the parents, the parents before the key.
      {"@1 entities(alice: {a} in [5]) A::\"x\"::k()", "line 1: object field `a` missing `:`"},
      {"@1 entities(alice: {} in [5]) A::\"x\"::k()",
       "line 1: entities entry `alice` parent `5` is not an entity ref `Ns::Type::\"id\"`"},
  };
  for (const Case& c : cases) {
    auto events = parse_trace(c.text);
    ASSERT_FALSE(events.has_value()) << c.text;
    EXPECT_EQ(events.error().message, c.error) << c.text;
  }
}

// Truncated, invalid-UTF-8 and very long inputs must either parse or fail with a `line `-prefixed
// message; none may crash.
TEST(TraceTest, MalformedInputNeverCrashes) {
  const std::string inputs[] = {
      "@",
      "@\xff\xfe",
      "@1 \xff(",
      "@1 entities(\"",
      "@1 entities(x: {\"\\",
      "@1 entities(x: {\\",
      "@1 scope(",
      "@1 A::\"",
      "@1 A::\"\\",
      "@1 (((((((((",
      "@1 A::\"x\"::k(a: \"\\)",
      "@1 A::\"x\"::k(" + std::string(200000, '{') + ")",
      "@1 A::\"x\"::k(a: " + std::string(200000, '"') + ")",
      std::string(1000, '\n') + "@1 A::\"x\"::k(a: ::\"::\"::\"::\"\\\")",
  };
  for (const std::string& text : inputs) {
    auto events = parse_trace(text);
    if (!events) {
      EXPECT_TRUE(events.error().message.starts_with("line ")) << events.error().message;
    }
  }
}

}  // namespace
}  // namespace quorrel::interpreter::log_parse
