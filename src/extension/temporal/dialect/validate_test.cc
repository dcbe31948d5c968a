/*
 * Tests the temporal validation dialect both end to end and one check at a time. The end-to-end
 * helpers wrap a `when` body in a single permit policy, load it against a small Cedar schema, run
 * the dialect over the lowered temporal fields and compare the rendered errors, each shown as the
 * message, " @ " and the quoted source span. The `SingleCheckTest` fixture parses a block body
 * directly and calls one check, comparing only codes and arguments; this reaches terms that
 * loading refuses or leaves open. Later groups cover timepoint dependence, traversal order,
 * conversion of block-relative spans, rendering, the exact text of every code and the help rules.
 */
#include "src/extension/temporal/dialect/validate.h"
#include "src/extension/temporal/dialect/validate_internal.h"

#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/interpreter/value.h"
#include "src/validate/pipeline/testing.h"

namespace quorrel::extension::temporal {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using validate::testing::load_or_die;
using validate::testing::show_all;

// Each declaration gives some check something to hit. `dept` is String on `User` but Long on
// `Admin`, so `principal.dept` differs across the principals `read` admits. `Admin` lacks `level`.
// `Color` is an enum with two ids. `read` has a decimal, a set and an entity among its inputs.
// `other` has no `input` record at all, so a context path valid for `write` can be missing for
// `other`.
constexpr const char* kSchema = R"(
entity Group;
entity User in [Group] { dept: String, level: Long, info: { team: String } };
entity Admin { dept: Long };
entity Doc { owner: User };
entity Color enum ["red", "green"];
action read appliesTo { principal: [User, Admin], resource: Doc,
  context: { input: { amount: Long, note: String, tags: Set<Long>, rate: decimal, who: User } } };
action write appliesTo { principal: [User], resource: Doc, context: { input: { amount: Long } } };
action other appliesTo { principal: [User], resource: Doc, context: { flag: Bool } };
)";

// Builds `permit(<scope>) when { temporal { <when> } };` and loads it with `schema`. It then runs
// the dialect with the lowered schema, event schema and source, and returns only the errors,
// rendered by `show_all`. Warnings are dropped, so a test using this helper cannot see them.
std::vector<std::string> temporal_errors(const std::string& when,
                                         const std::string& scope = "principal, action, resource",
                                         const std::string& schema = kSchema) {
  const std::string text = "permit(" + scope + ") when { temporal { " + when + " } };";
  api::LoweredPolicySet set = load_or_die(text, schema);
  const api::Lowered& l = set.lowered();
  // Schema, events and source all come from the same lowered set, so the rendered spans quote the
  // policy text built above.
  const dialect::DialectContext ctx{l.schema, l.events, l.source};
  return show_all(TemporalDialect{}.run(l.temporal_fields, ctx).errors);
}

// Loads with scope `action == Action::"write"` so each field has one action.
std::vector<std::string> write_errors(const std::string& when) {
  // With one admitted action, the per-action checks (scope paths, types) report each finding once.
  // The multi-action tests further down show the doubling that otherwise occurs.
  return temporal_errors(when, "principal, action == Action::\"write\", resource");
}

// A bare, argument-free request on `write`. A block made of it alone produces no finding (see the
// first test), so tests can conjoin the construct under test without the whole block being
// reported as not varying.
constexpr const char* kReq = "Action::\"write\"::request{}";

// Covers both a policy with no `temporal` block, which yields neither errors nor warnings, and a
// block holding only the bare predicate.
TEST(TemporalDialectTest, NoFieldsNoFindings) {
  api::LoweredPolicySet set = load_or_die("permit(principal, action, resource);", kSchema);
  const api::Lowered& l = set.lowered();
  const dialect::DialectContext ctx{l.schema, l.events, l.source};
  auto run = TemporalDialect{}.run(l.temporal_fields, ctx);
  EXPECT_THAT(run.errors, IsEmpty());
  EXPECT_THAT(run.warnings, IsEmpty());
  EXPECT_THAT(write_errors(kReq), IsEmpty());
}

// The loaded event schema's max_window renders as `24h`, i.e. 86400 seconds, and windows are
// compared in seconds. Traced: `24h` and `86400s` both equal the maximum and pass. `1441m` is
// 86460s, 60s over, so it is reported. `0s` is not positive. `9223372036854775807d` (the largest
// 64-bit integer) times 86400 overflows, so it gets the overflow code instead of an exceeds
// finding.
TEST(TemporalDialectTest, Windows) {
  // Starts with a space so that "formerly within " + window + pred reads as one well-formed
  // operator.
  const std::string pred = std::string(" ") + kReq;
  struct Case {
    std::string window;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"24h", {}},
      {"86400s", {}},
      {"1441m",
       {"temporal window `1441m` exceeds the maximum allowed window `24h` set by the event schema's `max_window`; "
        "shorten this window to at most `24h`, or raise `max_window` in the event schema @ `formerly within 1441m " +
        std::string(kReq) + " `"}},
      {"0s",
       {"temporal window `0s` must be positive; a zero or negative window matches no events, silently disabling this "
        "guard @ `formerly within 0s " +
        std::string(kReq) + " `"}},
      {"9223372036854775807d",
       {"temporal window `9223372036854775807d` is too large; its length in seconds overflows a 64-bit integer. Use a "
        "smaller window. @ `formerly within 9223372036854775807d " +
        std::string(kReq) + " `"}},
  };
  // The window text is streamed on failure so the failing case can be identified.
  for (const Case& c : cases) {
    EXPECT_EQ(write_errors("formerly within " + c.window + pred), c.expected) << c.window;
  }
  // `previous` and `since` windows are checked the same way.
  EXPECT_THAT(write_errors(std::string("previous within 25h ") + kReq),
              ElementsAre(::testing::StartsWith("temporal window `25h` exceeds")));
  // For `since`, the window sits between the two operands; `2d` is 172800s, over the 86400s
  // maximum.
  EXPECT_THAT(write_errors(std::string(kReq) + " since within 2d " + kReq),
              ElementsAre(::testing::StartsWith("temporal window `2d` exceeds")));
}

// Edits a parsed condition directly to set windows the grammar cannot express. Each finding here
// carries the edited condition's own span.
TEST(TemporalDialectTest, NegativeWindowAndCustomMax) {
  // A negative window at library level (the grammar may not write one).
  auto parsed = Temporal::parse(std::string("formerly within 1h ") + kReq, 0, 0);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
  Condition cond = parsed->condition;
  // `kind.v` is a variant; `std::get` would throw if the parsed root were not a `formerly` node.
  std::get<ConditionKind::Formerly>(cond.kind.v).within = WithinClause{Interval{-5, TimeUnit::Minutes}};
  std::vector<LeafError> out;
  check_windows(cond, Interval{24, TimeUnit::Hours}, out);
  ASSERT_EQ(out.size(), 1u);
  // The window is quoted as written, sign and unit included: `-5m`.
  EXPECT_EQ(out[0], (LeafError{cond.span, TemporalCode::kWindowNotPositive, {"-5m"}}));
  // A window given by a macro parameter is skipped.
  std::get<ConditionKind::Formerly>(cond.kind.v).within = WithinClause{WithinClause::Param{"w"}};
  out.clear();
  check_windows(cond, Interval{24, TimeUnit::Hours}, out);
  EXPECT_THAT(out, IsEmpty());
  // A window equal to max_window passes; one second more does not; a max
  // whose product overflows saturates.
  std::get<ConditionKind::Formerly>(cond.kind.v).within = WithinClause{Interval{7200, TimeUnit::Seconds}};
  check_windows(cond, Interval{2, TimeUnit::Hours}, out);
  EXPECT_THAT(out, IsEmpty());
  check_windows(cond, Interval{119, TimeUnit::Minutes}, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], (LeafError{cond.span, TemporalCode::kWindowExceedsMax, {"7200s", "119m"}}));
  out.clear();
  // INT64_MAX days in seconds cannot fit 64 bits. Because the maximum saturates, 7200s stays under
  // it and nothing is reported.
  check_windows(cond, Interval{INT64_MAX, TimeUnit::Days}, out);
  EXPECT_THAT(out, IsEmpty());
}

// Each equality between two constants also draws a `does not vary` conjunct finding. That finding
// comes after the entity-literal finding, since entity literals are checked before timepoint
// dependence. `Action::"read"` is not reported as an unknown type. The known types are listed in
// the schema's declaration order.
TEST(TemporalDialectTest, EntityLiterals) {
  const std::string p = std::string(kReq) + " && ";
  EXPECT_THAT(write_errors(p + "Action::\"read\" == Action::\"write\""), ElementsAre(::testing::HasSubstr("conjunct")));
  EXPECT_THAT(
      write_errors(p + "Nope::\"x\" == User::\"a\""),
      ElementsAre("unknown entity type `Nope`; known entity types: Group, User, Admin, Doc, Color @ `Nope::\"x\" == "
                  "User::\"a\"`",
                  ::testing::HasSubstr("conjunct")));
  // Only the literal outside the enum's ids is reported; `Color::"red"` passes. The permitted ids
  // are quoted and joined by ", ".
  EXPECT_THAT(write_errors(p + "Color::\"blue\" != Color::\"red\""),
              ElementsAre("`Color` is an enum entity type; `\"blue\"` is not one of its permitted ids (\"red\", "
                          "\"green\") @ `Color::\"blue\" != Color::\"red\"`",
                          ::testing::HasSubstr("conjunct")));
  // A schema without entity types.
  const std::string empty_schema = "action write;";
  // With no entity types declared, the list argument is empty and the message switches wording.
  // `Contains` is used because other findings accompany this one.
  EXPECT_THAT(temporal_errors("Action::\"write\"::request{} && Nope::\"x\" == Nope::\"y\"",
                              "principal, action, resource", empty_schema),
              ::testing::Contains("unknown entity type `Nope`; the schema declares no entity types @ `Nope::\"x\" == "
                                  "Nope::\"y\"`"));
}

// A decimal literal compares by value only when it is a Cedar decimal; any
// other text can never equal a number, so validation refuses it in Cedar's
// words, and accepts exactly the texts evaluation reads as numbers.
TEST(TemporalDialectTest, DecimalLiterals) {
  // Pins `read`, the only action declaring the decimal input `rate`.
  const std::string read_scope = "principal, action == Action::\"read\", resource";
  struct Case {
    std::string text;  // between the quotes, as the policy writes it
    bool accepted;
  };
  // From the cases: a decimal needs digits on both sides of the dot, one to four fraction digits,
  // and at most a leading minus. Its value must lie between -922337203685477.5808 and
  // 922337203685477.5807, so adding one unit in the last place to the upper bound is refused.
  // Empty text, exponents and a leading plus are refused too.
  const std::vector<Case> cases = {
      {"1000.0", true},
      {"-0.5", true},
      {"1.2345", true},
      {"922337203685477.5807", true},
      {"-922337203685477.5808", true},
      {"1000", false},
      {"abc", false},
      {".5", false},
      {"1.23456", false},
      {"1e3", false},
      {"", false},
      {"1.", false},
      {"+1.5", false},
      {"-.5", false},
      {"922337203685477.5808", false},
  };
  for (const Case& c : cases) {
    const std::string predicate = "Action::\"read\"::request{input.rate: decimal(\"" + c.text + "\")}";
    const std::vector<std::string> errors = temporal_errors(predicate, read_scope);
    // Ties validation to evaluation: each case's expected acceptance must also be what the
    // interpreter's decimal reader returns, so this table cannot agree with the dialect while
    // disagreeing with evaluation.
    EXPECT_EQ(c.accepted, interpreter::value::cedar_decimal_value(c.text).has_value()) << c.text;
    if (c.accepted) {
      EXPECT_THAT(errors, IsEmpty()) << c.text;
    } else {
      // The literal is quoted inside backticks and double quotes, and the span is the whole
      // predicate holding it.
      EXPECT_THAT(errors, ElementsAre("failed to parse as a decimal value: `\"" + c.text + "\"` @ `" + predicate + "`"))
          << c.text;
    }
  }
  // In a comparison, an aggregate's `where` body, and once per literal.
  EXPECT_THAT(temporal_errors("exists (p: decimal). Action::\"read\"::request{input.rate: p} && p != decimal(\"1\") "
                              "&& (count for (t: Timepoint). where Action::\"read\"::request{input.rate: "
                              "decimal(\"2\")} && tp(t)) == 1",
                              read_scope),
              ElementsAre(::testing::StartsWith("failed to parse as a decimal value: `\"1\"` @ `p != decimal"),
                          ::testing::StartsWith("failed to parse as a decimal value: `\"2\"` @ `Action")));
}

TEST(TemporalDialectTest, ContextPaths) {
  const std::string p = std::string(kReq) + " && ";
  // Every constant comparison also draws a `does not vary` finding, so this filters it out and
  // keeps only the context-path findings.
  auto errors = [&](const std::string& cmp) {
    std::vector<std::string> out;
    for (const std::string& e : write_errors(p + cmp)) {
      if (e.find("does not vary") == std::string::npos) out.push_back(e);
    }
    return out;
  };
  EXPECT_THAT(errors("context.input.amount == 3"), IsEmpty());
  // `amountx` is missing from the `input` record, so the finding names the missing segment and the
  // full dotted path.
  EXPECT_THAT(errors("context.input.amountx == 3"),
              ElementsAre("record has no field `amountx` in `context.input.amountx` path @ `context.input.amountx == "
                          "3`"));
  // `foo` is not a top-level context field of `write`, a different code from a missing segment
  // deeper in the path.
  EXPECT_THAT(errors("context.foo == 3"),
              ElementsAre("action `write` has no context field `foo` for `context.foo` @ `context.foo == 3`"));
  // `amount` is Long, so stepping past it into `cents` is a field access on a non-record.
  EXPECT_THAT(errors("context.input.amount.cents == 3"),
              ElementsAre("`cents` accesses a field of a non-record type @ `context.input.amount.cents == 3`"));
}

TEST(TemporalDialectTest, ScopePathsAndNarrowing) {
  // Scope is `<principal>, action == read, resource`. `principal` unconstrained admits both `User`
  // and `Admin`; `principal is User` narrows to one type.
  auto read_errors = [](const std::string& cmp, const std::string& principal) {
    std::vector<std::string> out;
    for (const std::string& e : temporal_errors("Action::\"read\"::request{} && " + cmp,
                                                principal + ", action == Action::\"read\", resource")) {
      if (e.find("does not vary") == std::string::npos) out.push_back(e);
    }
    return out;
  };
  // `dept` is String on `User` and Long on `Admin`; the two types are listed in displayed form
  // (`int`, `string`). Narrowing to `User` removes the finding.
  EXPECT_THAT(read_errors("principal.dept == \"x\"", "principal"),
              ElementsAre("`principal.dept` has a different type on each entity the action's `principal` may be "
                          "(`int`, `string`), so the condition cannot be checked against one type; it is evaluated "
                          "whichever entity the request carries @ `principal.dept == \"x\"`"));
  EXPECT_THAT(read_errors("principal.dept == \"x\"", "principal is User"), IsEmpty());
  // `Admin` has no `level`, so the path does not resolve for every admitted type. The finding
  // names the types that lack it.
  EXPECT_THAT(read_errors("principal.level == 3", "principal"),
              ElementsAre("`principal.level` does not resolve for every entity the rule's `principal` may be: `Admin` "
                          "declares no attribute `level`, so for those requests the comparison can never match and "
                          "the condition is permanently false. Narrow the rule's scope (`principal is <type>`) if only "
                          "some types are meant. @ `principal.level == 3`"));
  EXPECT_THAT(read_errors("principal.level == 3", "principal is User"), IsEmpty());
  // `principal.id` is accepted, but any field below it is a field of a non-record.
  EXPECT_THAT(read_errors("principal.id == \"a\"", "principal"), IsEmpty());
  EXPECT_THAT(read_errors("principal.id.x == \"a\"", "principal"),
              ElementsAre("`x` accesses a field of a non-record type in `principal.id.x` @ `principal.id.x == \"a\"`"));
  // `owner` is an entity reference. The check does not follow it into `User`'s attributes, so
  // `name` is reported as a field of a non-record.
  EXPECT_THAT(read_errors("resource.owner.name == \"a\"", "principal"),
              ElementsAre("`name` accesses a field of a non-record type in `resource.owner.name` @ "
                          "`resource.owner.name == \"a\"`"));
  // Two admitted actions: the scope finding once per action.
  EXPECT_EQ(temporal_errors("Action::\"write\"::request{} && principal.nope == 1",
                            "principal, action in [Action::\"write\", Action::\"other\"], resource")
                .size(),
            3u);
}

TEST(TemporalDialectTest, TypeChecks) {
  const std::string p = std::string(kReq) + " && ";
  // Unlike the other helpers, this one does not prepend `p`; each call adds it where the case
  // needs a leading predicate.
  auto errors = [&](const std::string& cmp) {
    std::vector<std::string> out;
    for (const std::string& e : write_errors(cmp)) {
      if (e.find("does not vary") == std::string::npos) out.push_back(e);
    }
    return out;
  };
  // `count` has type `int`, so ordering it against an `int` passes, while ordering it against a
  // `decimal` is refused.
  EXPECT_THAT(errors(p + "(count for (t: Timepoint). where " + kReq + " && tp(t)) > 1"), IsEmpty());
  EXPECT_THAT(errors(p + "(count for (t: Timepoint). where " + kReq + " && tp(t)) > decimal(\"1.5\")"),
              ElementsAre(::testing::StartsWith(
                  "comparison requires numeric operands on both sides, got `int` and `decimal` @ `(count")));
  // Equality accepts two different entity types, whereas an argument must match its declared
  // entity type (see `input.who` below).
  EXPECT_THAT(errors(p + "User::\"a\" == Group::\"b\""), IsEmpty());
  EXPECT_THAT(errors(p + "context.input.amount == \"x\""),
              ElementsAre("equality requires both sides to have the same type, got `int` and `string` @ "
                          "`context.input.amount == \"x\"`"));
  // Argument findings span the whole predicate and quote the field path, action, declared type and
  // given type.
  EXPECT_THAT(errors("Action::\"write\"::request{input.amount: \"x\"}"),
              ElementsAre("argument `input.amount` of `write` expects `int` but got `string` @ "
                          "`Action::\"write\"::request{input.amount: \"x\"}`"));
  EXPECT_THAT(errors("Action::\"read\"::request{input.who: Group::\"g\"}"),
              ElementsAre("argument `input.who` of `read` expects `User` but got `Group` @ "
                          "`Action::\"read\"::request{input.who: Group::\"g\"}`"));
  // A `tp` variable declared anything but `Timepoint` is reported at the `tp(t)` node itself.
  EXPECT_THAT(
      errors("exists (t: User). " + std::string(kReq) + " && tp(t)"),
      ElementsAre("`tp(t)` binds `t` to the current timepoint, but `t` is declared `User`; a `tp` variable must "
                  "be declared `Timepoint` @ `tp(t)`"));
  // A binder named like an input field takes the binder's type.
  EXPECT_THAT(errors("exists (amount: String). Action::\"write\"::request{input.amount: amount}"),
              ElementsAre(::testing::StartsWith("argument `input.amount` of `write` expects `int` but got `string`")));
}

TEST(TemporalDialectTest, ArraysAndDisplay) {
  // Display strips the `entity:` prefix at any depth and shows `array<?>` as "mixed-type array".
  EXPECT_EQ(display_type("array<?>"), "mixed-type array");
  EXPECT_EQ(display_type("array<array<entity:User>>"), "array<array<User>>");
  EXPECT_EQ(display_type("entity:User"), "User");
  EXPECT_EQ(display_type("entity"), "entity");
  Term::Array mixed{{Term{Term::Long{1}}, Term{Term::String{"a"}}}};
  // An empty literal is plain `array`, elements of one type give `array<type>`, and mixed or
  // untyped elements (a variable with no environment) give `array<?>`.
  EXPECT_EQ(array_literal_type(mixed), "array<?>");
  EXPECT_EQ(array_literal_type(Term::Array{}), "array");
  EXPECT_EQ(array_literal_type(Term::Array{{Term{Term::Long{1}}, Term{Term::Long{2}}}}), "array<int>");
  EXPECT_EQ(array_literal_type(Term::Array{{Term{Term::Var{"x"}}}}), "array<?>");
  // Plain `array` matches any array for equality, but a mixed-type array does not.
  EXPECT_TRUE(compatible_for_equality("array", "array<int>"));
  EXPECT_FALSE(compatible_for_equality("array<?>", "array<int>"));
  EXPECT_TRUE(compatible_for_equality("array<entity:A>", "array<entity:B>"));
  // Arguments are stricter than equality: entity types must agree unless the field is declared
  // bare `entity`. A `null` value fits an `int` field, but an `int` value does not fit a `null`
  // field; equality accepts `null` with `int` either way round.
  EXPECT_FALSE(compatible_for_argument("array<entity:A>", "array<entity:B>"));
  EXPECT_TRUE(compatible_for_argument("array<entity>", "array<entity:B>"));
  EXPECT_TRUE(compatible_for_argument("int", "null"));
  EXPECT_FALSE(compatible_for_argument("null", "int"));
  EXPECT_TRUE(compatible_for_equality("null", "int"));

  const std::string read = "Action::\"read\"::request{} && ";
  auto errors = [&](const std::string& cmp) {
    std::vector<std::string> out;
    for (const std::string& e : temporal_errors(read + cmp, "principal, action == Action::\"read\", resource")) {
      if (e.find("does not vary") == std::string::npos) out.push_back(e);
    }
    return out;
  };
  // A `Set<Long>` field compared with itself raises no type finding.
  EXPECT_THAT(errors("context.input.tags == context.input.tags"), IsEmpty());
}

TEST(TemporalDialectTest, SumSummands) {
  // Sums `x` where `x` has the given declared type, with a `Timepoint` binder for per-timepoint
  // rows. Only `cannot sum` findings are kept.
  auto sum_errors = [](const std::string& type) {
    std::vector<std::string> out;
    for (const std::string& e : temporal_errors("(sum x for (x: " + type +
                                                    "), (t: Timepoint). where Action::\"write\"::request{} && tp(t) && "
                                                    "x == 1) > 1",
                                                "principal, action == Action::\"write\", resource")) {
      if (e.starts_with("cannot sum")) out.push_back(e);
    }
    return out;
  };
  EXPECT_THAT(sum_errors("Long"), IsEmpty());
  // A `Decimal` summand gets its own code with an extra sentence. An unrecognised type name gets
  // the generic code quoting the declared text. A `Timepoint` summand gets a third code.
  EXPECT_THAT(sum_errors("Decimal"), ElementsAre(::testing::StartsWith(
                                         "cannot sum `x`: sum requires a `Long` summand, but `x` is `Decimal`. "
                                         "Quorrel arithmetic operates only on `Long` values, not decimals. @ `sum")));
  EXPECT_THAT(sum_errors("App::Amount"),
              ElementsAre(::testing::StartsWith(
                  "cannot sum `x`: sum requires a `Long` summand, but `x` is `App::Amount`. @ `sum")));
  EXPECT_THAT(sum_errors("Timepoint"),
              ElementsAre(::testing::StartsWith(
                  "cannot sum `x`: sum requires a `Long` summand, but `x` is `Timepoint`. Timepoints are ordinal "
                  "positions, not quantities — use a Timepoint in the `for (…)` binders to keep per-timepoint rows, "
                  "not as the value being summed.")));
}

// The order follows the header's per-field sequence. Two conjuncts fail to vary: the entity
// equality and the context comparison. The `sum` compared with a decimal yields the
// numeric-ordering type finding.
TEST(TemporalDialectTest, FindingOrderWithinOneField) {
  // Unknown event, window, entity literal, context path, static conjunct,
  // types, sum: in this order.
  const std::string when = std::string("Action::\"write\"::bogus{} && (formerly within 0s ") + kReq +
                           ") && Nope::\"a\" == User::\"b\" && context.input.zzz == 1 && "
                           "(sum x for (x: Decimal), (t: Timepoint). where " +
                           kReq + " && tp(t) && x == decimal(\"1.0\")) > decimal(\"1.5\")";
  using ::testing::StartsWith;
  EXPECT_THAT(write_errors(when),
              ElementsAre(StartsWith("predicate `Action::\"write\"::bogus` does not name a declared event"),
                          StartsWith("temporal window `0s`"), StartsWith("unknown entity type"),
                          StartsWith("record has no field"), StartsWith("this `when`/`unless` conjunct"),
                          StartsWith("this `when`/`unless` conjunct"), StartsWith("comparison requires numeric"),
                          StartsWith("cannot sum `x`:")));
}

TEST(TemporalDialectTest, TypeFindingsDeduplicatedAcrossActions) {
  // Scope findings are repeated per admitted action (write and other: 2). The identical type
  // finding is emitted only once, because type findings are de-duplicated by message and start
  // offset.
  const std::vector<std::string> errors = temporal_errors(
      "Action::\"write\"::request{} && principal.nope == 1 && (count for (t: Timepoint). where "
      "Action::\"write\"::request{} && tp(t)) > decimal(\"1\")",
      "principal, action in [Action::\"write\", Action::\"other\"], resource");
  int scope = 0, types = 0;
  for (const std::string& e : errors) {
    // A `bool` adds as 0 or 1, so each counter counts matching messages.
    scope += e.starts_with("`principal.nope` does not resolve");
    types += e.starts_with("comparison requires");
  }
  EXPECT_EQ(scope, 2);
  EXPECT_EQ(types, 1);
}

// The checks one by one, on parsed conditions: terms the loader refuses in
// predicates (arrays) or leaves open (unbound variables) reach them here.
class SingleCheckTest : public ::testing::Test {
 protected:
  // A policy set without a temporal block, loaded only to obtain the validator schema.
  api::LoweredPolicySet set = load_or_die("permit(principal, action, resource);", kSchema);
  SchemaInfo info = SchemaInfo::from_validator_schema(set.lowered().schema);
  // Dereferences the optional handle; `read` is declared in `kSchema`.
  ActionHandle read = *info.action(std::nullopt, "read");
  // No scope constraint, as for a rule with unconstrained `principal` or `resource`.
  ScopeConstraint none{ScopeConstraint::None{}};

  // Parses with offsets 0 and the body's length. A parse failure throws, which fails the test with
  // the parser's message.
  static Condition parse(const std::string& body) {
    auto parsed = Temporal::parse(body, 0, body.size());
    if (!parsed) throw std::runtime_error(parsed.error().message);
    return parsed->condition;
  }
  // The code and arguments of each finding, in order.
  using Found = std::pair<TemporalCode, std::vector<std::string>>;
  // Spans are dropped so that expectations compare only codes and arguments.
  static std::vector<Found> found(const std::vector<LeafError>& out) {
    std::vector<Found> f;
    for (const LeafError& e : out) f.emplace_back(e.code, e.args);
    return f;
  }
};

TEST_F(SingleCheckTest, ArraysAreExamined) {
  std::vector<LeafError> out;
  // The entity check visits array elements, so `Ghost` inside the left array is reported.
  check_entity_types(parse("[User::\"a\", Ghost::\"b\"] == [User::\"c\"]"), info, out);
  EXPECT_THAT(found(out),
              ElementsAre(Found{TemporalCode::kUnknownEntityType, {"Ghost", "Group, User, Admin, Doc, Color"}}));
  out.clear();
  // Context fields inside arrays are reached too: `nope` is not a context field of `read`.
  check_context_fields(parse("[1, context.nope] == [2]"), read, none, none, out);
  EXPECT_THAT(found(out), ElementsAre(Found{TemporalCode::kNoContextField, {"read", "nope"}}));
  out.clear();
  const Condition mixed = parse("[1, \"a\"] == context.input.tags");
  // A `[1, "a"]` literal is `array<?>`; against the `Set<Long>` field (`array<int>`) it gives an
  // equality finding with both types displayed.
  check_types_for_action(mixed, info, type_env_for(mixed, &read), &read, none, none, out);
  EXPECT_THAT(found(out), ElementsAre(Found{TemporalCode::kEqualityTypesDiffer, {"mixed-type array", "array<int>"}}));
  out.clear();
  const Condition empty = parse("[] == context.input.tags");
  check_types_for_action(empty, info, type_env_for(empty, &read), &read, none, none, out);
  EXPECT_THAT(out, IsEmpty());
  // `out` is still empty here. The two refused literals are reported in element order across both
  // sides; `"1.0"` passes.
  check_decimal_literals(parse("[decimal(\"1.0\"), decimal(\"1\")] == [decimal(\".5\")]"), out);
  EXPECT_THAT(found(out),
              ElementsAre(Found{TemporalCode::kDecimalLiteral, {"1"}}, Found{TemporalCode::kDecimalLiteral, {".5"}}));
}

TEST_F(SingleCheckTest, UntypedVariableIsNotReported) {
  // Built by hand so that `x` stays unbound. With an empty environment `x` has no type and is not
  // reported; once `x` is `string`, the `int` field rejects it.
  Predicate pred{{"Action"}, "read", "request", {NamedArg{"input.amount", Term{Term::Var{"x"}}}}, Span{0, 5}};
  Condition cond(ConditionKind{pred}, Span{0, 5});
  std::vector<LeafError> out;
  check_types_for_action(cond, info, TypeEnv{}, &read, none, none, out);
  EXPECT_THAT(out, IsEmpty());
  check_types_for_action(cond, info, TypeEnv{{"x", "string"}}, &read, none, none, out);
  EXPECT_THAT(found(out), ElementsAre(Found{TemporalCode::kArgumentType, {"input.amount", "read", "int", "string"}}));
}

// There are no expectations on `out`: the test passes if every check returns. The 50000-deep `not`
// and `and` trees exercise the iterative `descend`. The 3000-deep array term exercises
// `visit_term` and the recursive `term_type`, which stops at the nesting limit.
TEST_F(SingleCheckTest, DeepTreesStayWithinTheStack) {
  // Loading refuses trees deeper than the nesting limit; the checks must
  // still neither overflow the stack nor loop on deeper ones.
  const Condition pred = parse("A::\"a\"::request{}");
  Condition deep = pred;
  for (int i = 0; i < 50000; ++i) deep = Condition(ConditionKind{ConditionKind::Not{Box<Condition>(deep)}}, Span{0, 1});
  Condition chain = pred;
  for (int i = 0; i < 50000; ++i) {
    chain = Condition(ConditionKind{ConditionKind::And{Box<Condition>(chain), Box<Condition>(pred)}}, Span{0, 1});
  }
  Term nested{Term::Long{1}};
  for (int i = 0; i < 3000; ++i) nested = Term{Term::Array{{nested}}};
  const Condition cmp(ConditionKind{ConditionKind::Comparison{nested, Term{Term::ContextField{{"x"}}}, CmpOp::Eq}},
                      Span{0, 1});
  for (const Condition* c : std::vector<const Condition*>{&deep, &chain, &cmp}) {
    std::vector<LeafError> out;
    check_windows(*c, Interval{1, TimeUnit::Days}, out);
    check_entity_types(*c, info, out);
    check_context_fields(*c, read, none, none, out);
    check_tp_dependence(*c, out);
    check_types_for_action(*c, info, type_env_for(*c, &read), &read, none, none, out);
    check_sum_summands(*c, out);
  }
  // Past the limit an element has no type, which is a mixed-type array.
  EXPECT_THAT(term_type(nested, {}, nullptr, nullptr, nullptr), ::testing::Optional(::testing::HasSubstr("array<?>")));
}

TEST(EnumIdsTest, ComparedRaw) {
  // An id with a quote and a backslash: compared raw with the schema's raw
  // ids, escaped only in the message.
  const std::string schema =
      "entity E enum [\"a\\\"b\\\\c\", \"plain\"];\nentity U;\naction write appliesTo { principal: U, resource: E };";
  // The literal's id equals the first permitted id character for character, so only the conjunct
  // finding appears. An id not in the list is reported with every id shown escaped.
  EXPECT_THAT(temporal_errors("Action::\"write\"::request{} && E::\"a\\\"b\\\\c\" == E::\"plain\"",
                              "principal, action, resource", schema),
              ElementsAre(::testing::HasSubstr("conjunct")));
  EXPECT_THAT(temporal_errors("Action::\"write\"::request{} && E::\"x\\\"y\" == E::\"plain\"",
                              "principal, action, resource", schema),
              ::testing::Contains(::testing::StartsWith(
                  "`E` is an enum entity type; `\"x\\\"y\"` is not one of its permitted ids (\"a\\\"b\\\\c\", "
                  "\"plain\")")));
}

TEST_F(SingleCheckTest, LaterBinderDeclarationWins) {
  TypeEnv env;
  // Both `exists` declare `x`; the later `String` declaration overwrites the earlier `Long` in the
  // environment. The type is stored in displayed form, `string`.
  collect_declared_binders(parse("(exists (x: Long). A::\"a\"::request{v: x}) && exists (x: String). "
                                 "B::\"b\"::request{v: x}"),
                           env);
  EXPECT_EQ(env.at("x"), "string");
}

// ---------------------------------------------------------------------------
// Timepoint dependence, on parsed blocks.

std::vector<std::string> tp_findings(const std::string& body) {
  // Spans are relative to the block body and the body is parsed from offset 0, so they index
  // `body` directly. A `does not vary` finding shows only its argument (what does not vary); other
  // codes show their full message. Each finding is assumed to carry a span.
  auto parsed = Temporal::parse(body, 0, body.size());
  if (!parsed) return {"parse: " + parsed.error().message};
  std::vector<LeafError> out;
  check_tp_dependence(parsed->condition, out);
  std::vector<std::string> shown;
  for (const LeafError& e : out) {
    const std::string what = e.code == TemporalCode::kDoesNotVary ? e.args.at(0) : e.message();
    shown.push_back(what + " @ `" + body.substr(e.span->start, e.span->end - e.span->start) + "`");
  }
  return shown;
}

TEST(TimepointDependenceTest, Cases) {
  const std::string p = "A::\"a\"::request{}";
  const std::string conj = "this `when`/`unless` conjunct";
  // A bare predicate varies. In the `exists` case, `x` is bound by the predicate, so `x == 3`
  // depends on the timepoint as well.
  EXPECT_THAT(tp_findings(p), IsEmpty());
  EXPECT_THAT(tp_findings("exists (x: Long). A::\"a\"::request{v: x} && x == 3"), IsEmpty());
  EXPECT_THAT(tp_findings(p + " && context.a == 3"), ElementsAre(conj + " @ `context.a == 3`"));
  EXPECT_THAT(tp_findings("context.a == 3"), ElementsAre(conj + " @ `context.a == 3`"));
  // Each finding names the place the constant part occupies: a conjunct, an operator body, the
  // right side of `since`, or an aggregate's `where` body.
  EXPECT_THAT(tp_findings("formerly within 1h context.a == 3"),
              ElementsAre("this temporal operator's body @ `context.a == 3`"));
  EXPECT_THAT(tp_findings(p + " since within 1h context.a == 3"),
              ElementsAre("the right side of `since` @ `context.a == 3`"));
  EXPECT_THAT(tp_findings("(count for (x: Long). where x == context.a) > 3"),
              ElementsAre("the `where` body of the aggregation @ `x == context.a`"));
  // `x == 3` under an `exists` is not reported, even though `x` is bound by no predicate.
  EXPECT_THAT(tp_findings("exists (x: Long). x == 3"), IsEmpty());
  // Both sides of `since` are checked independently, and the nested `formerly` body is reported in
  // its own words.
  EXPECT_THAT(
      tp_findings("(context.a == 1) since within 1h (formerly within 1h context.b == 1)"),
      ElementsAre("the left side of `since` @ `context.a == 1`", "this temporal operator's body @ `context.b == 1`"));
  Term arr{Term::Array{{Term{Term::Long{1}}, Term{Term::Var{"v"}}}}};
  // An array depends on the timepoint as soon as one element is a bound variable; constants alone
  // do not.
  EXPECT_TRUE(term_is_tp_dep(arr, {"v"}));
  EXPECT_FALSE(term_is_tp_dep(arr, {"w"}));
  EXPECT_FALSE(term_is_tp_dep(Term{Term::Array{{Term{Term::Long{1}}}}}, {}));
}

TEST(TimepointDependenceTest, RuleWideBinders) {
  auto parsed = Temporal::parse(
      "exists (x: Long). exists (z: Long). A::\"a\"::request{v: x} && "
      "(count for (y: Long). where B::\"b\"::request{w: y}) > 1 && "
      "formerly within 1h C::\"c\"::request{u: z}",
      0, 0);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
  // `x` and `z` come from rule-level `exists`; `y` is bound only by the aggregate's `for` and is
  // excluded. The result is a `std::set`, hence sorted.
  EXPECT_THAT(collect_rule_wide_tp_binders(parsed->condition), ElementsAre("x", "z"));
}

// ---------------------------------------------------------------------------
// Traversal and rendering.

TEST(TraversalTest, DescendAndVisitTerm) {
  // `descend` skips the root `and` and yields its two sides. It also reaches the `tp` inside the
  // count's `where` body through the comparison's term, giving 3 nodes.
  auto parsed = Temporal::parse("A::\"a\"::request{} && (count for (t: Timepoint). where tp(t)) > [1, [2]]", 0, 0);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
  std::vector<std::string> kinds;
  descend(parsed->condition, [&](const Condition& c) { kinds.push_back(std::string(c.kind.describe())); });
  EXPECT_EQ(kinds.size(), 3u);  // predicate, comparison, the count's `tp`
  const auto& cmp =
      std::get<ConditionKind::Comparison>(std::get<ConditionKind::And>(parsed->condition.kind.v).rhs->kind.v);
  using TT = Term::Tag;
  std::vector<TT> tags;
  // `visit_term` walks arrays in pre-order, so `[1, [2]]` gives Array, Long, Array, Long. It does
  // not enter the aggregate on the left, which yields one tag.
  visit_term(cmp.rhs, [&](const Term& t) { tags.push_back(t.tag()); });
  EXPECT_THAT(tags, ElementsAre(TT::Array, TT::Long, TT::Array, TT::Long));
  tags.clear();
  visit_term(cmp.lhs, [&](const Term& t) { tags.push_back(t.tag()); });
  EXPECT_THAT(tags, ElementsAre(TT::Agg));

  // The block's body starts at 100 and ends at 200. Traced: span {3, 9} becomes 103..109, and a
  // finding with no span takes the block's own 100..200.
  Temporal block{parsed->condition, 100, 200};
  const std::vector<std::string> args{"m"};
  EXPECT_EQ(to_finding(LeafError{Span{3, 9}, TemporalCode::kDoesNotVary, args}, block),
            (TemporalFinding{TemporalCode::kDoesNotVary, args, 103, 109}));
  EXPECT_EQ(to_finding(LeafError{std::nullopt, TemporalCode::kDoesNotVary, args}, block),
            (TemporalFinding{TemporalCode::kDoesNotVary, args, 100, 200}));
}

TEST(TemporalRenderTest, SpansAndOrigin) {
  auto src = std::make_shared<const std::string>(std::string(40, 'x'));
  // The end (7) lies before the start (10); the rendered location starts at 10 with length 0.
  auto diag = TemporalDialect{}.render(TemporalFinding{TemporalCode::kWindowNotPositive, {"0s"}, 10, 7}, src);
  ASSERT_EQ(diag.tag(), dialect::DialectDiagnostic::Tag::Error);
  const validate::ValidationError& e = std::get<dialect::DialectDiagnostic::Error>(diag.v).error;
  ASSERT_EQ(e.tag(), validate::ValidationError::Tag::Dialect);
  EXPECT_EQ(std::get<validate::ValidationError::Dialect>(e.v).dialect, "temporal");
  EXPECT_EQ(e.loc().offset, 10u);
  EXPECT_EQ(e.loc().length, 0u);
  EXPECT_EQ(e.loc().src, src);
  EXPECT_EQ(e.message(), temporal_message(TemporalCode::kWindowNotPositive, {"0s"}));
  // `kWindowNotPositive` has no help rule (see `HelpRules`), and rendering adds no label.
  EXPECT_FALSE(e.help());
  EXPECT_FALSE(e.label());
}

// Every code renders to its exact text, so the messages cannot drift.
TEST(TemporalRenderTest, EveryCodeRendersItsMessage) {
  using enum TemporalCode;
  // One case per code, plus the empty-list variant of `kUnknownEntityType`. A tab in a decimal
  // literal is escaped as `\t` in the message. List arguments joined by "`, `" end up fully
  // backticked because the message wraps the whole argument in backticks.
  const std::pair<std::pair<TemporalCode, std::vector<std::string>>, std::string> cases[] = {
      {{kEventPredicate, {"predicate `x` does not name a declared event"}},
       "predicate `x` does not name a declared event"},
      {{kWindowNotPositive, {"0s"}},
       "temporal window `0s` must be positive; a zero or negative window matches no events, silently "
       "disabling this guard"},
      {{kWindowOverflows, {"9d"}},
       "temporal window `9d` is too large; its length in seconds overflows a 64-bit integer. Use a "
       "smaller window."},
      {{kWindowExceedsMax, {"25h", "24h"}},
       "temporal window `25h` exceeds the maximum allowed window `24h` set by the event schema's "
       "`max_window`; shorten this window to at most `24h`, or raise `max_window` in the event schema"},
      {{kUnknownEntityType, {"Nope", "A, B"}}, "unknown entity type `Nope`; known entity types: A, B"},
      {{kUnknownEntityType, {"Nope", ""}}, "unknown entity type `Nope`; the schema declares no entity types"},
      {{kEnumIdNotPermitted, {"Color", "blue", "\"red\", \"green\""}},
       "`Color` is an enum entity type; `\"blue\"` is not one of its permitted ids (\"red\", \"green\")"},
      {{kDecimalLiteral, {"1\t"}}, "failed to parse as a decimal value: `\"1\\t\"`"},
      {{kNoContextField, {"read", "nope"}}, "action `read` has no context field `nope` for `context.nope`"},
      {{kContextFieldMissing, {"b", "input.a.b"}}, "record has no field `b` in `context.input.a.b` path"},
      {{kContextNonRecord, {"a"}}, "`a` accesses a field of a non-record type"},
      {{kScopeAttributeMissing, {"principal.dept", "principal", "User`, `Admin", "dept"}},
       "`principal.dept` does not resolve for every entity the rule's `principal` may be: `User`, "
       "`Admin` declares no attribute `dept`, so for those requests the comparison can never match and "
       "the condition is permanently false. Narrow the rule's scope (`principal is <type>`) if only "
       "some types are meant."},
      {{kScopeNonRecord, {"team", "principal.info.team.x"}},
       "`team` accesses a field of a non-record type in `principal.info.team.x`"},
      {{kScopeDifferentTypes, {"principal.dept", "principal", "String`, `Long"}},
       "`principal.dept` has a different type on each entity the action's `principal` may be "
       "(`String`, `Long`), so the condition cannot be checked against one type; it is evaluated "
       "whichever entity the request carries"},
      {{kDoesNotVary, {"the left side of `since`"}},
       "the left side of `since` does not vary with the current timepoint; it monitors nothing"},
      {{kOrderingNotNumeric, {"string", "int"}},
       "comparison requires numeric operands on both sides, got `string` and `int`"},
      {{kEqualityTypesDiffer, {"string", "int"}},
       "equality requires both sides to have the same type, got `string` and `int`"},
      {{kArgumentType, {"input.amount", "read", "int", "string"}},
       "argument `input.amount` of `read` expects `int` but got `string`"},
      {{kTpNotTimepoint, {"t", "int"}},
       "`tp(t)` binds `t` to the current timepoint, but `t` is declared `int`; a `tp` variable must be "
       "declared `Timepoint`"},
      {{kSumOfTimepoint, {"t"}},
       "cannot sum `t`: sum requires a `Long` summand, but `t` is `Timepoint`. Timepoints are ordinal "
       "positions, not quantities — use a Timepoint in the `for (…)` binders to keep per-timepoint "
       "rows, not as the value being summed."},
      {{kSumOfDecimal, {"d"}},
       "cannot sum `d`: sum requires a `Long` summand, but `d` is `Decimal`. Quorrel arithmetic "
       "operates only on `Long` values, not decimals."},
      {{kSumNotLong, {"s", "String"}}, "cannot sum `s`: sum requires a `Long` summand, but `s` is `String`."},
  };
  for (const auto& [what, text] : cases) EXPECT_EQ(temporal_message(what.first, what.second), text);
}

// A refused decimal literal gets Cedar's help for the same literal.
TEST(TemporalRenderTest, DecimalLiteralHelpIsCedars) {
  auto src = std::make_shared<const std::string>(std::string(40, 'x'));
  // One case per kind of refusal Cedar's reader distinguishes: a missing fraction, too many
  // fraction digits and a value out of range. The help is the reader's own.
  const std::pair<std::string, std::string> cases[] = {
      {"1000", "valid decimal strings look like `12.34`: digits are required on both sides of `.`"},
      {"1.23456", "at most 4 digits are supported"},
      {"922337203685477.5808", "the value must be in range -922337203685477.5808 to 922337203685477.5807"},
  };
  for (const auto& [text, help] : cases) {
    auto diag = TemporalDialect{}.render(TemporalFinding{TemporalCode::kDecimalLiteral, {text}, 1, 2}, src);
    const validate::ValidationError& e = std::get<dialect::DialectDiagnostic::Error>(diag.v).error;
    ASSERT_TRUE(e.help()) << text;
    EXPECT_THAT(*e.help(), ::testing::StartsWith(help)) << text;
  }
}

TEST(TemporalRenderTest, HelpRules) {
  struct Case {
    std::string message;
    std::string help_start;  // "" for none
  };
  // Rules match phrases in the message, so near-variants ("wants", "the argument `f`") get no
  // help. An empty `help_start` means no help is expected. The final case contains both the
  // ordering phrase and the enum phrase, and gets the ordering help, because that rule comes
  // first.
  const std::vector<Case> cases = {
      {"comparison requires numeric operands on both sides, got `int` and `decimal`", "ordering comparisons"},
      {"equality requires both sides to have the same type, got `a` and `b`", "== and != compare"},
      {"argument `f` of `a` expects `int` but got `string`", "predicate field types"},
      {"argument `f` of `a` wants `int`", ""},
      {"the argument `f` expects `int`", ""},
      {"cannot sum `x`: ...", "only `Long` fields"},
      {"unknown entity type `X`; known entity types: A", "entity types must be declared"},
      {"`C` is an enum entity type; `\"b\"` is not one of its permitted ids (\"a\")", "enum entity types restrict"},
      {"x must be of the form `context.input.<field>`", "temporal conditions access context fields"},
      {"action a has no input field y", "check the field name against the action's input"},
      {"record has no field `a` in `context.b.a` path", "the path traverses"},
      {"`a` accesses a field of a non-record type", "dot-access"},
      {"temporal window `2d` exceeds the maximum allowed window `24h`", "every temporal `within` window"},
      {"`tp(t)` binds ... a `tp` variable must be declared `Timepoint`", "`tp(t)` binds `t`"},
      {"this `when`/`unless` conjunct does not vary with the current timepoint; it monitors nothing",
       "every temporal conjunct"},
      {"predicate `x` does not name a declared event (no event kind)", "check the action name and event kind"},
      {"predicate `x` mentions field `y`, which is not declared on that event",
       "check the field name against the "
       "event schema"},
      {"predicate `x` mentions `y`, which is a field group, not a field", ""},
      {"variable `x` of `exists` is not range-restricted", "an `exists` variable"},
      {"variable `x` is not range-restricted by a preceding conjunct", "filters (ordering comparisons"},
      {"an aggregate must be an immediate operand of a comparison", "aggregates (`sum`/`count`)"},
      {"summed variable `x` is not in its `for` domain", "the `sum` bound variable"},
      {"`x` is used in the aggregation body but is bound by neither", "every free variable in a `where` body"},
      {"temporal window `0s` must be positive", ""},
      {"action `a` has no context field `b` for `context.b`", ""},
      // The whole message takes part; the first rule wins.
      {"`E` is an enum entity type; `\"comparison requires numeric operands\"` is not one of its permitted ids",
       "ordering comparisons"},
  };
  for (const Case& c : cases) {
    auto help = temporal_help(c.message);
    // Treats an empty expectation as "no help" rather than as a prefix, which every help would
    // match.
    if (c.help_start.empty()) {
      EXPECT_FALSE(help) << c.message;
    } else {
      ASSERT_TRUE(help) << c.message;
      EXPECT_THAT(*help, ::testing::StartsWith(c.help_start)) << c.message;
    }
  }
}

}  // namespace
}  // namespace quorrel::extension::temporal
