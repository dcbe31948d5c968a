/*
 * Tests the provider dialect: what validate finds for provider calls and method chains, the exact
 * text each code renders, param_type_accepts, the help rules and what render returns. Small
 * builders make types, literals, method calls, fields and declarations; check runs validate with a
 * throwaway context, and found drops spans so that findings compare by code and arguments.
 */
#include "src/extension/provider/dialect/validate.h"
#include "src/extension/provider/dialect/validate_internal.h"

#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quorrel::extension::provider {
namespace {

using cedarify::Arg;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A type with only a name: no properties, no element type and nothing required.
ParamType t(std::string name) { return ParamType{std::move(name), {}, std::nullopt, {}}; }
// An attribute path, which validate never type-checks; the other builders each make one literal of
// a kind, and the set holds one Long.
Arg path() { return Arg{Arg::Path{{"context", "input", "x"}}}; }
Arg str() { return Arg{Arg::String{"s"}}; }
Arg lng() { return Arg{Arg::Long{42}}; }
Arg dec() { return Arg{Arg::Decimal{"1.5"}}; }
Arg bln() { return Arg{Arg::Bool{true}}; }
Arg set() { return Arg{Arg::Set{{lng()}}}; }

// Methods default to the span 20..30, relative to the field like the invocation span.
cedarify::MethodCall method(std::string name, std::vector<Arg> args = {}, Span span = Span{20, 30}) {
  return cedarify::MethodCall{std::move(name), std::move(args), span};
}

// Every field has invocation span 5..15 and span_offset 100, so provider findings land at
// 105..115; an absent `decl` means an undeclared provider.
api::ProviderField field(std::vector<Arg> args, std::optional<ProviderDecl> decl,
                         std::vector<cedarify::MethodCall> methods = {}) {
  api::ProviderField f;
  f.name = "policy_0_p_0";
  f.invocation = cedarify::Invocation{{"ns", "p"}, std::move(args), Span{5, 15}};
  f.methods = std::move(methods);
  f.decl = std::move(decl);
  f.span_offset = 100;
  return f;
}

ProviderDecl decl(std::vector<ParamType> args, std::string result, std::map<std::string, MethodDecl> methods = {}) {
  ProviderDecl d;
  d.argument_types = std::move(args);
  d.result_type = t(std::move(result));
  d.methods = std::move(methods);
  return d;
}

// Without `input` the method has no input type and accepts whatever the preceding stage produces.
MethodDecl mdecl(std::vector<ParamType> args, std::string result, std::optional<std::string> input = std::nullopt) {
  MethodDecl m;
  m.argument_types = std::move(args);
  m.result_type = t(std::move(result));
  if (input) m.input_type = t(*input);
  return m;
}

// validate does not read its context, but one must be passed; the 200-byte source is there only to
// build it.
std::vector<ProviderFinding> check(std::vector<api::ProviderField> fields) {
  cedar::ValidatorSchema schema;
  event_schema::DerivedEventSchema events;
  cedar::SourceText source = std::make_shared<const std::string>(std::string(200, ' '));
  return ProviderDialect{}.validate(fields, dialect::DialectContext{schema, events, source});
}

using enum ProviderCode;

// The code and arguments of each finding, in order.
using Found = std::pair<ProviderCode, std::vector<std::string>>;
std::vector<Found> found(const std::vector<ProviderFinding>& findings) {
  std::vector<Found> out;
  for (const ProviderFinding& f : findings) out.emplace_back(f.code, f.args);
  return out;
}

TEST(ProviderDialectTest, Calls) {
  // Undeclared: one finding on the provider span, whatever else is wrong.
  auto undeclared = check({field({dec(), dec()}, std::nullopt, {method("contains")})});
  EXPECT_THAT(undeclared, ElementsAre(ProviderFinding{kUndeclaredProvider, {"ns::p"}, 105, 115}));

  // Every literal fits its declared name, and the path against "record" is skipped, so nothing is
  // found.
  EXPECT_THAT(check({field({lng(), bln(), str(), set(), path()},
                           decl({t("long"), t("boolean"), t("string"), t("set"), t("record")}, "string"))}),
              IsEmpty());
  // Three mismatches in argument order: a decimal against integer, a Long against record, and a
  // string against "String", which fails because names are case-sensitive.
  EXPECT_THAT(found(check({field({dec(), lng(), str()}, decl({t("integer"), t("record"), t("String")}, "string"))})),
              ElementsAre(Found{kArgumentType, {"ns::p", "decimal", "integer"}},
                          Found{kArgumentType, {"ns::p", "integer", "record"}},
                          Found{kArgumentType, {"ns::p", "string", "String"}}));
  // The count finding alone, even with wrong methods.
  EXPECT_THAT(found(check({field({lng(), lng()}, decl({t("long")}, "string"), {method("contains"), method("x")})})),
              ElementsAre(Found{kArgumentCount, {"ns::p", "1", "2"}}));
  // No fields give no findings.
  EXPECT_THAT(check({}), IsEmpty());
}

TEST(ProviderDialectTest, MethodChains) {
  // upper takes a string and yields one; scale takes a long argument, wants an "integer" input and
  // yields "long".
  const std::map<std::string, MethodDecl> methods = {
      {"upper", mdecl({}, "string", "string")},
      {"scale", mdecl({t("long")}, "long", "integer")},
  };
  // A colliding method keeps the produced type; the next method is compared
  // with the type that stood before it.
  auto findings =
      check({field({}, decl({}, "string", methods),
                   {method("contains", {}, Span{1, 2}), method("upper", {}, Span{3, 4}), method("nope", {}, Span{5, 6}),
                    method("scale", {str(), lng()}, Span{7, 8}), method("upper", {}, Span{9, 10})})});
  // Traced: contains is reported and skipped; upper fits the string; nope is undeclared and lists
  // both names in map order; scale's "integer" input differs from "string" and it gets two
  // arguments for one, then produced becomes "long", so the last upper's string input is reported.
  EXPECT_THAT(found(findings), ElementsAre(Found{kMethodShadowsCedar, {"ns::p", "contains"}},
                                           Found{kUndeclaredMethod, {"ns::p", "nope", "scale, upper"}},
                                           Found{kMethodInputType, {"ns::p", "scale", "integer", "string"}},
                                           Found{kMethodArgumentCount, {"ns::p", "scale", "1", "2"}},
                                           Found{kMethodInputType, {"ns::p", "upper", "string", "long"}}));
  // Method findings use the method span moved by the field's offset: 100 + 1 and 100 + 2.
  EXPECT_EQ(findings[0].start, 101u);
  EXPECT_EQ(findings[0].end, 102u);
  // "long" from the provider still fails scale's "integer" input, since input names are compared
  // exactly, and a decimal fails the declared long argument.
  EXPECT_THAT(found(check({field({}, decl({}, "long", methods), {method("scale", {dec()})})})),
              ElementsAre(Found{kMethodInputType, {"ns::p", "scale", "integer", "long"}},
                          Found{kMethodArgumentType, {"ns::p", "scale", "decimal", "long"}}));
  // With no methods declared, each unknown method gets its own finding with an empty list of
  // names.
  EXPECT_THAT(found(check({field({}, decl({}, "string"), {method("a"), method("b")})})),
              ElementsAre(Found{kUndeclaredMethod, {"ns::p", "a", ""}}, Found{kUndeclaredMethod, {"ns::p", "b", ""}}));
}

// Every code renders to its exact text, so the messages cannot drift.
TEST(ProviderDialectTest, EveryCodeRendersItsMessage) {
  // Each case pairs a code and its arguments with the full expected text; both wordings of an
  // undeclared method are covered.
  const std::pair<Found, std::string> cases[] = {
      {{kUndeclaredProvider, {"ns::p"}}, "provider `ns::p` is not present in the provider declarations"},
      {{kArgumentCount, {"ns::p", "1", "2"}}, "provider `ns::p` expects 1 argument(s) but got 2"},
      {{kArgumentType, {"ns::p", "decimal", "integer"}},
       "provider `ns::p`: argument of type `decimal` does not match the declared `integer`"},
      {{kMethodShadowsCedar, {"ns::p", "contains"}},
       "provider `ns::p`: method `contains` collides with a built-in Cedar extension method; rename the declared "
       "method"},
      {{kUndeclaredMethod, {"ns::p", "nope", "scale, upper"}},
       "provider `ns::p`: method `nope` is not declared (declared methods on `ns::p` are: scale, upper)"},
      {{kUndeclaredMethod, {"ns::p", "a", ""}},
       "provider `ns::p`: method `a` is not declared (provider `ns::p` declares no methods)"},
      {{kMethodInputType, {"ns::p", "scale", "integer", "string"}},
       "provider `ns::p`: method `scale` expects an input of type `integer` but the preceding stage produces "
       "`string`"},
      {{kMethodArgumentCount, {"ns::p", "scale", "1", "2"}},
       "provider `ns::p`: method `scale` expects 1 argument(s) but got 2"},
      {{kMethodArgumentType, {"ns::p", "scale", "decimal", "long"}},
       "provider `ns::p`: method `scale` argument of type `decimal` does not match the declared `long`"},
  };
  // Spans are zero because message() reads only the code and the arguments.
  for (const auto& [what, text] : cases) EXPECT_EQ((ProviderFinding{what.first, what.second, 0, 0}.message()), text);
}

TEST(ProviderDialectTest, AcceptsAndHelp) {
  EXPECT_TRUE(param_type_accepts("integer", "integer"));
  EXPECT_TRUE(param_type_accepts("long", "integer"));
  // Names are case-sensitive, so "Long" accepts nothing.
  EXPECT_FALSE(param_type_accepts("Long", "integer"));
  EXPECT_TRUE(param_type_accepts("boolean", "bool"));
  // A set literal fits only "set".
  EXPECT_FALSE(param_type_accepts("record", "set"));
  EXPECT_FALSE(param_type_accepts("string", "decimal"));

  struct Case {
    std::string message;
    std::string help_start;
  };
  // Method count messages share the provider count rule, and method argument types share the
  // provider type rule.
  const std::vector<Case> cases = {
      {"provider `p` is not present in the provider declarations", "check the `availableProviders`"},
      {"provider `p` expects 1 argument(s) but got 2", "check the `argumentTypes`"},
      {"provider `p`: method `m` expects 1 argument(s) but got 2", "check the `argumentTypes`"},
      {"provider `p`: argument of type `a` does not match the declared `b`", "provider arguments are typed"},
      {"provider `p`: method `m` argument of type `a` does not match the declared `b`", "provider arguments are typed"},
      {"provider `p`: method `m` is not declared (provider `p` declares no methods)", "check the `availableMethods`"},
      {"provider `p`: method `contains` collides with a built-in Cedar extension method; rename the declared method",
       "Cedar extension methods"},
      {"provider `p`: method `m` expects an input of type `a` but the preceding stage produces `b`",
       "each method's `inputType`"},
      // Names inside the message take part: an earlier rule's needle wins.
      {"provider `is not present in the provider declarations`: method `m` is not declared (x)",
       "check the `availableProviders`"},
      {"something else", ""},
  };
  // An empty help_start means no help is expected.
  for (const Case& c : cases) {
    auto help = provider_help(c.message);
    if (c.help_start.empty()) {
      EXPECT_FALSE(help) << c.message;
    } else {
      ASSERT_TRUE(help) << c.message;
      EXPECT_THAT(*help, ::testing::StartsWith(c.help_start)) << c.message;
    }
  }
  auto src = std::make_shared<const std::string>(std::string(200, ' '));
  // Rendering an undeclared-provider finding at 10..15 should give a provider error with its
  // location, message and help.
  auto diag = ProviderDialect{}.render(ProviderFinding{kUndeclaredProvider, {"p"}, 10, 15}, src);
  const auto& e = std::get<dialect::DialectDiagnostic::Error>(diag.v).error;
  EXPECT_EQ(std::get<validate::ValidationError::Dialect>(e.v).dialect, "provider");
  // The offset is the start 10, and the length is end 15 minus start 10.
  EXPECT_EQ(e.loc().offset, 10u);
  EXPECT_EQ(e.loc().length, 5u);
  EXPECT_EQ(e.message(), "provider `p` is not present in the provider declarations");
  EXPECT_EQ(e.help(), "check the `availableProviders` in your provider declarations JSON");
}

}  // namespace
}  // namespace quorrel::extension::provider
