/*
 * Tests the event-schema reader end to end. Grammar acceptance and tree shape are checked through
 * the PEG runtime directly. The builder's checks are run through parse_event_schema, comparing
 * exact error texts, parsed fields, pins, spans and the record nesting limit. The helpers wrap,
 * shape and named only build texts and inspect results, and every test parses its own text, so
 * tests share no state. The default schema is checked twice: as fixed bytes and as its parsed
 * declarations. A random-token run then checks that arbitrary texts yield either a schema or a
 * message.
 */
#include "src/event_schema/parse.h"

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/peg/parser.h"
#include "src/event_schema/default_event_schema.h"

namespace quorrel::event_schema {
namespace {

using parse::parse_event_schema;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Puts a field list inside a minimal non-decision declaration with binder `A` and kind `k`, so any
// selector argument must be `A` for the builder to accept it; e.g. wrap("x: String") gives "event
// <A>::k { x: String }".
std::string wrap(const std::string& fields) { return "event <A>::k { " + fields + " }"; }

// Rule names of a parse tree, nested: `rule(child child)`.
std::string shape(peg::NodeRef node) {
  // Rendered depth-first from rule ids through the grammar's names. A leaf prints only its bare
  // rule name, as kw_event does in the expected tree below, which also holds no WHITESPACE or
  // COMMENT nodes.
  std::string out = parse::grammar().name_id(node.rule_id());
  if (node.child_count() == 0) return out;
  out += "(";
  for (std::size_t i = 0; i < node.child_count(); ++i) {
    if (i > 0) out += " ";
    out += shape(node.child(i));
  }
  return out + ")";
}

// std::get throws std::bad_variant_access when the field is a spread, so an index that lands on
// the wrong kind of field fails the test loudly.
const FieldSpec::Named& named(const FieldSpec& field) { return std::get<FieldSpec::Named>(field.kind); }

TEST(EventSchemaGrammar, ParseTreeShape) {
  std::string text = "decision event <A>::request { ...inputs(A), pin p: String = context.x }";
  // Parses straight through the runtime from schema_entry, without the builder, so only grammar
  // structure is checked here; the root ends in EOI after the single declaration.
  auto tree = peg::parse(parse::grammar(), parse::Rule::schema_entry, text);
  ASSERT_TRUE(tree.has_value());
  EXPECT_EQ(shape(tree->root()),
            "schema_entry(event_decl(decision_marker(kw_decision) kw_event binder(ident) "
            "event_kind(ident) field_list(field(spread(selector(sel_inputs) binder_ref(ident))) "
            "field(named_field(pin_marker(kw_pin) ident type_expr(concrete_type(ident)) "
            "pin_rhs(pin_context(ident)))))) EOI)");
}

TEST(EventSchemaGrammar, AcceptsAndRejects) {
  struct Case {
    std::string text;
    bool accepted;
  };
  // Grammar-level cases. Keywords need exact case and a word boundary. The time unit is a single
  // letter, and `w` or a word like `hours` fails. max_window may appear only once and only before
  // declarations. `...` is one token. Identifiers are ASCII only. Keywords may still serve as
  // field names and type names, and one trailing comma is allowed.
  const std::vector<Case> cases = {
      {"", true},
      {"  // only a comment", true},
      {"decision event <A>::request {}", true},
      {"event<A>::x{}", true},
      {"eventx <A>::x {}", false},
      {"Event <A>::x {}", false},
      {"max_window = 24 h", true},
      {"max_window = -1h", false},
      {"max_window = 1.5h", false},
      {"max_window = 24hours", false},
      {"max_window = 24 w", false},
      {"event <A>::x {} max_window = 1h", false},
      {"max_window = 1h max_window = 2h", false},
      {wrap("pin callerPrincipal: principalType(A) = principal"), true},
      {wrap("pin x: String = context . input . x"), true},
      {wrap("pin x: String = context"), false},
      {wrap("x: String = other.y"), false},
      {wrap("x: principalTypeX(A)"), false},
      {wrap("...inputs(A)"), true},
      {wrap("... inputs ( A )"), true},
      {wrap(". . .inputs(A)"), false},
      {wrap("a: String, b: {},"), true},
      {wrap("a: String,,"), false},
      {wrap("prénom: String"), false},
      {wrap("event: event, inputs: inputs, context: decision"), true},
      {"event <A>::k { a: String } // trailing comment without newline", true},
      {"event <A>::k { a: String // comment\n, b: Long }", true},
  };
  for (const Case& c : cases) {
    auto schema = parse_event_schema(c.text);
    EXPECT_EQ(schema.has_value(), c.accepted) << c.text;
    // The `!schema` guard keeps a case that wrongly parsed from calling error() on a value; only
    // real rejections are checked for the prefix.
    if (!c.accepted && !schema) {
      EXPECT_THAT(schema.error().message, StartsWith("event schema parse error: ")) << c.text;
    }
  }
}

TEST(EventSchemaGrammar, ErrorTextNamesRulesAndPosition) {
  auto schema = parse_event_schema("event <A>::k {\n  x String\n}");
  ASSERT_FALSE(schema.has_value());
  EXPECT_THAT(schema.error().message, StartsWith("event schema parse error: "));
  EXPECT_THAT(schema.error().message, HasSubstr("line 2"));
  EXPECT_THAT(schema.error().message, HasSubstr("column"));
}

TEST(EventSchemaBuilder, EmptyTextsDeclareNothing) {
  // Whitespace and comments alone give an empty schema with no max_window, not an error.
  for (const char* text : {"", "// c", "  \n\t// a\n// b"}) {
    auto schema = parse_event_schema(text);
    ASSERT_TRUE(schema.has_value()) << text;
    EXPECT_TRUE(schema->events.empty());
    EXPECT_FALSE(schema->max_window.has_value());
  }
}

TEST(EventSchemaBuilder, MaxWindow) {
  struct Case {
    const char* text;
    std::int64_t value;  // 0: the text fails with `message`
    TimeUnit unit;
    const char* message;
  };
  const char* zero =
      "max_window must be greater than zero; a zero window would forbid every temporal `within` "
      "clause. Omit `max_window` to use the default cap, or set a positive interval like "
      "`max_window = 24h`";
  // Leading zeros are dropped, so 007h gives 7. 9223372036854775807 (the int64 maximum) is the
  // largest accepted amount, and one more is out of range. Zero is rejected after parsing, with or
  // without leading zeros. A 29-digit amount that is mostly zeros still gives 1, so range depends
  // on the value, not the digit count.
  const std::vector<Case> cases = {
      {"max_window = 007h", 7, TimeUnit::Hours, nullptr},
      {"max_window=24 m", 24, TimeUnit::Minutes, nullptr},
      {"max_window = 3d", 3, TimeUnit::Days, nullptr},
      {"max_window = 9223372036854775807s", 9223372036854775807, TimeUnit::Seconds, nullptr},
      {"max_window = 0h", 0, TimeUnit::Seconds, zero},
      {"max_window = 000s", 0, TimeUnit::Seconds, zero},
      {"max_window = 9223372036854775808s", 0, TimeUnit::Seconds,
       "max_window amount `9223372036854775808` is out of range"},
      {"max_window = 00000000000000000000000000001h", 1, TimeUnit::Hours, nullptr},
      {"max_window = 99999999999999999999999999d", 0, TimeUnit::Seconds,
       "max_window amount `99999999999999999999999999` is out of range"},
  };
  for (const Case& c : cases) {
    auto schema = parse_event_schema(c.text);
    // The full message is compared. These messages carry no parse-error prefix, unlike the grammar
    // failures above.
    if (c.message != nullptr) {
      ASSERT_FALSE(schema.has_value()) << c.text;
      EXPECT_EQ(schema.error().message, c.message);
      continue;
    }
    // The streamed error() is evaluated only when the assertion fails, that is only when there is
    // no value, so it is never read from a successful result.
    ASSERT_TRUE(schema.has_value()) << c.text << ": " << schema.error().message;
    ASSERT_TRUE(schema->max_window.has_value());
    EXPECT_EQ(schema->max_window->value, c.value) << c.text;
    EXPECT_EQ(schema->max_window->unit, c.unit) << c.text;
  }
}

TEST(EventSchemaBuilder, FieldMessages) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Selector arguments must match the binder exactly, so lowercase `a` fails, and this holds even
  // inside nested records. An empty record cannot be pinned. A `= value` without `pin` fails
  // whether its source is principal or context. A `pin` without a value also fails.
  const std::vector<Case> cases = {
      {wrap("...outputs(B)"),
       "in spread: selector argument `B` does not name the declared action binder `A` (write "
       "`A`)"},
      {wrap("p: principalType(B)"),
       "in field type: selector argument `B` does not name the declared action binder `A` (write "
       "`A`)"},
      {wrap("r: { s: { ...inputs(a) } }"),
       "in spread: selector argument `a` does not name the declared action binder `A` (write "
       "`A`)"},
      {wrap("pin r: {} = principal"),
       "field `r` is a record group and cannot be pinned; pin a leaf field inside it instead"},
      {wrap("x: String = principal"),
       "field `x` has a `= context.<...>` value but is not marked `pin`; write `pin x: <type> = "
       "\u2026`"},
      {wrap("x: String = context.a"),
       "field `x` has a `= context.<...>` value but is not marked `pin`; write `pin x: <type> = "
       "\u2026`"},
      {wrap("pin x: String"), "pinned field `x` is missing its pin value; write `pin x: <type> = context.<...>`"},
      // The first failure in text order wins; a nested field fails before its
      // enclosing field's own pin checks.
      {wrap("a: String = principal, ...inputs(B)"),
       "field `a` has a `= context.<...>` value but is not marked `pin`; write `pin a: <type> = "
       "\u2026`"},
      {wrap("pin r: { ...outputs(B) } = principal"),
       "in spread: selector argument `B` does not name the declared action binder `A` (write "
       "`A`)"},
  };
  // Every case must fail, and the whole message is compared rather than a prefix.
  for (const Case& c : cases) {
    auto schema = parse_event_schema(c.text);
    ASSERT_FALSE(schema.has_value()) << c.text;
    EXPECT_EQ(schema.error().message, c.message) << c.text;
  }
}

TEST(EventSchemaBuilder, FieldsAndPins) {
  // `pin` also works as a plain field name: `pin: String` is an unpinned field named pin, and `pin
  // pin: ...` is a pinned one. Selector types such as inputs(B) may be pinned at this stage, and
  // the trailing comma is accepted.
  auto schema = parse_event_schema(
      "event <B>::k {\n"
      "  pin: String,\n"
      "  pin pin: String = principal,\n"
      "  pin c: String = context . input . x,\n"
      "  pin r: resourceType(B) = resource.owner,\n"
      "  pin i: inputs(B) = principal,\n"
      "  ...principalType(B),\n"
      "  t: Ns::Ty,\n"
      "  rec: { a: Long, inner: {} },\n"
      "}\n");
  ASSERT_TRUE(schema.has_value()) << schema.error().message;
  ASSERT_EQ(schema->events.size(), 1u);
  const EventDecl& decl = schema->events[0];
  EXPECT_EQ(decl.binder, "B");
  EXPECT_EQ(decl.kind, "k");
  EXPECT_FALSE(decl.decision);
  // Eight entries, because the spread counts as one field and rec's two inner fields stay inside
  // its record type.
  ASSERT_EQ(decl.fields.size(), 8u);

  EXPECT_EQ(named(decl.fields[0]).name, "pin");
  EXPECT_FALSE(named(decl.fields[0]).pin.has_value());

  EXPECT_EQ(named(decl.fields[1]).name, "pin");
  ASSERT_TRUE(named(decl.fields[1]).pin.has_value());
  // A scope pin keeps its whole path including the root word, as in `principal` or
  // `resource.owner`. A context pin drops `context` and keeps the rest. Spaces around the dots are
  // ignored.
  EXPECT_EQ(named(decl.fields[1]).pin->path, std::vector<std::string>{"principal"});
  EXPECT_FALSE(named(decl.fields[1]).pin->is_context);

  const PinValue& context_pin = *named(decl.fields[2]).pin;
  EXPECT_EQ(context_pin.path, (std::vector<std::string>{"input", "x"}));
  EXPECT_TRUE(context_pin.is_context);

  const FieldSpec::Named& r = named(decl.fields[3]);
  EXPECT_EQ(r.pin->path, (std::vector<std::string>{"resource", "owner"}));
  EXPECT_EQ(r.ty, TypeExpr{TypeExpr::Selector{Selector::ResourceType}});

  // Accepted here; derivation refuses both.
  EXPECT_EQ(named(decl.fields[4]).ty, TypeExpr{TypeExpr::Selector{Selector::Inputs}});
  EXPECT_EQ(std::get<FieldSpec::Spread>(decl.fields[5].kind).selector, Selector::PrincipalType);

  // A qualified name splits into its path segments: `Ns::Ty` gives {"Ns", "Ty"}.
  EXPECT_EQ(named(decl.fields[6]).ty, (TypeExpr{TypeExpr::Concrete{std::vector<std::string>{"Ns", "Ty"}}}));
  const auto& rec = std::get<TypeExpr::Record>(named(decl.fields[7]).ty.kind);
  ASSERT_EQ(rec.fields.size(), 2u);
  EXPECT_EQ(named(rec.fields[0]).name, "a");
  // An empty `{}` becomes a Record with no fields.
  EXPECT_EQ(named(rec.fields[1]).ty, TypeExpr{TypeExpr::Record{}});
}

TEST(EventSchemaBuilder, SpansCountFromAfterTheByteOrderMark) {
  const std::string text = "event <A>::k { pin x: String = context.a.b, y: Long }";
  auto plain = parse_event_schema(text);
  // The three mark bytes are dropped before parsing, so the two results compare equal, spans
  // included.
  auto marked = parse_event_schema("\xEF\xBB\xBF" + text);
  ASSERT_TRUE(plain.has_value());
  ASSERT_TRUE(marked.has_value());
  EXPECT_EQ(*plain, *marked);
  const EventDecl& decl = plain->events[0];
  // Spans are half-open byte ranges, so the declaration covers [0, text.size()).
  EXPECT_EQ(decl.span, (Span{0, text.size()}));
  const PinValue& pin = *named(decl.fields[0]).pin;
  // A pin's span starts at its `=`. A field's span starts at its `pin` marker. Both end after the
  // last path segment.
  EXPECT_EQ(text.substr(pin.span.start, pin.span.end - pin.span.start), "= context.a.b");
  EXPECT_EQ(text.substr(decl.fields[0].span.start, decl.fields[0].span.end - decl.fields[0].span.start),
            "pin x: String = context.a.b");
  // Two bytes of a mark are not dropped, and do not parse.
  EXPECT_FALSE(parse_event_schema("\xEF\xBB").has_value());
}

TEST(EventSchemaBuilder, RepeatsAndBindersAreAcceptedPerDeclaration) {
  // A repeated field `x` within one declaration and a repeated kind `k` across two declarations
  // are both accepted. Each declaration checks selectors against its own binder, so `Other` is
  // valid only in the second.
  auto schema = parse_event_schema(
      "decision event <A>::k { x: String, x: Long, ...inputs(A) }\n"
      "decision event <Other>::k { ...outputs(Other), p: resourceType(Other) }\n");
  ASSERT_TRUE(schema.has_value()) << schema.error().message;
  ASSERT_EQ(schema->events.size(), 2u);
  EXPECT_EQ(schema->events[1].binder, "Other");
  EXPECT_TRUE(schema->events[0].decision && schema->events[1].decision);
  // clone must give a vector equal to the original, element for element.
  EXPECT_EQ(EventDecl::clone(schema->events), schema->events);
}

// Nests `levels` record fields, each named f, around one leaf; e.g. levels 2 gives "event <A>::k {
// f: { f: { leaf: String } } }".
std::string nested_records(std::size_t levels) {
  std::string text = "event <A>::k { ";
  for (std::size_t i = 0; i < levels; ++i) text += "f: { ";
  text += "leaf: String";
  for (std::size_t i = 0; i < levels; ++i) text += " }";
  return text + " }";
}

TEST(EventSchemaBuilder, RecordNestingLimit) {
  // 256 is the deepest nesting accepted. The walk follows the first field of each level, counting
  // Record types until it reaches the leaf's String type.
  for (std::size_t levels : {10u, 256u}) {
    auto schema = parse_event_schema(nested_records(levels));
    ASSERT_TRUE(schema.has_value()) << levels << ": " << schema.error().message;
    const std::vector<FieldSpec>* fields = &schema->events[0].fields;
    std::size_t depth = 0;
    while (const auto* rec = std::get_if<TypeExpr::Record>(&named(fields->front()).ty.kind)) {
      fields = &rec->fields;
      ++depth;
    }
    EXPECT_EQ(depth, levels);
  }
  const std::string too_deep = "event schema parse error: record types nested deeper than 256 levels";
  // Both 257 and 100000 levels fail with the same depth message, which carries the parse-error
  // prefix.
  for (std::size_t levels : {257u, 100000u}) {
    auto schema = parse_event_schema(nested_records(levels));
    ASSERT_FALSE(schema.has_value());
    EXPECT_EQ(schema.error().message, too_deep);
  }
  // Unbalanced and commented-out braces.
  EXPECT_EQ(parse_event_schema(std::string(300000, '{')).error().message, too_deep);
  EXPECT_TRUE(parse_event_schema("// " + std::string(1000, '{') + "\nevent <A>::k {}").has_value());
}

TEST(DefaultEventSchema, BytesArePinned) {
  // The default schema is fixed byte for byte: size, line count, trailing newline, a hash and two
  // quoted passages must all match, so any edit to it must update these values.
  const std::string_view text = DEFAULT_EVENT_SCHEMA;
  EXPECT_EQ(text.size(), 929u);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 31);
  EXPECT_EQ(text.back(), '\n');
  // FNV-1a over the bytes.
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 0x100000001b3ull;
  }
  EXPECT_EQ(hash, 0xd2c23832fd7eea2eull);
  EXPECT_TRUE(text.starts_with("// Pinned event schema (DEFAULT).\n//\n"));
  // The em dash is matched as its UTF-8 bytes within the text.
  EXPECT_NE(text.find("request's principal \u2014 events from other principals are invisible.\n"),
            std::string_view::npos);
}

TEST(DefaultEventSchema, ParsesToThreeDeclarations) {
  auto schema = parse_event_schema(DEFAULT_EVENT_SCHEMA);
  ASSERT_TRUE(schema.has_value()) << schema.error().message;
  EXPECT_FALSE(schema->max_window.has_value());
  ASSERT_EQ(schema->events.size(), 3u);
  const std::vector<std::string> kinds = {"request", "response", "error"};
  // Each declaration opens with its spreads: inputs for request and error, inputs then outputs for
  // response. Exactly four named fields follow, so the named fields start at index n.
  const std::vector<std::vector<Selector>> spreads = {
      {Selector::Inputs}, {Selector::Inputs, Selector::Outputs}, {Selector::Inputs}};
  for (std::size_t i = 0; i < 3; ++i) {
    const EventDecl& decl = schema->events[i];
    EXPECT_EQ(decl.binder, "A");
    EXPECT_EQ(decl.kind, kinds[i]);
    EXPECT_EQ(decl.decision, i == 0);
    const std::size_t n = spreads[i].size();
    ASSERT_EQ(decl.fields.size(), n + 4);
    for (std::size_t s = 0; s < n; ++s) {
      EXPECT_EQ(std::get<FieldSpec::Spread>(decl.fields[s].kind).selector, spreads[i][s]);
    }
    const FieldSpec::Named& caller = named(decl.fields[n]);
    EXPECT_EQ(caller.name, "callerPrincipal");
    // The span is copied from the result itself, so only the path {"principal"} and is_context ==
    // false are really compared.
    EXPECT_EQ(caller.pin, (PinValue{{"principal"}, false, caller.pin->span}));
    EXPECT_EQ(caller.ty, TypeExpr{TypeExpr::Selector{Selector::PrincipalType}});
    const FieldSpec::Named& resource = named(decl.fields[n + 1]);
    EXPECT_EQ(resource.name, "callerResource");
    // callerResource has a selector type but no pin, unlike callerPrincipal.
    EXPECT_FALSE(resource.pin.has_value());
    EXPECT_EQ(resource.ty, TypeExpr{TypeExpr::Selector{Selector::ResourceType}});
    for (std::size_t k = 2; k < 4; ++k) {
      const FieldSpec::Named& f = named(decl.fields[n + k]);
      EXPECT_EQ(f.name, k == 2 ? "requestId" : "sessionId");
      EXPECT_EQ(f.ty, TypeExpr{TypeExpr::Concrete{std::vector<std::string>{"String"}}});
    }
  }
}

}  // namespace
}  // namespace quorrel::event_schema

namespace quorrel::event_schema {
namespace {

// Texts glued from the language's own tokens reach deep into the grammar;
// each must give a schema or a message, never a broken invariant.
TEST(EventSchemaBuilder, GeneratedTextsGiveASchemaOrAMessage) {
  // The pool mixes keywords and punctuation with values the builder rejects (0, an out-of-range
  // amount), a byte-order mark that can land mid-text and a non-ASCII letter. Generated texts
  // therefore reach both grammar and builder failures.
  const std::vector<std::string> tokens = {"event",
                                           "decision",
                                           "<",
                                           "A",
                                           "B",
                                           ">",
                                           "::",
                                           "k",
                                           "{",
                                           "}",
                                           "...",
                                           "inputs",
                                           "outputs",
                                           "principalType",
                                           "resourceType",
                                           "(",
                                           ")",
                                           "pin",
                                           ":",
                                           "=",
                                           "principal",
                                           "resource",
                                           "context",
                                           ".",
                                           "String",
                                           ",",
                                           "max_window",
                                           "24",
                                           "0",
                                           "h",
                                           "d",
                                           "// c\n",
                                           " ",
                                           "\n",
                                           "x",
                                           "9223372036854775808",
                                           "\xEF\xBB\xBF",
                                           "é"};
  // A fixed seed makes the 20000 texts the same on every run, so any failure reproduces.
  std::mt19937 rng(20261213);
  std::size_t parsed = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    // Half of the texts start like a declaration, so that more of them parse.
    if (i % 2 == 0) text = i % 4 == 0 ? "event <A>::k { " : "max_window = 1h event <A>::k { ";
    // Each text gets 0 to 13 tokens, each followed by a space half the time, so tokens are
    // sometimes glued and sometimes apart.
    const int n = static_cast<int>(rng() % 14);
    for (int j = 0; j < n; ++j) {
      text += tokens[rng() % tokens.size()];
      if (rng() % 2) text += " ";
    }
    if (i % 2 == 0) text += " }";
    auto schema = parse::parse_event_schema(text);  // must not throw
    if (schema) ++parsed;
  }
  // At least 100 texts must parse, so the generator keeps reaching past the grammar rather than
  // only failing early.
  EXPECT_GT(parsed, 100u);
}

}  // namespace
}  // namespace quorrel::event_schema
